#include "ambisonics/ambisonic_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "ambisonics/spherical_harmonics.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kFloatRounding = 1e-5f;
constexpr float kRampStep = 1.0f / 2048.0f;
// A linear signal read through linear interpolation comes back exactly up to float rounding of values
// in the thousands, so the delay it shows is known to about this many samples.
constexpr float kDelayReadout = 2e-2f;
// Encoding a long call in pieces restarts each ramp's count per piece; values of a few hundred agree
// to a few float roundings.
constexpr float kPieceRounding = 1e-3f;
constexpr float kRelativeRounding = 1e-6f;
constexpr float kSentinel = -99.0f;
constexpr int kBlock = 512;
constexpr int kRate = 48000;

using Direction = std::array<float, 3>;  // engine frame: +x left, +y up, +z front

// Encodes blocks into a cleared bus and keeps the per-channel output of the last block.
class EncoderFixture {
 public:
  EncoderFixture(std::uint32_t order, int frames) : encoder(order, frames), channels((order + 1) * (order + 1)) {}

  const std::vector<float>& Encode(const std::vector<float>& in, Direction d, float gain, float spread = 0.0f,
                                   int channelsArgument = -1) {
    const int frames = static_cast<int>(in.size());
    out.assign(static_cast<std::size_t>(channels) * frames, 0.0f);
    encoder.Process(in.data(), out.data(), channelsArgument < 0 ? channels : channelsArgument, frames, d.data(),
                    gain, spread);
    return out;
  }
  float Sample(int channel, int i, int frames = kBlock) const { return out[channel * frames + i]; }

  AmbisonicEncoder encoder;
  int channels;
  std::vector<float> out;
};

std::vector<float> Ones(int frames = kBlock) { return std::vector<float>(frames, 1.0f); }

// x[n] = n + 1 + offset: a linear signal, so out[n] = x[n - delay] reveals the delay sample by sample.
std::vector<float> Linear(int frames, int offset) {
  std::vector<float> x(frames);
  for (int i = 0; i < frames; ++i) x[i] = static_cast<float>(offset + i + 1);
  return x;
}

TEST(AmbisonicEncoderTest, FirstBlockUsesConstantGainsWithoutARamp) {
  EncoderFixture f(1, kBlock);
  f.Encode(Ones(), {0, 0, 2}, 0.5f);
  for (int i = 0; i < kBlock; ++i) {
    ASSERT_FLOAT_EQ(f.Sample(0, i), 0.5f);
    ASSERT_FLOAT_EQ(f.Sample(3, i), 0.5f);
    ASSERT_EQ(f.Sample(1, i), 0.0f);
    ASSERT_EQ(f.Sample(2, i), 0.0f);
  }
}

TEST(AmbisonicEncoderTest, DirectionChangesRampEachChannelAtOneOver2048) {
  EncoderFixture f(1, kBlock);
  f.Encode(Ones(), {0, 0, 2}, 0.5f);
  // Moved to the left: Y rises from 0 and X falls from 0.5 over 1024 samples, W stays put.
  for (int block = 0; block < 3; ++block) {
    f.Encode(Ones(), {2, 0, 0}, 0.5f);
    for (int i = 0; i < kBlock; ++i) {
      const int n = block * kBlock + i;
      const float rising = n < 1024 ? n * kRampStep : 0.5f;
      ASSERT_NEAR(f.Sample(1, i), rising, kFloatRounding) << "sample " << n;
      ASSERT_NEAR(f.Sample(3, i), 0.5f - rising, kFloatRounding) << "sample " << n;
      ASSERT_FLOAT_EQ(f.Sample(0, i), 0.5f);
    }
  }
}

