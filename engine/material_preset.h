#pragma once

#include <cstdint>

namespace vantor {

// A surface material: 0 to 28 are built-in presets, 29 takes the values of the mesh's own record.
using MaterialType = std::int32_t;
inline constexpr MaterialType kMaterialPresetCount = 29;
inline constexpr MaterialType kCustomMaterial = 29;

struct MaterialPreset {
  float absorption[4];  // bands 1, 2, 4 and 8 kHz
  float scattering;
  float transmission;
  // A short name that says what kind of surface absorbs this way, chosen from the absorption curve;
  // the public header lists it beside the figures.
  const char* name;
};

// The preset of a type 0 to 28, or null for any other type.
const MaterialPreset* FindMaterialPreset(MaterialType type);

// The queries the host sees. Each writes through out and answers true for a preset. A type of 29 or
// below 0 still writes the neutral fallback (absorption 1 in every band, transmission 0.01) and
// answers false; a type of 30 or more writes nothing and answers false. The scattering does not depend
// on the type: 0.1, always true.
bool WriteMaterialAbsorption(MaterialType type, float out[4]);
bool WriteMaterialTransmission(MaterialType type, float* out);
bool WriteMaterialScattering(MaterialType type, float* out);

}  // namespace vantor
