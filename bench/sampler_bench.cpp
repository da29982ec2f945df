#include <benchmark/benchmark.h>

#include <cstdint>

#include "acoustics/sampler.h"

// One pass of the room integrator's ray directions, for the ray counts of the quality presets' range.
// directions_per_second is the figure to hold against the ray tracer's casts per second: drawing a
// direction should cost a small fraction of casting the ray along it.
namespace {

void RunPass(benchmark::State& state, int type) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  vantor::Sampler sampler(type, count);
  for (auto _ : state) {
    while (sampler.HasNext()) benchmark::DoNotOptimize(sampler.Next());
    sampler.Reset();
  }
  state.counters["directions_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StratifiedPass(benchmark::State& state) { RunPass(state, 0); }
BENCHMARK(BM_StratifiedPass)->Arg(250)->Arg(1000)->Arg(2000);

void BM_FibonacciSpiralPass(benchmark::State& state) { RunPass(state, 1); }
BENCHMARK(BM_FibonacciSpiralPass)->Arg(250)->Arg(1000)->Arg(2000);

}  // namespace
