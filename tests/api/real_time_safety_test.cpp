// The audio thread's calls through the exported C interface, counted for heap allocations and mutex
// locks. The boundary's objects are linked into this binary so the counters see every call it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"
#include "support/heap_call_counter.h"

namespace {

constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr int kFreeField = 0;
constexpr int kEnvironmentalAcoustics = 2;
constexpr int kQualityOrder3 = 5;
constexpr int kCountedBlocks = 20;
constexpr int kMaxBedChannels = 66;
constexpr auto kBusBuildTimeout = std::chrono::seconds(30);

// What every context's audio thread does in a block: three sources (one plain, one with Doppler, one
// not spatialised and shorter than a block), a bed of every preset and order, both binaural reads.
class AudioThreadTest : public ::testing::Test {
 protected:
  void CreateContext(int mode, int quality) {
    ASSERT_EQ(0, vantor_audio_create_context_by_mode(&context_, mode, quality, kFrames, kRate));
    ASSERT_EQ(0, vantor_audio_initialize_context(context_));
    for (auto& channel : bed_) channel.assign(kFrames, 0.0f);
    for (std::size_t c = 0; c < bed_.size(); ++c) bedPointers_[c] = bed_[c].data();
    mono_.assign(kFrames, 0.25f);
    interleaved_.assign(4 * kFrames, 0.1f);
    out_.assign(2 * kFrames, 0.0f);
  }
  void TearDown() override { EXPECT_EQ(0, vantor_audio_destroy(context_)); }

  void AddSources() {
    const float ahead[3] = {0.0f, 0.0f, 2.0f};
    const float left[3] = {3.0f, 1.0f, 0.0f};
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, ahead, &plain_, false));
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, left, &doppler_, false));
    ASSERT_EQ(0, vantor_audio_set_doppler_effect(context_, doppler_, 1));
    ASSERT_EQ(0, vantor_audio_add_source(context_, 0, ahead, &headLocked_, false));
    ASSERT_EQ(0, vantor_audio_update_source_mode(context_, headLocked_, 1));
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

  void RunContextBlock() {
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, plain_, mono_.data(), kFrames));
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, doppler_, mono_.data(), kFrames));
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, headLocked_, mono_.data(), kFrames / 2));
    SubmitEveryBed();
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
    float* ears[2] = {out_.data(), out_.data() + kFrames};
    EXPECT_EQ(0, vantor_audio_get_planar_binaural_buffer(context_, ears, kFrames, true));
  }

  bool OutputIsSilent() const {
    return std::all_of(out_.begin(), out_.end(), [](float sample) { return sample == 0.0f; });
  }

  // A bed of one order alone, W only: the read is not silent once that order's bus has been built.
  bool BusAnswers(int order) {
    std::fill(bed_[0].begin(), bed_[0].end(), 1.0f);
    EXPECT_EQ(0, vantor_audio_submit_planar_preset_input_buffer(context_, bedPointers_.data(), kFrames, 1, order, false));
    std::fill(bed_[0].begin(), bed_[0].end(), 0.0f);
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
    return !OutputIsSilent();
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

  // Control-thread changes between blocks that give a source a new processor (Doppler on, mode back to
  // spatialised) or move what the audio thread reads; none of them runs on the audio thread.
  void ChangeBetweenBlocks(int block) {
    ASSERT_EQ(0, vantor_audio_set_doppler_effect(context_, plain_, block % 2));
    ASSERT_EQ(0, vantor_audio_update_source_mode(context_, headLocked_, block % 2));
    const float position[3] = {std::sin(0.3f * block), 0.0f, std::cos(0.3f * block)};
    ASSERT_EQ(0, vantor_audio_set_source_position(context_, doppler_, position));
    ASSERT_EQ(0, vantor_audio_set_listener_orientation(context_, position, std::array<float, 3>{0, 1, 0}.data()));
    ASSERT_EQ(0, vantor_audio_set_ambisonic_orientation(context_, position, std::array<float, 3>{0, 1, 0}.data()));
  }

  VantorContext* context_ = nullptr;
  int plain_ = -1;
  int doppler_ = -1;
  int headLocked_ = -1;
  std::array<std::vector<float>, kMaxBedChannels> bed_;
  std::array<const float*, kMaxBedChannels> bedPointers_{};
  std::vector<float> mono_;
  std::vector<float> interleaved_;
  std::vector<float> out_;
};

