/*
 * Exercises triangle meshes from the validation of raw arrays to the lifetime of the primitives
 * built from them. A mesh is made from vertex and index arrays, then BuildPrimitives gives it one
 * primitive per triangle, each with a shared material, a normal and an id. The mesh owns its
 * primitives and they refer back to it weakly, so dropping the mesh frees whatever nobody else
 * holds. Ids come from one sequence shared by all meshes and threads.
 */
#include "acoustics/triangle_mesh.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantor {
namespace {

using Vec3 = std::array<float, 3>;

// Allowed error per component for normals, whose normalisation rounds.
constexpr float kFloatRounding = 1e-6f;

std::shared_ptr<Material> MakeMaterial() { return std::make_shared<Material>(0.3f, 0.1f, 0.2f); }

// Derives the counts from the array lengths: 12 floats make 4 vertices and 6 indices make 2
// triangles. The division drops a remainder, so callers pass whole triples.
std::shared_ptr<TriangleMesh> MakeMesh(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices,
                                       const MeshTransform& transform = kIdentityTransform, int id = 0) {
  return std::make_shared<TriangleMesh>(static_cast<std::uint32_t>(vertices.size() / 3), vertices.data(),
                                        static_cast<std::uint32_t>(indices.size() / 3), indices.data(),
                                        transform.data(), id);
}

TEST(TriangleMesh, FaceNormalsFollowTheWindingAndAreUnitOrZero) {
  struct Case {
    const char* name;
    std::vector<float> vertices;
    Vec3 expected;
  };
  // The normal is the normalised cross product of the edges leaving the first corner. In the
  // tilted case the edges (-20, 20, 0) and (0, 0, 5) give (100, 100, 0), which scales to about
  // (0.707, 0.707, 0). Equal corners give a zero product, which must stay zero.
  const Case kCases[] = {
      {"counter-clockwise seen from +z", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1}},
      {"last two corners swapped", {0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, -1}},
      {"two equal corners", {0, 0, 0, 1, 0, 0, 1, 0, 0}, {0, 0, 0}},
      // A large triangle in the plane x + y = 1: normal (1, 1, 0)/√2 whatever its size.
      {"large and tilted", {10, -10, 0, -10, 10, 0, 10, -10, 5}, {std::sqrt(0.5f), std::sqrt(0.5f), 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto mesh = MakeMesh(c.vertices, {0, 1, 2});
    const Triangle triangle(mesh, 0);
    EXPECT_EQ(triangle.vertexIndices, (std::array<std::int32_t, 3>{0, 1, 2}));
    // A normal divided by a zero length would be NaN, and EXPECT_NEAR fails on NaN, so the
    // degenerate case is covered too.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(triangle.normal[k], c.expected[k], kFloatRounding);
  }
}

TEST(TriangleMesh, CopiesTheHostArraysAndKeepsTheTransformAsGiven) {
  std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  std::vector<std::uint32_t> indices = {0, 1, 2, 1, 3, 2};
  MeshTransform transform;
  // Every element differs (0.5, 1.5, 2.5 and so on), so a transposed or shifted copy would not
  // compare equal.
  for (std::size_t i = 0; i < transform.size(); ++i) transform[i] = static_cast<float>(i) + 0.5f;
  const auto mesh = MakeMesh(vertices, indices, transform, 42);
  const std::vector<float> originalVertices = vertices;
  // Overwrites the host arrays in place, at unchanged size. A mesh that had kept the pointers
  // would now read -7 and 9 instead of the original data.
  vertices.assign(vertices.size(), -7.0f);
  indices.assign(indices.size(), 9u);

  EXPECT_EQ(mesh->GetId(), 42);
  EXPECT_EQ(mesh->GetVertexCount(), 4u);
  EXPECT_EQ(mesh->GetTriangleCount(), 2u);
  EXPECT_EQ(std::vector<float>(mesh->GetVertices(), mesh->GetVertices() + 12), originalVertices);
  EXPECT_EQ(std::vector<std::uint32_t>(mesh->GetIndices(), mesh->GetIndices() + 6),
            (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
  EXPECT_EQ(mesh->GetTransform(), transform);

  TriangleMesh::BuildPrimitives(mesh, MakeMaterial());
  // Vertices and normals stay in the mesh's own space, so replacing the transform must change
  // neither of them.
  const Vec3 normalBefore = mesh->GetPrimitive(1)->triangle->normal;
  mesh->SetTransform(kIdentityTransform.data());
  EXPECT_EQ(mesh->GetTransform(), kIdentityTransform);
  EXPECT_EQ(std::vector<float>(mesh->GetVertices(), mesh->GetVertices() + 12), originalVertices);
  EXPECT_EQ(mesh->GetPrimitive(1)->triangle->normal, normalBefore);
}

TEST(TriangleMesh, PrimitivesShareTheMaterialAndTakeConsecutiveIds) {
  const auto material = MakeMaterial();
  const auto first = MakeMesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2});
  const auto second = MakeMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  TriangleMesh::BuildPrimitives(first, material);
  TriangleMesh::BuildPrimitives(second, material);

  ASSERT_EQ(first->GetPrimitiveCount(), 2u);
  EXPECT_EQ(first->GetPrimitive(1)->id, first->GetPrimitive(0)->id + 1);
  // Ids run on from one mesh to the next; this exact step holds because no other thread reserves
  // ids in between.
  EXPECT_EQ(second->GetPrimitive(0)->id, first->GetPrimitive(1)->id + 1);
  for (std::uint32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(first->GetPrimitive(t)->material, material);
    EXPECT_EQ(first->GetPrimitive(t)->triangle->mesh.lock(), first);
    // Both triangles, {0, 1, 2} and {1, 3, 2}, end in vertex 2.
    EXPECT_EQ(first->GetPrimitive(t)->triangle->vertexIndices[2], 2);
  }
  EXPECT_THROW(first->GetPrimitive(2), std::out_of_range);
}

TEST(TriangleMesh, AMeshWithoutTrianglesHasNoPrimitivesAndTakesNoIds) {
  const auto empty = MakeMesh({}, {});
  TriangleMesh::BuildPrimitives(empty, MakeMaterial());
  EXPECT_EQ(empty->GetPrimitiveCount(), 0u);
  // Reserving zero ids returns the next free id without using it up, so the next primitive built
  // must receive exactly that one.
  const std::uint32_t next = ReservePrimitiveIds(0);
  const auto one = MakeMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  TriangleMesh::BuildPrimitives(one, MakeMaterial());
  EXPECT_EQ(one->GetPrimitive(0)->id, next);
}

TEST(TriangleMesh, ARemovedMeshGoesWithItsArraysWhileAHeldPrimitiveStaysWhole) {
  const auto material = MakeMaterial();
  auto mesh = MakeMesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2});
  TriangleMesh::BuildPrimitives(mesh, material);
  const std::weak_ptr<TriangleMesh> watch = mesh;
  // Only a weak reference is kept, so this primitive has no owner but the mesh, unlike the one
  // held below.
  const std::weak_ptr<Primitive> dropped = mesh->GetPrimitive(0);
  const std::shared_ptr<Primitive> held = mesh->GetPrimitive(1);
  // Releases the only strong reference to the mesh. Were the triangles' back-references strong,
  // mesh and primitives would keep each other alive and the checks below would fail.
  mesh.reset();

  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(dropped.expired());
  EXPECT_TRUE(held->triangle->mesh.expired());
  EXPECT_EQ(held->material, material);
  EXPECT_EQ(held->triangle->normal, (Vec3{0, 0, 1}));
}

