#include "dsp/multi_tap_delay_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr std::uint32_t kMaxDelay = 100;
constexpr std::size_t kBlock = 32;
constexpr float kUntouched = -7.0f;
// Interpolation in single precision of samples of magnitude up to about 1.
constexpr float kInterpolationTolerance = 2e-6f;
// delays[i] − i is rounded to single precision before it is split into whole and fraction.
constexpr float kModulatedTolerance = 2e-5f;

// A signal whose every sample is known in closed form: x[n] for the global sample index n.
float Signal(std::int64_t n) {
  if (n < 0) return 0.0f;  // before the first write the ring is silent
  return static_cast<float>(std::sin(0.05 * static_cast<double>(n)) + 0.001 * static_cast<double>(n % 100));
}

// Linear interpolation between the two samples that bracket the delay, from the closed form.
float Delayed(std::int64_t n, double delay) {
  const double whole = std::floor(delay);
  const float f = static_cast<float>(delay - whole);
  const std::int64_t d = static_cast<std::int64_t>(whole);
  return (1.0f - f) * Signal(n - d) + f * Signal(n - d - 1);
}

class MultiTapDelayLineTest : public ::testing::Test {
 protected:
  // Writes the next block of the signal; afterwards sample 0 of the block is global index start().
  void WriteNextBlock() {
    std::vector<float> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = Signal(written_ + static_cast<std::int64_t>(i));
    start_ = written_;
    line_.Write(block.data(), static_cast<std::int32_t>(kBlock));
    written_ += static_cast<std::int64_t>(kBlock);
  }
  void FinishBlock() { line_.Skip(static_cast<std::int32_t>(kBlock)); }
  std::vector<float> ReadFractional(float delay, std::size_t n = kBlock) {
    std::vector<float> out(kBlock, kUntouched);
    line_.ReadFractional(out.data(), n, delay);
    return out;
  }
  std::vector<float> ReadModulated(const std::vector<float>& delays) {
    std::vector<float> out(kBlock, kUntouched);
    line_.ReadModulated(out.data(), delays.size(), delays.data());
    return out;
  }
  std::int64_t start() const { return start_; }

  MultiTapDelayLine line_{kMaxDelay, kBlock};
  std::int64_t written_ = 0;
  std::int64_t start_ = 0;
};

TEST_F(MultiTapDelayLineTest, FreshLineReadsSilence) {
  EXPECT_EQ(ReadFractional(0.0f), std::vector<float>(kBlock, 0.0f));
  EXPECT_EQ(ReadFractional(12.5f), std::vector<float>(kBlock, 0.0f));
  EXPECT_EQ(ReadModulated(std::vector<float>(kBlock, 3.25f)), std::vector<float>(kBlock, 0.0f));
}

TEST_F(MultiTapDelayLineTest, FractionalReadsMatchTheClosedFormAcrossManyRingPasses) {
  const float kDelays[] = {0.0f, 0.25f, 1.0f, 1.5f, 37.75f, 99.5f, 100.0f};
  for (int block = 0; block < 40; ++block) {  // the ring of 133 slots wraps many times
    WriteNextBlock();
    for (float delay : kDelays) {
      const std::vector<float> out = ReadFractional(delay);
      for (std::size_t i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(out[i], Delayed(start() + static_cast<std::int64_t>(i), delay), kInterpolationTolerance)
            << "block " << block << " delay " << delay << " sample " << i;
      }
    }
    FinishBlock();
  }
}

TEST_F(MultiTapDelayLineTest, ModulatedReadsFollowEachSamplesOwnDelay) {
  for (int block = 0; block < 12; ++block) {
    WriteNextBlock();
    // A glide across the whole reachable range, as a path's delay moves within one block.
    std::vector<float> delays(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) delays[i] = 2.3f + 3.07f * static_cast<float>(i);
    const std::vector<float> out = ReadModulated(delays);
    for (std::size_t i = 0; i < kBlock; ++i) {
      ASSERT_NEAR(out[i], Delayed(start() + static_cast<std::int64_t>(i), delays[i]), kModulatedTolerance)
          << "block " << block << " sample " << i;
    }
    FinishBlock();
  }
}

TEST_F(MultiTapDelayLineTest, ModulatedReadAtAWholeDelayEqualsTheFractionalReadExactly) {
  for (int block = 0; block < 6; ++block) WriteNextBlock(), FinishBlock();
  WriteNextBlock();
  for (float delay : {0.0f, 1.0f, 17.0f, 100.0f}) {
    EXPECT_EQ(ReadModulated(std::vector<float>(kBlock, delay)), ReadFractional(delay)) << delay;
  }
  // Reading moves nothing: the same read twice gives the same samples.
  EXPECT_EQ(ReadFractional(9.5f), ReadFractional(9.5f));
}

