#include "dsp/multi_tap_delay_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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

// Each letter one block: a written with Write, c filled into ClaimWrite's slots, z given as WriteZeros. A
// ring silent throughout only moves its write index on silence; every ring must still hold exactly the
// newest stream it was given, whether silence went in as writes or was already there, across a carry
// into a longer line too.
TEST(MultiTapDelayLine, RingsHoldTheNewestStreamHoweverSilenceWasGiven) {
  const char* kPrograms[] = {"zzz", "azzzzzzzazaz", "czzzzzz|zzzza", "aaz|zzzzzzzzzzzzc", "zzzzzz|azz"};
  for (const char* program : kPrograms) {
    auto line = std::make_unique<MultiTapDelayLine>(kMaxDelay, kBlock);
    std::vector<float> stream;  // everything given, oldest first
    for (const char* step = program; *step != '\0'; ++step) {
      if (*step == '|') {  // a longer line takes over, as a source's lines grow
        auto longer = std::make_unique<MultiTapDelayLine>(3 * kMaxDelay, kBlock);
        longer->CarryHistoryFrom(*line);
        // What the old ring no longer held is lost.
        const std::size_t kept = std::min(stream.size(), static_cast<std::size_t>(line->Ring().size));
        std::fill(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(kept), 0.0f);
        line = std::move(longer);
        continue;
      }
      std::vector<float> block(kBlock, 0.0f);
      if (*step != 'z') {
        for (std::size_t i = 0; i < kBlock; ++i) block[i] = Signal(static_cast<std::int64_t>(stream.size() + i));
      }
      if (*step == 'a') line->Write(block.data(), static_cast<std::int32_t>(kBlock));
      if (*step == 'z') line->WriteZeros(static_cast<std::int32_t>(kBlock));
      if (*step == 'c') {
        const MultiTapDelayLine::WriteSpans spans = line->ClaimWrite(static_cast<std::int32_t>(kBlock));
        std::copy_n(block.begin(), spans.headCount, spans.head);
        std::copy_n(block.begin() + spans.headCount, spans.tailCount, spans.tail);
      }
      stream.insert(stream.end(), block.begin(), block.end());
      line->Skip(static_cast<std::int32_t>(kBlock));
      // Slot of the sample given `back` samples ago: just before the write index, counting back.
      const MultiTapDelayLine::RingBuffer& ring = line->Ring();
      for (std::int32_t back = 1; back <= ring.size; ++back) {
        const std::int64_t given = static_cast<std::int64_t>(stream.size()) - back;
        const float expected = given >= 0 ? stream[static_cast<std::size_t>(given)] : 0.0f;
        const std::int32_t slot = ((ring.writeIndex - back) % ring.size + ring.size) % ring.size;
        ASSERT_EQ(ring.samples[static_cast<std::size_t>(slot)], expected)
            << program << " after step " << (step - program) << ", " << back << " samples back";
      }
    }
  }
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

// A block filled into the slots ClaimWrite hands out leaves the ring exactly as Write leaves it, block after
// block, also where the block wraps round the ring's end; a bypassed line claims nothing and stays as it was.
TEST(MultiTapDelayLine, ClaimedSlotsFilledInPlaceMatchWrite) {
  constexpr std::size_t kOddBlock = 7;
  constexpr std::size_t kBlocks = 40;  // several passes of the ring
  MultiTapDelayLine written(21, kOddBlock), claimed(21, kOddBlock);  // a ring of 29, no multiple of 7
  bool wrapped = false;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    std::vector<float> block(kOddBlock);
    for (std::size_t i = 0; i < kOddBlock; ++i) block[i] = Signal(static_cast<std::int64_t>(b * kOddBlock + i));
    written.Write(block.data(), static_cast<std::int32_t>(kOddBlock));
    const MultiTapDelayLine::WriteSpans spans = claimed.ClaimWrite(static_cast<std::int32_t>(kOddBlock));
    ASSERT_EQ(static_cast<std::size_t>(spans.headCount + spans.tailCount), kOddBlock) << "block " << b;
    std::copy_n(block.begin(), spans.headCount, spans.head);
    std::copy_n(block.begin() + spans.headCount, spans.tailCount, spans.tail);
    wrapped = wrapped || spans.tailCount > 0;
    EXPECT_EQ(claimed.Ring().samples, written.Ring().samples) << "block " << b;
    EXPECT_EQ(claimed.Ring().writeIndex, written.Ring().writeIndex) << "block " << b;
    EXPECT_EQ(claimed.Ring().available, written.Ring().available) << "block " << b;
    written.Skip(static_cast<std::int32_t>(kOddBlock));
    claimed.Skip(static_cast<std::int32_t>(kOddBlock));
  }
  EXPECT_TRUE(wrapped) << "no block crossed the ring's end";

  const MultiTapDelayLine::RingBuffer before = claimed.Ring();
  EXPECT_EQ(claimed.ClaimWrite(0).headCount, 0);
  claimed.SetState(kProcessingStateBypass);
  const MultiTapDelayLine::WriteSpans none = claimed.ClaimWrite(static_cast<std::int32_t>(kOddBlock));
  EXPECT_EQ(none.headCount + none.tailCount, 0);
  EXPECT_EQ(claimed.Ring().writeIndex, before.writeIndex);
  EXPECT_EQ(claimed.Ring().available, before.available);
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
  MultiTapDelayLine::Bundle bundle;
  const RampSegment delay{12.5f, 0.01f, 13.0f, 20}, weight{0.0f, 1.0f / 2048.0f, 1.0f, 2048};
  EXPECT_TRUE(MultiTapDelayLine::BundleOf(&line_, 1, bundle));
  EXPECT_TRUE(MultiTapDelayLine::ReadWeightedSum(bundle, delay, &weight, out.data(), kBlock));
  line_.Skip(static_cast<std::int32_t>(kBlock));
  line_.WriteZeros(static_cast<std::int32_t>(kBlock));
  line_.Skip(static_cast<std::int32_t>(kBlock));
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// Four bands written, read and skipped together, and read once as a weighted sum at one delay, delay and
// weights given in closed form. The bands are the closed-form Signal at four gains, so every expected
// value is worked out from the formula in double precision.
class FusedReadTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBands = 4;
  static constexpr std::size_t kLongBlock = 64;
  static constexpr std::uint32_t kRingDelay = 300;
  static constexpr float kBandGains[kBands] = {1.0f, -0.5f, 0.25f, 2.0f};

  FusedReadTest() {
    for (std::size_t b = 0; b < kBands; ++b) lines_.emplace_back(kRingDelay, kLongBlock);
  }

  // Writes the next block into every band; sample 0 of the block is then global index start_.
  void WriteNextBlock() {
    if (written_ > 0) {
      for (MultiTapDelayLine& line : lines_) line.Skip(static_cast<std::int32_t>(kLongBlock));
    }
    std::vector<float> block(kLongBlock);
    for (std::size_t b = 0; b < kBands; ++b) {
      for (std::size_t i = 0; i < kLongBlock; ++i) block[i] = kBandGains[b] * Signal(written_ + std::int64_t(i));
      lines_[b].Write(block.data(), static_cast<std::int32_t>(kLongBlock));
    }
    start_ = written_;
    written_ += static_cast<std::int64_t>(kLongBlock);
  }

  std::vector<float> Fused(const RampSegment& delay, const RampSegment* weights, std::size_t n) {
    MultiTapDelayLine::Bundle bundle;
    EXPECT_TRUE(MultiTapDelayLine::BundleOf(lines_.data(), kBands, bundle));
    std::vector<float> out(kLongBlock, kUntouched);
    EXPECT_TRUE(MultiTapDelayLine::ReadWeightedSum(bundle, delay, weights, out.data(), n));
    return out;
  }

  // Σ_b w_b(i) · gain_b · x[n − d(i)], interpolated linearly, d(i) held to the ring (the newest sample
  // written for sample i, and the oldest one kept) as a modulated read holds it.
  double Expected(const RampSegment& delay, const RampSegment* weights, std::size_t i) const {
    const auto at = [i](const RampSegment& s) {
      return std::int64_t(i) < s.count ? double(s.start) + double(i) * double(s.step) : double(s.target);
    };
    const double nearest = static_cast<double>(i) + 1.0 - kLongBlock;
    const double farthest = static_cast<double>(kRingDelay);
    double d = std::isfinite(at(delay)) ? at(delay) : 0.0;
    d = std::clamp(d, nearest, farthest);
    const double whole = std::floor(d), fraction = d - whole;
    const std::int64_t n = start_ + static_cast<std::int64_t>(i) - static_cast<std::int64_t>(whole);
    const double x = (1.0 - fraction) * Signal(n) + fraction * Signal(n - 1);
    double sum = 0.0;
    for (std::size_t b = 0; b < kBands; ++b) sum += at(weights[b]) * kBandGains[b] * x;
    return sum;
  }

  std::vector<MultiTapDelayLine> lines_;
  std::int64_t written_ = 0;
  std::int64_t start_ = 0;
};

