#include "acoustics/shoebox_room_estimator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "acoustics/ray_tracer.h"
#include "acoustics/sampler.h"
#include "acoustics/scene.h"
#include "engine/ray.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using Vec3 = std::array<float, 3>;
using Bands = Material::Bands;

constexpr int kWalls = ShoeboxRoomProperties::kWallCount;
// Single-precision sums and differences of a few coordinates of a few metres.
constexpr float kFitRounding = 1e-5f;
// Means of a few material values in [0, 1].
constexpr float kMaterialRounding = 1e-6f;
constexpr float kRayTracedRelativeTolerance = 0.05f;
constexpr std::uint64_t kCapacity = 64;

int Axis(int wall) { return wall / 2; }
float Sign(int wall) { return wall % 2 == 0 ? 1.0f : -1.0f; }

std::shared_ptr<Material> MakeMaterial(Bands absorption, float scattering, float transmission) {
  return std::make_shared<Material>(absorption.data(), scattering, transmission);
}

RayHit Hit(const Vec3& point, std::shared_ptr<Material> material) {
  RayHit record;
  record.hit = true;
  for (int i = 0; i < 3; ++i) record.point[i] = point[i];
  record.distance = 1.0f;
  record.material = std::move(material);
  return record;
}

// As the worker stores a ray that left the scene: no flag, no Material, the point 1 m out.
RayHit Miss(const Vec3& point) {
  RayHit record;
  for (int i = 0; i < 3; ++i) record.point[i] = point[i];
  record.distance = 1.0f;
  return record;
}

Vec3 Centroid(const std::vector<RayHit>& records) {
  Vec3 sum = {0.0f, 0.0f, 0.0f};
  for (const RayHit& record : records) {
    for (int i = 0; i < 3; ++i) sum[i] += record.point[i];
  }
  for (float& value : sum) value /= static_cast<float>(records.size());
  return sum;
}

struct Box {
  Vec3 centre;
  Vec3 size;

  float WallPosition(int wall) const { return centre[Axis(wall)] + Sign(wall) * size[Axis(wall)] / 2.0f; }
  // Where the ray from `from` along wall k's outward axis meets that wall.
  Vec3 AxisPoint(int wall, const Vec3& from) const {
    Vec3 point = from;
    point[Axis(wall)] = WallPosition(wall);
    return point;
  }
};

// Off-centre listener, so the centroid of the six axis points is not the box's centre.
const Box kRoom = {{1.0f, 1.5f, -2.0f}, {4.0f, 3.0f, 6.0f}};
const Vec3 kListener = {1.3f, 1.2f, -1.6f};

std::array<std::shared_ptr<Material>, kWalls> FaceMaterials() {
  std::array<std::shared_ptr<Material>, kWalls> materials;
  for (int k = 0; k < kWalls; ++k) {
    const float a = 0.1f * static_cast<float>(k + 1);
    materials[k] = MakeMaterial({a, a + 0.01f, a + 0.02f, a + 0.03f}, 0.9f - a, a / 4.0f);
  }
  return materials;
}

std::vector<RayHit> AxisHits(const Box& box, const Vec3& from,
                             const std::array<std::shared_ptr<Material>, kWalls>& materials) {
  std::vector<RayHit> records;
  for (int k = 0; k < kWalls; ++k) records.push_back(Hit(box.AxisPoint(k, from), materials[k]));
  return records;
}

void ExpectBox(const ShoeboxRoomProperties& room, const Vec3& centre, const Vec3& size, float tolerance) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(room.centre[i], centre[i], tolerance) << "axis " << i;
    EXPECT_NEAR(room.dimensions[i], size[i], tolerance) << "axis " << i;
  }
}

