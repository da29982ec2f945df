#include "dsp/vector_kernels.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/test_signals.h"

namespace vantor {
namespace {

// Reference: the same single-precision multiply followed by an add, written as plain scalar code.
struct Kernel {
  const char* name;
  std::function<void(std::size_t, const float*, const float*, float*)> run;
  std::function<float(float a, float b, float out)> reference;
};

constexpr float kGain = 0.37f;

const Kernel kKernels[] = {
    {"Add", [](std::size_t n, const float* a, const float* b, float* out) { VectorAdd(n, a, b, out); },
     [](float a, float b, float) { return a + b; }},
    {"MultiplyAccumulate",
     [](std::size_t n, const float* a, const float* b, float* out) { VectorMultiplyAccumulate(n, a, b, out); },
     [](float a, float b, float out) {
       const float product = a * b;
       return out + product;
     }},
    {"Scale", [](std::size_t n, const float* a, const float*, float* out) { VectorScale(n, kGain, a, out); },
     [](float a, float, float) { return kGain * a; }},
    {"ScaleAccumulate",
     [](std::size_t n, const float* a, const float*, float* out) { VectorScaleAccumulate(n, kGain, a, out); },
     [](float a, float, float out) {
       const float product = kGain * a;
       return out + product;
     }},
};

std::vector<float> Random(std::size_t n, unsigned seed) { return testing::UniformNoise(n, seed, 2.0f); }

TEST(VectorKernels, MatchScalarReferenceBitForBitAtEveryLengthAndOffset) {
  for (const Kernel& kernel : kKernels) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 31u, 256u, 1027u}) {
      for (std::size_t offset : {0u, 1u, 2u, 3u}) {  // misaligned starts take the same arithmetic
        const auto a = Random(n + 4, 1), b = Random(n + 4, 2), initial = Random(n + 4, 3);
        std::vector<float> out = initial;
        kernel.run(n, a.data() + offset, b.data() + offset, out.data() + offset);
        for (std::size_t i = 0; i < n + 4; ++i) {
          const bool inside = i >= offset && i < offset + n;
          const float expected = inside ? kernel.reference(a[i], b[i], initial[i]) : initial[i];
          ASSERT_EQ(out[i], expected) << kernel.name << " n=" << n << " offset=" << offset << " i=" << i;
        }
      }
    }
  }
}

TEST(VectorKernels, OutputMayBeTheSameArrayAsAnInput) {
  auto x = Random(7, 4);
  const auto original = x;
  VectorScaleAccumulate(x.size(), 1.0f, x.data(), x.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], 2.0f * original[i]);
  VectorAdd(x.size(), original.data(), x.data(), x.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], 3.0f * original[i]);
}

}  // namespace
}  // namespace vantor
