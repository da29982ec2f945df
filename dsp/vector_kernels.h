#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/linear_ramp.h"

// Element-wise block kernels used for every mix, gain and sum in the engine. The output may be the very
// same array as an input; any other overlap is not supported. Results are those of a single-precision
// multiply followed by an add, independent of alignment and of the instruction set. Each call goes to
// the AVX2 variant where the processor has AVX2 and FMA, to the SSE one otherwise.
// Audio thread: no allocation, no lock, no wait.
namespace vantor {

// The stretch length at which AccumulateRampedChannelPair keeps both signals in registers.
inline constexpr std::size_t kRampedPairFrames = 32;

// out[i] = a[i] + b[i]
void VectorAdd(std::size_t n, const float* a, const float* b, float* out);
// out[i] += a[i] * b[i]
void VectorMultiplyAccumulate(std::size_t n, const float* a, const float* b, float* out);
// out[i] = gain * in[i]
void VectorScale(std::size_t n, float gain, const float* in, float* out);
// out[i] += gain * in[i]
void VectorScaleAccumulate(std::size_t n, float gain, const float* in, float* out);

// For every channel c < channels: out[c·stride + i] += g_c(first + i) · signal[i] for i < n, where g_c(k)
// is segment c's gain k frames into its block (RampSegment). signal and out point at frame first of the
// block. The ramp may be computed with fused multiply-adds: results agree with the plain formula to
// float rounding, not bit for bit across instruction sets.
void AccumulateRampedChannels(const RampSegment* segments, std::size_t channels, const float* signal,
                              std::int32_t first, std::size_t n, float* out, std::size_t stride);

// AccumulateRampedChannels for signalA with segmentsA, then for signalB with segmentsB, in one pass over
// out (the same additions in the same order). Fastest for n = kRampedPairFrames.
void AccumulateRampedChannelPair(const RampSegment* segmentsA, const RampSegment* segmentsB, std::size_t channels,
                                 const float* signalA, const float* signalB, std::int32_t first, std::size_t n,
                                 float* out, std::size_t stride);

// AccumulateRampedChannelPair for two sources whose every gain has settled, given by the gains alone
// (channel c's gainsA[c] and gainsB[c]): the same additions in the same order.
void AccumulateSettledChannelPair(const float* gainsA, const float* gainsB, std::size_t channels,
                                  const float* signalA, const float* signalB, std::size_t n, float* out,
                                  std::size_t stride);

// Whether every one of the n samples is finite (no NaN, no infinity).
bool VectorAllFinite(std::size_t n, const float* in);

// Whether this processor runs the AVX2 variants.
bool UsesAvx2Kernels();

}  // namespace vantor