// The free-field context, and the same through the ZelAudioSpatializer handle.
class RealTimeSafetyTest : public AudioThreadTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ZelAudioSpatializer_CreateContextByMode(&handle_, kFreeField, kQualityOrder3, kFrames, kRate));
    ASSERT_EQ(0, ZelAudioSpatializer_InitializeContext(handle_));
    CreateContext(kFreeField, kQualityOrder3);
    AddSources();
    const float ahead[3] = {0.0f, 0.0f, 2.0f};
    ASSERT_EQ(0, ZelAudioSpatializer_AddSource(handle_, 0, ahead, &wrapped_, false));
  }
  void TearDown() override {
    AudioThreadTest::TearDown();
    EXPECT_EQ(0, ZelAudioSpatializer_Destroy(handle_));
  }

  void RunBlock() {
    RunContextBlock();
    float* ears[2] = {out_.data(), out_.data() + kFrames};
    EXPECT_EQ(0, ZelAudioSpatializer_SubmitSourceBuffer(handle_, wrapped_, mono_.data(), kFrames));
    EXPECT_EQ(0, ZelAudioSpatializer_GetPlanarBinauralBuffer(handle_, ears, kFrames, false));
  }

  ZelAudioSpatializerContext* handle_ = nullptr;
  int wrapped_ = -1;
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
    ChangeBetweenBlocks(block);
    vantor::testing::HeapCallCounter counter;
    RunBlock();
    EXPECT_EQ(0u, counter.Allocations()) << "block " << block;
    EXPECT_EQ(0u, counter.LockAcquisitions()) << "block " << block;
  }
}

// The environmental-acoustics context in both variants, in a committed room where every source has its
// paths: the warm-up waits for the first of them, then gives the worker time to fit the room.
struct RoomCase {
  const char* name;
  int quality;
};

const RoomCase kRoomCases[] = {{"MonoReverb", 3}, {"FirstOrderReverb", 5}};

// Names the case in test listings.
void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }

// Worker passes are at least 20 ms apart.
constexpr auto kWorkerPeriod = std::chrono::milliseconds(25);
constexpr auto kPathTimeout = std::chrono::seconds(30);
constexpr int kRoomFitUpdates = 8;
constexpr int kMaxTailBlocks = 64;
constexpr auto kUpdateThreadPeriod = std::chrono::milliseconds(5);
constexpr auto kBlockGap = std::chrono::milliseconds(3);

class RoomRealTimeSafetyTest : public AudioThreadTest, public ::testing::WithParamInterface<RoomCase> {
 protected:
  void SetUp() override {
    CreateContext(kEnvironmentalAcoustics, GetParam().quality);
    SubmitRoom();
    ASSERT_EQ(0, vantor_audio_commit_scene(context_));
    AddSources();
    // The buses first: before any source block or scene update the room adds nothing, so only a
    // bed's own bus can make a read answer.
    SubmitEveryBed();
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
    WaitForEveryBus();
    LetTheBusesRingOut();
    WaitForPaths();
    for (int update = 0; update < kRoomFitUpdates; ++update) {
      ASSERT_EQ(0, vantor_audio_update_scene(context_));
      RunContextBlock();
      std::this_thread::sleep_for(kWorkerPeriod);
    }
  }

