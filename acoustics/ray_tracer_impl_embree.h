#pragma once

#include <embree3/rtcore.h>

#include <array>
#include <memory>
#include <unordered_map>

#include "acoustics/ray_tracer.h"
#include "acoustics/writer_preferring_lock.h"

namespace vantor {

namespace testing {
// Lets the ray tracer's tests make Embree's allocations fail.
struct RayTracerImplEmbreePeer;
}

// Prints Embree's errors on standard output, the one text the engine itself emits.
void EmbreeErrorCallback(void* userPtr, RTCError code, const char* message);

// The Embree 3 back end. Every mesh becomes an Embree scene of its own with one triangle geometry
// attached under the mesh id, placed in one top-level scene by an instance that carries the mesh's
// transform. A commit applies the scene's recorded changes in one exclusive step; queries share the
// lock around their single Embree call.
//
// A hit is resolved against what the last commit built (its mesh object and its transform), never
// against the registry's present state, so a mesh removed, replaced or moved since the commit can
// neither hand out a wrong material nor a normal that does not belong to the surface that was hit.
//
// Threads: Embree builds with Intel TBB's process-wide pool, which would otherwise grow to one thread per
// hardware thread. Builds use at most buildThreads threads, the committing thread included, so the pool
// holds buildThreads - 1 threads (fewer on a machine with fewer hardware threads). With TBB the bound is
// a process-wide setting, fixed by the first ray tracer and held until the process ends: it holds for
// every context, and for a host's own TBB work too.
class RayTracerImplEmbree final : public RayTracerInterface {
 public:
  // Four keep a 100k-triangle commit well inside 100 ms on a desktop core (15 ms here, against 12 to
  // 15 ms with every hardware thread) while leaving the host's cores alone. The public header states it
  // as VANTOR_EMBREE_BUILD_THREADS.
  static constexpr unsigned kBuildThreads = 4;

  explicit RayTracerImplEmbree(unsigned buildThreads = kBuildThreads);
  ~RayTracerImplEmbree() override;
  RayTracerImplEmbree(const RayTracerImplEmbree&) = delete;
  RayTracerImplEmbree& operator=(const RayTracerImplEmbree&) = delete;

  bool CommitScene(Scene& scene) override;
  bool Intersect(const Ray& ray, Scene& scene, RayHit& hit) override;
  bool Occluded(const Ray& ray, Scene& scene) override;
  void OccludedBatch(const Ray* rays, std::size_t count, Scene& scene, RayHit* results) override;

 private:
  friend struct testing::RayTracerImplEmbreePeer;

  // What one commit built for one mesh.
  struct CommittedMesh {
    RTCScene meshScene = nullptr;
    unsigned instanceId = RTC_INVALID_GEOMETRY_ID;
    std::shared_ptr<TriangleMesh> mesh;
    // Takes a normal from the mesh frame to the world: the inverse transpose of the committed
    // transform's linear part, column-major.
    std::array<float, 9> normalMatrix{};
    // The host's switch, and whether the current placement can be traced; the instance is in the scene
    // only when both hold.
    bool enabled = true;
    bool placeable = true;
  };

  bool ApplyChanges(Scene& scene, const Aggregate& aggregate);
  // False when the mesh could not be built for want of memory.
  bool Build(int id, const std::shared_ptr<TriangleMesh>& mesh);
  void Release(int id);
  void SetEnabled(int id, bool enabled);
  void ShowOrHide(const CommittedMesh& committed);
  void Place(CommittedMesh& committed);
  bool OccludedSingle(const Ray& ray);
  // Under the shared lock, after a commit.
  bool OccludedUnlocked(const Ray& ray);
  template <typename Packet>
  void OccludedPackets(const Ray* rays, std::size_t count, RayHit* results);
  void OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay4* packet);
  void OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay8* packet);
  void OccludedPacket(const int* valid, RTCIntersectContext* context, RTCRay16* packet);

  RTCDevice device_ = nullptr;
  RTCScene topLevel_ = nullptr;
  // Rays per occlusion packet: the widest the device traces natively.
  int packetWidth_ = 1;
  WriterPreferringLock lock_;
  // Written under the exclusive lock, read under the shared one.
  std::unordered_map<int, CommittedMesh> committed_;
  // The host's last switch of each mesh that has none built (its build failed and waits for the next
  // commit), applied when the build succeeds. Under the exclusive lock.
  std::unordered_map<int, bool> unbuiltSwitches_;
  bool everCommitted_ = false;
};

}  // namespace vantor
