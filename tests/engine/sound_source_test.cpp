/*
 * Checks a directional sound source and the free functions for its directivity and distance laws.
 * Tests build their sources through one helper that fixes front, up and unit band energies, then
 * compare what the getters return. Directivity, distance and ray hits run through tables of cases;
 * for the hits, a Ray is sent against the source's sphere. The last test counts heap allocations
 * and lock acquisitions during a set of reads.
 */
#include "engine/sound_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kFloatRounding = 1e-5f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const float kOrigin[3] = {0, 0, 0};
const float kFront[3] = {0, 0, 1};
const float kUp[3] = {0, 1, 0};
const float kUnitEnergy[4] = {1, 1, 1, 1};

// With alpha at 0 the source radiates equally in every direction. The default id of 0 is not
// negative, so it leaves the shared id counter alone.
std::unique_ptr<DirectiveSoundSource> MakeSource(const float position[3], float radius = 1.0f, int id = 0) {
  return std::make_unique<DirectiveSoundSource>(position, kFront, kUp, kUnitEnergy, radius, id, 0.0f, 1.0f, 1.0f);
}

TEST(SoundSource, NegativeIdsTakeTheProcessWideCounterOthersKeepTheirs) {
  const auto first = MakeSource(kOrigin, 1.0f, -1);
  const auto fixed = MakeSource(kOrigin, 1.0f, 5);
  const auto second = MakeSource(kOrigin, 1.0f, -7);
  EXPECT_EQ(fixed->GetId(), 5);
  // Compared relative to the first id, since other tests may have moved the counter; the source
  // with id 5 in between uses up no number.
  EXPECT_EQ(second->GetId(), first->GetId() + 1);
}

TEST(SoundSource, ANewSourceHasTheDefaultsAndItsSphereAtItsPosition) {
  const float position[3] = {1, 2, 3};
  const auto source = MakeSource(position, 0.1f);
  EXPECT_EQ(source->GetMinDistance(), 0.25f);
  EXPECT_EQ(source->GetMaxDistance(), 250.0f);
  EXPECT_EQ(source->GetDirectAttenuation(), &DefaultDistanceAttenuation);
  EXPECT_EQ(source->GetReflectionAttenuation(), &DefaultDistanceAttenuation);
  EXPECT_EQ(source->GetDirectivityAlpha(), 0.0f);
  EXPECT_EQ(source->GetDirectivityOrder(), 1.0f);
  const Sphere sphere = source->GetSphere();
  EXPECT_EQ(sphere.radius, 0.1f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sphere.centre[i], position[i]);
}

TEST(SoundSource, BandEnergiesAreScaledByFourOverRSquaredAndUnscaleBack) {
  const auto source = MakeSource(kOrigin, 0.1f);
  float bands[4];
  source->GetBandEnergy(bands);
  // 4/r² with r = 0.1 is 400, and the tolerance is scaled to match.
  for (float e : bands) EXPECT_NEAR(e, 400.0f, 400.0f * kFloatRounding);
  const float any[3] = {0, 1, 0};
  // With false the 4/r² factor is absent, leaving unit energy times a directivity of 1.
  source->GetEmittedEnergy(bands, any, false);
  for (float e : bands) EXPECT_EQ(e, 1.0f);
}

TEST(SoundSource, EveryPoseWriterMovesTheSphere) {
  const auto source = MakeSource(kOrigin);
  const float position[3] = {1, 2, 3};
  const float sideways[3] = {1, 0, 0};
  auto expectCentre = [&](const float* expected) {
    const Sphere sphere = source->GetSphere();
    float current[3];
    source->GetPosition(current);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sphere.centre[i], expected[i]);
      EXPECT_EQ(current[i], expected[i]);
    }
  };
  // The target alternates between (1, 2, 3) and the origin, so a writer that moved nothing would
  // fail its check.
  source->SetPosition(1, 2, 3);
  expectCentre(position);
  source->SetPose(kOrigin, kFront, kUp);
  expectCentre(kOrigin);
  source->SetOrientation({1, 2, 3}, {1, 0, 0}, {0, 1, 0});
  expectCentre(position);
  float front[3];
  source->GetFront(front);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(front[i], sideways[i], kFloatRounding);
}

// The expected values follow |(1 − alpha) + alpha·cos θ|^order with alpha clamped to 0..1: alpha 7
// acts as 1, so a sideways direction (cos θ = 0) gives 0. Directions need no unit length, but one
// as short as 1e-7 gives 1 even though it points backwards.
struct DirectivityCase {
  float alpha, order;
  float direction[3];
  float expected;
};

// A front along +z; direction points from the source toward the receiver.
const DirectivityCase kDirectivityCases[] = {
    {0.5f, 1, {0, 0, 1}, 1.0f},    {0.5f, 1, {1, 0, 0}, 0.5f},  {0.5f, 1, {0, 0, -3}, 0.0f},
    {1.0f, 1, {0, 0, -1}, 1.0f},   {0.5f, 2, {0, 1, 0}, 0.25f}, {-3.0f, 1, {0, 0, -1}, 1.0f},
    {7.0f, 1, {0, 0, -1}, 1.0f},   {7.0f, 1, {1, 0, 0}, 0.0f},  {0.5f, 1, {0, 0, -1e-7f}, 1.0f},
    {0.5f, 0, {1, 0, 0}, 1.0f},    // an order of 0 acts as 1e-7: nearly flat
    {0.0f, 5, {0, 0, -1}, 1.0f},
};

