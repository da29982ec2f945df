/*
 * Checks what a ray holds straight after construction: a direction scaled to length 1 where its
 * length allows, and the origin and two distance limits exactly as passed.
 */
#include "engine/ray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor {
namespace {

constexpr float kFloatRounding = 1e-6f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNear = 1e-7f;

const float kOrigin[3] = {1, 2, 3};

TEST(Ray, NormalisesThePositiveLengthDirectionAndKeepsTheLimits) {
  // The length is √(36 + 64) = 10, so the stored direction should be (0.6, 0, 0.8).
  const float direction[3] = {6, 0, 8};
  const Ray ray(kOrigin, direction, 25.0f, kNear);
  EXPECT_NEAR(ray.direction[0], 0.6f, kFloatRounding);
  EXPECT_NEAR(ray.direction[2], 0.8f, kFloatRounding);
  const float length = std::sqrt(ray.direction[0] * ray.direction[0] + ray.direction[1] * ray.direction[1] +
                                 ray.direction[2] * ray.direction[2]);
  EXPECT_NEAR(length, 1.0f, kFloatRounding);
  EXPECT_EQ(ray.tMax, 25.0f);  // not rescaled with the direction
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ray.origin[i], kOrigin[i]);
}

TEST(Ray, ZeroAndNaNDirectionsAreKeptAsGiven) {
  const float zero[3] = {0, 0, 0};
  const Ray still(kOrigin, zero, kInfinity, kNear);
  // Dividing by a length of 0 would give NaN and fail here.
  for (float component : still.direction) EXPECT_EQ(component, 0.0f);

  const float withNaN[3] = {std::numeric_limits<float>::quiet_NaN(), 1, 0};
  const Ray odd(kOrigin, withNaN, kInfinity, kNear);
  // NaN equals nothing, itself included, hence isnan; the intact 1 and 0 beside it show that no
  // division by a NaN length took place.
  EXPECT_TRUE(std::isnan(odd.direction[0]));
  EXPECT_EQ(odd.direction[1], 1.0f);
  EXPECT_EQ(odd.direction[2], 0.0f);
}

TEST(Ray, TheFarLimitIsPassedFirstAndStoredSecond) {
  const float direction[3] = {0, 0, 1};
  const Ray ray(kOrigin, direction, kInfinity, kNear);
  EXPECT_EQ(ray.tMin, kNear);
  EXPECT_EQ(ray.tMax, kInfinity);
  // Both limits are floats, so swapped constructor arguments would still compile; the addresses
  // pin the member order, the reverse of the argument order.
  EXPECT_LT(reinterpret_cast<const char*>(&ray.tMin), reinterpret_cast<const char*>(&ray.tMax));
}

}  // namespace
}  // namespace vantor
