#include "acoustics/path_response_builder.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using Paths = std::vector<SpatialPathResponse>;
using Vec3d = Eigen::Vector3d;

constexpr int kBands = 4;
constexpr int kWalls = 6;
constexpr double kAirPerMetre[kBands] = {0.00107, 0.00258, 0.00831, 0.02947};
constexpr double kRadiansToDegrees = 180.0 / 3.14159265358979323846;
// Single-precision geometry and gains against double-precision closed forms.
constexpr double kFloatRelative = 1e-5;
constexpr double kGeometryTolerance = 1e-5;    // metres and unit-vector components, rooms of a few metres
constexpr double kRotatedTolerance = 5e-5;     // the same through a rotated, displaced room frame
constexpr double kQuotedSpreadTolerance = 1e-4;  // degrees, quoted to four decimals
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const float kOrigin[3] = {0.0f, 0.0f, 0.0f};

DirectiveSoundSource MakeSource(int id, const float position[3], float gain = 1.0f, float roomGain = 1.0f) {
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  return DirectiveSoundSource(position, front, up, energy, 0.1f, id, 0.0f, gain, roomGain);
}

// A room of the given size at the origin, axis-aligned, whose walls reflect everything specularly.
ShoeboxRoomProperties MakeRoom(std::array<float, 3> dimensions) {
  ShoeboxRoomProperties room;
  const float none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int a = 0; a < 3; ++a) room.dimensions[a] = dimensions[a];
  for (Material& wall : room.walls) {
    wall.SetAbsorption(none);
    wall.SetScattering(0.0f);
  }
  return room;
}

double AirFactor(double distance, int band) { return std::exp(-distance * kAirPerMetre[band]); }
double Spread(double distance, double size) { return 2.0 * (90.0 - std::atan(distance / size) * kRadiansToDegrees); }
Vec3d ToVec(const float v[3]) { return Vec3d(v[0], v[1], v[2]); }

const SpatialPathResponse* FindPath(const Paths& paths, std::int32_t pathId) {
  for (const SpatialPathResponse& p : paths) {
    if (p.pathId == pathId) return &p;
  }
  return nullptr;
}

using ReflectionBuilder = void (*)(const ShoeboxRoomProperties&, const float*, const float*, float, float,
                                   const DirectiveSoundSource&, Paths&);
struct NamedBuilder {
  const char* name;
  ReflectionBuilder build;
};
const NamedBuilder kReflectionBuilders[] = {{"specular", AddShoeboxReflectionResponses},
                                            {"first-order", AddShoeboxReflectionResponsesFOA}};

Paths Reflections(ReflectionBuilder build, const ShoeboxRoomProperties& room, const float listener[3],
                  const DirectiveSoundSource& source, float size = 0.1f, float inputGain = 1.0f) {
  float position[3];
  source.GetPosition(position);
  Paths out;
  build(room, listener, position, size, inputGain, source, out);
  return out;
}

Paths Direct(const float listener[3], const DirectiveSoundSource& source, float size = 0.1f,
             float transmission = 1.0f) {
  float position[3];
  source.GetPosition(position);
  Paths out;
  AddDirectPathResponse(listener, position, size, transmission, source, out);
  return out;
}

// --- Mirror images and reflection points --------------------------------------------------------------

