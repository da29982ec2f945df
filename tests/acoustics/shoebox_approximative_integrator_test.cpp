#include "acoustics/shoebox_approximative_integrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "acoustics/path_response_builder.h"
#include "acoustics/ray_tracer_impl_embree.h"
#include "acoustics/shoebox_reverb_times.h"
#include "acoustics/triangle_mesh.h"

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Vec3 = std::array<float, 3>;

constexpr int kBands = 4;
constexpr double kAirPerMetre[kBands] = {0.00107, 0.00258, 0.00831, 0.02947};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int32_t kWallStep = 1000000;
constexpr int kWalls = 6;

// Single-precision band gains against double-precision closed forms.
constexpr double kGainRelative = 1e-5;
// Gains that should be exactly zero (or proportional to zero) still go through a few float products.
constexpr double kGainAbsolute = 1e-12;
// The fitted room against the box it stands for: wall hits lie on the wall planes, so the fit is
// exact up to the rounding of points a few metres out.
constexpr float kRoomFitTolerance = 1e-3f;
// The fit tolerance over the room's shortest side (3 m), carried into Eyring's times.
constexpr double kReverbTimeRelative = 1e-3;
// A wall's material is the float mean of some hundred equal values.
constexpr float kMaterialMeanTolerance = 1e-5f;
// Time the worker's sleep and wake-up take beyond the nominal period, and the scheduler's worst delay
// on a loaded (or sanitised) machine.
constexpr Milliseconds kClockJitter{0.5};
constexpr Milliseconds kSchedulingSlack{150.0};
constexpr Milliseconds kPassPeriod{20.0};
// Long enough for several passes to come and go without a request.
constexpr Milliseconds kQuietWindow{100.0};
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Room fitting and visibility take a few passes; sanitised builds run much slower.
constexpr auto kDeadline = std::chrono::seconds(10);

// ---- Geometry ----------------------------------------------------------------------------------------

struct MeshData {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
};

// The quad corner, corner + u, corner + v, corner + u + v as two triangles whose winding gives u × v.
void AppendQuad(MeshData& mesh, const Vec3& corner, const Vec3& u, const Vec3& v) {
  const auto first = static_cast<std::uint32_t>(mesh.vertices.size() / 3);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 3; ++i) mesh.vertices.push_back(corner[i] + ((k & 1) ? u[i] : 0.0f) + ((k & 2) ? v[i] : 0.0f));
  }
  for (const std::uint32_t k : {0u, 1u, 2u, 1u, 3u, 2u}) mesh.indices.push_back(first + k);
}

enum class Facing { Inward, Outward };

// A closed box: every face's normal points into it (a room the listener stands in) or out of it (a
// solid volume, such as a wall that a path enters and leaves).
MeshData Box(const Vec3& low, const Vec3& high, Facing facing) {
  const Vec3 x = {high[0] - low[0], 0.0f, 0.0f};
  const Vec3 y = {0.0f, high[1] - low[1], 0.0f};
  const Vec3 z = {0.0f, 0.0f, high[2] - low[2]};
  const bool in = facing == Facing::Inward;
  MeshData box;
  AppendQuad(box, low, in ? y : z, in ? z : y);
  AppendQuad(box, {high[0], low[1], low[2]}, in ? z : y, in ? y : z);
  AppendQuad(box, low, in ? z : x, in ? x : z);
  AppendQuad(box, {low[0], high[1], low[2]}, in ? x : z, in ? z : x);
  AppendQuad(box, low, in ? x : y, in ? y : x);
  AppendQuad(box, {low[0], low[1], high[2]}, in ? y : x, in ? x : y);
  return box;
}

// A 10 m × 10 m wall 0.1 m thick across the z axis at z = centre.
MeshData WallAt(float centre) { return Box({-5.0f, -5.0f, centre - 0.05f}, {5.0f, 5.0f, centre + 0.05f}, Facing::Outward); }

// ---- A ray tracer that lets the tests watch and steer the worker ------------------------------------

// Passes the queries to Embree. The worker's cast rays are the only ones with an unbounded reach, and
// each pass casts exactly raysPerPass of them, so every raysPerPass-th one starts a pass: the spy records
// when, can hold the worker there until released, or fail that pass. Occlusion can be forced either way.
class SpyTracer final : public RayTracerInterface {
 public:
  enum class Occlusion { Traced, Always, Never };

  explicit SpyTracer(std::uint32_t raysPerPass) : raysPerPass_(raysPerPass) {}

  bool CommitScene(Scene& scene) override { return embree_.CommitScene(scene); }
  bool Intersect(const Ray& ray, Scene& scene, RayHit& hit) override {
    if (std::isinf(ray.tMax)) OnCast();
    return embree_.Intersect(ray, scene, hit);
  }
  bool Occluded(const Ray& ray, Scene& scene) override {
    switch (occlusion_.load()) {
      case Occlusion::Always: return true;
      case Occlusion::Never: return false;
      case Occlusion::Traced: break;
    }
    return embree_.Occluded(ray, scene);
  }
  void OccludedBatch(const Ray* rays, std::size_t count, Scene& scene, RayHit* results) override {
    for (std::size_t i = 0; i < count; ++i) results[i].hit = Occluded(rays[i], scene);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!batches_.empty()) {
        ++batches_.back();
        rays_.back() += count;
      }
    }
    // Waited out on the steady clock: a sleep shorter than a millisecond may return at once on some
    // platforms (MinGW's rounds it down to nothing), which would make the batch as quick as ever.
    const auto until = std::chrono::steady_clock::now() + batchDelay_.load();
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  void SetOcclusion(Occlusion occlusion) { occlusion_.store(occlusion); }
  // Each batch of occlusion queries takes at least this long.
  void SetBatchDelay(std::chrono::microseconds delay) { batchDelay_.store(delay); }
  // Per pass started: the occlusion batches asked, and their rays in all.
  std::vector<std::size_t> BatchesPerPass() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  std::vector<std::size_t> RaysPerPass() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rays_;
  }
  void HoldPass(int pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdPass_ = pass;
  }
  void FailPass(int pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    failPass_ = pass;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdPass_ = -1;
    changed_.notify_all();
  }
  std::vector<Clock::time_point> PassStarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passStarts_;
  }
  int PassesStarted() const { return static_cast<int>(PassStarts().size()); }

 private:
  void OnCast() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (casts_++ % raysPerPass_ != 0) return;
    const int pass = static_cast<int>(passStarts_.size());
    passStarts_.push_back(Clock::now());
    batches_.push_back(0);
    rays_.push_back(0);
    if (pass == failPass_) throw std::runtime_error("injected ray-tracer failure");
    if (pass != holdPass_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this, pass] { return holdPass_ != pass; });
  }

  RayTracerImplEmbree embree_;
  const std::uint32_t raysPerPass_;
  std::atomic<Occlusion> occlusion_{Occlusion::Traced};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t casts_ = 0;
  std::vector<Clock::time_point> passStarts_;
  std::vector<std::size_t> batches_;
  std::vector<std::size_t> rays_;
  std::atomic<std::chrono::microseconds> batchDelay_{std::chrono::microseconds(0)};
  int holdPass_ = -1;
  int failPass_ = -1;
  bool held_ = false;
};

// ---- The integrator with everything it is built from -------------------------------------------------

