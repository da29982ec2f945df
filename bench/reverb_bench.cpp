// The late reverbs, one block at a time at 48 kHz, with four bands of reverberation 1.8 to 0.7 s.
// budget_fraction is the time per block over the block's own duration (1 = the whole real-time budget of
// one core); bound_us is the block's arithmetic bound (bench/support/machine_bound.h) and fraction_of_bound
// that bound over the measured time. The bound counts the work the reverbs must do per block:
//
//   per network tick    112: 16 line gains, the feedback matrix (rows, then columns: 4 × 8 each), 16
//                       weighted inputs added, 16 output sums
//   per allpass sample  3: the write x + g·d, the output (1 − g²)·d − g·x
//   per DC sample       2
//   band split          the mono reverb's twelve fourth-order passes (three crossovers low and high,
//                       three compensation pairs) at 9 each; the first-order one's four-band bank (54)
//   first-order mixes   16 per frame, twice
//   ear mix             4 per frame (mono)
//
// per frame: mono = 4 × 3 + 12 × 9 + 4 × 112 + 2 × 2 + 4; first-order = 2 × 16 + 16 × 3 + 4 × 54 + 4 × 112
// + 4 × 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/support/machine_bound.h"
#include "reverb/multiband_feedback_delay_network.h"
#include "reverb/multiband_foa_feedback_delay_network.h"
#include "tests/support/test_signals.h"

namespace {

// Measured before the first benchmark runs, so it is in the run's context.
const bool kBoundInContext = (vantor::bench::AddMachineBoundContext(), true);

constexpr std::uint32_t kRate = 48000;
constexpr float kTimes[4] = {1.8f, 1.5f, 1.1f, 0.7f};
constexpr float kNoiseAmplitude = 0.1f;
constexpr double kMicroseconds = 1e6;

constexpr double kBands = 4;
constexpr double kTick = 16 + 4 * 8 * 2 + 16 + 16;
constexpr double kAllpassSample = 3;
constexpr double kDiffuserStages = 4;
constexpr double kDcSample = 2;
constexpr double kFourthOrderPass = 9;
constexpr double kMonoSplitPasses = 12;
constexpr double kFourBandBank = 54;
constexpr double kHadamardMix = 16;
constexpr double kEarMix = 4;
constexpr double kFirstOrderChannels = 4;

constexpr double kMonoPerFrame = kDiffuserStages * kAllpassSample + kMonoSplitPasses * kFourthOrderPass +
                                 kBands * kTick + 2 * kDcSample + kEarMix;
constexpr double kFirstOrderPerFrame = 2 * kHadamardMix + kFirstOrderChannels * kDiffuserStages * kAllpassSample +
                                       kFirstOrderChannels * kFourBandBank + kBands * kTick +
                                       kFirstOrderChannels * kDcSample;

std::vector<float> Noise(std::size_t n) { return vantor::testing::UniformNoise(n, 1, kNoiseAmplitude); }

// Runs block() once per iteration and reports it against the block's real-time length and its bound.
template <typename Block>
void MeasureBlocks(benchmark::State& state, std::size_t frames, double multiplyAddsPerFrame, Block block) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    block();
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double blockSeconds = elapsed.count() / iterations;
  state.counters["budget_fraction"] = blockSeconds * kRate / static_cast<double>(frames);
  state.counters["bound_us"] = kMicroseconds * vantor::bench::MeasuredMachineBound().Seconds(multiplyAddsPerFrame * double(frames));
  state.counters["fraction_of_bound"] = state.counters["bound_us"] / (kMicroseconds * blockSeconds);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames));
}

void BM_MultibandReverbBlock(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  vantor::MultibandFeedbackDelayNetwork reverb(kRate, block, 4, kTimes);
  const std::vector<float> in = Noise(block);
  std::vector<float> left(block), right(block);
  MeasureBlocks(state, block, kMonoPerFrame, [&] {
    reverb.Process(in.data(), block, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  });
}
BENCHMARK(BM_MultibandReverbBlock)->Arg(256)->Arg(512)->Arg(1024);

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
  MeasureBlocks(state, kBlock, kMonoPerFrame, [&] {
    reverb.Process(in.data(), kBlock, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  });
}
BENCHMARK(BM_MultibandReverbSilentTail);

// omni: only channel 0 carries input, as the environmental-acoustics context feeds the reverb (the walls'
// scattered energy and the sources' late sends); otherwise noise on all four channels.
void BM_MultibandFOAReverbBlock(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const bool omni = state.range(1) != 0;
  vantor::MultibandFOAFeedbackDelayNetwork reverb(kRate, block, 4, kTimes);
  std::vector<float> in = Noise(4 * block);
  if (omni) std::fill(in.begin() + static_cast<std::ptrdiff_t>(block), in.end(), 0.0f);
  std::vector<float> out(4 * block);
  MeasureBlocks(state, block, kFirstOrderPerFrame, [&] {
    reverb.ProcessFOA(in.data(), block, out.data());
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_MultibandFOAReverbBlock)->ArgNames({"frames", "omni"})->ArgsProduct({{256, 512, 1024}, {0, 1}});

}  // namespace