// The image lies as far behind the wall as the point lies in front of it: their midpoint is on the wall
// plane (±dimension / 2 on the wall's axis), the other coordinates stay, and mirroring twice returns p.
TEST(MirrorAcrossShoeboxWall, PutsTheWallPlaneHalfwayBetweenPointAndImage) {
  const float dimensions[3] = {4.0f, 3.0f, 5.0f};
  const float p[3] = {0.7f, -1.1f, 2.2f};
  for (std::size_t k = 0; k < static_cast<std::size_t>(kWalls); ++k) {
    const std::size_t axis = k / 2;
    const double plane = (k % 2 == 0 ? 0.5 : -0.5) * dimensions[axis];
    const std::array<float, 3> image = MirrorAcrossShoeboxWall(p, k, dimensions);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == axis) {
        EXPECT_NEAR(0.5 * (p[i] + image[i]), plane, kGeometryTolerance) << "wall " << k;
      } else {
        EXPECT_EQ(image[i], p[i]) << "wall " << k;
      }
    }
    const std::array<float, 3> back = MirrorAcrossShoeboxWall(image.data(), k, dimensions);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], kGeometryTolerance) << "wall " << k;
  }
  for (std::size_t k : {6u, 7u, 100u}) {
    const std::array<float, 3> image = MirrorAcrossShoeboxWall(p, k, dimensions);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(image[i], p[i]) << "k " << k;
  }
}

// The reflection point is where sound from the source bounces towards the listener: on the wall plane,
// and on the straight line to the image, so that source → point → listener is as long as image → listener.
TEST(ShoeboxWallReflectionPoint, LiesOnTheWallAlongTheImagePath) {
  ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const std::array<std::array<float, 3>, 3> kListeners = {{{0.0f, 0.0f, 0.0f}, {1.5f, -0.5f, 2.0f}, {-1.9f, 1.2f, -0.3f}}};
  const std::array<std::array<float, 3>, 3> kSources = {{{1.0f, 0.0f, 0.0f}, {-1.0f, 1.0f, -2.0f}, {0.2f, -1.4f, 2.4f}}};
  for (const auto& listener : kListeners) {
    for (const auto& source : kSources) {
      for (std::size_t k = 0; k < static_cast<std::size_t>(kWalls); ++k) {
        const std::array<float, 3> image = MirrorAcrossShoeboxWall(source.data(), k, room.dimensions);
        const std::array<float, 3> point = ShoeboxWallReflectionPoint(listener.data(), image.data(), room, k);
        const std::size_t axis = k / 2;
        EXPECT_NEAR(point[axis], (k % 2 == 0 ? 0.5 : -0.5) * room.dimensions[axis], kGeometryTolerance);
        const double bounced = (ToVec(source.data()) - ToVec(point.data())).norm() +
                               (ToVec(point.data()) - ToVec(listener.data())).norm();
        EXPECT_NEAR(bounced, (ToVec(image.data()) - ToVec(listener.data())).norm(), kGeometryTolerance) << "wall " << k;
      }
    }
  }
}

// --- Image-source reflections -------------------------------------------------------------------------

// A 4 × 3 × 5 m room at the origin, listener at its centre, source 7 one metre along +x.
TEST(AddShoeboxReflectionResponses, BuildsTheSixImageSourcesInWallOrder) {
  const ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const float sourcePosition[3] = {1.0f, 0.0f, 0.0f};
  const DirectiveSoundSource source = MakeSource(7, sourcePosition);
  const double r10 = std::sqrt(10.0), r26 = std::sqrt(26.0);
  struct Expected {
    double length;
    Vec3d direction;
  };
  const Expected kExpected[kWalls] = {{3.0, {1, 0, 0}},           {5.0, {-1, 0, 0}},
                                      {r10, Vec3d(1, 3, 0) / r10}, {r10, Vec3d(1, -3, 0) / r10},
                                      {r26, Vec3d(1, 0, 5) / r26}, {r26, Vec3d(1, 0, -5) / r26}};
  for (const NamedBuilder& builder : kReflectionBuilders) {
    const Paths paths = Reflections(builder.build, room, kOrigin, source);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(kWalls)) << builder.name;
    for (int k = 0; k < kWalls; ++k) {
      const SpatialPathResponse& p = paths[k];
      EXPECT_EQ(p.sourceId, 7) << builder.name;
      EXPECT_EQ(p.pathId, 7 + (k + 1) * 1000000) << builder.name << " wall " << k;
      EXPECT_NEAR(p.distance, kExpected[k].length, kGeometryTolerance) << builder.name << " wall " << k;
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(p.direction[i], kExpected[k].direction[i], kGeometryTolerance) << builder.name << " wall " << k;
      }
    }
  }
}