struct RigConfig {
  std::uint32_t raysPerPass = 256;
  std::uint64_t history = 4;
  std::uint64_t maxPathResponses = 1000;
  bool foaReverb = false;
  SpyTracer::Occlusion occlusion = SpyTracer::Occlusion::Traced;
};

class Rig {
 public:
  explicit Rig(const RigConfig& config = {}) {
    auto spy = std::make_unique<SpyTracer>(config.raysPerPass);
    spy_ = spy.get();
    spy_->SetOcclusion(config.occlusion);
    tracer_ = std::make_shared<RayTracer>(std::move(spy));
    integrator_ = std::make_unique<ShoeboxApproximativeIntegrator>(
        listener_, tracer_, 1, std::make_shared<Sampler>(0, config.raysPerPass),
        std::make_shared<ShoeboxRoomEstimator>(config.raysPerPass, config.history), sources_,
        config.maxPathResponses, config.foaReverb);
  }

  // A worker still held by a failed test must not hang the teardown.
  ~Rig() {
    spy_->Release();
    integrator_.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ShoeboxApproximativeIntegrator& Integrator() { return *integrator_; }
  SpyTracer& Spy() { return *spy_; }
  Scene& GetScene() { return scene_; }
  Listener& GetListener() { return *listener_; }

  int AddMesh(const MeshData& mesh, const std::shared_ptr<Material>& material) {
    const int id = scene_.AddMesh(static_cast<std::uint32_t>(mesh.vertices.size() / 3), mesh.vertices.data(),
                                  static_cast<std::uint32_t>(mesh.indices.size() / 3), mesh.indices.data(),
                                  kIdentityTransform.data(), material);
    tracer_->CommitScene(scene_);
    return id;
  }
  void RemoveMesh(int id) {
    scene_.RemoveMesh(id);
    tracer_->CommitScene(scene_);
  }
  void SetMeshEnabled(int id, bool enabled) {
    if (enabled) {
      scene_.EnableMesh(id);
    } else {
      scene_.DisableMesh(id);
    }
    tracer_->CommitScene(scene_);
  }

  DirectiveSoundSource& AddSource(int id, const Vec3& position) {
    const float front[3] = {0.0f, 0.0f, 1.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    auto source = std::make_shared<DirectiveSoundSource>(position.data(), front, up, energy, 0.1f, id, 0.0f, 1.0f, 1.0f);
    sources_[id] = source;
    return *source;
  }
  void RemoveSource(int id) { sources_.erase(id); }
  const SoundSourceMap& Sources() const { return sources_; }
  void PlaceListener(const Vec3& p) { listener_->SetPosition(p[0], p[1], p[2]); }

  void Render() { integrator_->Render(scene_); }
  // Renders until pred holds after a step, pausing between steps so that the worker gets its passes.
  bool RenderUntil(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      Render();
      if (pred()) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }

  // The audio thread's side: takes the newest set over, as a source processor does.
  const SpatialPathSet& TakePaths() { return Take(*integrator_->GetPathSwapChain()); }
  const SpatialPathSet& TakeReflectionPaths() { return Take(*integrator_->GetReflectionPathSwapChain()); }
  // The room the last render step used.
  const ShoeboxRoomProperties& Room() { return *integrator_->GetRoomPropertiesSwapChain()->GetReadSlot(); }

  void DestroyIntegrator() { integrator_.reset(); }

 private:
  static const SpatialPathSet& Take(SpatialPathSwapChain& chain) {
    chain.AcquireNewest();
    return *chain.GetReadSlot();
  }

  std::shared_ptr<OmniListener> listener_ = std::make_shared<OmniListener>();
  SpyTracer* spy_ = nullptr;
  std::shared_ptr<RayTracer> tracer_;
  Scene scene_;
  SoundSourceMap sources_;
  // Last, so it goes first: its worker uses everything above.
  std::unique_ptr<ShoeboxApproximativeIntegrator> integrator_;
};

std::shared_ptr<Material> MakeMaterial(float absorption, float scattering, float transmission) {
  return std::make_shared<Material>(absorption, scattering, transmission);
}

bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + kDeadline;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

const SpatialPathResponse* FindPath(const SpatialPathSet& set, std::int32_t sourceId, std::int32_t pathId) {
  const auto entry = set.find(sourceId);
  if (entry == set.end()) return nullptr;
  for (const SpatialPathResponse& path : entry->second) {
    if (path.pathId == pathId) return &path;
  }
  return nullptr;
}

std::size_t RecordCount(const SpatialPathSet& set) {
  std::size_t n = 0;
  for (const auto& entry : set) n += entry.second.size();
  return n;
}

double Distance(const Vec3& a, const Vec3& b) {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
  return std::sqrt(sum);
}

// The direct path of an omnidirectional source of unit energy, in free air, weakened by gain.
void ExpectDirectGains(const SpatialPathResponse& path, double distance, double gain) {
  for (int b = 0; b < kBands; ++b) {
    const double expected = gain * std::exp(-distance * kAirPerMetre[b]);
    EXPECT_NEAR(path.bandGains[b], expected, expected * kGainRelative + kGainAbsolute) << "band " << b;
  }
}

// The wall reflections the render step should have published for a source, given the input gain: the
// builder is linear in it, so the records built here at input gain 1 are scaled by hand.
void ExpectReflections(Rig& rig, const SpatialPathSet& set, const DirectiveSoundSource& source, const Vec3& listener,
                       const Vec3& position, double inputGain) {
  std::vector<SpatialPathResponse> reference;
  AddShoeboxReflectionResponses(rig.Room(), listener.data(), position.data(), source.GetSize(), 1.0f, source, reference);
  std::size_t published = 0;
  for (int k = 0; k < kWalls; ++k) published += FindPath(set, source.GetId(), source.GetId() + (k + 1) * kWallStep) ? 1 : 0;
  EXPECT_EQ(published, reference.size());
  ASSERT_TRUE(std::any_of(reference.begin(), reference.end(), [](const auto& p) { return p.bandGains[0] > 0.0f; }))
      << "no reflection carries energy: nothing to compare";
  for (const SpatialPathResponse& expected : reference) {
    const SpatialPathResponse* path = FindPath(set, source.GetId(), expected.pathId);
    ASSERT_NE(path, nullptr) << "path " << expected.pathId;
    EXPECT_FLOAT_EQ(path->distance, expected.distance);
    for (int b = 0; b < kBands; ++b) {
      const double want = inputGain * expected.bandGains[b];
      EXPECT_NEAR(path->bandGains[b], want, want * kGainRelative + kGainAbsolute) << "path " << expected.pathId;
    }
  }
}

bool AllFinite(const SpatialPathSet& set) {
  for (const auto& entry : set) {
    for (const SpatialPathResponse& p : entry.second) {
      const float values[] = {p.distance, p.bandGains[0], p.bandGains[1], p.bandGains[2], p.bandGains[3],
                              p.direction[0], p.direction[1], p.direction[2], p.attenuation, p.spreadDeg};
      if (!std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); })) return false;
    }
  }
  return true;
}

const Vec3 kSourceBehindWalls = {0.3f, 0.2f, -4.0f};
const Vec3 kListenerBeforeWalls = {0.3f, 0.2f, 4.0f};
constexpr int kSourceId = 7;

