#include "acoustics/material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor::testing {

// Which absorption entry readers use, and a generator that replays the Material's next draws.
struct MaterialPeer {
  static int ActiveIndex(const Material& material) { return material.absorption_.Index(); }
  static Pcg32<float> Generator(const Material& material) { return material.generator_; }
};

}  // namespace vantor::testing

namespace vantor {
namespace {

using testing::MaterialPeer;

// Owned through shared references to the concrete class: dispatching, but no virtual destructor.
static_assert(std::is_polymorphic_v<Material>);
static_assert(!std::has_virtual_destructor_v<Material>);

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
constexpr int kRecipeDraws = 2000;
// Single-precision steps against a double reference (the rounded 2π u2, float sine, cosine and square
// roots, the quaternion's rounding) stay within a few 1e-7.
constexpr float kRecipeTolerance = 2e-6f;
// Close to straight down the shortest arc is built from 1 + cos, which has lost most of its digits: the
// quaternion's scale is off by some 1e-5 at a normal 3 degrees from straight down.
constexpr float kNearlyDownRecipeTolerance = 5e-5f;
constexpr int kQuadraturePolarCells = 600;
constexpr int kQuadratureAzimuthCells = 1200;
// The midpoint rule's error at this grid, mostly from the cells the rim cuts, is a few 1e-6.
constexpr double kQuadratureTolerance = 2e-5;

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

TEST(Material, ConstructionStoresFractionsUnchanged) {
  const Material broadband(0.3f, 0.5f, 0.2f);
  EXPECT_EQ(broadband.GetAbsorption(), (Bands{0.3f, 0.3f, 0.3f, 0.3f}));
  EXPECT_EQ(broadband.GetScattering(), 0.5f);
  EXPECT_EQ(broadband.GetTransmission(), 0.2f);
  const float edges[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  const Material extreme(edges, 1.0f, 1.0f);
  EXPECT_EQ(extreme.GetAbsorption(), (Bands{0.0f, 1.0f, 0.0f, 1.0f}));
}

// Each value is a fraction of energy: beyond [0, 1] a reflection or a wall would add energy, so a value
// is held to the nearer end, and a NaN takes the value that carries no energy on (absorption 1,
// scattering 0, transmission 0), whether it comes through construction or a setter.
struct OutOfRangeCase {
  float given;
  float absorption;
  float scattering;
  float transmission;
};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const OutOfRangeCase kOutOfRangeCases[] = {
    {-0.2f, 0.0f, 0.0f, 0.0f},
    {1.5f, 1.0f, 1.0f, 1.0f},
    {3.0f, 1.0f, 1.0f, 1.0f},
    {kInf, 1.0f, 1.0f, 1.0f},
    {-kInf, 0.0f, 0.0f, 0.0f},
    {-0.0f, 0.0f, 0.0f, 0.0f},
    {kNaN, 1.0f, 0.0f, 0.0f},
};

TEST(Material, ValuesOutsideTheUnitRangeAreStoredClamped) {
  for (const OutOfRangeCase& c : kOutOfRangeCases) {
    SCOPED_TRACE(c.given);
    const Bands expected = {c.absorption, c.absorption, c.absorption, c.absorption};
    const float given[4] = {c.given, c.given, c.given, c.given};
    const Material built(given, c.given, c.given);
    const Material broadband(c.given, c.given, c.given);
    for (const Material* material : {&built, &broadband}) {
      EXPECT_EQ(material->GetAbsorption(), expected);
      EXPECT_EQ(material->GetScattering(), c.scattering);
      EXPECT_EQ(material->GetTransmission(), c.transmission);
    }
    Material set(0.3f, 0.5f, 0.2f);
    set.SetAbsorption(given);
    set.SetScattering(c.given);
    set.SetTransmission(c.given);
    EXPECT_EQ(set.GetAbsorption(), expected);
    EXPECT_EQ(set.GetScattering(), c.scattering);
    EXPECT_EQ(set.GetTransmission(), c.transmission);
    // What a reflection keeps is then a fraction too: it never adds energy.
    const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
    float out[3];
    for (float gain : set.ReflectSpecular(toOrigin, toOrigin, out)) {
      EXPECT_GE(gain, 0.0f);
      EXPECT_LE(gain, 1.0f);
    }
  }
  // One band out of range leaves the others as given.
  const float mixed[4] = {0.1f, -0.2f, 1.5f, 0.4f};
  EXPECT_EQ(Material(mixed, 0.5f, 0.5f).GetAbsorption(), (Bands{0.1f, 0.0f, 1.0f, 0.4f}));
}

TEST(Material, SettersReplaceWholeValues) {
  Material material(0.3f, 0.5f, 0.2f);
  const float first[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const float second[4] = {0.9f, 0.8f, 0.7f, 0.6f};
  EXPECT_EQ(MaterialPeer::ActiveIndex(material), 0);
  material.SetAbsorption(first);
  EXPECT_EQ(material.GetAbsorption(), (Bands{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(MaterialPeer::ActiveIndex(material), 1) << "the other entry is filled and made current";
  material.SetAbsorption(second);
  EXPECT_EQ(material.GetAbsorption(), (Bands{0.9f, 0.8f, 0.7f, 0.6f}));
  EXPECT_EQ(MaterialPeer::ActiveIndex(material), 0);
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

using Vec3d = std::array<double, 3>;

// The sampler's recipe in double precision, with the shortest arc from +z onto the normal built another
// way: Rodrigues' turn about z × n by the angle between them. Not for a normal facing straight down.
Vec3d ReferenceDiffuse(float u1, float u2, const Vec3& normal) {
  const double radius = std::sqrt(static_cast<double>(u1));
  const double azimuth = 2.0 * std::numbers::pi * u2;
  const Vec3d v = {radius * std::cos(azimuth), radius * std::sin(azimuth), std::sqrt(1.0 - u1)};
  const double length = std::sqrt(static_cast<double>(Dot(normal, normal)));
  const Vec3d n = {normal[0] / length, normal[1] / length, normal[2] / length};
  const double sine = std::hypot(n[0], n[1]);
  if (sine == 0.0) return v;
  const double kx = -n[1] / sine, ky = n[0] / sine, cosine = n[2];
  const double along = (kx * v[0] + ky * v[1]) * (1.0 - cosine);
  return {v[0] * cosine + ky * v[2] * sine + kx * along, v[1] * cosine - kx * v[2] * sine + ky * along,
          v[2] * cosine + (kx * v[1] - ky * v[0]) * sine};
}

struct RecipeCase { Vec3 normal; float tolerance; };
const RecipeCase kRecipeCases[] = {
    {{0.0f, 0.0f, 1.0f}, kRecipeTolerance},    {{0.0f, 0.0f, 3.0f}, kRecipeTolerance},
    {{1.0f, 0.0f, 0.0f}, kRecipeTolerance},    {{0.0f, -1.0f, 0.0f}, kRecipeTolerance},
    {{1.0f, 2.0f, -2.0f}, kRecipeTolerance},   {{-3.0f, 1.0f, 4.0f}, kRecipeTolerance},
    {{0.3f, -0.2f, -0.9f}, kRecipeTolerance},  {{0.05f, 0.0f, -1.0f}, kNearlyDownRecipeTolerance},
};

// Replaying the Material's generator gives u1 and u2 of each draw, in that order.
TEST(Material, SampleDiffuseTurnsTheLocalCosineSampleOntoTheNormal) {
  Material material(0.2f, 0.5f, 0.0f);
  const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
  for (const RecipeCase& c : kRecipeCases) {
    SCOPED_TRACE(::testing::Message() << "normal " << c.normal[0] << ", " << c.normal[1] << ", " << c.normal[2]);
    Pcg32<float> replay = MaterialPeer::Generator(material);
    double worst = 0.0;
    for (int i = 0; i < kRecipeDraws; ++i) {
      const float u1 = replay.NextFloat();
      const float u2 = replay.NextFloat();
      Vec3 out;
      material.SampleDiffuse(toOrigin, c.normal.data(), out.data());
      const Vec3d expected = ReferenceDiffuse(u1, u2, c.normal);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(out[k] - expected[k]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// Straight down the arc is a half turn about some axis in the xy plane: the height flips, the distance
// from the axis stays.
TEST(Material, SampleDiffuseUnderADownwardNormalIsAHalfTurnOfTheLocalSample) {
  Material material(0.2f, 0.5f, 0.0f);
  const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
  const Vec3 down = {0.0f, 0.0f, -1.0f};
  Pcg32<float> replay = MaterialPeer::Generator(material);
  for (int i = 0; i < kRecipeDraws; ++i) {
    const float u1 = replay.NextFloat();
    const float u2 = replay.NextFloat();
    Vec3 out;
    material.SampleDiffuse(toOrigin, down.data(), out.data());
    const Vec3d local = ReferenceDiffuse(u1, u2, {0.0f, 0.0f, 1.0f});
    ASSERT_NEAR(out[2], -local[2], kRecipeTolerance) << "draw " << i;
    ASSERT_NEAR(std::hypot(out[0], out[1]), std::hypot(local[0], local[1]), kRecipeTolerance) << "draw " << i;
  }
}

// A midpoint rule over the whole sphere in world angles, so for a tilted normal the hemisphere's rim
// cuts through the cells. Over the normal's side the density integrates to 1; it is not clamped, so
// over the whole sphere its two halves cancel.
struct SphereIntegrals { double hemisphere = 0.0; double sphere = 0.0; };

SphereIntegrals IntegrateDensity(const Material& material, const Vec3& normal) {
  const double polarStep = std::numbers::pi / kQuadraturePolarCells;
  const double azimuthStep = 2.0 * std::numbers::pi / kQuadratureAzimuthCells;
  SphereIntegrals integrals;
  for (int i = 0; i < kQuadraturePolarCells; ++i) {
    const double polar = (i + 0.5) * polarStep;
    const double weight = std::sin(polar) * polarStep * azimuthStep;
    for (int j = 0; j < kQuadratureAzimuthCells; ++j) {
      const double azimuth = (j + 0.5) * azimuthStep;
      const Vec3 d = {static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                      static_cast<float>(std::sin(polar) * std::sin(azimuth)), static_cast<float>(std::cos(polar))};
      const double density = material.DiffusePdf(normal.data(), d.data());
      integrals.sphere += density * weight;
      if (density > 0.0) integrals.hemisphere += density * weight;
    }
  }
  return integrals;
}

TEST(Material, DiffusePdfIntegratesToOneOverTheNormalsHemisphere) {
  const Vec3 kNormals[] = {{0.0f, 0.0f, 1.0f}, {0.0f, -1.0f, 0.0f}, Normalized({1.0f, 2.0f, -2.0f}),
                           Normalized({-0.48f, 0.6f, 0.64f})};
  const Material material(0.5f, 0.5f, 0.0f);
  for (const Vec3& normal : kNormals) {
    SCOPED_TRACE(::testing::Message() << "normal " << normal[0] << ", " << normal[1] << ", " << normal[2]);
    const SphereIntegrals integrals = IntegrateDensity(material, normal);
    EXPECT_NEAR(integrals.hemisphere, 1.0, kQuadratureTolerance);
    EXPECT_NEAR(integrals.sphere, 0.0, kQuadratureTolerance);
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

// Products 1, −1e8 and 1e8, all exact in float: only summing the z and y products first keeps the 1, which
// is also the exact dot product. Any other pairing loses it to rounding and gives 0.
TEST(Material, DotProductsSumTheZAndYProductsFirst) {
  const Vec3 a = {1.0f, 1e4f, 1e4f};
  const Vec3 b = {1.0f, -1e4f, 1e4f};
  const Material material(0.0f, 0.0f, 0.0f);
  EXPECT_EQ(material.DiffusePdf(a.data(), b.data()), std::numbers::inv_pi_v<float>);
  EXPECT_GT(material.EvaluateDiffuse(a.data(), b.data())[0], 0.0f);
  Vec3 out;
  material.ReflectSpecular(a.data(), b.data(), out.data());
  EXPECT_EQ(out, (Vec3{2.0f * b[0] - a[0], 2.0f * b[1] - a[1], 2.0f * b[2] - a[2]}));
}

// References are correctly rounded quotients computed in extended precision: the density's by π itself
// (as a double quotient rounded to float gives it), the diffuse term's by the float π. The cosines sit
// where those two differ, or where a product with the float 1/π differs from both.
constexpr long double kPiExtended = 3.141592653589793238462643383279502884L;
constexpr long double kFloatPi = std::numbers::pi_v<float>;
const float kQuotientCosines[] = {0.001f, 0.003f, -0.003f, 0.019f, 0.75f, 1.0f};

float RoundedQuotient(long double numerator, long double divisor) { return static_cast<float>(numerator / divisor); }

TEST(Material, DensityDividesByPiInDoubleAndTheDiffuseTermByTheFloatPi) {
  // Kept fractions 1, 1/2, 1/4 and 0 scale the cosine exactly.
  const float absorption[4] = {0.0f, 0.5f, 0.75f, 1.0f};
  const Material material(absorption, 0.5f, 0.0f);
  const float up[3] = {0.0f, 0.0f, 1.0f};
  for (const float cosine : kQuotientCosines) {
    SCOPED_TRACE(::testing::Message() << "cosine " << cosine);
    const float scaled[3] = {0.0f, 0.0f, cosine};
    EXPECT_EQ(material.DiffusePdf(up, scaled), RoundedQuotient(cosine, kPiExtended));
    const Bands term = material.EvaluateDiffuse(up, scaled);
    for (std::size_t band = 0; band < 4; ++band) {
      const long double kept = 1.0L - absorption[band];
      EXPECT_EQ(term[band], RoundedQuotient(cosine * kept, kFloatPi)) << "band " << band;
    }
  }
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

// Whichever entry is current in the source and in the target, a copy ends with the source's set current
// in the source's entry.
TEST(Material, CopiesTakeTheSourcesCurrentEntry) {
  const float sets[3][4] = {{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}, {0.9f, 0.1f, 0.2f, 0.3f}};
  for (int sourceWrites = 0; sourceWrites < 3; ++sourceWrites) {
    for (int targetWrites = 0; targetWrites < 2; ++targetWrites) {
      SCOPED_TRACE(::testing::Message() << sourceWrites << " source writes, " << targetWrites << " target writes");
      Material source(0.3f, 0.5f, 0.2f);
      for (int w = 0; w < sourceWrites; ++w) source.SetAbsorption(sets[w]);
      Material assigned(0.9f, 0.9f, 0.9f);
      for (int w = 0; w < targetWrites; ++w) assigned.SetAbsorption(sets[2 - w]);
      assigned = source;
      const Material constructed(source);
      for (const Material* copy : {&constructed, static_cast<const Material*>(&assigned)}) {
        EXPECT_EQ(MaterialPeer::ActiveIndex(*copy), MaterialPeer::ActiveIndex(source));
        EXPECT_EQ(copy->GetAbsorption(), source.GetAbsorption());
      }
    }
  }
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
