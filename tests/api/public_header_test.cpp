// What the public header documents against what the engine does: the preset table, the mesh mask bits
// and the build-thread bound.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acoustics/ray_tracer_impl_embree.h"
#include "api/vantor_audio.h"
#include "engine/material_preset.h"
#include "engine/mesh_config.h"

namespace vantor {
namespace {

static_assert(VANTOR_MESH_ENABLED == ToMask(MeshConfigMask::Enabled));
static_assert(VANTOR_MESH_MATERIAL == ToMask(MeshConfigMask::Material));
static_assert(VANTOR_MESH_ABSORPTION == ToMask(MeshConfigMask::Absorption));
static_assert(VANTOR_MESH_SCATTERING == ToMask(MeshConfigMask::Scattering));
static_assert(VANTOR_MESH_TRANSMISSION == ToMask(MeshConfigMask::Transmission));
static_assert(VANTOR_MESH_TRANSFORM == ToMask(MeshConfigMask::Transform));
static_assert(VANTOR_MESH_ALL == (VANTOR_MESH_ENABLED | VANTOR_MESH_MATERIAL | VANTOR_MESH_ABSORPTION |
                                  VANTOR_MESH_SCATTERING | VANTOR_MESH_TRANSMISSION | VANTOR_MESH_TRANSFORM));
static_assert(VANTOR_EMBREE_BUILD_THREADS == RayTracerImplEmbree::kBuildThreads);
// The record crosses the boundary by pointer.
static_assert(sizeof(VantorMeshConfig) == sizeof(MeshConfig));

// The header prints absorption to three decimals, scattering and transmission to one.
constexpr float kAbsorptionPrinted = 0.0005f;
constexpr float kFractionPrinted = 0.05f;

struct HeaderRow {
  int type;
  std::string name;
  float absorption[4];
  float scattering;
  float transmission;
};

bool IsPresetName(const std::string& name) {
  // Lower-case words joined by single hyphens.
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = c == '-' && name[i - 1] != '-';
    if (!(c >= 'a' && c <= 'z') && !hyphen) return false;
  }
  return true;
}

// A row of the table, " *   <type>  <name>  <four absorptions>  <scattering>  <transmission>", or
// nothing when the line is not one.
std::optional<HeaderRow> ParsePresetRow(const std::string& line) {
  if (line.rfind(" * ", 0) != 0) return std::nullopt;
  std::istringstream fields(line.substr(3));
  HeaderRow row{};
  if (!(fields >> row.type >> row.name) || !IsPresetName(row.name)) return std::nullopt;
  for (float& absorption : row.absorption) {
    if (!(fields >> absorption)) return std::nullopt;
  }
  if (!(fields >> row.scattering >> row.transmission)) return std::nullopt;
  std::string rest;
  if (fields >> rest) return std::nullopt;
  return row;
}

std::vector<HeaderRow> ReadPresetTable(std::ifstream& header) {
  std::vector<HeaderRow> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(header, line)) {
    if (line.find("Material presets (materialType 0 to 28") != std::string::npos) inTable = true;
    if (!inTable) continue;
    if (line.find("*/") != std::string::npos) break;
    if (const std::optional<HeaderRow> row = ParsePresetRow(line)) rows.push_back(*row);
  }
  return rows;
}

TEST(PublicHeader, ThePresetTableIsTheEngines) {
  std::ifstream header(VANTOR_PUBLIC_HEADER);
#if defined(_WIN32)
  // A cross-built test may run where the source tree is not reachable; the native build checks the table.
  if (!header.good()) GTEST_SKIP() << VANTOR_PUBLIC_HEADER << " is not reachable from here";
#endif
  ASSERT_TRUE(header.good()) << VANTOR_PUBLIC_HEADER;
  const std::vector<HeaderRow> rows = ReadPresetTable(header);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMaterialPresetCount));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HeaderRow& row = rows[i];
    SCOPED_TRACE(row.type);
    EXPECT_EQ(row.type, static_cast<int>(i)) << "rows in preset order";
    const MaterialPreset* preset = FindMaterialPreset(row.type);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(row.name, preset->name);
    for (int band = 0; band < 4; ++band) EXPECT_NEAR(row.absorption[band], preset->absorption[band], kAbsorptionPrinted);
    EXPECT_NEAR(row.scattering, preset->scattering, kFractionPrinted);
    EXPECT_NEAR(row.transmission, preset->transmission, kFractionPrinted);
  }
}

TEST(PublicHeader, PresetNamesAreUniqueWords) {
  for (MaterialType a = 0; a < kMaterialPresetCount; ++a) {
    EXPECT_TRUE(IsPresetName(FindMaterialPreset(a)->name)) << a;
    for (MaterialType b = a + 1; b < kMaterialPresetCount; ++b) {
      EXPECT_STRNE(FindMaterialPreset(a)->name, FindMaterialPreset(b)->name) << a << " and " << b;
    }
  }
}

}  // namespace
}  // namespace vantor