// ---- Render step: direct path ------------------------------------------------------------------------

TEST(ShoeboxApproximativeIntegratorRender, FirstStepPublishesNothingAndAFreePathFollowsFromTheSecond) {
  Rig rig({.occlusion = SpyTracer::Occlusion::Always});
  rig.PlaceListener(kListenerBeforeWalls);
  rig.AddSource(kSourceId, kSourceBehindWalls);

  rig.Render();
  EXPECT_TRUE(rig.TakePaths().empty());

  rig.Render();
  const SpatialPathResponse* direct = FindPath(rig.TakePaths(), kSourceId, kSourceId);
  ASSERT_NE(direct, nullptr);
  const double distance = Distance(kSourceBehindWalls, kListenerBeforeWalls);
  EXPECT_NEAR(direct->distance, distance, distance * kGainRelative);
  ExpectDirectGains(*direct, distance, 1.0);
}

// Each closed wall is a volume the path enters through one face and leaves through another: it weakens
// the path once, by (1 − scattering) × transmission. The fifth surface blocks the path.
TEST(ShoeboxApproximativeIntegratorRender, ClosedWallsWeakenTheDirectPathOnceEach) {
  constexpr float kScattering = 0.1f;
  constexpr float kTransmission = 0.2f;
  constexpr double kPerWall = (1.0 - kScattering) * kTransmission;  // 0.18
  struct Case {
    std::vector<float> walls;
    std::optional<double> gain;  // none: blocked
  };
  const Case kCases[] = {
      {{0.0f}, kPerWall},
      {{-2.0f, 1.0f}, kPerWall * kPerWall},
      {{-2.0f, 0.0f, 2.0f}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.walls.size() << " walls");
    Rig rig({.occlusion = SpyTracer::Occlusion::Always});
    const auto material = MakeMaterial(0.5f, kScattering, kTransmission);
    for (const float z : c.walls) rig.AddMesh(WallAt(z), material);
    // A room around everything, so that the fitted room has walls whose reflections carry energy.
    rig.AddMesh(Box({-6.0f, -6.0f, -6.0f}, {6.0f, 6.0f, 6.0f}, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
    rig.PlaceListener(kListenerBeforeWalls);
    const DirectiveSoundSource& source = rig.AddSource(kSourceId, kSourceBehindWalls);
    ASSERT_TRUE(rig.RenderUntil([&rig] { return rig.Integrator().GetReverbTimes()[0] > 0.0f; }));
    rig.Render();
    const SpatialPathSet& set = rig.TakePaths();
    if (!c.gain) {
      // Blocked and never visible: nothing at all.
      EXPECT_EQ(set.count(kSourceId), 0u);
      continue;
    }
    const SpatialPathResponse* direct = FindPath(set, kSourceId, kSourceId);
    ASSERT_NE(direct, nullptr);
    ExpectDirectGains(*direct, Distance(kSourceBehindWalls, kListenerBeforeWalls), *c.gain);
    // Not visible to the worker: the reflections carry the trace gain.
    ExpectReflections(rig, set, source, kListenerBeforeWalls, kSourceBehindWalls, *c.gain);
  }
}

// A single face met from behind weakens the path and leaves it inside; the next face, met from the
// front, takes it out again without weakening.
TEST(ShoeboxApproximativeIntegratorRender, AFaceMetFromBehindWeakensOnceForThePair) {
  constexpr float kScattering = 0.25f;
  constexpr float kTransmission = 0.5f;
  Rig rig({.occlusion = SpyTracer::Occlusion::Always});
  const auto material = MakeMaterial(0.5f, kScattering, kTransmission);
  // Two quads whose normals point at the space between them: the path from the source meets the first
  // from behind and the second from the front.
  MeshData pair;
  AppendQuad(pair, {-5.0f, -5.0f, -1.0f}, {10.0f, 0.0f, 0.0f}, {0.0f, 10.0f, 0.0f});  // normal +z
  AppendQuad(pair, {-5.0f, -5.0f, 1.0f}, {0.0f, 10.0f, 0.0f}, {10.0f, 0.0f, 0.0f});   // normal −z
  rig.AddMesh(pair, material);
  rig.PlaceListener(kListenerBeforeWalls);
  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  rig.Render();
  const SpatialPathResponse* direct = FindPath(rig.TakePaths(), kSourceId, kSourceId);
  ASSERT_NE(direct, nullptr);
  ExpectDirectGains(*direct, Distance(kSourceBehindWalls, kListenerBeforeWalls), (1.0 - kScattering) * kTransmission);
}

// A source gets its direct path only when its path was clear in this step and in the previous one.
TEST(ShoeboxApproximativeIntegratorRender, DirectPathNeedsTwoClearStepsInARow) {
  struct Case {
    std::vector<bool> clear;
    std::vector<bool> direct;
  };
  const Case kCases[] = {
      {{true, true, false, true, true}, {false, true, false, false, true}},
      {{false, true, true, true}, {false, false, true, true}},
      {{true, false, true, false, true}, {false, false, false, false, false}},
  };
  for (const Case& c : kCases) {
    Rig rig({.occlusion = SpyTracer::Occlusion::Always});
    const int wall = rig.AddMesh(WallAt(0.0f), MakeMaterial(0.5f, 0.0f, 0.0f));
    rig.PlaceListener(kListenerBeforeWalls);
    rig.AddSource(kSourceId, kSourceBehindWalls);
    for (std::size_t step = 0; step < c.clear.size(); ++step) {
      rig.SetMeshEnabled(wall, !c.clear[step]);
      rig.Render();
      EXPECT_EQ(FindPath(rig.TakePaths(), kSourceId, kSourceId) != nullptr, c.direct[step]) << "step " << step;
    }
  }
}

TEST(ShoeboxApproximativeIntegratorRender, ASourceThatLeavesAndReturnsStartsOver) {
  Rig rig({.occlusion = SpyTracer::Occlusion::Always});
  rig.PlaceListener(kListenerBeforeWalls);
  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  rig.Render();
  ASSERT_NE(FindPath(rig.TakePaths(), kSourceId, kSourceId), nullptr);

  rig.RemoveSource(kSourceId);
  rig.Render();
  EXPECT_EQ(rig.TakePaths().count(kSourceId), 0u);

  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  EXPECT_EQ(rig.TakePaths().count(kSourceId), 0u) << "the clear step before the removal must not count";
  rig.Render();
  EXPECT_NE(FindPath(rig.TakePaths(), kSourceId, kSourceId), nullptr);

  // Removed and a new source added under the same id between two steps: a new source, which waits for
  // its own two clear steps.
  rig.RemoveSource(kSourceId);
  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  EXPECT_EQ(rig.TakePaths().count(kSourceId), 0u) << "the replaced source's clear steps must not count";
  rig.Render();
  EXPECT_NE(FindPath(rig.TakePaths(), kSourceId, kSourceId), nullptr);
}

// A Material stores host values clamped into [0, 1] (a NaN as a value that carries nothing on), so a
// surface can only weaken the path.
TEST(ShoeboxApproximativeIntegratorRender, MaterialsOutsideTheUnitRangeNeverAmplifyOrBreakThePath) {
  struct Case {
    float scattering;
    float transmission;
    std::optional<double> gain;  // none: blocked
  };
  const Case kCases[] = {
      {-3.0f, 7.0f, 1.0},          {2.0f, 0.5f, std::nullopt},  {0.5f, -2.0f, std::nullopt},
      {kNaN, 0.5f, 0.5},           {0.1f, kNaN, std::nullopt},  {0.1f, kInfinity, 0.9},
      {-kInfinity, 0.2f, 0.2},     {0.0f, 0.0f, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "scattering " << c.scattering << ", transmission " << c.transmission);
    Rig rig({.occlusion = SpyTracer::Occlusion::Always});
    rig.AddMesh(WallAt(0.0f), MakeMaterial(0.5f, c.scattering, c.transmission));
    rig.PlaceListener(kListenerBeforeWalls);
    rig.AddSource(kSourceId, kSourceBehindWalls);
    rig.Render();
    rig.Render();
    const SpatialPathSet& set = rig.TakePaths();
    EXPECT_TRUE(AllFinite(set));
    const SpatialPathResponse* direct = FindPath(set, kSourceId, kSourceId);
    ASSERT_EQ(direct != nullptr, c.gain.has_value());
    if (direct) ExpectDirectGains(*direct, Distance(kSourceBehindWalls, kListenerBeforeWalls), *c.gain);
  }
}

const Vec3 kRoomLow = {-4.0f, -1.5f, -5.0f};
const Vec3 kRoomHigh = {4.0f, 1.5f, 5.0f};
const Vec3 kListenerInRoom = {0.7f, 0.3f, 2.1f};

// Whether the room the last render step used is the box [low, high].
bool RoomIsBox(Rig& rig, const Vec3& low, const Vec3& high) {
  const ShoeboxRoomProperties& room = rig.Room();
  for (int a = 0; a < 3; ++a) {
    if (std::fabs(room.centre[a] - 0.5f * (low[a] + high[a])) > kRoomFitTolerance) return false;
    if (std::fabs(room.dimensions[a] - (high[a] - low[a])) > kRoomFitTolerance) return false;
  }
  return true;
}

// Renders until the worker has fitted the box room [kRoomLow, kRoomHigh] and the render step uses it.
bool WaitForFittedRoom(Rig& rig) {
  return rig.RenderUntil([&rig] { return RoomIsBox(rig, kRoomLow, kRoomHigh); });
}

float Throwing(float, float, float) { throw std::runtime_error("host attenuation failed"); }

// A host function that throws reaches the caller of the render step; once it behaves, the next step
// publishes as usual.
TEST(ShoeboxApproximativeIntegratorRender, AThrowingHostAttenuationReachesTheCaller) {
  struct Case {
    const char* name;
    void (*install)(DirectiveSoundSource&, AttenuationFunction);
  };
  const Case kCases[] = {
      {"direct", [](DirectiveSoundSource& s, AttenuationFunction f) { s.SetDirectAttenuation(f); }},
      {"reflection", [](DirectiveSoundSource& s, AttenuationFunction f) { s.SetReflectionAttenuation(f); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig({.occlusion = SpyTracer::Occlusion::Always});
    rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
    rig.PlaceListener(kListenerInRoom);
    DirectiveSoundSource& source = rig.AddSource(kSourceId, {-1.0f, 0.0f, -2.0f});
    // A fitted room around both ends, so that every reflection is built and its function called.
    ASSERT_TRUE(WaitForFittedRoom(rig));
    c.install(source, Throwing);
    EXPECT_THROW(rig.Render(), std::runtime_error);
    c.install(source, DefaultDistanceAttenuation);
    rig.Render();
    EXPECT_NE(FindPath(rig.TakePaths(), kSourceId, kSourceId), nullptr);
  }
}

// ---- Render step: reflections, sort, cut, publication ------------------------------------------------

// A partition that does not reach the ceiling hides the source from the listener; points near the
// ceiling see both, so the worker finds it visible and its six reflections carry their full energy
// although its direct path is blocked. A source shut in a closed box is never visible.
TEST(ShoeboxApproximativeIntegratorRender, AVisibleSourceGetsSixFullReflectionsWithoutADirectPath) {
  static constexpr int kHidden = 3;
  static constexpr int kShutIn = 4;
  const Vec3 hiddenAt = {-0.6f, -0.4f, -3.2f};
  const Vec3 shutInAt = {2.5f, -0.5f, -3.5f};
  Rig rig;
  const auto opaque = MakeMaterial(0.4f, 0.2f, 0.0f);
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
  rig.AddMesh(Box({-3.0f, -1.5f, -1.05f}, {3.0f, 0.5f, -0.95f}, Facing::Outward), opaque);
  rig.AddMesh(Box({2.0f, -1.0f, -4.0f}, {3.0f, 0.0f, -3.0f}, Facing::Outward), opaque);
  rig.PlaceListener(kListenerInRoom);
  const DirectiveSoundSource& hidden = rig.AddSource(kHidden, hiddenAt);
  rig.AddSource(kShutIn, shutInAt);

  ASSERT_TRUE(rig.RenderUntil(
      [&rig] { return RoomIsBox(rig, kRoomLow, kRoomHigh) && rig.TakePaths().count(kHidden) != 0; }));
  const SpatialPathSet& set = rig.TakePaths();
  EXPECT_EQ(FindPath(set, kHidden, kHidden), nullptr);
  ASSERT_EQ(set.at(kHidden).size(), static_cast<std::size_t>(kWalls));
  ExpectReflections(rig, set, hidden, kListenerInRoom, hiddenAt, 1.0);
  EXPECT_EQ(set.count(kShutIn), 0u);
  EXPECT_FALSE(rig.Integrator().WorkerFailed());
}

// Twenty sources with a direct path and six reflections each, cut to 100: the published records are
// the 100 strongest of all 140, grouped by source with each source's strongest first; a source left
// without records has no entry.
TEST(ShoeboxApproximativeIntegratorRender, PublishesTheStrongestPathsOverAllSourcesCutToTheMaximum) {
  constexpr int kSources = 20;
  constexpr std::size_t kMaxPaths = 100;
  Rig rig({.maxPathResponses = kMaxPaths});
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
  rig.PlaceListener(kListenerInRoom);
  std::vector<Vec3> positions;
  std::vector<const DirectiveSoundSource*> sources;
  for (int i = 0; i < kSources; ++i) {
    const float t = static_cast<float>(i) / kSources;
    positions.push_back({-3.5f + 7.0f * t, -1.0f + 2.0f * t, -4.5f + 5.0f * t * t});
    sources.push_back(&rig.AddSource(i, positions.back()));
  }
  ASSERT_TRUE(WaitForFittedRoom(rig));
  const SpatialPathSet& set = rig.TakePaths();

  // Every source stands in the open room: a direct path of gain 1 and reflections of input gain 1.
  std::vector<SpatialPathResponse> all;
  for (int i = 0; i < kSources; ++i) {
    AddDirectPathResponse(kListenerInRoom.data(), positions[i].data(), 0.0f, 1.0f, *sources[i], all);
    AddShoeboxReflectionResponses(rig.Room(), kListenerInRoom.data(), positions[i].data(), 0.0f, 1.0f, *sources[i],
                                  all);
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSources * (1 + kWalls)));
  std::partial_sort(all.begin(), all.begin() + kMaxPaths, all.end(),
                    [](const auto& a, const auto& b) { return PathResponseKey(a) > PathResponseKey(b); });
  std::map<std::int32_t, std::vector<std::int32_t>> expected;
  for (std::size_t i = 0; i < kMaxPaths; ++i) expected[all[i].sourceId].push_back(all[i].pathId);

  std::map<std::int32_t, std::vector<std::int32_t>> published;
  for (const auto& [id, paths] : set) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i].sourceId, id);
      published[id].push_back(paths[i].pathId);
      if (i > 0) {
        EXPECT_GE(PathResponseKey(paths[i - 1]), PathResponseKey(paths[i])) << "source " << id;
      }
    }
  }
  for (auto* ids : {&expected, &published}) {
    for (auto& entry : *ids) std::sort(entry.second.begin(), entry.second.end());
  }
  EXPECT_EQ(published, expected);
}

