/*
 * Checks the material presets along two routes: the C getters, which fill caller buffers with
 * absorption, transmission and scattering, and FindMaterialPreset, which hands out the preset
 * itself. One table of cases holds accepted types and another refused ones. Buffers start with a
 * marker value, so a refusal that writes first can be told from one that leaves them alone.
 */
#include "engine/material_preset.h"

#include <gtest/gtest.h>

#include <array>

#include "api/vantor_audio.h"

namespace vantor {
namespace {

constexpr int kInvalidArgument = -1005;
// Lies outside the 0 to 1 range of a real factor, so a buffer that still holds it was not written.
constexpr float kUntouched = -9.0f;
constexpr float kScattering = 0.1f;

struct Row {
  int type;
  std::array<float, 4> absorption;
  float transmission;
};

// A sample of the preset table, with every preset that lets sound through.
const Row kRows[] = {
    {0, {0.5118316f, 0.6385248f, 0.6604046f, 0.50105375f}, 0.0f},
    {6, {0.00999999f, 0.00999999f, 0.017246068f, 0.01999998f}, 0.0f},
    {11, {0.31350577f, 0.45414f, 0.68992144f, 0.60052687f}, 0.2f},
    {12, {0.48174065f, 0.4964317f, 0.4213112f, 0.30978918f}, 0.2f},
    {15, {0.118873715f, 0.4928292f, 0.8681069f, 0.9896311f}, 0.4f},
    {21, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f},
    {22, {0.46774733f, 0.8454642f, 0.9490356f, 0.95f}, 0.2f},
    {28, {0.04000002f, 0.058767736f, 0.06207621f, 0.0699473f}, 0.0f},
};

TEST(MaterialPreset, PresetsAnswerTheirTableValues) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.type);
    std::array<float, 4> absorption{};
    float transmission = kUntouched, scattering = kUntouched;
    EXPECT_EQ(vantor_audio_get_absorption_factor(row.type, absorption.data()), 0);
    // Compared without a tolerance: the getter must return the very floats of the row, not values
    // recomputed with other rounding.
    EXPECT_EQ(absorption, row.absorption);
    EXPECT_EQ(vantor_audio_get_transmission_factor(row.type, &transmission), 0);
    EXPECT_EQ(transmission, row.transmission);
    EXPECT_EQ(vantor_audio_get_scattering_factor(row.type, &scattering), 0);
    EXPECT_EQ(scattering, kScattering);
  }
}

TEST(MaterialPreset, EveryPresetIsAFractionWithTheCommonScattering) {
  int transmitting = 0;
  for (MaterialType type = 0; type < kMaterialPresetCount; ++type) {
    const MaterialPreset* preset = FindMaterialPreset(type);
    ASSERT_NE(preset, nullptr);
    for (float a : preset->absorption) {
      // Zero is excluded but full absorption is allowed: type 21 has 1 in all four places.
      EXPECT_GT(a, 0.0f);
      EXPECT_LE(a, 1.0f);
    }
    EXPECT_EQ(preset->scattering, kScattering);
    if (preset->transmission > 0.0f) ++transmitting;
  }
  // These are types 11, 12, 15 and 22 of kRows.
  EXPECT_EQ(transmitting, 4);
  EXPECT_EQ(FindMaterialPreset(kCustomMaterial), nullptr);
  EXPECT_EQ(FindMaterialPreset(-1), nullptr);
}

struct Refusal {
  int type;
  std::array<float, 4> absorption;  // what is left in the caller's buffer
  float transmission;
};

// 29 and negative types write a fallback before they are refused; 30 and above write nothing.
const Refusal kRefusals[] = {
    {29, {1, 1, 1, 1}, 0.01f},
    {-1, {1, 1, 1, 1}, 0.01f},
    {-5, {1, 1, 1, 1}, 0.01f},
    {30, {kUntouched, kUntouched, kUntouched, kUntouched}, kUntouched},
    {1000, {kUntouched, kUntouched, kUntouched, kUntouched}, kUntouched},
};

TEST(MaterialPreset, OtherTypesAreRefusedSomeAfterWritingTheFallback) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.type);
    std::array<float, 4> absorption;
    absorption.fill(kUntouched);
    float transmission = kUntouched, scattering = kUntouched;
    // The code is the same with or without a fallback, so only the buffer tells them apart: 29
    // leaves four ones, 30 leaves four times -9.
    EXPECT_EQ(vantor_audio_get_absorption_factor(c.type, absorption.data()), kInvalidArgument);
    EXPECT_EQ(absorption, c.absorption);
    EXPECT_EQ(vantor_audio_get_transmission_factor(c.type, &transmission), kInvalidArgument);
    EXPECT_EQ(transmission, c.transmission);
    // The scattering does not look at the type.
    EXPECT_EQ(vantor_audio_get_scattering_factor(c.type, &scattering), 0);
    EXPECT_EQ(scattering, kScattering);
  }
}

// Types 29 and -1 matter here because they write a fallback: the null check has to come before
// that write.
TEST(MaterialPreset, NullOutputsAreRefused) {
  for (const int type : {0, 29, 30, -1}) {
    EXPECT_EQ(vantor_audio_get_absorption_factor(type, nullptr), kInvalidArgument);
    EXPECT_EQ(vantor_audio_get_transmission_factor(type, nullptr), kInvalidArgument);
    EXPECT_EQ(vantor_audio_get_scattering_factor(type, nullptr), kInvalidArgument);
  }
}

}  // namespace
}  // namespace vantor
