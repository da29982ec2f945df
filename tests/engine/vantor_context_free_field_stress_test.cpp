// A control thread adds, moves, reconfigures and removes sources at a high rate while an audio thread
// submits blocks and reads the binaural output. The thread-sanitizer build is the judge of the
// hand-overs; every block must still be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/vantor_context_free_field.h"
#include "support/pcm16_wav_file.h"

namespace {

constexpr std::size_t kFrames = 128;
constexpr std::size_t kRate = 48000;
constexpr int kQualityOrder2 = 4;
constexpr int kSlots = 8;
constexpr int kControlRounds = 2000;
constexpr int kBedChannels = 4;
constexpr auto kPublicationTimeout = std::chrono::seconds(10);
constexpr int kHrirReloads = 60;
constexpr int kBlocksDuringReloads = 400;

// Ids the control thread publishes for the audio thread to feed; -1 is an empty slot.
struct SharedIds {
  std::array<std::atomic<int>, kSlots> ids;
  SharedIds() {
    for (auto& id : ids) id.store(-1);
  }
};

void ControlRound(vantor::VantorContextFreeField& context, SharedIds& shared, int round) {
  const int slot = round % kSlots;
  const int old = shared.ids[slot].exchange(-1);
  if (old >= 0) {
    // A source added asynchronously can be removed once its creator thread has published it.
    const auto deadline = std::chrono::steady_clock::now() + kPublicationTimeout;
    int removed = context.RemoveSource(old, round % 3 == 0);
    while (removed == -1001 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      removed = context.RemoveSource(old, round % 3 == 0);
    }
    ASSERT_EQ(0, removed);
  }
  vantor::SourceConfig record;
  record.position[0] = std::sin(0.1f * round);
  record.position[2] = 2.0f + std::cos(0.1f * round);
  record.mode = static_cast<std::uint32_t>(round % 4 == 1);
  record.doppler = round % 2 == 0;
  int id = -1;
  ASSERT_EQ(0, context.AddSource(&record, &id, round % 5 == 0));
  shared.ids[slot].store(id);
  const std::uint32_t position = vantor::ToMask(vantor::SourcePropertyCode::Position);
  const std::uint32_t doppler = vantor::ToMask(vantor::SourcePropertyCode::Doppler);
  const std::uint32_t mode = vantor::ToMask(vantor::SourcePropertyCode::Mode);
  const float moved[3] = {1.0f, 0.0f, std::cos(0.2f * round)};
  const bool flip = round % 3 == 0;
  const std::int32_t newMode = round % 2;
  // An asynchronously added source answers -1001 until its processor is published; both are fine.
  for (int result : {context.SetSourceProperty(id, &position, moved), context.SetSourceProperty(id, &doppler, &flip),
                     context.SetSourceProperty(id, &mode, &newMode), context.SetSourceConfig(id, &record, 0x3FFF)}) {
    ASSERT_TRUE(result == 0 || result == -1001) << result;
  }
  const float front[3] = {std::sin(0.05f * round), 0.0f, std::cos(0.05f * round)};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  ASSERT_EQ(0, context.SetListenerOrientation(front, up));
  ASSERT_EQ(0, context.SetAmbisonicOrientation(front, up));
}

TEST(VantorContextFreeFieldStressTest, ControlAndAudioThreadsShareTheContext) {
  const vantor::RenderingConfigFreeField config = vantor::MakeRenderingConfigFreeField(kQualityOrder2, kFrames, kRate);
  vantor::VantorContextFreeField context(&config);
  ASSERT_EQ(0, context.Initialize());
  SharedIds shared;
  std::atomic<bool> done{false};
  std::atomic<int> failedReads{0};
  int blocks = 0;

  std::thread audio([&] {
    std::vector<float> mono(kFrames, 0.2f);
    std::vector<float> bed(kFrames, 0.1f);
    std::vector<float> out(2 * kFrames);
    const std::array<const float*, kBedChannels> channels = {bed.data(), bed.data(), bed.data(), bed.data()};
    while (!done.load()) {
      for (auto& id : shared.ids) {
        const int result = context.SubmitSourceBuffer(id.load(), mono.data(), kFrames);
        if (result != 0 && result != -1001) failedReads.fetch_add(1);
      }
      context.SubmitPlanarPresetInputBuffer(channels.data(), kFrames, 1, 1, false);
      if (context.GetInterleavedBinauralBuffer(out.data(), kFrames, false) != 0) failedReads.fetch_add(1);
      ++blocks;
    }
  });
  for (int round = 0; round < kControlRounds; ++round) ControlRound(context, shared, round);
  done.store(true);
  audio.join();
  EXPECT_EQ(0, failedReads.load());
  EXPECT_GT(blocks, 0);
}

// A decoder must never be rebuilt under a block that is decoding with it: reloading the HRIR set on the
// control thread while the audio thread renders beds of two orders (one of whose buses a bed starts
// during the reloads) publishes whole decoders, and every block stays finite.
TEST(VantorContextFreeFieldStressTest, HrirReloadsWhileTheAudioThreadDecodes) {
  constexpr std::uint16_t kChannels = 13;  // orders 1 and 2
  constexpr std::uint32_t kLength = 32;
  std::vector<std::int16_t> samples(kLength * kChannels, 0);
  std::fill_n(samples.begin(), kChannels, std::int16_t{8192});
  const std::string path = vantor::testing::UniqueTempPath("reload_hrir.wav");
  vantor::testing::WritePcm16WavFile(path, kChannels, kRate, samples);

  const vantor::RenderingConfigFreeField config = vantor::MakeRenderingConfigFreeField(kQualityOrder2, kFrames, kRate);
  vantor::VantorContextFreeField context(&config);
  ASSERT_EQ(0, context.Initialize());
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<float> bed(kFrames, 0.1f);
    std::vector<float> out(2 * kFrames);
    std::array<const float*, 9> channels;
    channels.fill(bed.data());
    for (int block = 0; !done.load(); ++block) {
      context.SubmitPlanarPresetInputBuffer(channels.data(), kFrames, 1, 2, false);
      if (block > 50) context.SubmitPlanarPresetInputBuffer(channels.data(), kFrames, 1, 1, false);
      if (context.GetInterleavedBinauralBuffer(out.data(), kFrames, false) != 0) faults.fetch_add(1);
      for (const float sample : out) {
        if (!std::isfinite(sample)) faults.fetch_add(1);
      }
      blocks.fetch_add(1);
    }
  });
  // Reloads keep coming until the audio thread has rendered well past the start of the second bed.
  for (int reload = 0; reload < kHrirReloads || blocks.load() < kBlocksDuringReloads; ++reload) {
    EXPECT_EQ(0, context.LoadHrir(path.c_str(), reload % 2 == 0));
  }
  done.store(true);
  audio.join();
  EXPECT_EQ(0, faults.load());
}

}  // namespace
