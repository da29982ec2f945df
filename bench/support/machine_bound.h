#pragma once

// The arithmetic bound of this core, measured where the benches run rather than assumed: the widest vector
// unit the processor offers (AVX2 with FMA, else SSE), the clock it runs at under load, and the
// multiply-adds per second that unit sustains on independent data. A case's bound is its multiply-adds
// divided by that rate; its fraction of the bound is the bound's time over the measured time.
//
//   bound seconds = multiply-adds / (lanes × multiply-add ports × clock)
//
// The clock comes from a chain of dependent integer adds (one per cycle); the ports follow from the rate
// measured on many independent vector multiply-adds divided by lanes × clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantor::bench {

struct MachineBound {
  std::string vectorUnit;  // "AVX2+FMA", "SSE" or "unknown"
  int lanes = 4;           // floats per vector
  double clockHz = 0.0;
  double multiplyAddsPerSecond = 0.0;

  double MultiplyAddsPerCycle() const { return multiplyAddsPerSecond / clockHz; }
  int MultiplyAddPorts() const { return static_cast<int>(std::lround(MultiplyAddsPerCycle() / lanes)); }
  double Seconds(double multiplyAdds) const { return multiplyAdds / multiplyAddsPerSecond; }
};

// Multiply-adds of one real FFT of n points: the usual 2.5 n log2 n floating-point operations, counted as
// pairs. Spectral products: four per complex bin.
inline double RealFftMultiplyAdds(std::size_t n) {
  return 1.25 * static_cast<double>(n) * std::log2(static_cast<double>(n));
}
inline double SpectralProductMultiplyAdds(std::size_t n) { return 4.0 * static_cast<double>(n / 2 + 1); }

namespace detail {

using Clock = std::chrono::steady_clock;

inline double Seconds(void (*run)()) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest of many alternating runs of both measurements, so that a run slowed by preemption or by a
// busy sibling thread counts for neither.
inline std::pair<double, double> ShortestSeconds(void (*first)(), void (*second)()) {
  constexpr int kRuns = 12;
  double bestFirst = 1e300, bestSecond = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    bestFirst = std::min(bestFirst, Seconds(first));
    bestSecond = std::min(bestSecond, Seconds(second));
  }
  return {bestFirst, bestSecond};
}

constexpr std::uint64_t kClockLoops = 4'000'000;
constexpr std::uint64_t kAddsPerClockLoop = 10;
constexpr std::uint64_t kVectorLoops = 2'000'000;
// Enough independent chains to cover latency × ports on current cores: a fused multiply-add is one
// dependent step, a multiply then an add two.
constexpr int kFusedAccumulators = 10;
constexpr int kSplitAccumulators = 14;

#if defined(__x86_64__)
// kClockLoops × kAddsPerClockLoop cycles: each add waits for the one before.
inline void DependentAdds() {
  std::uint64_t value = 0, loops = kClockLoops;
  asm volatile(
      "1:\n\t"
      "add $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\t"
      "add $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\tadd $1, %[v]\n\t"
      "dec %[n]\n\tjnz 1b\n\t"
      : [v] "+r"(value), [n] "+r"(loops));
  benchmark::DoNotOptimize(value);
}

__attribute__((target("avx2,fma"))) inline void Avx2MultiplyAdds() {
  __m256 acc[kFusedAccumulators];
  for (int k = 0; k < kFusedAccumulators; ++k) acc[k] = _mm256_set1_ps(0.1f * static_cast<float>(k));
  const __m256 factor = _mm256_set1_ps(0.9999f), offset = _mm256_set1_ps(1e-4f);
  for (std::uint64_t i = 0; i < kVectorLoops; ++i) {
#pragma GCC unroll 16
    for (int k = 0; k < kFusedAccumulators; ++k) acc[k] = _mm256_fmadd_ps(acc[k], factor, offset);
  }
  __m256 sum = acc[0];
  for (int k = 1; k < kFusedAccumulators; ++k) sum = _mm256_add_ps(sum, acc[k]);
  benchmark::DoNotOptimize(sum);
}

inline void SseMultiplyAdds() {
  __m128 acc[kSplitAccumulators];
  for (int k = 0; k < kSplitAccumulators; ++k) acc[k] = _mm_set1_ps(0.1f * static_cast<float>(k));
  const __m128 factor = _mm_set1_ps(0.9999f), offset = _mm_set1_ps(1e-4f);
  for (std::uint64_t i = 0; i < kVectorLoops; ++i) {
#pragma GCC unroll 16
    for (int k = 0; k < kSplitAccumulators; ++k) acc[k] = _mm_add_ps(_mm_mul_ps(acc[k], factor), offset);
  }
  __m128 sum = acc[0];
  for (int k = 1; k < kSplitAccumulators; ++k) sum = _mm_add_ps(sum, acc[k]);
  benchmark::DoNotOptimize(sum);
}
#endif

inline MachineBound Measure() {
  MachineBound bound;
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  bound.vectorUnit = avx2 ? "AVX2+FMA" : "SSE";
  bound.lanes = avx2 ? 8 : 4;
  const auto [clockSeconds, vectorSeconds] = ShortestSeconds(DependentAdds, avx2 ? Avx2MultiplyAdds : SseMultiplyAdds);
  bound.clockHz = static_cast<double>(kClockLoops * kAddsPerClockLoop) / clockSeconds;
  const int chains = avx2 ? kFusedAccumulators : kSplitAccumulators;
  bound.multiplyAddsPerSecond = static_cast<double>(kVectorLoops) * chains * bound.lanes / vectorSeconds;
#else
  // No measurement for this architecture: one multiply-add per lane and cycle at the reported clock.
  bound.vectorUnit = "unknown";
  bound.clockHz = benchmark::CPUInfo::Get().cycles_per_second;
  bound.multiplyAddsPerSecond = bound.lanes * bound.clockHz;
#endif
  return bound;
}

}  // namespace detail

// Measured once per process, on first use.
inline const MachineBound& MeasuredMachineBound() {
  static const MachineBound bound = detail::Measure();
  return bound;
}

// The measurement as the run's context lines, so every table says which machine bound it is held against.
inline void AddMachineBoundContext() {
  const MachineBound& bound = MeasuredMachineBound();
  benchmark::AddCustomContext("vector_unit", bound.vectorUnit + ", " + std::to_string(bound.lanes) + " lanes");
  benchmark::AddCustomContext("measured_clock_GHz", std::to_string(bound.clockHz * 1e-9));
  benchmark::AddCustomContext("multiply_adds_per_cycle", std::to_string(bound.MultiplyAddsPerCycle()) + " (" +
                                                             std::to_string(bound.MultiplyAddPorts()) + " ports)");
  benchmark::AddCustomContext("bound", "multiply-adds / (lanes x ports x clock)");
}

}  // namespace vantor::bench
