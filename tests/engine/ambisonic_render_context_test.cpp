#include "engine/ambisonic_render_context.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/audio_callback_manager.h"
#include "engine/error_code.h"
#include "engine/listener.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "support/test_signals.h"

namespace {

using vantor::AmbisonicRenderContext;

constexpr std::size_t kFrames = 128;
constexpr std::size_t kRate = 48000;
constexpr int kMainOrder = 2;
constexpr int kFirstOrder = 1;
constexpr std::size_t kFirstOrderChannels = 4;
constexpr std::size_t kMainChannels = 9;
constexpr unsigned kNoiseSeed = 11;
constexpr float kStereoAfterBuses = 0.25f;
constexpr float kFloatRounding = 1e-6f;
constexpr int kNotSupported = vantor::ToResult(vantor::ErrorCode::NotSupported);

// What the callbacks of one stage saw, block after block.
struct Tap {
  std::vector<std::size_t> channelCounts;
  std::vector<std::vector<float>> channels;

  static void Record(float* const* data, std::uint64_t count, std::uint64_t frames, void* user) {
    auto* tap = static_cast<Tap*>(user);
    tap->channelCounts.push_back(count);
    tap->channels.clear();
    for (std::size_t c = 0; c < count; ++c) tap->channels.emplace_back(data[c], data[c] + frames);
  }
};

// A context with a render of its own, as a room renderer has: a first-order bus built beside the main
// bus at initialisation, a first-order mix put into that bus before the buses are decoded, and stereo
// added after them.
class ProbeContext : public AmbisonicRenderContext {
 public:
  ProbeContext() {
    config_.sampleRate = kRate;
    config_.framesPerBuffer = kFrames;
    config_.ambisonicOrder = kMainOrder;
  }

  std::string GetName() override { return "Probe"; }
  const vantor::RenderingConfig* GetRenderingConfig() override { return &config_; }
  int Initialize() override {
    InitializeRendering(kRate, kFrames, kMainOrder);
    CreateBus(kFirstOrder);
    MarkReady();
    return 0;
  }
  int AddSource(const vantor::SourceConfig*, int*, bool) override { return kNotSupported; }
  int SetSourceConfig(int, const vantor::SourceConfig*, std::uint32_t) override { return kNotSupported; }
  int SetSourceProperty(int, const std::uint32_t*, const void*) override { return kNotSupported; }
  int GetSourceConfig(int, vantor::SourceConfig*) override { return kNotSupported; }
  int RemoveSource(int, bool) override { return kNotSupported; }
  int SubmitSourceBuffer(int, const float*, std::size_t) override { return kNotSupported; }

  Eigen::Matrix4f ListenerPose() const { return listener->GetTransform(); }

  // W of the next block's first-order mix (none when empty), and what every block adds after decoding.
  std::vector<float> firstOrderW;
  float stereoAfterBuses = 0.0f;

 private:
  void RenderBlock() override {
    if (!firstOrderW.empty()) {
      const auto bus = busBank->Slot(kFirstOrder).Acquire();
      float* w = bus->decoderInput.channelPointers[0];
      for (std::size_t i = 0; i < kFrames; ++i) w[i] += firstOrderW[i];
      busUsed.set(kFirstOrder);
      firstOrderW.clear();
    }
    RenderBuses();
    for (float* ear : outputBuffer.channelPointers) {
      for (std::size_t i = 0; i < kFrames; ++i) ear[i] += stereoAfterBuses;
    }
    FinishBlock();
  }

  vantor::RenderingConfigFreeField config_;
};

class AmbisonicRenderContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, context_.Initialize());
    int id = -1;
    ASSERT_EQ(0, context_.RegisterAudioCallback(Tap::Record, vantor::kBusInputStage, &busTap_, &id));
    ASSERT_EQ(0, context_.RegisterAudioCallback(Tap::Record, vantor::kStereoOutputStage, &stereoTap_, &id));
  }

  static std::vector<float> Read(ProbeContext& context) {
    std::vector<float> out(2 * kFrames);
    EXPECT_EQ(0, context.GetInterleavedBinauralBuffer(out.data(), kFrames, false));
    return out;
  }

  ProbeContext context_;
  Tap busTap_;
  Tap stereoTap_;
};

