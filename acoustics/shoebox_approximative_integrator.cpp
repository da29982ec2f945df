#include "acoustics/shoebox_approximative_integrator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "acoustics/path_response_builder.h"
#include "acoustics/shoebox_reverb_times.h"

namespace vantor {
namespace {


// Direct-path trace.
constexpr float kTraceNearLimit = 1e-7f;
// Queries per segment before the segment counts as free of surfaces.
constexpr int kQueriesPerSegment = 2;
// The fifth surface between source and listener blocks the path.
constexpr int kMaxSurfacesCrossed = 5;
// A clear path carries more than this gain.
constexpr float kMinClearGain = 1e-6f;
// Metres past a surface before the next segment starts, so the segment does not meet it again.
constexpr float kSurfaceStep = 0.001f;
// The reflections of a source the worker sees carry their full energy.
constexpr float kVisibleInputGain = 1.0f;

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Host materials arrive unchecked. Read clamped into [0, 1], a surface can only weaken a path, so the
// trace gain stays finite and never grows; a NaN passes nothing, as it would block an unclamped trace.
float ClampToUnit(float value, float nanValue) { return std::isnan(value) ? nanValue : std::clamp(value, 0.0f, 1.0f); }

float SurfacePassFactor(const Material& material) {
  const float scattering = ClampToUnit(material.GetScattering(), 1.0f);
  const float transmission = ClampToUnit(material.GetTransmission(), 0.0f);
  return (1.0f - scattering) * transmission;
}

// The segment from origin to the listener's current position.
Ray SegmentTowards(const float origin[3], const Listener& listener, float direction[3]) {
  float target[3];
  listener.GetPosition(target);
  for (int i = 0; i < 3; ++i) direction[i] = target[i] - origin[i];
  return Ray(origin, direction, std::sqrt(Dot(direction, direction)), kTraceNearLimit);
}

}  // namespace

ShoeboxApproximativeIntegrator::ShoeboxApproximativeIntegrator(std::shared_ptr<Listener> listener,
                                                               std::shared_ptr<RayTracer> rayTracer,
                                                               std::uint32_t bounces, std::shared_ptr<Sampler> sampler,
                                                               std::shared_ptr<ShoeboxRoomEstimator> estimator,
                                                               const SoundSourceMap& sources,
                                                               std::uint64_t maxPathResponses, bool foaReverb)
    : listener_(std::move(listener)),
      sampler_(std::move(sampler)),
      rayTracer_(std::move(rayTracer)),
      maxPathResponses_(maxPathResponses),
      maxBounces_(bounces),
      bounces_(bounces),
      roomChain_(std::make_shared<RoomSwapChain>(1, 2)),
      pathChain_(std::make_shared<SpatialPathSwapChain>(kPathSetsPerSlot, kPathSwapChainDepth)),
      foaReverb_(foaReverb),
      estimator_(std::move(estimator)),
      sources_(&sources) {
  pathCounts_.Bind(*pathChain_);
  pathResponses_.reserve(maxPathResponses_);
  if (foaReverb_) {
    reflectionPathResponses_.reserve(maxPathResponses_);
    reflectionPathChain_ = std::make_shared<SpatialPathSwapChain>(kPathSetsPerSlot, kPathSwapChainDepth);
    reflectionPathCounts_.Bind(*reflectionPathChain_);
  }
  const auto directions = static_cast<std::uint64_t>(std::max(sampler_->GetCount(), 0));
  rayHits_.reserve(directions * bounces_);
  probePicks_.reserve(kMaxProbePicks);
  for (const auto& entry : sources) probeCache_[entry.first];
}

ShoeboxApproximativeIntegrator::~ShoeboxApproximativeIntegrator() { StopWorker(); }

void ShoeboxApproximativeIntegrator::StopWorker() noexcept {
  try {
    if (!workerThread_.joinable()) return;
    stopRequested_.exchange(true);
    try {
      NotifyWorker(workSignal_);
    } catch (...) {
      // Without the request the worker still leaves its wait: it also waits for the stop flag.
      workSignal_.condition.notify_all();
    }
    workerThread_.join();
  } catch (...) {
  }
  // Destroying a thread that a failed join left joinable would end the process.
  try {
    if (workerThread_.joinable()) workerThread_.detach();
  } catch (...) {
  }
}

std::int32_t ShoeboxApproximativeIntegrator::CountPathResponses() const {
  std::int64_t count = pathCounts_.OfReadSlot(*pathChain_);
  if (reflectionPathChain_) count += reflectionPathCounts_.OfReadSlot(*reflectionPathChain_);
  return static_cast<std::int32_t>(count);
}

void ShoeboxApproximativeIntegrator::NotifyWorker(WorkSignal& signal) {
  std::lock_guard<std::mutex> lock(signal.mutex);
  ++signal.requests;
  signal.condition.notify_one();
}

// ---- Render step -------------------------------------------------------------------------------------

void ShoeboxApproximativeIntegrator::Render(Scene& scene) {
  StartWorker(scene);
  TakeNewestRoom();
  PublishSourcePositions();
  VisibilityMap& visibility = TakeVisibility();
  pathResponses_.clear();
  reflectionPathResponses_.clear();
  ForgetDepartedSources();
  for (const auto& [id, source] : *sources_) RenderSource(id, *source, visibility, scene);
  PublishPathResponses(pathResponses_, *pathChain_, pathCounts_);
  if (foaReverb_) PublishPathResponses(reflectionPathResponses_, *reflectionPathChain_, reflectionPathCounts_);
  NotifyWorker(workSignal_);
}

// A worker that stopped on a failure has left its loop; the next render step joins it and starts a new
// one, so the room goes on following the scene.
void ShoeboxApproximativeIntegrator::StartWorker(Scene& scene) {
  if (workerThread_.joinable()) {
    if (!workerFailed_.load()) return;
    workerThread_.join();
    workerFailed_.store(false);
  }
  workerThread_ = std::thread(&ShoeboxApproximativeIntegrator::WorkerThreadEntry, this, std::ref(scene));
}

// A direct-path state belongs to the source it was traced for: it goes when its id leaves the table, and
// also when the id now names another source (one removed and a new one added between two steps), so
// the new source waits for its own two clear steps. The weak references keep a departed source's
// storage from being reused by its successor, so the comparison cannot mistake one for the other.
void ShoeboxApproximativeIntegrator::ForgetDepartedSources() {
  std::erase_if(directPathClear_, [this](const auto& entry) {
    const auto source = sources_->find(entry.first);
    const auto owner = directPathOwners_.find(entry.first);
    return source == sources_->end() || owner == directPathOwners_.end() || owner->second.lock() != source->second;
  });
  std::erase_if(directPathOwners_, [this](const auto& entry) { return !sources_->contains(entry.first); });
  for (const auto& [id, source] : *sources_) directPathOwners_[id] = source;
}

void ShoeboxApproximativeIntegrator::TakeNewestRoom() {
  if (!roomChain_->AcquireNewest()) return;
  ++roomsTaken_;
  lateField_ = ComputeShoeboxLateField(roomChain_->GetSlotAt(-1)[0]);
}

void ShoeboxApproximativeIntegrator::PublishSourcePositions() {
  SourcePositions& positions = *sourcePositionChain_.BeginPublish();
  positions.clear();
  for (const auto& [id, source] : *sources_) source->GetPosition(positions[id].data());
  sourcePositionChain_.EndPublish();
}

// Without a new publication the flags of the previous step stay; the map is the consumer's own slot, so
// entries added to it touch nothing the worker writes.
ShoeboxApproximativeIntegrator::VisibilityMap& ShoeboxApproximativeIntegrator::TakeVisibility() {
  visibilityChain_.AcquireNewest();
  return visibilityChain_.GetSlotAt(-1)[0];
}

// A source gets its direct path only when the path was clear in this step and the previous one, so a
// path that flickers open for one update stays silent. Its late send follows the same gain as its
// reflections: full for a source the listener's room sees, the traced gain for one beyond its walls.
void ShoeboxApproximativeIntegrator::RenderSource(std::int32_t id, const DirectiveSoundSource& source,
                                                  VisibilityMap& visibility, Scene& scene) {
  const std::size_t firstPath = pathResponses_.size();
  const std::size_t firstWall = reflectionPathResponses_.size();
  const DirectTrace trace = TraceDirectPath(source, scene);
  bool& wasClear = directPathClear_[id];
  bool hasDirect = false;
  if (!trace.clear) {
    wasClear = false;
  } else if (wasClear) {
    float listenerPosition[3];
    float sourcePosition[3];
    AddDirectPathResponse(listener_->GetPosition(listenerPosition), source.GetPosition(sourcePosition),
                          source.GetSize(), trace.gain, source, pathResponses_);
    hasDirect = true;
  } else {
    wasClear = true;
  }
  const bool visible = visibility[id];
  if (!visible && !hasDirect) return;
  const float inputGain = visible ? kVisibleInputGain : trace.gain;
  AddReflections(source, inputGain);
  SetLateSendGains(source, inputGain, firstPath, firstWall);
}

// Over the source's records in both lists: in the first-order variant its walls are in the second.
void ShoeboxApproximativeIntegrator::SetLateSendGains(const DirectiveSoundSource& source, float inputGain,
                                                      std::size_t firstPath, std::size_t firstWall) {
  float listenerPosition[3];
  float sourcePosition[3];
  listener_->GetPosition(listenerPosition);
  source.GetPosition(sourcePosition);
  SpatialPathResponse* const paths = pathResponses_.data() + firstPath;
  SpatialPathResponse* const walls = reflectionPathResponses_.data() + firstWall;
  const std::size_t pathCount = pathResponses_.size() - firstPath;
  const std::size_t wallCount = reflectionPathResponses_.size() - firstWall;
  SetLateSendGain(lateField_, listenerPosition, sourcePosition, inputGain, source, paths, paths + pathCount,
                  walls, walls + wallCount);
}

// Walks from the source towards the listener surface by surface. Entering a volume through a front face
// weakens the path by that face's material; the faces met inside, the one it leaves by included, only
// bring the depth back to 0.
ShoeboxApproximativeIntegrator::DirectTrace ShoeboxApproximativeIntegrator::TraceDirectPath(
    const DirectiveSoundSource& source, Scene& scene) const {
  float origin[3];
  source.GetPosition(origin);
  float d[3];
  Ray ray = SegmentTowards(origin, *listener_, d);
  RayHit hit;
  float gain = 1.0f;
  int depth = 0;
  for (int surfaces = 0;;) {
    bool found = false;
    for (int query = 0; query < kQueriesPerSegment && !found; ++query) found = rayTracer_->Intersect(ray, scene, hit);
    if (!found) break;
    const int depthBefore = depth;
    depth += Dot(d, hit.normal) < 0.0f ? 1 : -1;
    if (depthBefore == 0) gain *= SurfacePassFactor(*hit.material);
    if (gain < kMinClearGain) return {false, gain};
    const float length = std::sqrt(Dot(d, d));
    const float scale = length * length > 0.0f ? kSurfaceStep / length : kSurfaceStep;
    for (int i = 0; i < 3; ++i) origin[i] = hit.point[i] + scale * d[i];
    ray = SegmentTowards(origin, *listener_, d);
    if (++surfaces == kMaxSurfacesCrossed) return {false, gain};
  }
  return {gain > kMinClearGain, gain};
}

void ShoeboxApproximativeIntegrator::AddReflections(const DirectiveSoundSource& source, float inputGain) {
  const ShoeboxRoomProperties& room = roomChain_->GetSlotAt(-1)[0];
  float listenerPosition[3];
  float sourcePosition[3];
  listener_->GetPosition(listenerPosition);
  source.GetPosition(sourcePosition);
  if (foaReverb_) {
    AddShoeboxReflectionResponsesFOA(room, listenerPosition, sourcePosition, source.GetSize(), inputGain, source,
                                     reflectionPathResponses_);
  } else {
    AddShoeboxReflectionResponses(room, listenerPosition, sourcePosition, source.GetSize(), inputGain, source,
                                  pathResponses_);
  }
}

// Strongest first, cut to the maximum over all sources together.
void ShoeboxApproximativeIntegrator::PublishPathResponses(std::vector<SpatialPathResponse>& set,
                                                          SpatialPathSwapChain& chain, PublishedCounts& counts) {
  KeepStrongestPathResponses(set, maxPathResponses_, pathRanking_);
  // Lowering the flag first pins the producer's slot (only a take moves it, and no take can happen while
  // the flag is low), so the count lands on the slot that PublishPathSet then fills.
  counts.Record(chain.BeginPublish(), set.size());
  PublishPathSet(chain, set);
}

// ---- Path counts -------------------------------------------------------------------------------------

void ShoeboxApproximativeIntegrator::PublishedCounts::Bind(SpatialPathSwapChain& chain) {
  for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = chain.GetSlotAt(static_cast<std::int32_t>(i)).data();
}

void ShoeboxApproximativeIntegrator::PublishedCounts::Record(const SpatialPathSet* slot, std::size_t count) {
  counts_[IndexOf(slot)].store(static_cast<std::int32_t>(count));
}

std::int32_t ShoeboxApproximativeIntegrator::PublishedCounts::OfReadSlot(SpatialPathSwapChain& chain) const {
  return counts_[IndexOf(chain.GetReadSlot())].load();
}

std::size_t ShoeboxApproximativeIntegrator::PublishedCounts::IndexOf(const SpatialPathSet* slot) const {
  return static_cast<std::size_t>(std::find(slots_.begin(), slots_.end(), slot) - slots_.begin());
}

}  // namespace vantor
