// Built with AVX2 and FMA enabled; reached only through the table that vector_kernels.cpp picks for a
// processor that has both.
#include <immintrin.h>

#include "dsp/vector_kernel_bodies.h"

namespace vantor {
namespace {

struct Avx2Lanes {
  using Vector = __m256;
  static constexpr std::size_t kWidth = 8;
  static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
  static Vector Splat(float value) { return _mm256_set1_ps(value); }
  static Vector Add(Vector a, Vector b) { return _mm256_add_ps(a, b); }
  static Vector Mul(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
  static Vector MulAdd(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
  static Vector Iota() { return _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7); }
  static Vector Below(Vector a, Vector b, Vector x, Vector y) {
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
  }
};

constexpr VectorKernelTable kAvx2Kernels = kernel_bodies::MakeTable<Avx2Lanes>();

}  // namespace

const VectorKernelTable& Avx2VectorKernels() { return kAvx2Kernels; }

}  // namespace vantor