  // An 8 × 3 × 10 m box around the listener, its faces wound towards the inside.
  void SubmitRoom() {
    const float low[3] = {-4.0f, -1.5f, -5.0f};
    const float high[3] = {4.0f, 1.5f, 5.0f};
    std::vector<float> vertices;
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < 3; ++i) vertices.push_back((k >> i) & 1 ? high[i] : low[i]);
    }
    // Corner k has bit i set for the high side of axis i.
    const std::uint32_t faces[6][4] = {{0, 2, 4, 6}, {1, 5, 3, 7}, {0, 4, 1, 5}, {2, 3, 6, 7}, {0, 1, 2, 3}, {4, 6, 5, 7}};
    std::vector<std::uint32_t> indices;
    for (const auto& f : faces) {
      for (const std::uint32_t k : {f[0], f[1], f[2], f[1], f[3], f[2]}) indices.push_back(k);
    }
    const float absorption[4] = {0.2f, 0.25f, 0.3f, 0.35f};
    int mesh = -1;
    ASSERT_EQ(0, vantor_audio_submit_mesh_and_material_factor(context_, vertices.data(), 8, indices.data(),
                                                              static_cast<std::uint32_t>(indices.size() / 3),
                                                              absorption, 0.3f, 0.0f, &mesh));
  }

  void LetTheBusesRingOut() {
    for (int block = 0; block < kMaxTailBlocks; ++block) {
      EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
      if (OutputIsSilent()) return;
    }
    FAIL() << "the buses never fell silent";
  }

  // A spatialised source is heard only along a published path (the late reverb stays silent until a
  // room is fitted, and a room's reflections come with a path too).
  void WaitForPaths() {
    const auto deadline = std::chrono::steady_clock::now() + kPathTimeout;
    for (;;) {
      ASSERT_EQ(0, vantor_audio_update_scene(context_));
      EXPECT_EQ(0, vantor_audio_submit_source_buffer(context_, plain_, mono_.data(), kFrames));
      EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context_, out_.data(), kFrames, false));
      if (!OutputIsSilent()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no path was ever published";
      std::this_thread::sleep_for(kWorkerPeriod);
    }
  }
};

// A scene-update thread moves a source and publishes new paths meanwhile, so the counted blocks take
// fresh path sets over.
TEST_P(RoomRealTimeSafetyTest, WarmedUpBlocksNeitherAllocateNorLock) {
  RunContextBlock();
  std::atomic<bool> done{false};
  std::atomic<int> failedUpdates{0};
  std::thread update([&] {
    for (int step = 0; !done.load(); ++step) {
      const float position[3] = {std::sin(0.2f * step), 0.0f, 2.0f + std::cos(0.2f * step)};
      if (vantor_audio_set_source_position(context_, plain_, position) != 0 ||
          vantor_audio_update_scene(context_) != 0) {
        failedUpdates.fetch_add(1);
      }
      std::this_thread::sleep_for(kUpdateThreadPeriod);
    }
  });
  std::size_t allocations = 0;
  std::size_t locks = 0;
  for (int block = 0; block < kCountedBlocks; ++block) {
    {
      const vantor::testing::HeapCallCounter counter;
      RunContextBlock();
      allocations += counter.Allocations();
      locks += counter.LockAcquisitions();
    }
    std::this_thread::sleep_for(kBlockGap);
  }
  done.store(true);
  update.join();
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(0u, locks);
  EXPECT_EQ(0, failedUpdates.load());
}

// New processors (Doppler switched on, a source back to spatialised) and new paths between blocks: the
// processors are built on the control thread and handed over whole.
TEST_P(RoomRealTimeSafetyTest, ControlChangesBetweenBlocksKeepTheAudioPathClean) {
  RunContextBlock();
  for (int block = 0; block < kCountedBlocks; ++block) {
    ChangeBetweenBlocks(block);
    ASSERT_EQ(0, vantor_audio_update_scene(context_));
    vantor::testing::HeapCallCounter counter;
    RunContextBlock();
    EXPECT_EQ(0u, counter.Allocations()) << "block " << block;
    EXPECT_EQ(0u, counter.LockAcquisitions()) << "block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RoomRealTimeSafetyTest, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

}  // namespace
