/*
 * Turns host mesh arrays into the engine's own geometry. The constructor validates the arrays,
 * copies them and validates the copies, so the later steps index vertices without further range
 * checks. BuildPrimitives then walks the copied indices, and each Triangle it makes reads its
 * corners and derives its normal from the mesh's own storage. The build therefore needs a fully
 * constructed mesh. Primitive ids come from an atomic counter that the meshes share.
 */
#include "acoustics/triangle_mesh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vantor {
namespace {

std::atomic<std::uint32_t> primitiveCounter{0};

// Every index is read as a signed 32-bit vertex number further on.
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 31;

MeshTransform ToTransform(const float transform[16]) {
  MeshTransform copy;
  std::copy_n(transform, copy.size(), copy.begin());
  return copy;
}

std::array<float, 3> FaceNormal(const float* vertices, const std::array<std::int32_t, 3>& corners) {
  const float* p0 = vertices + 3 * static_cast<std::size_t>(corners[0]);
  const float* p1 = vertices + 3 * static_cast<std::size_t>(corners[1]);
  const float* p2 = vertices + 3 * static_cast<std::size_t>(corners[2]);
  const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  std::array<float, 3> n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
  // Corners (0,0,0), (2,0,0), (0,3,0) give the cross product (0,0,6), squared length 36 and normal
  // (0,0,1); swapping two corners flips the sign. A tiny triangle can underflow to 0 here and then
  // skips the division.
  const float squared = n[0] * n[0] + (n[1] * n[1] + n[2] * n[2]);
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& component : n) component /= length;
  }
  return n;
}

}  // namespace

bool IsValidMeshGeometry(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
                         const std::uint32_t* indices) {
  if ((vertexCount != 0 && vertices == nullptr) || (triangleCount != 0 && indices == nullptr)) return false;
  // Both arrays must be addressable: 3 × count elements, counted in 64 bits.
  constexpr std::uint64_t kMaxElements = std::numeric_limits<std::size_t>::max() / sizeof(float);
  if (3 * std::uint64_t{vertexCount} > kMaxElements || 3 * std::uint64_t{triangleCount} > kMaxElements) return false;
  const std::uint64_t indexCount = 3 * std::uint64_t{triangleCount};
  // With no vertices the limit is 0, so a mesh that still lists triangles fails; with no triangles
  // the range is empty and passes.
  const std::uint64_t limit = std::min<std::uint64_t>(vertexCount, kIndexLimit);
  return std::all_of(indices, indices + indexCount, [limit](std::uint32_t index) { return index < limit; });
}

Triangle::Triangle(const std::shared_ptr<TriangleMesh>& owner, std::uint32_t triangleIndex) : mesh(owner) {
  const std::uint32_t* corners = owner->GetIndices() + 3 * static_cast<std::size_t>(triangleIndex);
  // The narrowing keeps the value because validation held every index below 2^31.
  for (std::size_t k = 0; k < 3; ++k) vertexIndices[k] = static_cast<std::int32_t>(corners[k]);
  normal = FaceNormal(owner->GetVertices(), vertexIndices);
}

TriangleMesh::TriangleMesh(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
                           const std::uint32_t* indices, const float transform[16], int id)
    : id_(id), triangleCount_(triangleCount), vertexCount_(vertexCount), transform_(ToTransform(transform)) {
  if (!IsValidMeshGeometry(vertexCount, vertices, triangleCount, indices)) {
    throw std::invalid_argument("mesh arrays do not describe a triangle mesh");
  }
  if (triangleCount != 0) indices_.assign(indices, indices + 3 * static_cast<std::size_t>(triangleCount));
  if (vertexCount != 0) vertices_.assign(vertices, vertices + 3 * static_cast<std::size_t>(vertexCount));
  // The copy is what gets built on: a host that rewrites its arrays during the call cannot slip an index
  // past the check.
  if (!IsValidMeshGeometry(vertexCount, vertices_.data(), triangleCount, indices_.data())) {
    throw std::invalid_argument("mesh arrays do not describe a triangle mesh");
  }
}

void TriangleMesh::SetTransform(const float transform[16]) { transform_.Write(ToTransform(transform)); }

// Takes the shared pointer because triangles refer back to the mesh weakly; a strong reference
// would form a cycle through primitives_ and the mesh would never be freed.
void TriangleMesh::BuildPrimitives(const std::shared_ptr<TriangleMesh>& mesh,
                                   const std::shared_ptr<Material>& material) {
  const std::uint32_t count = mesh->triangleCount_;
  std::vector<std::shared_ptr<Primitive>> primitives;
  primitives.reserve(count);
  // One reservation for the whole mesh keeps its ids consecutive even when another thread reserves
  // meanwhile.
  const std::uint32_t firstId = ReservePrimitiveIds(count);
  for (std::uint32_t t = 0; t < count; ++t) {
    primitives.push_back(std::make_shared<Primitive>(
        Primitive{std::make_shared<Triangle>(mesh, t), material, firstId + t}));
  }
  // Moved in last, so an allocation that throws midway leaves the mesh's list as it was, though
  // the reserved ids stay spent.
  mesh->primitives_ = std::move(primitives);
}

std::uint32_t ReservePrimitiveIds(std::uint32_t count) {
  // With the counter at 10, a count of 4 returns 10 and leaves 14, giving ids 10 to 13. Relaxed
  // order is enough, since the counter publishes no other data.
  return primitiveCounter.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace vantor
