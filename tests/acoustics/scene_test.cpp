/*
 * Drives a scene through mesh additions, removals, switches and moves, and checks two results of
 * each call: the mesh slots of the aggregate, which change at once, and the recorded id sets,
 * which pile up until they are cleared or taken. The fixture supplies the scene, one shared
 * material and a two-triangle quad. Tests that look at one step clear the record after their
 * setup, since the setup's own additions would otherwise show up in the comparison.
 */
#include "acoustics/scene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace vantor {
namespace {

using Ids = std::unordered_set<int>;

// Unit square in the plane z = 0, three floats per vertex. The two triangles share the edge 1–2
// and wind the same way, so both face +z; 3 is the highest index that four vertices allow.
const std::vector<float> kQuadVertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
const std::vector<std::uint32_t> kQuadIndices = {0, 1, 2, 1, 3, 2};

class SceneTest : public ::testing::Test {
 protected:
  // Passes counts of vertices and triangles, not of array elements: 4 stands for 12 floats and 2
  // for 6 indices.
  int AddQuad(const MeshTransform& transform = kIdentityTransform) {
    return scene.AddMesh(4, kQuadVertices.data(), 2, kQuadIndices.data(), transform.data(), material);
  }

  // A freed id comes back only after every other free id: fills all but the last, so that the next
  // mesh takes it and a removal makes it the only free id, handed out again at once.
  void TakeEveryIdButOne() {
    // A fresh scene hands out ids in ascending order, so this leaves kCapacity − 1 as the free
    // one.
    for (int id = 0; id < Aggregate::kCapacity - 1; ++id) ASSERT_EQ(AddQuad(), id);
    scene.ClearChanges();
  }

  // GoogleTest builds a new fixture for each test, so ids start again at 0 and no changes carry
  // over.
  Scene scene;
  std::shared_ptr<Material> material = std::make_shared<Material>(0.3f, 0.1f, 0.2f);
};

// Compares all five sets, so an id recorded in an unexpected set fails as surely as a missing one.
void ExpectChanges(const SceneChanges& changes, const Ids& added, const Ids& removed, const Ids& enabled,
                   const Ids& disabled, const Ids& moved) {
  EXPECT_EQ(changes.added, added);
  EXPECT_EQ(changes.removed, removed);
  EXPECT_EQ(changes.enabled, enabled);
  EXPECT_EQ(changes.disabled, disabled);
  EXPECT_EQ(changes.transformChanged, moved);
}

TEST_F(SceneTest, BeforeTheFirstMeshNothingIsRecorded) {
  EXPECT_EQ(scene.GetAggregate(), nullptr);
  // Without an aggregate these ids are dropped, whereas once a mesh exists even unknown ids are
  // recorded.
  scene.EnableMesh(5);
  scene.DisableMesh(5);
  scene.RemoveMesh(5);
  scene.SetMeshTransform(5, kIdentityTransform.data());
  scene.ReleaseRetiredMeshes();
  EXPECT_TRUE(scene.GetChanges().Empty());
  EXPECT_EQ(scene.GetAggregate(), nullptr);
}

TEST_F(SceneTest, TheFirstMeshCreatesTheAggregateAndTakesTheLowestId) {
  const int id = AddQuad();
  ASSERT_EQ(id, 0);
  const std::shared_ptr<Aggregate> aggregate = scene.GetAggregate();
  ASSERT_NE(aggregate, nullptr);
  ExpectChanges(scene.GetChanges(), {0}, {}, {}, {}, {});
  EXPECT_TRUE(aggregate->HasMesh(0));
  const std::shared_ptr<TriangleMesh> mesh = aggregate->GetMesh(0);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->GetId(), 0);
  EXPECT_EQ(aggregate->GetPrimitive(0, 1), mesh->GetPrimitive(1));
  EXPECT_EQ(aggregate->GetPrimitive(0, 1)->material, material);
  EXPECT_EQ(AddQuad(), 1);
}

TEST_F(SceneTest, PrimitiveLookupsByMeshAndTriangle) {
  const int id = AddQuad();
  const std::shared_ptr<Aggregate> aggregate = scene.GetAggregate();
  EXPECT_EQ(aggregate->GetPrimitive(id, 0)->triangle->vertexIndices[1], 1);
  // The quad has triangles 0 and 1. An index past them throws, while an unknown mesh id below
  // gives null.
  EXPECT_THROW(aggregate->GetPrimitive(id, 2), std::out_of_range);
  // One id below the range, a free slot inside it, and the first two ids past its end.
  for (const int other : {-1, 1, Aggregate::kCapacity, Aggregate::kCapacity + 1}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(aggregate->GetPrimitive(other, 0), nullptr);
    EXPECT_EQ(aggregate->GetMesh(other), nullptr);
    EXPECT_FALSE(aggregate->HasMesh(other));
  }
}

TEST_F(SceneTest, InvalidArraysBuildAndRecordNothing) {
  // Index 4 is one past the last of the four vertices.
  const std::uint32_t pastTheEnd[6] = {0, 1, 2, 1, 4, 2};
  EXPECT_EQ(scene.AddMesh(4, kQuadVertices.data(), 2, pastTheEnd, kIdentityTransform.data(), material),
            Scene::kInvalidMesh);
  EXPECT_EQ(scene.AddMesh(4, nullptr, 2, kQuadIndices.data(), kIdentityTransform.data(), material),
            Scene::kInvalidMesh);
  EXPECT_EQ(scene.AddMesh(4, kQuadVertices.data(), 2, kQuadIndices.data(), kIdentityTransform.data(), nullptr),
            Scene::kInvalidMesh);
  EXPECT_TRUE(scene.GetChanges().Empty());
  // Getting id 0 shows that the three rejected calls used up no id.
  EXPECT_EQ(AddQuad(), 0);
}