void ExpectMaterial(const Material& wall, const Bands& absorption, float scattering, float transmission,
                    int wallIndex) {
  const Bands actual = wall.GetAbsorption();
  for (std::size_t b = 0; b < 4; ++b) EXPECT_NEAR(actual[b], absorption[b], kMaterialRounding) << "wall " << wallIndex;
  EXPECT_NEAR(wall.GetScattering(), scattering, kMaterialRounding) << "wall " << wallIndex;
  EXPECT_NEAR(wall.GetTransmission(), transmission, kMaterialRounding) << "wall " << wallIndex;
}

void ExpectSameMaterial(const Material& wall, const Material& expected, int wallIndex) {
  ExpectMaterial(wall, expected.GetAbsorption(), expected.GetScattering(), expected.GetTransmission(), wallIndex);
}

// A wall that no record reached: absorbs everything, scatters nothing, keeps its transmission.
void ExpectUnseenWall(const Material& wall, float transmission, int wallIndex) {
  ExpectMaterial(wall, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, transmission, wallIndex);
}

void ExpectIdentityOrientation(const ShoeboxRoomProperties& room) {
  const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(room.orientation[i], identity[i]);
}

TEST(ShoeboxRoomEstimator, StartsAsTheDefaultRoom) {
  const ShoeboxRoomEstimator estimator(kCapacity, 25);
  EXPECT_EQ(estimator.GetHitCapacity(), kCapacity);
  EXPECT_EQ(estimator.GetHistoryLength(), 25);
  ExpectBox(estimator.GetRoom(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.0f);
  ExpectIdentityOrientation(estimator.GetRoom());
  for (int k = 0; k < kWalls; ++k) {
    ExpectMaterial(estimator.GetRoom().walls[k], {1.0f, 1.0f, 1.0f, 1.0f}, 1.0f, 0.0f, k);
  }
}

TEST(ShoeboxRoomEstimator, HistoryLengthUsesTheLowThirtyTwoBitsAndNeedsOne) {
  EXPECT_EQ(ShoeboxRoomEstimator(kCapacity, (std::uint64_t{1} << 32) + 5).GetHistoryLength(), 5);
  EXPECT_THROW(ShoeboxRoomEstimator(kCapacity, 0), std::invalid_argument);
  EXPECT_THROW(ShoeboxRoomEstimator(kCapacity, 0x80000000u), std::invalid_argument) << "negative as a signed count";
}

// Every wall open at 1 m from the centroid (0, 0, 0).
TEST(ShoeboxRoomEstimator, EmptyInputGivesTheTwoMetreCube) {
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate({}, 0.0f);
  ExpectBox(estimator.GetRoom(), {0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}, 0.0f);
  for (int k = 0; k < kWalls; ++k) ExpectUnseenWall(estimator.GetRoom().walls[k], 0.0f, k);
}

// A wall's extent is its farthest hit; the six axis points lie on the six walls, so one fit without
// history recovers the box, wherever the centroid lies, and each wall takes the material of its face.
TEST(ShoeboxRoomEstimator, OneFitRecoversABoxSeenFromInside) {
  const auto materials = FaceMaterials();
  std::vector<RayHit> records = AxisHits(kRoom, kListener, materials);
  // Hits on the same walls nearer to their centres add nothing beyond their wall.
  records.push_back(Hit(kRoom.AxisPoint(0, kRoom.centre), materials[0]));
  records.push_back(Hit(kRoom.AxisPoint(5, kRoom.centre), materials[5]));
  const Vec3 centroid = Centroid(records);
  ASSERT_GT(std::fabs(centroid[0] - kRoom.centre[0]), 0.1f) << "the centroid must not be the box's centre";

  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate(records, 0.0f);
  ExpectBox(estimator.GetRoom(), kRoom.centre, kRoom.size, kFitRounding);
  ExpectIdentityOrientation(estimator.GetRoom());
  for (int k = 0; k < kWalls; ++k) ExpectSameMaterial(estimator.GetRoom().walls[k], *materials[k], k);
}

// Each estimate fills one history slot; the others still hold the 1 m cube at the origin, so after j of
// N estimates each wall stands at ((N − j) × cube wall + j × measured wall) / N.
TEST(ShoeboxRoomEstimator, HistoryMovesEachWallByOneNthPerEstimate) {
  constexpr int kHistory = 4;
  const std::vector<RayHit> records = AxisHits(kRoom, kListener, FaceMaterials());
  ShoeboxRoomEstimator estimator(kCapacity, kHistory);
  for (int j = 1; j <= kHistory + 2; ++j) {
    estimator.Estimate(records, 0.0f);
    const int filled = std::min(j, kHistory);
    Vec3 centre;
    Vec3 size;
    for (int a = 0; a < 3; ++a) {
      const auto smoothed = [&](int wall) {
        const float cube = Sign(wall) * 0.5f;
        return (static_cast<float>(kHistory - filled) * cube + static_cast<float>(filled) * kRoom.WallPosition(wall)) /
               static_cast<float>(kHistory);
      };
      size[a] = smoothed(2 * a) - smoothed(2 * a + 1);
      centre[a] = (smoothed(2 * a) + smoothed(2 * a + 1)) / 2.0f;
    }
    SCOPED_TRACE(j);
    ExpectBox(estimator.GetRoom(), centre, size, kFitRounding);
  }
  ExpectIdentityOrientation(estimator.GetRoom());
}

// The history remembers where walls stood in the world, so a listener walking inside one room changes
// the centroid but not the fitted box.
TEST(ShoeboxRoomEstimator, ListenerMovingInsideTheRoomKeepsTheBox) {
  constexpr int kHistory = 3;
  const auto materials = FaceMaterials();
  const Vec3 positions[] = {{1.3f, 1.2f, -1.6f}, {0.4f, 2.1f, -3.0f}, {1.9f, 0.6f, -0.5f}, {0.8f, 1.8f, -2.2f}};
  ShoeboxRoomEstimator estimator(kCapacity, kHistory);
  int estimates = 0;
  for (const Vec3& listener : positions) {
    estimator.Estimate(AxisHits(kRoom, listener, materials), 0.0f);
    if (++estimates >= kHistory) ExpectBox(estimator.GetRoom(), kRoom.centre, kRoom.size, kFitRounding);
  }
}

// Records outside the wall's plane towards it, or projecting onto its edge, are no part of it.
struct AssignmentCase {
  const char* name;
  Vec3 offset;  // placed at +offset and −offset around a centroid at the origin
  int wall;     // the wall of +offset (−offset lands on the opposite one), or -1 for none
};
const AssignmentCase kAssignmentCases[] = {
    {"at the centroid", {0.0f, 0.0f, 0.0f}, -1},
    {"outward coordinate 5e-7", {5e-7f, 0.0f, 0.0f}, -1},
    {"outward coordinate 2e-6", {2e-6f, 0.0f, 0.0f}, 0},
    {"onto the wall's edge", {0.4f, 0.4f, 0.0f}, -1},
    {"just inside the edge", {0.4f, 0.39f, 0.0f}, 0},
    {"just inside the edge of +y", {0.39f, 0.4f, 0.0f}, 2},
};

TEST(ShoeboxRoomEstimator, AssignsRecordsOnlyToWallsTheyProjectInto) {
  const auto probe = MakeMaterial({0.3f, 0.4f, 0.5f, 0.6f}, 0.7f, 0.2f);
  const auto floorAndCeiling = MakeMaterial({0.1f, 0.1f, 0.1f, 0.1f}, 0.5f, 0.0f);
  for (const AssignmentCase& c : kAssignmentCases) {
    SCOPED_TRACE(c.name);
    const Vec3 mirrored = {-c.offset[0], -c.offset[1], -c.offset[2]};
    // The ±z pair keeps the centroid at the origin exactly.
    const std::vector<RayHit> records = {Hit(c.offset, probe), Hit(mirrored, probe),
                                         Hit({0.0f, 0.0f, 0.3f}, floorAndCeiling),
                                         Hit({0.0f, 0.0f, -0.3f}, floorAndCeiling)};
    ShoeboxRoomEstimator estimator(kCapacity, 1);
    estimator.Estimate(records, 0.0f);
    for (int k = 0; k < 4; ++k) {
      const bool assigned = c.wall >= 0 && (k == c.wall || k == (c.wall ^ 1));
      if (assigned) {
        ExpectSameMaterial(estimator.GetRoom().walls[k], *probe, k);
      } else {
        ExpectUnseenWall(estimator.GetRoom().walls[k], 0.0f, k);
      }
    }
  }
}

// Walls are found on the box of the previous estimate: after a long, narrow room, a record at
// (2, 1.5, 0) projects onto the side wall, where it would have counted for +x in the 1 m cube.
TEST(ShoeboxRoomEstimator, AssignmentFollowsThePreviousBox) {
  const auto wall = MakeMaterial({0.1f, 0.1f, 0.1f, 0.1f}, 0.5f, 0.0f);
  const auto probe = MakeMaterial({0.3f, 0.4f, 0.5f, 0.6f}, 0.7f, 0.2f);
  const Box corridor = {{0.0f, 0.0f, 0.0f}, {8.0f, 2.0f, 2.0f}};
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate(AxisHits(corridor, corridor.centre, {wall, wall, wall, wall, wall, wall}), 0.0f);
  ASSERT_NEAR(estimator.GetRoom().dimensions[0], corridor.size[0], kFitRounding);

  estimator.Estimate({Hit({2.0f, 1.5f, 0.0f}, probe), Hit({-2.0f, -1.5f, 0.0f}, probe),
                      Hit({0.0f, 0.0f, 0.5f}, wall), Hit({0.0f, 0.0f, -0.5f}, wall)},
                     0.0f);
  for (int k : {0, 1}) ExpectUnseenWall(estimator.GetRoom().walls[k], 0.0f, k);
  for (int k : {2, 3}) ExpectSameMaterial(estimator.GetRoom().walls[k], *probe, k);
}

// Misses count for the centroid and for the wall's material, never for its extent; a hit without a
// Material counts for the extent and, like a miss, as an open wall.
TEST(ShoeboxRoomEstimator, WallMaterialIsTheMeanOfItsRecords) {
  const auto a = MakeMaterial({0.2f, 0.3f, 0.4f, 0.5f}, 0.6f, 0.1f);
  const auto b = MakeMaterial({0.6f, 0.5f, 0.4f, 0.3f}, 0.2f, 0.3f);
  const std::vector<RayHit> records = {Hit({1.0f, 0.1f, 0.0f}, a), Hit({1.1f, -0.1f, 0.0f}, b),
                                       Miss({1.5f, 0.0f, 0.1f}), Hit({1.2f, 0.0f, -0.1f}, nullptr),
                                       Hit({-1.0f, 0.0f, 0.0f}, a)};
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate(records, 0.0f);
  const ShoeboxRoomProperties& room = estimator.GetRoom();

  const Vec3 centroid = Centroid(records);
  const float positiveX = 1.2f - centroid[0];  // the farthest hit, not the farther miss
  const float negativeX = centroid[0] + 1.0f;
  EXPECT_NEAR(room.dimensions[0], positiveX + negativeX, kFitRounding);
  EXPECT_NEAR(room.centre[0], centroid[0] + (positiveX - negativeX) / 2.0f, kFitRounding);
  for (int axis = 1; axis < 3; ++axis) {
    EXPECT_NEAR(room.dimensions[axis], 2.0f, kFitRounding) << "walls without a hit stand 1 m out";
    EXPECT_NEAR(room.centre[axis], centroid[axis], kFitRounding);
  }

  const Bands absorptionA = a->GetAbsorption();
  const Bands absorptionB = b->GetAbsorption();
  Bands mean;
  for (std::size_t band = 0; band < 4; ++band) mean[band] = (absorptionA[band] + absorptionB[band] + 2.0f) / 4.0f;
  ExpectMaterial(room.walls[0], mean, (0.6f + 0.2f) / 4.0f, (0.1f + 0.3f + 2.0f) / 4.0f, 0);
  ExpectSameMaterial(room.walls[1], *a, 1);
}

TEST(ShoeboxRoomEstimator, WallOfMissesIsOpenAndStandsOneMetreOut) {
  const auto materials = FaceMaterials();
  std::vector<RayHit> records = AxisHits(kRoom, kListener, materials);
  const Vec3 missPoint = {kListener[0], kListener[1] + 1.0f, kListener[2]};
  records[2] = Miss(missPoint);
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate(records, 0.0f);
  const ShoeboxRoomProperties& room = estimator.GetRoom();

  const Vec3 centroid = Centroid(records);  // the miss enters at its point
  const float up = 1.0f;
  const float down = centroid[1] - kRoom.WallPosition(3);
  EXPECT_NEAR(room.dimensions[1], up + down, kFitRounding);
  EXPECT_NEAR(room.centre[1], centroid[1] + (up - down) / 2.0f, kFitRounding);
  for (int axis : {0, 2}) {
    EXPECT_NEAR(room.dimensions[axis], kRoom.size[axis], kFitRounding);
    EXPECT_NEAR(room.centre[axis], kRoom.centre[axis], kFitRounding);
  }
  ExpectMaterial(room.walls[2], {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 1.0f, 2);
}

TEST(ShoeboxRoomEstimator, WallWithoutRecordsKeepsItsTransmission) {
  const auto seen = MakeMaterial({0.2f, 0.2f, 0.2f, 0.2f}, 0.5f, 0.3f);
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate({Hit({0.4f, 0.0f, 0.0f}, seen), Hit({-0.4f, 0.0f, 0.0f}, seen)}, 0.0f);
  ASSERT_FLOAT_EQ(estimator.GetRoom().walls[0].GetTransmission(), 0.3f);
  estimator.Estimate({}, 0.0f);
  for (int k : {0, 1}) ExpectUnseenWall(estimator.GetRoom().walls[k], 0.3f, k);
  for (int k = 2; k < kWalls; ++k) ExpectUnseenWall(estimator.GetRoom().walls[k], 0.0f, k);
}

// Host values are clamped as the Materials store them, so the means the reverberation times are computed
// from stay energy fractions.
TEST(ShoeboxRoomEstimator, StruckMaterialsAverageAsEnergyFractions) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto wild = MakeMaterial({-0.5f, 1.5f, kInf, kNaN}, -3.0f, 7.0f);
  const auto unknown = MakeMaterial({0.5f, 0.5f, 0.5f, 0.5f}, kNaN, kNaN);
  const auto plain = MakeMaterial({0.2f, 0.4f, 0.6f, 0.8f}, 0.5f, 0.1f);
  const std::vector<RayHit> records = {Hit({0.4f, 0.0f, 0.0f}, wild), Hit({0.4f, 0.1f, 0.0f}, plain),
                                       Hit({-0.4f, 0.0f, 0.0f}, unknown), Hit({-0.4f, 0.1f, 0.0f}, plain)};
  ShoeboxRoomEstimator estimator(kCapacity, 1);
  estimator.Estimate(records, 0.0f);
  ExpectMaterial(estimator.GetRoom().walls[0], {0.1f, 0.7f, 0.8f, 0.9f}, 0.25f, 0.55f, 0);
  // A NaN is stored as the value that carries no energy on: scattering 0, transmission 0.
  ExpectMaterial(estimator.GetRoom().walls[1], {0.35f, 0.45f, 0.55f, 0.65f}, 0.25f, 0.05f, 1);
}

// Ten records sorted by distance from their centroid: the nearest and the farthest go.
TEST(ShoeboxRoomEstimator, TrimDropsTheNearestAndFarthestRecords) {
  const auto materials = FaceMaterials();
  const auto stray = MakeMaterial({0.9f, 0.9f, 0.9f, 0.9f}, 0.0f, 0.9f);
  std::vector<RayHit> records = AxisHits(kRoom, kListener, materials);
  records.push_back(Hit(kRoom.AxisPoint(0, kRoom.centre), materials[0]));
  records.push_back(Hit(kRoom.AxisPoint(5, kRoom.centre), materials[5]));
  const Vec3 interior = {kListener[0] + 0.3f, kListener[1], kListener[2]};
  const Vec3 beyond = {kListener[0], kListener[1], kRoom.WallPosition(4) + 2.0f * kRoom.size[2]};
  records.insert(records.begin() + 3, Hit(interior, stray));
  records.push_back(Hit(beyond, stray));
  ASSERT_EQ(records.size(), 10u);

  const Vec3 all = Centroid(records);
  const auto distance = [&](const RayHit& r) {
    return std::hypot(r.point[0] - all[0], r.point[1] - all[1], r.point[2] - all[2]);
  };
  for (const RayHit& r : records) {
    if (r.material == stray) continue;
    ASSERT_LT(distance(records[3]), distance(r)) << "the interior record must be the nearest";
    ASSERT_GT(distance(records.back()), distance(r)) << "the record beyond must be the farthest";
  }

  ShoeboxRoomEstimator untrimmed(kCapacity, 1);
  untrimmed.Estimate(records, 0.0f);
  EXPECT_GT(untrimmed.GetRoom().dimensions[2], kRoom.size[2] + kRoom.size[2]) << "the record beyond counts";

  ShoeboxRoomEstimator trimmed(kCapacity, 1);
  trimmed.Estimate(records, 0.1f);
  ExpectBox(trimmed.GetRoom(), kRoom.centre, kRoom.size, kFitRounding);
  for (int k = 0; k < kWalls; ++k) ExpectSameMaterial(trimmed.GetRoom().walls[k], *materials[k], k);
}

void ExpectSameRoom(const ShoeboxRoomProperties& actual, const ShoeboxRoomProperties& expected);

// Beyond one half the kept range would run backwards; the fraction is held to [0, 0.5].
TEST(ShoeboxRoomEstimator, TrimFractionOutsideItsRangeIsHeldToTheNearerEnd) {
  const std::vector<RayHit> records = AxisHits(kRoom, kListener, FaceMaterials());
  ShoeboxRoomEstimator untrimmed(kCapacity, 1);
  untrimmed.Estimate(records, 0.0f);
  for (float fraction : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ShoeboxRoomEstimator estimator(kCapacity, 1);
    estimator.Estimate(records, fraction);
    ExpectSameRoom(estimator.GetRoom(), untrimmed.GetRoom());
  }
  ShoeboxRoomEstimator half(kCapacity, 1);
  half.Estimate(records, 0.5f);
  ShoeboxRoomEstimator beyond(kCapacity, 1);
  beyond.Estimate(records, 3.0f);
  ExpectSameRoom(beyond.GetRoom(), half.GetRoom());
}

void ExpectSameRoom(const ShoeboxRoomProperties& actual, const ShoeboxRoomProperties& expected) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actual.centre[i], expected.centre[i]);
    EXPECT_EQ(actual.dimensions[i], expected.dimensions[i]);
  }
  for (int k = 0; k < kWalls; ++k) {
    EXPECT_EQ(actual.walls[k].GetAbsorption(), expected.walls[k].GetAbsorption()) << "wall " << k;
    EXPECT_EQ(actual.walls[k].GetScattering(), expected.walls[k].GetScattering()) << "wall " << k;
    EXPECT_EQ(actual.walls[k].GetTransmission(), expected.walls[k].GetTransmission()) << "wall " << k;
  }
}

