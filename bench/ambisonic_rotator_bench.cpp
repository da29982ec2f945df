#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <vector>

#include "ambisonics/ambisonic_rotator.h"

#ifdef VANTOR_BENCH_PEER
#include <spatialaudio/Ambisonics.h>
#endif

// Cost of rotating one bed block of 256 frames at 48 kHz. realtime_x is how many such blocks one core
// rotates in one block period; the bound is 1 for a single bus.
namespace {

constexpr int kFrames = 256;
constexpr double kSampleRate = 48000.0;
constexpr double kBlockSeconds = kFrames / kSampleRate;

int Channels(int order) { return (order + 1) * (order + 1); }

Eigen::Matrix3f Turn(float radians) {
  return Eigen::AngleAxisf(radians, Eigen::Vector3f(0.2f, 1.0f, 0.1f).normalized()).toRotationMatrix();
}

void ReportPerBlock(benchmark::State& state) {
  state.counters["realtime_x"] = benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Every block gets a target 5° away from the last one, so every block interpolates in 32-frame steps.
void BM_RotatorTurning(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  vantor::AmbisonicRotator rotator(order);
  std::vector<float> block(static_cast<std::size_t>(Channels(order)) * kFrames, 0.1f);
  const Eigen::Matrix3f targets[2] = {Turn(0.3f), Turn(0.3873f)};
  int next = 0;
  for (auto _ : state) {
    rotator.SetRotation(targets[next].data());
    next ^= 1;
    rotator.Process(block.data(), Channels(order), kFrames, block.data());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  ReportPerBlock(state);
}
BENCHMARK(BM_RotatorTurning)->DenseRange(1, 7);

// The target stays put: one product per degree and 32 frames with the adopted band matrices.
void BM_RotatorHeld(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  vantor::AmbisonicRotator rotator(order);
  std::vector<float> block(static_cast<std::size_t>(Channels(order)) * kFrames, 0.1f);
  const Eigen::Matrix3f target = Turn(0.6f);
  rotator.SetRotation(target.data());
  rotator.Process(block.data(), Channels(order), kFrames, block.data());
  for (auto _ : state) {
    rotator.SetRotation(target.data());
    rotator.Process(block.data(), Channels(order), kFrames, block.data());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  ReportPerBlock(state);
}
BENCHMARK(BM_RotatorHeld)->DenseRange(1, 7);

#ifdef VANTOR_BENCH_PEER
// The packaged peer rotates up to third order from yaw, pitch and roll, with a new orientation per block.
void BM_PeerRotatorTurning(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  CAmbisonicProcessor processor;
  CBFormat bed;
  if (!processor.Configure(static_cast<unsigned>(order), true, kFrames, 0) ||
      !bed.Configure(static_cast<unsigned>(order), true, kFrames)) {
    state.SkipWithError("order not supported by the peer library");
    return;
  }
  std::vector<float> channel(kFrames, 0.1f);
  for (int c = 0; c < Channels(order); ++c) bed.InsertStream(channel.data(), static_cast<unsigned>(c), kFrames);
  float yaw = 0.0f;
  for (auto _ : state) {
    yaw = yaw > 1.0f ? 0.0f : yaw + 0.0873f;
    processor.SetOrientation(Orientation(yaw, 0.1f, 0.05f));
    processor.Refresh();
    processor.Process(&bed, kFrames);
    benchmark::ClobberMemory();
  }
  ReportPerBlock(state);
}
BENCHMARK(BM_PeerRotatorTurning)->DenseRange(1, 3);
#endif

}  // namespace
