#include "acoustics/shoebox_approximative_integrator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>

#include "acoustics/path_response_builder.h"
#include "acoustics/shoebox_reverb_times.h"
#include "engine/source_operations.h"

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

// A source whose inputs are bit for bit those of its last build keeps its records and their keys; a
// source whose trace inputs are unchanged keeps its trace. When no source changed and the walk met the
// same sources in the same order, the ranked, cut lists of the last step are the answer again, so they
// are published as they are.
void ShoeboxApproximativeIntegrator::Render(Scene& scene) {
  StartWorker(scene);
  TakeNewestRoom();
  PublishSourcePositions();
  VisibilityMap& visibility = TakeVisibility();
  const bool wereCurrent = rankedListsCurrent_;
  rankedListsCurrent_ = false;
  bool changed = false;
  sourcesRebuilt_ = 0;
  tracesRun_ = 0;
  float listenerPosition[3];
  listener_->GetPosition(listenerPosition);
  std::size_t walked = 0;
  for (const auto& [id, source] : *sources_) {
    if (walked >= walkOrder_.size() || walkOrder_[walked] != id) {
      walkOrder_.resize(walked);
      walkOrder_.push_back(id);
      changed = true;
    }
    ++walked;
    SourceState& state = StateOf(id, source);
    changed |= RenderSource(id, *source, state, visibility, listenerPosition, scene);
  }
  if (walkOrder_.size() != walked) {
    walkOrder_.resize(walked);
    changed = true;
  }
  changed |= ForgetDepartedSources();
  const bool ranked = wereCurrent && !changed;
  if (!ranked) GatherPaths();
  PublishPathResponses(pathRecords_, pathKeys_, ranked, pathResponses_, *pathChain_, pathCounts_);
  if (foaReverb_) {
    PublishPathResponses(reflectionPathRecords_, reflectionPathKeys_, ranked, reflectionPathResponses_,
                         *reflectionPathChain_, reflectionPathCounts_);
  }
  rankedListsCurrent_ = true;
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

// A source's state belongs to the source it was made for: when the id now names another source (one
// removed and a new one added between two steps), the new source starts afresh and waits for its own two
// clear steps. The weak reference keeps a departed source's storage from being reused by its successor,
// so the address cannot mistake one for the other.
ShoeboxApproximativeIntegrator::SourceState& ShoeboxApproximativeIntegrator::StateOf(
    std::int32_t id, const std::shared_ptr<DirectiveSoundSource>& source) {
  SourceState& state = sourceStates_[id];
  if (state.owner != source.get()) {
    state = SourceState{};
    state.owner = source.get();
    state.ownerReference = source;
  }
  return state;
}

// The states of ids that have left the table, after a walk that gave every present id its state; true
// when one went.
bool ShoeboxApproximativeIntegrator::ForgetDepartedSources() {
  if (sourceStates_.size() == sources_->size()) return false;
  std::erase_if(sourceStates_, [this](const auto& entry) { return !sources_->contains(entry.first); });
  return true;
}

namespace {

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

template <std::size_t N>
class WordWriter {
 public:
  explicit WordWriter(std::array<std::uint32_t, N>& words) : words_(words) {}
  void Float(float value) { words_[next_++] = Bits(value); }
  void Floats(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Float(values[i]);
  }
  void Word(std::uint64_t value) {
    words_[next_++] = static_cast<std::uint32_t>(value);
    words_[next_++] = static_cast<std::uint32_t>(value >> 32);
  }
  std::size_t Written() const { return next_; }

 private:
  std::array<std::uint32_t, N>& words_;
  std::size_t next_ = 0;
};

bool SameBits(const float* a, const float* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (Bits(a[i]) != Bits(b[i])) return false;
  }
  return true;
}

// The engine's own laws answer from their arguments alone; any other is the host's.
bool IsEngineLaw(AttenuationFunction law) { return law == DefaultDistanceAttenuation || law == ConstantAttenuation; }

}  // namespace