TEST(AmbisonicEncoderTest, GainChangeRampsWOverTheDistanceTimes2048) {
  EncoderFixture f(1, kBlock);
  f.Encode(Ones(), {0, 0, 1}, 1.0f);
  int samplesUntilSettled = 0;
  for (int block = 0; block < 4; ++block) {
    f.Encode(Ones(), {0, 0, 1}, 0.25f);
    for (int i = 0; i < kBlock; ++i) {
      if (f.Sample(0, i) > 0.25f + kFloatRounding) samplesUntilSettled = block * kBlock + i + 1;
    }
  }
  EXPECT_EQ(samplesUntilSettled, 1536);
}

TEST(AmbisonicEncoderTest, EngineFrameMapsOntoTheAmbisonicFrame) {
  struct Case {
    Direction engine;
    std::array<float, 4> expected;  // W, Y (left), Z (up), X (front)
  };
  const Case kCases[] = {
      {{0, 0, 3}, {1, 0, 0, 1}},  {{3, 0, 0}, {1, 1, 0, 0}},   {{0, 3, 0}, {1, 0, 1, 0}},
      {{-3, 0, 0}, {1, -1, 0, 0}}, {{0, 0, -3}, {1, 0, 0, -1}}, {{1.8f, -2.4f, 4.0f}, {1, 0.36f, -0.48f, 0.8f}},
  };
  for (const auto& c : kCases) {
    EncoderFixture f(1, kBlock);
    f.Encode(Ones(), c.engine, 1.0f);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(f.Sample(ch, 0), c.expected[ch], kFloatRounding) << "channel " << ch;
  }
}

TEST(AmbisonicEncoderTest, HigherOrdersAddTheSpreadSn3dGainsOfTheDirection) {
  const Direction d = {-0.7f, 1.1f, 0.4f};
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (std::uint32_t order : {3u, 7u}) {
    for (float spread : {0.0f, 33.0f, 180.0f}) {
      std::vector<float> gains(kMaxAmbisonicChannels);
      ComputeSphericalHarmonics(static_cast<int>(order), d[2] / length, d[0] / length, d[1] / length, gains.data(),
                                spread, true, true);
      EncoderFixture f(order, kBlock);
      f.Encode(Ones(), d, 0.8f, spread);
      for (int ch = 0; ch < f.channels; ++ch) {
        EXPECT_NEAR(f.Sample(ch, kBlock - 1), 0.8f * gains[ch], kFloatRounding) << "order " << order << " ch " << ch;
      }
    }
  }
  // Spread of 54 degrees or more leaves nothing of degree 2.
  EncoderFixture f(2, kBlock);
  f.Encode(Ones(), d, 1.0f, 60.0f);
  for (int ch = 4; ch < 9; ++ch) EXPECT_EQ(f.Sample(ch, 0), 0.0f);
}

TEST(AmbisonicEncoderTest, SourceAtTheListenerKeepsTheZeroVectorsValues) {
  EncoderFixture f(2, kBlock);
  f.Encode(Ones(), {0, 0, 0}, 0.5f);
  const float expected[] = {0.5f, 0, 0, 0, 0, 0, -0.25f, 0, 0};
  for (int ch = 0; ch < 9; ++ch) EXPECT_NEAR(f.Sample(ch, 7), expected[ch], kFloatRounding) << "channel " << ch;
}

TEST(AmbisonicEncoderTest, ChannelArgumentLimitsWhatIsWritten) {
  EncoderFixture f(3, kBlock);
  std::vector<float> out(16 * kBlock, kSentinel);
  const Direction d = {1, 1, 1};
  f.encoder.Process(Ones().data(), out.data(), 4, kBlock, d.data(), 1.0f, 0.0f);
  for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(out[ch * kBlock + 3] == kSentinel, ch >= 4) << "channel " << ch;

  // More channels than the order has: only its own are written.
  EncoderFixture small(1, kBlock);
  std::vector<float> wide(9 * kBlock, kSentinel);
  small.encoder.Process(Ones().data(), wide.data(), 9, kBlock, d.data(), 1.0f, 0.0f);
  for (int ch = 0; ch < 9; ++ch) EXPECT_EQ(wide[ch * kBlock] == kSentinel, ch >= 4) << "channel " << ch;
}