// A source outside the +x wall has an image in front of that wall, nearer than the source itself: that
// wall cannot reflect it towards the listener and gives no record.
TEST(AddShoeboxReflectionResponses, SkipsImagesNearerThanTheSource) {
  const ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const float sourcePosition[3] = {3.0f, 0.0f, 0.0f};
  const DirectiveSoundSource source = MakeSource(7, sourcePosition);
  for (const NamedBuilder& builder : kReflectionBuilders) {
    const Paths paths = Reflections(builder.build, room, kOrigin, source);
    EXPECT_EQ(paths.size(), 5u) << builder.name;
    EXPECT_EQ(FindPath(paths, 7 + 1000000), nullptr) << builder.name;
    const SpatialPathResponse* minusX = FindPath(paths, 7 + 2000000);
    ASSERT_NE(minusX, nullptr) << builder.name;
    EXPECT_NEAR(minusX->distance, 7.0, kGeometryTolerance) << builder.name;
  }
}

// Rotated and displaced room, a directive source: the images, and the emission aimed at each reflection
// point, are worked out in world coordinates from the wall planes and the law of reflection.
TEST(AddShoeboxReflectionResponses, FollowsTheRoomFrameAndAimsTheSourceAtTheReflectionPoint) {
  ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const Eigen::Quaterniond rotation(Eigen::AngleAxisd(0.6, Vec3d(1.0, 2.0, -0.5).normalized()));
  const float centre[3] = {1.0f, -2.0f, 0.5f};
  for (int a = 0; a < 3; ++a) room.centre[a] = centre[a];
  const float orientation[4] = {static_cast<float>(rotation.x()), static_cast<float>(rotation.y()),
                                static_cast<float>(rotation.z()), static_cast<float>(rotation.w())};
  for (int i = 0; i < 4; ++i) room.orientation[i] = orientation[i];
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (Material& wall : room.walls) wall.SetAbsorption(absorption);

  const Eigen::Matrix3d axes = rotation.toRotationMatrix();  // columns: the room's axes in the world
  const Vec3d c = ToVec(centre);
  const Vec3d listenerWorld = c + axes * Vec3d(0.4, -0.3, 1.0);
  const Vec3d sourceWorld = c + axes * Vec3d(-1.2, 0.6, -1.5);
  const float listener[3] = {float(listenerWorld.x()), float(listenerWorld.y()), float(listenerWorld.z())};
  const float sourcePosition[3] = {float(sourceWorld.x()), float(sourceWorld.y()), float(sourceWorld.z())};
  DirectiveSoundSource source = MakeSource(2, sourcePosition);
  const float front[3] = {0.3f, -0.8f, 0.5f};
  const float up[3] = {0.0f, 0.0f, 1.0f};
  source.SetPose(sourcePosition, front, up);
  constexpr float kAlpha = 0.5f, kOrder = 2.0f;
  source.SetDirectivityAlpha(kAlpha);
  source.SetDirectivityOrder(kOrder);
  float actualFront[3];
  const Vec3d sourceFront = ToVec(source.GetFront(actualFront)).normalized();

  const Paths paths = Reflections(AddShoeboxReflectionResponsesFOA, room, listener, source);
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(kWalls));
  for (int k = 0; k < kWalls; ++k) {
    const Vec3d normal = (k % 2 == 0 ? 1.0 : -1.0) * axes.col(k / 2);
    const double offset = 0.5 * room.dimensions[k / 2];
    const Vec3d image = sourceWorld - 2.0 * ((sourceWorld - c).dot(normal) - offset) * normal;
    const double length = (image - listenerWorld).norm();
    EXPECT_NEAR(paths[k].distance, length, kRotatedTolerance) << "wall " << k;
    const Vec3d direction = (image - listenerWorld) / length;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(paths[k].direction[i], direction[i], kRotatedTolerance) << "wall " << k;

    const double t = (offset - (listenerWorld - c).dot(normal)) / (image - listenerWorld).dot(normal);
    const Vec3d bounce = listenerWorld + t * (image - listenerWorld);
    const double cosine = (bounce - sourceWorld).normalized().dot(sourceFront);
    const double directivity = std::pow(kAlpha * cosine + (1.0 - kAlpha), kOrder);
    for (int b = 0; b < kBands; ++b) {
      const double expected = directivity * (1.0 - absorption[b]) * AirFactor(length, b);
      EXPECT_NEAR(paths[k].bandGains[b], expected, kRotatedTolerance) << "wall " << k << " band " << b;
    }
  }
}