// A refused input touches neither the room nor the history: what follows goes on as if it never came.
TEST(ShoeboxRoomEstimator, InputBeyondCapacityChangesNothing) {
  constexpr std::uint64_t kSmall = 6;
  const auto materials = FaceMaterials();
  const std::vector<RayHit> first = AxisHits(kRoom, kListener, materials);
  std::vector<RayHit> tooMany = AxisHits(kRoom, kRoom.centre, materials);
  tooMany.push_back(Hit(kRoom.centre, materials[0]));
  const std::vector<RayHit> next = AxisHits(kRoom, {0.5f, 2.0f, -3.0f}, materials);

  ShoeboxRoomEstimator estimator(kSmall, 3);
  ShoeboxRoomEstimator reference(kSmall, 3);
  estimator.Estimate(first, 0.0f);
  reference.Estimate(first, 0.0f);
  estimator.Estimate(tooMany, 0.0f);
  ExpectSameRoom(estimator.GetRoom(), reference.GetRoom());
  estimator.Estimate(next, 0.0f);
  reference.Estimate(next, 0.0f);
  ExpectSameRoom(estimator.GetRoom(), reference.GetRoom());
}

TEST(ShoeboxRoomEstimator, WarmEstimateAllocatesNothingAndTakesNoLock) {
  const std::vector<RayHit> records = AxisHits(kRoom, kListener, FaceMaterials());
  ShoeboxRoomEstimator estimator(kCapacity, 200);
  estimator.Estimate(records, 0.0f);
  for (float trim : {0.0f, 0.25f}) {
    const testing::HeapCallCounter counter;
    estimator.Estimate(records, trim);
    EXPECT_EQ(counter.Allocations(), 0u) << "trim " << trim;
    EXPECT_EQ(counter.LockAcquisitions(), 0u) << "trim " << trim;
  }
}


