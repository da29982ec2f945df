#pragma once

#include <cstdint>

#include "engine/material_preset.h"

namespace vantor {

// The host-visible record of one mesh. Crosses the C boundary by pointer: field order, types and natural
// alignment are part of the interface.
struct MeshConfig {
  bool enabled = true;
  MaterialType materialType = kCustomMaterial;
  float absorption[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // bands 1, 2, 4 and 8 kHz
  float scattering = 0.0f;
  float transmission = 0.0f;
  // Column-major 4×4 transform.
  float transform[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                         0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

// Bits of the mask of a mesh-configuration update.
enum class MeshConfigMask : std::uint32_t {
  Enabled = 0x1,
  // Applies the material, part by part under the three bits that follow.
  Material = 0x2,
  Absorption = 0x4,
  Scattering = 0x8,
  Transmission = 0x10,
  Transform = 0x20,
};

constexpr std::uint32_t ToMask(MeshConfigMask bit) { return static_cast<std::uint32_t>(bit); }

}  // namespace vantor