TEST_F(SceneTest, AFullBankAnswersMinusOneAndRecordsNothing) {
  const float vertices[3] = {0, 0, 0};
  // A single vertex with no triangles is accepted, with a null index pointer, which keeps filling
  // the whole bank cheap.
  for (int i = 0; i < Aggregate::kCapacity; ++i) {
    ASSERT_EQ(scene.AddMesh(1, vertices, 0, nullptr, kIdentityTransform.data(), material), i);
  }
  scene.ClearChanges();
  EXPECT_EQ(AddQuad(), Scene::kBankFull);
  EXPECT_TRUE(scene.GetChanges().Empty());
  // With the bank full, the removed id is the one free slot, and it is reusable without releasing
  // retired meshes first.
  scene.RemoveMesh(1234);
  EXPECT_EQ(AddQuad(), 1234);
}

TEST_F(SceneTest, EnableAndDisableKeepOnlyTheLastSwitch) {
  const int id = AddQuad();
  scene.ClearChanges();
  scene.DisableMesh(id);
  scene.EnableMesh(id);
  ExpectChanges(scene.GetChanges(), {}, {}, {id}, {}, {});
  scene.DisableMesh(id);
  ExpectChanges(scene.GetChanges(), {}, {}, {}, {id}, {});
  // Ids are recorded as given; the commit checks them.
  scene.EnableMesh(77);
  EXPECT_EQ(scene.GetChanges().enabled, Ids{77});
}

TEST_F(SceneTest, RemovalFreesTheIdAtOnceWhileAReaderKeepsTheMesh) {
  const int id = AddQuad();
  const std::shared_ptr<Aggregate> aggregate = scene.GetAggregate();
  std::shared_ptr<TriangleMesh> held = aggregate->GetMesh(id);
  const std::weak_ptr<TriangleMesh> watch = held;
  scene.ClearChanges();

  scene.RemoveMesh(id);
  EXPECT_FALSE(aggregate->HasMesh(id));
  EXPECT_EQ(aggregate->GetMesh(id), nullptr);
  ExpectChanges(scene.GetChanges(), {}, {id}, {}, {}, {});
  // The reader's pointer still owns the mesh here, so this release must spare it; the one after
  // the reset must leave no owner.
  scene.ReleaseRetiredMeshes();
  EXPECT_FALSE(watch.expired());

  held.reset();
  scene.ReleaseRetiredMeshes();
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(AddQuad(), id) << "a freed id waits behind the fresh ones";
}

TEST_F(SceneTest, ARemovedMeshTakesItsSwitchesAndMovesWithIt) {
  TakeEveryIdButOne();
  const int id = AddQuad();
  scene.ClearChanges();
  scene.DisableMesh(id);
  scene.SetMeshTransform(id, kIdentityTransform.data());
  scene.RemoveMesh(id);
  ASSERT_EQ(AddQuad(), id);
  // The id stands in both sets: removed for the old mesh, added for its successor. A leftover
  // switch or move would hit the new mesh, which shares the id.
  ExpectChanges(scene.GetChanges(), {id}, {id}, {}, {}, {});
}

TEST_F(SceneTest, RemovingAnIdNotInUseChangesNoMeshButIsRecorded) {
  const int id = AddQuad();
  scene.ClearChanges();
  scene.RemoveMesh(id + 1);
  scene.RemoveMesh(-1);
  ExpectChanges(scene.GetChanges(), {}, {id + 1, -1}, {}, {}, {});
  EXPECT_TRUE(scene.GetAggregate()->HasMesh(id));
}

TEST_F(SceneTest, MovingAMeshChangesItsTransformOnly) {
  const int id = AddQuad();
  scene.ClearChanges();
  MeshTransform moved = kIdentityTransform;
  moved[0] = 2.0f;
  moved[14] = 5.0f;
  scene.SetMeshTransform(id, moved.data());
  // No mesh has this id, yet the move is recorded like the valid one.
  scene.SetMeshTransform(id + 1, moved.data());
  const std::shared_ptr<TriangleMesh> mesh = scene.GetAggregate()->GetMesh(id);
  EXPECT_EQ(mesh->GetTransform(), moved);
  // The stored vertices, 4 × 3 = 12 floats, stay as they were given; the transform is kept apart
  // from them.
  EXPECT_EQ(std::vector<float>(mesh->GetVertices(), mesh->GetVertices() + 12), kQuadVertices);
  ExpectChanges(scene.GetChanges(), {}, {}, {}, {}, {id, id + 1});
}

TEST_F(SceneTest, TakingTheChangesEmptiesThemAndTouchesNoMesh) {
  const int id = AddQuad();
  scene.DisableMesh(id);
  scene.SetMeshTransform(id, kIdentityTransform.data());
  const SceneChanges taken = scene.TakeChanges();
  // Unlike a removal, an addition coexists with a later switch and move of the same id.
  ExpectChanges(taken, {id}, {}, {}, {id}, {id});
  EXPECT_TRUE(scene.GetChanges().Empty());
  EXPECT_TRUE(scene.GetAggregate()->HasMesh(id));

  scene.RemoveMesh(id);
  // Clearing drops the pending removal from the record without handing it to a caller.
  scene.ClearChanges();
  EXPECT_TRUE(scene.GetChanges().Empty());
}

}  // namespace
}  // namespace vantor
