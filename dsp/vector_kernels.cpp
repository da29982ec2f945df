#include "dsp/vector_kernels.h"

#include <immintrin.h>

namespace vantor {
namespace {

constexpr std::size_t kLanes = 4;

// Unaligned loads and stores cost nothing extra on aligned data on every x86-64 core the engine targets,
// so one path serves both cases and results can never depend on alignment.
template <typename VectorOp, typename ScalarOp>
inline void ForEachGroup(std::size_t n, VectorOp vectorOp, ScalarOp scalarOp) {
  const std::size_t groups = n / kLanes * kLanes;
  std::size_t i = 0;
  for (; i < groups; i += kLanes) vectorOp(i);
  for (; i < n; ++i) scalarOp(i);
}

}  // namespace

void VectorAdd(std::size_t n, const float* a, const float* b, float* out) {
  ForEachGroup(
      n, [&](std::size_t i) { _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))); },
      [&](std::size_t i) { out[i] = a[i] + b[i]; });
}

void VectorMultiplyAccumulate(std::size_t n, const float* a, const float* b, float* out) {
  ForEachGroup(
      n,
      [&](std::size_t i) {
        const __m128 product = _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), product));
      },
      [&](std::size_t i) { out[i] = out[i] + a[i] * b[i]; });
}

void VectorScale(std::size_t n, float gain, const float* in, float* out) {
  const __m128 g = _mm_set1_ps(gain);
  ForEachGroup(
      n, [&](std::size_t i) { _mm_storeu_ps(out + i, _mm_mul_ps(g, _mm_loadu_ps(in + i))); },
      [&](std::size_t i) { out[i] = gain * in[i]; });
}

void VectorScaleAccumulate(std::size_t n, float gain, const float* in, float* out) {
  const __m128 g = _mm_set1_ps(gain);
  ForEachGroup(
      n,
      [&](std::size_t i) {
        const __m128 product = _mm_mul_ps(g, _mm_loadu_ps(in + i));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), product));
      },
      [&](std::size_t i) { out[i] = out[i] + gain * in[i]; });
}

}  // namespace vantor
