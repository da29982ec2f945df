#include "acoustics/pcg32.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace vantor::testing {

// The state is otherwise sealed: a freshly built generator starts from the random device, so a test that
// wants a known sequence or a chosen output sets the state here.
struct Pcg32Peer {
  template <typename T>
  static std::uint64_t State(const Pcg32<T>& generator) { return generator.state_; }
  template <typename T>
  static std::uint64_t Increment(const Pcg32<T>& generator) { return generator.increment_; }
  template <typename T>
  static void SetState(Pcg32<T>& generator, std::uint64_t state) { generator.state_ = state; }
  template <typename T>
  static std::uint32_t RawOutput(Pcg32<T>& generator) { return generator.Step(); }
};

}  // namespace vantor::testing

namespace vantor {
namespace {

using testing::Pcg32Peer;

// Knuth's MMIX multiplier, written in decimal; the stream constant is 1.
constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kTwoTo32 = 4294967296ULL;
constexpr int kSequenceLength = 2000;
constexpr int kRangeDraws = 20000;
// One float rounding of each of the three single-precision operations of a float draw.
constexpr double kFloatDrawRelative = 4.0 * 1.1920929e-7;

// The XSH-RR output of a state, bit by bit: bit k of the 32-bit word is bit 27 + k of
// state XOR (state >> 18), and the top five bits of the state give the right rotation.
std::uint32_t ReferenceOutput(std::uint64_t state) {
  const std::uint64_t mixed = state ^ (state >> 18);
  std::uint32_t word = 0;
  for (int k = 0; k < 32; ++k) word |= static_cast<std::uint32_t>((mixed >> (27 + k)) & 1u) << k;
  const int rotation = static_cast<int>(state >> 59);
  std::uint32_t rotated = 0;
  for (int k = 0; k < 32; ++k) rotated |= ((word >> ((k + rotation) % 32)) & 1u) << k;
  return rotated;
}

// A state whose XSH-RR output is out: rotation 0 (top five bits clear) and, from the top down, each bit
// chosen so that bit XOR the bit 18 above it gives the wanted bit of out.
std::uint64_t StateWithOutput(std::uint32_t out) {
  std::uint64_t state = 0;
  for (int i = 58; i >= 27; --i) {
    const std::uint64_t wanted = (out >> (i - 27)) & 1u;
    const std::uint64_t above = i + 18 < 64 ? (state >> (i + 18)) & 1u : 0u;
    state |= (wanted ^ above) << i;
  }
  return state;
}

TEST(Pcg32, FreshGeneratorIsSeededWithOne32BitDrawOnStreamZero) {
  for (int i = 0; i < 16; ++i) {
    Pcg32<float> generator(0.0f, 1.0f);
    EXPECT_EQ(Pcg32Peer::State(generator) >> 32, 0u);
    EXPECT_EQ(Pcg32Peer::Increment(generator), 0u);
  }
  Pcg32<std::int32_t> integers(0, 9);
  EXPECT_EQ(Pcg32Peer::State(integers) >> 32, 0u);
  EXPECT_EQ(integers.Lo(), 0);
  EXPECT_EQ(integers.Hi(), 9);
}

TEST(Pcg32, StepMatchesPlainComputationFromTheSeedOn) {
  const std::uint64_t kSeeds[] = {0u, 1u, 42u, 0xFFFFFFFFu, 0x853c49e6748fea9bULL, ~0ULL};
  for (const std::uint64_t seed : kSeeds) {
    Pcg32<float> generator(0.0f, 1.0f);
    Pcg32Peer::SetState(generator, seed);
    std::uint64_t state = seed;
    for (int draw = 0; draw < kSequenceLength; ++draw) {
      ASSERT_EQ(Pcg32Peer::RawOutput(generator), ReferenceOutput(state)) << "seed " << seed << " draw " << draw;
      state = state * kMultiplier + 1u;
      ASSERT_EQ(Pcg32Peer::State(generator), state) << "seed " << seed << " draw " << draw;
    }
  }
}

TEST(Pcg32, DrawsScaleTheStepOutput) {
  struct Case { float lo, hi; };
  const Case kCases[] = {{0.0f, 1.0f}, {-2.0f, 3.0f}, {10.0f, 10.5f}};
  for (const Case& c : kCases) {
    Pcg32<float> floats(c.lo, c.hi);
    Pcg32<std::int32_t> integers(-7, 12);
    Pcg32Peer::SetState(floats, 0x1234567u);
    Pcg32Peer::SetState(integers, 0x1234567u);
    std::uint64_t state = 0x1234567u;
    for (int draw = 0; draw < kSequenceLength; ++draw) {
      const std::uint32_t out = ReferenceOutput(state);
      state = state * kMultiplier + 1u;
      const double expected = c.lo + static_cast<double>(out) / static_cast<double>(kTwoTo32) * (c.hi - c.lo);
      EXPECT_NEAR(floats.NextFloat(), expected, kFloatDrawRelative * std::fabs(c.hi) + kFloatDrawRelative);
      EXPECT_EQ(integers.NextInt(), -7 + static_cast<std::int32_t>(out % 20u));
    }
  }
}

TEST(Pcg32, StateWithOutputHelperIsRight) {
  for (const std::uint32_t out : {0u, 1u, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(ReferenceOutput(StateWithOutput(out)), out);
  }
}

TEST(Pcg32, The128LargestOutputsGiveExactlyHi) {
  Pcg32<float> unit(0.0f, 1.0f);
  for (std::uint64_t out = kTwoTo32 - 128; out < kTwoTo32; ++out) {
    Pcg32Peer::SetState(unit, StateWithOutput(static_cast<std::uint32_t>(out)));
    ASSERT_EQ(unit.NextFloat(), 1.0f) << out;
  }
  Pcg32Peer::SetState(unit, StateWithOutput(static_cast<std::uint32_t>(kTwoTo32 - 129)));
  EXPECT_LT(unit.NextFloat(), 1.0f);

  Pcg32<float> wide(-2.0f, 3.0f);
  Pcg32Peer::SetState(wide, StateWithOutput(0xFFFFFFFFu));
  EXPECT_EQ(wide.NextFloat(), 3.0f);
  Pcg32Peer::SetState(wide, StateWithOutput(0u));
  EXPECT_EQ(wide.NextFloat(), -2.0f);
}

struct IntRange { std::int32_t lo, hi; };
const IntRange kIntRanges[] = {{0, 5}, {-3, 3}, {7, 7}, {0, 99}, {-1000, -990}};

TEST(Pcg32, NextIntReachesBothEndsOfItsRange) {
  for (const IntRange& range : kIntRanges) {
    Pcg32<std::int32_t> generator(range.lo, range.hi);
    const auto count = static_cast<std::uint32_t>(range.hi - range.lo + 1);
    Pcg32Peer::SetState(generator, StateWithOutput(0u));
    EXPECT_EQ(generator.NextInt(), range.lo);
    Pcg32Peer::SetState(generator, StateWithOutput(count - 1u));
    EXPECT_EQ(generator.NextInt(), range.hi);
    Pcg32Peer::SetState(generator, StateWithOutput(count));
    EXPECT_EQ(generator.NextInt(), range.lo) << "the output wraps modulo the count";
  }
}

// Every 32-bit value lies in the full range, so each output maps to lo + out with no reduction (a count
// of 2^32 does not fit in 32 bits and must not become a division by zero).
TEST(Pcg32, NextIntOverTheWhole32BitRangeTakesTheOutputAsItIs) {
  constexpr std::int32_t kLowest = INT32_MIN;
  Pcg32<std::int32_t> generator(kLowest, INT32_MAX);
  struct Case { std::uint32_t out; std::int64_t expected; };
  const Case kCases[] = {{0u, kLowest}, {1u, kLowest + 1LL}, {0x80000000u, 0}, {0xFFFFFFFFu, INT32_MAX}};
  for (const Case& c : kCases) {
    Pcg32Peer::SetState(generator, StateWithOutput(c.out));
    EXPECT_EQ(generator.NextInt(), c.expected) << c.out;
  }
}

TEST(Pcg32, NextIntDrawsEveryValueOfTheRangeAndNothingElse) {
  for (const IntRange& range : kIntRanges) {
    Pcg32<std::int32_t> generator(range.lo, range.hi);
    std::set<std::int32_t> seen;
    for (int draw = 0; draw < kRangeDraws; ++draw) {
      const std::int32_t value = generator.NextInt();
      ASSERT_GE(value, range.lo);
      ASSERT_LE(value, range.hi);
      seen.insert(value);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(range.hi - range.lo + 1));
  }
}

TEST(Pcg32, CopyContinuesTheSameSequence) {
  Pcg32<float> source(0.0f, 1.0f);
  for (int i = 0; i < 10; ++i) source.NextFloat();
  Pcg32<float> copy(source);
  std::vector<float> fromSource, fromCopy;
  for (int i = 0; i < 100; ++i) {
    fromSource.push_back(source.NextFloat());
    fromCopy.push_back(copy.NextFloat());
  }
  EXPECT_EQ(fromSource, fromCopy);
}

}  // namespace
}  // namespace vantor
