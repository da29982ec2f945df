/*
 * Compares the vector kernels with scalar arithmetic and with one another, once per instruction
 * set the processor supports. Tables() supplies the kernel tables, and seeded noise supplies the
 * inputs and the previous contents of the outputs, so that a write outside the requested stretch
 * shows as a changed sample. The simple kernels and the pair kernels must match exactly; the ramps
 * are held to a small tolerance against a formula in double. The pair tests use
 * accumulateRampedChannels as their reference, so a failure there may come from either side.
 */
#include "dsp/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "dsp/vector_kernel_bodies.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

// Every instruction set this processor can run; the public functions use the last one.
std::vector<std::pair<const char*, const VectorKernelTable*>> Tables() {
  std::vector<std::pair<const char*, const VectorKernelTable*>> tables = {{"SSE", &SseVectorKernels()}};
  // Both features are required before the AVX2 table is listed, because executing an instruction
  // the processor lacks would end the test program instead of failing one test.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) tables.emplace_back("AVX2", &Avx2VectorKernels());
  return tables;
}

// Reference: the same single-precision multiply followed by an add, written as plain scalar code.
struct Kernel {
  const char* name;
  // Gives kernels with different parameter lists one signature; the scaling entries ignore b and
  // pass kGain instead.
  std::function<void(const VectorKernelTable&, std::size_t, const float*, const float*, float*)> run;
  // The third argument is the output sample before the call, which the accumulating kernels add to
  // and the others ignore.
  std::function<float(float a, float b, float out)> reference;
};

constexpr float kGain = 0.37f;
// Sums of a few units rounded two or three times in single precision (the ramp may be fused or not).
constexpr float kRampRounding = 2e-6f;

const Kernel kKernels[] = {
    {"Add", [](const VectorKernelTable& t, std::size_t n, const float* a, const float* b, float* out) { t.add(n, a, b, out); },
     [](float a, float b, float) { return a + b; }},
    {"MultiplyAccumulate",
     [](const VectorKernelTable& t, std::size_t n, const float* a, const float* b, float* out) {
       t.multiplyAccumulate(n, a, b, out);
     },
     [](float a, float b, float out) {
       // The product is rounded first and the sum second. A fused multiply-add rounds once and can
       // differ in the last bit, which the exact comparison would reject.
       const float product = a * b;
       return out + product;
     }},
    {"Scale", [](const VectorKernelTable& t, std::size_t n, const float* a, const float*, float* out) { t.scale(n, kGain, a, out); },
     [](float a, float, float) { return kGain * a; }},
    {"ScaleAccumulate",
     [](const VectorKernelTable& t, std::size_t n, const float* a, const float*, float* out) {
       t.scaleAccumulate(n, kGain, a, out);
     },
     [](float a, float, float out) {
       const float product = kGain * a;
       return out + product;
     }},
};

// Callers give inputs and initial outputs different seeds, so that mixing up two arrays changes
// the result.
std::vector<float> Random(std::size_t n, unsigned seed) { return testing::UniformNoise(n, seed, 2.0f); }

TEST(VectorKernels, MatchScalarReferenceBitForBitAtEveryLengthAndOffset) {
  for (const auto& [set, table] : Tables()) {
    for (const Kernel& kernel : kKernels) {
      // The lengths cover an empty call, stretches shorter than a vector, exact multiples of 4 and
      // 8, and remainders: 1027 is 128 * 8 + 3.
      for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 31u, 256u, 1027u}) {
        for (std::size_t offset : {0u, 1u, 2u, 3u}) {  // misaligned starts take the same arithmetic
          // Four extra samples leave room for the largest offset and still keep a guard behind the
          // stretch: offset 3 leaves three samples in front and one after.
          const auto a = Random(n + 4, 1), b = Random(n + 4, 2), initial = Random(n + 4, 3);
          std::vector<float> out = initial;
          kernel.run(*table, n, a.data() + offset, b.data() + offset, out.data() + offset);
          for (std::size_t i = 0; i < n + 4; ++i) {
            const bool inside = i >= offset && i < offset + n;
            // Samples outside the stretch must keep their initial value, so a kernel that rounds
            // its length up to a whole vector fails here.
            const float expected = inside ? kernel.reference(a[i], b[i], initial[i]) : initial[i];
            ASSERT_EQ(out[i], expected) << set << " " << kernel.name << " n=" << n << " offset=" << offset << " i=" << i;
          }
        }
      }
    }
  }
}

