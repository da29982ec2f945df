// A sample that is not finite, handed in once on any input path of either mode, may spoil at most the
// blocks it arrives in: a host hears finite output again within two blocks, for good, and the scene plays
// on. Driven through the C interface as a host drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <memory>
#include <ostream>
#include <vector>

#include "api/vantor_audio.h"
#include "support/heap_call_counter.h"
#include "support/room_impulse_response.h"
#include "support/test_signals.h"

namespace {

using vantor::testing::Energy;

using vantor::testing::RoomScene;
using vantor::testing::RoomSetup;

constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr int kFreeFieldQuality = 5;           // order 3
constexpr int kMonoReverbQuality = 4;          // order 2, late reverb from the mono send
constexpr int kFirstOrderReverbQuality = 5;    // order 3, late reverb in the first-order bus
constexpr std::size_t kWarmupBlocks = 40;
// The blocks a fault may spoil: the one it arrives in and the next.
constexpr std::size_t kRecoveryBlocks = 2;
// Long enough for anything a fault left behind to come round again: 20 times the longest network line
// (50 ms), and longer than every delay the source's paths take at this distance.
constexpr std::size_t kObservedBlocks = 200;
// The last blocks of an observation, in which the scene must still be heard.
constexpr std::size_t kAudibleBlocks = 20;
constexpr std::size_t kFaultySample = 17;
constexpr float kInputAmplitude = 0.2f;
constexpr auto kSettleTime = std::chrono::milliseconds(400);

enum class Path { Source, NonSpatialisedSource, AmbisonicBed, HeadLockedBed, LoudspeakerBed, InterleavedBed };

constexpr std::uint32_t kFivePointOne = 0x3F;  // six channels, the fourth of them the LFE
constexpr int kFivePointOneChannels = 6;

struct Case {
  const char* name;
  int mode;
  int quality;
  int order;  // the context's own, so a bed lands in the main bus at once
  bool doppler;
  Path path;
};

constexpr int kFree = VANTOR_MODE_FREE_FIELD;
constexpr int kRoom = VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS;

const Case kCases[] = {
    {"FreeFieldSource", kFree, kFreeFieldQuality, 3, false, Path::Source},
    {"FreeFieldSourceDoppler", kFree, kFreeFieldQuality, 3, true, Path::Source},
    {"FreeFieldNonSpatialised", kFree, kFreeFieldQuality, 3, false, Path::NonSpatialisedSource},
    {"FreeFieldAmbisonicBed", kFree, kFreeFieldQuality, 3, false, Path::AmbisonicBed},
    {"FreeFieldHeadLockedBed", kFree, kFreeFieldQuality, 3, false, Path::HeadLockedBed},
    {"FreeFieldLoudspeakerBed", kFree, kFreeFieldQuality, 3, false, Path::LoudspeakerBed},
    {"FreeFieldInterleavedBed", kFree, kFreeFieldQuality, 3, false, Path::InterleavedBed},
    {"MonoReverbSource", kRoom, kMonoReverbQuality, 2, false, Path::Source},
    {"MonoReverbSourceDoppler", kRoom, kMonoReverbQuality, 2, true, Path::Source},
    {"MonoReverbNonSpatialised", kRoom, kMonoReverbQuality, 2, false, Path::NonSpatialisedSource},
    {"MonoReverbAmbisonicBed", kRoom, kMonoReverbQuality, 2, false, Path::AmbisonicBed},
    {"MonoReverbHeadLockedBed", kRoom, kMonoReverbQuality, 2, false, Path::HeadLockedBed},
    {"MonoReverbLoudspeakerBed", kRoom, kMonoReverbQuality, 2, false, Path::LoudspeakerBed},
    {"MonoReverbInterleavedBed", kRoom, kMonoReverbQuality, 2, false, Path::InterleavedBed},
    {"FirstOrderReverbSource", kRoom, kFirstOrderReverbQuality, 3, false, Path::Source},
    {"FirstOrderReverbSourceDoppler", kRoom, kFirstOrderReverbQuality, 3, true, Path::Source},
    {"FirstOrderReverbNonSpatialised", kRoom, kFirstOrderReverbQuality, 3, false, Path::NonSpatialisedSource},
    {"FirstOrderReverbAmbisonicBed", kRoom, kFirstOrderReverbQuality, 3, false, Path::AmbisonicBed},
    {"FirstOrderReverbHeadLockedBed", kRoom, kFirstOrderReverbQuality, 3, false, Path::HeadLockedBed},
    {"FirstOrderReverbLoudspeakerBed", kRoom, kFirstOrderReverbQuality, 3, false, Path::LoudspeakerBed},
    {"FirstOrderReverbInterleavedBed", kRoom, kFirstOrderReverbQuality, 3, false, Path::InterleavedBed},
};

int ChannelsOf(Path path, int order) {
  const int ambisonic = (order + 1) * (order + 1);
  switch (path) {
    case Path::AmbisonicBed:
    case Path::InterleavedBed:
      return ambisonic;
    case Path::HeadLockedBed:
      return ambisonic + 2;
    case Path::LoudspeakerBed:
      return kFivePointOneChannels;
    default:
      return 1;
  }
}

// One scene of a case: its room's source always plays clean noise; the path under test gets the same
// noise on every channel it reads, with the fault in one sample of every channel when asked.
class Host {
 public:
  explicit Host(const Case& c) : case_(c) {
    RoomSetup setup;
    setup.mode = c.mode;
    setup.quality = c.quality;
    setup.framesPerBuffer = kFrames;
    setup.sampleRate = kRate;
    setup.doppler = c.doppler;
    scene_ = std::make_unique<RoomScene>(setup);
    if (c.path == Path::NonSpatialisedSource) {
      RoomScene::Check(vantor_audio_update_source_mode(scene_->Context(), scene_->SourceId(), 1));
    }
    channels_.assign(static_cast<std::size_t>(ChannelsOf(c.path, c.order)), std::vector<float>(kFrames));
    interleaved_.resize(channels_.size() * kFrames);
  }