TEST(AmbisonicEncoderTest, SettledBlocksAddIdenticalWeightsAndAccumulate) {
  EncoderFixture f(2, kBlock);
  const auto in = Linear(kBlock, 0);
  const Direction d = {0.3f, -0.2f, 1.0f};
  const auto first = f.Encode(in, d, 0.7f);
  std::vector<float> twice(first.size(), 0.0f);
  f.encoder.Process(in.data(), twice.data(), f.channels, kBlock, d.data(), 0.7f, 0.0f);
  f.encoder.Process(in.data(), twice.data(), f.channels, kBlock, d.data(), 0.7f, 0.0f);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_NEAR(twice[i], 2 * first[i], kRelativeRounding * std::fabs(4 * first[i]));
  }
}

TEST(AmbisonicEncoderTest, LongCallsMatchAnEncoderBuiltForThatLength) {
  constexpr int kLong = 1300;  // over two pieces of 512 and a remainder
  const auto in = Linear(kLong, 0);
  EncoderFixture shortEncoder(2, kBlock), longEncoder(2, kLong);
  for (const Direction& d : {Direction{0, 0, 1}, Direction{1, 0, 0}}) {
    shortEncoder.Encode(in, d, 0.5f);
    longEncoder.Encode(in, d, 0.5f);
    for (std::size_t i = 0; i < shortEncoder.out.size(); ++i) {
      ASSERT_NEAR(shortEncoder.out[i], longEncoder.out[i], kPieceRounding) << "index " << i;
    }
  }
}

// Delay that the W channel of a front source with gain 1 shows at sample i of a block fed Linear().
float ShownDelay(const EncoderFixture& f, const std::vector<float>& in, int i, int frames = kBlock) {
  return in[i] - f.Sample(0, i, frames);
}

constexpr float DelayOf(float metres) { return metres / 343.0f * kRate; }

TEST(AmbisonicEncoderTest, DopplerTakesTheFirstDelayAtOnceAndGlidesLater) {
  EncoderFixture f(1, kBlock);
  f.encoder.SetDoppler(true, kRate);
  ASSERT_TRUE(f.encoder.IsDopplerEnabled());
  const Direction atRest = {0, 0, 3.43f};  // 480 samples
  for (int block = 0; block < 3; ++block) {
    const auto in = Linear(kBlock, block * kBlock);
    f.Encode(in, atRest, 1.0f);
    for (int i = 0; i < kBlock; ++i) {
      const int n = block * kBlock + i;
      if (n < 480) {
        ASSERT_EQ(f.Sample(0, i), 0.0f) << "sample " << n;  // nothing has arrived yet
      } else {
        ASSERT_NEAR(ShownDelay(f, in, i), DelayOf(3.43f), kDelayReadout) << "sample " << n;
      }
    }
  }
  // Moving away to 960 samples: each block covers 512/2048 of the remaining distance.
  float start = DelayOf(3.43f);
  for (int block = 3; block < 6; ++block) {
    const auto in = Linear(kBlock, block * kBlock);
    f.Encode(in, {0, 0, 6.86f}, 1.0f);
    const float step = (DelayOf(6.86f) - start) / 2048.0f;
    for (int i = 0; i < kBlock; i += 73) {
      EXPECT_NEAR(ShownDelay(f, in, i), start + i * step, kDelayReadout) << "block " << block << " sample " << i;
    }
    start += kBlock * step;
  }
}

TEST(AmbisonicEncoderTest, DopplerSwitchesOnlyWithAPositiveRate) {
  EncoderFixture f(1, kBlock);
  f.encoder.SetDoppler(true, 0);
  EXPECT_FALSE(f.encoder.IsDopplerEnabled());
  f.encoder.SetDoppler(true, kRate);
  EXPECT_TRUE(f.encoder.IsDopplerEnabled());
  f.encoder.SetDoppler(true, -1);
  EXPECT_FALSE(f.encoder.IsDopplerEnabled());
  f.encoder.SetDoppler(false, kRate);
  EXPECT_FALSE(f.encoder.IsDopplerEnabled());
}

