#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "acoustics/ray_tracer_impl_embree.h"
#include "acoustics/shoebox_approximative_integrator.h"
#include "acoustics/triangle_mesh.h"
#include "tests/support/box_mesh.h"

// The room integrator's two halves in the configurations of the quality presets (250, 1000 and 2000
// rays per pass, with their path maxima and estimator histories), against the number of sources and the
// size of the scene: a bare box room (12 triangles), or the same room holding about 10k triangles of
// clutter.
//
// RenderStep: one render step on the update thread while the worker runs beside it, as in the engine;
// items_per_second is sources per second. WorkerPass: the worker's pass as it runs on its own thread,
// timed from its first cast ray to its last visibility query (what follows, dropping stale cache
// entries and rewinding the sampler, takes microseconds); period_fraction holds it against the 20 ms
// pass period, the most time a pass may take before the worker falls behind its schedule.
namespace {

using vantor::Ray;
using vantor::RayHit;
using vantor::Scene;
using Clock = std::chrono::steady_clock;
using vantor::testing::AppendBox;
using vantor::testing::Facing;
using vantor::testing::MeshData;
using Vec3 = std::array<float, 3>;

constexpr Vec3 kRoomLow = {-4.0f, -1.5f, -6.0f};
constexpr Vec3 kRoomHigh = {4.0f, 1.5f, 6.0f};
constexpr Vec3 kListener = {0.3f, 0.1f, -0.4f};
constexpr int kClutterBoxes = 830;  // 12 triangles each
// No clutter within this distance of the listener: shut in a box, the listener would see only backs.
constexpr float kListenerClearance = 0.5f;
constexpr double kPassPeriodSeconds = 0.020;
constexpr int kWarmUpPasses = 5;
constexpr int kPassesTimed = 25;

struct Preset {
  std::uint64_t history;
  std::uint64_t maxPathResponses;
  bool foaReverb;
};

Preset PresetFor(std::int64_t rays) {
  if (rays <= 250) return {200, 100, false};
  if (rays <= 1000) return {50, 1000, true};
  return {25, 2000, true};
}

bool NearListener(const Vec3& low, float size) {
  for (int i = 0; i < 3; ++i) {
    if (kListener[i] < low[i] - kListenerClearance || kListener[i] > low[i] + size + kListenerClearance) return false;
  }
  return true;
}

void AddMesh(Scene& scene, const MeshData& mesh) {
  scene.AddMesh(mesh.VertexCount(), mesh.vertices.data(),
                mesh.TriangleCount(), mesh.indices.data(),
                vantor::kIdentityTransform.data(), std::make_shared<vantor::Material>(0.2f, 0.3f, 0.1f));
}

// Passes every query to Embree and times the worker's passes: its cast rays are the only unbounded
// ones, and every raysPerPass-th starts a pass; occlusion queries come from the worker alone.
class PassTimer final : public vantor::RayTracerInterface {
 public:
  explicit PassTimer(std::uint32_t raysPerPass) : raysPerPass_(raysPerPass) {}

  bool CommitScene(Scene& scene) override { return embree_.CommitScene(scene); }
  bool Intersect(const Ray& ray, Scene& scene, RayHit& hit) override {
    if (std::isinf(ray.tMax)) OnCast();
    return embree_.Intersect(ray, scene, hit);
  }
  bool Occluded(const Ray& ray, Scene& scene) override {
    const bool occluded = embree_.Occluded(ray, scene);
    lastQuery_ = Clock::now();
    return occluded;
  }
  void OccludedBatch(const Ray* rays, std::size_t count, Scene& scene, RayHit* results) override {
    embree_.OccludedBatch(rays, count, scene, results);
    lastQuery_ = Clock::now();
  }

  std::size_t CompletedPasses() const { return completed_.load(); }
  double LastPassSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPassSeconds_;
  }

 private:
  // Worker thread.
  void OnCast() {
    if (casts_++ % raysPerPass_ != 0) return;
    const Clock::time_point now = Clock::now();
    if (casts_ > 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastPassSeconds_ = std::chrono::duration<double>(lastQuery_ - passStart_).count();
      completed_.fetch_add(1);
    }
    passStart_ = now;
  }

  vantor::RayTracerImplEmbree embree_;
  const std::uint32_t raysPerPass_;
  std::uint64_t casts_ = 0;
  Clock::time_point passStart_;
  Clock::time_point lastQuery_;
  mutable std::mutex mutex_;
  double lastPassSeconds_ = 0.0;
  std::atomic<std::size_t> completed_{0};
};

