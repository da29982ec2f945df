#pragma once

#include "acoustics/material.h"

namespace vantor {

// The shoebox room fitted around the listener, passed between threads by value (through swap chains),
// each copy with copies of its wall Materials. A default record is a unit box at the origin whose walls
// absorb everything, which is what a reader sees before the first estimate replaces it.
struct ShoeboxRoomProperties {
  static constexpr int kWallCount = 6;

  ShoeboxRoomProperties();

  float centre[3] = {0.0f, 0.0f, 0.0f};      // world coordinates, metres
  float dimensions[3] = {1.0f, 1.0f, 1.0f};  // along the room frame's x, y, z, metres
  // Room frame rotation as a unit quaternion x, y, z, w: room coordinates are orientation⁻¹ (p − centre).
  float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // Wall order +x, −x, +y, −y, +z, −z.
  Material walls[kWallCount];
};

}  // namespace vantor
