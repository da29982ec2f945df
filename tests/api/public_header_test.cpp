// What the public header documents against what the engine does: the preset table, the mesh mask bits
// and the build-thread bound.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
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

std::vector<HeaderRow> ReadPresetTable(std::ifstream& header) {
  // " *   <type>  <name>  <four absorptions>  <scattering>  <transmission>"
  const std::regex row(R"(^ \*\s+(\d+)\s+([a-z-]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)$)");
  std::vector<HeaderRow> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(header, line)) {
    if (line.find("Material presets (materialType 0 to 28") != std::string::npos) inTable = true;
    if (!inTable) continue;
    if (line.find("*/") != std::string::npos) break;
    std::smatch match;
    if (!std::regex_match(line, match, row)) continue;
    HeaderRow r{std::stoi(match[1]), match[2], {}, std::stof(match[7]), std::stof(match[8])};
    for (int band = 0; band < 4; ++band) r.absorption[band] = std::stof(match[3 + band]);
    rows.push_back(r);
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
  const std::regex word("[a-z]+(-[a-z]+)*");
  for (MaterialType a = 0; a < kMaterialPresetCount; ++a) {
    EXPECT_TRUE(std::regex_match(FindMaterialPreset(a)->name, word)) << a;
    for (MaterialType b = a + 1; b < kMaterialPresetCount; ++b) {
      EXPECT_STRNE(FindMaterialPreset(a)->name, FindMaterialPreset(b)->name) << a << " and " << b;
    }
  }
}

}  // namespace
}  // namespace vantor
