#include "dsp/linear_ramp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kFixedRateStep = 1.0f / 2048.0f;
constexpr float kFloatRounding = 1e-6f;
// A value built by adding one step per sample for a block near 100 carries each addition's rounding.
constexpr float kRunningSumRounding = 2e-3f;
constexpr float kPad = -7.0f;
constexpr std::int32_t kBlock = 512;

LinearRamp SettledAt(float value, std::uint32_t mode = 0) {
  LinearRamp ramp(mode);
  ramp.SetTarget(value, false);
  return ramp;
}

TEST(LinearRampTest, FirstTargetJumpsAndLeavesNothingToEmit) {
  LinearRamp ramp(0);
  ramp.SetTarget(0.5f, false);
  EXPECT_TRUE(ramp.initialised);
  EXPECT_EQ(ramp.current, 0.5f);
  EXPECT_EQ(ramp.target, 0.5f);
  EXPECT_EQ(ramp.remaining, 0);
  std::vector<float> out(kBlock, kPad);
  EXPECT_EQ(ramp.Generate(out, kBlock), 0);
  EXPECT_EQ(out[0], kPad);
}

TEST(LinearRampTest, FixedRateRampRunsAtOneOver2048AcrossBlocks) {
  LinearRamp ramp = SettledAt(0.0f);
  ramp.SetTarget(1.0f, false);
  EXPECT_EQ(ramp.step, kFixedRateStep);
  EXPECT_EQ(ramp.remaining, 2048);
  std::vector<float> out(kBlock);
  for (int block = 0; block < 4; ++block) {
    ASSERT_EQ(ramp.Generate(out, kBlock), kBlock);
    for (int i = 0; i < kBlock; ++i) {
      EXPECT_NEAR(out[i], (block * kBlock + i) * kFixedRateStep, kFloatRounding) << "block " << block;
    }
  }
  EXPECT_EQ(ramp.Generate(out, kBlock), 0);
  // Never snapped: the ramp stops within one step below the target and the owner applies the target.
  EXPECT_NEAR(ramp.current, 1.0f, kFixedRateStep);
}

TEST(LinearRampTest, RepeatingTheTargetEveryBlockKeepsOneStraightGlide) {
  LinearRamp ramp = SettledAt(1.0f);
  ramp.scale = 1.0f;
  std::vector<float> out(kBlock);
  float expected = 1.0f;
  for (int block = 0; block < 3; ++block) {
    ramp.SetTarget(0.25f, false);
    const std::int32_t count = ramp.Generate(out, kBlock);
    for (int i = 0; i < count; ++i, expected -= kFixedRateStep) EXPECT_NEAR(out[i], expected, kFloatRounding);
  }
  EXPECT_NEAR(expected, 0.25f, kFixedRateStep);
}

TEST(LinearRampTest, GenerateAndPadFillsTheRestWithThePad) {
  LinearRamp ramp = SettledAt(0.0f);
  ramp.SetTarget(100.0f * kFixedRateStep, false);
  ASSERT_EQ(ramp.remaining, 100);
  std::vector<float> out(kBlock, 0.0f);
  EXPECT_EQ(ramp.GenerateAndPad(out.data(), kBlock, kPad), 100);
  for (int i = 100; i < kBlock; ++i) ASSERT_EQ(out[i], kPad);
  // Settled: nothing written, not even the pad.
  std::vector<float> untouched(kBlock, 3.0f);
  EXPECT_EQ(ramp.GenerateAndPad(untouched.data(), kBlock, kPad), 0);
  EXPECT_EQ(untouched[0], 3.0f);
}

TEST(LinearRampTest, FixedDurationStepAndCount) {
  struct Case {
    float from;
    float to;
    float step;
    std::int32_t remaining;
  };
  const Case kCases[] = {
      {100, 120, 0.001953125f, 10240},  // spread over the full duration
      {100, 105, 0.001f, 5000},         // the minimum rate finishes sooner
      {100, 100, -0.001f, 0},
  };
  for (const auto& c : kCases) {
    LinearRamp ramp = SettledAt(c.from, 1);
    ramp.SetTarget(c.to, false);
    EXPECT_FLOAT_EQ(ramp.step, c.step) << c.from << " -> " << c.to;
    EXPECT_EQ(ramp.remaining, c.remaining) << c.from << " -> " << c.to;
  }
}

