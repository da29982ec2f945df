/*
 * Turns a scene file into triangle meshes and measures their defects. LoadScene picks the reader
 * by file extension; LoadObjScene reads line by line, gathering all vertices in one list and the
 * faces in one MeshBuilder per object or group. Each builder that received triangles goes through
 * AnalyseMesh, which counts degenerate triangles and winding conflicts, before its mesh is handed
 * to the caller.
 */
#include "examples/scene_survey/obj_scene.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_map>

namespace scene_survey {
namespace {

// Below this (square metres, doubled) a triangle has no area a ray can meet.
constexpr float kZeroDoubleArea = 1e-10f;

// Vertices closer than this (metres) are the same corner when edges are compared.
constexpr float kWeldDistance = 1e-5f;

// Two neighbouring triangles of one winding run their shared edge in opposite directions; count the
// directed edges that more than one triangle runs.
std::size_t CountWindingConflicts(const SceneMesh& mesh) {
  using Corner = std::tuple<long long, long long, long long>;
  // Positions are rounded to a grid of kWeldDistance, and each new grid cell gets the next number.
  // Triangles that store their own copies of a shared corner thus still share an edge; by raw
  // index they would look unconnected.
  std::map<Corner, std::size_t> welded;
  std::vector<std::size_t> weldedIndex(mesh.vertices.size() / 3);
  for (std::size_t v = 0; v < weldedIndex.size(); ++v) {
    const Corner corner{std::llround(mesh.vertices[3 * v] / kWeldDistance),
                        std::llround(mesh.vertices[3 * v + 1] / kWeldDistance),
                        std::llround(mesh.vertices[3 * v + 2] / kWeldDistance)};
    weldedIndex[v] = welded.try_emplace(corner, welded.size()).first->second;
  }
  std::map<std::pair<std::size_t, std::size_t>, int> directedEdges;
  for (std::size_t t = 0; t < mesh.TriangleCount(); ++t) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t from = weldedIndex[mesh.indices[3 * t + k]];
      const std::size_t to = weldedIndex[mesh.indices[3 * t + (k + 1) % 3]];
      // An edge whose ends weld to one corner has no direction, so it is left out.
      if (from != to) ++directedEdges[{from, to}];
    }
  }
  std::size_t conflicts = 0;
  // Triangles (0,1,2) and (0,2,3) run their shared edge as 2-0 and 0-2: no conflict. Written as
  // (0,3,2), the second runs 2-0 as well, that entry reaches 2 and one conflict is counted.
  for (const auto& entry : directedEdges) conflicts += entry.second > 1 ? 1 : 0;
  return conflicts;
}

// The mesh being read, with the file's vertex numbers mapped to its own.
struct MeshBuilder {
  SceneMesh mesh;
  std::unordered_map<std::size_t, std::uint32_t> localIndex;

  std::uint32_t Local(std::size_t fileIndex, const std::vector<float>& fileVertices) {
    // The map's size before the insertion is the next free local number, so numbers follow the
    // order of first use and match the order in which vertices are appended.
    const auto [entry, added] = localIndex.try_emplace(fileIndex, static_cast<std::uint32_t>(localIndex.size()));
    if (added)
      mesh.vertices.insert(mesh.vertices.end(), &fileVertices[3 * fileIndex], &fileVertices[3 * fileIndex + 3]);
    return entry->second;
  }
};

// The file's 0-based vertex number of one f-line corner ("7", "7/2", "7//3", "-1/..."), or false.
bool ParseCorner(const std::string& corner, std::size_t vertexCount, std::size_t& out) {
  const std::string number = corner.substr(0, corner.find('/'));
  char* end = nullptr;
  const long value = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || value == 0) return false;
  // Positive numbers count from 1, negative ones back from the newest vertex: with 8 vertices
  // read, "7" gives 6 and "-1" gives 7. Zero means nothing in either scheme and was refused above.
  const long index = value > 0 ? value - 1 : static_cast<long>(vertexCount) + value;
  if (index < 0 || static_cast<std::size_t>(index) >= vertexCount) return false;
  out = static_cast<std::size_t>(index);
  return true;
}

}  // namespace

