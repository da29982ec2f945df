#include "dsp/vector_kernels.h"

#include <immintrin.h>

#include "dsp/vector_kernel_bodies.h"

namespace vantor {
namespace {

// Unaligned loads and stores cost nothing extra on aligned data on every x86-64 core the engine targets,
// so one path serves both cases and results can never depend on alignment.
struct SseLanes {
  using Vector = __m128;
  static constexpr std::size_t kWidth = 4;
  static Vector Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm_storeu_ps(p, v); }
  static Vector Splat(float value) { return _mm_set1_ps(value); }
  static Vector Add(Vector a, Vector b) { return _mm_add_ps(a, b); }
  static Vector Mul(Vector a, Vector b) { return _mm_mul_ps(a, b); }
  static Vector MulAdd(Vector a, Vector b, Vector c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static Vector Iota() { return _mm_setr_ps(0, 1, 2, 3); }
  static Vector Below(Vector a, Vector b, Vector x, Vector y) {
    const Vector below = _mm_cmplt_ps(a, b);
    return _mm_or_ps(_mm_and_ps(below, x), _mm_andnot_ps(below, y));
  }
};

constexpr VectorKernelTable kSseKernels = kernel_bodies::MakeTable<SseLanes>();

// The one place that picks an instruction set. Constant-initialised to the SSE kernels, so a call made
// before this file's dynamic initialisation still works; upgraded once at load, before any thread of the
// engine exists.
VectorKernelTable gKernels = kSseKernels;

bool HasAvx2AndFma() {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Nothing built for AVX2 runs, not even the table's accessor, unless the processor has it.
const bool gUsesAvx2 = [] {
  const bool avx2 = HasAvx2AndFma();
  if (avx2) gKernels = Avx2VectorKernels();
  return avx2;
}();

}  // namespace

const VectorKernelTable& SseVectorKernels() { return kSseKernels; }

bool UsesAvx2Kernels() { return gUsesAvx2; }

void VectorAdd(std::size_t n, const float* a, const float* b, float* out) { gKernels.add(n, a, b, out); }

void VectorMultiplyAccumulate(std::size_t n, const float* a, const float* b, float* out) {
  gKernels.multiplyAccumulate(n, a, b, out);
}

void VectorScale(std::size_t n, float gain, const float* in, float* out) { gKernels.scale(n, gain, in, out); }

void VectorScaleAccumulate(std::size_t n, float gain, const float* in, float* out) {
  gKernels.scaleAccumulate(n, gain, in, out);
}

void AccumulateRampedChannels(const RampSegment* segments, std::size_t channels, const float* signal,
                              std::int32_t first, std::size_t n, float* out, std::size_t stride) {
  gKernels.accumulateRampedChannels(segments, channels, signal, first, n, out, stride);
}

void AccumulateRampedChannelPair(const RampSegment* segmentsA, const RampSegment* segmentsB, std::size_t channels,
                                 const float* signalA, const float* signalB, std::int32_t first, std::size_t n,
                                 float* out, std::size_t stride) {
  gKernels.accumulateRampedChannelPair(segmentsA, segmentsB, channels, signalA, signalB, first, n, out, stride);
}

void AccumulateSettledChannelPair(const float* gainsA, const float* gainsB, std::size_t channels,
                                  const float* signalA, const float* signalB, std::size_t n, float* out,
                                  std::size_t stride) {
  gKernels.accumulateSettledChannelPair(gainsA, gainsB, channels, signalA, signalB, n, out, stride);
}

bool VectorAllFinite(std::size_t n, const float* in) { return gKernels.allFinite(n, in); }

}  // namespace vantor
