#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/filter_bank.h"
#include "dsp/multi_tap_delay_line.h"
#include "tests/support/test_signals.h"

// Per-source band work of the environmental-acoustics path, one 256-frame block at 48 kHz. realtime_x is
// how many such blocks one core processes in one block period; the bound is 1 for a single source.
namespace {

constexpr std::size_t kFrames = 256;
constexpr std::size_t kSampleRate = 48000;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / kSampleRate;
constexpr float kCentres[4] = {1000.0f, 2000.0f, 4000.0f, 8000.0f};
constexpr int kPaths = 7;  // the direct path and six wall reflections

void ReportPerBlock(benchmark::State& state) {
  state.counters["realtime_x"] = benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<float> Noise() { return vantor::testing::UniformNoise(kFrames, 1, 0.5f); }

void RunSplit(benchmark::State& state, vantor::AudioProcessingUnitNonInPlace& bank) {
  const std::vector<float> in = Noise();
  std::vector<float> out(4 * kFrames);
  for (auto _ : state) {
    bank.Process(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportPerBlock(state);
}

void BM_FilterBank4BandsSplit(benchmark::State& state) {
  vantor::FilterBank4Bands bank(kSampleRate, kFrames, kCentres);
  RunSplit(state, bank);
}
BENCHMARK(BM_FilterBank4BandsSplit);

// The compensated cascade the first-order reverb falls back to for other band counts.
void BM_FilterBankCascadeSplit(benchmark::State& state) {
  vantor::FilterBank bank(kSampleRate, kFrames, 4, kCentres);
  RunSplit(state, bank);
}
BENCHMARK(BM_FilterBankCascadeSplit);

// One band line through a block: write, one read per path, skip.
template <typename ReadPath>
void RunLine(benchmark::State& state, ReadPath readPath) {
  vantor::MultiTapDelayLine line(kSampleRate, kFrames);
  const std::vector<float> in = Noise();
  std::vector<float> out(kFrames);
  for (auto _ : state) {
    line.Write(in.data(), static_cast<std::int32_t>(kFrames));
    for (int path = 0; path < kPaths; ++path) readPath(line, path, out.data());
    line.Skip(static_cast<std::int32_t>(kFrames));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportPerBlock(state);
}

float PathDelay(int path) { return 137.25f + 911.5f * static_cast<float>(path); }

// Every path's delay held for the block.
void BM_MultiTapFractionalReads(benchmark::State& state) {
  RunLine(state, [](vantor::MultiTapDelayLine& line, int path, float* out) {
    line.ReadFractional(out, kFrames, PathDelay(path));
  });
}
BENCHMARK(BM_MultiTapFractionalReads);

// Every path's delay gliding through the whole block.
void BM_MultiTapModulatedReads(benchmark::State& state) {
  std::vector<std::vector<float>> delays(kPaths, std::vector<float>(kFrames));
  for (int path = 0; path < kPaths; ++path)
    for (std::size_t i = 0; i < kFrames; ++i) delays[path][i] = PathDelay(path) + 0.01f * static_cast<float>(i);
  RunLine(state, [&delays](vantor::MultiTapDelayLine& line, int path, float* out) {
    line.ReadModulated(out, kFrames, delays[path].data());
  });
}
BENCHMARK(BM_MultiTapModulatedReads);

}  // namespace
