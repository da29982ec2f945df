/*
 * Mesh operations build a MeshConfig record, add the geometry to the scene and keep the mesh's
 * Material under its id, so later factor changes reach it without a new submission. The three
 * submit forms differ in how they fill and check the record, then share one path through
 * SubmitMeshRecord and AddMesh, which finishes by applying the record with SetMeshConfig. Edits go
 * to the scene and the materials; CommitScene then hands the scene to the ray tracer. Ids are
 * checked against the scene's aggregate, except in the factor setters, which look in the material
 * table.
 */
#include <algorithm>
#include <memory>

#include "acoustics/material.h"
#include "acoustics/ray_tracer.h"
#include "acoustics/scene.h"
#include "acoustics/vantor_context_low_complexity.h"
#include "engine/material_preset.h"

// Meshes and their materials: the control thread's mesh operations and the commit.
namespace vantor {
namespace {

constexpr float kPresetScattering = 0.1f;
constexpr float kBeyondPresetsTransmission = 0.0f;
// Passes each mask test in SetMeshConfig, so a new mesh takes its whole record.
constexpr std::uint32_t kAllMeshConfigBits = 0xFFFFFFFFu;

bool Has(std::uint32_t mask, MeshConfigMask bit) { return (mask & ToMask(bit)) != 0; }

struct MaterialValues {
  float absorption[4];
  float scattering;
  float transmission;
};

// What a record's material type stands for: its own values for a custom material, a preset's
// otherwise (the operations refuse every other type before they get here).
MaterialValues ValuesOf(const MeshConfig& record) {
  // These starting values stand wherever a preset writer leaves its output untouched; a custom
  // record replaces all six.
  MaterialValues values{{0.0f, 0.0f, 0.0f, 0.0f}, kPresetScattering, kBeyondPresetsTransmission};
  if (record.materialType == kCustomMaterial) {
    std::copy_n(record.absorption, 4, values.absorption);
    values.scattering = record.scattering;
    values.transmission = record.transmission;
    return values;
  }
  WriteMaterialAbsorption(record.materialType, values.absorption);
  WriteMaterialScattering(record.materialType, &values.scattering);
  WriteMaterialTransmission(record.materialType, &values.transmission);
  return values;
}

// The submit forms that take no record rely on MeshConfig's own defaults for the transform and the
// enabled flag, both of which AddMesh applies.
MeshConfig IdentityRecord() { return MeshConfig{}; }

// A record's material type is a preset or the custom type; SubmitMesh, which takes no custom values,
// takes the presets alone. Any other type is refused wherever a record carries it.
bool NamesMaterial(int materialType) {
  return materialType == kCustomMaterial || FindMaterialPreset(materialType) != nullptr;
}

}  // namespace

int VantorContextLowComplexity::AddMesh(const float* vertices, std::uint32_t vertexCount, const std::uint32_t* indices,
                                        std::uint32_t triangleCount, const MeshConfig& record) {
  // Built from the record's raw factors, whatever its material type. For a preset type sent
  // through SubmitMeshWithConfig these are provisional: the SetMeshConfig call below replaces them
  // with the preset's values.
  auto material = std::make_shared<Material>(record.absorption, record.scattering, record.transmission);
  const int id = scene->AddMesh(vertexCount, vertices, triangleCount, indices, record.transform, material);
  // Returned unchanged, before the material table is touched, so SubmitMeshRecord can tell one
  // refusal from another.
  if (id < 0) return id;
  // Must come before SetMeshConfig: its factor setters find the material through this table and
  // would otherwise do nothing while still answering 0.
  meshMaterials[id] = std::move(material);
  SetMeshConfig(id, &record, kAllMeshConfigBits);
  return id;
}

int VantorContextLowComplexity::SubmitMeshRecord(const float* vertices, std::uint32_t vertexCount,
                                                 const std::uint32_t* indices, std::uint32_t triangleCount,
                                                 const MeshConfig& record, int* outMeshId) {
  // Checked before anything is added, since a mesh whose id cannot be reported could not be
  // addressed by the host afterwards.
  if (outMeshId == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const int id = AddMesh(vertices, vertexCount, indices, triangleCount, record);
  // Tested ahead of the general negative case so that this value answers InvalidArgument and other
  // negative ids Failure. On either, outMeshId is left unwritten.
  if (id == Scene::kInvalidMesh) return ToResult(ErrorCode::InvalidArgument);
  if (id < 0) return ToResult(ErrorCode::Failure);
  *outMeshId = id;
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SubmitMeshWithConfig(const float* vertices, std::uint32_t vertexCount,
                                                     const std::uint32_t* indices, std::uint32_t triangleCount,
                                                     const MeshConfig* config, int* outMeshId) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  // The type is refused here because AddMesh drops SetMeshConfig's answer: an unknown type would
  // leave the mesh added with its raw factors and the rest of the record unapplied.
  if (config == nullptr || !NamesMaterial(config->materialType)) return ToResult(ErrorCode::InvalidArgument);
  return SubmitMeshRecord(vertices, vertexCount, indices, triangleCount, *config, outMeshId);
}

int VantorContextLowComplexity::SubmitMeshAndMaterialFactor(const float* vertices, std::uint32_t vertexCount,
                                                            const std::uint32_t* indices, std::uint32_t triangleCount,
                                                            const float absorption[4], float scattering,
                                                            float transmission, int* outMeshId) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (absorption == nullptr) return ToResult(ErrorCode::InvalidArgument);
  MeshConfig record = IdentityRecord();
  // The custom type makes ValuesOf return the factors set below when AddMesh applies the record; a
  // preset type would override them.
  record.materialType = kCustomMaterial;
  std::copy_n(absorption, 4, record.absorption);
  record.scattering = scattering;
  record.transmission = transmission;
  return SubmitMeshRecord(vertices, vertexCount, indices, triangleCount, record, outMeshId);
}

int VantorContextLowComplexity::SubmitMesh(const float* vertices, std::uint32_t vertexCount,
                                           const std::uint32_t* indices, std::uint32_t triangleCount,
                                           int materialType, int* outMeshId) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (FindMaterialPreset(materialType) == nullptr) return ToResult(ErrorCode::InvalidArgument);
  MeshConfig record = IdentityRecord();
  record.materialType = materialType;
  // The preset's values go into the record so that the Material is constructed with them;
  // SetMeshConfig later derives them again from the type.
  const MaterialValues values = ValuesOf(record);
  std::copy_n(values.absorption, 4, record.absorption);
  record.scattering = values.scattering;
  record.transmission = values.transmission;
  return SubmitMeshRecord(vertices, vertexCount, indices, triangleCount, record, outMeshId);
}