TEST(LinearRampTest, FixedDurationApproachIsGeometricUntilTheMinimumRate) {
  LinearRamp ramp = SettledAt(0.0f, 1);
  std::vector<float> out(kBlock);
  float remainingDistance = 100.0f;
  for (int block = 0; block < 4; ++block) {
    ramp.SetTarget(100.0f, false);
    ramp.Generate(out, kBlock);
    remainingDistance *= 1.0f - kBlock / 10240.0f;
    EXPECT_NEAR(100.0f - ramp.current, remainingDistance, kRunningSumRounding) << "block " << block;
  }
}

// Value k of a glide is start + k·step, one rounding from the exact line: no running sum drifts from it
// (a delay glide of thousands of samples near a few hundred samples would run slow and end a fraction of
// a sample short), and where its steps end the ramp stands exactly on its target.
TEST(LinearRampTest, AdvanceHandsOutClosedFormSegmentsThatLandOnTheTarget) {
  struct Case {
    std::uint32_t mode;
    float from;
    float to;
    std::int32_t samples;  // the glide's length, from the rate rules
  };
  const Case kCases[] = {{0, 0.0f, 1.0f, 2048},     {0, 0.75f, 0.1f, 1331},      {1, 300.0f, 3800.0f, 10240},
                         {1, 3800.0f, 300.0f, 10240}, {1, 100.0f, 105.0f, 5000},
                         {1, 40.0f, 39.5f, 499}};  // 0.5 over the single-precision 0.001 truncates to 499
  for (const Case& c : kCases) {
    LinearRamp ramp = SettledAt(c.from, c.mode);
    ramp.SetTarget(c.to, false);
    ASSERT_EQ(ramp.remaining, c.samples) << c.from << " -> " << c.to;
    const double slope = static_cast<double>(ramp.step);
    const double magnitude = std::max(std::fabs(c.from), std::fabs(c.to));
    const double tolerance = 4.0 * magnitude * std::numeric_limits<float>::epsilon();
    for (std::int32_t done = 0; done <= c.samples; done += kBlock) {
      const RampSegment segment = ramp.Advance(kBlock);
      EXPECT_EQ(segment.count, std::min(kBlock, c.samples - done)) << c.from << " -> " << c.to;
      for (std::int32_t i = 0; i < kBlock; ++i) {
        const std::int32_t k = done + i;  // samples since the glide began
        const double expected = k < c.samples ? c.from + k * slope : c.to;
        const double actual = i < segment.count ? segment.start + static_cast<double>(i) * segment.step : segment.target;
        ASSERT_NEAR(actual, expected, tolerance) << c.from << " -> " << c.to << " sample " << k;
      }
    }
    EXPECT_EQ(ramp.current, c.to) << c.from << " -> " << c.to;
    EXPECT_EQ(ramp.remaining, 0);
    EXPECT_EQ(ramp.Advance(kBlock).count, 0);
  }
}

// The delay ramp of a path is given its target again at every block: it closes kBlock / 10240 of what
// remains per block, then moves at the slowest rate, and comes to rest exactly on the target.
TEST(LinearRampTest, RepeatedTargetsComeToRestExactlyOnTheTarget) {
  constexpr float kFrom = 120.0f, kTo = 2500.0f;
  LinearRamp ramp = SettledAt(kFrom, 1);
  double remaining = kTo - kFrom;
  int blocks = 0;
  for (; blocks < 1000 && !(ramp.current == kTo && ramp.remaining == 0); ++blocks) {
    ramp.SetTarget(kTo, false);
    const RampSegment segment = ramp.Advance(kBlock);
    if (remaining / 10240.0 >= 0.001) {
      EXPECT_NEAR(kTo - segment.start, remaining, 1e-3 * remaining) << "block " << blocks;
      remaining *= 1.0 - static_cast<double>(kBlock) / 10240.0;
    }
  }
  EXPECT_LT(blocks, 1000) << "the glide never ended";
  EXPECT_EQ(ramp.current, kTo);
}

