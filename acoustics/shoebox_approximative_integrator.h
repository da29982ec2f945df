#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acoustics/integrator.h"
#include "acoustics/path_response_builder.h"
#include "acoustics/pcg32.h"
#include "acoustics/ray_tracer.h"
#include "acoustics/sampler.h"
#include "acoustics/shoebox_room_estimator.h"
#include "acoustics/shoebox_reverb_times.h"
#include "acoustics/shoebox_room_properties.h"
#include "dsp/swap_chain.h"
#include "engine/listener.h"
#include "engine/sound_source.h"
#include "reverb/spatial_path_response.h"

namespace vantor {

// Hash of a probe point: FNV-1a over each coordinate's bit pattern, folded in x, y, z order. Both zeros
// hash as 0, so the points that compare equal (+0 == −0) land in the same bucket.
struct Vector3Hash {
  std::size_t operator()(const std::array<float, 3>& v) const noexcept;
};

// The index of a random pick among count candidates for a draw u in [0, 1]: floor(u · count) in single
// precision, held below count, since the generator's draw can come out as exactly 1.
std::size_t ProbePickIndex(float u, std::size_t count);

// The context's sources by id; the integrator walks a map of the context's by address (the copy of its
// source table that the scene update takes, so no lock of that table is held while host laws run).
using SoundSourceMap = std::unordered_map<std::int32_t, std::shared_ptr<DirectiveSoundSource>>;

// The approximate room model of the environmental-acoustics context. A worker thread casts rays from the
// listener, fits a shoebox room to what they hit and finds out which sources some point near the
// surfaces sees together with the listener. The render step, run by every scene update, traces each
// source's direct path through the scene, builds the six first-order wall reflections of the fitted room
// and publishes the paths to the audio thread. A source whose inputs are bit for bit those of the step
// before keeps its trace and its records, so a step costs what changed (host distance laws are still
// asked at every step).
//
// Threads:
//   construction, destruction: the control thread (the destructor stops and joins the worker).
//   Render, GetReverbTimes: the update thread; Render is not re-entrant. The first Render starts the
//     worker, which uses that scene until the integrator is destroyed.
//   the chain accessors: any thread (the pointers never change after construction).
//   CountPathResponses, WorkerFailed: any thread.
// Hand-over: the fitted room from the worker to the update thread, source positions from the update
// thread to the worker and visibility flags back, all through swap chains; the path sets from the update
// thread to the audio thread through the path chains. The only lock is the work signal's mutex.
class ShoeboxApproximativeIntegrator final : public Integrator {
 public:
  using RoomSwapChain = SwapChain<ShoeboxRoomProperties>;

  // Reserves every working vector for its largest use; the worker is not started here.
  ShoeboxApproximativeIntegrator(std::shared_ptr<Listener> listener, std::shared_ptr<RayTracer> rayTracer,
                                 std::uint32_t bounces, std::shared_ptr<Sampler> sampler,
                                 std::shared_ptr<ShoeboxRoomEstimator> estimator, const SoundSourceMap& sources,
                                 std::uint64_t maxPathResponses, bool foaReverb);
  // Stops the worker after the pass it is in (at most its 20 ms period later) and joins it. Never throws
  // and never ends the process; a worker that has already stopped is joined at once.
  ~ShoeboxApproximativeIntegrator() override;

  // Starts the worker on the first call, takes over the newest room and visibility flags, traces every
  // source's direct path, builds the reflections, publishes the sorted, cut path sets and requests one
  // worker pass. An exception from a host attenuation function, or from starting the worker, leaves the
  // call and reaches the caller; the next call starts afresh.
  void Render(Scene& scene) override;

  void SetPointListFlag(bool enabled) override { pointListFlag_ = enabled; }
  PointLists& GetPointLists() override { return pointLists_; }
  void ClearPointLists() override { pointLists_.clear(); }
  std::int32_t GetDebugValue() const override { return 0; }
  std::uint32_t* GetMaxBounces() override { return &maxBounces_; }

  // Render is the room chain's consumer: read its consumer slot on the update thread only, after Render.
  std::shared_ptr<RoomSwapChain> GetRoomPropertiesSwapChain() const { return roomChain_; }
  std::shared_ptr<SpatialPathSwapChain> GetPathSwapChain() const { return pathChain_; }
  // Empty unless the first-order reverb variant is on.
  std::shared_ptr<SpatialPathSwapChain> GetReflectionPathSwapChain() const { return reflectionPathChain_; }
  // The four reverberation times (seconds, 1, 2, 4 and 8 kHz) of the newest room Render took over;
  // zeros before the first. Update thread.
  const float* GetReverbTimes() const { return lateField_.reverbTimes.data(); }
  // The late field of the room adopted last (update thread).
  const ShoeboxLateField& GetLateField() const { return lateField_; }

  // The number of path records in the sets the audio thread holds now, over both path chains: 0 before
  // its first take-over. Takes nothing over and reads none of the sets, so it may run on any thread
  // while the audio thread renders them.
  std::int32_t CountPathResponses() const;

