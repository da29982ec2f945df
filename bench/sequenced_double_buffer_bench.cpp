#include <benchmark/benchmark.h>

#include "dsp/sequenced_double_buffer.h"
#include "engine/pose.h"

// One pose read and one pose write, the listener's and every source's per-block cost. reads_per_block is
// how many pose reads fit in a 256-frame block at 48 kHz; the bound is far above the 1001 reads of a
// full context (the listener and 1000 sources).
namespace {

constexpr double kBlockSeconds = 256.0 / 48000.0;

void BM_ReadPose(benchmark::State& state) {
  vantor::SequencedDoubleBuffer<vantor::PoseStorage> pose;
  for (auto _ : state) benchmark::DoNotOptimize(pose.Read());
  state.counters["reads_per_block"] = benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadPose);

void BM_WritePose(benchmark::State& state) {
  vantor::SequencedDoubleBuffer<vantor::PoseStorage> pose;
  vantor::PoseStorage value{};
  for (auto _ : state) {
    value[12] += 1.0f;
    pose.Write(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WritePose);

}  // namespace