// The path count is the number of records in the sets the audio thread took, over both chains, and does
// not run ahead to a set it has not taken yet.
TEST(ShoeboxApproximativeIntegratorRender, CountsThePathsTheAudioThreadTookOverBothChains) {
  for (const bool foa : {false, true}) {
    SCOPED_TRACE(foa ? "first-order variant" : "mono variant");
    Rig rig({.foaReverb = foa});
    rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
    rig.PlaceListener(kListenerInRoom);
    rig.AddSource(1, {-1.0f, 0.0f, -2.0f});
    rig.AddSource(2, {2.0f, 0.5f, -1.0f});
    EXPECT_EQ(rig.Integrator().GetReflectionPathSwapChain() != nullptr, foa);
    ASSERT_TRUE(WaitForFittedRoom(rig));
    rig.Render();
    EXPECT_EQ(rig.Integrator().CountPathResponses(), 0) << "nothing taken yet";

    std::size_t taken = RecordCount(rig.TakePaths());
    if (foa) {
      const SpatialPathSet& reflections = rig.TakeReflectionPaths();
      taken += RecordCount(reflections);
      for (const auto& [id, paths] : rig.TakePaths()) {
        for (const SpatialPathResponse& p : paths) EXPECT_EQ(p.pathId, id) << "only direct paths in the first set";
      }
      for (const auto& [id, paths] : reflections) {
        for (const SpatialPathResponse& p : paths) EXPECT_NE(p.pathId, id) << "only reflections in the second set";
      }
    }
    EXPECT_EQ(taken, 2u * (1 + kWalls));
    EXPECT_EQ(rig.Integrator().CountPathResponses(), static_cast<std::int32_t>(taken));

    rig.RemoveSource(2);
    rig.Render();
    EXPECT_EQ(rig.Integrator().CountPathResponses(), static_cast<std::int32_t>(taken)) << "the new set is not taken";
    rig.TakePaths();
    if (foa) rig.TakeReflectionPaths();
    EXPECT_EQ(rig.Integrator().CountPathResponses(), 1 + kWalls);
  }
}

