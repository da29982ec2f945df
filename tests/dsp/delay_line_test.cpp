#include "dsp/delay_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using FloatDelayLine = DelayLine<float, float>;

constexpr float kFloatRounding = 1e-5f;
// A glide adds one rounded step per Read: tens of Reads near 30 samples, or thousands near 1000.
constexpr float kShortGlideRounding = 1e-4f;
constexpr float kLongGlideRounding = 1e-2f;
constexpr float kGlideSamples = 2048.0f;
constexpr int kSignalLength = 600;

// A signal without repeats, so that any wrong tap shows.
std::vector<float> Signal(int length) {
  std::vector<float> x(length);
  for (int i = 0; i < length; ++i) x[i] = std::sin(0.37f * i) + 0.01f * i;
  return x;
}

float At(const std::vector<float>& x, int i) { return i < 0 ? 0.0f : x[i]; }

// Advances the line by reads samples of silence, one glide step each.
void Advance(FloatDelayLine& line, int reads) {
  for (int i = 0; i < reads; ++i) {
    line.Write(0.0f);
    line.Read(0);
  }
}

std::vector<float> ProcessAll(FloatDelayLine& line, const std::vector<float>& x) {
  std::vector<float> y(x.size());
  line.Process(x.data(), y.data(), static_cast<int32_t>(x.size()));
  return y;
}

TEST(DelayLineTest, SettledDelaysGiveLinearlyInterpolatedHistory) {
  struct Case {
    float delay;
  };
  const Case kCases[] = {{0.0f}, {2.25f}, {100.0f}, {37.5f}, {0.9f}};
  const auto x = Signal(kSignalLength);
  for (const auto& c : kCases) {
    FloatDelayLine line(480.0f, c.delay);
    const auto y = ProcessAll(line, x);
    const int whole = static_cast<int>(std::floor(c.delay));
    const float f = c.delay - whole;
    for (int i = 0; i < kSignalLength; ++i) {
      const float expected = (1.0f - f) * At(x, i - whole) + f * At(x, i - whole - 1);
      ASSERT_NEAR(y[i], expected, kFloatRounding) << "delay " << c.delay << " sample " << i;
    }
  }
}

TEST(DelayLineTest, GlideTakes2048ReadsInEqualStepsThenSnaps) {
  FloatDelayLine line(4800.0f, 10.0f);
  line.SetDelay(30.0f);
  const float step = (30.0f - 10.0f) / kGlideSamples;
  for (int read = 1; read <= 2047; ++read) {
    ASSERT_NEAR(line.GetCurrentDelay(), 10.0f + (read - 1) * step, kShortGlideRounding) << "read " << read;
    Advance(line, 1);
  }
  Advance(line, 2);  // read 2048 uses 10 + 2047 steps and snaps (rounding may move the snap by one read)
  EXPECT_EQ(line.GetCurrentDelay(), 30.0f);
}

// A target far beyond the delay is approached at kLargestDelayRise samples per sample, not in 2048 reads:
// faster, a tap would read from before the glide began and the pitch would turn over.
TEST(DelayLineTest, ARiseNeverOutrunsTheSignal) {
  FloatDelayLine line(48000.0f, 0.0f);
  line.SetDelay(20000.0f);
  for (int read = 1; read <= 4096; ++read) {
    Advance(line, 1);
    ASSERT_NEAR(line.GetCurrentDelay(), kLargestDelayRise * static_cast<float>(read), kLongGlideRounding) << read;
  }
}

TEST(DelayLineTest, TargetAlreadyReachedStaysExact) {
  FloatDelayLine line(100.0f, 12.5f);
  line.SetDelay(12.5f);
  for (int i = 0; i < 10; ++i) {
    line.Write(1.0f);
    line.Read(0);
    ASSERT_EQ(line.GetCurrentDelay(), 12.5f);
  }
}

// A glide of half a sample per sample: the fastest a delay may rise.
TEST(DelayLineTest, NewTargetMidGlideStartsAFreshGlideFromThere) {
  FloatDelayLine line(4800.0f, 0.0f);
  line.SetDelay(1024.0f);
  Advance(line, 1024);
  const float reached = line.GetCurrentDelay();
  EXPECT_NEAR(reached, 512.0f, kLongGlideRounding);
  line.SetDelay(0.0f);
  const float step = -reached / kGlideSamples;
  Advance(line, 2047);
  EXPECT_NEAR(line.GetCurrentDelay(), reached + 2047 * step, kLongGlideRounding);
}

TEST(DelayLineTest, RepeatingTheTargetEveryBlockApproachesGeometrically) {
  constexpr int kBlock = 512;
  FloatDelayLine line(48000.0f, 0.0f);
  std::vector<float> in(kBlock, 0.0f), out(kBlock);
  float expected = 0.0f;
  for (int block = 0; block < 6; ++block) {
    line.SetDelay(480.0f);
    line.Process(in.data(), out.data(), kBlock);
    expected += (480.0f - expected) * kBlock / kGlideSamples;
    EXPECT_NEAR(line.GetCurrentDelay(), expected, kLongGlideRounding) << "block " << block;
  }
}

