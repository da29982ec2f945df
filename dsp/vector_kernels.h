#pragma once

#include <cstddef>

// Element-wise block kernels used for every mix, gain and sum in the engine. The output may be the very
// same array as an input; any other overlap is not supported. Results are those of a single-precision
// multiply followed by an add, independent of alignment.
// Audio thread: no allocation, no lock, no wait.
namespace vantor {

// out[i] = a[i] + b[i]
void VectorAdd(std::size_t n, const float* a, const float* b, float* out);
// out[i] += a[i] * b[i]
void VectorMultiplyAccumulate(std::size_t n, const float* a, const float* b, float* out);
// out[i] = gain * in[i]
void VectorScale(std::size_t n, float gain, const float* in, float* out);
// out[i] += gain * in[i]
void VectorScaleAccumulate(std::size_t n, float gain, const float* in, float* out);

}  // namespace vantor