TEST(AmbisonicEncoderTest, RepeatedSwitchOnDoesNotRestartARunningGlide) {
  EncoderFixture f(1, kBlock);
  f.encoder.SetDoppler(true, kRate);
  f.Encode(Linear(kBlock, 0), {0, 0, 3.43f}, 1.0f);
  f.encoder.SetDoppler(true, kRate);
  const auto in = Linear(kBlock, kBlock);
  f.Encode(in, {0, 0, 6.86f}, 1.0f);
  EXPECT_NEAR(ShownDelay(f, in, 0), DelayOf(3.43f), kDelayReadout);
}

// Doppler switched on under a source that is already playing: the delay starts at 0, where the source
// was heard, and glides to the distance (each block covers 512/2048 of what remains), so no sample of the
// switch-over is lost to silence.
TEST(AmbisonicEncoderTest, SwitchingDopplerOnUnderAPlayingSourceGlidesUpFromZero) {
  struct Case {
    const char* name;
    bool dopplerAtBirth;  // on for the first blocks, then off, then on again
    int rate;
  };
  const Case kCases[] = {{"first switch-on", false, kRate}, {"on again", true, kRate}, {"on again, new rate", true, 44100}};
  for (const Case& c : kCases) {
    EncoderFixture f(1, kBlock);
    f.encoder.SetDoppler(c.dopplerAtBirth, kRate);
    for (int block = 0; block < 2; ++block) f.Encode(Linear(kBlock, block * kBlock), {0, 0, 3.43f}, 1.0f);
    f.encoder.SetDoppler(false, kRate);
    const auto plain = Linear(kBlock, 2 * kBlock);
    f.Encode(plain, {0, 0, 1.715f}, 1.0f);
    for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(f.Sample(0, i), plain[i]) << c.name;

    f.encoder.SetDoppler(true, c.rate);
    const float target = 1.715f / 343.0f * static_cast<float>(c.rate);
    float start = 0.0f;
    for (int block = 3; block < 6; ++block) {
      const auto in = Linear(kBlock, block * kBlock);
      f.Encode(in, {0, 0, 1.715f}, 1.0f);
      const float step = (target - start) / 2048.0f;
      for (int i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(ShownDelay(f, in, i), start + i * step, kDelayReadout) << c.name << " block " << block << " sample " << i;
      }
      start += kBlock * step;
    }
  }
}

// A distant source (50 m, about 7000 samples) switched on while playing: the new line holds only what
// came since the switch, so the delay rises no faster than half a sample per sample until it is near the
// distance; no sample falls silent on the way, and the delay settles at the distance.
// 50 m lies beyond what a glide's first 2048 samples could read of a line just started; 300 m lies beyond
// half the line, so its delay is still rising when a second has passed since the switch.
TEST(AmbisonicEncoderTest, AFarSourceSwitchedOnWhilePlayingNeverFallsSilent) {
  struct Case {
    float distance;
    int blocks;  // enough to come within kSettledWithin of the distance at half a sample per sample
  };
  constexpr Case kCases[] = {{50.0f, 40}, {300.0f, 180}};
  constexpr float kLargestRise = 0.5f;
  constexpr float kSettledWithin = 20.0f;  // samples short of the distance after the case's blocks
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.distance);
    EncoderFixture f(0, kBlock);
    f.Encode(Linear(kBlock, 0), {0, 0, c.distance}, 1.0f);
    f.encoder.SetDoppler(true, kRate);
    float previous = 0.0f;
    for (int block = 1; block <= c.blocks; ++block) {
      const auto in = Linear(kBlock, block * kBlock);
      f.Encode(in, {0, 0, c.distance}, 1.0f);
      for (int i = 0; i < kBlock; ++i) {
        const int sinceSwitch = (block - 1) * kBlock + i;
        ASSERT_GT(f.Sample(0, i), 0.0f) << "sample " << sinceSwitch;
        const float shown = ShownDelay(f, in, i);
        ASSERT_LE(shown, kLargestRise * sinceSwitch + kDelayReadout) << "sample " << sinceSwitch;
        ASSERT_LE(shown - previous, kLargestRise + kDelayReadout) << "sample " << sinceSwitch;
        previous = shown;
      }
    }
    EXPECT_NEAR(previous, DelayOf(c.distance), kSettledWithin);
  }
}

