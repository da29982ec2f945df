// Cost of one source's room paths in the early-reflection encoder, per path, against the machine bound.
//
// One source with its direct path and six wall reflections at B = 512 and 48 kHz, as the mode-2 context
// drives it: the four band lines written, every path read and encoded, the lines advanced. "gliding":
// the paths move every block, so every delay glides (as under a moving source); otherwise every delay has
// settled. A block is timed with its line writes; moves are published outside the timing.
//
// fraction_of_bound is the arithmetic bound over the measured time, the work a path must do per frame:
//
//   4 bands × (2 for the interpolated tap + 1 for its band weight) + channels of the encoder's order
//
// (the band weights and channel gains that ramp are not counted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/support/machine_bound.h"
#include "reverb/early_reflection_encoder.h"

namespace {

// Measured before the first benchmark runs, so it is in the run's context.
const bool kBoundInContext = (vantor::bench::AddMachineBoundContext(), true);

constexpr std::int32_t kSource = 1;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kBands = 4;
constexpr std::size_t kPaths = 7;
constexpr std::uint32_t kLineDelay = 9600;
constexpr double kTapMultiplyAdds = 3;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

double MultiplyAddsPerBlock(std::size_t channels) {
  return static_cast<double>(kPaths * kBlock) * (kBands * kTapMultiplyAdds + static_cast<double>(channels));
}

std::vector<vantor::SpatialPathResponse> Paths(float move) {
  std::vector<vantor::SpatialPathResponse> paths(kPaths);
  for (std::size_t p = 0; p < kPaths; ++p) {
    vantor::SpatialPathResponse& path = paths[p];
    path.sourceId = kSource;
    path.pathId = kSource + static_cast<std::int32_t>(p) * vantor::kWallPathIdStep;
    path.distance = 2.0f + static_cast<float>(p) + move;
    for (float& g : path.bandGains) g = 0.5f;
    path.direction[0] = 0.6f, path.direction[2] = 0.8f;
    path.spreadDeg = 20.0f;
    path.attenuation = 0.5f;
  }
  return paths;
}

void BM_EarlyReflectionEncoderBlock(benchmark::State& state) {
  const auto order = static_cast<std::size_t>(state.range(0));
  const bool gliding = state.range(1) != 0;
  const std::size_t channels = (order + 1) * (order + 1);
  auto chain = std::make_shared<vantor::SpatialPathSwapChain>(vantor::kPathSetsPerSlot, vantor::kPathSwapChainDepth);
  vantor::EarlyReflectionEncoder encoder(kSource, kRate, kBands, kBlock, order, kPaths);
  encoder.SetPathSwapChain(chain);
  std::vector<vantor::MultiTapDelayLine> lines;
  for (std::size_t b = 0; b < kBands; ++b) lines.emplace_back(kLineDelay, kBlock);
  std::vector<float> input(kBands * kBlock), bands(kBands * kBlock), out(channels * kBlock, 0.0f);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * static_cast<float>((i * 7919) % 101) / 101.0f;
  const auto runBlock = [&] {
    for (std::size_t b = 0; b < kBands; ++b) lines[b].Write(input.data() + b * kBlock, kBlock);
    encoder.Process(lines, bands.data(), kBlock, kIdentity, out.data(), false);
    for (vantor::MultiTapDelayLine& line : lines) line.Skip(kBlock);
  };
  vantor::PublishPathSet(*chain, Paths(0.0f));
  // The settled case's glides have ended before timing: a fixed-duration glide is under 10240 samples.
  for (int block = 0; block < 64; ++block) runBlock();
  std::size_t block = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    if (gliding) vantor::PublishPathSet(*chain, Paths((++block % 2 == 0) ? 0.5f : 0.0f));
    const auto start = std::chrono::steady_clock::now();
    runBlock();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  const double blocks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double bound = vantor::bench::MeasuredMachineBound().Seconds(MultiplyAddsPerBlock(channels));
  state.counters["path_ns"] = 1e9 * seconds / (blocks * kPaths);
  state.counters["fraction_of_bound"] = bound * blocks / seconds;
}
BENCHMARK(BM_EarlyReflectionEncoderBlock)
    ->ArgNames({"order", "gliding"})
    ->ArgsProduct({{1, 3, 7}, {0, 1}})
    ->UseManualTime();

}  // namespace
