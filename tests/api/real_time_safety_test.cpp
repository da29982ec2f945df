// The audio thread's calls through the exported C interface, counted for heap allocations and mutex
// locks. The boundary's objects are linked into this binary so the counters see every call it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"
#include "support/heap_call_counter.h"

namespace {

constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr int kQualityOrder3 = 5;
constexpr int kCountedBlocks = 20;
constexpr int kMaxBedChannels = 66;
constexpr auto kBusBuildTimeout = std::chrono::seconds(30);

class RealTimeSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ZelAudioSpatializer_CreateContextByMode(&handle_, 0, kQualityOrder3, kFrames, kRate));
    ASSERT_EQ(0, ZelAudioSpatializer_InitializeContext(handle_));
    ASSERT_EQ(0, vantor_audio_create_context_by_mode(&context_, 0, kQualityOrder3, kFrames, kRate));
    ASSERT_EQ(0, vantor_audio_initialize_context(context_));
    for (auto& channel : bed_) channel.assign(kFrames, 0.0f);
    for (std::size_t c = 0; c < bed_.size(); ++c) bedPointers_[c] = bed_[c].data();
    mono_.assign(kFrames, 0.25f);
    interleaved_.assign(4 * kFrames, 0.1f);
    out_.assign(2 * kFrames, 0.0f);
    AddSources();
  }
  void TearDown() override {
    EXPECT_EQ(0, vantor_audio_destroy(context_));
    EXPECT_EQ(0, ZelAudioSpatializer_Destroy(handle_));
  }

  void AddSources() {
    const float ahead[3] = {0.0f, 0.0f, 2.0f};
    const float left[3] = {3.0f, 1.0f, 0.0f};
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, ahead, &plain_, false));
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, left, &doppler_, false));
    ASSERT_EQ(0, vantor_audio_set_doppler_effect(context_, doppler_, 1));
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, ahead, &headLocked_, false));
    ASSERT_EQ(0, vantor_audio_update_source_mode(context_, headLocked_, 1));
    ASSERT_EQ(0, ZelAudioSpatializer_AddSource(handle_, 0, ahead, &wrapped_, false));
  }

  // Each bed preset and order once: the first bed of a new order starts that bus's creator thread.
  void SubmitEveryBed() {
    for (int order = 0; order <= 7; ++order) {
      EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 1, order, false));
    }
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 0, 0x3F, false));
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 2, 3, false));
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 3, 1, false));
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 4, 2, false));
    EXPECT_EQ(0, vantor_audio_submit_interleaved_ambisonic_buffer(context_, interleaved_.data(), 1, 1));
  }

  void RunBlock() {
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, plain_, mono_.data(), kFrames));
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, doppler_, mono_.data(), kFrames));
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, headLocked_, mono_.data(), kFrames / 2));
    SubmitEveryBed();
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
    float* ears[2] = {out_.data(), out_.data() + kFrames};
    EXPECT_EQ(0, vantor_audio_get_planar_binaural_buffer(context_, ears, kFrames, true));
    EXPECT_EQ(0, ZelAudioSpatializer_SubmitSourceBuffer(handle_, wrapped_, mono_.data(), kFrames));
    EXPECT_EQ(0, ZelAudioSpatializer_GetPlanarBinauralBuffer(handle_, ears, kFrames, false));
  }

  // A bed of one order alone, W only: the read is not silent once that order's bus has been built.
  bool BusAnswers(int order) {
    std::fill(bed_[0].begin(), bed_[0].end(), 1.0f);
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 1, order, false));
    std::fill(bed_[0].begin(), bed_[0].end(), 0.0f);
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
    return std::any_of(out_.begin(), out_.end(), [](float sample) { return sample != 0.0f; });
  }

  void WaitForEveryBus() {
    const auto deadline = std::chrono::steady_clock::now() + kBusBuildTimeout;
    for (int order = 1; order <= 7; ++order) {
      while (!BusAnswers(order)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bus of order " << order << " never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  ZelAudioSpatializerContext* handle_ = nullptr;
  VantorContext* context_ = nullptr;
  int plain_ = -1;
  int doppler_ = -1;
  int headLocked_ = -1;
  int wrapped_ = -1;
  std::array<std::vector<float>, kMaxBedChannels> bed_;
  std::array<const float*, kMaxBedChannels> bedPointers_{};
  std::vector<float> mono_;
  std::vector<float> interleaved_;
  std::vector<float> out_;
};

TEST_F(RealTimeSafetyTest, WarmedUpBlocksNeitherAllocateNorLock) {
  RunBlock();
  WaitForEveryBus();
  RunBlock();

  vantor::testing::HeapCallCounter counter;
  for (int block = 0; block < kCountedBlocks; ++block) RunBlock();
  EXPECT_EQ(0u, counter.Allocations());
  EXPECT_EQ(0u, counter.LockAcquisitions());
}

// The de-interleaving scratch is sized when the context is initialised, so a thread's very first
// interleaved bed (of the main bus's order, whose bus exists from the start) allocates nothing either.
TEST_F(RealTimeSafetyTest, TheFirstInterleavedBedAllocatesNothing) {
  constexpr int kMainOrder = 3;
  const std::vector<float> bed((kMainOrder + 1) * (kMainOrder + 1) * kFrames, 0.1f);
  std::size_t allocations = 1;
  std::size_t locks = 1;
  int result = -1;
  std::thread audio([&] {
    const vantor::testing::HeapCallCounter counter;
    result = vantor_audio_submit_interleaved_ambisonic_buffer(context_, bed.data(), kMainOrder, 1);
    allocations = counter.Allocations();
    locks = counter.LockAcquisitions();
  });
  audio.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(0u, locks);
}

// Switching Doppler and mode on the control thread between blocks leaves the audio thread's path as it
// was: the encoder and its delay are built on the control thread.
TEST_F(RealTimeSafetyTest, ControlChangesBetweenBlocksKeepTheAudioPathClean) {
  RunBlock();
  WaitForEveryBus();
  for (int block = 0; block < kCountedBlocks; ++block) {
    ASSERT_EQ(0, vantor_audio_set_doppler_effect(context_, plain_, block % 2));
    ASSERT_EQ(0, vantor_audio_update_source_mode(context_, headLocked_, block % 2));
    const float position[3] = {std::sin(0.3f * block), 0.0f, std::cos(0.3f * block)};
    ASSERT_EQ(0, vantor_audio_set_source_position(context_, doppler_, position));
    ASSERT_EQ(0, vantor_audio_set_listener_orientation(context_, position, std::array<float, 3>{0, 1, 0}.data()));
    ASSERT_EQ(0, vantor_audio_set_ambisonic_orientation(context_, position, std::array<float, 3>{0, 1, 0}.data()));
    vantor::testing::HeapCallCounter counter;
    RunBlock();
    EXPECT_EQ(0u, counter.Allocations()) << "block " << block;
    EXPECT_EQ(0u, counter.LockAcquisitions()) << "block " << block;
  }
}

}  // namespace
