#include "acoustics/shoebox_reverb_times.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/energy_decay_fit.h"

namespace vantor {
namespace {

constexpr int kBands = 4;
constexpr int kWalls = 6;
// Single-precision evaluation against the double-precision formula.
constexpr double kFloatRelative = 2e-5;
// Values quoted to three decimals.
constexpr double kQuotedTolerance = 1e-3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The four bands' air attenuation per metre, as the room-acoustics model fixes them.
constexpr double kAirPerMetre[kBands] = {0.00107, 0.00258, 0.00831, 0.02947};

struct WallFinish {
  std::array<float, kBands> absorption;
  float scattering;
};
using RoomWalls = std::array<WallFinish, kWalls>;

RoomWalls Uniform(float absorption, float scattering) {
  RoomWalls room;
  room.fill(WallFinish{{absorption, absorption, absorption, absorption}, scattering});
  return room;
}

ShoeboxRoomProperties MakeRoom(std::array<float, 3> dimensions, const RoomWalls& walls) {
  ShoeboxRoomProperties room;
  for (int a = 0; a < 3; ++a) room.dimensions[a] = dimensions[a];
  for (int k = 0; k < kWalls; ++k) {
    room.walls[k].SetAbsorption(walls[k].absorption.data());
    room.walls[k].SetScattering(walls[k].scattering);
  }
  return room;
}

// Eyring with air absorption, T = 0.16 V / (4 m V − S ln(1 − ā)), ā the area-weighted mean of the walls'
// absorption: scattering only moves reflected energy between the specular and the diffuse field. Written
// from the formula on the box's geometry, in double precision.
std::array<double, kBands> ReferenceTimes(std::array<float, 3> dimensions, const RoomWalls& walls) {
  const double lx = dimensions[0], ly = dimensions[1], lz = dimensions[2];
  const double volume = lx * ly * lz;
  const double surface = 2.0 * (lx * ly + ly * lz + lx * lz);
  const double area[3] = {ly * lz, lx * lz, lx * ly};  // walls facing x, y, z
  std::array<double, kBands> times;
  for (int b = 0; b < kBands; ++b) {
    double weighted = 0.0;
    for (int k = 0; k < kWalls; ++k) {
      weighted += walls[k].absorption[b] * area[k / 2];
    }
    const double mean = weighted / surface;
    times[b] = mean >= 1.0 ? 0.0 : testing::EyringTime(volume, surface, mean, kAirPerMetre[b]);
  }
  return times;
}

std::array<float, kBands> Compute(const ShoeboxRoomProperties& room) {
  std::array<float, kBands> out;
  out.fill(-1.0f);
  ComputeShoeboxReverbTimes(room, out.data());
  return out;
}

void ExpectNear(const std::array<float, kBands>& actual, const std::array<double, kBands>& expected,
                double relative, double absolute, const std::string& what) {
  for (int b = 0; b < kBands; ++b) {
    EXPECT_NEAR(actual[b], expected[b], std::max(absolute, relative * expected[b])) << what << ", band " << b;
  }
}

RoomWalls OneWallDiffers(const RoomWalls& base, int wall, WallFinish differing) {
  RoomWalls walls = base;
  walls[wall] = differing;
  return walls;
}

constexpr std::array<float, 3> kUnitCube = {1.0f, 1.0f, 1.0f};
constexpr std::array<float, 3> kRoom534 = {5.0f, 3.0f, 4.0f};  // V = 60 m³, S = 94 m²
constexpr int kMinusY = 3;

struct Case {
  std::string name;
  std::array<float, 3> dimensions;
  RoomWalls walls;
};

TEST(ComputeShoeboxReverbTimes, FollowsEyringWithTheWallsAbsorptionAndAirAbsorption) {
  RoomWalls mixed;
  for (int k = 0; k < kWalls; ++k) {
    const float a = 0.05f + 0.11f * static_cast<float>(k);
    mixed[k] = WallFinish{{a, a + 0.07f, a + 0.13f, 0.9f - a}, 0.25f + 0.12f * static_cast<float>(k)};
  }
  const Case kCases[] = {
      {"no absorption, unit cube", kUnitCube, Uniform(0.0f, 1.0f)},
      {"no absorption, 5x3x4", kRoom534, Uniform(0.0f, 1.0f)},
      {"absorption 0.1 everywhere", kRoom534, Uniform(0.1f, 1.0f)},
      {"only the -y wall absorbs", kRoom534, OneWallDiffers(Uniform(0.0f, 1.0f), kMinusY, {{1, 1, 1, 1}, 1.0f})},
      {"half scattering", kRoom534, Uniform(0.2f, 0.5f)},
      {"no scattering", kRoom534, Uniform(0.2f, 0.0f)},
      {"every wall and band different", {2.5f, 3.1f, 7.3f}, mixed},
  };
  for (const Case& c : kCases) {
    ExpectNear(Compute(MakeRoom(c.dimensions, c.walls)), ReferenceTimes(c.dimensions, c.walls), kFloatRelative, 0.0,
               c.name);
  }
}

// The room-acoustics model quotes these: without absorption only the air damps, T = 0.04 / m whatever
// the room; the 5 × 3 × 4 m room at absorption 0.1; the same room with only its 20 m² −y wall absorbing.
TEST(ComputeShoeboxReverbTimes, MatchesTheQuotedRooms) {
  const std::array<double, kBands> kNoAbsorption = {37.383, 15.504, 4.814, 1.357};
  ExpectNear(Compute(MakeRoom(kUnitCube, Uniform(0.0f, 1.0f))), kNoAbsorption, 0.0, kQuotedTolerance, "unit cube");
  ExpectNear(Compute(MakeRoom(kRoom534, Uniform(0.0f, 1.0f))), kNoAbsorption, 0.0, kQuotedTolerance, "5x3x4");
  ExpectNear(Compute(MakeRoom(kRoom534, Uniform(0.1f, 1.0f))), {0.945, 0.912, 0.807, 0.566}, 0.0, kQuotedTolerance,
             "absorption 0.1");
  const RoomWalls minusY = OneWallDiffers(Uniform(0.0f, 1.0f), kMinusY, {{1, 1, 1, 1}, 1.0f});
  ExpectNear(Compute(MakeRoom(kRoom534, minusY)), {0.422, 0.416, 0.392, 0.325}, 0.0, kQuotedTolerance, "-y wall");
}

// Scattering moves energy between the specular and the diffuse field and removes none: the time does not
// change with it, and walls that absorb nothing leave the room ringing as long as its air allows,
// however they scatter. Only the default room (everything absorbed) has no tail.
TEST(ComputeShoeboxReverbTimes, DependsOnAbsorptionAloneNotOnScattering) {
  const std::array<float, kBands> reference = Compute(MakeRoom(kRoom534, Uniform(0.3f, 1.0f)));
  for (float scattering : {0.0f, 0.1f, 0.5f}) {
    EXPECT_EQ(Compute(MakeRoom(kRoom534, Uniform(0.3f, scattering))), reference) << "scattering " << scattering;
  }
  const std::array<double, kBands> kAirLimited = {37.383, 15.504, 4.814, 1.357};
  for (float scattering : {0.0f, 0.1f}) {
    ExpectNear(Compute(MakeRoom(kRoom534, Uniform(0.0f, scattering))), kAirLimited, 0.0, kQuotedTolerance,
               "lossless walls, scattering " + std::to_string(scattering));
  }
  for (float t : Compute(ShoeboxRoomProperties{})) EXPECT_EQ(t, 0.0f);
}

// The late level's room quantities: R = S a / (1 − a) per band, a = ā + 4 m V / S (walls and air), and
// the mean free path 4 V / S.
TEST(ComputeShoeboxLateField, GivesTheRoomConstantAndMeanFreePath) {
  const ShoeboxRoomProperties room = MakeRoom(kRoom534, Uniform(0.2f, 0.1f));
  const ShoeboxLateField field = ComputeShoeboxLateField(room);
  const double surface = 94.0, volume = 60.0;
  for (int b = 0; b < kBands; ++b) {
    const double mean = 0.2 + 4.0 * kAirPerMetre[b] * volume / surface;
    EXPECT_NEAR(field.roomConstants[b], surface * mean / (1.0 - mean), kFloatRelative * surface) << b;
    EXPECT_EQ(field.reverbTimes[b], Compute(room)[b]);
  }
  EXPECT_NEAR(field.meanFreePath, 4.0 * volume / surface, kFloatRelative);
  EXPECT_TRUE(std::isinf(ComputeShoeboxLateField(ShoeboxRoomProperties{}).roomConstants[0]));
}

// Position, orientation and transmission do not change how the room's energy decays.
TEST(ComputeShoeboxReverbTimes, IgnoresPlacementAndTransmission) {
  const ShoeboxRoomProperties plain = MakeRoom(kRoom534, Uniform(0.1f, 0.8f));
  ShoeboxRoomProperties placed = plain;
  const float centre[3] = {-3.0f, 12.0f, 0.5f};
  const float orientation[4] = {0.0f, 0.6f, 0.0f, 0.8f};
  for (int a = 0; a < 3; ++a) placed.centre[a] = centre[a];
  for (int i = 0; i < 4; ++i) placed.orientation[i] = orientation[i];
  for (Material& wall : placed.walls) wall.SetTransmission(0.7f);
  EXPECT_EQ(Compute(placed), Compute(plain));
}

// Host materials are stored as given. Read clamped into [0, 1] (a NaN absorption as the unknown wall's 1;
// scattering does not enter), they give the times of the clamped room: finite and never negative. Unclamped, an
// absorption of −1 everywhere would make ā = −1 and the denominator negative.
TEST(ComputeShoeboxReverbTimes, ReadsOutOfRangeMaterialsClampedIntoTheUnitInterval) {
  const RoomWalls base = Uniform(0.1f, 1.0f);
  struct ClampCase {
    std::string name;
    RoomWalls given;
    RoomWalls clamped;
  };
  const ClampCase kCases[] = {
      {"absorption -1 everywhere", Uniform(-1.0f, 1.0f), Uniform(0.0f, 1.0f)},
      {"absorption 2 everywhere", Uniform(2.0f, 1.0f), Uniform(1.0f, 1.0f)},
      {"absorption NaN everywhere", Uniform(kNaN, 1.0f), Uniform(1.0f, 1.0f)},
      {"scattering 2 everywhere", Uniform(0.1f, 2.0f), Uniform(0.1f, 1.0f)},
      {"scattering -1 everywhere", Uniform(0.1f, -1.0f), Uniform(0.1f, 0.0f)},
      {"one wall's bands -1, 2, NaN, 0.5", OneWallDiffers(base, kMinusY, {{-1.0f, 2.0f, kNaN, 0.5f}, 1.0f}),
       OneWallDiffers(base, kMinusY, {{0.0f, 1.0f, 1.0f, 0.5f}, 1.0f})},
      {"one wall's scattering NaN", OneWallDiffers(base, kMinusY, {{0.1f, 0.1f, 0.1f, 0.1f}, kNaN}),
       OneWallDiffers(base, kMinusY, {{0.1f, 0.1f, 0.1f, 0.1f}, 0.0f})},
      {"one wall's scattering -3", OneWallDiffers(base, kMinusY, {{0.1f, 0.1f, 0.1f, 0.1f}, -3.0f}),
       OneWallDiffers(base, kMinusY, {{0.1f, 0.1f, 0.1f, 0.1f}, 0.0f})},
  };
  for (const ClampCase& c : kCases) {
    const std::array<float, kBands> times = Compute(MakeRoom(kRoom534, c.given));
    for (float t : times) {
      EXPECT_TRUE(std::isfinite(t)) << c.name;
      EXPECT_GE(t, 0.0f) << c.name;
    }
    EXPECT_EQ(times, Compute(MakeRoom(kRoom534, c.clamped))) << c.name;
    ExpectNear(times, ReferenceTimes(kRoom534, c.clamped), kFloatRelative, 0.0, c.name);
  }
}

}  // namespace
}  // namespace vantor
