#pragma once

#include <array>
#include <string>
#include <vector>

#include "examples/scene_survey/obj_scene.h"

namespace scene_survey {

using Point3 = std::array<float, 3>;

// A ray cast from the listener, as the room fit would see it.
struct PictureRay {
  enum class Kind { Front, Back, Escaped };
  Point3 from;
  Point3 to;  // the hit, or a point along an escaping ray
  Kind kind;
};

struct PictureSource {
  Point3 position;
  bool clear;
  std::string label;
};

struct PictureContent {
  const std::vector<SceneMesh>* meshes = nullptr;
  Point3 roomCentre{};
  Point3 roomDimensions{};
  Point3 listener{};
  std::vector<PictureSource> sources;
  std::vector<PictureRay> rays;
};

// Writes a plan (from above, front up the page) and an elevation (from behind the listener, looking
// front) of the scene, both with +x to the left as the listener hears it: the meshes' triangles, the
// fitted room, the listener, the sources and the rays. False when the file cannot be written.
bool WritePicture(const std::string& path, const PictureContent& content);

}  // namespace scene_survey