float DoubleTriangleArea(const float* a, const float* b, const float* c) {
  const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // The length of the cross product of two edges is twice the area: legs of 3 and 4 at a right
  // angle give (0, 0, 12), so 12.
  const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

void AnalyseMesh(SceneMesh& mesh) {
  mesh.zeroAreaTriangles = 0;
  for (std::size_t t = 0; t < mesh.TriangleCount(); ++t) {
    const float* a = &mesh.vertices[3 * mesh.indices[3 * t]];
    const float* b = &mesh.vertices[3 * mesh.indices[3 * t + 1]];
    const float* c = &mesh.vertices[3 * mesh.indices[3 * t + 2]];
    if (DoubleTriangleArea(a, b, c) < kZeroDoubleArea) ++mesh.zeroAreaTriangles;
  }
  mesh.windingConflicts = CountWindingConflicts(mesh);
}

bool LoadScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error) {
  // Lower-casing the last four characters lets "ROOM.OBJ" count as OBJ; a shorter path has no
  // extension here.
  std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".obj") return LoadObjScene(path, meshes, error);
#ifdef SCENE_SURVEY_WITH_ASSIMP
  return LoadAssimpScene(path, meshes, error);
#else
  error = path + ": this survey reads Wavefront OBJ only (built without assimp)";
  return false;
#endif
}

bool LoadObjScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<float> fileVertices;
  std::vector<MeshBuilder> builders(1);
  builders.back().mesh.name = "default";
  std::string line;
  for (std::size_t lineNumber = 1; std::getline(file, line); ++lineNumber) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a file written on Windows
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "v") {
      float x = 0.0f, y = 0.0f, z = 0.0f;
      if (!(words >> x >> y >> z)) {
        error = path + ":" + std::to_string(lineNumber) + ": a vertex needs three numbers";
        return false;
      }
      fileVertices.insert(fileVertices.end(), {x, y, z});
    } else if (keyword == "o" || keyword == "g") {
      std::string name;
      // Reads the rest of the line, so a name may contain spaces.
      std::getline(words >> std::ws, name);
      builders.emplace_back();
      builders.back().mesh.name = name.empty() ? "unnamed" : name;
    } else if (keyword == "f") {
      // Taken anew at each face, because negative numbers count from the vertices read so far and
      // a face can only name vertices above it.
      const std::size_t vertexCount = fileVertices.size() / 3;
      std::vector<std::size_t> corners;
      for (std::string corner; words >> corner;) {
        std::size_t index = 0;
        if (!ParseCorner(corner, vertexCount, index)) {
          error = path + ":" + std::to_string(lineNumber) + ": face corner '" + corner + "' names no vertex";
          return false;
        }
        corners.push_back(index);
      }
      if (corners.size() < 3) {
        error = path + ":" + std::to_string(lineNumber) + ": a face needs three corners";
        return false;
      }
      MeshBuilder& builder = builders.back();
      // A fan around the first corner: corners 0,1,2,3 give (0,1,2) and (0,2,3), both with the
      // polygon's own winding.
      for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
        for (std::size_t corner : {corners[0], corners[k], corners[k + 1]}) {
          builder.mesh.indices.push_back(builder.Local(corner, fileVertices));
        }
      }
    }
  }
  for (MeshBuilder& builder : builders) {
    // Drops the "default" mesh when no face comes before the first o or g, and an o line directly
    // followed by a g line.
    if (builder.mesh.indices.empty()) continue;
    AnalyseMesh(builder.mesh);
    meshes.push_back(std::move(builder.mesh));
  }
  if (meshes.empty()) {
    error = path + ": no faces";
    return false;
  }
  return true;
}

}  // namespace scene_survey
