#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vantor::testing {

// Host mesh arrays as tests and benchmarks hand them to a scene: x, y, z per vertex, three indices per
// triangle.
struct MeshData {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;

  std::uint32_t VertexCount() const { return static_cast<std::uint32_t>(vertices.size() / 3); }
  std::uint32_t TriangleCount() const { return static_cast<std::uint32_t>(indices.size() / 3); }
};

// A room faces inward, so a listener inside sees the fronts of its walls; a solid (a partition, a piece
// of clutter) faces outward.
enum class Facing { Inward, Outward };

// Appends an axis-aligned box of 12 triangles whose normals, (p1 − p0) × (p2 − p0), all face the given
// way.
inline void AppendBox(MeshData& mesh, const std::array<float, 3>& low, const std::array<float, 3>& high,
                      Facing facing) {
  const auto first = static_cast<std::uint32_t>(mesh.vertices.size() / 3);
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 3; ++i) mesh.vertices.push_back((k >> i) & 1 ? high[i] : low[i]);
  }
  // Corner k has bit i set on the high side of axis i; each quad is listed so that its first triangle
  // (0, 1, 2) faces into the box.
  const std::uint32_t faces[6][4] = {{0, 2, 4, 6}, {1, 5, 3, 7}, {0, 4, 1, 5}, {2, 3, 6, 7}, {0, 1, 2, 3}, {4, 6, 5, 7}};
  const bool in = facing == Facing::Inward;
  for (const auto& f : faces) {
    for (const std::uint32_t k : {f[0], in ? f[1] : f[2], in ? f[2] : f[1], f[1], in ? f[3] : f[2], in ? f[2] : f[3]}) {
      mesh.indices.push_back(first + k);
    }
  }
}

inline MeshData Box(const std::array<float, 3>& low, const std::array<float, 3>& high, Facing facing) {
  MeshData box;
  AppendBox(box, low, high, facing);
  return box;
}

}  // namespace vantor::testing