// A target renewed every block shortens each glide's step; at a long delay the step falls below what a
// float can add to it, and the delay must still arrive rather than stall a fraction of a sample short.
TEST(DelayLineTest, ALongDelayRenewedEveryShortBlockArrivesExactly) {
  constexpr int kBlock = 37;
  constexpr float kTwentyMetres = 20.0f / 343.0f * 48000.0f;
  FloatDelayLine line(48000.0f, 0.0f);
  std::vector<float> in(kBlock, 0.0f), out(kBlock);
  for (int block = 0; block < 3 * 48000 / kBlock; ++block) {
    line.SetDelay(kTwentyMetres);
    line.Process(in.data(), out.data(), kBlock);
  }
  EXPECT_EQ(line.GetCurrentDelay(), kTwentyMetres);
}

TEST(DelayLineTest, TapsWrapAtBothEndsOfTheRing) {
  // A ring of 8 and a delay of 6.5: after many writes both taps keep crossing slot 0.
  FloatDelayLine line(8.0f, 6.5f);
  const auto x = Signal(64);
  const auto y = ProcessAll(line, x);
  for (int i = 0; i < 64; ++i) {
    ASSERT_NEAR(y[i], 0.5f * At(x, i - 6) + 0.5f * At(x, i - 7), kFloatRounding) << "sample " << i;
  }
}