// The delay's single-precision part is its fraction plus the glide so far; weights and band gains up to
// 2 over four bands.
constexpr double kFusedTolerance = 2e-5;
// Sums of four weighted bands of magnitude up to about 2, added in another order.
constexpr float kSumRounding = 2e-6f;

// Delays that glide, slowly (taps on neighbouring slots, a whole sample crossed now and then or every few
// samples) or fast (taps that jump, rising at the largest rise or falling quickly), end their glide inside
// the block or not, and weights that fade in or out
// part of the way: every sample is the closed form, over blocks in which the ring wraps again and again.
TEST_F(FusedReadTest, GlidingDelaysAndWeightsReadTheClosedForm) {
  struct Case {
    RampSegment delay;
    RampSegment weights[kBands];
  };
  constexpr float kFade = 1.0f / 2048.0f;
  const Case kCases[] = {
      {{40.3f, 0.02f, 41.5f, 64}, {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      {{12.75f, 0.001f, 12.78f, 30}, {{0, kFade, 0.5f, 40}, {1, -kFade, 0, 17}, {0.3f, 0, 0.3f, 0}, {2, 0, 2, 0}}},
      {{5.0f, 0.5f, 37.0f, 64}, {{1, 0, 1, 0}, {0.5f, 0, 0.5f, 0}, {0, kFade, 1, 64}, {1, 0, 1, 0}}},
      {{250.0f, -3.1f, 60.25f, 61}, {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      {{0.0f, 0.3f, 0.0f, 7}, {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      // Whole samples crossed every few samples, rising and falling, within groups of neighbouring taps.
      {{80.6f, 0.13f, 80.6f + 64 * 0.13f, 64}, {{1, 0, 1, 0}, {0.5f, 0, 0.5f, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
      {{100.3f, -0.07f, 100.3f - 64 * 0.07f, 64}, {{0, kFade, 1, 64}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
  };
  for (int block = 0; block < 12; ++block) {
    WriteNextBlock();
    for (std::size_t c = 0; c < std::size(kCases); ++c) {
      const std::vector<float> out = Fused(kCases[c].delay, kCases[c].weights, kLongBlock);
      for (std::size_t i = 0; i < kLongBlock; ++i) {
        ASSERT_NEAR(out[i], Expected(kCases[c].delay, kCases[c].weights, i), kFusedTolerance)
            << "case " << c << " block " << block << " sample " << i;
      }
    }
  }
}

// A settled delay reads each band as ReadFractional does, to rounding (the fused read interpolates the
// bands' weighted sums rather than each band); delays past the ring's end and delays that are not finite
// are held as a fractional read holds them.
TEST_F(FusedReadTest, SettledDelayIsTheFractionalReadOfEachBandExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  const float kDelays[] = {0.0f, 0.5f, 17.25f, 299.75f, float(kRingDelay), 1e6f, inf, std::nanf("")};
  const RampSegment weights[kBands] = {{0.7f, 0, 0.7f, 0}, {0.2f, 0, 0.2f, 0}, {1, 0, 1, 0}, {0.05f, 0, 0.05f, 0}};
  for (int block = 0; block < 9; ++block) {
    WriteNextBlock();
    for (const float delay : kDelays) {
      std::vector<float> expected(kLongBlock, 0.0f), band(kLongBlock);
      for (std::size_t b = 0; b < kBands; ++b) {
        lines_[b].ReadFractional(band.data(), kLongBlock, delay);
        for (std::size_t i = 0; i < kLongBlock; ++i) expected[i] = expected[i] + weights[b].target * band[i];
      }
      const std::vector<float> fused = Fused({delay, 0.0f, delay, 0}, weights, kLongBlock);
      for (std::size_t i = 0; i < kLongBlock; ++i) {
        ASSERT_NEAR(fused[i], expected[i], kSumRounding) << "block " << block << " delay " << delay << " sample " << i;
      }
    }
  }
}

// Reads of any length, those shorter than a vector's eight samples and those that do not fill whole
// vectors included, give the same bits for the samples they share, gliding or settled, with or without
// ramping weights.
TEST_F(FusedReadTest, ReadsOfEveryLengthAgreeOnTheSamplesTheyShare) {
  const RampSegment kDelays[] = {{30.2f, 0.013f, 31.0f, 50}, {7.5f, 0.45f, 30.0f, 64}, {44.0f, 0.0f, 44.0f, 0}};
  const RampSegment weights[kBands] = {{0, 1.0f / 2048, 1, 64}, {1, 0, 1, 0}, {0.5f, 0, 0.5f, 0}, {1, -1.0f / 2048, 0, 9}};
  for (int block = 0; block < 4; ++block) WriteNextBlock();
  for (const RampSegment& delay : kDelays) {
    const std::vector<float> whole = Fused(delay, weights, kLongBlock);
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{7}, std::size_t{8}, std::size_t{13},
                                std::size_t{63}}) {
      const std::vector<float> part = Fused(delay, weights, n);
      for (std::size_t i = 0; i < kLongBlock; ++i) {
        ASSERT_EQ(part[i], i < n ? whole[i] : kUntouched) << "n " << n << " sample " << i;
      }
    }
  }
}

// A negative delay reads ahead into the block only as far as its samples are written, as a modulated
// read of the same delays does.
TEST_F(FusedReadTest, DelaysBelowZeroStopAtTheNewestSample) {
  for (int block = 0; block < 3; ++block) WriteNextBlock();
  const RampSegment weights[kBands] = {{1, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (const RampSegment delay : {RampSegment{-3.5f, 0.0f, -3.5f, 0}, RampSegment{-40.0f, 0.25f, 0.0f, 64}}) {
    const std::vector<float> out = Fused(delay, weights, kLongBlock);
    for (std::size_t i = 0; i < kLongBlock; ++i) {
      ASSERT_NEAR(out[i], Expected(delay, weights, i), kFusedTolerance) << "start " << delay.start << " sample " << i;
    }
  }
}

TEST_F(FusedReadTest, LinesThatCannotBeReadTogetherAndUnusableLengthsAreRefused) {
  WriteNextBlock();
  MultiTapDelayLine::Bundle bundle;
  ASSERT_TRUE(MultiTapDelayLine::BundleOf(lines_.data(), kBands, bundle));
  const RampSegment delay{3.0f, 0.0f, 3.0f, 0};
  const RampSegment weights[kBands] = {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}};
  std::vector<float> out(kLongBlock + 1, kUntouched);
  EXPECT_FALSE(MultiTapDelayLine::ReadWeightedSum(bundle, delay, weights, out.data(), 0));
  EXPECT_FALSE(MultiTapDelayLine::ReadWeightedSum(bundle, delay, weights, out.data(), kLongBlock + 1));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == kUntouched; }));

  MultiTapDelayLine::Bundle refused;
  EXPECT_FALSE(MultiTapDelayLine::BundleOf(lines_.data(), 0, refused));
  std::vector<MultiTapDelayLine> many;
  for (std::size_t k = 0; k <= MultiTapDelayLine::Bundle::kMaxLines; ++k) many.emplace_back(kRingDelay, kLongBlock);
  EXPECT_FALSE(MultiTapDelayLine::BundleOf(many.data(), many.size(), refused));
  lines_[2].Skip(1);  // no longer at the others' read position
  EXPECT_FALSE(MultiTapDelayLine::BundleOf(lines_.data(), kBands, refused));
  lines_[2].Skip(-1);
  lines_[3].SetState(kProcessingStateBypass);
  EXPECT_FALSE(MultiTapDelayLine::BundleOf(lines_.data(), kBands, refused));
  EXPECT_EQ(refused.count, 0u) << "a refused bundle is left as it was";
  EXPECT_TRUE(MultiTapDelayLine::BundleOf(lines_.data(), 3, refused)) << "the three active ones still go together";
}

}  // namespace
}  // namespace vantor
