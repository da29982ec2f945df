#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "acoustics/material.h"
#include "acoustics/triangle_mesh.h"

namespace vantor {

// The closest surface a ray met, in the engine frame (metres, +z front, +x left, +y up). The ray
// tracer resets a record to the default at the start of every closest-hit query. A copy shares the
// Primitive and the Material, so a hit kept in a list keeps both alive after its mesh has left the scene.
// Fields other than hit, distance, normal, primitive and material mean nothing unless hit is true.
struct RayHit {
  bool hit = false;
  float point[3] = {0.0f, 0.0f, 0.0f};
  float distance = std::numeric_limits<float>::infinity();
  // Unit geometric normal of the hit triangle in world space, on the side its winding gives.
  float normal[3] = {0.0f, 0.0f, 0.0f};
  // Barycentric coordinates of the hit in its triangle.
  float u = 0.0f;
  float v = 0.0f;
  std::int32_t meshId = -1;
  // The hit triangle's index within its mesh.
  std::uint32_t primId = 0;
  std::shared_ptr<Primitive> primitive;
  std::shared_ptr<Material> material;
};

}  // namespace vantor