TEST_F(MultiTapDelayLineTest, DelaysOutsideTheRingAreClampedAndNonFiniteOnesCountAsZero) {
  for (int block = 0; block < 10; ++block) WriteNextBlock(), FinishBlock();
  WriteNextBlock();
  const std::vector<float> atZero = ReadFractional(0.0f), atMax = ReadFractional(kMaxDelay);
  struct Case {
    float delay;
    const std::vector<float>& expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case kCases[] = {{std::numeric_limits<float>::quiet_NaN(), atZero},
                         {inf, atZero},
                         {-inf, atZero},
                         {kMaxDelay + 0.5f, atMax},
                         {1e9f, atMax}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ReadFractional(c.delay), c.expected) << "fractional " << c.delay;
    EXPECT_EQ(ReadModulated(std::vector<float>(kBlock, c.delay)), c.expected) << "modulated " << c.delay;
  }
  // A whole block cannot be read ahead of its own samples: a negative delay reads it undelayed.
  EXPECT_EQ(ReadFractional(-3.5f), atZero);
  // The longest delay still reads the oldest sample intact, not the newest one that shares its slot.
  for (std::size_t i = 0; i < kBlock; ++i) {
    EXPECT_NEAR(atMax[i], Delayed(start() + static_cast<std::int64_t>(i), kMaxDelay), kInterpolationTolerance);
  }
}

// After a glide over the first c samples the tail is read from out + c at the delay minus c, which is
// negative for a path shorter than c samples; every sample still gets the path's whole delay.
TEST_F(MultiTapDelayLineTest, TailReadsAtShortDelaysReachIntoTheCurrentBlock) {
  for (int block = 0; block < 5; ++block) WriteNextBlock(), FinishBlock();
  WriteNextBlock();
  for (std::size_t c : {std::size_t{10}, std::size_t{20}}) {
    for (float target : {0.0f, 4.5f, 12.25f}) {
      std::vector<float> out(kBlock, kUntouched);
      line_.ReadFractional(out.data() + c, kBlock - c, target - static_cast<float>(c));
      for (std::size_t i = 0; i < c; ++i) ASSERT_EQ(out[i], kUntouched);
      for (std::size_t i = c; i < kBlock; ++i) {
        ASSERT_NEAR(out[i], Delayed(start() + static_cast<std::int64_t>(i), target), kInterpolationTolerance)
            << "c " << c << " target " << target << " sample " << i;
      }
    }
  }
  // Per-sample delays may likewise be negative as long as they stay on samples already written.
  std::vector<float> delays(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) delays[i] = -0.5f * static_cast<float>(i);
  const std::vector<float> ahead = ReadModulated(delays);
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double delay = std::max<double>(delays[i], static_cast<double>(i) + 1.0 - kBlock);
    EXPECT_NEAR(ahead[i], Delayed(start() + static_cast<std::int64_t>(i), delay), kModulatedTolerance) << i;
  }
}

TEST_F(MultiTapDelayLineTest, ReadsLongerThanTheBlockAreRefused) {
  WriteNextBlock();
  std::vector<float> out(kBlock + 1, kUntouched);
  line_.ReadFractional(out.data(), kBlock + 1, 0.0f);
  EXPECT_EQ(out, std::vector<float>(kBlock + 1, kUntouched));
  const std::vector<float> delays(kBlock + 1, 0.0f);
  line_.ReadModulated(out.data(), kBlock + 1, delays.data());
  EXPECT_EQ(out, std::vector<float>(kBlock + 1, kUntouched));
  line_.ReadFractional(out.data(), 0, 0.0f);
  EXPECT_EQ(out, std::vector<float>(kBlock + 1, kUntouched));
}

TEST_F(MultiTapDelayLineTest, WriteZerosSilencesSlotsThatHeldAudio) {
  for (int block = 0; block < 8; ++block) WriteNextBlock(), FinishBlock();  // every slot has held audio
  line_.WriteZeros(static_cast<std::int32_t>(kBlock));
  EXPECT_EQ(ReadFractional(0.0f), std::vector<float>(kBlock, 0.0f));
  EXPECT_NE(ReadFractional(kBlock + 5.0f), std::vector<float>(kBlock, 0.0f)) << "older audio is still there";
}

