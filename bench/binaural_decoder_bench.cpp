// Binaural decoding of one ambisonic bus per block with the built-in SH-HRIRs at 48 kHz, orders 1 to 7 and
// blocks of 256, 512 and 1024 frames. "budget_%" is the time per block in percent of the block's real-time
// length (100 = the whole audio budget of one core). The packaged peer binauralizer runs the same orders (up
// to its limit of 3) and block sizes in the same binary, so the ratio comes from one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"

#if defined(VANTOR_BENCH_PEER)
#include <spatialaudio/Ambisonics.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

constexpr std::size_t kSampleRate = 48000;
constexpr int kMaxOrder = 7;
constexpr int kPeerMaxOrder = 3;
const int kBlockSizes[] = {256, 512, 1024};

std::vector<float> Noise(std::size_t count) {
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> samples(count);
  for (float& s : samples) s = uniform(generator);
  return samples;
}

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

void BM_VantorBinauralDecoder(benchmark::State& state) {
  const auto order = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const std::size_t channels = (order + 1) * (order + 1);
  vantor::AmbisonicBinauralDecoderImpl decoder(kSampleRate, frames, order, nullptr);
  const std::vector<float> bus = Noise(channels * frames);
  std::vector<const float*> in(channels);
  for (std::size_t c = 0; c < channels; ++c) in[c] = bus.data() + c * frames;
  std::vector<float> left(frames), right(frames);
  float* const out[2] = {left.data(), right.data()};
  MeasureBlocks(state, frames, [&] {
    decoder.Process(in.data(), frames, out, true);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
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
  const auto order = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const std::size_t channels = (order + 1) * (order + 1);
  vantor::AmbisonicBinauralDecoderImpl decoder(kSampleRate, frames, order, nullptr);
  const std::vector<float> bus = Noise(channels * frames);
  std::vector<float> left(frames), right(frames);
  float* const out[2] = {left.data(), right.data()};
  MeasureBlocks(state, frames, [&] {
    for (std::size_t c = 0; c < channels; ++c) decoder.ProcessChannel(bus.data() + c * frames, frames, c, out, 2);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  });
}

BENCHMARK(BM_VantorBinauralDecoderPerChannel)->ArgNames({"order", "frames"})->Args({1, 512})->Args({3, 512})->Args({7, 512});

#if defined(VANTOR_BENCH_PEER)

// The peer needs measured HRTFs; Debian's SOFA data stands in for its (unpackaged) built-in set.
const char* const kPeerHrtf = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

// The peer reports its loudspeaker layout on standard output while it configures; keep the table clean.
bool ConfigureQuietly(CAmbisonicBinauralizer& binauralizer, unsigned order, unsigned frames) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) dup2(fileno(sink), STDOUT_FILENO);
  unsigned tailLength = 0;
  const bool configured = binauralizer.Configure(order, true, kSampleRate, frames, tailLength, kPeerHrtf);
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  if (sink != nullptr) std::fclose(sink);
  return configured;
}

void BM_PeerBinauralizer(benchmark::State& state) {
  const auto order = static_cast<unsigned>(state.range(0));
  const auto frames = static_cast<unsigned>(state.range(1));
  CAmbisonicBinauralizer binauralizer;
  if (!ConfigureQuietly(binauralizer, order, frames)) {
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
