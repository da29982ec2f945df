#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/scene.h"

namespace vantor {
namespace {

constexpr int kMeshes = 8;
constexpr int kRounds = 20000;

// Placement number k of a mesh: every element of the transform carries k, so a reader that combined
// two placements sees two different values.
MeshTransform Placement(float k) {
  MeshTransform transform;
  transform.fill(k);
  return transform;
}

// The control thread adds, moves and removes meshes while the update thread takes the changes (as a
// commit does) and releases retired meshes, and two query threads read every slot, as ray queries of
// the update and worker threads do.
TEST(SceneStress, MeshChangesCommitsAndQueriesOnFourThreads) {
  Scene scene;
  const auto material = std::make_shared<Material>(0.5f, 0.1f, 0.2f);
  const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<std::uint32_t> indices = {0, 1, 2};
  const MeshTransform initial = Placement(0.0f);
  ASSERT_EQ(scene.AddMesh(3, vertices.data(), 1, indices.data(), initial.data(), material), 0);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  auto query = [&] {
    const std::shared_ptr<Aggregate> aggregate = scene.GetAggregate();
    while (!done.load()) {
      for (int id = 0; id < kMeshes; ++id) {
        const std::shared_ptr<TriangleMesh> mesh = aggregate->GetMesh(id);
        if (!mesh) continue;
        const MeshTransform transform = mesh->GetTransform();
        for (const float element : transform) {
          if (element != transform[0]) faults.fetch_add(1);
        }
        if (mesh->GetId() != id || mesh->GetPrimitive(0)->triangle->normal[2] != 1.0f) faults.fetch_add(1);
      }
    }
  };
  std::thread firstQuery(query);
  std::thread secondQuery(query);
  std::thread update([&] {
    while (!done.load()) {
      scene.TakeChanges();
      // A release walks every slot of the bank; the host's update rate spaces them out.
      scene.ReleaseRetiredMeshes();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (int round = 1; round <= kRounds; ++round) {
    const MeshTransform placement = Placement(static_cast<float>(round));
    const int id = scene.AddMesh(3, vertices.data(), 1, indices.data(), placement.data(), material);
    for (int other = 0; other < kMeshes; ++other) scene.SetMeshTransform(other, placement.data());
    if (round % 2 == 0) scene.DisableMesh(id);
    if (id >= kMeshes - 1) {
      for (int other = 1; other < kMeshes; ++other) scene.RemoveMesh(other);
    }
  }
  done.store(true);
  firstQuery.join();
  secondQuery.join();
  update.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace vantor
