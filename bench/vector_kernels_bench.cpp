/*
 * Measures the throughput of the scale-and-accumulate kernel on aligned buffers of 256, 512 and
 * 1024 samples.
 */
#include <benchmark/benchmark.h>

#include "dsp/aligned_allocator.h"
#include "dsp/vector_kernels.h"

namespace {

void BM_VectorScaleAccumulate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  vantor::AlignedFloatVector in(n, 0.5f), out(n, 0.0f);
  for (auto _ : state) {
    vantor::VectorScaleAccumulate(n, 0.99f, in.data(), out.data());
    // Together with the clobber below, this makes the compiler treat the output as observed, so it
    // cannot drop the kernel call.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["multiply_adds_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VectorScaleAccumulate)->Arg(256)->Arg(512)->Arg(1024);

}  // namespace