// The 12 triangles of a closed box, every normal (p1 − p0) × (p2 − p0) facing into the box, so that the
// listener inside sees their front faces.
struct BoxMesh {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
};

BoxMesh MakeBoxMesh(const Box& box) {
  BoxMesh mesh;
  for (std::uint32_t corner = 0; corner < 8; ++corner) {
    for (int a = 0; a < 3; ++a) {
      const float side = (corner >> a) & 1u ? 0.5f : -0.5f;
      mesh.vertices.push_back(box.centre[a] + side * box.size[a]);
    }
  }
  const auto vertex = [&](std::uint32_t i) {
    return Vec3{mesh.vertices[3 * i], mesh.vertices[3 * i + 1], mesh.vertices[3 * i + 2]};
  };
  for (int k = 0; k < kWalls; ++k) {
    const int a = Axis(k);
    const std::uint32_t fixed = (Sign(k) > 0.0f ? 1u : 0u) << a;
    const std::uint32_t t1 = 1u << ((a + 1) % 3);
    const std::uint32_t t2 = 1u << ((a + 2) % 3);
    const std::uint32_t quad[4] = {fixed, fixed | t1, fixed | t1 | t2, fixed | t2};
    for (const auto& triangle : {std::array<std::uint32_t, 3>{quad[0], quad[1], quad[2]},
                                 std::array<std::uint32_t, 3>{quad[0], quad[2], quad[3]}}) {
      const Vec3 p0 = vertex(triangle[0]), p1 = vertex(triangle[1]), p2 = vertex(triangle[2]);
      const Vec3 e1 = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      const Vec3 e2 = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      const float normalAlongAxis = (a == 0)   ? e1[1] * e2[2] - e1[2] * e2[1]
                                    : (a == 1) ? e1[2] * e2[0] - e1[0] * e2[2]
                                               : e1[0] * e2[1] - e1[1] * e2[0];
      const bool inward = normalAlongAxis * Sign(k) < 0.0f;
      mesh.indices.insert(mesh.indices.end(), {triangle[0], inward ? triangle[1] : triangle[2],
                                               inward ? triangle[2] : triangle[1]});
    }
  }
  return mesh;
}

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// One cast as the room integrator's worker makes it: a ray per sampler direction from the listener, a
// record per ray, back faces dropped, a miss placed 1 m out along its ray.
struct Cast {
  std::vector<RayHit> records;
  int dropped = 0;
  int misses = 0;
};