  RoomScene& Scene() { return *scene_; }

  // One block; the stereo output is appended to left and right.
  void RenderBlock(std::size_t block, const float* fault, std::vector<float>& left, std::vector<float>& right) {
    PrepareInput(block, fault);
    SubmitAndRender();
    AppendOutput(left, right);
  }

  void PrepareInput(std::size_t block, const float* fault) {
    noise_ = vantor::testing::UniformNoise(kFrames, static_cast<unsigned>(block + 1), kInputAmplitude);
    for (std::vector<float>& channel : channels_) {
      channel = noise_;
      if (fault != nullptr) channel[kFaultySample] = *fault;
    }
    pointers_.clear();
    for (const std::vector<float>& channel : channels_) pointers_.push_back(channel.data());
    for (std::size_t i = 0; i < kFrames; ++i) {
      for (std::size_t c = 0; c < channels_.size(); ++c) interleaved_[i * channels_.size() + c] = channels_[c][i];
    }
  }

  // What the host's audio thread does in a block, with every buffer made beforehand.
  void SubmitAndRender() {
    VantorContext* context = scene_->Context();
    const bool sourceUnderTest = case_.path == Path::Source || case_.path == Path::NonSpatialisedSource;
    RoomScene::Check(vantor_audio_submit_source_buffer(context, scene_->SourceId(),
                                                       sourceUnderTest ? channels_[0].data() : noise_.data(), kFrames));
    SubmitBed();
    float* const ears[2] = {left_.data(), right_.data()};
    RoomScene::Check(vantor_audio_get_planar_binaural_buffer(context, ears, kFrames, false));
  }

  void AppendOutput(std::vector<float>& left, std::vector<float>& right) const {
    left.insert(left.end(), left_.begin(), left_.end());
    right.insert(right.end(), right_.begin(), right_.end());
  }

 private:
  void SubmitBed() {
    const float* const* pointers = pointers_.data();
    VantorContext* context = scene_->Context();
    switch (case_.path) {
      case Path::AmbisonicBed:
        RoomScene::Check(vantor_audio_submit_planar_preset_input_buffer(context, pointers, kFrames,
                                                                        VANTOR_BED_AMBISONIC, case_.order, false));
        break;
      case Path::HeadLockedBed:
        RoomScene::Check(vantor_audio_submit_planar_preset_input_buffer(
            context, pointers, kFrames, VANTOR_BED_AMBISONIC_HEADLOCKED, case_.order, false));
        break;
      case Path::LoudspeakerBed:
        RoomScene::Check(vantor_audio_submit_planar_preset_input_buffer(context, pointers, kFrames, 0,
                                                                        static_cast<int>(kFivePointOne), false));
        break;
      case Path::InterleavedBed:
        RoomScene::Check(vantor_audio_submit_interleaved_ambisonic_buffer(context, interleaved_.data(), case_.order, 0));
        break;
      default:
        break;
    }
  }

  Case case_;
  std::unique_ptr<RoomScene> scene_;
  std::vector<float> noise_;
  std::vector<std::vector<float>> channels_;
  std::vector<const float*> pointers_;
  std::vector<float> interleaved_;
  std::vector<float> left_ = std::vector<float>(kFrames);
  std::vector<float> right_ = std::vector<float>(kFrames);
};

bool AllFinite(const std::vector<float>& samples, std::size_t from) {
  return std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end(),
                     [](float sample) { return std::isfinite(sample); });
}

TEST(NonFiniteInput, OutputIsFiniteAgainWithinTwoBlocksOnEveryPathOfBothModes) {
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<RoomScene*> rooms;
  for (const Case& c : kCases) {
    hosts.push_back(std::make_unique<Host>(c));
    rooms.push_back(&hosts.back()->Scene());
  }
  vantor::testing::SettleTogether(rooms, kSettleTime);

  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    Host& host = *hosts[k];
    std::size_t block = 0;
    std::vector<float> left, right;
    for (; block < kWarmupBlocks; ++block) host.RenderBlock(block, nullptr, left, right);
    for (const float& fault : vantor::testing::kNonFiniteSamples) {
      SCOPED_TRACE(std::string(c.name) + ", fault " + std::to_string(fault));
      left.clear();
      right.clear();
      host.PrepareInput(block++, &fault);
      {
        // Silencing the faulty samples copies into storage the context made at initialisation.
        vantor::testing::HeapCallCounter audioThread;
        host.SubmitAndRender();
        EXPECT_EQ(audioThread.Allocations(), 0u);
        EXPECT_EQ(audioThread.LockAcquisitions(), 0u);
      }
      host.AppendOutput(left, right);
      for (std::size_t b = 1; b < kObservedBlocks; ++b) host.RenderBlock(block++, nullptr, left, right);
      EXPECT_TRUE(AllFinite(left, kRecoveryBlocks * kFrames));
      EXPECT_TRUE(AllFinite(right, kRecoveryBlocks * kFrames));
      const std::size_t lastBlocks = (kObservedBlocks - kAudibleBlocks) * kFrames;
      EXPECT_GT(Energy(left, lastBlocks) + Energy(right, lastBlocks), 0.0) << "the scene fell silent";
    }
  }
}

}  // namespace
