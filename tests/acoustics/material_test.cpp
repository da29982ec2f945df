#include "acoustics/material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using Vec3 = std::array<float, 3>;
using Bands = Material::Bands;

constexpr float kFloatRounding = 1e-6f;
constexpr float kUnitLengthTolerance = 1e-5f;
// A direction on the hemisphere's rim may come out a rounding below the plane.
constexpr float kHemisphereSlack = 1e-6f;
constexpr int kDiffuseDraws = 200000;
// The cosine of a cosine-weighted direction has standard deviation sqrt(1/18) = 0.236; over the draws
// the mean's is 5.3e-4, and a bin fraction's at most 1.1e-3. Both bounds sit above five of those.
constexpr double kMeanCosineTolerance = 3e-3;
constexpr double kBinFractionTolerance = 6e-3;
constexpr int kCosineBins = 10;
constexpr int kAzimuthBins = 8;

float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }
Vec3 Normalized(const Vec3& v) {
  const float length = Length(v);
  return {v[0] / length, v[1] / length, v[2] / length};
}
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

void ExpectBands(const Bands& actual, const Bands& expected, float tolerance) {
  for (std::size_t band = 0; band < 4; ++band) EXPECT_NEAR(actual[band], expected[band], tolerance) << "band " << band;
}

TEST(Material, ConstructionStoresValuesUnchanged) {
  const Material broadband(0.3f, 0.5f, 0.2f);
  EXPECT_EQ(broadband.GetAbsorption(), (Bands{0.3f, 0.3f, 0.3f, 0.3f}));
  EXPECT_EQ(broadband.GetScattering(), 0.5f);
  EXPECT_EQ(broadband.GetTransmission(), 0.2f);

  // Out-of-range values are the caller's business: nothing is clamped.
  const float perBand[4] = {0.1f, -0.2f, 1.5f, 0.4f};
  const Material fourBand(perBand, 2.0f, -1.0f);
  EXPECT_EQ(fourBand.GetAbsorption(), (Bands{0.1f, -0.2f, 1.5f, 0.4f}));
  EXPECT_EQ(fourBand.GetScattering(), 2.0f);
  EXPECT_EQ(fourBand.GetTransmission(), -1.0f);
}

TEST(Material, SettersReplaceWholeValues) {
  Material material(0.3f, 0.5f, 0.2f);
  const float first[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const float second[4] = {0.9f, 0.8f, 0.7f, 0.6f};
  material.SetAbsorption(first);
  EXPECT_EQ(material.GetAbsorption(), (Bands{0.1f, 0.2f, 0.3f, 0.4f}));
  material.SetAbsorption(second);
  EXPECT_EQ(material.GetAbsorption(), (Bands{0.9f, 0.8f, 0.7f, 0.6f}));
  material.SetAbsorption(first);
  EXPECT_EQ(material.GetAbsorption(), (Bands{0.1f, 0.2f, 0.3f, 0.4f}));
  material.SetScattering(0.25f);
  material.SetTransmission(0.75f);
  EXPECT_EQ(material.GetScattering(), 0.25f);
  EXPECT_EQ(material.GetTransmission(), 0.75f);
}

TEST(Material, ReflectionsKeepTheUnabsorbedEnergy) {
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  Material material(absorption, 0.5f, 0.0f);
  const Bands expected = {1.0f - 0.1f, 1.0f - 0.2f, 1.0f - 0.3f, 1.0f - 0.4f};
  const float toOrigin[3] = {0.0f, 0.6f, 0.8f};
  const float normal[3] = {0.0f, 0.0f, 1.0f};
  float out[3];
  EXPECT_EQ(material.ReflectSpecular(toOrigin, normal, out), expected);
  EXPECT_EQ(material.SampleDiffuse(toOrigin, normal, out), expected);

  const Material broadband(0.3f, 0.5f, 0.2f);
  const Bands seventy = {1.0f - 0.3f, 1.0f - 0.3f, 1.0f - 0.3f, 1.0f - 0.3f};
  EXPECT_EQ(broadband.ReflectSpecular(toOrigin, normal, out), seventy);
}

struct MirrorCase { Vec3 toOrigin; Vec3 normal; };
const MirrorCase kMirrorCases[] = {
    {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}},
    {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
    {{0.6f, 0.8f, 0.0f}, {0.0f, 1.0f, 0.0f}},
    {{0.48f, -0.6f, 0.64f}, {-0.6f, 0.0f, 0.8f}},
    {{-0.3f, 0.2f, -0.9f}, {0.0f, 0.0f, -1.0f}},
};

// A mirror keeps the normal component, flips the tangential one and keeps the length.
TEST(Material, ReflectSpecularIsTheMirrorImageAboutTheNormal) {
  const Material material(0.0f, 0.0f, 0.0f);
  for (const MirrorCase& c : kMirrorCases) {
    Vec3 out;
    material.ReflectSpecular(c.toOrigin.data(), c.normal.data(), out.data());
    const float normalPart = Dot(c.toOrigin, c.normal);
    EXPECT_NEAR(Dot(out, c.normal), normalPart, kFloatRounding);
    for (int i = 0; i < 3; ++i) {
      const float tangential = c.toOrigin[i] - normalPart * c.normal[i];
      EXPECT_NEAR(out[i] - normalPart * c.normal[i], -tangential, kFloatRounding) << i;
    }
    EXPECT_NEAR(Length(out), Length(c.toOrigin), kFloatRounding);
  }
}

TEST(Material, ReflectSpecularSpecialDirections) {
  const Material material(0.0f, 0.0f, 0.0f);
  const Vec3 normal = Normalized({1.0f, 2.0f, 2.0f});
  Vec3 out;
  material.ReflectSpecular(normal.data(), normal.data(), out.data());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], normal[i], kFloatRounding) << "head-on comes back";
  const Vec3 grazing = Normalized(Cross(normal, {0.0f, 0.0f, 1.0f}));
  material.ReflectSpecular(grazing.data(), normal.data(), out.data());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], -grazing[i], kFloatRounding) << "grazing passes on";
}