float Energy(const std::vector<float>& samples) {
  float sum = 0.0f;
  for (float sample : samples) sum += sample * sample;
  return sum;
}

// The mix reaches the bus's stage-0 callbacks and its decoder exactly as the same signal given as a bed
// (identity rotation) does; the stereo added after the buses is seen by stage 1 and the host only; the
// mix's flag ends with its block.
TEST_F(AmbisonicRenderContextTest, DerivedMixIsDecodedWithItsBusAndLaterStereoIsAddedAfter) {
  const std::vector<float> noise = vantor::testing::UniformNoise(kFrames, kNoiseSeed);
  context_.firstOrderW = noise;
  context_.stereoAfterBuses = kStereoAfterBuses;
  const std::vector<float> out = Read(context_);

  ProbeContext reference;
  ASSERT_EQ(0, reference.Initialize());
  ASSERT_EQ(0, reference.AccumulateAmbisonicChannel(noise.data(), 0, 0, 1.0f, kFirstOrder));
  const std::vector<float> bed = Read(reference);
  ASSERT_GT(Energy(bed), 0.0f);

  ASSERT_EQ((std::vector<std::size_t>{kFirstOrderChannels}), busTap_.channelCounts);
  EXPECT_EQ(noise, busTap_.channels[0]);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(bed[i] + kStereoAfterBuses, out[i], kFloatRounding) << i;
  ASSERT_EQ(1u, stereoTap_.channelCounts.size());
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(out[2 * i], stereoTap_.channels[0][i]) << i;
    EXPECT_EQ(out[2 * i + 1], stereoTap_.channels[1][i]) << i;
  }

  Read(context_);
  EXPECT_EQ(1u, busTap_.channelCounts.size()) << "a bus without input in the next block is not tapped";
}

// A channel added outside any bed preset is heard in its own block, in the bus it names.
TEST_F(AmbisonicRenderContextTest, AccumulatedChannelIsRenderedInItsBlock) {
  struct Case {
    int order;
    int acn;
    std::size_t channels;
  };
  const Case kCases[] = {{-1, 4, kMainChannels}, {kFirstOrder, 3, kFirstOrderChannels}};
  constexpr float kGain = 0.5f;
  const std::vector<float> noise = vantor::testing::UniformNoise(kFrames, kNoiseSeed);
  for (const Case& c : kCases) {
    busTap_ = Tap();
    ASSERT_EQ(0, context_.AccumulateAmbisonicChannel(noise.data(), c.acn, 0, kGain, c.order));
    EXPECT_GT(Energy(Read(context_)), 0.0f) << "order " << c.order;
    ASSERT_EQ((std::vector<std::size_t>{c.channels}), busTap_.channelCounts) << "order " << c.order;
    for (std::size_t i = 0; i < kFrames; ++i) {
      EXPECT_NEAR(kGain * noise[i], busTap_.channels[static_cast<std::size_t>(c.acn)][i], kFloatRounding) << i;
    }
  }
}

// A listener position or direction that is not finite would turn every source direction and the bed
// rotation into NaN: it is refused and the pose stays as it was.
TEST_F(AmbisonicRenderContextTest, NonFiniteListenerPosesAreRefused) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const float position[3] = {1.0f, 2.0f, 3.0f};
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  ASSERT_EQ(0, context_.SetListenerPose(position, front, up));
  const Eigen::Matrix4f before = context_.ListenerPose();
  const int kInvalidArgument = vantor::ToResult(vantor::ErrorCode::InvalidArgument);
  for (const float bad : {kNaN, kInfinity, -kInfinity}) {
    const float badPoint[3] = {0.0f, bad, 0.0f};
    EXPECT_EQ(kInvalidArgument, context_.SetListenerPosition(badPoint));
    EXPECT_EQ(kInvalidArgument, context_.SetListenerOrientation(badPoint, up));
    EXPECT_EQ(kInvalidArgument, context_.SetListenerOrientation(front, badPoint));
    EXPECT_EQ(kInvalidArgument, context_.SetListenerPose(badPoint, front, up));
    EXPECT_EQ(kInvalidArgument, context_.SetListenerPose(position, badPoint, up));
    EXPECT_EQ(kInvalidArgument, context_.SetListenerPose(position, front, badPoint));
  }
  EXPECT_EQ(before, context_.ListenerPose());
}

}  // namespace