// Per wall and band: the input gain, the reflected energy 1 − α, with the specular builder only the
// specular share (1 − s) + 1e-6, and the air over the path's length.
TEST(AddShoeboxReflectionResponses, WeighsEachWallByItsMaterialAndTheAir) {
  ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  for (int k = 0; k < kWalls; ++k) {
    const float a = 0.1f * static_cast<float>(k);
    const float absorption[4] = {a, a + 0.05f, a + 0.1f, a + 0.3f};
    room.walls[k].SetAbsorption(absorption);
    room.walls[k].SetScattering(1.0f - 0.2f * static_cast<float>(k));  // 1 on wall 0: only the floor is left
  }
  const float sourcePosition[3] = {1.0f, 0.5f, -0.5f};
  const DirectiveSoundSource source = MakeSource(4, sourcePosition);
  constexpr float kInputGain = 0.37f;
  for (const NamedBuilder& builder : kReflectionBuilders) {
    const bool specularOnly = builder.build == AddShoeboxReflectionResponses;
    const Paths paths = Reflections(builder.build, room, kOrigin, source, 0.1f, kInputGain);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(kWalls));
    for (int k = 0; k < kWalls; ++k) {
      const Material::Bands absorption = room.walls[k].GetAbsorption();
      const double specular = specularOnly ? (1.0 - room.walls[k].GetScattering()) + 1e-6 : 1.0;
      for (int b = 0; b < kBands; ++b) {
        const double expected = kInputGain * (1.0 - absorption[b]) * specular * AirFactor(paths[k].distance, b);
        EXPECT_NEAR(paths[k].bandGains[b], expected, kFloatRelative * expected)
            << builder.name << " wall " << k << " band " << b;
      }
    }
  }
}

// Before the first fitted room the walls absorb everything: reflections are built, silent.
TEST(AddShoeboxReflectionResponses, DefaultRoomGivesSilentReflections) {
  const ShoeboxRoomProperties room;
  const float sourcePosition[3] = {0.1f, 0.2f, 0.0f};
  const DirectiveSoundSource source = MakeSource(1, sourcePosition);
  for (const NamedBuilder& builder : kReflectionBuilders) {
    const Paths paths = Reflections(builder.build, room, kOrigin, source);
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kWalls)) << builder.name;
    for (const SpatialPathResponse& p : paths) {
      for (float g : p.bandGains) EXPECT_EQ(g, 0.0f) << builder.name;
    }
  }
}

float LinearFade(float distance, float minDistance, float maxDistance) {
  return (maxDistance - distance) / (maxDistance - minDistance);
}

