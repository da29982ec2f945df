#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/support/machine_bound.h"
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

// Multiply-adds of one source's four-band split per frame: nine recursions of two, twelve numerators of three.
constexpr double kSplitMultiplyAdds = 54.0;

// Measured before the first benchmark runs, so it is in the run's context.
const bool kBoundInContext = (vantor::bench::AddMachineBoundContext(), true);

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

// source_us, the time per source and block since start, and fraction_of_bound, the split's multiply-adds
// per source and block over this machine's measured bound (bench/support/machine_bound.h).
void ReportPerSource(benchmark::State& state, std::chrono::steady_clock::time_point start, std::size_t sources,
                     std::size_t frames) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double perSource = seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) /
                           static_cast<double>(sources);
  state.counters["source_us"] = perSource * 1e6;
  state.counters["fraction_of_bound"] =
      vantor::bench::MeasuredMachineBound().Seconds(kSplitMultiplyAdds * static_cast<double>(frames)) / perSource;
}

// The batched split of `banks` sources side by side, reported per source against the machine bound
// (bench/support/machine_bound.h):
// source_us, and fraction_of_bound, the split's multiply-adds per source and frame (nine recursions of two
// and twelve numerators of three: 54) over this machine's measured bound. portable: 1 runs the build for
// every x86-64 processor instead of the dispatched one (AVX2 where the processor has it).
void BM_BatchedFilterBank4BandsSplit(benchmark::State& state) {
  const auto banks = static_cast<std::size_t>(state.range(0));
  const bool portable = state.range(1) != 0;
  std::vector<vantor::BatchedFilterBank4Bands> bank(banks,
                                                    vantor::BatchedFilterBank4Bands(kSampleRate, kFrames, kCentres));
  std::vector<std::vector<float>> in, out;
  std::vector<vantor::BatchedFilterBank4Bands*> bankPointers;
  std::vector<const float*> inPointers;
  std::vector<float*> outPointers;
  for (std::size_t j = 0; j < banks; ++j) {
    in.push_back(vantor::testing::UniformNoise(kFrames, static_cast<unsigned>(j + 1), 0.5f));
    out.emplace_back(4 * kFrames);
    bankPointers.push_back(&bank[j]);
    inPointers.push_back(in[j].data());
    outPointers.push_back(out[j].data());
  }
  const auto process = portable ? &vantor::BatchedFilterBank4Bands::ProcessBatchPortable
                                : &vantor::BatchedFilterBank4Bands::ProcessBatch;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    process(banks, bankPointers.data(), inPointers.data(), outPointers.data());
    benchmark::ClobberMemory();
  }
  ReportPerSource(state, start, banks, kFrames);
}
BENCHMARK(BM_BatchedFilterBank4BandsSplit)->ArgNames({"banks", "portable"})->ArgsProduct({{1, 8}, {0, 1}});

// The batched split as the environmental-acoustics block runs it: `sources` sources in batches of eight,
// 512-frame blocks, each band written straight into a ring of its own where the next block goes (in two
// pieces where the ring wraps). The rings, as long as a band line's for some 60 m of path, together hold
// far more than the caches, so the stores meet memory as they do in the engine. source_us and
// fraction_of_bound as above.
void BM_BatchedFilterBank4BandsSplitIntoRings(benchmark::State& state) {
  using Bank = vantor::BatchedFilterBank4Bands;
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kRing = 8192 + kBlock;
  const auto sources = static_cast<std::size_t>(state.range(0));
  std::vector<Bank> bank(sources, Bank(kSampleRate, kBlock, kCentres));
  std::vector<std::vector<float>> in, rings;
  for (std::size_t j = 0; j < sources; ++j) {
    in.push_back(vantor::testing::UniformNoise(kBlock, static_cast<unsigned>(j + 1), 0.5f));
    for (std::size_t b = 0; b < Bank::kNumBands; ++b) rings.emplace_back(kRing);
  }
  std::size_t write = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t first = 0; first < sources; first += Bank::kMaxBatch) {
      const std::size_t count = std::min(Bank::kMaxBatch, sources - first);
      Bank* banks[Bank::kMaxBatch];
      const float* inputs[Bank::kMaxBatch];
      Bank::BlockSpans spans[Bank::kMaxBatch];
      const Bank::BlockSpans* out[Bank::kMaxBatch];
      for (std::size_t j = 0; j < count; ++j) {
        banks[j] = &bank[first + j];
        inputs[j] = in[first + j].data();
        for (std::size_t b = 0; b < Bank::kNumBands; ++b) {
          float* ring = rings[Bank::kNumBands * (first + j) + b].data();
          spans[j][b] = {ring + write, ring, std::min(kBlock, kRing - write)};
        }
        out[j] = &spans[j];
      }
      Bank::ProcessBatchInto(count, banks, inputs, out);
    }
    write = (write + kBlock) % kRing;
    benchmark::ClobberMemory();
  }
  ReportPerSource(state, start, sources, kBlock);
}
BENCHMARK(BM_BatchedFilterBank4BandsSplitIntoRings)->ArgName("sources")->Arg(256)->Arg(1000);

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