void ShoeboxApproximativeIntegrator::TakeNewestRoom() {
  if (!roomChain_->AcquireNewest()) return;
  ++roomsTaken_;
  const ShoeboxRoomProperties& room = roomChain_->GetSlotAt(-1)[0];
  lateField_ = ComputeShoeboxLateField(room);
  std::array<std::uint32_t, 46> values{};
  WordWriter writer(values);
  writer.Floats(room.centre, 3);
  writer.Floats(room.dimensions, 3);
  writer.Floats(room.orientation, 4);
  for (const Material& wall : room.walls) {
    const Material::Bands absorption = wall.GetAbsorption();
    writer.Floats(absorption.data(), absorption.size());
    writer.Float(wall.GetScattering());
    writer.Float(wall.GetTransmission());
  }
  if (values != roomValues_) ++roomEpoch_;
  roomValues_ = values;
}

// The slot's entries are overwritten in place and only departed ids are erased, so a table that keeps
// its sources publishes without allocating.
void ShoeboxApproximativeIntegrator::PublishSourcePositions() {
  SourcePositions& positions = *sourcePositionChain_.BeginPublish();
  for (const auto& [id, source] : *sources_) source->GetPosition(positions[id].data());
  if (positions.size() != sources_->size()) {
    std::erase_if(positions, [this](const auto& entry) { return !sources_->contains(entry.first); });
  }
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
// True when the source's records may differ from the last step's.
bool ShoeboxApproximativeIntegrator::RenderSource(std::int32_t id, const DirectiveSoundSource& source,
                                                  SourceState& state, VisibilityMap& visibility,
                                                  const float listenerPosition[3], Scene& scene) {
  float sourcePosition[3];
  float front[3];
  source.GetPosition(sourcePosition);
  source.GetFront(front);
  const DirectTrace trace = Trace(state.trace, sourcePosition, listenerPosition, scene);
  const bool wasClear = state.wasClear;
  const bool hasDirect = trace.clear && wasClear;
  state.wasClear = trace.clear;
  const bool visible = visibility[id];

  BuildInputs inputs{};
  WordWriter writer(inputs);
  writer.Floats(sourcePosition, 3);
  writer.Floats(front, 3);
  writer.Floats(listenerPosition, 3);
  writer.Float(source.GetSize());
  writer.Float(source.GetGain());
  writer.Float(source.GetRoomGain());
  writer.Float(source.GetMinDistance());
  writer.Float(source.GetMaxDistance());
  writer.Float(source.GetDirectivityAlpha());
  writer.Float(source.GetDirectivityOrder());
  writer.Float(trace.gain);
  writer.Word((trace.clear ? 1u : 0u) | (wasClear ? 2u : 0u) | (visible ? 4u : 0u));
  writer.Word(roomEpoch_);
  const AttenuationFunction directLaw = source.GetDirectAttenuation();
  const AttenuationFunction reflectionLaw = source.GetReflectionAttenuation();
  writer.Word(reinterpret_cast<std::uintptr_t>(directLaw));
  writer.Word(reinterpret_cast<std::uintptr_t>(reflectionLaw));

  if (state.built && inputs == state.inputs) {
    return state.hostLaws && AskHostLaws(source, state, listenerPosition, sourcePosition);
  }
  state.built = false;
  ++sourcesRebuilt_;
  BuildPaths(source, state, trace, hasDirect, visible, listenerPosition, sourcePosition);
  state.inputs = inputs;
  state.hostLaws = !IsEngineLaw(directLaw) || !IsEngineLaw(reflectionLaw);
  state.built = true;
  return true;
}

void ShoeboxApproximativeIntegrator::BuildPaths(const DirectiveSoundSource& source, SourceState& state,
                                                const DirectTrace& trace, bool hasDirect, bool visible,
                                                const float listenerPosition[3], const float sourcePosition[3]) {
  state.paths.clear();
  state.walls.clear();
  if (hasDirect) {
    AddDirectPathResponse(listenerPosition, sourcePosition, source.GetSize(), trace.gain, source, state.paths);
  }
  state.reflected = visible || hasDirect;
  if (state.reflected) {
    state.inputGain = visible ? kVisibleInputGain : trace.gain;
    const ShoeboxRoomProperties& room = roomChain_->GetSlotAt(-1)[0];
    if (foaReverb_) {
      AddShoeboxReflectionResponsesFOA(room, listenerPosition, sourcePosition, source.GetSize(), state.inputGain,
                                       source, state.walls);
    } else {
      AddShoeboxReflectionResponses(room, listenerPosition, sourcePosition, source.GetSize(), state.inputGain,
                                    source, state.paths);
    }
    SetLateSendGain(lateField_, listenerPosition, sourcePosition, state.inputGain, source, state.paths.data(),
                    state.paths.data() + state.paths.size(), state.walls.data(),
                    state.walls.data() + state.walls.size());
  }
  state.pathKeys.clear();
  for (const SpatialPathResponse& path : state.paths) state.pathKeys.push_back(PathResponseKey(path));
  state.wallKeys.clear();
  for (const SpatialPathResponse& path : state.walls) state.wallKeys.push_back(PathResponseKey(path));
}

// Host laws are asked at every step, as often and in the order a build asks them (the direct path,
// the walls, then the late send), and their answers replace the old ones; nothing else of the records
// depends on them, the ranking keys included. True when an answer changed.
bool ShoeboxApproximativeIntegrator::AskHostLaws(const DirectiveSoundSource& source, SourceState& state,
                                                 const float listenerPosition[3], const float sourcePosition[3]) {
  // At most the direct path and six walls per list.
  constexpr std::size_t kMostRecords = 2 * (kShoeboxWallCount + 1);
  std::array<std::pair<std::uint32_t, std::uint32_t>, kMostRecords> before{};
  std::size_t count = 0;
  const auto remember = [&](const std::vector<SpatialPathResponse>& records) {
    for (const SpatialPathResponse& r : records) before[count++] = {Bits(r.attenuation), Bits(r.lateGain)};
  };
  remember(state.paths);
  remember(state.walls);
  RefreshPathAttenuations(source, state.paths.data(), state.paths.data() + state.paths.size());
  RefreshPathAttenuations(source, state.walls.data(), state.walls.data() + state.walls.size());
  if (state.reflected) {
    SetLateSendGain(lateField_, listenerPosition, sourcePosition, state.inputGain, source, state.paths.data(),
                    state.paths.data() + state.paths.size(), state.walls.data(),
                    state.walls.data() + state.walls.size());
  }
  std::size_t index = 0;
  bool changed = false;
  for (const auto* records : {&state.paths, &state.walls}) {
    for (const SpatialPathResponse& r : *records) {
      changed = changed || before[index] != std::pair{Bits(r.attenuation), Bits(r.lateGain)};
      ++index;
    }
  }
  return changed;
}

// Every source's records in walk order, as a build of every source would append them to the working
// lists; the records stay in the states, only their addresses are gathered.
void ShoeboxApproximativeIntegrator::GatherPaths() {
  pathRecords_.clear();
  reflectionPathRecords_.clear();
  pathKeys_.clear();
  reflectionPathKeys_.clear();
  const auto gather = [](const std::vector<SpatialPathResponse>& records, const std::vector<float>& keys,
                         std::vector<const SpatialPathResponse*>& toRecords, std::vector<float>& toKeys) {
    for (const SpatialPathResponse& record : records) toRecords.push_back(&record);
    toKeys.insert(toKeys.end(), keys.begin(), keys.end());
  };
  for (const std::int32_t id : walkOrder_) {
    const SourceState& state = sourceStates_.find(id)->second;
    gather(state.paths, state.pathKeys, pathRecords_, pathKeys_);
    gather(state.walls, state.wallKeys, reflectionPathRecords_, reflectionPathKeys_);
  }
}

ShoeboxApproximativeIntegrator::DirectTrace ShoeboxApproximativeIntegrator::Trace(TraceMemo& memo,
                                                                                  const float sourcePosition[3],
                                                                                  const float listenerPosition[3],
                                                                                  Scene& scene) {
  const std::uint64_t epoch = scene.GeometryEpoch();
  if (memo.valid && memo.scene == &scene && memo.geometryEpoch == epoch && SameBits(memo.from.data(), sourcePosition, 3) &&
      SameBits(memo.to.data(), listenerPosition, 3)) {
    bool same = true;
    for (std::size_t i = 0; i < memo.weakenings && same; ++i) {
      const float factor = SurfacePassFactor(*memo.materials[i]);
      same = Bits(factor) == Bits(memo.factors[i]);
    }
    if (same) return memo.outcome;
  }
  ++tracesRun_;
  memo.valid = false;
  memo.scene = &scene;
  memo.geometryEpoch = epoch;
  std::copy(sourcePosition, sourcePosition + 3, memo.from.begin());
  std::copy(listenerPosition, listenerPosition + 3, memo.to.begin());
  memo.outcome = TraceDirectPath(sourcePosition, memo, scene);
  memo.valid = true;
  return memo.outcome;
}

// Walks from the source towards the listener surface by surface. Entering a volume through a front face
// weakens the path by that face's material; the faces met inside, the one it leaves by included, only
// bring the depth back to 0. The materials that weakened it go into the memo.
ShoeboxApproximativeIntegrator::DirectTrace ShoeboxApproximativeIntegrator::TraceDirectPath(
    const float sourcePosition[3], TraceMemo& memo, Scene& scene) const {
  float origin[3] = {sourcePosition[0], sourcePosition[1], sourcePosition[2]};
  float d[3];
  Ray ray = SegmentTowards(origin, *listener_, d);
  RayHit hit;
  float gain = 1.0f;
  int depth = 0;
  memo.weakenings = 0;
  memo.materials.fill(nullptr);
  for (int surfaces = 0;;) {
    bool found = false;
    for (int query = 0; query < kQueriesPerSegment && !found; ++query) found = rayTracer_->Intersect(ray, scene, hit);
    if (!found) break;
    const int depthBefore = depth;
    depth += Dot(d, hit.normal) < 0.0f ? 1 : -1;
    if (depthBefore == 0) {
      const float factor = SurfacePassFactor(*hit.material);
      memo.materials[memo.weakenings] = hit.material;
      memo.factors[memo.weakenings++] = factor;
      gain *= factor;
    }
    if (gain < kMinClearGain) return {false, gain};
    const float length = std::sqrt(Dot(d, d));
    const float scale = length * length > 0.0f ? kSurfaceStep / length : kSurfaceStep;
    for (int i = 0; i < 3; ++i) origin[i] = hit.point[i] + scale * d[i];
    ray = SegmentTowards(origin, *listener_, d);
    if (++surfaces == kMaxSurfacesCrossed) return {false, gain};
  }
  return {gain > kMinClearGain, gain};
}

// Strongest first, cut to the maximum over all sources together; a list that is ranked already (the
// last step's, nothing having changed) is published as it is.
void ShoeboxApproximativeIntegrator::PublishPathResponses(const std::vector<const SpatialPathResponse*>& records,
                                                          const std::vector<float>& keys, bool ranked,
                                                          std::vector<SpatialPathResponse>& set,
                                                          SpatialPathSwapChain& chain, PublishedCounts& counts) {
  if (!ranked) {
    KeepStrongestPathResponses(records, keys, maxPathResponses_, pathRanking_, set);
    counts.NewList();
  }
  // Lowering the flag first pins the producer's slot (only a take moves it, and no take can happen while
  // the flag is low), so the count lands on the slot that PublishPathSet then fills.
  const SpatialPathSet* slot = chain.BeginPublish();
  counts.Record(slot, set.size());
  if (counts.HoldsList(slot)) {
    chain.EndPublish();
    return;
  }
  PublishPathSet(chain, set);
  counts.Filled(slot);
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