// A context's share of the integrator: the scene, the sources and the integrator over them.
class Setup {
 public:
  explicit Setup(const benchmark::State& state)
      : rays_(static_cast<std::uint32_t>(state.range(0))), sourceCount_(static_cast<int>(state.range(1))) {
    MeshData room;
    AppendBox(room, kRoomLow, kRoomHigh, Facing::Inward);
    AddMesh(scene_, room);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto inRoom = [&](float margin) {
      Vec3 p;
      for (int i = 0; i < 3; ++i) p[i] = kRoomLow[i] + margin + (kRoomHigh[i] - kRoomLow[i] - 2 * margin) * unit(random);
      return p;
    };
    if (state.range(2) != 0) {
      MeshData clutter;
      for (int boxes = 0; boxes < kClutterBoxes;) {
        const Vec3 low = inRoom(0.3f);
        const float size = 0.05f + 0.2f * unit(random);
        if (NearListener(low, size)) continue;
        AppendBox(clutter, low, {low[0] + size, low[1] + size, low[2] + size}, Facing::Outward);
        ++boxes;
      }
      AddMesh(scene_, clutter);
    }
    auto timer = std::make_unique<PassTimer>(rays_);
    timer_ = timer.get();
    auto tracer = std::make_shared<vantor::RayTracer>(std::move(timer));
    tracer->CommitScene(scene_);

    const float front[3] = {0.0f, 0.0f, 1.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (int id = 0; id < sourceCount_; ++id) {
      sources_[id] = std::make_shared<vantor::DirectiveSoundSource>(inRoom(0.2f).data(), front, up, energy, 0.1f, id,
                                                                    0.1f, 1.0f, 1.0f);
    }
    auto listener = std::make_shared<vantor::OmniListener>();
    listener->SetPosition(kListener[0], kListener[1], kListener[2]);
    const Preset preset = PresetFor(rays_);
    integrator_ = std::make_unique<vantor::ShoeboxApproximativeIntegrator>(
        listener, tracer, 1, std::make_shared<vantor::Sampler>(0, rays_),
        std::make_shared<vantor::ShoeboxRoomEstimator>(rays_, preset.history), sources_, preset.maxPathResponses,
        preset.foaReverb);
  }

  void Render() { integrator_->Render(scene_); }

  // Keeps requesting passes until one more has completed.
  double NextPassSeconds() {
    const std::size_t before = timer_->CompletedPasses();
    while (timer_->CompletedPasses() == before) {
      Render();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return timer_->LastPassSeconds();
  }

  int SourceCount() const { return sourceCount_; }

 private:
  std::uint32_t rays_;
  int sourceCount_;
  Scene scene_;
  vantor::SoundSourceMap sources_;
  PassTimer* timer_ = nullptr;
  std::unique_ptr<vantor::ShoeboxApproximativeIntegrator> integrator_;
};

void RenderStep(benchmark::State& state) {
  Setup setup(state);
  for (int i = 0; i < kWarmUpPasses; ++i) setup.NextPassSeconds();
  for (auto _ : state) setup.Render();
  state.SetItemsProcessed(state.iterations() * setup.SourceCount());
}

void WorkerPass(benchmark::State& state) {
  Setup setup(state);
  // The probe caches fill over the first passes; time the passes of a settled worker.
  for (int i = 0; i < kWarmUpPasses; ++i) setup.NextPassSeconds();
  double total = 0.0;
  for (auto _ : state) {
    const double seconds = setup.NextPassSeconds();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["period_fraction"] = total / static_cast<double>(state.iterations()) / kPassPeriodSeconds;
}

// Rays per pass at ten sources, then the source count at 1000 rays, each in both scenes.
void Sweep(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rays", "sources", "clutter"});
  for (const int clutter : {0, 1}) {
    for (const int rays : {250, 1000, 2000}) b->Args({rays, 10, clutter});
    for (const int sources : {1, 100, 1000}) b->Args({1000, sources, clutter});
  }
}

BENCHMARK(RenderStep)->Apply(Sweep)->Unit(benchmark::kMicrosecond);
BENCHMARK(WorkerPass)->Apply(Sweep)->UseManualTime()->Iterations(kPassesTimed)->Unit(benchmark::kMillisecond);

}  // namespace