TEST(ShoeboxApproximativeIntegratorRender, FirstOrderVariantFirstStepPublishesBothSetsEmpty) {
  Rig rig({.foaReverb = true, .occlusion = SpyTracer::Occlusion::Always});
  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  EXPECT_TRUE(rig.TakePaths().empty());
  EXPECT_TRUE(rig.TakeReflectionPaths().empty());
  EXPECT_EQ(rig.Integrator().CountPathResponses(), 0);
}

// ---- Worker ------------------------------------------------------------------------------------------

constexpr std::uint32_t kFewRays = 16;

std::vector<Milliseconds> PassSpacings(const SpyTracer& spy) {
  const std::vector<Clock::time_point> starts = spy.PassStarts();
  std::vector<Milliseconds> spacings;
  for (std::size_t i = 1; i < starts.size(); ++i) spacings.push_back(starts[i] - starts[i - 1]);
  return spacings;
}

// ---- Render step: what a step keeps of the one before ---------------------------------------------

// A host law whose answers the test changes between steps, counting its calls.
std::atomic<int> gHostLawCalls{0};
std::atomic<float> gHostLawScale{1.0f};
float ScaledHostLaw(float distance, float minDistance, float maxDistance) {
  gHostLawCalls.fetch_add(1);
  return gHostLawScale.load() * DefaultDistanceAttenuation(distance, minDistance, maxDistance);
}

// Every field of two records, bit for bit.
void ExpectSameRecord(const SpatialPathResponse& got, const SpatialPathResponse& want) {
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  EXPECT_EQ(got.sourceId, want.sourceId);
  EXPECT_EQ(got.pathId, want.pathId);
  EXPECT_EQ(got.bandZeroOnly, want.bandZeroOnly);
  const std::pair<const char*, std::pair<float, float>> fields[] = {
      {"distance", {got.distance, want.distance}},
      {"directDistance", {got.directDistance, want.directDistance}},
      {"bandGains[0]", {got.bandGains[0], want.bandGains[0]}},
      {"bandGains[1]", {got.bandGains[1], want.bandGains[1]}},
      {"bandGains[2]", {got.bandGains[2], want.bandGains[2]}},
      {"bandGains[3]", {got.bandGains[3], want.bandGains[3]}},
      {"direction[0]", {got.direction[0], want.direction[0]}},
      {"direction[1]", {got.direction[1], want.direction[1]}},
      {"direction[2]", {got.direction[2], want.direction[2]}},
      {"energyScale", {got.energyScale, want.energyScale}},
      {"spreadDeg", {got.spreadDeg, want.spreadDeg}},
      {"attenuation", {got.attenuation, want.attenuation}},
      {"sourceGain", {got.sourceGain, want.sourceGain}},
      {"roomGain", {got.roomGain, want.roomGain}},
      {"lateGain", {got.lateGain, want.lateGain}},
  };
  for (const auto& [name, values] : fields) {
    EXPECT_EQ(bits(values.first), bits(values.second)) << name << " of path " << want.pathId << ": " << values.first
                                                       << " against " << values.second;
  }
}

void ExpectSameSet(const SpatialPathSet& got, const SpatialPathSet& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, paths] : want) {
    const auto entry = got.find(id);
    ASSERT_NE(entry, got.end()) << "source " << id;
    ASSERT_EQ(entry->second.size(), paths.size()) << "source " << id;
    for (std::size_t i = 0; i < paths.size(); ++i) ExpectSameRecord(entry->second[i], paths[i]);
  }
}

// What a render step builds when it builds every source afresh, written out from the builders for a
// scene whose only occluder is one closed wall across z = kWallZ: a path that crosses it carries the
// wall's pass factor, one that does not carries 1. The worker sees no source (occlusion forced), so only
// sources with a direct path get reflections, at their trace gain.
class FreshBuild {
 public:
  static constexpr float kWallZ = 0.0f;

  FreshBuild(std::uint64_t maxPaths, bool foa) : maxPaths_(maxPaths), foa_(foa) {}