// Moments and histograms of many diffuse draws about one normal.
struct DiffuseStatistics {
  double meanCosine = 0.0;
  std::array<double, kCosineBins> cosineFraction{};
  std::array<double, kAzimuthBins> azimuthFraction{};
  float worstLengthError = 0.0f;
  float lowestCosine = 1.0f;
};

DiffuseStatistics DrawDiffuse(Material& material, const Vec3& normal) {
  const Vec3 n = Normalized(normal);
  const Vec3 helper = std::fabs(n[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
  const Vec3 tangent = Normalized(Cross(n, helper));
  const Vec3 bitangent = Cross(n, tangent);
  const float toOrigin[3] = {0.0f, 0.0f, 0.0f};
  DiffuseStatistics stats;
  for (int i = 0; i < kDiffuseDraws; ++i) {
    Vec3 out;
    material.SampleDiffuse(toOrigin, normal.data(), out.data());
    stats.worstLengthError = std::max(stats.worstLengthError, std::fabs(Length(out) - 1.0f));
    const float cosine = Dot(out, n);
    stats.lowestCosine = std::min(stats.lowestCosine, cosine);
    stats.meanCosine += cosine;
    const int bin = std::clamp(static_cast<int>(cosine * kCosineBins), 0, kCosineBins - 1);
    stats.cosineFraction[static_cast<std::size_t>(bin)] += 1.0;
    const double azimuth = std::atan2(Dot(out, bitangent), Dot(out, tangent)) + std::numbers::pi;
    const int sector = std::clamp(static_cast<int>(azimuth / (2.0 * std::numbers::pi) * kAzimuthBins), 0, kAzimuthBins - 1);
    stats.azimuthFraction[static_cast<std::size_t>(sector)] += 1.0;
  }
  stats.meanCosine /= kDiffuseDraws;
  for (double& f : stats.cosineFraction) f /= kDiffuseDraws;
  for (double& f : stats.azimuthFraction) f /= kDiffuseDraws;
  return stats;
}

// Density cos θ / π over the hemisphere: the cosine c has density 2c on [0, 1] (so a bin [a, b] holds
// b² − a² and the mean is 2/3) and the azimuth is uniform.
TEST(Material, SampleDiffuseIsCosineWeightedAboutTheNormal) {
  const Vec3 kNormals[] = {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 0.0f},
                           {0.0f, -1.0f, 0.0f}, {1.0f, 2.0f, -2.0f}, {0.0f, 0.0f, 5.0f}};
  Material material(0.2f, 0.5f, 0.0f);
  for (const Vec3& normal : kNormals) {
    SCOPED_TRACE(::testing::Message() << "normal " << normal[0] << ", " << normal[1] << ", " << normal[2]);
    const DiffuseStatistics stats = DrawDiffuse(material, normal);
    EXPECT_LE(stats.worstLengthError, kUnitLengthTolerance);
    EXPECT_GE(stats.lowestCosine, -kHemisphereSlack);
    EXPECT_NEAR(stats.meanCosine, 2.0 / 3.0, kMeanCosineTolerance);
    for (int k = 0; k < kCosineBins; ++k) {
      const double a = static_cast<double>(k) / kCosineBins, b = static_cast<double>(k + 1) / kCosineBins;
      EXPECT_NEAR(stats.cosineFraction[static_cast<std::size_t>(k)], b * b - a * a, kBinFractionTolerance) << "bin " << k;
    }
    for (int k = 0; k < kAzimuthBins; ++k) {
      EXPECT_NEAR(stats.azimuthFraction[static_cast<std::size_t>(k)], 1.0 / kAzimuthBins, kBinFractionTolerance) << "sector " << k;
    }
  }
}

TEST(Material, SampleDiffuseBelowADownwardNormalStaysBelow) {
  Material material(0.2f, 0.5f, 0.0f);
  const float toOrigin[3] = {0.0f, 0.0f, 0.0f};
  const float down[3] = {0.0f, 0.0f, -1.0f};
  for (int i = 0; i < kDiffuseDraws; ++i) {
    float out[3];
    material.SampleDiffuse(toOrigin, down, out);
    ASSERT_LE(out[2], 0.0f) << "draw " << i;
  }
}

TEST(Material, SampleDiffuseIgnoresTheLengthOfTheNormal) {
  Material unit(0.2f, 0.5f, 0.0f);
  Material scaled(unit);
  const float toOrigin[3] = {0.0f, 0.0f, 0.0f};
  const Vec3 normal = Normalized({-1.0f, 3.0f, 2.0f});
  const float longNormal[3] = {normal[0] * 7.0f, normal[1] * 7.0f, normal[2] * 7.0f};
  for (int i = 0; i < 1000; ++i) {
    Vec3 a, b;
    unit.SampleDiffuse(toOrigin, normal.data(), a.data());
    scaled.SampleDiffuse(toOrigin, longNormal, b.data());
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(a[k], b[k], kUnitLengthTolerance);
  }
}

struct DiffuseCase { Vec3 a; Vec3 b; float cosine; };
const DiffuseCase kDiffuseCases[] = {
    {{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 1.0f},
    {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, 1.0f},
    {{0.0f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, -1.0f},
    {{0.6f, 0.0f, 0.8f}, {0.0f, 0.0f, 1.0f}, 0.8f},
    {{0.6f, 0.0f, 0.8f}, {-0.8f, 0.0f, -0.6f}, -0.96f},
    {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.0f},
};

TEST(Material, DiffuseTermAndDensityAreCosineOverPi) {
  const float absorption[4] = {0.0f, 0.25f, 0.5f, 1.0f};
  const Material material(absorption, 0.5f, 0.0f);
  constexpr float kInvPi = std::numbers::inv_pi_v<float>;
  for (const DiffuseCase& c : kDiffuseCases) {
    EXPECT_NEAR(material.DiffusePdf(c.a.data(), c.b.data()), c.cosine * kInvPi, kFloatRounding);
    const Bands expected = {c.cosine * kInvPi, c.cosine * 0.75f * kInvPi, c.cosine * 0.5f * kInvPi, 0.0f};
    ExpectBands(material.EvaluateDiffuse(c.a.data(), c.b.data()), expected, kFloatRounding);
  }
  const float z[3] = {0.0f, 0.0f, 1.0f};
  EXPECT_EQ(material.DiffusePdf(z, z), kInvPi);
}

void DrawSequence(Material& material, std::vector<float>& out) {
  const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
  const float normals[3][3] = {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, {0.6f, 0.8f, 0.0f}};
  for (int i = 0; i < 300; ++i) {
    float direction[3];
    material.SampleDiffuse(toOrigin, normals[i % 3], direction);
    out.insert(out.end(), direction, direction + 3);
  }
}

TEST(Material, CopiesCarryTheCurrentValuesAndDrawTheSameSequence) {
  Material source(0.3f, 0.5f, 0.2f);
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  source.SetAbsorption(absorption);
  source.SetScattering(0.6f);
  std::vector<float> warmUp;
  DrawSequence(source, warmUp);

  Material constructed(source);
  Material assigned(0.9f, 0.9f, 0.9f);
  assigned = source;
  for (const Material* copy : {&constructed, &assigned}) {
    EXPECT_EQ(copy->GetAbsorption(), source.GetAbsorption());
    EXPECT_EQ(copy->GetScattering(), 0.6f);
    EXPECT_EQ(copy->GetTransmission(), 0.2f);
  }
  std::vector<float> fromSource, fromConstructed, fromAssigned;
  DrawSequence(source, fromSource);
  DrawSequence(constructed, fromConstructed);
  DrawSequence(assigned, fromAssigned);
  EXPECT_EQ(fromConstructed, fromSource);
  EXPECT_EQ(fromAssigned, fromSource);

  // A copy is its own Material from then on.
  constructed.SetAbsorption(absorption);
  constructed.SetTransmission(0.0f);
  EXPECT_EQ(source.GetTransmission(), 0.2f);
}

// Everything here runs inside ray loops and on the audio thread's reads of wall materials.
TEST(Material, OperationsAllocateNothingAndTakeNoLock) {
  Material material(0.3f, 0.5f, 0.2f);
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const float toOrigin[3] = {0.0f, 0.6f, 0.8f};
  const float normals[2][3] = {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}};
  float out[3];
  float sink = 0.0f;
  testing::HeapCallCounter counter;
  for (int i = 0; i < 100; ++i) {
    material.SetAbsorption(absorption);
    material.SetScattering(0.5f);
    material.SetTransmission(0.1f);
    sink += material.GetAbsorption()[0] + material.GetScattering() + material.GetTransmission();
    sink += material.ReflectSpecular(toOrigin, normals[0], out)[1];
    sink += material.SampleDiffuse(toOrigin, normals[i % 2], out)[2];
    sink += material.EvaluateDiffuse(toOrigin, normals[0])[3];
    sink += material.DiffusePdf(toOrigin, normals[1]);
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace vantor