  // Whether the worker stopped on a failure; it then runs no more passes until the next Render restarts
  // it, and the room and the visibility flags stay as it last published them.
  bool WorkerFailed() const { return workerFailed_.load(); }

  // For tools and tests, update thread: how many rooms Render has taken over from the worker (one per worker pass
  // that Render saw), and whether a source's direct path was clear at the last Render.
  std::uint64_t GetRoomsTaken() const { return roomsTaken_; }
  bool WasDirectPathClear(std::int32_t sourceId) const {
    const auto entry = sourceStates_.find(sourceId);
    return entry != sourceStates_.end() && entry->second.wasClear;
  }
  // Update thread: raised whenever Render adopts a room that differs from the one before in anything the
  // paths read, so what was derived from the room can be kept while it stays.
  std::uint64_t GetRoomEpoch() const { return roomEpoch_; }
  // Update thread, for tools and tests: the sources whose paths the last Render built afresh, and the
  // direct-path traces it ran (the others kept what they had, their inputs being unchanged).
  std::size_t GetSourcesRebuilt() const { return sourcesRebuilt_; }
  std::size_t GetTracesRun() const { return tracesRun_; }

 private:
  using Point3 = std::array<float, 3>;
  using ProbePointSet = std::unordered_set<Point3, Vector3Hash>;
  using SourcePositions = std::unordered_map<std::int32_t, Point3>;
  using VisibilityMap = std::unordered_map<std::int32_t, bool>;

  // Random probe picks per worker pass, at most.
  static constexpr std::size_t kMaxProbePicks = 60;

  // Passes requested by render steps since the worker last waited.
  struct WorkSignal {
    std::int32_t requests = 0;
    std::mutex mutex;
    std::condition_variable condition;
  };

  // How many records each slot of a path chain received at its last publication. The count of the
  // audio thread's slot is then read without touching the set that the audio thread is rendering, and it
  // is the count of exactly the set it took (a count of the newest publication would run ahead of it).
  class PublishedCounts {
   public:
    static constexpr std::size_t kSlots = kPathSwapChainDepth + 1;

    // Learns the chain's slots; before any publication, every slot holds 0 records.
    void Bind(SpatialPathSwapChain& chain);
    // Producer, between lowering and raising the chain's ready flag.
    void Record(const SpatialPathSet* slot, std::size_t count);
    std::int32_t OfReadSlot(SpatialPathSwapChain& chain) const;
    // Producer: the list to publish differs from the one before. A slot filled from the list since holds
    // it already (only the producer writes slots), so publishing it there again writes nothing.
    void NewList() { ++list_; }
    bool HoldsList(const SpatialPathSet* slot) const { return lists_[IndexOf(slot)] == list_; }
    void Filled(const SpatialPathSet* slot) { lists_[IndexOf(slot)] = list_; }

   private:
    std::size_t IndexOf(const SpatialPathSet* slot) const;

    std::array<const SpatialPathSet*, kSlots> slots_{};
    std::array<std::atomic<std::int32_t>, kSlots> counts_{};
    std::uint64_t list_ = 0;
    std::array<std::uint64_t, kSlots> lists_{};
  };

  // Outcome of one direct-path trace.
  struct DirectTrace {
    bool clear;
    float gain;
  };

  // A trace and what it depended on: its two ends, the scene's geometry epoch and the pass factor of
  // every surface that weakened it. While they all stay, the trace gives the same outcome.
  struct TraceMemo {
    bool valid = false;
    const Scene* scene = nullptr;
    std::uint64_t geometryEpoch = 0;
    Point3 from{};
    Point3 to{};
    std::size_t weakenings = 0;
    std::array<std::shared_ptr<const Material>, 5> materials;
    std::array<float, 5> factors{};
    DirectTrace outcome{false, 0.0f};
  };

  // Everything one source's records are built from, bit for bit: its pose and scalars, the listener, the
  // room, its trace, its direct-path state before the step, the worker's flag, its laws.
  using BuildInputs = std::array<std::uint32_t, 26>;

  // What the render step keeps of one source between steps.
  struct SourceState {
    // The source this state was made for (the weak reference keeps its storage from being reused).
    const DirectiveSoundSource* owner = nullptr;
    std::weak_ptr<const DirectiveSoundSource> ownerReference;
    // Whether the direct path was clear at the previous step.
    bool wasClear = false;
    TraceMemo trace;
    bool built = false;
    BuildInputs inputs{};
    // Its laws are host functions: they are asked again at every step.
    bool hostLaws = false;
    // Whether it got reflections (and so a late send), and at which input gain.
    bool reflected = false;
    float inputGain = 0.0f;
    // Its records for the path list and the wall list, with their ranking keys.
    std::vector<SpatialPathResponse> paths;
    std::vector<SpatialPathResponse> walls;
    std::vector<float> pathKeys;
    std::vector<float> wallKeys;
  };