// The reflection attenuation function over the path length, times gain and room gain; the direct path
// uses the direct function and the gain alone.
TEST(AddShoeboxReflectionResponses, AttenuatesByTheReflectionLawGainAndRoomGain) {
  const ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const float sourcePosition[3] = {1.0f, 0.0f, 0.0f};
  constexpr float kGain = 0.8f, kRoomGain = 0.5f, kMin = 0.5f, kMax = 4.0f, kSize = 0.3f;
  DirectiveSoundSource source = MakeSource(7, sourcePosition, kGain, kRoomGain);
  source.SetMinDistance(kMin);
  source.SetMaxDistance(kMax);
  source.SetDirectAttenuation(LinearFade);
  for (const NamedBuilder& builder : kReflectionBuilders) {
    for (const SpatialPathResponse& p : Reflections(builder.build, room, kOrigin, source, kSize)) {
      const double law = 1.0 / std::sqrt(1.0 + std::pow(std::min<double>(p.distance, kMax) - kMin, 2.0));
      EXPECT_NEAR(p.attenuation, law * kGain * kRoomGain, kFloatRelative) << builder.name << " " << p.pathId;
      EXPECT_NEAR(p.spreadDeg, Spread(p.distance, kSize), kFloatRelative * 180.0) << builder.name;
      EXPECT_EQ(p.sourceGain, kGain);
      EXPECT_EQ(p.roomGain, kRoomGain);
      EXPECT_EQ(p.energyScale, 1.0f);
      EXPECT_FALSE(p.bandZeroOnly);
    }
  }
  const Paths direct = Direct(kOrigin, source, kSize);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_NEAR(direct[0].attenuation, LinearFade(1.0f, kMin, kMax) * kGain, kFloatRelative);
  EXPECT_EQ(direct[0].roomGain, kRoomGain);
}

// A reflection may be exactly 686 m long, not longer; a source 700 m away yields nothing at all, since
// each image is then either nearer than the source or beyond 686 m.
TEST(AddShoeboxReflectionResponses, KeepsReflectionsUpTo686Metres) {
  struct Case {
    float roomLength;
    std::size_t expectedX;  // records off the two x walls
  };
  const Case kCases[] = {{686.0f, 2}, {std::nextafter(686.0f, kInfinity), 0}};
  const DirectiveSoundSource atListener = MakeSource(3, kOrigin);
  for (const NamedBuilder& builder : kReflectionBuilders) {
    for (const Case& c : kCases) {
      const Paths paths = Reflections(builder.build, MakeRoom({c.roomLength, 3.0f, 5.0f}), kOrigin, atListener);
      EXPECT_EQ(paths.size(), c.expectedX + 4) << builder.name << " " << c.roomLength;
      if (c.expectedX > 0) {
        EXPECT_EQ(paths[0].distance, 686.0f);
      }
    }
    const float far[3] = {700.0f, 0.0f, 0.0f};
    const DirectiveSoundSource distant = MakeSource(3, far);
    EXPECT_TRUE(Reflections(builder.build, MakeRoom({4.0f, 3.0f, 5.0f}), kOrigin, distant).empty()) << builder.name;
    const float lost[3] = {kNaN, 0.0f, 0.0f};
    EXPECT_TRUE(Reflections(builder.build, MakeRoom({4.0f, 3.0f, 5.0f}), kOrigin, MakeSource(3, lost)).empty());
  }
  EXPECT_TRUE(Direct(kOrigin, MakeSource(3, std::array<float, 3>{700.0f, 0.0f, 0.0f}.data())).empty());
}

// --- Direct path ----------------------------------------------------------------------------------------

TEST(AddDirectPathResponse, RecordsLengthDirectionAndAirWeakenedTransmission) {
  const float listener[3] = {1.0f, 2.0f, 3.0f};
  const float sourcePosition[3] = {4.0f, 6.0f, 15.0f};  // 3, 4, 12 from the listener: 13 m
  constexpr float kTransmission = 0.18f;
  const Paths paths = Direct(listener, MakeSource(5, sourcePosition, 0.7f), 0.5f, kTransmission);
  ASSERT_EQ(paths.size(), 1u);
  const SpatialPathResponse& p = paths[0];
  EXPECT_EQ(p.sourceId, 5);
  EXPECT_EQ(p.pathId, 5);
  EXPECT_NEAR(p.distance, 13.0, kGeometryTolerance);
  const double direction[3] = {3.0 / 13.0, 4.0 / 13.0, 12.0 / 13.0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.direction[i], direction[i], kGeometryTolerance);
  for (int b = 0; b < kBands; ++b) {
    const double expected = kTransmission * AirFactor(13.0, b);
    EXPECT_NEAR(p.bandGains[b], expected, kFloatRelative * expected) << "band " << b;
  }
  const double law = 1.0 / std::sqrt(1.0 + (13.0 - 0.25) * (13.0 - 0.25));  // default range 0.25 to 250 m
  EXPECT_NEAR(p.attenuation, law * 0.7, kFloatRelative);
  EXPECT_EQ(p.sourceGain, 0.7f);
  EXPECT_EQ(p.energyScale, 1.0f);
  EXPECT_FALSE(p.bandZeroOnly);
}