TEST(LinearRampTest, ScaleMultipliesTargetsAndResetRestoresIt) {
  LinearRamp ramp(0);
  ramp.scale = 0.5f;
  ramp.SetTarget(1.0f, false);
  EXPECT_EQ(ramp.target, 0.5f);
  EXPECT_EQ(ramp.current, 0.5f);

  ramp.Reset(0.0f);
  EXPECT_EQ(ramp.scale, 1.0f);
  EXPECT_FALSE(ramp.initialised);
  ramp.SetTarget(0.25f, true);  // glides from the reset value and stays uninitialised
  EXPECT_EQ(ramp.current, 0.0f);
  EXPECT_EQ(ramp.remaining, 512);
  EXPECT_FALSE(ramp.initialised);
  ramp.SetTarget(0.75f, false);  // so a later plain target still jumps
  EXPECT_EQ(ramp.current, 0.75f);
}

TEST(LinearRampTest, OtherModesOnlyStoreTheTarget) {
  LinearRamp ramp = SettledAt(0.0f, 5);
  ramp.SetTarget(1.0f, false);
  EXPECT_EQ(ramp.target, 1.0f);
  EXPECT_EQ(ramp.remaining, 0);
  EXPECT_EQ(ramp.step, 0.0f);
}

TEST(LinearRampTest, UnusableTargetsCountAsZero) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    LinearRamp fresh(0);
    fresh.SetTarget(bad, false);
    EXPECT_EQ(fresh.current, 0.0f);
    EXPECT_EQ(fresh.target, 0.0f);

    LinearRamp gliding = SettledAt(0.25f);
    gliding.SetTarget(bad, false);
    EXPECT_EQ(gliding.target, 0.0f);
    EXPECT_EQ(gliding.remaining, 512);
  }
  LinearRamp overflowingScale = SettledAt(0.0f);
  overflowingScale.scale = std::numeric_limits<float>::max();
  overflowingScale.SetTarget(10.0f, false);
  EXPECT_EQ(overflowingScale.target, 0.0f);
}

TEST(LinearRampTest, HugeDistancesSaturateTheStepCount) {
  // At 1/2048 per sample a distance of 1e7 or more needs more steps than a 32-bit count holds.
  for (float distance : {1.1e7f, 1e20f, 2e38f}) {
    LinearRamp ramp = SettledAt(-distance / 2);
    ramp.SetTarget(distance / 2, false);
    EXPECT_EQ(ramp.remaining, std::numeric_limits<std::int32_t>::max()) << distance;
    EXPECT_EQ(ramp.step, kFixedRateStep);
  }
}

TEST(LinearRampTest, GenerateNeverWritesPastTheCallersVectorOrCountsBackwards) {
  LinearRamp ramp = SettledAt(0.0f);
  ramp.SetTarget(1.0f, false);
  std::vector<float> shortVector(10);
  EXPECT_EQ(ramp.Generate(shortVector, kBlock), 10);
  EXPECT_EQ(ramp.remaining, 2038);
  EXPECT_EQ(ramp.Generate(shortVector, -5), 0);
  EXPECT_EQ(ramp.GenerateAndPad(shortVector.data(), -5, kPad), 0);
  EXPECT_EQ(ramp.remaining, 2038);
}