  // Render step.
  void StartWorker(Scene& scene);
  SourceState& StateOf(std::int32_t id, const std::shared_ptr<DirectiveSoundSource>& source);
  bool ForgetDepartedSources();
  void TakeNewestRoom();
  void PublishSourcePositions();
  VisibilityMap& TakeVisibility();
  bool RenderSource(std::int32_t id, const DirectiveSoundSource& source, SourceState& state, VisibilityMap& visibility,
                    const float listenerPosition[3], Scene& scene);
  DirectTrace Trace(TraceMemo& memo, const float sourcePosition[3], const float listenerPosition[3], Scene& scene);
  DirectTrace TraceDirectPath(const float sourcePosition[3], TraceMemo& memo, Scene& scene) const;
  void BuildPaths(const DirectiveSoundSource& source, SourceState& state, const DirectTrace& trace, bool hasDirect,
                  bool visible, const float listenerPosition[3], const float sourcePosition[3]);
  bool AskHostLaws(const DirectiveSoundSource& source, SourceState& state, const float listenerPosition[3],
                   const float sourcePosition[3]);
  void GatherPaths();
  void PublishPathResponses(const std::vector<const SpatialPathResponse*>& records, const std::vector<float>& keys,
                            bool ranked, std::vector<SpatialPathResponse>& set, SpatialPathSwapChain& chain,
                            PublishedCounts& counts);
  static void NotifyWorker(WorkSignal& signal);

  // Worker.
  void WorkerThreadEntry(Scene& scene) noexcept;
  void WorkerLoop(Scene& scene);
  void WaitForRequest();
  // Cast, fit and publish the room, probe and publish the visibility flags.
  void RunWorkerPass(Scene& scene);
  void CastRays(Scene& scene);
  void CastChain(const float listenerPosition[3], const float firstDirection[3], Scene& scene);
  void PublishRoom();
  void PickProbePoints();
  void ProbeSources(const SourcePositions& positions, std::chrono::steady_clock::time_point passStart, Scene& scene);
  void TestPicksAgainstListener(Scene& scene);
  bool ProbeSource(std::int32_t sourceId, const Point3& sourcePosition, Scene& scene);
  void TraceProbeRays(Scene& scene);
  void CacheProbePoint(std::int32_t sourceId, const Point3& point, std::size_t maxPoints);
  void StopWorker() noexcept;

  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<RayTracer> rayTracer_;
  std::uint64_t maxPathResponses_;
  std::uint32_t maxBounces_;
  std::uint32_t bounces_;
  std::thread workerThread_;
  WorkSignal workSignal_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> workerFailed_{false};
  std::shared_ptr<RoomSwapChain> roomChain_;
  std::vector<SpatialPathResponse> pathResponses_;
  PathRanking pathRanking_;
  std::shared_ptr<SpatialPathSwapChain> pathChain_;
  PublishedCounts pathCounts_;
  std::vector<SpatialPathResponse> reflectionPathResponses_;
  std::shared_ptr<SpatialPathSwapChain> reflectionPathChain_;
  PublishedCounts reflectionPathCounts_;
  bool foaReverb_;
  ShoeboxLateField lateField_;
  std::uint64_t roomsTaken_ = 0;
  std::shared_ptr<ShoeboxRoomEstimator> estimator_;
  std::vector<RayHit> rayHits_;
  Pcg32<float> random_{0.0f, 1.0f};
  std::vector<Point3> probeCandidates_;
  std::vector<Point3> probePicks_;
  std::unordered_map<std::int32_t, ProbePointSet> probeCache_;
  // The worker's own flags, kept for the sources a pass does not reach.
  VisibilityMap probedVisibility_;
  std::vector<const SourcePositions::value_type*> probeOrder_;
  std::size_t probeCursor_ = 0;
  Point3 probeListener_{};
  // Within a pass: whether a point sees the listener, once asked.
  std::unordered_map<Point3, bool, Vector3Hash> listenerSight_;
  std::vector<Ray> probeRays_;
  std::vector<RayHit> probeResults_;
  std::vector<const Point3*> freshPicks_;
  SwapChain<SourcePositions> sourcePositionChain_{1, 1};
  SwapChain<VisibilityMap> visibilityChain_{1, 1};
  const SoundSourceMap* sources_;
  std::unordered_map<std::int32_t, SourceState> sourceStates_;
  // Every source's records in walk order with their ranking keys, as a build of every source would
  // append them to the working lists, and the ids in the order the last step walked them.
  std::vector<const SpatialPathResponse*> pathRecords_;
  std::vector<const SpatialPathResponse*> reflectionPathRecords_;
  std::vector<float> pathKeys_;
  std::vector<float> reflectionPathKeys_;
  std::vector<std::int32_t> walkOrder_;
  // The working lists hold the ranked, cut sets of the states as they are now.
  bool rankedListsCurrent_ = false;
  // The room's values as last adopted, and the epoch they belong to.
  std::array<std::uint32_t, 46> roomValues_{};
  std::uint64_t roomEpoch_ = 0;
  std::size_t sourcesRebuilt_ = 0;
  std::size_t tracesRun_ = 0;
  PointLists pointLists_;
  bool pointListFlag_ = false;
};

}  // namespace vantor
