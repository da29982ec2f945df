// End-to-end cost of one free-field block: every source submitted and encoded, the bus decoded
// binaurally, the stereo read back. B = 512 frames at 48 kHz, so one block has 10.67 ms of budget;
// "x_realtime" is how many such blocks fit into that budget's wall time (1 means the block takes its
// whole budget). The packaged peer does the same job at order 3 in the same binary: its encoder per
// source into one B-format mix, then its binauralizer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/vantor_context_free_field.h"

#if defined(VANTOR_BENCH_PEER)
#include "bench/support/peer_binauralizer.h"
#endif

namespace {

constexpr std::size_t kFrames = 512;
constexpr std::size_t kSampleRate = 48000;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / kSampleRate;
constexpr double kGoldenAngle = 2.39996323;

// The quality level whose preset gives each order.
int QualityForOrder(int order) { return order + 2; }

// Sources spread over the sphere (a golden-angle spiral), 1 to 10 m away.
std::vector<std::array<float, 3>> SourcePositions(int count) {
  std::vector<std::array<float, 3>> positions;
  for (int i = 0; i < count; ++i) {
    const double height = 1.0 - 2.0 * (i + 0.5) / count;
    const double radius = std::sqrt(1.0 - height * height);
    const double distance = 1.0 + 9.0 * (i % 10) / 9.0;
    const double azimuth = kGoldenAngle * i;
    positions.push_back({static_cast<float>(distance * radius * std::sin(azimuth)),
                         static_cast<float>(distance * height), static_cast<float>(distance * radius * std::cos(azimuth))});
  }
  return positions;
}

std::vector<float> TestSignal() {
  std::vector<float> signal(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) signal[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
  return signal;
}

void ReportBlocks(benchmark::State& state, int sources) {
  state.counters["x_realtime"] = benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sources"] = sources;
}

void BM_FreeFieldContext(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const int sources = static_cast<int>(state.range(1));
  const auto config = vantor::MakeRenderingConfigFreeField(QualityForOrder(order), kFrames, kSampleRate);
  vantor::VantorContextFreeField context(&config);
  context.Initialize();
  std::vector<int> ids;
  for (const auto& position : SourcePositions(sources)) {
    vantor::SourceConfig record;
    std::copy(position.begin(), position.end(), record.position);
    int id = -1;
    if (context.AddSource(&record, &id, false) != 0) {
      state.SkipWithError("source bank refused a source");
      return;
    }
    ids.push_back(id);
  }
  const std::vector<float> signal = TestSignal();
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    for (int id : ids) context.SubmitSourceBuffer(id, signal.data(), kFrames);
    context.GetInterleavedBinauralBuffer(out.data(), kFrames, false);
    benchmark::DoNotOptimize(out.data());
  }
  ReportBlocks(state, sources);
}

void FreeFieldArguments(benchmark::internal::Benchmark* benchmark) {
  for (int order : {1, 3, 5, 7}) {
    for (int sources : {1, 16, 64, 256, 1000}) benchmark->Args({order, sources});
  }
}
BENCHMARK(BM_FreeFieldContext)->Apply(FreeFieldArguments)->Unit(benchmark::kMicrosecond);

#if defined(VANTOR_BENCH_PEER)

constexpr int kPeerOrder = 3;
void BM_PeerEncodersAndBinauralizer(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  CAmbisonicBinauralizer binauralizer;
  CBFormat mix;
  CBFormat encoded;
  if (!vantor::bench::ConfigurePeerBinauralizerQuietly(binauralizer, kPeerOrder, kSampleRate, kFrames) ||
      !mix.Configure(kPeerOrder, true, kFrames) || !encoded.Configure(kPeerOrder, true, kFrames)) {
    state.SkipWithError("the peer did not configure");
    return;
  }
  std::vector<std::unique_ptr<CAmbisonicEncoder>> encoders;
  for (const auto& p : SourcePositions(sources)) {
    auto encoder = std::make_unique<CAmbisonicEncoder>();
    encoder->Configure(kPeerOrder, true, 0);
    const float distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    encoder->SetPosition({std::atan2(p[0], p[2]), std::asin(p[1] / distance), distance});
    encoder->Refresh();
    encoders.push_back(std::move(encoder));
  }
  std::vector<float> signal = TestSignal();
  std::vector<float> left(kFrames);
  std::vector<float> right(kFrames);
  float* ears[2] = {left.data(), right.data()};
  for (auto _ : state) {
    mix.Reset();
    for (auto& encoder : encoders) {
      encoder->Process(signal.data(), kFrames, &encoded);
      mix += encoded;
    }
    binauralizer.Process(&mix, ears);
    benchmark::DoNotOptimize(left.data());
  }
  ReportBlocks(state, sources);
}
BENCHMARK(BM_PeerEncodersAndBinauralizer)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1000)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