// The emission is evaluated towards the listener: a cardioid facing +z is full towards a listener in
// front, half to the side and silent behind.
TEST(AddDirectPathResponse, WeighsTheEmissionTowardsTheListener) {
  DirectiveSoundSource source = MakeSource(1, kOrigin);
  source.SetDirectivityAlpha(0.5f);
  source.SetDirectivityOrder(1.0f);
  struct Case {
    std::array<float, 3> listener;
    double directivity;
  };
  const Case kCases[] = {{{0.0f, 0.0f, 5.0f}, 1.0}, {{5.0f, 0.0f, 0.0f}, 0.5}, {{0.0f, 0.0f, -5.0f}, 0.0}};
  for (const Case& c : kCases) {
    const Paths paths = Direct(c.listener.data(), source);
    ASSERT_EQ(paths.size(), 1u);
    const double expected = c.directivity * AirFactor(5.0, 0);
    EXPECT_NEAR(paths[0].bandGains[0], expected, kFloatRelative) << c.directivity;
  }
}

TEST(AddDirectPathResponse, KeepsOnlyPathsShorterThan686Metres) {
  struct Case {
    float distance;
    bool kept;
  };
  const Case kCases[] = {{std::nextafter(686.0f, 0.0f), true}, {686.0f, false}, {700.0f, false}, {kNaN, false},
                         {kInfinity, false}};
  for (const Case& c : kCases) {
    const float position[3] = {0.0f, c.distance, 0.0f};
    EXPECT_EQ(Direct(kOrigin, MakeSource(2, position)).size(), c.kept ? 1u : 0u) << c.distance;
  }
}

// The angle the source fills: 2 (90° − atan(distance / size)). A source at the listener surrounds it
// (180°), also when it has no size, where the ratio would be 0 / 0.
TEST(AddDirectPathResponse, SpreadsBySizeOverDistance) {
  struct Case {
    float distance;
    float size;
    double quoted;
  };
  const Case kCases[] = {{0.5f, 0.5f, 90.0},  {1.0f, 0.5f, 53.1301}, {1.0f, 0.1f, 11.4212},
                         {3.0f, 0.0f, 0.0},   {0.0f, 0.3f, 180.0},   {0.0f, 0.0f, 180.0}};
  for (const Case& c : kCases) {
    const float position[3] = {0.0f, 0.0f, c.distance};
    const Paths paths = Direct(kOrigin, MakeSource(2, position), c.size);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NEAR(paths[0].spreadDeg, c.quoted, kQuotedSpreadTolerance) << c.distance << " m, size " << c.size;
    if (c.distance > 0.0f) {
      EXPECT_NEAR(paths[0].spreadDeg, Spread(c.distance, c.size), kFloatRelative * 180.0) << c.distance;
    }
  }
}

// A source at the listener: no length and no direction, nothing lost to the air, the full transmitted
// energy, the strongest rank; every wall's image is at least as far as the source.
TEST(AddDirectPathResponse, SourceAtTheListenerHasNoLengthAndNoDirection) {
  constexpr float kTransmission = 0.4f;
  const DirectiveSoundSource source = MakeSource(9, kOrigin);
  for (float size : {0.1f, 0.0f}) {
    const Paths paths = Direct(kOrigin, source, size, kTransmission);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].distance, 0.0f);
    for (float d : paths[0].direction) EXPECT_EQ(d, 0.0f);
    for (float g : paths[0].bandGains) EXPECT_EQ(g, kTransmission);
    EXPECT_EQ(paths[0].spreadDeg, 180.0f);
    EXPECT_EQ(PathResponseKey(paths[0]), kInfinity) << "ranks before every other path";
  }
  for (const NamedBuilder& builder : kReflectionBuilders) {
    EXPECT_EQ(Reflections(builder.build, MakeRoom({4.0f, 3.0f, 5.0f}), kOrigin, source).size(),
              static_cast<std::size_t>(kWalls));
  }
}