Cast CastFrom(const Vec3& origin, Sampler& sampler, RayTracer& tracer, Scene& scene) {
  Cast cast;
  sampler.Reset();
  while (sampler.HasNext()) {
    const SamplerBase::Direction d = sampler.Next();
    const Ray ray(origin.data(), d.data(), std::numeric_limits<float>::infinity(), 1e-7f);
    RayHit record;
    tracer.Intersect(ray, scene, record);
    if (Dot(ray.direction, record.normal) > 0.0f) {
      ++cast.dropped;
      continue;
    }
    if (!record.hit) {
      ++cast.misses;
      record.distance = 1.0f;
      for (int i = 0; i < 3; ++i) record.point[i] = origin[i] + ray.direction[i];
    }
    cast.records.push_back(record);
  }
  return cast;
}

// Random closed rooms, the listener walking inside them: a few passes of 1000 stratified rays through
// the ray tracer give back each room's size and position.
TEST(ShoeboxRoomEstimator, RayTracedBoxRoomGivesBackItsDimensions) {
  constexpr int kRooms = 6;
  constexpr int kRays = 1000;
  constexpr int kHistory = 4;
  constexpr int kPasses = kHistory + 1;
  std::mt19937 random(20240611u);
  std::uniform_real_distribution<float> size(2.0f, 10.0f);
  std::uniform_real_distribution<float> offset(-5.0f, 5.0f);
  std::uniform_real_distribution<float> inside(-0.4f, 0.4f);
  // Dyadic values, so the means of many equal records are exact.
  const auto material = MakeMaterial({0.25f, 0.5f, 0.125f, 0.75f}, 0.5f, 0.25f);

  for (int room = 0; room < kRooms; ++room) {
    const Box box = {{offset(random), offset(random), offset(random)}, {size(random), size(random), size(random)}};
    SCOPED_TRACE(::testing::Message() << "room " << room << " size " << box.size[0] << " x " << box.size[1] << " x "
                                      << box.size[2]);
    const BoxMesh mesh = MakeBoxMesh(box);
    Scene scene;
    ASSERT_GE(scene.AddMesh(8, mesh.vertices.data(), 12, mesh.indices.data(), kIdentityTransform.data(), material), 0);
    RayTracer tracer;
    tracer.CommitScene(scene);
    Sampler sampler(0, kRays);
    ShoeboxRoomEstimator estimator(kRays, kHistory);

    for (int pass = 0; pass < kPasses; ++pass) {
      const Vec3 listener = {box.centre[0] + inside(random) * box.size[0], box.centre[1] + inside(random) * box.size[1],
                             box.centre[2] + inside(random) * box.size[2]};
      const Cast cast = CastFrom(listener, sampler, tracer, scene);
      ASSERT_EQ(cast.dropped, 0) << "the walls must face the listener";
      ASSERT_EQ(cast.misses, 0) << "the room is closed";
      estimator.Estimate(cast.records, 0.0f);
    }

    const ShoeboxRoomProperties& fitted = estimator.GetRoom();
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(fitted.dimensions[a], box.size[a], kRayTracedRelativeTolerance * box.size[a]) << "axis " << a;
      EXPECT_NEAR(fitted.centre[a], box.centre[a], kRayTracedRelativeTolerance * box.size[a]) << "axis " << a;
    }
    for (int k = 0; k < kWalls; ++k) ExpectSameMaterial(fitted.walls[k], *material, k);
  }
}

}  // namespace
}  // namespace vantor
