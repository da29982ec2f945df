/*
 * Keeps the registry of meshes and records, id by id, what changed since the last commit. Edits
 * reach the aggregate at once, while the ray tracer's geometry catches up only when its commit
 * calls TakeChanges and works through the recorded sets. The scene's mutex covers each edit
 * together with its record. Edits to meshes also raise the geometry epoch before the mutex is
 * released.
 */
#include "acoustics/scene.h"

#include <stdexcept>
#include <utility>

namespace vantor {
namespace {

// Raises the geometry epoch when the change it guards is complete, still under the scene's mutex: a
// reader that saw the old value traced before or during the change and traces again.
class EpochRaise {
 public:
  explicit EpochRaise(std::atomic<std::uint64_t>& epoch) : epoch_(epoch) {}
  ~EpochRaise() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
  EpochRaise(const EpochRaise&) = delete;
  EpochRaise& operator=(const EpochRaise&) = delete;

 private:
  std::atomic<std::uint64_t>& epoch_;
};

}  // namespace

Aggregate::Aggregate() : meshes_(std::make_shared<LockFreeThreadSafeObjectBank<TriangleMesh>>(kCapacity)) {}

void Aggregate::AddMesh(const std::shared_ptr<TriangleMesh>& mesh, const std::shared_ptr<Material>& material) {
  // A taken id leaves the bank untouched, and the mesh passed in gets no primitives.
  if (!meshes_->IsFreeId(mesh->GetId())) return;
  // Complete before publication: a reader that finds the mesh finds all of its primitives.
  TriangleMesh::BuildPrimitives(mesh, material);
  ReplaceMesh(mesh->GetId(), mesh);
}

bool Aggregate::ReplaceMesh(int id, std::shared_ptr<TriangleMesh> mesh) { return meshes_->PublishAt(id, std::move(mesh)); }

void Aggregate::RemoveMesh(int id) { meshes_->Remove(id); }

void Aggregate::SetMeshTransform(int id, const float transform[16]) {
  if (const std::shared_ptr<TriangleMesh> mesh = GetMesh(id)) mesh->SetTransform(transform);
}

std::shared_ptr<TriangleMesh> Aggregate::GetMesh(int id) const {
  return LockFreeThreadSafeObjectBank<TriangleMesh>::Get(meshes_, id);
}

std::shared_ptr<Primitive> Aggregate::GetPrimitive(int meshId, std::uint32_t triangleIndex) const {
  const std::shared_ptr<TriangleMesh> mesh = GetMesh(meshId);
  if (!mesh) return {};
  return mesh->GetPrimitive(triangleIndex);
}

int Scene::AddMesh(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
                   const std::uint32_t* indices, const float transform[16],
                   const std::shared_ptr<Material>& material) {
  // Checked before the lock, so rejected input neither waits for the mutex nor raises the epoch.
  if (!material || !IsValidMeshGeometry(vertexCount, vertices, triangleCount, indices)) return kInvalidMesh;
  const std::lock_guard lock(mutex_);
  // Declared after the lock and therefore destroyed before it, which puts the raise inside the
  // critical section on every return path, failures included.
  const EpochRaise raise(geometryEpoch_);
  std::shared_ptr<Aggregate> aggregate = aggregate_.load(std::memory_order_acquire);
  if (!aggregate) {
    aggregate = std::make_shared<Aggregate>();
    aggregate_.store(aggregate, std::memory_order_release);
  }
  const int id = aggregate->FirstFreeId();
  if (id < 0) return kBankFull;
  std::shared_ptr<TriangleMesh> mesh;
  try {
    // Nothing is published or recorded yet, so a throw here leaves the id free for the next mesh.
    mesh = std::make_shared<TriangleMesh>(vertexCount, vertices, triangleCount, indices, transform, id);
  } catch (const std::invalid_argument&) {
    return kInvalidMesh;
  }
  aggregate->AddMesh(mesh, material);
  // An id may stand in both removed and added: if mesh 3 is removed and a new mesh takes 3 before
  // the commit, the commit releases the old 3, then builds the new one.
  changes_.added.insert(id);
  return id;
}

void Scene::RemoveMesh(int id) {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  const std::shared_ptr<Aggregate> aggregate = GetAggregate();
  if (!aggregate) return;
  aggregate->RemoveMesh(id);
  changes_.removed.insert(id);
  // Switches and moves of the removed mesh must not carry over to a new mesh that takes its id before
  // the commit.
  changes_.enabled.erase(id);
  changes_.disabled.erase(id);
  changes_.transformChanged.erase(id);
}

void Scene::EnableMesh(int id) {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  if (!GetAggregate()) return;
  changes_.enabled.insert(id);
  // Keeps the two sets disjoint so that the last switch wins; the commit applies enables before
  // disables, and an id left in both would end up disabled.
  changes_.disabled.erase(id);
}

void Scene::DisableMesh(int id) {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  if (!GetAggregate()) return;
  changes_.disabled.insert(id);
  changes_.enabled.erase(id);
}

void Scene::SetMeshTransform(int id, const float transform[16]) {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  const std::shared_ptr<Aggregate> aggregate = GetAggregate();
  if (!aggregate) return;
  aggregate->SetMeshTransform(id, transform);
  // Only the id is recorded. The commit reads the transform from the mesh itself, so several moves
  // between commits collapse into one placement at the latest.
  changes_.transformChanged.insert(id);
}

// Called from within a commit, after TakeChanges has let go of the mutex; the id lands in the
// fresh record and is retried by the next commit.
void Scene::RecordAdded(int id) {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  changes_.added.insert(id);
}

SceneChanges Scene::TakeChanges() {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  // Copying and emptying under one lock means a concurrent edit falls either into this batch or
  // the next, never between them.
  return std::exchange(changes_, SceneChanges{});
}

SceneChanges Scene::GetChanges() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

void Scene::ClearChanges() {
  const std::lock_guard lock(mutex_);
  const EpochRaise raise(geometryEpoch_);
  changes_ = SceneChanges{};
}

void Scene::ReleaseRetiredMeshes() {
  const std::lock_guard lock(mutex_);
  if (const std::shared_ptr<Aggregate> aggregate = GetAggregate()) aggregate->ReleaseRetired();
}

void Scene::AddSource(int id, std::shared_ptr<DirectiveSoundSource> source) {
  const std::lock_guard lock(mutex_);
  // A source already held under this id is replaced.
  sources_[id] = std::move(source);
}

}  // namespace vantor