// Answers false while there is no scene or aggregate, so callers need no null check of their own.
bool VantorContextLowComplexity::NamesMesh(int meshId) const {
  const std::shared_ptr<Aggregate> aggregate = scene ? scene->GetAggregate() : nullptr;
  return aggregate && aggregate->HasMesh(meshId);
}

int VantorContextLowComplexity::RemoveMesh(int meshId) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!NamesMesh(meshId)) return ToResult(ErrorCode::InvalidArgument);
  scene->RemoveMesh(meshId);
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SetMeshEnable(int meshId, bool enable) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!NamesMesh(meshId)) return ToResult(ErrorCode::InvalidArgument);
  if (enable) {
    scene->EnableMesh(meshId);
  } else {
    scene->DisableMesh(meshId);
  }
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SetMeshConfig(int meshId, const MeshConfig* config, std::uint32_t mask) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (config == nullptr) return ToResult(ErrorCode::InvalidArgument);
  if (!NamesMesh(meshId)) return ToResult(ErrorCode::InvalidArgument);
  // Checked before the first change, so a refused type leaves the enabled state and transform as
  // they were. Without the Material bit the type is not looked at.
  if (Has(mask, MeshConfigMask::Material) && !NamesMaterial(config->materialType)) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  if (Has(mask, MeshConfigMask::Enabled)) SetMeshEnable(meshId, config->enabled);
  // The three factor bits count only inside this branch: a mask with Absorption but not Material
  // changes no factor. With Material and Absorption and a preset type, the preset's absorption is
  // set, the record's own array is ignored, and scattering and transmission stay.
  if (Has(mask, MeshConfigMask::Material)) {
    const MaterialValues values = ValuesOf(*config);
    if (Has(mask, MeshConfigMask::Absorption)) SetMeshAbsorptionFactor(meshId, values.absorption);
    if (Has(mask, MeshConfigMask::Scattering)) SetMeshScatteringFactor(meshId, values.scattering);
    if (Has(mask, MeshConfigMask::Transmission)) SetMeshTransmissionFactor(meshId, values.transmission);
  }
  if (Has(mask, MeshConfigMask::Transform)) scene->SetMeshTransform(meshId, config->transform);
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::CommitScene() {
  if (!IsReady()) return ToResult(ErrorCode::SceneNotReady);
  rayTracer->CommitScene(*scene);
  return ToResult(ErrorCode::Success);
}

// Null means an id with no entry, which the setters take as nothing to do.
std::shared_ptr<Material> VantorContextLowComplexity::FindMeshMaterial(int meshId) const {
  const auto found = meshMaterials.find(meshId);
  return found == meshMaterials.end() ? nullptr : found->second;
}

// The three material setters answer 0 for a mesh id without a material (before Initialize no mesh has
// one) and change nothing.
int VantorContextLowComplexity::SetMeshScatteringFactor(int meshId, float scattering) {
  if (const std::shared_ptr<Material> material = FindMeshMaterial(meshId)) material->SetScattering(scattering);
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SetMeshAbsorptionFactor(int meshId, const float absorption[4]) {
  const std::shared_ptr<Material> material = FindMeshMaterial(meshId);
  // Comes before the null check, so a null array for a mesh without a material answers 0, not
  // InvalidArgument.
  if (!material) return ToResult(ErrorCode::Success);
  if (absorption == nullptr) return ToResult(ErrorCode::InvalidArgument);
  material->SetAbsorption(absorption);
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SetMeshTransmissionFactor(int meshId, float transmission) {
  if (const std::shared_ptr<Material> material = FindMeshMaterial(meshId)) material->SetTransmission(transmission);
  return ToResult(ErrorCode::Success);
}

}  // namespace vantor