TEST(TriangleMesh, RefusesArraysThatDoNotDescribeAMesh) {
  const float vertices[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Triangle stores its vertex indices as signed 32-bit values, so 2^31 is the first index that no
  // longer fits, whatever the vertex count allows.
  constexpr std::uint32_t kSignedLimit = 0x80000000u;
  struct Case {
    const char* name;
    std::uint32_t vertexCount;
    const float* vertices;
    std::uint32_t triangleCount;
    std::vector<std::uint32_t> indices;
    // Passes a real null pointer, since data() of an empty vector need not be null.
    bool nullIndices;
    bool valid;
  };
  // The geometry check reads indices only; a vertex count beyond the array is never dereferenced here.
  const Case kCases[] = {
      {"a triangle", 3, vertices, 1, {0, 1, 2}, false, true},
      {"no vertices and no triangles, null arrays", 0, nullptr, 0, {}, true, true},
      {"vertices without triangles", 3, vertices, 0, {}, true, true},
      {"null vertices with a count", 3, nullptr, 1, {0, 1, 2}, false, false},
      {"null indices with a count", 3, vertices, 1, {}, true, false},
      {"index equal to the vertex count", 3, vertices, 1, {0, 1, 3}, false, false},
      {"index far beyond the vertices", 3, vertices, 1, {0, 0xFFFFFFFFu, 2}, false, false},
      {"index at 2^31 below a larger vertex count", 0xFFFFFFFFu, vertices, 1, {0, kSignedLimit, 2}, false, false},
      {"index just below 2^31", 0xFFFFFFFFu, vertices, 1, {0, kSignedLimit - 1, 2}, false, true},
      {"triangles but no vertices", 0, nullptr, 1, {0, 0, 0}, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t* indices = c.nullIndices ? nullptr : c.indices.data();
    EXPECT_EQ(IsValidMeshGeometry(c.vertexCount, c.vertices, c.triangleCount, indices), c.valid);
  }
  const std::uint32_t outOfRange[3] = {0, 1, 3};
  // The constructor applies the check as well: index 3 is one past the last of three vertices, so
  // it throws and no mesh is made.
  EXPECT_THROW(TriangleMesh(3, vertices, 1, outOfRange, kIdentityTransform.data(), 0), std::invalid_argument);
}

// Meshes of different contexts are built on different threads; their primitive ids never collide.
TEST(TriangleMesh, PrimitiveIdsStayUniqueAcrossThreads) {
  constexpr int kMeshesPerThread = 200;
  constexpr std::uint32_t kTriangles = 8;
  const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Every corner is vertex 0, which makes degenerate triangles; that is enough here, where only
  // the ids matter.
  const std::vector<std::uint32_t> indices(3 * kTriangles, 0u);
  std::vector<std::uint32_t> ids[2];
  // Each thread appends to its own vector, so the id counter behind BuildPrimitives is the state
  // they contend for. Every mesh dies at the end of its pass, so an id reused after destruction
  // would also show up as a duplicate.
  auto build = [&](std::vector<std::uint32_t>& out) {
    for (int m = 0; m < kMeshesPerThread; ++m) {
      const auto mesh = MakeMesh(vertices, indices);
      TriangleMesh::BuildPrimitives(mesh, MakeMaterial());
      for (std::uint32_t t = 0; t < kTriangles; ++t) out.push_back(mesh->GetPrimitive(t)->id);
    }
  };
  std::thread other(build, std::ref(ids[1]));
  build(ids[0]);
  // The join must come before ids[1] is read, as the other thread writes to it until then.
  other.join();
  std::set<std::uint32_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  // The set drops duplicates, so a single collision leaves fewer than 2 × 200 × 8 = 3200 entries.
  EXPECT_EQ(all.size(), 2u * kMeshesPerThread * kTriangles);
}

}  // namespace
}  // namespace vantor