  void Step(Rig& rig, const Material* wall) {
    Vec3 listener;
    rig.GetListener().GetPosition(listener.data());
    std::vector<SpatialPathResponse> paths;
    std::vector<SpatialPathResponse> walls;
    std::map<std::int32_t, const DirectiveSoundSource*> present;
    for (const auto& [id, source] : rig.Sources()) {
      present[id] = source.get();
      Vec3 position;
      source->GetPosition(position.data());
      const bool crosses = wall != nullptr && (position[2] < kWallZ) != (listener[2] < kWallZ);
      const float gain = crosses ? 1.0f * ((1.0f - wall->GetScattering()) * wall->GetTransmission()) : 1.0f;
      const bool clear = gain > 1e-6f;
      const bool wasClear = clear_.contains(id) && owners_[id] == source.get() && clear_[id];
      clear_[id] = clear;
      if (!(clear && wasClear)) continue;
      const std::size_t firstPath = paths.size();
      const std::size_t firstWall = walls.size();
      AddDirectPathResponse(listener.data(), position.data(), source->GetSize(), gain, *source, paths);
      if (foa_) {
        AddShoeboxReflectionResponsesFOA(rig.Room(), listener.data(), position.data(), source->GetSize(), gain,
                                         *source, walls);
      } else {
        AddShoeboxReflectionResponses(rig.Room(), listener.data(), position.data(), source->GetSize(), gain, *source,
                                      paths);
      }
      SetLateSendGain(rig.Integrator().GetLateField(), listener.data(), position.data(), gain, *source,
                      paths.data() + firstPath, paths.data() + paths.size(), walls.data() + firstWall,
                      walls.data() + walls.size());
    }
    std::erase_if(clear_, [&](const auto& entry) { return !present.contains(entry.first); });
    owners_.clear();
    for (const auto& [id, source] : present) owners_[id] = source;
    paths_ = Group(paths);
    walls_ = Group(walls);
  }

  const SpatialPathSet& Paths() const { return paths_; }
  const SpatialPathSet& Walls() const { return walls_; }

 private:
  SpatialPathSet Group(std::vector<SpatialPathResponse>& list) {
    KeepStrongestPathResponses(list, maxPaths_, ranking_);
    SpatialPathSet set;
    for (const SpatialPathResponse& path : list) set[path.sourceId].push_back(path);
    return set;
  }

  std::uint64_t maxPaths_;
  bool foa_;
  PathRanking ranking_;
  std::map<std::int32_t, bool> clear_;
  std::map<std::int32_t, const DirectiveSoundSource*> owners_;
  SpatialPathSet paths_;
  SpatialPathSet walls_;
};