TEST(AmbisonicEncoderTest, DopplerBlocksLongerThanTheEncoderAreEncodedWhole) {
  constexpr int kFrames = 256;
  constexpr int kLong = 1000;
  EncoderFixture f(1, kFrames);
  f.encoder.SetDoppler(true, kRate);
  const auto in = Linear(kLong, 0);
  f.Encode(in, {0, 0, 1.715f}, 1.0f);  // the bus holds exactly 4 × 1000 floats
  for (int i = 0; i < kLong; ++i) {
    if (i < 240) {
      ASSERT_EQ(f.Sample(0, i, kLong), 0.0f) << "sample " << i;
    } else {
      ASSERT_NEAR(ShownDelay(f, in, i, kLong), DelayOf(1.715f), kDelayReadout) << "sample " << i;
    }
    ASSERT_NEAR(f.Sample(3, i, kLong), f.Sample(0, i, kLong), kRelativeRounding * std::fabs(in[i]));
  }
}

TEST(AmbisonicEncoderTest, FarSourcesAreDelayedByAtMostTheLine) {
  EncoderFixture f(0, kBlock);
  f.encoder.SetDoppler(true, kRate);
  const auto in = Linear(kBlock, 0);
  f.Encode(in, {0, 0, 1000.0f}, 1.0f);  // beyond the one-second line: clamped, never stale
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(f.Sample(0, i), 0.0f);
}

TEST(AmbisonicEncoderTest, OrdersAboveSevenEncodeAsOrderSeven) {
  AmbisonicEncoder encoder(12, kBlock);
  EXPECT_EQ(encoder.GetOrder(), 7u);
  EXPECT_EQ(encoder.GetNumChannels(), 64);
  AmbisonicEncoder degenerate(1, 0);
  EXPECT_EQ(degenerate.GetNumFrames(), 1);
}

TEST(AmbisonicEncoderTest, WarmedUpBlocksMakeNoHeapOrLockCalls) {
  for (bool doppler : {false, true}) {
    EncoderFixture f(7, kBlock);
    f.encoder.SetDoppler(doppler, kRate);
    const auto in = Linear(kBlock, 0);
    f.Encode(in, {1, 0, 1}, 1.0f, 20.0f);
    std::vector<float> out(64 * kBlock, 0.0f);
    std::vector<float> longIn(3 * kBlock, 1.0f), longOut(64 * 3 * kBlock, 0.0f);
    vantor::testing::HeapCallCounter counter;
    for (int block = 0; block < 8; ++block) {
      const Direction d = {std::sin(0.3f * block) * 4, 0.5f, std::cos(0.3f * block) * 4};
      f.encoder.Process(in.data(), out.data(), 64, kBlock, d.data(), 0.5f + 0.05f * block, 10.0f * block);
    }
    // A call longer than the encoder's frame count is encoded in pieces, still without allocation.
    const Direction d = {0, 0, 2};
    f.encoder.Process(longIn.data(), longOut.data(), 64, 3 * kBlock, d.data(), 1.0f, 0.0f);
    EXPECT_EQ(counter.Allocations(), 0u) << "doppler " << doppler;
    EXPECT_EQ(counter.LockAcquisitions(), 0u) << "doppler " << doppler;
  }
}

}  // namespace
}  // namespace vantor
