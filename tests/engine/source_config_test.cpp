/*
 * Checks that the engine's source and mesh records have the layout of their public C counterparts,
 * that a new source record starts with the expected defaults, and which codes count as single
 * source properties. The layout tests compare the total size and then the offset of each listed
 * field, naming the field on failure. The tests share no state.
 */
#include "engine/source_config.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "api/vantor_audio.h"
#include "engine/mesh_config.h"

namespace vantor {
namespace {

// The records cross the C boundary by pointer: the engine's and the public header's must agree field by
// field.
#define EXPECT_SAME_FIELD(Engine, Public, field) EXPECT_EQ(offsetof(Engine, field), offsetof(Public, field)) << #field

TEST(SourceConfig, LayoutMatchesThePublicRecord) {
  // Catches a trailing field or padding present on one side, which equal offsets would miss.
  EXPECT_EQ(sizeof(SourceConfig), sizeof(VantorSourceConfig));
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, mode);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, position);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, front);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, up);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, directivityAlpha);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, directivityOrder);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, size);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, useFixedSpread);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, fixedSpread);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, gain);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, roomGain);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, doppler);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, attenuationMode);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, directAttenuation);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, reflectionAttenuation);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, minDistance);
  EXPECT_SAME_FIELD(SourceConfig, VantorSourceConfig, maxDistance);
}

// Matching offsets do not prove matching types, and a new field has its offset compared only once
// it gets its own line here.
TEST(SourceConfig, MeshLayoutMatchesThePublicRecord) {
  EXPECT_EQ(sizeof(MeshConfig), sizeof(VantorMeshConfig));
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, enabled);
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, materialType);
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, absorption);
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, scattering);
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, transmission);
  EXPECT_SAME_FIELD(MeshConfig, VantorMeshConfig, transform);
}

TEST(SourceConfig, ANewRecordHoldsTheDefaults) {
  const SourceConfig config;
  EXPECT_EQ(config.mode, 0u);
  // The default pose faces +z with +y up.
  EXPECT_EQ(config.front[2], 1.0f);
  EXPECT_EQ(config.up[1], 1.0f);
  EXPECT_EQ(config.directivityAlpha, 0.0f);
  EXPECT_EQ(config.directivityOrder, 1.0f);
  EXPECT_EQ(config.size, 0.1f);
  EXPECT_FALSE(config.useFixedSpread);
  EXPECT_EQ(config.fixedSpread, 0.0f);
  EXPECT_EQ(config.gain, 1.0f);
  EXPECT_EQ(config.roomGain, 1.0f);
  EXPECT_FALSE(config.doppler);
  EXPECT_EQ(config.attenuationMode, static_cast<std::int32_t>(AttenuationMode::Default));
  // Null means that no host law is stored; the default mode does not need one.
  EXPECT_EQ(config.directAttenuation, nullptr);
  EXPECT_EQ(config.reflectionAttenuation, nullptr);
  EXPECT_EQ(config.minDistance, 0.25f);
  EXPECT_EQ(config.maxDistance, 250.0f);
}

TEST(SourceConfig, OnlyTheFourteenSingleBitsArePropertyCodes) {
  for (std::uint32_t bit = 0; bit < 14; ++bit) EXPECT_TRUE(IsSourcePropertyCode(1u << bit)) << bit;
  // Bits 0 to 13 make the codes 0x1 to 0x2000. Refused here are no bit, two bits together, the
  // first two bits past the range, the top bit and the combined mask.
  for (const std::uint32_t code : {0u, 0x3u, 0x4000u, 0x8000u, 0x80000000u, kAllSourceProperties}) {
    EXPECT_FALSE(IsSourcePropertyCode(code)) << code;
  }
  // 0x2000 is 1 << 13, the highest bit the loop above accepts.
  EXPECT_EQ(ToMask(SourcePropertyCode::MaxDistance), 0x2000u);
}

}  // namespace
}  // namespace vantor