TEST(SoundSource, DirectivityFollowsTheCosinePattern) {
  for (const DirectivityCase& c : kDirectivityCases) {
    SCOPED_TRACE(::testing::Message() << "alpha " << c.alpha << " order " << c.order);
    EXPECT_NEAR(ComputeDirectivity(c.alpha, c.order, kFront, c.direction), c.expected, kFloatRounding);
  }
  const auto source = MakeSource(kOrigin);
  source->SetDirectivityAlpha(0.5f);
  source->SetDirectivityOrder(2.0f);
  const float side[3] = {0, 5, 0};
  EXPECT_NEAR(source->Directivity(side), 0.25f, kFloatRounding);
  float energy[4];
  source->GetEmittedEnergy(energy, side, false);
  for (float e : energy) EXPECT_NEAR(e, 0.25f, kFloatRounding);
}

TEST(SoundSource, DefaultDistanceLaw) {
  struct Case { float distance, minimum, maximum, expected; };
  // At and beyond the maximum distance the law stops falling: x is held at 250 − 0.25 = 249.75,
  // which gives about 0.004.
  const float floor = 1.0f / std::sqrt(1.0f + 249.75f * 249.75f);
  // The last two rows put the minimum (5) above the maximum (2); the law then gives 1 at distances
  // 3 and 100 alike.
  const Case cases[] = {
      {0.1f, 0.25f, 250, 1.0f},
      {0.25f, 0.25f, 250, 1.0f},
      {1.25f, 0.25f, 250, 1.0f / std::sqrt(2.0f)},
      {250, 0.25f, 250, floor},
      {1000, 0.25f, 250, floor},
      {3, 5, 2, 1.0f},
      {100, 5, 2, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(DefaultDistanceAttenuation(c.distance, c.minimum, c.maximum), c.expected, kFloatRounding)
        << c.distance;
  }
  // Between the ends the law is 1/√(1 + x²): check it against the inverse relation x = √(1/g² − 1).
  for (float x = 0.5f; x < 100.0f; x *= 1.7f) {
    const float g = DefaultDistanceAttenuation(0.25f + x, 0.25f, 250);
    // x runs from 0.5 to about 59, short of the 249.75 limit; the tolerance grows with x and so is
    // relative.
    EXPECT_NEAR(std::sqrt(1.0f / (g * g) - 1.0f), x, x * kFloatRounding);
  }
}

struct RayCase {
  const char* name;
  float origin[3];
  float direction[3];
  float tMax;
  bool hit;
  // Compared for hits only. It is the distance at which the ray enters the sphere, or 0 from
  // inside, plus the radius: 9 + 1 = 10 through the centre, 10 + 1 = 11 when touching, 0 + 1 = 1
  // from inside.
  float distance;
};

// A sphere of radius 1 at (0, 0, 10).
const RayCase kRayCases[] = {
    {"aimed at the centre", {0, 0, 0}, {0, 0, 1}, kInfinity, true, 10},
    {"unnormalised direction", {0, 0, 0}, {0, 0, 4}, kInfinity, true, 10},
    {"away", {0, 0, 0}, {0, 0, -1}, kInfinity, false, 0},
    {"too short", {0, 0, 0}, {0, 0, 1}, 5, false, 0},
    {"from inside", {0, 0, 10.5f}, {1, 0, 0}, kInfinity, true, 1},
    {"touching", {1, 0, 0}, {0, 0, 1}, kInfinity, true, 11},
    {"passing by", {2, 0, 0}, {0, 0, 1}, kInfinity, false, 0},
};

TEST(SoundSource, RaySphereTest) {
  const float centre[3] = {0, 0, 10};
  const auto source = MakeSource(centre, 1.0f);
  for (const RayCase& c : kRayCases) {
    SCOPED_TRACE(c.name);
    const Ray ray(c.origin, c.direction, c.tMax, 1e-7f);
    float distance = -1;
    float energy[4] = {};
    ASSERT_EQ(source->IntersectRay(ray, &distance, energy), c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(distance, c.distance, kFloatRounding * 10);
    for (float e : energy) EXPECT_NEAR(e, 4.0f, kFloatRounding);
    // Both outputs are optional: null pointers leave the hit result unchanged.
    EXPECT_TRUE(source->IntersectRay(ray, nullptr, nullptr));
  }
}

// The source faces +z while the ray's origin lies toward −z from it: |0.5 + 0.5·(−1)| = 0. Zero
// energy does not turn the hit into a miss.
TEST(SoundSource, ACardioidFacingAwayIsHitWithNoEnergy) {
  const float centre[3] = {0, 0, 10};
  const auto source = MakeSource(centre, 1.0f);
  source->SetDirectivityAlpha(0.5f);
  const Ray ray(kOrigin, kFront, kInfinity, 1e-7f);
  // Starts at 1 so that the zeros checked below must have been written by the call.
  float energy[4] = {1, 1, 1, 1};
  ASSERT_TRUE(source->IntersectRay(ray, nullptr, energy));
  for (float e : energy) EXPECT_NEAR(e, 0.0f, kFloatRounding);
}

TEST(SoundSource, AudioThreadReadsAllocateAndLockNothing) {
  const auto source = MakeSource(kOrigin);
  source->SetDirectivityAlpha(0.5f);
  const float direction[3] = {1, 0, 1};
  float out[4];
  // Created after the source, so that the heap allocation in make_unique is not counted.
  testing::HeapCallCounter counter;
  source->GetPosition(out);
  source->GetFront(out);
  const float gain = source->GetGain() * source->GetSize() * source->Directivity(direction);
  const float attenuation = source->GetDirectAttenuation()(3, source->GetMinDistance(), source->GetMaxDistance());
  source->GetEmittedEnergy(out, direction, true);
  EXPECT_GE(gain + attenuation, 0.0f);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
