#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "acoustics/material.h"
#include "dsp/sequenced_double_buffer.h"

namespace vantor {

class TriangleMesh;

// A 4×4 local-to-world placement, column by column (element 4c + r is row r, column c).
using MeshTransform = std::array<float, 16>;
inline constexpr MeshTransform kIdentityTransform = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                                     0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// Whether host arrays describe a mesh that can be built and handed to the ray tracer: arrays present
// whenever their counts are not 0, every index below the vertex count and below 2^31, and the array
// sizes representable (counted in 64 bits). A mesh with no vertices or no triangles is valid.
bool IsValidMeshGeometry(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
                         const std::uint32_t* indices);

// One triangle of a mesh: its three vertex indices and its unit face normal in the mesh's frame,
// (p1 − p0) × (p2 − p0) normalised (the raw cross product when it has no length). It does not keep its
// mesh alive.
struct Triangle {
  Triangle(const std::shared_ptr<TriangleMesh>& mesh, std::uint32_t triangleIndex);

  std::weak_ptr<TriangleMesh> mesh;
  std::array<std::int32_t, 3> vertexIndices;
  std::array<float, 3> normal;
};

// A triangle together with its mesh's Material, as a ray hit carries it. The id comes from one counter
// shared by all meshes of all contexts.
struct Primitive {
  std::shared_ptr<Triangle> triangle;
  std::shared_ptr<Material> material;
  std::uint32_t id;
};

// The engine's own copy of one host mesh. Vertices, indices and primitives never change once the mesh
// is built; only the transform moves, and it is published whole, so a reader never combines two
// placements.
//
// Threads: construction and the primitive build on the control thread before the mesh is published;
// afterwards every getter on any thread; SetTransform from one thread at a time (the control thread).
class TriangleMesh {
 public:
  // Copies the host arrays. Refuses arrays that IsValidMeshGeometry rejects (std::invalid_argument),
  // before anything is allocated.
  TriangleMesh(std::uint32_t vertexCount, const float* vertices, std::uint32_t triangleCount,
               const std::uint32_t* indices, const float transform[16], int id);
  TriangleMesh(const TriangleMesh&) = delete;
  TriangleMesh& operator=(const TriangleMesh&) = delete;

  int GetId() const { return id_; }
  std::uint32_t GetTriangleCount() const { return triangleCount_; }
  std::uint32_t GetVertexCount() const { return vertexCount_; }
  // Three per triangle.
  const std::uint32_t* GetIndices() const { return indices_.data(); }
  // x, y, z per vertex, in the mesh's local frame.
  const float* GetVertices() const { return vertices_.data(); }

  // Ray queries: no allocation, no lock.
  MeshTransform GetTransform() const { return transform_.Read(); }
  void SetTransform(const float transform[16]);

  // The primitive of triangle t; std::out_of_range for a triangle the mesh does not have, or before the
  // primitives are built.
  // Ray queries: no allocation, no lock.
  const std::shared_ptr<Primitive>& GetPrimitive(std::uint32_t triangleIndex) const {
    return primitives_.at(triangleIndex);
  }
  std::size_t GetPrimitiveCount() const { return primitives_.size(); }

  // Builds one Triangle and one Primitive per triangle, in triangle order, all sharing material, with
  // consecutive ids from the process-wide counter. Once per mesh, before it is published.
  static void BuildPrimitives(const std::shared_ptr<TriangleMesh>& mesh, const std::shared_ptr<Material>& material);

 private:
  int id_;
  std::uint32_t triangleCount_;
  std::uint32_t vertexCount_;
  std::vector<std::uint32_t> indices_;
  std::vector<float> vertices_;
  // Indexed by triangle: the keys are exactly 0 to triangleCount − 1.
  std::vector<std::shared_ptr<Primitive>> primitives_;
  SequencedDoubleBuffer<MeshTransform> transform_;
};

// Reserves count consecutive primitive ids and returns the first; the counter wraps modulo 2^32 and is
// never reset. Any thread.
std::uint32_t ReservePrimitiveIds(std::uint32_t count);

}  // namespace vantor
