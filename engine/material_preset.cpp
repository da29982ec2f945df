/*
 * Answers material queries from a constant table indexed by the type number. The absorption and
 * transmission writers try the lookup first; when it gives null, they choose between the fallback
 * values and leaving out untouched, and return false either way. Scattering skips the lookup
 * because one constant serves every type. The data is constant, so calls need no particular order.
 */
#include "engine/material_preset.h"

#include <algorithm>
#include <array>

namespace vantor {

namespace {

constexpr float kPresetScattering = 0.1f;
// Written for the custom type and negative types before they are refused: a surface that absorbs
// everything and lets a little through.
constexpr float kFallbackAbsorption = 1.0f;
constexpr float kFallbackTransmission = 0.01f;

// A row's position is its type number, so inserting or reordering rows would change what existing
// numbers mean: curtain is 11 and linoleum, the last, is 28. A row beyond the count fails to
// compile, but a missing one would be filled with zeros and a null name.
constexpr std::array<MaterialPreset, kMaterialPresetCount> kMaterialPresets = {{
    {{0.5118316f, 0.6385248f, 0.6604046f, 0.50105375f}, kPresetScattering, 0.0f, "acoustic-tile"},
    {{0.024531186f, 0.027935505f, 0.050819814f, 0.06989461f}, kPresetScattering, 0.0f, "brick"},
    {{0.02428943f, 0.01667583f, 0.021883309f, 0.02994728f}, kPresetScattering, 0.0f, "concrete"},
    {{0.012366295f, 0.09451336f, 0.41688943f, 0.64894617f}, kPresetScattering, 0.0f, "carpet-thin"},
    {{0.022366285f, 0.14091712f, 0.4735204f, 0.6292096f}, kPresetScattering, 0.0f, "carpet"},
    {{0.08946526f, 0.46956682f, 0.7059442f, 0.7298946f}, kPresetScattering, 0.0f, "carpet-thick"},
    {{0.00999999f, 0.00999999f, 0.017246068f, 0.01999998f}, kPresetScattering, 0.0f, "marble"},
    {{0.00999999f, 0.01667583f, 0.01999998f, 0.01999998f}, kPresetScattering, 0.0f, "glazed-tile"},
    {{0.010591567f, 0.035505354f, 0.07787299f, 0.09989464f}, kPresetScattering, 0.0f, "plaster"},
    {{0.36473262f, 0.34776932f, 0.32894653f, 0.21094841f}, kPresetScattering, 0.0f, "gravel"},
    {{0.097042084f, 0.059764087f, 0.08241594f, 0.080052674f}, kPresetScattering, 0.0f, "wood-floor"},
    {{0.31350577f, 0.45414f, 0.68992144f, 0.60052687f}, kPresetScattering, 0.2f, "curtain"},
    {{0.48174065f, 0.4964317f, 0.4213112f, 0.30978918f}, kPresetScattering, 0.2f, "heavy-curtain"},
    {{0.3440842f, 0.19936818f, 0.08116031f, 0.07651186f}, kPresetScattering, 0.0f, "wood-panel"},
    {{0.17290103f, 0.04977727f, 0.02539587f, 0.01999998f}, kPresetScattering, 0.0f, "heavy-glass"},
    {{0.118873715f, 0.4928292f, 0.8681069f, 0.9896311f}, kPresetScattering, 0.4f, "foliage"},
    {{0.27070528f, 0.62687755f, 0.74468255f, 0.79973656f}, kPresetScattering, 0.0f, "upholstery"},
    {{0.27875996f, 0.07230985f, 0.06569773f, 0.08989459f}, kPresetScattering, 0.0f, "plywood"},
    {{0.024303496f, 0.020893991f, 0.038936496f, 0.04994732f}, kPresetScattering, 0.0f, "metal"},
    {{0.11822528f, 0.07522607f, 0.048502445f, 0.040052712f}, kPresetScattering, 0.0f, "window-glass"},
    {{0.1559158f, 0.36537576f, 0.5833371f, 0.59999996f}, kPresetScattering, 0.0f, "fabric-panel"},
    {{1.0f, 1.0f, 1.0f, 1.0f}, kPresetScattering, 0.0f, "open-air"},
    {{0.46774733f, 0.8454642f, 0.9490356f, 0.95f}, kPresetScattering, 0.2f, "foam"},
    {{0.20688832f, 0.1598596f, 0.07440823f, 0.020263433f}, kPresetScattering, 0.0f, "wood-door"},
    {{0.029411733f, 0.028246522f, 0.021690428f, 0.02994728f}, kPresetScattering, 0.0f, "stone"},
    {{0.40757686f, 0.14172667f, 0.08275771f, 0.060000002f}, kPresetScattering, 0.0f, "thin-panel"},
    {{0.18704212f, 0.104670405f, 0.058695316f, 0.050052702f}, kPresetScattering, 0.0f, "wood"},
    {{0.14763367f, 0.10100788f, 0.065215886f, 0.0699473f}, kPresetScattering, 0.0f, "parquet"},
    {{0.04000002f, 0.058767736f, 0.06207621f, 0.0699473f}, kPresetScattering, 0.0f, "linoleum"},
}};

// 29 and below 0 get the fallback values; 30 and above nothing.
bool TakesFallback(MaterialType type) { return type < 0 || type == kCustomMaterial; }

}  // namespace

const MaterialPreset* FindMaterialPreset(MaterialType type) {
  // The range check comes first because the cast would turn -1 into a huge index. Type 29 equals
  // the count and so has no row.
  if (type < 0 || type >= kMaterialPresetCount) return nullptr;
  return &kMaterialPresets[static_cast<std::size_t>(type)];
}

bool WriteMaterialAbsorption(MaterialType type, float out[4]) {
  if (const MaterialPreset* preset = FindMaterialPreset(type)) {
    std::copy(preset->absorption, preset->absorption + 4, out);
    return true;
  }
  // Type -1 or 29 sets all four bands to 1, while type 30 leaves out as the caller had it, so
  // false alone does not tell whether out was written.
  if (TakesFallback(type)) std::fill(out, out + 4, kFallbackAbsorption);
  return false;
}

// Type 15 writes 0.4 and returns true; type 29 writes 0.01 and returns false.
bool WriteMaterialTransmission(MaterialType type, float* out) {
  if (const MaterialPreset* preset = FindMaterialPreset(type)) {
    *out = preset->transmission;
    return true;
  }
  if (TakesFallback(type)) *out = kFallbackTransmission;
  return false;
}

// The type is unnamed because it plays no part: even one that the other two writers refuse gets
// 0.1 and true.
bool WriteMaterialScattering(MaterialType, float* out) {
  *out = kPresetScattering;
  return true;
}

}  // namespace vantor
