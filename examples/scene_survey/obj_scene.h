#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scene_survey {

// One mesh of a loaded scene: an OBJ object or group, with vertices of its own (indices start at 0).
struct SceneMesh {
  std::string name;
  std::vector<float> vertices;         // x, y, z per vertex, metres, engine frame
  std::vector<std::uint32_t> indices;  // three per triangle; polygons are split into fans
  std::size_t zeroAreaTriangles = 0;
  // Edges (vertices welded by position) that two triangles run in the same direction: there the mesh's
  // winding flips from one triangle to its neighbour.
  std::size_t windingConflicts = 0;

  std::size_t TriangleCount() const { return indices.size() / 3; }
};

// Counts the mesh's zero-area triangles and winding conflicts from its vertices and indices.
void AnalyseMesh(SceneMesh& mesh);

// Reads a scene: Wavefront OBJ always (LoadObjScene), other formats through assimp when the survey
// was built with it. On failure returns false and says why in error.
bool LoadScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error);

// Reads a Wavefront OBJ file: v and f lines (v, v/vt, v//vn, v/vt/vn; negative indices count back from
// the last vertex), o and g start a new mesh named after them; everything else is skipped. Meshes
// without triangles are left out. On failure returns false and says why in error.
bool LoadObjScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error);

#ifdef SCENE_SURVEY_WITH_ASSIMP
// Any format assimp reads, node transforms applied, polygons triangulated, windings kept as they are.
bool LoadAssimpScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error);
#endif

// Twice the area of the triangle (a, b, c); 0 for a degenerate one.
float DoubleTriangleArea(const float* a, const float* b, const float* c);

}  // namespace scene_survey