TEST(MultiTapDelayLine, IndicesWrapBothWaysAndAnOverlongWriteKeepsTheFirstRingful) {
  MultiTapDelayLine line(10, 4);
  const std::int32_t size = line.Ring().size;
  std::vector<float> longInput(static_cast<std::size_t>(size) + 5);
  for (std::size_t i = 0; i < longInput.size(); ++i) longInput[i] = static_cast<float>(i);
  line.Write(longInput.data(), static_cast<std::int32_t>(longInput.size()));
  EXPECT_EQ(line.Ring().writeIndex, 0) << "advanced by exactly one ring";
  EXPECT_EQ(line.Ring().available, size);
  EXPECT_TRUE(std::equal(line.Ring().samples.begin(), line.Ring().samples.end(), longInput.begin()));
  line.Skip(-3);
  EXPECT_EQ(line.Ring().readIndex, size - 3);
  line.Skip(size + 5);
  EXPECT_EQ(line.Ring().readIndex, 2);
  line.Write(longInput.data(), 0);
  line.Write(longInput.data(), -4);
  line.WriteZeros(-1);
  EXPECT_EQ(line.Ring().writeIndex, 0) << "non-positive counts write nothing";
}

TEST_F(MultiTapDelayLineTest, BypassFreezesTheLineAndActiveResumesIt) {
  for (int block = 0; block < 3; ++block) WriteNextBlock(), FinishBlock();
  const auto ringBefore = line_.Ring();
  line_.SetState(kProcessingStateBypass);
  std::vector<float> block(kBlock, 5.0f);
  line_.Write(block.data(), static_cast<std::int32_t>(kBlock));
  line_.WriteZeros(static_cast<std::int32_t>(kBlock));
  line_.Skip(7);
  EXPECT_EQ(ReadFractional(1.5f), std::vector<float>(kBlock, kUntouched));
  EXPECT_EQ(ReadModulated(std::vector<float>(kBlock, 1.5f)), std::vector<float>(kBlock, kUntouched));
  EXPECT_EQ(line_.Ring().samples, ringBefore.samples);
  EXPECT_EQ(line_.Ring().writeIndex, ringBefore.writeIndex);
  EXPECT_EQ(line_.Ring().readIndex, ringBefore.readIndex);
  EXPECT_TRUE(line_.Process(block.data(), block.data()));
  line_.SetState(kProcessingStateActive);
  WriteNextBlock();  // continues the signal where it stopped
  const std::vector<float> out = ReadFractional(40.25f);
  for (std::size_t i = 0; i < kBlock; ++i) {
    EXPECT_NEAR(out[i], Delayed(start() + static_cast<std::int64_t>(i), 40.25), kInterpolationTolerance) << i;
  }
}

// A longer line that takes over between two blocks reads, at every delay the old one held, what the old
// one would have read, and carries on with the signal; as it fills, ever longer delays read true history.
TEST_F(MultiTapDelayLineTest, ALongerLineCarriesTheHistoryOver) {
  constexpr std::uint32_t kLongerDelay = 3 * kMaxDelay;
  for (int block = 0; block < 7; ++block) WriteNextBlock(), FinishBlock();  // the old ring has wrapped
  MultiTapDelayLine longer(kLongerDelay, kBlock);
  longer.CarryHistoryFrom(line_);
  line_ = std::move(longer);
  const auto heldBefore = static_cast<double>(kMaxDelay + kBlock);  // slots the old ring kept
  for (int block = 0; block < 12; ++block) {
    WriteNextBlock();
    for (const float delay : {0.0f, 17.5f, float(kMaxDelay), 250.25f, float(kLongerDelay)}) {
      const std::vector<float> out = ReadFractional(delay);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const std::int64_t n = start() + static_cast<std::int64_t>(i);
        // Samples older than what the old ring held when it handed over are silent.
        const double oldest = static_cast<double>(written_ - static_cast<std::int64_t>(kBlock) * (block + 1)) -
                              heldBefore;
        const bool lost = static_cast<double>(n) - std::floor(delay) - 1.0 < oldest;
        if (lost) continue;
        ASSERT_NEAR(out[i], Delayed(n, delay), kInterpolationTolerance) << "block " << block << " delay " << delay;
      }
    }
    FinishBlock();
  }
}

TEST_F(MultiTapDelayLineTest, MovedLineContinuesWithItsStateAndContents) {
  for (int block = 0; block < 5; ++block) WriteNextBlock(), FinishBlock();
  line_.SetState(kProcessingStateBypass);
  MultiTapDelayLine moved(std::move(line_));
  EXPECT_EQ(moved.GetState(), kProcessingStateBypass);
  moved.SetState(kProcessingStateActive);
  moved.Skip(-static_cast<std::int32_t>(kBlock));  // step back onto the last block written
  std::vector<float> out(kBlock);
  moved.ReadFractional(out.data(), kBlock, 3.0f);
  for (std::size_t i = 0; i < kBlock; ++i) {
    EXPECT_NEAR(out[i], Delayed(start() + static_cast<std::int64_t>(i), 3.0), kInterpolationTolerance) << i;
  }
}

