#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "reverb/multiband_feedback_delay_network.h"
#include "reverb/multiband_foa_feedback_delay_network.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr float kTimes[4] = {1.8f, 1.5f, 1.1f, 0.7f};

std::vector<float> Noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

void ReportBudget(benchmark::State& state, std::size_t block) {
  // Time per block over the block's own duration: 1 means the whole real-time budget of one thread.
  state.counters["budget_fraction"] = benchmark::Counter(
      double(block) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["samples_per_s"] = benchmark::Counter(double(block), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MultibandReverbBlock(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  vantor::MultibandFeedbackDelayNetwork reverb(kRate, block, 4, kTimes);
  const std::vector<float> in = Noise(block);
  std::vector<float> left(block), right(block);
  for (auto _ : state) {
    reverb.Process(in.data(), block, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  ReportBudget(state, block);
}
BENCHMARK(BM_MultibandReverbBlock)->Arg(256)->Arg(1024);

// Silence long after an impulse: the tail has decayed far below single precision's normal range, where
// subnormal arithmetic would make every block several times slower than a sounding one.
void BM_MultibandReverbSilentTail(benchmark::State& state) {
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kSilentSeconds = 40;
  vantor::MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, kTimes);
  std::vector<float> in(kBlock, 0.0f), left(kBlock), right(kBlock);
  in[0] = 0.5f;
  for (std::size_t block = 0; block < kSilentSeconds * kRate / kBlock; ++block) {
    reverb.Process(in.data(), kBlock, left.data(), right.data());
    in[0] = 0.0f;
  }
  for (auto _ : state) {
    reverb.Process(in.data(), kBlock, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  ReportBudget(state, kBlock);
}
BENCHMARK(BM_MultibandReverbSilentTail);

void BM_MultibandFOAReverbBlock(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  vantor::MultibandFOAFeedbackDelayNetwork reverb(kRate, block, 4, kTimes);
  const std::vector<float> in = Noise(4 * block);
  std::vector<float> out(4 * block);
  for (auto _ : state) {
    reverb.ProcessFOA(in.data(), block, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportBudget(state, block);
}
BENCHMARK(BM_MultibandFOAReverbBlock)->Arg(256)->Arg(1024);

}  // namespace
