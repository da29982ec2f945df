#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/linear_ramp.h"
#include "dsp/vector_kernels.h"

// The engine's block kernels written once over a lane type, so that each instruction set gets the same
// code compiled for it (vector_kernels.cpp for SSE, vector_kernels_avx2.cpp for AVX2 with FMA). Included
// only by those two files. A lane type L provides kWidth, Load, Store, Splat, Add, Mul, MulAdd (a·b + c,
// fused where the set has it), Iota (0, 1, 2 …) and Below (a < b ? x : y). Each instantiation lives in
// the anonymous namespace of its file, so no code built for one set can stand in for the other's.
namespace vantor {

// One instruction set's kernels; the public functions of vector_kernels.h call through the table chosen
// for this processor.
struct VectorKernelTable {
  void (*add)(std::size_t n, const float* a, const float* b, float* out);
  void (*multiplyAccumulate)(std::size_t n, const float* a, const float* b, float* out);
  void (*scale)(std::size_t n, float gain, const float* in, float* out);
  void (*scaleAccumulate)(std::size_t n, float gain, const float* in, float* out);
  void (*accumulateRampedChannels)(const RampSegment* segments, std::size_t channels, const float* signal,
                                   std::int32_t first, std::size_t n, float* out, std::size_t stride);
  void (*accumulateRampedChannelPair)(const RampSegment* segmentsA, const RampSegment* segmentsB,
                                      std::size_t channels, const float* signalA, const float* signalB,
                                      std::int32_t first, std::size_t n, float* out, std::size_t stride);
  void (*accumulateSettledChannelPair)(const float* gainsA, const float* gainsB, std::size_t channels,
                                       const float* signalA, const float* signalB, std::size_t n, float* out,
                                       std::size_t stride);
  bool (*allFinite)(std::size_t n, const float* in);
};

// The SSE table, which every x86-64 processor runs.
const VectorKernelTable& SseVectorKernels();
// The AVX2 table; call only where the processor has AVX2 and FMA.
const VectorKernelTable& Avx2VectorKernels();

namespace kernel_bodies {

template <typename L, typename VectorOp, typename ScalarOp>
inline void ForEachGroup(std::size_t n, VectorOp vectorOp, ScalarOp scalarOp) {
  const std::size_t groups = n / L::kWidth * L::kWidth;
  std::size_t i = 0;
  for (; i < groups; i += L::kWidth) vectorOp(i);
  for (; i < n; ++i) scalarOp(i);
}

template <typename L>
void Add(std::size_t n, const float* a, const float* b, float* out) {
  ForEachGroup<L>(
      n, [&](std::size_t i) { L::Store(out + i, L::Add(L::Load(a + i), L::Load(b + i))); },
      [&](std::size_t i) { out[i] = a[i] + b[i]; });
}

// Multiply then add, never fused, so every instruction set gives the same bits.
template <typename L>
void MultiplyAccumulate(std::size_t n, const float* a, const float* b, float* out) {
  ForEachGroup<L>(
      n, [&](std::size_t i) { L::Store(out + i, L::Add(L::Load(out + i), L::Mul(L::Load(a + i), L::Load(b + i)))); },
      [&](std::size_t i) { out[i] = out[i] + a[i] * b[i]; });
}

template <typename L>
void Scale(std::size_t n, float gain, const float* in, float* out) {
  const auto g = L::Splat(gain);
  ForEachGroup<L>(
      n, [&](std::size_t i) { L::Store(out + i, L::Mul(g, L::Load(in + i))); },
      [&](std::size_t i) { out[i] = gain * in[i]; });
}

template <typename L>
void ScaleAccumulate(std::size_t n, float gain, const float* in, float* out) {
  const auto g = L::Splat(gain);
  ForEachGroup<L>(
      n, [&](std::size_t i) { L::Store(out + i, L::Add(L::Load(out + i), L::Mul(g, L::Load(in + i)))); },
      [&](std::size_t i) { out[i] = out[i] + gain * in[i]; });
}

// A settled channel: one gain for every frame.
template <typename L>
void AddScaled(std::size_t n, float gain, const float* signal, float* row) {
  const auto g = L::Splat(gain);
  ForEachGroup<L>(
      n, [&](std::size_t i) { L::Store(row + i, L::MulAdd(g, L::Load(signal + i), L::Load(row + i))); },
      [&](std::size_t i) { row[i] += gain * signal[i]; });
}

// A ramping channel: the gain of frame k (counted from the segment's start) is start + k·step while
// k < count, the target after.
template <typename L>
void AddRamped(const RampSegment& segment, std::int32_t first, std::size_t n, const float* signal, float* row) {
  const auto start = L::Splat(segment.start);
  const auto step = L::Splat(segment.step);
  const auto target = L::Splat(segment.target);
  const auto count = L::Splat(static_cast<float>(segment.count));
  const auto width = L::Splat(static_cast<float>(L::kWidth));
  auto frame = L::Add(L::Iota(), L::Splat(static_cast<float>(first)));
  ForEachGroup<L>(
      n,
      [&](std::size_t i) {
        const auto gain = L::Below(frame, count, L::MulAdd(frame, step, start), target);
        L::Store(row + i, L::MulAdd(gain, L::Load(signal + i), L::Load(row + i)));
        frame = L::Add(frame, width);
      },
      [&](std::size_t i) {
        const auto k = first + static_cast<std::int32_t>(i);
        row[i] += RampValueAt(segment, k) * signal[i];
      });
}

template <typename L>
void AddSegment(const RampSegment& segment, std::int32_t first, std::size_t n, const float* signal, float* row) {
  if (segment.count <= first) {
    AddScaled<L>(n, segment.target, signal, row);
  } else {
    AddRamped<L>(segment, first, n, signal, row);
  }
}

template <typename L>
void AccumulateRampedChannels(const RampSegment* segments, std::size_t channels, const float* signal,
                              std::int32_t first, std::size_t n, float* out, std::size_t stride) {
  for (std::size_t c = 0; c < channels; ++c) AddSegment<L>(segments[c], first, n, signal, out + c * stride);
}

// A pair's fast path: both signals stay in registers while every channel row is read and written once
// for the two sources together.
inline constexpr std::size_t kPairFrames = kRampedPairFrames;

template <typename L>
struct PairSignals {
  static constexpr std::size_t kVectors = kPairFrames / L::kWidth;
  typename L::Vector a[kVectors];
  typename L::Vector b[kVectors];