// The render step keeps its output vectors from step to step; with room reserved the builders allocate
// nothing.
TEST(PathResponseBuilders, AllocateNothingWhenTheOutputHasRoom) {
  const ShoeboxRoomProperties room = MakeRoom({4.0f, 3.0f, 5.0f});
  const float sourcePosition[3] = {1.0f, 0.5f, 0.2f};
  const DirectiveSoundSource source = MakeSource(3, sourcePosition);
  Paths out;
  out.reserve(2 * kWalls + 1);
  testing::HeapCallCounter counter;
  AddDirectPathResponse(kOrigin, sourcePosition, 0.1f, 1.0f, source, out);
  AddShoeboxReflectionResponses(room, kOrigin, sourcePosition, 0.1f, 1.0f, source, out);
  AddShoeboxReflectionResponsesFOA(room, kOrigin, sourcePosition, 0.1f, 1.0f, source, out);
  SortPathResponses(out);
  EXPECT_EQ(out.size(), static_cast<std::size_t>(2 * kWalls + 1));
  EXPECT_EQ(counter.Allocations(), 0u);
}

// --- Ranking --------------------------------------------------------------------------------------------

SpatialPathResponse Ranked(std::array<float, 4> gains, float distance, float energyScale = 1.0f) {
  SpatialPathResponse p;
  std::copy(gains.begin(), gains.end(), p.bandGains);
  p.distance = distance;
  p.energyScale = energyScale;
  return p;
}

TEST(PathResponseKey, IsTheMeanBandEnergyOverTheSquaredDistance) {
  struct Case {
    SpatialPathResponse path;
    double expected;
  };
  const Case kCases[] = {
      {Ranked({1, 2, 3, 4}, 2.0f, 0.5f), 0.25 * 10.0 * 0.5 / 4.0},
      {Ranked({0.1f, 0.1f, 0.1f, 0.1f}, 10.0f), 0.1 / 100.0},
      {Ranked({0, 0, 0, 0}, 3.0f), 0.0},
  };
  for (const Case& c : kCases) EXPECT_NEAR(PathResponseKey(c.path), c.expected, kFloatRelative * c.expected);
  EXPECT_EQ(PathResponseKey(Ranked({1, 0, 0, 0}, 0.0f)), kInfinity) << "energy at no distance comes first";
  EXPECT_EQ(PathResponseKey(Ranked({0, 0, 0, 0}, 0.0f)), -kInfinity) << "0 / 0 comes last";
  EXPECT_EQ(PathResponseKey(Ranked({kNaN, 1, 1, 1}, 1.0f)), -kInfinity);
}