TEST(LinearRampTest, GenerationMakesNoHeapOrLockCalls) {
  LinearRamp ramp = SettledAt(0.0f);
  std::vector<float> out(kBlock);
  vantor::testing::HeapCallCounter counter;
  ramp.SetTarget(1.0f, false);
  ramp.Generate(out, kBlock);
  ramp.GenerateAndPad(out.data(), kBlock, 1.0f);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// Gain k of a block from its segment, in double precision.
double GainAt(const RampSegment& segment, std::int32_t k) {
  return k < segment.count ? segment.start + static_cast<double>(k) * segment.step : segment.target;
}

// Several ramps at once, each at 1/2048 per sample: the first call jumps, a ramp that outlasts a block
// goes on from where it stood, and where its count ends it sits exactly on its target.
TEST(FixedRateRampSetTest, RampsInClosedFormAndLandOnTheirTargets) {
  struct Case {
    float first;            // the first value (jumped to)
    float second;           // the next target
    std::int32_t expected;  // samples the move takes: trunc(|second − first| · 2048)
  };
  const Case kCases[] = {{0.5f, 0.5f, 0}, {0.0f, 0.01f, 20}, {1.0f, 0.25f, 1536}, {-0.3f, 0.9f, 2457}};
  const std::size_t size = std::size(kCases);
  std::vector<float> firsts, seconds;
  for (const Case& c : kCases) {
    firsts.push_back(c.first);
    seconds.push_back(c.second);
  }
  FixedRateRampSet ramps(size);
  std::vector<RampSegment> segments(size);
  ramps.Advance(firsts.data(), 1.0f, kBlock, segments.data());
  for (std::size_t c = 0; c < size; ++c) {
    EXPECT_EQ(segments[c].count, 0) << c;
    EXPECT_EQ(segments[c].target, kCases[c].first) << c;
  }
  for (int block = 0; block < 6; ++block) {
    ramps.Advance(seconds.data(), 1.0f, kBlock, segments.data());
    for (std::size_t c = 0; c < size; ++c) {
      const Case& k = kCases[c];
      for (std::int32_t i = 0; i < kBlock; i += 17) {
        const std::int32_t n = block * kBlock + i;  // samples since the move began
        const double expected = n < k.expected ? k.first + (k.second > k.first ? n : -n) * kFixedRateStep : k.second;
        ASSERT_NEAR(GainAt(segments[c], i), expected, kFloatRounding) << "ramp " << c << " sample " << n;
      }
    }
  }
  // Every move has ended: the way back starts exactly at each target.
  ramps.Advance(firsts.data(), 1.0f, kBlock, segments.data());
  for (std::size_t c = 0; c < size; ++c) EXPECT_EQ(segments[c].start, kCases[c].second) << c;
}

TEST(FixedRateRampSetTest, ScaleAppliesToEveryTargetAndNonFiniteOnesCountAsZero) {
  const float values[] = {0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  FixedRateRampSet ramps(3);
  std::vector<RampSegment> segments(3);
  ramps.Advance(values, 0.5f, kBlock, segments.data());
  EXPECT_EQ(segments[0].target, 0.25f);
  EXPECT_EQ(segments[1].target, 0.0f);
  EXPECT_EQ(segments[2].target, 1.0f);
  ramps.Advance(values, std::numeric_limits<float>::infinity(), kBlock, segments.data());
  for (const RampSegment& segment : segments) EXPECT_EQ(segment.target, 0.0f);
}

// A set told to keep its current values glides up from 0 instead of jumping, and Reset brings back both
// the rest at 0 and the jump of the next first call: a path that appears fades in, one that comes back
// after it was freed fades in afresh, and only the very first block stands at once.
TEST(FixedRateRampSetTest, KeepingCurrentGlidesFromZeroAndResetRestoresTheJump) {
  const float values[] = {0.5f, -0.25f};
  FixedRateRampSet ramps(2);
  std::vector<RampSegment> segments(2);
  for (int round = 0; round < 2; ++round) {
    ramps.Advance(values, 1.0f, kBlock, segments.data(), true);
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(segments[c].start, 0.0f) << c;
      EXPECT_EQ(segments[c].step, values[c] > 0.0f ? kFixedRateStep : -kFixedRateStep) << c;
      EXPECT_EQ(segments[c].count, std::min(kBlock, static_cast<std::int32_t>(std::fabs(values[c]) / kFixedRateStep))) << c;
    }
    ramps.Reset();
  }
  ramps.Advance(values, 1.0f, kBlock, segments.data(), false);
  for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(segments[c].count, 0) << c;
}

}  // namespace
}  // namespace vantor
