/*
 * Loads a scene through assimp and flattens its node tree into separate meshes in world space.
 * LoadAssimpScene imports the file, hands the root node to the recursive AddNode, releases the
 * import and treats a result without triangles as a failure. AddNode copies vertices and indices
 * out of assimp's data, so the returned meshes do not depend on the import once it is released.
 */
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "examples/scene_survey/obj_scene.h"

namespace scene_survey {
namespace {

// One mesh per mesh of every node, in world coordinates, named after its node (a file's objects).
void AddNode(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent, std::vector<SceneMesh>& meshes) {
  const aiMatrix4x4 world = parent * node.mTransformation;
  for (unsigned k = 0; k < node.mNumMeshes; ++k) {
    // Nodes refer to meshes by index, so a mesh used by two nodes is copied twice, each time with
    // that node's transform.
    const aiMesh& source = *scene.mMeshes[node.mMeshes[k]];
    SceneMesh mesh;
    mesh.name = node.mName.length > 0 ? node.mName.C_Str() : source.mName.C_Str();
    if (mesh.name.empty()) mesh.name = "mesh";
    if (node.mNumMeshes > 1) mesh.name.append(1, '/').append(std::to_string(k));
    for (unsigned v = 0; v < source.mNumVertices; ++v) {
      const aiVector3D p = world * source.mVertices[v];
      mesh.vertices.insert(mesh.vertices.end(), {p.x, p.y, p.z});
    }
    for (unsigned f = 0; f < source.mNumFaces; ++f) {
      const aiFace& face = source.mFaces[f];
      if (face.mNumIndices == 3) mesh.indices.insert(mesh.indices.end(), face.mIndices, face.mIndices + 3);
    }
    if (mesh.indices.empty()) continue;  // points and lines
    AnalyseMesh(mesh);
    meshes.push_back(std::move(mesh));
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c) AddNode(scene, *node.mChildren[c], world, meshes);
}

}  // namespace

bool LoadAssimpScene(const std::string& path, std::vector<SceneMesh>& meshes, std::string& error) {
  // No step that turns triangles round: the survey shows the windings the file has.
  const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
  // A scene without a root node is a failure too, but unlike a null one it has to be released.
  if (scene == nullptr || scene->mRootNode == nullptr) {
    error = path + ": " + aiGetErrorString();
    if (scene != nullptr) aiReleaseImport(scene);
    return false;
  }
  AddNode(*scene, *scene->mRootNode, aiMatrix4x4(), meshes);
  aiReleaseImport(scene);
  if (meshes.empty()) {
    error = path + ": no triangles";
    return false;
  }
  return true;
}

}  // namespace scene_survey
