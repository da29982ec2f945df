#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "acoustics/shoebox_approximative_integrator.h"

namespace vantor {
namespace {

// Least time from the start of one pass to the start of the next: bounds the worker's share of a core
// whatever the update rate.
constexpr std::chrono::milliseconds kPassPeriod{20};
// Probe points kept per source.
constexpr std::size_t kMaxProbePointsPerSource = 12;
// Of its 20 ms a pass spends at most about this long probing sources (the cast before it takes a few
// milliseconds at most), beyond the sources every pass probes.
constexpr std::chrono::milliseconds kProbingTime{14};
constexpr std::size_t kSourcesProbedEveryPass = 64;
// Metres off its surface, along the hit normal, at which a probe point (or a bounced ray) starts: the
// tracer's queries start at distance 0, so a point on the surface would be occluded by the surface.
constexpr float kSurfaceOffset = 1e-4f;
constexpr float kNearLimit = 1e-7f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// A miss stands for an open wall placed this far out along its ray.
constexpr float kMissDistance = 1.0f;
// Fit every record, none trimmed.
constexpr float kTrimFraction = 0.0f;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kGoldenRatio = 0x9e3779b9ULL;

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Ray RayBetween(const float from[3], const float to[3]) {
  const float d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  return Ray(from, d, std::sqrt(Dot(d, d)), kNearLimit);
}

std::uint64_t HashCoordinate(float c) {
  std::uint32_t bits = 0;
  if (c != 0.0f) std::memcpy(&bits, &c, sizeof bits);
  std::uint64_t h = kFnvOffset;
  for (int byte = 0; byte < 4; ++byte) h = (h ^ ((bits >> (8 * byte)) & 0xffu)) * kFnvPrime;
  return h;
}

}  // namespace

std::size_t Vector3Hash::operator()(const std::array<float, 3>& v) const noexcept {
  std::uint64_t seed = 0;
  for (const float c : v) seed ^= HashCoordinate(c) + kGoldenRatio + (seed << 6) + (seed >> 2);
  return static_cast<std::size_t>(seed);
}

std::size_t ProbePickIndex(float u, std::size_t count) {
  if (count == 0) return 0;
  const auto index = static_cast<std::size_t>(std::floor(u * static_cast<float>(count)));
  return std::min(index, count - 1);
}

// ---- Thread ------------------------------------------------------------------------------------------

// Nothing may leave the thread (that would end the process): a failure stops the passes and is left in
// workerFailed_ for the context to report.
void ShoeboxApproximativeIntegrator::WorkerThreadEntry(Scene& scene) noexcept {
  try {
    WorkerLoop(scene);
  } catch (...) {
    workerFailed_.store(true);
  }
}

void ShoeboxApproximativeIntegrator::WorkerLoop(Scene& scene) {
  while (!stopRequested_.load()) {
    const auto start = std::chrono::steady_clock::now();
    RunWorkerPass(scene);
    WaitForRequest();
    // A sleep may wake a little early (Windows' timer); a pass never starts before its period is up.
    const auto nextPass = start + kPassPeriod;
    while (std::chrono::steady_clock::now() < nextPass) std::this_thread::sleep_until(nextPass);
  }
}

// Requests do not queue: any number since the last wait give one pass. The stop flag lets the worker
// through as well, so teardown cannot hang on a request that never arrived.
void ShoeboxApproximativeIntegrator::WaitForRequest() {
  std::unique_lock<std::mutex> lock(workSignal_.mutex);
  workSignal_.condition.wait(lock, [this] { return workSignal_.requests >= 1 || stopRequested_.load(); });
  workSignal_.requests = 0;
}

// ---- Pass --------------------------------------------------------------------------------------------

void ShoeboxApproximativeIntegrator::RunWorkerPass(Scene& scene) {
  const auto passStart = std::chrono::steady_clock::now();
  CastRays(scene);
  estimator_->Estimate(rayHits_, kTrimFraction);
  PublishRoom();
  PickProbePoints();

  sourcePositionChain_.AcquireNewest();
  const SourcePositions& positions = sourcePositionChain_.GetSlotAt(-1)[0];
  ProbeSources(positions, passStart, scene);
  VisibilityMap& visibility = *visibilityChain_.BeginPublish();
  visibility.clear();
  for (const auto& [id, position] : positions) visibility[id] = probedVisibility_[id];
  visibilityChain_.EndPublish();

  std::erase_if(probeCache_, [&positions](const auto& entry) { return !positions.contains(entry.first); });
  std::erase_if(probedVisibility_, [&positions](const auto& entry) { return !positions.contains(entry.first); });
  sampler_->Reset();
}

void ShoeboxApproximativeIntegrator::CastRays(Scene& scene) {
  rayHits_.clear();
  float origin[3];
  listener_->GetPosition(origin);
  while (sampler_->HasNext()) {
    const SamplerBase::Direction direction = sampler_->Next();
    CastChain(origin, direction.data(), scene);
  }
}

// The first ray leaves the listener; with bounces left after a front-face hit, the next one leaves the
// hit surface in a direction its Material scatters into.
void ShoeboxApproximativeIntegrator::CastChain(const float listenerPosition[3], const float firstDirection[3],
                                               Scene& scene) {
  float origin[3] = {listenerPosition[0], listenerPosition[1], listenerPosition[2]};
  float direction[3] = {firstDirection[0], firstDirection[1], firstDirection[2]};
  for (std::uint32_t bounce = 0; bounce < bounces_; ++bounce) {
    RayHit record;
    const Ray ray(origin, direction, kInfinity, kNearLimit);
    rayTracer_->Intersect(ray, scene, record);
    // The back of a surface says nothing about the room the listener stands in.
    if (Dot(ray.direction, record.normal) > 0.0f) return;
    if (!record.hit) {
      record.distance = kMissDistance;
      for (int i = 0; i < 3; ++i) record.point[i] = listenerPosition[i] + ray.direction[i];
      rayHits_.push_back(record);
      return;
    }
    rayHits_.push_back(record);
    if (bounce + 1 == bounces_) return;
    const float toOrigin[3] = {-ray.direction[0], -ray.direction[1], -ray.direction[2]};
    record.material->SampleDiffuse(toOrigin, record.normal, direction);
    for (int i = 0; i < 3; ++i) origin[i] = record.point[i] + kSurfaceOffset * record.normal[i];
  }
}

void ShoeboxApproximativeIntegrator::PublishRoom() {
  *roomChain_->BeginPublish() = estimator_->GetRoom();
  roomChain_->EndPublish();
}

void ShoeboxApproximativeIntegrator::PickProbePoints() {
  probeCandidates_.clear();
  for (const RayHit& record : rayHits_) {
    if (!record.hit) continue;
    Point3 point;
    for (int i = 0; i < 3; ++i) point[i] = record.point[i] + kSurfaceOffset * record.normal[i];
    probeCandidates_.push_back(point);
  }
  probePicks_.clear();
  const std::size_t count = probeCandidates_.size();
  const std::size_t picks = std::min(count, kMaxProbePicks);
  for (std::size_t i = 0; i < picks; ++i) probePicks_.push_back(probeCandidates_[ProbePickIndex(random_.NextFloat(), count)]);
}

// The sources are probed in turn from where the last pass stopped. Once the pass has used its probing
// time, the rest keep the flags they were last given and come first in the next pass, so a pass keeps its
// period however many sources there are; the first sources of every pass are probed whatever the time.
void ShoeboxApproximativeIntegrator::ProbeSources(const SourcePositions& positions,
                                                  std::chrono::steady_clock::time_point passStart, Scene& scene) {
  probeOrder_.clear();
  for (const auto& entry : positions) probeOrder_.push_back(&entry);
  TestPicksAgainstListener(scene);
  const std::size_t count = probeOrder_.size();
  if (count == 0) return;
  const std::size_t first = probeCursor_ % count;
  std::size_t probed = 0;
  for (; probed < count; ++probed) {
    if (probed >= kSourcesProbedEveryPass && std::chrono::steady_clock::now() - passStart >= kProbingTime) break;
    const auto& [id, position] = *probeOrder_[(first + probed) % count];
    probedVisibility_[id] = ProbeSource(id, position, scene);
  }
  probeCursor_ = (first + probed) % count;
}

// Occlusion of every ray in probeRays_, into probeResults_ (as many, in the same order).
void ShoeboxApproximativeIntegrator::TraceProbeRays(Scene& scene) {
  if (probeResults_.size() < probeRays_.size()) probeResults_.resize(probeRays_.size());
  rayTracer_->OccludedBatch(probeRays_.data(), probeRays_.size(), scene, probeResults_.data());
}

// Which picks see the listener: the same for every source, so asked once per pass.
void ShoeboxApproximativeIntegrator::TestPicksAgainstListener(Scene& scene) {
  listener_->GetPosition(probeListener_.data());
  listenerSight_.clear();
  probeRays_.clear();
  for (const Point3& pick : probePicks_) probeRays_.push_back(RayBetween(pick.data(), probeListener_.data()));
  TraceProbeRays(scene);
  for (std::size_t i = 0; i < probePicks_.size(); ++i) listenerSight_[probePicks_[i]] = !probeResults_[i].hit;
}

// A source counts as visible when a point that saw it together with the listener still does; points that
// no longer do are dropped. A source short of points tries this pass's picks that see the listener, and
// keeps those that see it too; they count from the next pass on. All tests of one kind go to the tracer
// as one batch, and a point's view of the listener is asked once per pass for all sources.
bool ShoeboxApproximativeIntegrator::ProbeSource(std::int32_t sourceId, const Point3& sourcePosition, Scene& scene) {
  ProbePointSet& cached = probeCache_[sourceId];
  const float* source = sourcePosition.data();
  const float* listener = probeListener_.data();
  probeRays_.clear();
  for (const Point3& point : cached) {
    probeRays_.push_back(RayBetween(point.data(), source));
    if (!listenerSight_.contains(point)) probeRays_.push_back(RayBetween(point.data(), listener));
  }
  TraceProbeRays(scene);
  bool visible = false;
  std::size_t result = 0;
  for (auto it = cached.begin(); it != cached.end();) {
    const bool seesSource = !probeResults_[result++].hit;
    const auto known = listenerSight_.find(*it);
    const bool seesListener = known != listenerSight_.end() ? known->second : !probeResults_[result++].hit;
    if (known == listenerSight_.end()) listenerSight_.emplace(*it, seesListener);
    if (seesSource && seesListener) {
      visible = true;
      ++it;
    } else {
      it = cached.erase(it);
    }
  }
  if (cached.size() >= kMaxProbePointsPerSource) return visible;

  probeRays_.clear();
  freshPicks_.clear();
  for (const Point3& pick : probePicks_) {
    if (!listenerSight_[pick] || cached.contains(pick)) continue;
    probeRays_.push_back(RayBetween(pick.data(), source));
    freshPicks_.push_back(&pick);
  }
  TraceProbeRays(scene);
  for (std::size_t i = 0; i < freshPicks_.size() && cached.size() < kMaxProbePointsPerSource; ++i) {
    if (!probeResults_[i].hit) CacheProbePoint(sourceId, *freshPicks_[i], kMaxProbePointsPerSource);
  }
  return visible;
}

void ShoeboxApproximativeIntegrator::CacheProbePoint(std::int32_t sourceId, const Point3& point, std::size_t maxPoints) {
  ProbePointSet& cached = probeCache_[sourceId];
  cached.insert(point);
  if (cached.size() > maxPoints) cached.erase(cached.begin());
}

}  // namespace vantor
