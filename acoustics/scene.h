#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "acoustics/material.h"
#include "acoustics/triangle_mesh.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/sound_source.h"

namespace vantor {

// Every live mesh of a scene in a lock-free bank indexed by mesh id (0 to 9999), so ray queries on the
// update and worker threads read slots while the control thread adds and removes meshes. A removed
// mesh stays alive while any reader still holds it.
//
// Threads: AddMesh, ReplaceMesh, RemoveMesh, SetMeshTransform, ReleaseRetired from one managing thread at
// a time (the Scene serialises them); HasMesh, GetMesh, GetPrimitive on any thread.
class Aggregate {
 public:
  static constexpr int kCapacity = 10000;

  Aggregate();

  // The id the next mesh takes, or -1 when every id is in use.
  int FirstFreeId() const { return meshes_->FirstFreeId(); }
  // Builds the mesh's primitives, then publishes it under its own id; a mesh whose id is not free is
  // not stored.
  void AddMesh(const std::shared_ptr<TriangleMesh>& mesh, const std::shared_ptr<Material>& material);
  // Publishes mesh in the free slot id; false when id is in use or out of range.
  bool ReplaceMesh(int id, std::shared_ptr<TriangleMesh> mesh);
  // Frees id at once; an id not in use changes nothing.
  void RemoveMesh(int id);
  // Publishes a new placement for the mesh in slot id; an id not in use changes nothing.
  void SetMeshTransform(int id, const float transform[16]);

  // Ray queries: no allocation, no lock.
  bool HasMesh(int id) const { return meshes_->Contains(id); }
  // Empty for an id out of range or free.
  // Ray queries: no allocation, no lock.
  std::shared_ptr<TriangleMesh> GetMesh(int id) const;
  // Empty when GetMesh(meshId) is; std::out_of_range for a triangle the mesh does not have.
  // Ray queries: no allocation, no lock.
  std::shared_ptr<Primitive> GetPrimitive(int meshId, std::uint32_t triangleIndex) const;

  // Drops the removed meshes that no reader holds any more.
  void ReleaseRetired() { meshes_->ReleaseRetired(); }

 private:
  std::shared_ptr<LockFreeThreadSafeObjectBank<TriangleMesh>> meshes_;
};

// What changed in a scene since the last commit: the ids as they were given (an id may name no live
// mesh: -1 from a full bank, an id never handed out, one removed since). enabled and disabled never hold
// the same id.
struct SceneChanges {
  std::unordered_set<int> added;
  std::unordered_set<int> removed;
  std::unordered_set<int> enabled;
  std::unordered_set<int> disabled;
  std::unordered_set<int> transformChanged;

  bool Empty() const {
    return added.empty() && removed.empty() && enabled.empty() && disabled.empty() && transformChanged.empty();
  }
};

// The room geometry of one context: the meshes (in an Aggregate created by the first AddMesh) and the
// changes recorded for the ray tracer's next commit. Until the first mesh exists, removing, enabling,
// disabling and moving record nothing.
//
// Threads: the mesh operations, TakeChanges (the commit) and ReleaseRetiredMeshes (the scene update) may
// come from different host threads (the header lets a host commit and update on a thread of its own); a
// mutex of the scene serialises them, so the change sets and the bank's managing side are never touched
// by two threads at once. Without it the scene's stress test (mesh changes on one thread, commits and
// releases on another) shows data races on the change sets under the thread sanitizer. Ray queries
// never take it: they read the Aggregate's slots lock-free.
class Scene {
 public:
  // Returned by AddMesh.
  static constexpr int kBankFull = -1;
  static constexpr int kInvalidMesh = -2;

  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Copies the host arrays into a new mesh sharing material, stores it at the first free id and records
  // the id in added. kInvalidMesh (arrays that IsValidMeshGeometry rejects, or no material) and
  // kBankFull build and record nothing.
  int AddMesh(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
              const std::uint32_t* indices, const float transform[16], const std::shared_ptr<Material>& material);
  // Records id in removed and forgets its pending switches and moves.
  void RemoveMesh(int id);
  void EnableMesh(int id);
  void DisableMesh(int id);
  void SetMeshTransform(int id, const float transform[16]);

  // The changes since the last commit, leaving the scene with none recorded.
  SceneChanges TakeChanges();
  // Hands an added id back for the next commit (one that this commit could not build).
  void RecordAdded(int id);
  // A copy of what is recorded now (for tools and tests; the commit takes them with TakeChanges).
  SceneChanges GetChanges() const;
  void ClearChanges();

  // Releases removed meshes that no query holds any more; the scene update calls it.
  void ReleaseRetiredMeshes();

  // Raised by every change that can alter what a ray query finds (a mesh added, removed, switched or
  // moved, a commit), so a trace made at one value can be reused while the value stays; material values
  // are not covered (a trace compares the materials it met itself). A commit raises it while the ray
  // tracer holds its exclusive lock, so a query that reads the new value waits for the new geometry.
  // Any thread.
  std::uint64_t GeometryEpoch() const { return geometryEpoch_.load(std::memory_order_acquire); }

  // Empty before the first mesh. Any thread.
  std::shared_ptr<Aggregate> GetAggregate() const { return aggregate_.load(std::memory_order_acquire); }

  // The context's sources, entered as they are added; the scene never reads or removes them. Control
  // thread.
  void AddSource(int id, std::shared_ptr<DirectiveSoundSource> source);
  const std::unordered_map<int, std::shared_ptr<DirectiveSoundSource>>& GetSources() const { return sources_; }

 private:
  mutable std::mutex mutex_;
  // Written once, by the first AddMesh; read by ray queries without the mutex.
  std::atomic<std::shared_ptr<Aggregate>> aggregate_;
  SceneChanges changes_;
  std::unordered_map<int, std::shared_ptr<DirectiveSoundSource>> sources_;
  std::atomic<std::uint64_t> geometryEpoch_{0};
};

}  // namespace vantor