// A scene through many steps, most sources still and some moving, the listener moving, the worker
// refitting the room as it goes, sources added, removed and replaced, a gain, the wall's material and the
// wall itself changed, a host law whose answers change: every published set is the one a fresh build of
// every source gives, field by field and bit for bit, and the host law is asked exactly as often.
TEST(ShoeboxApproximativeIntegratorRender, KeepingUnchangedSourcesPublishesWhatAFreshBuildDoes) {
  constexpr int kSteps = 48;
  constexpr int kSources = 12;
  // Fewer than the 7 records of every source, so the cut over all sources matters.
  constexpr std::uint64_t kMaxPaths = 40;
  constexpr int kLateSource = 40;
  constexpr auto kBetweenSteps = std::chrono::milliseconds(4);
  enum class Event { None, MoveListener, AddSource, RemoveSource, ReplaceSource, SetGain, CloseWall, OpenWall,
                     RemoveWall, ScaleHostLaw };
  struct Scheduled {
    int step;
    Event event;
  };
  const Scheduled kEvents[] = {
      {6, Event::MoveListener}, {9, Event::AddSource},   {12, Event::SetGain},      {15, Event::CloseWall},
      {18, Event::OpenWall},    {21, Event::ScaleHostLaw}, {24, Event::RemoveSource}, {27, Event::ReplaceSource},
      {30, Event::MoveListener}, {33, Event::ScaleHostLaw}, {36, Event::RemoveWall},  {40, Event::MoveListener},
  };
  for (const bool foa : {false, true}) {
    SCOPED_TRACE(foa ? "first-order variant" : "mono variant");
    Rig rig({.maxPathResponses = kMaxPaths, .foaReverb = foa, .occlusion = SpyTracer::Occlusion::Always});
    const auto wallMaterial = MakeMaterial(0.5f, 0.1f, 0.4f);
    int wall = rig.AddMesh(WallAt(FreshBuild::kWallZ), wallMaterial);
    rig.AddMesh(Box({-6.0f, -4.0f, -6.0f}, {6.0f, 4.0f, 6.0f}, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
    rig.PlaceListener({0.5f, 0.2f, 2.5f});
    std::vector<Vec3> places;
    for (int i = 0; i < kSources; ++i) {
      const float side = i % 3 == 0 ? -1.0f : 1.0f;  // a third behind the wall
      places.push_back({-3.0f + 0.5f * static_cast<float>(i), 0.1f * static_cast<float>(i % 4) - 0.2f,
                        side * (1.0f + 0.3f * static_cast<float>(i % 5))});
      DirectiveSoundSource& source = rig.AddSource(i, places.back());
      source.SetSize(0.05f * static_cast<float>(i % 3));
      if (i % 4 == 1) {
        source.SetDirectAttenuation(ScaledHostLaw);
        source.SetReflectionAttenuation(ScaledHostLaw);
      }
    }
    FreshBuild fresh(kMaxPaths, foa);
    const Material* occluder = wallMaterial.get();
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      for (const Scheduled& scheduled : kEvents) {
        if (scheduled.step != step) continue;
        switch (scheduled.event) {
          case Event::MoveListener: rig.PlaceListener({0.5f - 0.1f * static_cast<float>(step % 7), 0.2f, 2.0f}); break;
          case Event::AddSource: rig.AddSource(kLateSource, {1.5f, 0.0f, 1.5f}); break;
          case Event::RemoveSource: rig.RemoveSource(3); break;
          case Event::ReplaceSource:
            rig.RemoveSource(5);
            rig.AddSource(5, places[5]);
            break;
          case Event::SetGain: rig.Sources().at(2)->SetGain(0.5f); break;
          case Event::CloseWall: wallMaterial->SetTransmission(0.0f); break;
          case Event::OpenWall: wallMaterial->SetTransmission(0.7f); break;
          case Event::RemoveWall:
            rig.RemoveMesh(wall);
            occluder = nullptr;
            break;
          case Event::ScaleHostLaw: gHostLawScale.store(gHostLawScale.load() * 0.5f); break;
          case Event::None: break;
        }
      }
      // Two sources move in two steps of every four, one every third step; the rest stay, and some steps
      // change nothing at all.
      if (step % 4 < 2) {
        for (const int moving : {1, 4}) {
          const Vec3& p = places[static_cast<std::size_t>(moving)];
          rig.Sources().at(moving)->SetPosition(p[0] + 0.05f * static_cast<float>(step), p[1], p[2]);
        }
      }
      if (step % 3 == 0) rig.Sources().at(7)->SetPosition(places[7][0], places[7][1] + 0.01f * step, places[7][2]);

      const int callsBefore = gHostLawCalls.load();
      rig.Render();
      const int renderCalls = gHostLawCalls.load() - callsBefore;
      fresh.Step(rig, occluder);
      EXPECT_EQ(renderCalls, gHostLawCalls.load() - callsBefore - renderCalls) << "host law calls";
      ExpectSameSet(rig.TakePaths(), fresh.Paths());
      if (foa) ExpectSameSet(rig.TakeReflectionPaths(), fresh.Walls());
      std::this_thread::sleep_for(kBetweenSteps);
    }
    EXPECT_GT(rig.Integrator().GetRoomsTaken(), 1u) << "the worker never refitted the room during the run";
    gHostLawScale.store(1.0f);
  }
}

// With the worker held (no new room, no new flags), a step after which nothing changed builds and traces
// nothing; each change rebuilds the sources it reaches and traces again only where the trace's own
// inputs changed.
TEST(ShoeboxApproximativeIntegratorRender, AStepRebuildsOnlyWhatChanged) {
  constexpr int kSources = 6;
  enum class Change { Nothing, MoveOne, GainOfOne, WallMaterial, MoveListener, AddMesh };
  struct Case {
    const char* name;
    Change change;
    std::size_t rebuilt;
    std::size_t traced;
  };
  // Sources 0 and 3 stand behind the wall; the listener in front of it.
  const Case kCases[] = {
      {"nothing", Change::Nothing, 0, 0},
      {"one source moves", Change::MoveOne, 1, 1},
      {"one source's gain", Change::GainOfOne, 1, 0},
      {"the wall's transmission", Change::WallMaterial, 2, 2},
      {"the listener moves", Change::MoveListener, kSources, kSources},
      {"a mesh is added", Change::AddMesh, 0, kSources},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig({.occlusion = SpyTracer::Occlusion::Always});
    const auto wallMaterial = MakeMaterial(0.5f, 0.1f, 0.4f);
    rig.AddMesh(WallAt(0.0f), wallMaterial);
    rig.PlaceListener({0.5f, 0.2f, 2.5f});
    for (int i = 0; i < kSources; ++i) {
      rig.AddSource(i, {-2.0f + 0.7f * static_cast<float>(i), 0.0f, i % 3 == 0 ? -1.5f : 1.5f});
    }
    rig.Render();
    const int held = rig.Spy().PassesStarted();
    rig.Spy().HoldPass(held);
    ASSERT_TRUE(rig.RenderUntil([&rig, held] { return rig.Spy().PassesStarted() > held; }));
    ASSERT_TRUE(rig.Spy().WaitUntilHeld());
    // Whatever the worker published before it was held is taken here.
    rig.Render();
    rig.Render();
    switch (c.change) {
      case Change::Nothing: break;
      case Change::MoveOne: rig.Sources().at(1)->SetPosition(-1.0f, 0.5f, 1.5f); break;
      case Change::GainOfOne: rig.Sources().at(2)->SetGain(0.25f); break;
      case Change::WallMaterial: wallMaterial->SetTransmission(0.3f); break;
      case Change::MoveListener: rig.PlaceListener({0.4f, 0.2f, 2.5f}); break;
      case Change::AddMesh: rig.AddMesh(WallAt(4.0f), wallMaterial); break;
    }
    rig.Render();
    EXPECT_EQ(rig.Integrator().GetSourcesRebuilt(), c.rebuilt);
    EXPECT_EQ(rig.Integrator().GetTracesRun(), c.traced);
    rig.Spy().Release();
  }
}

// The first pass runs at once, the second on the first step's request; requests made while a pass
// runs give one further pass however many there are, and without a request the worker stays idle.
TEST(ShoeboxApproximativeIntegratorWorker, RequestsDuringAPassGiveOnePassAndNoneGiveNone) {
  Rig rig({.raysPerPass = kFewRays});
  rig.Spy().HoldPass(1);
  rig.Render();
  ASSERT_TRUE(rig.Spy().WaitUntilHeld());
  rig.Render();
  rig.Render();
  rig.Spy().Release();
  ASSERT_TRUE(WaitFor([&rig] { return rig.Spy().PassesStarted() >= 3; }));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_EQ(rig.Spy().PassesStarted(), 3);

  rig.Render();
  ASSERT_TRUE(WaitFor([&rig] { return rig.Spy().PassesStarted() >= 4; }));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_EQ(rig.Spy().PassesStarted(), 4);
}

TEST(ShoeboxApproximativeIntegratorWorker, PassesStartAtLeastAPeriodApartUnderConstantRequests) {
  constexpr int kPasses = 8;
  Rig rig({.raysPerPass = kFewRays});
  while (rig.Spy().PassesStarted() < kPasses) {
    rig.Render();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const Milliseconds spacing : PassSpacings(rig.Spy())) EXPECT_GE(spacing, kPassPeriod - kClockJitter);
}

TEST(ShoeboxApproximativeIntegratorWorker, TeardownWaitsForThePassInProgressAndAtMostOnePeriodMore) {
  struct Case {
    const char* name;
    bool render;
    Milliseconds hold;  // how long the worker is held in its second pass; 0: not held
  };
  const Case kCases[] = {
      {"never rendered", false, Milliseconds(0)},
      {"idle", true, Milliseconds(0)},
      {"inside a pass", true, Milliseconds(60)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig({.raysPerPass = kFewRays});
    const bool held = c.hold.count() > 0;
    if (held) rig.Spy().HoldPass(1);
    if (c.render) rig.Render();
    if (held) {
      ASSERT_TRUE(rig.Spy().WaitUntilHeld());
    } else if (c.render) {
      ASSERT_TRUE(WaitFor([&rig] { return rig.Spy().PassesStarted() >= 2; }));
    }
    const int passesBefore = rig.Spy().PassesStarted();

    // Taken before the releaser starts its wait, so the pass cannot be released before the clock runs.
    const Clock::time_point start = Clock::now();
    std::thread releaser;
    if (held) {
      releaser = std::thread([&rig, &c] {
        std::this_thread::sleep_for(c.hold);
        rig.Spy().Release();
      });
    }
    rig.DestroyIntegrator();
    const Milliseconds took = Clock::now() - start;
    if (releaser.joinable()) releaser.join();

    EXPECT_GE(took, c.hold);
    EXPECT_LE(took, c.hold + (c.render ? kPassPeriod : Milliseconds(0)) + kSchedulingSlack);
    EXPECT_EQ(rig.Spy().PassesStarted(), passesBefore) << "no pass after the stop";
  }
}

// A worker that fails stops its passes and says so, and the render step goes on without it; the next
// render step starts a new worker, and a failed worker is joined at once at teardown.
TEST(ShoeboxApproximativeIntegratorWorker, AFailedWorkerIsRestartedByTheNextRenderAndJoinedAtOnce) {
  Rig rig({.raysPerPass = kFewRays});
  rig.Spy().FailPass(1);
  rig.AddSource(kSourceId, kSourceBehindWalls);
  rig.Render();
  ASSERT_TRUE(WaitFor([&rig] { return rig.Integrator().WorkerFailed(); }));
  std::this_thread::sleep_for(kQuietWindow);
  EXPECT_EQ(rig.Spy().PassesStarted(), 2) << "no pass until a render step restarts the worker";

  rig.Spy().FailPass(2);
  rig.Render();
  EXPECT_NE(FindPath(rig.TakePaths(), kSourceId, kSourceId), nullptr);
  ASSERT_TRUE(WaitFor([&rig] { return rig.Spy().PassesStarted() == 3 && rig.Integrator().WorkerFailed(); }));

  const Clock::time_point start = Clock::now();
  rig.DestroyIntegrator();
  EXPECT_LE(Milliseconds(Clock::now() - start), kSchedulingSlack);
}

// A listener standing off-centre in a closed box room: the room that the worker publishes settles on
// the box, with the box's material on every wall, and the render step's reverberation times are those
// of that box.
TEST(ShoeboxApproximativeIntegratorWorker, FittedRoomSettlesOnTheBoxTheListenerStandsIn) {
  constexpr float kAbsorption = 0.3f;
  constexpr float kScattering = 0.4f;
  Rig rig;
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(kAbsorption, kScattering, 0.0f));
  rig.PlaceListener(kListenerInRoom);

  ASSERT_TRUE(WaitForFittedRoom(rig));

  ShoeboxRoomProperties box;
  for (int a = 0; a < 3; ++a) box.dimensions[a] = kRoomHigh[a] - kRoomLow[a];
  for (Material& wall : box.walls) wall = Material(kAbsorption, kScattering, 0.0f);
  const ShoeboxRoomProperties& room = rig.Room();
  for (int k = 0; k < kWalls; ++k) {
    for (const float a : room.walls[k].GetAbsorption()) EXPECT_NEAR(a, kAbsorption, kMaterialMeanTolerance) << "wall " << k;
    EXPECT_NEAR(room.walls[k].GetScattering(), kScattering, kMaterialMeanTolerance) << "wall " << k;
  }
  float expectedTimes[kBands];
  ComputeShoeboxReverbTimes(box, expectedTimes);
  for (int b = 0; b < kBands; ++b) {
    EXPECT_NEAR(rig.Integrator().GetReverbTimes()[b], expectedTimes[b], expectedTimes[b] * kReverbTimeRelative);
  }
}

TEST(ShoeboxApproximativeIntegratorWorker, StruckMaterialsOutsideTheUnitRangeGiveAFiniteRoom) {
  Rig rig;
  const float absorption[4] = {-1.0f, 5.0f, kNaN, kInfinity};
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), std::make_shared<Material>(absorption, 3.0f, -2.0f));
  rig.PlaceListener(kListenerInRoom);
  rig.AddSource(kSourceId, {-1.0f, 0.0f, -2.0f});
  ASSERT_TRUE(WaitForFittedRoom(rig));
  rig.Render();
  for (int b = 0; b < kBands; ++b) EXPECT_TRUE(std::isfinite(rig.Integrator().GetReverbTimes()[b]));
  for (const Material& wall : rig.Room().walls) {
    for (const float a : wall.GetAbsorption()) EXPECT_TRUE(std::isfinite(a));
  }
  const SpatialPathSet& set = rig.TakePaths();
  EXPECT_NE(set.count(kSourceId), 0u);
  EXPECT_TRUE(AllFinite(set));
}

