// One 512-frame source block encoded at orders 1, 3, 5 and 7.
//
// Reported per block: the time (ns), and `fraction_of_bound`: the block's (N+1)² × frames multiply-adds
// against this machine's measured bound, multiply-adds / (lanes × ports × clock), with the vector width
// detected and the clock and ports measured at start-up (bench/support/machine_bound.h; the run's context
// lists them). The peer library, where it supports the order, encodes the same block in the same run, so
// the ratio between the two comes from one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ambisonics/ambisonic_encoder.h"
#include "bench/support/machine_bound.h"

#ifdef VANTOR_BENCH_PEER
#include <spatialaudio/Ambisonics.h>
#endif

namespace {

constexpr int kFrames = 512;

// Measured before the first benchmark runs, so it is in the run's context.
const bool kBoundInContext = (vantor::bench::AddMachineBoundContext(), true);

double MultiplyAdds(int order) { return static_cast<double>((order + 1) * (order + 1)) * kFrames; }

// Runs block() once per iteration, timed on the wall clock, and holds the time per block against the bound.
template <typename Block>
void RunAgainstBound(benchmark::State& state, int order, Block block) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) block();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double perBlock = seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["multiply_adds_per_s"] =
      benchmark::Counter(MultiplyAdds(order), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fraction_of_bound"] = vantor::bench::MeasuredMachineBound().Seconds(MultiplyAdds(order)) / perBlock;
}

std::vector<float> TestSignal() {
  std::vector<float> in(kFrames);
  for (int i = 0; i < kFrames; ++i) in[i] = std::sin(0.05f * static_cast<float>(i));
  return in;
}

// moving = 0: a source at rest (settled gains, the constant path); 1: a source circling the listener
// by 1° per block, so every channel ramps in every block.
void BM_AmbisonicEncoder(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const bool moving = state.range(1) != 0;
  const int channels = (order + 1) * (order + 1);
  vantor::AmbisonicEncoder encoder(static_cast<std::uint32_t>(order), kFrames);
  const auto in = TestSignal();
  std::vector<float> out(static_cast<std::size_t>(channels) * kFrames, 0.0f);
  float azimuth = 0.0f;
  RunAgainstBound(state, order, [&] {
    const float direction[3] = {2.0f * std::sin(azimuth), 0.3f, 2.0f * std::cos(azimuth)};
    encoder.Process(in.data(), out.data(), channels, kFrames, direction, 0.8f, 0.0f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (moving) azimuth += 0.0174533f;
  });
}
BENCHMARK(BM_AmbisonicEncoder)->ArgsProduct({{1, 3, 5, 7}, {0, 1}})->ArgNames({"order", "moving"});

void BM_AmbisonicEncoderDoppler(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const int channels = (order + 1) * (order + 1);
  vantor::AmbisonicEncoder encoder(static_cast<std::uint32_t>(order), kFrames);
  encoder.SetDoppler(true, 48000);
  const auto in = TestSignal();
  std::vector<float> out(static_cast<std::size_t>(channels) * kFrames, 0.0f);
  float distance = 2.0f;
  RunAgainstBound(state, order, [&] {
    const float direction[3] = {0.0f, 0.0f, distance};
    encoder.Process(in.data(), out.data(), channels, kFrames, direction, 0.8f, 0.0f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    distance = distance > 20.0f ? 2.0f : distance + 0.01f;
  });
}
BENCHMARK(BM_AmbisonicEncoderDoppler)->Arg(1)->Arg(3)->Arg(5)->Arg(7)->ArgName("order");

#ifdef VANTOR_BENCH_PEER
void BM_PeerAmbisonicEncoder(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  CAmbisonicEncoder encoder;
  CBFormat out;
  if (!encoder.Configure(static_cast<unsigned>(order), true, 0) ||
      !out.Configure(static_cast<unsigned>(order), true, kFrames)) {
    state.SkipWithError("order not supported by the peer library");
    return;
  }
  encoder.SetPosition(PolarPoint{0.0f, 0.15f, 2.0f});
  encoder.Refresh();
  auto in = TestSignal();
  RunAgainstBound(state, order, [&] {
    encoder.Process(in.data(), kFrames, &out);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_PeerAmbisonicEncoder)->Arg(1)->Arg(3)->Arg(5)->Arg(7)->ArgName("order");
#endif

}  // namespace