// One faulty sample anywhere, in the vector part or the remainder, at any alignment; the largest finite
// values and subnormals are finite.
TEST(VectorKernels, AllFiniteFindsEveryNonFiniteSampleWherever) {
  for (const auto& [set, table] : Tables()) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 8u, 9u, 31u, 256u}) {
      for (std::size_t offset : {0u, 1u, 3u}) {
        std::vector<float> x = Random(n + offset, 10);
        // A check that added samples together could overflow to infinity on the largest float,
        // although each sample is finite.
        if (n > 0) x[offset] = std::numeric_limits<float>::max();
        if (n > 1) x[offset + n - 1] = -std::numeric_limits<float>::denorm_min();
        // For n = 0 this also requires an empty stretch to count as finite.
        EXPECT_TRUE(table->allFinite(n, x.data() + offset)) << set << " n=" << n;
        for (std::size_t i = 0; i < n; ++i) {
          for (const float fault : testing::kNonFiniteSamples) {
            // A fresh copy per trial keeps exactly one non-finite sample in the stretch, so no
            // other position can hide a missed one.
            std::vector<float> faulty = x;
            faulty[offset + i] = fault;
            ASSERT_FALSE(table->allFinite(n, faulty.data() + offset)) << set << " n=" << n << " i=" << i;
          }
        }
      }
    }
  }
}

TEST(VectorKernels, PublicFunctionsRunTheWidestSetTheProcessorHas) {
  // Two tables means that AVX2 was listed beside SSE.
  EXPECT_EQ(UsesAvx2Kernels(), Tables().size() == 2);
}

// Ramps that end before, inside and after the stretch, read from frames 0, 5 and 37 of a block, over
// lengths that leave vector remainders, against start + k·step (k < count) or target in double.
TEST(VectorKernels, RampedChannelsFollowTheClosedFormRamp) {
  // The fields are start, step, target and count. The target need not lie where the ramp arrives,
  // so a switch one frame off is visible: the second segment gives 0.9 - 2/2048, about 0.899, at
  // frame 2 and jumps to 0.2 at frame 3.
  const RampSegment kSegments[] = {
      {0.25f, 1.0f / 2048, 0.5f, 0}, {0.9f, -1.0f / 2048, 0.2f, 3},  {-0.5f, 1.0f / 2048, 0.1f, 20},
      {0.1f, 1.0f / 2048, 0.7f, 45}, {0.0f, -1.0f / 2048, -0.9f, 4000},
  };
  constexpr std::size_t kChannels = std::size(kSegments);
  // Longer than the longest stretch of 43 frames, so at least 37 samples behind each channel's
  // stretch must stay unchanged.
  constexpr std::size_t kStride = 80;
  for (const auto& [set, table] : Tables()) {
    // From frame 37, 19 frames reach frame 55 and cross the ramp end at 45; from frame 5, the
    // segment with count 3 is settled from its first sample.
    for (std::int32_t first : {0, 5, 37}) {
      for (std::size_t n : {1u, 7u, 8u, 19u, 43u}) {
        const auto signal = Random(n, 5), initial = Random(kChannels * kStride, 6);
        std::vector<float> out = initial;
        table->accumulateRampedChannels(kSegments, kChannels, signal.data(), first, n, out.data(), kStride);
        for (std::size_t c = 0; c < kChannels; ++c) {
          const RampSegment& s = kSegments[c];
          for (std::size_t i = 0; i < kStride; ++i) {
            // Ramp positions count from the start of the block and not of the stretch, so first is
            // added to the sample index.
            const double k = first + static_cast<double>(i);
            const double gain = k < s.count ? s.start + k * s.step : s.target;
            const double expected = initial[c * kStride + i] + (i < n ? gain * signal[i] : 0.0);
            ASSERT_NEAR(out[c * kStride + i], expected, kRampRounding)
                << set << " channel " << c << " first " << first << " n " << n << " i " << i;
          }
        }
      }
    }
  }
}