// In a bare box every pick sees the source and the listener, so the source's set fills in its first pass.
// From then on a pass asks each pick about the listener once and each cached point about the source and
// (unless it is a pick) the listener, and no fresh pick about the source: at most 60 + 2 × 12 rays, where
// testing every pick against both ends for the source would take 144.
TEST(ShoeboxApproximativeIntegratorWorker, ASourceWithAFullSetTriesNoFreshPicks) {
  constexpr std::size_t kMostRaysOnceFull = 60 + 2 * 12;
  constexpr std::size_t kSettledPasses = 4;
  Rig rig;
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
  rig.PlaceListener(kListenerInRoom);
  rig.AddSource(kSourceId, {-1.0f, 0.0f, -2.0f});
  ASSERT_TRUE(rig.RenderUntil([&rig] { return rig.Spy().PassesStarted() > static_cast<int>(kSettledPasses) + 2; }));
  const std::vector<std::size_t> rays = rig.Spy().RaysPerPass();
  // The last pass may still be running; the passes after the first two have a full set to start with.
  for (std::size_t pass = 2; pass + 1 < rays.size(); ++pass) EXPECT_LE(rays[pass], kMostRaysOnceFull) << "pass " << pass;
  EXPECT_NE(rig.TakePaths().count(kSourceId), 0u);
}

// More sources behind a partition than a pass can probe in its time when every query is slow: each pass
// stops early (fewer batches than sources) and goes on where the last stopped, so every source is seen in
// turn and gets its reflections.
TEST(ShoeboxApproximativeIntegratorWorker, SourcesAPassCannotReachAreProbedInTheNextPasses) {
  constexpr int kSources = 150;
  constexpr auto kSlowBatch = std::chrono::microseconds(400);
  Rig rig({.maxPathResponses = 7 * kSources});
  rig.Spy().SetBatchDelay(kSlowBatch);
  rig.AddMesh(Box(kRoomLow, kRoomHigh, Facing::Inward), MakeMaterial(0.3f, 0.2f, 0.0f));
  rig.AddMesh(Box({-3.0f, -1.5f, -1.05f}, {3.0f, 0.5f, -0.95f}, Facing::Outward), MakeMaterial(0.4f, 0.2f, 0.0f));
  rig.PlaceListener(kListenerInRoom);
  for (int id = 0; id < kSources; ++id) {
    rig.AddSource(id, {-2.0f + 4.0f * static_cast<float>(id) / kSources, -0.4f, -3.2f});
  }
  ASSERT_TRUE(rig.RenderUntil([&rig] { return rig.TakePaths().size() == static_cast<std::size_t>(kSources); }));
  const std::vector<std::size_t> batches = rig.Spy().BatchesPerPass();
  ASSERT_GE(batches.size(), 2u);
  const std::size_t fewest = *std::min_element(batches.begin(), batches.end() - 1);
  EXPECT_GT(fewest, 0u);
  EXPECT_LT(fewest, static_cast<std::size_t>(kSources));
}

// ---- Probe points ------------------------------------------------------------------------------------

TEST(ShoeboxApproximativeIntegratorProbes, PickIndexStaysBelowTheCandidateCount) {
  struct Case {
    float u;
    std::size_t count;
    std::size_t index;
  };
  const float belowOne = std::nextafter(1.0f, 0.0f);
  const Case kCases[] = {
      {0.0f, 5, 0}, {0.5f, 4, 2}, {0.99f, 100, 99}, {belowOne, 2000, 1999},
      // The generator's draw reaches 1 for its 128 largest outputs.
      {1.0f, 3, 2}, {1.0f, 1, 0}, {1.0f, 2000, 1999},
  };
  for (const Case& c : kCases) EXPECT_EQ(ProbePickIndex(c.u, c.count), c.index) << "u " << c.u << ", n " << c.count;
}

TEST(ShoeboxApproximativeIntegratorProbes, PointsThatCompareEqualHashAlike) {
  const Vector3Hash hash;
  EXPECT_EQ(hash({0.0f, 0.0f, 0.0f}), hash({-0.0f, 0.0f, -0.0f}));
  EXPECT_EQ(hash({1.5f, -0.0f, 2.0f}), hash({1.5f, 0.0f, 2.0f}));
  // The coordinates are folded in order, so permuted points are told apart.
  EXPECT_NE(hash({1.0f, 2.0f, 3.0f}), hash({3.0f, 2.0f, 1.0f}));
  EXPECT_NE(hash({1.0f, 0.0f, 0.0f}), hash({0.0f, 1.0f, 0.0f}));
}

}  // namespace
}  // namespace vantor