TEST(DelayLineTest, DelaysAreClampedToWhatTheRingHolds) {
  struct Case {
    float requested;
    float used;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Ring of 16: the newest sample is 0 back, so 15 back is the oldest one still held.
  const Case kCases[] = {{100.0f, 15.0f}, {15.5f, 15.0f}, {15.0f, 15.0f}, {-3.0f, 0.0f},
                         {nan, 0.0f},     {inf, 0.0f},    {-inf, 0.0f},  {14.5f, 14.5f}};
  const auto x = Signal(200);
  for (const auto& c : kCases) {
    FloatDelayLine viaConstructor(16.0f, c.requested);
    FloatDelayLine viaTarget(16.0f, 5.0f);
    viaTarget.SetDelay(c.requested);
    viaTarget.Restart(c.requested);  // the audio thread's immediate take of a delay clamps the same way
    for (FloatDelayLine* line : {&viaConstructor, &viaTarget}) {
      EXPECT_EQ(line->GetTargetDelay(), c.used) << c.requested;
      const auto y = ProcessAll(*line, x);
      const int whole = static_cast<int>(c.used);
      const float f = c.used - whole;
      for (int i = 0; i < 200; ++i) {
        ASSERT_NEAR(y[i], (1 - f) * At(x, i - whole) + f * At(x, i - whole - 1), kFloatRounding)
            << "requested " << c.requested << " sample " << i;
      }
    }
  }
}

// Beyond 2^24 samples N - 1 has no float of its own; rounded up it would reach N, whose taps land on the
// newest sample. Rounded down, an impulse cannot come out at the longest delay the moment it goes in.
TEST(DelayLineTest, LongestDelayOfAHugeRingStaysBelowItsLength) {
  constexpr float kRingBeyondFloatPrecision = 16777220.0f;  // 2^24 + 4; N - 1 = 2^24 + 3 rounds up
  FloatDelayLine line(kRingBeyondFloatPrecision, std::numeric_limits<float>::max());
  ASSERT_EQ(line.GetLength(), 16777220);
  EXPECT_LE(static_cast<double>(line.MaxUsableDelay()), static_cast<double>(line.GetLength() - 1));
  EXPECT_EQ(line.GetCurrentDelay(), line.MaxUsableDelay());
  const float impulse = 1.0f;
  float out = -1.0f;
  line.Process(&impulse, &out, 1);
  EXPECT_EQ(out, 0.0f);
}

TEST(DelayLineTest, DegenerateSizesStillGiveAWorkingLine) {
  const auto x = Signal(32);
  for (float maxDelay : {0.0f, -5.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    FloatDelayLine line(maxDelay, 3.0f);
    EXPECT_EQ(line.GetLength(), 1);
    EXPECT_EQ(line.GetTargetDelay(), 0.0f);
    const auto y = ProcessAll(line, x);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(y[i], x[i]) << "max delay " << maxDelay;
  }
  FloatDelayLine fractional(10.2f, 0.0f);
  EXPECT_EQ(fractional.GetLength(), 11);
}

TEST(DelayLineTest, ModesDecideWhetherTheRingIsUsed) {
  const auto x = Signal(64);
  FloatDelayLine line(100.0f, 10.0f);
  EXPECT_EQ(line.SetMode(FloatDelayLine::kModePassThrough), FloatDelayLine::kModeDelaying);
  EXPECT_EQ(ProcessAll(line, x), x);

  std::vector<float> untouched(64, 9.0f);
  line.SetMode(0);
  line.Process(x.data(), untouched.data(), 64);
  EXPECT_EQ(untouched, std::vector<float>(64, 9.0f));

  // Pass-through left the ring alone: delaying again starts from an empty history.
  line.SetMode(FloatDelayLine::kModeDelaying);
  const auto y = ProcessAll(line, x);
  for (int i = 0; i < 64; ++i) ASSERT_NEAR(y[i], At(x, i - 10), kFloatRounding);
}

TEST(DelayLineTest, RestartEmptiesTheRingAndTakesTheDelayAtOnce) {
  const auto x = Signal(200);
  FloatDelayLine line(100.0f, 0.0f);
  ProcessAll(line, x);
  line.SetDelay(80.0f);
  line.Restart(40.0f);
  EXPECT_EQ(line.GetCurrentDelay(), 40.0f);
  const auto y = ProcessAll(line, x);
  for (int i = 0; i < 200; ++i) ASSERT_NEAR(y[i], At(x, i - 40), kFloatRounding) << "sample " << i;
}

TEST(DelayLineTest, ProcessMakesNoHeapOrLockCalls) {
  FloatDelayLine line(48000.0f, 0.0f);
  std::vector<float> in(512, 0.5f), out(512);
  vantor::testing::HeapCallCounter counter;
  line.SetDelay(300.0f);
  line.Process(in.data(), out.data(), 512);
  line.Restart(20.0f);
  line.Process(in.data(), out.data(), 512);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// A SetDelay on the control thread computes its step from the delay it saw; a Read under way may have
// moved the delay on by one step of the previous glide, past the new target, or see the new target with
// the old step. Such a step must neither carry the delay away from the target nor jump it there: the delay
// turns toward the target by the step's length. Only a zero step, which would hold it still, snaps.
TEST(DelayLineTest, AStepThatDoesNotLeadToTheTargetTurnsTowardIt) {
  struct Case {
    float current, target, step, next;
  };
  const Case kCases[] = {
      {10.0f, 20.0f, 0.5f, 10.0f + 0.5f},      // an ordinary glide step up
      {20.0f, 10.0f, -0.5f, 20.0f - 0.5f},     // and down
      {19.8f, 20.0f, 0.5f, 20.0f},             // a step beyond the target snaps
      {500.0f, 100.0f, 0.3f, 500.0f - 0.3f},   // a new target far behind: turn, do not leap 400 samples
      {10.5f, 10.0f, 0.001f, 10.5f - 0.001f},  // target behind the delay: neither run away nor jump
      {9.5f, 10.0f, -0.001f, 9.5f + 0.001f},   // the same from below
      {10.2f, 10.0f, 0.5f, 10.0f},             // a turned step that would pass the target snaps
      {10.5f, 10.0f, 0.0f, 10.0f},             // a zero step would hold the delay off the target for good
      {10.0f, 10.0f, 0.0f, 10.0f},             // settled
      {2800.0f, 2800.25f, 1e-5f, std::nextafter(2800.0f, 2801.0f)},  // a step too small to move: one ulp
      {2800.0f, 2799.75f, 1e-5f, std::nextafter(2800.0f, 2799.0f)},  // and down
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FloatDelayLine::NextDelay(c.current, c.target, c.step), c.next)
        << c.current << " to " << c.target << " by " << c.step;
  }
}

TEST(DelayLineTest, TargetsSetFromAnotherThreadWhileProcessing) {
  FloatDelayLine line(1000.0f, 0.0f);
  std::atomic<bool> running{true};
  std::thread control([&] {
    for (int i = 0; running.load(); ++i) line.SetDelay(static_cast<float>(i % 2000));
  });
  std::vector<float> in(256, 1.0f), out(256);
  for (int block = 0; block < 2000; ++block) {
    line.Process(in.data(), out.data(), 256);
    for (float value : out) ASSERT_TRUE(std::isfinite(value));
    ASSERT_LE(line.GetCurrentDelay(), line.MaxUsableDelay());
  }
  running.store(false);
  control.join();
  // A target set while a Read was under way must still be reached: no step may lead away from it or
  // stand still, so one glide's length after the last SetDelay the delay sits on the target.
  std::vector<float> settle(2 * static_cast<std::size_t>(kGlideSamples), 1.0f), settled(settle.size());
  line.Process(settle.data(), settled.data(), static_cast<int32_t>(settle.size()));
  EXPECT_EQ(line.GetCurrentDelay(), line.GetTargetDelay());
}

}  // namespace
}  // namespace vantor
