// End-to-end cost of one free-field block with every source moving: each block every source gets a new
// position, its block is submitted, the bus is encoded and decoded binaurally, and the stereo read back.
// B = 512 frames at 48 kHz (10.67 ms per block); 1, 16, 64, 256 and 1000 sources at orders 1, 3, 5, 7.
// The packaged peer does the same job at order 3 in the same binary (its encoder per source, refreshed
// for the new position, into one B-format mix, then its binauralizer), so the ratio comes from one run.
//
// Per case: block_ms (moving plus rendering), move_ms (the position updates alone), and
// fraction_of_bound: the case's arithmetic bound over block_ms, with
//
//   bound = (sources × channels × B  +  decoder) multiply-adds / (lanes × ports × clock)
//   decoder = (channels + 2) real FFTs of N points (1.25 N log2 N each) + channels × 4 (N/2 + 1)
//
// one multiply-add per source, channel and frame to encode; N the decoder's transform size for the
// built-in set; lanes, ports and clock measured on this machine at start-up (bench/support/machine_bound.h).
// The peer is held against the same bound, the bound of the job. The FFT backend is a build option; the
// run's context and the summary table name the one this binary was built with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "bench/support/binaural_decoder_work.h"
#include "bench/support/block_summary_reporter.h"
#include "bench/support/machine_bound.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/vantor_context_free_field.h"

#if defined(VANTOR_BENCH_PEER)
#include "bench/support/peer_binauralizer.h"
#endif

namespace {

constexpr std::size_t kFrames = 512;
constexpr std::size_t kSampleRate = 48000;
constexpr double kGoldenAngle = 2.39996323;
constexpr float kRadiansPerBlock = 0.035f;  // 2° about the vertical per block: every block a new direction
constexpr double kMilliseconds = 1e3;
const int kOrders[] = {1, 3, 5, 7};
const int kSourceCounts[] = {1, 16, 64, 256, 1000};
constexpr int kPeerOrder = 3;

#if defined(VANTOR_FFT_FFTW)
constexpr const char* kFftBackend = "FFTW";
#else
constexpr const char* kFftBackend = "KissFFT";
#endif

using Clock = std::chrono::steady_clock;
using Position = std::array<float, 3>;

int Channels(int order) { return (order + 1) * (order + 1); }

// The quality level whose preset gives each order.
int QualityForOrder(int order) { return order + 2; }

// Sources spread over the sphere (a golden-angle spiral), 1 to 10 m away.
std::vector<Position> SourcePositions(int count) {
  std::vector<Position> positions;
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

// A start position turned about the vertical by the angle reached at this block.
Position Turned(const Position& p, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {c * p[0] + s * p[2], p[1], -s * p[0] + c * p[2]};
}

std::vector<float> TestSignal() {
  std::vector<float> signal(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) signal[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
  return signal;
}

double BoundSeconds(int order, int sources) {
  const double encode = static_cast<double>(sources) * Channels(order) * kFrames;
  const double decode = vantor::bench::BinauralDecoderMultiplyAdds(order, kFrames, kSampleRate);
  return vantor::bench::MeasuredMachineBound().Seconds(encode + decode);
}

// Runs the blocks: every block each source i is moved to its start position turned a step further
// (move(i, position)), then the block is rendered. The two halves are timed separately on the wall clock.
class BlockTimer {
 public:
  template <typename Move, typename Render>
  void Run(benchmark::State& state, const std::vector<Position>& starts, Move move, Render render) {
    int block = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      const float angle = kRadiansPerBlock * static_cast<float>(++block);
      for (std::size_t i = 0; i < starts.size(); ++i) move(i, Turned(starts[i], angle));
      const auto moved = Clock::now();
      render();
      const auto rendered = Clock::now();
      moveSeconds_ += std::chrono::duration<double>(moved - start).count();
      blockSeconds_ += std::chrono::duration<double>(rendered - start).count();
    }
  }

  void Report(benchmark::State& state, int order, int sources, bool peer) const {
    const double blocks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double block = blockSeconds_ / blocks;
    state.counters["block_ms"] = kMilliseconds * block;
    state.counters["move_ms"] = kMilliseconds * moveSeconds_ / blocks;
    state.counters["fraction_of_bound"] = BoundSeconds(order, sources) / block;
    state.counters["order"] = order;
    state.counters["sources"] = sources;
    state.counters["peer"] = peer ? 1 : 0;
    state.SetLabel(kFftBackend);
  }

 private:
  double moveSeconds_ = 0.0;
  double blockSeconds_ = 0.0;
};

void BM_FreeFieldMovingSources(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const int sources = static_cast<int>(state.range(1));
  const auto config = vantor::MakeRenderingConfigFreeField(QualityForOrder(order), kFrames, kSampleRate);
  vantor::VantorContextFreeField context(&config);
  if (context.Initialize() != 0) {
    state.SkipWithError("the context did not initialise");
    return;
  }
  const std::vector<Position> starts = SourcePositions(sources);
  std::vector<int> ids;
  for (const Position& position : starts) {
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
  const std::uint32_t positionCode = vantor::ToMask(vantor::SourcePropertyCode::Position);
  BlockTimer timer;
  timer.Run(
      state, starts,
      [&](std::size_t i, const Position& moved) { context.SetSourceProperty(ids[i], &positionCode, moved.data()); },
      [&] {
        for (int id : ids) context.SubmitSourceBuffer(id, signal.data(), kFrames);
        context.GetInterleavedBinauralBuffer(out.data(), kFrames, false);
        benchmark::DoNotOptimize(out.data());
      });
  timer.Report(state, order, sources, false);
}

void FreeFieldArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"order", "sources"});
  for (int order : kOrders) {
    for (int sources : kSourceCounts) benchmark->Args({order, sources});
  }
}
BENCHMARK(BM_FreeFieldMovingSources)->Apply(FreeFieldArguments)->Unit(benchmark::kMicrosecond);

