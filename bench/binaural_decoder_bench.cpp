// Binaural decoding of one ambisonic bus per block with the built-in SH-HRIRs at 48 kHz, orders 1 to 7 and
// blocks of 256, 512 and 1024 frames. "budget_%" is the time per block in percent of the block's real-time
// length (100 = the whole audio budget of one core). The packaged peer binauralizer runs the same orders (up
// to its limit of 3) and block sizes in the same binary, so the ratio comes from one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "tests/support/test_signals.h"

#if defined(VANTOR_BENCH_PEER)
#include "bench/support/peer_binauralizer.h"
#endif

namespace {

constexpr std::size_t kSampleRate = 48000;
constexpr int kMaxOrder = 7;
constexpr int kPeerMaxOrder = 3;
const int kBlockSizes[] = {256, 512, 1024};

std::vector<float> Noise(std::size_t count) { return vantor::testing::UniformNoise(count, 1); }

// Runs block() once per iteration and reports the time per block against the block's real-time length.
template <typename Block>
void MeasureBlocks(benchmark::State& state, std::size_t frames, Block block) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    block();
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double blockSeconds = static_cast<double>(frames) / kSampleRate;
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  constexpr double kPercent = 100.0;
  state.counters["budget_%"] = kPercent * elapsed.count() / iterations / blockSeconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// Our decoder with the built-in set of the case's order, a bus of noise and the two ears: what both of our
// benchmarks set up.
struct DecoderCase {
  explicit DecoderCase(const benchmark::State& state)
      : order(static_cast<std::size_t>(state.range(0))),
        frames(static_cast<std::size_t>(state.range(1))),
        channels((order + 1) * (order + 1)),
        decoder(kSampleRate, frames, order, nullptr),
        bus(Noise(channels * frames)),
        left(frames),
        right(frames) {}

  const float* Channel(std::size_t c) const { return bus.data() + c * frames; }

  std::size_t order, frames, channels;
  vantor::AmbisonicBinauralDecoderImpl decoder;
  std::vector<float> bus, left, right;
  float* const out[2] = {left.data(), right.data()};
};

void BM_VantorBinauralDecoder(benchmark::State& state) {
  DecoderCase c(state);
  std::vector<const float*> in(c.channels);
  for (std::size_t ch = 0; ch < c.channels; ++ch) in[ch] = c.Channel(ch);
  MeasureBlocks(state, c.frames, [&] {
    c.decoder.Process(in.data(), c.frames, c.out, true);
    benchmark::DoNotOptimize(c.left.data());
    benchmark::DoNotOptimize(c.right.data());
  });
}

void DecoderCases(benchmark::internal::Benchmark* bench, int maxOrder) {
  bench->ArgNames({"order", "frames"});
  for (int order = 1; order <= maxOrder; ++order) {
    for (int frames : kBlockSizes) bench->Args({order, frames});
  }
}

BENCHMARK(BM_VantorBinauralDecoder)->Apply([](benchmark::internal::Benchmark* b) { DecoderCases(b, kMaxOrder); });

// The same decode channel by channel (one backward transform per channel): what the bus sum saves.
void BM_VantorBinauralDecoderPerChannel(benchmark::State& state) {
  DecoderCase c(state);
  MeasureBlocks(state, c.frames, [&] {
    for (std::size_t ch = 0; ch < c.channels; ++ch) c.decoder.ProcessChannel(c.Channel(ch), c.frames, ch, c.out, 2);
    benchmark::DoNotOptimize(c.left.data());
    benchmark::DoNotOptimize(c.right.data());
  });
}

BENCHMARK(BM_VantorBinauralDecoderPerChannel)
    ->ArgNames({"order", "frames"})
    ->Args({1, 512})
    ->Args({3, 512})
    ->Args({7, 512});

#if defined(VANTOR_BENCH_PEER)

void BM_PeerBinauralizer(benchmark::State& state) {
  const auto order = static_cast<unsigned>(state.range(0));
  const auto frames = static_cast<unsigned>(state.range(1));
  CAmbisonicBinauralizer binauralizer;
  if (!vantor::bench::ConfigurePeerBinauralizerQuietly(binauralizer, order, kSampleRate, frames)) {
    state.SkipWithError("the peer could not load its HRTF");
    return;
  }
  CBFormat bus;
  bus.Configure(order, true, frames);
  std::vector<float> noise = Noise(static_cast<std::size_t>(bus.GetChannelCount()) * frames);
  for (unsigned c = 0; c < bus.GetChannelCount(); ++c) bus.InsertStream(noise.data() + c * frames, c, frames);
  std::vector<float> left(frames), right(frames);
  float* out[2] = {left.data(), right.data()};
  MeasureBlocks(state, frames, [&] {
    binauralizer.Process(&bus, out);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  });
}

BENCHMARK(BM_PeerBinauralizer)->Apply([](benchmark::internal::Benchmark* b) { DecoderCases(b, kPeerMaxOrder); });

#endif

}  // namespace