TEST(MultiTapDelayLine, RingSizeIsCheckedBeforeAnythingIsAllocated) {
  EXPECT_THROW(MultiTapDelayLine(std::numeric_limits<std::uint32_t>::max(), 256), std::length_error);
  EXPECT_THROW(MultiTapDelayLine(std::numeric_limits<std::int32_t>::max(), 1), std::length_error);
}

TEST_F(MultiTapDelayLineTest, WarmedUpBlockMakesNoHeapCall) {
  WriteNextBlock();
  FinishBlock();
  std::vector<float> block(kBlock, 0.25f), out(kBlock), delays(kBlock, 12.5f);
  testing::HeapCallCounter counter;
  line_.Write(block.data(), static_cast<std::int32_t>(kBlock));
  line_.ReadModulated(out.data(), kBlock, delays.data());
  line_.ReadFractional(out.data(), kBlock, 3.5f);
  line_.Skip(static_cast<std::int32_t>(kBlock));
  line_.WriteZeros(static_cast<std::int32_t>(kBlock));
  line_.Skip(static_cast<std::int32_t>(kBlock));
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// Four bands written, read and skipped together, read once as a weighted sum: the same value as each band
// read on its own and weighted by single-precision multiply and add in band order, bit for bit, whatever
// the delays (inside the ring, past both of its ends, negative, not finite) and for block lengths that do
// and do not fill whole vectors. Lines that differ in geometry are refused and out is left as it was.
TEST(MultiTapDelayLine, AWeightedSumOfBandsReadsWhatEachBandReadsAlone) {
  constexpr std::size_t kBands = 4;
  constexpr std::size_t kLongBlock = 64;
  constexpr std::uint32_t kRingDelay = 300;
  std::vector<MultiTapDelayLine> lines;
  for (std::size_t b = 0; b < kBands; ++b) lines.emplace_back(kRingDelay, kLongBlock);
  std::vector<float> block(kLongBlock);
  std::uint32_t seed = 3;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (int written = 0; written < 9; ++written) {
    for (MultiTapDelayLine& line : lines) {
      for (float& x : block) x = 2.0f * next() - 1.0f;
      line.Write(block.data(), static_cast<std::int32_t>(kLongBlock));
      if (written < 8) line.Skip(static_cast<std::int32_t>(kLongBlock));
    }
  }
  // Scattered delays, and gliding ones whose taps read neighbouring slots.
  for (const bool gliding : {false, true}) {
    for (const std::size_t n : {kLongBlock, std::size_t{13}, std::size_t{1}}) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(gliding);
      std::vector<float> delays(n);
      for (std::size_t i = 0; i < n; ++i) {
        delays[i] =
            gliding ? 40.3f + 0.02f * static_cast<float>(i) : 420.0f * next() - 60.0f + 0.37f * static_cast<float>(i);
      }
      if (!gliding) {
        delays[0] = std::numeric_limits<float>::quiet_NaN();
        if (n > 5) delays[5] = std::numeric_limits<float>::infinity();
      }
      std::vector<std::vector<float>> weights(kBands, std::vector<float>(n));
      const float* weightRows[kBands];
      for (std::size_t b = 0; b < kBands; ++b) {
        for (float& w : weights[b]) w = next();
        weightRows[b] = weights[b].data();
      }
      std::vector<float> expected(n, 0.0f), band(n), sum(n, kUntouched);
      for (std::size_t b = 0; b < kBands; ++b) {
        lines[b].ReadModulated(band.data(), n, delays.data());
        for (std::size_t i = 0; i < n; ++i) expected[i] += weights[b][i] * band[i];
      }
      ASSERT_TRUE(
          MultiTapDelayLine::ReadModulatedWeightedSum(lines.data(), kBands, weightRows, sum.data(), n, delays.data()));
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sum[i], expected[i]) << i;
    }
  }
  lines[2].Skip(1);
  std::vector<float> untouched(kLongBlock, kUntouched), delays(kLongBlock, 10.0f);
  const float* weightRows[kBands] = {block.data(), block.data(), block.data(), block.data()};
  EXPECT_FALSE(MultiTapDelayLine::ReadModulatedWeightedSum(lines.data(), kBands, weightRows, untouched.data(),
                                                           kLongBlock, delays.data()));
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float x) { return x == kUntouched; }));
}

}  // namespace
}  // namespace vantor
