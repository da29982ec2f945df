#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "reverb/early_reflection_encoder.h"

namespace {

constexpr std::int32_t kSource = 1;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kBands = 4;
constexpr double kBlockSeconds = double(kBlock) / double(kRate);
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One source with its direct path and six wall reflections, every delay gliding (the worst case: each
// band is read sample by sample), at orders 1, 3 and 7.
void BM_EarlyReflectionEncoderBlock(benchmark::State& state) {
  const auto order = static_cast<std::size_t>(state.range(0));
  const std::size_t channels = (order + 1) * (order + 1);
  auto chain = std::make_shared<vantor::SpatialPathSwapChain>(vantor::kPathSetsPerSlot, vantor::kPathSwapChainDepth);
  vantor::EarlyReflectionEncoder encoder(kSource, kRate, kBands, kBlock, order, 7);
  encoder.SetPathSwapChain(chain);
  std::vector<vantor::MultiTapDelayLine> lines;
  for (std::size_t b = 0; b < kBands; ++b) lines.emplace_back(9600, kBlock);
  std::vector<vantor::SpatialPathResponse> paths(7);
  for (std::int32_t p = 0; p < 7; ++p) {
    vantor::SpatialPathResponse& path = paths[p];
    path.sourceId = kSource;
    path.pathId = kSource + p * vantor::kWallPathIdStep;
    path.distance = 2.0f + float(p);
    for (float& g : path.bandGains) g = 0.5f;
    path.direction[0] = 0.6f, path.direction[2] = 0.8f;
    path.spreadDeg = 20.0f;
    path.attenuation = 0.5f;
  }
  std::vector<float> input(kBands * kBlock, 0.1f), bands(input), out(channels * kBlock, 0.0f);
  std::size_t block = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (vantor::SpatialPathResponse& path : paths) path.distance += (block++ % 2 == 0) ? 0.5f : -0.5f;
    *chain->BeginPublish() = vantor::SpatialPathSet{{kSource, paths}};
    chain->EndPublish();
    for (std::size_t b = 0; b < kBands; ++b) lines[b].Write(input.data() + b * kBlock, kBlock);
    state.ResumeTiming();
    encoder.Process(lines, bands.data(), kBlock, kIdentity, out.data(), false);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    for (vantor::MultiTapDelayLine& line : lines) line.Skip(kBlock);
  }
  state.counters["paths_per_s"] = benchmark::Counter(double(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
  // Time per block over the block's own duration: 1 means the whole real-time budget of one thread.
  state.counters["budget_fraction"] =
      benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EarlyReflectionEncoderBlock)->Arg(1)->Arg(3)->Arg(7);

}  // namespace