  PairSignals(const float* signalA, const float* signalB) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      a[v] = L::Load(signalA + v * L::kWidth);
      b[v] = L::Load(signalB + v * L::kWidth);
    }
  }
  // row += gainA · a, then += gainB · b.
  void AddSettled(float gainA, float gainB, float* row) const {
    const auto splatA = L::Splat(gainA);
    const auto splatB = L::Splat(gainB);
    for (std::size_t v = 0; v < kVectors; ++v) {
      float* p = row + v * L::kWidth;
      L::Store(p, L::MulAdd(splatB, b[v], L::MulAdd(splatA, a[v], L::Load(p))));
    }
  }
};

template <typename L>
void AccumulateRampedChannelPair(const RampSegment* segmentsA, const RampSegment* segmentsB, std::size_t channels,
                                 const float* signalA, const float* signalB, std::int32_t first, std::size_t n,
                                 float* out, std::size_t stride) {
  if (n != kPairFrames) {
    AccumulateRampedChannels<L>(segmentsA, channels, signalA, first, n, out, stride);
    AccumulateRampedChannels<L>(segmentsB, channels, signalB, first, n, out, stride);
    return;
  }
  const PairSignals<L> signals(signalA, signalB);
  // Rows where both gains are settled first, with no call in the loop that could push the signals out of
  // their registers; then the rows where either still ramps.
  bool anyRamping = false;
  for (std::size_t c = 0; c < channels; ++c) {
    if (segmentsA[c].count > first || segmentsB[c].count > first) {
      anyRamping = true;
      continue;
    }
    signals.AddSettled(segmentsA[c].target, segmentsB[c].target, out + c * stride);
  }
  if (!anyRamping) return;
  for (std::size_t c = 0; c < channels; ++c) {
    if (segmentsA[c].count <= first && segmentsB[c].count <= first) continue;
    AddSegment<L>(segmentsA[c], first, n, signalA, out + c * stride);
    AddSegment<L>(segmentsB[c], first, n, signalB, out + c * stride);
  }
}

template <typename L>
void AccumulateSettledChannelPair(const float* gainsA, const float* gainsB, std::size_t channels,
                                  const float* signalA, const float* signalB, std::size_t n, float* out,
                                  std::size_t stride) {
  if (n != kPairFrames) {
    for (std::size_t c = 0; c < channels; ++c) AddScaled<L>(n, gainsA[c], signalA, out + c * stride);
    for (std::size_t c = 0; c < channels; ++c) AddScaled<L>(n, gainsB[c], signalB, out + c * stride);
    return;
  }
  const PairSignals<L> signals(signalA, signalB);
  for (std::size_t c = 0; c < channels; ++c) signals.AddSettled(gainsA[c], gainsB[c], out + c * stride);
}

// x · 0 is ±0 for every finite x and NaN for an infinity or a NaN, and a sum stays NaN once it is one:
// one branch-free pass tells whether any sample is not finite.
template <typename L>
bool AllFinite(std::size_t n, const float* in) {
  const auto zero = L::Splat(0.0f);
  auto lanes = zero;
  float tail = 0.0f;
  ForEachGroup<L>(
      n, [&](std::size_t i) { lanes = L::Add(lanes, L::Mul(L::Load(in + i), zero)); },
      [&](std::size_t i) { tail += in[i] * 0.0f; });
  float sums[L::kWidth];
  L::Store(sums, lanes);
  for (const float sum : sums) tail += sum;
  return tail == 0.0f;
}

template <typename L>
constexpr VectorKernelTable MakeTable() {
  return VectorKernelTable{&Add<L>, &MultiplyAccumulate<L>, &Scale<L>, &ScaleAccumulate<L>,
                           &AccumulateRampedChannels<L>, &AccumulateRampedChannelPair<L>,
                           &AccumulateSettledChannelPair<L>, &AllFinite<L>};
}

}  // namespace kernel_bodies
}  // namespace vantor