// A shuffled mix of ordinary paths, paths with energy at distance 0, silent paths, negative gains and
// undefined 0 / 0 paths: strongest first, the undefined ones after everything else, including the
// negative ones.
TEST(SortPathResponses, RanksStrongestFirstAndUndefinedLast) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> gain(0.0f, 1.0f), distance(0.5f, 50.0f);
  Paths paths;
  for (int i = 0; i < 120; ++i) paths.push_back(Ranked({gain(rng), gain(rng), gain(rng), gain(rng)}, distance(rng)));
  for (int i = 0; i < 30; ++i) paths.push_back(Ranked({0, 0, 0, 0}, 0.0f));
  for (int i = 0; i < 10; ++i) paths.push_back(Ranked({1, 1, 1, 1}, 0.0f));
  for (int i = 0; i < 10; ++i) paths.push_back(Ranked({0, 0, 0, 0}, distance(rng)));
  for (int i = 0; i < 10; ++i) paths.push_back(Ranked({-gain(rng), 0, 0, 0}, distance(rng)));
  for (int i = 0; i < 20; ++i) paths[static_cast<std::size_t>(i)].pathId = i + 1;  // marks to recover
  std::shuffle(paths.begin(), paths.end(), rng);
  const std::size_t count = paths.size();

  SortPathResponses(paths);
  ASSERT_EQ(paths.size(), count);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(paths[i].distance, 0.0f) << i;
  for (std::size_t i = count - 30; i < count; ++i) {
    EXPECT_EQ(paths[i].distance, 0.0f) << i;
    EXPECT_EQ(paths[i].bandGains[0], 0.0f) << i;
  }
  for (std::size_t i = 10; i + 30 < count; ++i) EXPECT_NE(paths[i].distance, 0.0f) << i;
  for (std::size_t i = 1; i < count; ++i) {
    EXPECT_GE(PathResponseKey(paths[i - 1]), PathResponseKey(paths[i])) << i;
  }
  int marks = 0;
  for (const SpatialPathResponse& p : paths) marks += p.pathId != 0 ? 1 : 0;
  EXPECT_EQ(marks, 20) << "records are moved, not lost or duplicated";
}

// The cut against a full sort of the same set: for every cut the kept paths are the full sort's first ones
// (their keys, since equal keys may come in any order), each record kept whole. Once the working storage
// has grown, a cut allocates nothing.
TEST(KeepStrongestPathResponses, KeepsWhatAFullSortKeepsAndAllocatesNothingOnceGrown) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> gain(0.0f, 1.0f), distance(0.5f, 50.0f);
  Paths all;
  for (int i = 0; i < 300; ++i) all.push_back(Ranked({gain(rng), gain(rng), gain(rng), gain(rng)}, distance(rng)));
  for (int i = 0; i < 20; ++i) all.push_back(Ranked({1, 1, 1, 1}, 0.0f));
  for (int i = 0; i < 20; ++i) all.push_back(Ranked({0, 0, 0, 0}, 0.0f));
  for (int i = 0; i < 20; ++i) all.push_back(Ranked({0.5f, 0.5f, 0.5f, 0.5f}, 2.0f));  // ties across a cut
  for (std::size_t i = 0; i < all.size(); ++i) all[i].pathId = static_cast<std::int32_t>(i);
  std::shuffle(all.begin(), all.end(), rng);
  Paths sorted = all;
  SortPathResponses(sorted);
  PathRanking ranking;
  for (const std::size_t cut : {all.size() + 5, all.size(), std::size_t{200}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(cut);
    Paths kept = all;
    kept.reserve(all.size());
    testing::HeapCallCounter counter;
    KeepStrongestPathResponses(kept, cut, ranking);
    if (cut < all.size()) {
      EXPECT_EQ(counter.Allocations(), 0u);
    }
    ASSERT_EQ(kept.size(), std::min(cut, all.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(PathResponseKey(kept[i]), PathResponseKey(sorted[i])) << i;
      const SpatialPathResponse& original = all[static_cast<std::size_t>(
          std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pathId == kept[i].pathId; }) - all.begin())];
      EXPECT_EQ(kept[i].distance, original.distance) << i;
      EXPECT_EQ(kept[i].bandGains[3], original.bandGains[3]) << i;
    }
    // The same records held elsewhere, ranked through their addresses with their keys known: the same
    // list in the same order, ties included.
    std::vector<const SpatialPathResponse*> records;
    std::vector<float> keys;
    for (const SpatialPathResponse& path : all) {
      records.push_back(&path);
      keys.push_back(PathResponseKey(path));
    }
    Paths byAddress;
    KeepStrongestPathResponses(records, keys, cut, ranking, byAddress);
    ASSERT_EQ(byAddress.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(byAddress[i].pathId, kept[i].pathId) << i;
  }
}

}  // namespace
}  // namespace vantor