#if defined(VANTOR_BENCH_PEER)

PolarPoint PeerPosition(const Position& p) {
  const float distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return {std::atan2(p[0], p[2]), std::asin(p[1] / distance), distance};
}

void BM_PeerMovingSources(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  CAmbisonicBinauralizer binauralizer;
  CBFormat mix;
  CBFormat encoded;
  if (!vantor::bench::ConfigurePeerBinauralizerQuietly(binauralizer, kPeerOrder, kSampleRate, kFrames) ||
      !mix.Configure(kPeerOrder, true, kFrames) || !encoded.Configure(kPeerOrder, true, kFrames)) {
    state.SkipWithError("the peer did not configure");
    return;
  }
  const std::vector<Position> starts = SourcePositions(sources);
  std::vector<std::unique_ptr<CAmbisonicEncoder>> encoders;
  for (const Position& p : starts) {
    auto encoder = std::make_unique<CAmbisonicEncoder>();
    encoder->Configure(kPeerOrder, true, 0);
    encoder->SetPosition(PeerPosition(p));
    encoder->Refresh();
    encoders.push_back(std::move(encoder));
  }
  std::vector<float> signal = TestSignal();
  std::vector<float> left(kFrames), right(kFrames);
  float* ears[2] = {left.data(), right.data()};
  BlockTimer timer;
  timer.Run(
      state, starts,
      [&](std::size_t i, const Position& moved) {
        encoders[i]->SetPosition(PeerPosition(moved));
        encoders[i]->Refresh();
      },
      [&] {
        mix.Reset();
        for (auto& encoder : encoders) {
          encoder->Process(signal.data(), kFrames, &encoded);
          mix += encoded;
        }
        binauralizer.Process(&mix, ears);
        benchmark::DoNotOptimize(left.data());
      });
  timer.Report(state, kPeerOrder, sources, true);
}
BENCHMARK(BM_PeerMovingSources)
    ->ArgName("sources")
    ->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

#endif

using vantor::bench::BlockSummaryReporter;

void PrintCell(const BlockSummaryReporter::Cell* cell) {
  if (cell == nullptr) {
    std::printf("   %-14s", "-");
  } else {
    std::printf("   %6.3f (%5.3f)", cell->blockMs, cell->fraction);
  }
}

// One table of every case (the fastest repetition of each).
void PrintTable(const BlockSummaryReporter& reporter) {
  const vantor::bench::MachineBound& bound = vantor::bench::MeasuredMachineBound();
  std::printf("\nMoving sources, B = %zu at %zu Hz, FFT backend %s; %s, %d lanes, %.2f GHz measured, %.1f "
              "multiply-adds per cycle (%d ports)\n",
              kFrames, kSampleRate, kFftBackend, bound.vectorUnit.c_str(), bound.lanes, bound.clockHz * 1e-9,
              bound.MultiplyAddsPerCycle(), bound.MultiplyAddPorts());
  std::printf("ms per block (fraction of the bound)\n%8s", "sources");
  for (int order : kOrders) std::printf("   order %d       ", order);
  std::printf("   peer order %d    peer ÷ ours\n", kPeerOrder);
  for (int sources : kSourceCounts) {
    std::printf("%8d", sources);
    for (int order : kOrders) PrintCell(reporter.Find({0, order, sources}));
    const BlockSummaryReporter::Cell* peer = reporter.Find({1, kPeerOrder, sources});
    const BlockSummaryReporter::Cell* ours = reporter.Find({0, kPeerOrder, sources});
    PrintCell(peer);
    if (peer != nullptr && ours != nullptr) std::printf("   %5.1fx", peer->blockMs / ours->blockMs);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("fft_backend", kFftBackend);
  vantor::bench::AddMachineBoundContext();
  BlockSummaryReporter reporter({"peer", "order", "sources"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter);
  benchmark::Shutdown();
  return 0;
}