// A pair adds exactly what its two sources add one after the other, on the fast stretch and off it.
TEST(VectorKernels, RampedPairsAddWhatTheirTwoSourcesAddInTurn) {
  const RampSegment kSettled = {0.3f, 1.0f / 2048, 0.3f, 0};
  const RampSegment kRamping = {-0.2f, 1.0f / 2048, 0.1f, 50};
  // Read by column, the two arrays give the four combinations: both settled, A ramping, B ramping,
  // both ramping.
  const RampSegment kSegmentsA[] = {kSettled, kRamping, kSettled, kRamping};
  const RampSegment kSegmentsB[] = {kSettled, kSettled, kRamping, kRamping};
  constexpr std::size_t kChannels = std::size(kSegmentsA);
  constexpr std::size_t kStride = kRampedPairFrames + 8;
  for (const auto& [set, table] : Tables()) {
    for (std::size_t n : {kRampedPairFrames, std::size_t{13}}) {
      for (std::int32_t first : {0, 32}) {
        const auto a = Random(n, 7), b = Random(n, 8), initial = Random(kChannels * kStride, 9);
        std::vector<float> paired = initial, inTurn = initial;
        table->accumulateRampedChannelPair(kSegmentsA, kSegmentsB, kChannels, a.data(), b.data(), first, n,
                                           paired.data(), kStride);
        // Source A must go first: float addition is not associative, so adding B before A could
        // change the last bit and fail the exact comparison.
        table->accumulateRampedChannels(kSegmentsA, kChannels, a.data(), first, n, inTurn.data(), kStride);
        table->accumulateRampedChannels(kSegmentsB, kChannels, b.data(), first, n, inTurn.data(), kStride);
        for (std::size_t i = 0; i < paired.size(); ++i) {
          ASSERT_EQ(paired[i], inTurn[i]) << set << " n " << n << " first " << first << " index " << i;
        }
      }
    }
  }
}

// Gains given alone add what settled segments with those targets add, source A then source B.
TEST(VectorKernels, SettledPairsAddWhatTheirSettledSegmentsAddInTurn) {
  const float kGainsA[] = {0.3f, -0.7f, 0.0f, 1.5f, 0.25f};
  const float kGainsB[] = {-0.1f, 0.4f, 0.9f, 0.0f, -1.25f};
  constexpr std::size_t kChannels = std::size(kGainsA);
  std::vector<RampSegment> segmentsA, segmentsB;
  for (std::size_t c = 0; c < kChannels; ++c) {
    // With a count of 0 the target applies from frame 0, so start and step have no effect.
    segmentsA.push_back({0.0f, 0.0f, kGainsA[c], 0});
    segmentsB.push_back({0.0f, 0.0f, kGainsB[c], 0});
  }
  constexpr std::size_t kStride = kRampedPairFrames + 8;
  for (const auto& [set, table] : Tables()) {
    for (std::size_t n : {kRampedPairFrames, std::size_t{13}}) {
      const auto a = Random(n, 10), b = Random(n, 11), initial = Random(kChannels * kStride, 12);
      std::vector<float> paired = initial, inTurn = initial;
      // Takes no first frame because a settled gain is the same at any position; the reference
      // calls below can therefore pass 0.
      table->accumulateSettledChannelPair(kGainsA, kGainsB, kChannels, a.data(), b.data(), n, paired.data(), kStride);
      table->accumulateRampedChannels(segmentsA.data(), kChannels, a.data(), 0, n, inTurn.data(), kStride);
      table->accumulateRampedChannels(segmentsB.data(), kChannels, b.data(), 0, n, inTurn.data(), kStride);
      for (std::size_t i = 0; i < paired.size(); ++i) {
        ASSERT_EQ(paired[i], inTurn[i]) << set << " n " << n << " index " << i;
      }
    }
  }
}

TEST(VectorKernels, OutputMayBeTheSameArrayAsAnInput) {
  auto x = Random(7, 4);
  const auto original = x;
  // Seven samples leave a remainder behind a vector of four. x + 1 * x is an exact doubling, so
  // any sample read after it was overwritten would show.
  VectorScaleAccumulate(x.size(), 1.0f, x.data(), x.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], 2.0f * original[i]);
  // x + 2x and 3 * x both round the exact value 3x once, so equality may be demanded.
  VectorAdd(x.size(), original.data(), x.data(), x.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], 3.0f * original[i]);
}

}  // namespace
}  // namespace vantor
