// Cost of the environmental-acoustics context (mode 2) at the quality levels 0 (order 1, mono reverb),
// 5 (order 3, first-order reverb) and 9 (order 7, first-order reverb), against the number of sources,
// in a 24 × 6 × 24 m room (one box of 12 triangles) around the listener. Every other source has Doppler
// on. Before timing, scene updates run with the worker given time between them to fit the room, and the
// paths must be there. Only the measured call is timed, on the wall clock.
//
// Block: every source moves, and a scene update publishes new paths, before each block (untimed), so
// every timed block takes a new path set over and glides to it: the costliest steady case. The block is
// every source submitted and the binaural block read back; B = 512 frames at 48 kHz, so one block has
// 10.67 ms of budget, and "budget" is the share of it that one block takes. "paths" is the number of
// path records the audio thread renders (the presets cut the path set to their maximum).
//
// SceneUpdate: one UpdateScene after every source has moved (the moves untimed), with the integrator's
// worker running beside it as in the engine; items_per_second is sources per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "acoustics/vantor_context_low_complexity.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "tests/support/box_mesh.h"

namespace {

using vantor::testing::Box;
using vantor::testing::Facing;
using vantor::testing::MeshData;
using Vec3 = std::array<float, 3>;

constexpr std::size_t kFrames = 512;
constexpr std::size_t kSampleRate = 48000;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / kSampleRate;
constexpr double kGoldenAngle = 2.39996323;
constexpr Vec3 kRoomLow = {-12.0f, -3.0f, -12.0f};
constexpr Vec3 kRoomHigh = {12.0f, 3.0f, 12.0f};
constexpr float kLowestSourceHeight = -2.5f;
constexpr float kHighestSourceHeight = 2.5f;
// Each source circles its place at this radius, this far per block: about 2.3 m/s.
constexpr float kCircleRadius = 0.5f;
constexpr float kRadiansPerStep = 0.05f;
// Worker passes are at least 20 ms apart; the warm-up gives the room fit a few of them.
constexpr auto kWorkerPeriod = std::chrono::milliseconds(25);
constexpr int kWarmUpdates = 6;

// Sources around the listener on a golden-angle spiral, 1 to 10 m away, at heights inside the room.
std::vector<Vec3> SourcePlaces(int count) {
  std::vector<Vec3> places;
  for (int i = 0; i < count; ++i) {
    const double t = (i + 0.5) / count;
    const double distance = 1.0 + 9.0 * (i % 10) / 9.0;
    const double azimuth = kGoldenAngle * i;
    const double height = kLowestSourceHeight + (kHighestSourceHeight - kLowestSourceHeight) * t;
    places.push_back({static_cast<float>(distance * std::sin(azimuth)), static_cast<float>(height),
                      static_cast<float>(distance * std::cos(azimuth))});
  }
  return places;
}

std::vector<float> TestSignal() {
  std::vector<float> signal(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) signal[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
  return signal;
}

// A context of one quality level with its room and sources, warmed up until the paths are there.
class RoomScene {
 public:
  RoomScene(int quality, int sources) : signal_(TestSignal()), out_(2 * kFrames) {
    const auto config = vantor::MakeRenderingConfigLowComplexity(quality, kFrames, kSampleRate);
    context_ = std::make_unique<vantor::VantorContextLowComplexity>(&config);
    ready_ = context_->Initialize() == 0 && AddRoom() && AddSources(sources) && WarmUp();
  }

  bool Ready() const { return ready_; }
  vantor::VantorContextLowComplexity& Context() { return *context_; }

  // Control thread.
  void MoveSources() {
    ++step_;
    const float angle = kRadiansPerStep * static_cast<float>(step_);
    const std::uint32_t position = vantor::ToMask(vantor::SourcePropertyCode::Position);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const float moved[3] = {places_[i][0] + kCircleRadius * std::sin(angle), places_[i][1],
                              places_[i][2] + kCircleRadius * std::cos(angle)};
      context_->SetSourceProperty(ids_[i], &position, moved);
    }
  }

  // Audio thread.
  void RenderBlock() {
    for (const int id : ids_) context_->SubmitSourceBuffer(id, signal_.data(), kFrames);
    context_->GetInterleavedBinauralBuffer(out_.data(), kFrames, false);
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  bool AddRoom() {
    const MeshData room = Box(kRoomLow, kRoomHigh, Facing::Inward);
    const float absorption[4] = {0.2f, 0.25f, 0.3f, 0.35f};
    int mesh = -1;
    return context_->SubmitMeshAndMaterialFactor(room.vertices.data(),
                                                 room.VertexCount(),
                                                 room.indices.data(), room.TriangleCount(),
                                                 absorption, 0.3f, 0.0f, &mesh) == 0 &&
           context_->CommitScene() == 0;
  }

  bool AddSources(int count) {
    places_ = SourcePlaces(count);
    for (std::size_t i = 0; i < places_.size(); ++i) {
      vantor::SourceConfig record;
      std::copy(places_[i].begin(), places_[i].end(), record.position);
      record.doppler = i % 2 == 1;
      int id = -1;
      if (context_->AddSource(&record, &id, false) != 0) return false;
      ids_.push_back(id);
    }
    return true;
  }

  bool WarmUp() {
    for (int update = 0; update < kWarmUpdates; ++update) {
      if (context_->UpdateScene() != 0) return false;
      RenderBlock();
      std::this_thread::sleep_for(kWorkerPeriod);
    }
    return context_->GetNumPathResponses() > 0;
  }

  std::unique_ptr<vantor::VantorContextLowComplexity> context_;
  std::vector<Vec3> places_;
  std::vector<int> ids_;
  std::vector<float> signal_;
  std::vector<float> out_;
  int step_ = 0;
  bool ready_ = false;
};

// Skips the benchmark when the scene did not come up.
bool CameUp(benchmark::State& state, const RoomScene& scene) {
  if (!scene.Ready()) state.SkipWithError("the room or its paths did not come up");
  return scene.Ready();
}

// Times work alone as the iteration's time (the benchmarks run on manual time), in seconds.
template <typename Work>
double TimeOf(benchmark::State& state, Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetIterationTime(seconds);
  return seconds;
}

void BM_LowComplexityBlock(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(1));
  RoomScene scene(static_cast<int>(state.range(0)), sources);
  if (!CameUp(state, scene)) return;
  double seconds = 0.0;
  for (auto _ : state) {
    scene.MoveSources();
    scene.Context().UpdateScene();
    seconds += TimeOf(state, [&] { scene.RenderBlock(); });
  }
  state.counters["budget"] = seconds / static_cast<double>(state.iterations()) / kBlockSeconds;
  state.counters["sources"] = sources;
  state.counters["paths"] = scene.Context().GetNumPathResponses();
}

void BM_LowComplexitySceneUpdate(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(1));
  RoomScene scene(static_cast<int>(state.range(0)), sources);
  if (!CameUp(state, scene)) return;
  for (auto _ : state) {
    scene.MoveSources();
    TimeOf(state, [&] { scene.Context().UpdateScene(); });
  }
  state.SetItemsProcessed(state.iterations() * sources);
  state.counters["sources"] = sources;
}

void QualityAndSourceArguments(benchmark::internal::Benchmark* benchmark) {
  for (int quality : {0, 5, 9}) {
    for (int sources : {1, 16, 64, 256}) benchmark->Args({quality, sources});
  }
  benchmark->ArgNames({"quality", "sources"});
}
BENCHMARK(BM_LowComplexityBlock)->Apply(QualityAndSourceArguments)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowComplexitySceneUpdate)->Apply(QualityAndSourceArguments)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
