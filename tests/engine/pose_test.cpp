/*
 * Checks how front and up vectors become orthonormal frames, how a local pose is composed with its
 * parent's, and how a Unity screen and listener become a listener pose. Tables of cases feed most
 * tests, and the columns of a matrix are read as side, up and front, with the position in column 3
 * of a pose. Degenerate directions are treated differently by layer: the two builders fall back to
 * the identity, while the Unity conversion refuses a screen or listener whose front is parallel to
 * its up.
 */
#include "engine/pose.h"

#include <gtest/gtest.h>

#include <array>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "api/vantor_audio.h"

namespace vantor {
namespace {

using Vec3 = std::array<float, 3>;

constexpr float kFloatRounding = 1e-6f;

// Reads three floats from actual, so a pointer into a longer array checks one vector of it. The
// tolerance is absolute, and 0 asks for equal values.
void ExpectNear(const float* actual, const Vec3& expected, float tolerance = kFloatRounding) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// Returns a copy. Calling data() on it within an ExpectNear argument works because the temporary
// lives until that call has ended.
Vec3 Column(const Eigen::Matrix3f& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }
Vec3 Column(const Eigen::Matrix4f& m, int c) { return {m(0, c), m(1, c), m(2, c)}; }

// The two builders have separate expectations because they decide differently when front and up
// are too close to parallel.
struct BuilderCase {
  const char* name;
  Vec3 front, up;
  Vec3 rotationSide, rotationUp, rotationFront;  // MakeRotationFromFrontUp
  Vec3 poseSide, poseUp, poseFront;              // MakePoseFromFrontUp
};

// Side is up × front, and up is then rebuilt as front × side. Facing +x gives (0, 1, 0) × (1, 0,
// 0) = (0, 0, -1). In the nearly parallel row the cross product is (0, -1e-7, 0): the rotation
// builder takes the identity, while the pose builder normalises it to (0, -1, 0) and gets (1, 0,
// 0) as up.
const BuilderCase kBuilderCases[] = {
    {"unnormalised identity", {0, 0, 2}, {0, 5, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {"up re-orthogonalised", {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {"facing +x", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    {"parallel", {0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {"zero front", {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    // |front × up| = 1e-7: below the rotation builder's 1e-6, but not exactly 0 for the pose builder.
    {"nearly parallel", {0, 0, 1}, {1e-7f, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
};

TEST(Pose, BuildersMakeOrthonormalFramesAndFallBackToTheIdentity) {
  const float position[3] = {4, 5, 6};
  for (const BuilderCase& c : kBuilderCases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix3f rotation = MakeRotationFromFrontUp(c.front.data(), c.up.data());
    ExpectNear(Column(rotation, 0).data(), c.rotationSide);
    ExpectNear(Column(rotation, 1).data(), c.rotationUp);
    ExpectNear(Column(rotation, 2).data(), c.rotationFront);
    const Eigen::Matrix4f pose = MakePoseFromFrontUp(position, c.front.data(), c.up.data());
    ExpectNear(Column(pose, 0).data(), c.poseSide);
    ExpectNear(Column(pose, 1).data(), c.poseUp);
    ExpectNear(Column(pose, 2).data(), c.poseFront);
    // The position is kept even in the rows where the rotation falls back to the identity.
    ExpectNear(Column(pose, 3).data(), {4, 5, 6});
    EXPECT_EQ(pose.row(3), Eigen::RowVector4f(0, 0, 0, 1));
  }
}

// Neither input is of unit length nor are they perpendicular, so normalising and
// re-orthogonalising both have to work. The tolerance is four times larger because the checks
// multiply and add already rounded entries.
TEST(Pose, RotationIsRightHandedWithSideEqualToUpCrossFront) {
  const float front[3] = {0.3f, -0.2f, 0.9f};
  const float up[3] = {0.1f, 1.0f, 0.2f};
  const Eigen::Matrix3f r = MakeRotationFromFrontUp(front, up);
  EXPECT_TRUE((r.transpose() * r).isIdentity(kFloatRounding * 4));
  // Orthonormal columns alone would also allow a mirrored frame with determinant -1.
  EXPECT_NEAR(r.determinant(), 1.0f, kFloatRounding * 4);
  const Eigen::Vector3f expectedSide = Eigen::Vector3f(up[0], up[1], up[2]).cross(r.col(2)).normalized();
  EXPECT_TRUE(r.col(0).isApprox(expectedSide, kFloatRounding * 4));
}

struct WorldCase {
  const char* name;
  Vec3 localPosition, parentPosition, parentFront;
  Vec3 worldPosition, worldFront, worldUp;
};

// World position is the parent's rotation applied to the local position, plus the parent's
// position. A parent facing +x has side (0, 0, -1), so local (1, 0, 0) lands at (1, 2, 3) + (0, 0,
// -1) = (1, 2, 2).
const WorldCase kWorldCases[] = {
    {"parent facing +z", {0, 0, 1}, {1, 2, 3}, {0, 0, 1}, {1, 2, 4}, {0, 0, 1}, {0, 1, 0}},
    {"parent facing +x, local ahead", {0, 0, 1}, {1, 2, 3}, {1, 0, 0}, {2, 2, 3}, {1, 0, 0}, {0, 1, 0}},
    {"parent facing +x, local left", {1, 0, 0}, {1, 2, 3}, {1, 0, 0}, {1, 2, 2}, {1, 0, 0}, {0, 1, 0}},
};

TEST(Pose, WorldPoseComposesWithTheParent) {
  const float localFront[3] = {0, 0, 1};
  const float localUp[3] = {0, 1, 0};
  const float parentUp[3] = {0, 1, 0};
  for (const WorldCase& c : kWorldCases) {
    SCOPED_TRACE(c.name);
    float position[3], front[3], up[3];
    // The outputs start uninitialised, so the test has to stop on a refusal before they are read.
    ASSERT_EQ(vantor_audio_get_world_pose(c.localPosition.data(), localFront, localUp, c.parentPosition.data(),
                                          c.parentFront.data(), parentUp, position, front, up),
              0);
    ExpectNear(position, c.worldPosition);
    ExpectNear(front, c.worldFront);
    ExpectNear(up, c.worldUp);
  }
}

TEST(Pose, WorldUpIsTheReorthogonalisedLocalUpAndOptionalOutputsStayUntouched) {
  const float zero[3] = {0, 0, 0};
  const float front[3] = {0, 0, 1};
  const float slantedUp[3] = {0, 1, 1};
  const float up[3] = {0, 1, 0};
  float position[3], worldFront[3], worldUp[3];
  ASSERT_EQ(vantor_audio_get_world_pose(zero, front, slantedUp, zero, front, up, position, worldFront, worldUp), 0);
  ExpectNear(worldUp, {0, 1, 0});

  const float local[3] = {1, 2, 3};
  // Front and up may be null, but the position may not, as the null pointer test shows.
  ASSERT_EQ(vantor_audio_get_world_pose(local, front, up, zero, front, up, position, nullptr, nullptr), 0);
  ExpectNear(position, {1, 2, 3});
}

TEST(Pose, WorldPoseRefusesNullPointersWithoutWriting) {
  const float v[3] = {0, 0, 1};
  const float up[3] = {0, 1, 0};
  float out[3] = {7, 7, 7};
  EXPECT_EQ(vantor_audio_get_world_pose(v, v, up, v, v, up, nullptr, out, out), -1005);
  EXPECT_EQ(vantor_audio_get_world_pose(nullptr, v, up, v, v, up, out, nullptr, nullptr), -1005);
  EXPECT_EQ(vantor_audio_get_world_pose(v, v, up, v, nullptr, up, out, nullptr, nullptr), -1005);
  // One check covers all three calls, since out served as front and up in the first and as
  // position in the others.
  ExpectNear(out, {7, 7, 7}, 0.0f);
}

// For a refused row, front and up stay empty and are not compared.
struct UnityCase {
  const char* name;
  Vec3 screenPosition, screenFront, screenUp, listenerPosition, listenerFront, listenerUp;
  int result;
  Vec3 front, up;
};

// Unity's axes are left-handed, so x changes sign: with the screen along +z, a listener turned to
// Unity's +x comes out facing (-1, 0, 0). The last row shows that parallel vectors are refused
// whatever their lengths.
const UnityCase kUnityCases[] = {
    {"facing the screen", {0, 0, 2}, {0, 0, -1}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0, {0, 0, 1}, {0, 1, 0}},
    {"turned to +x", {0, 0, 2}, {0, 0, -1}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0, {-1, 0, 0}, {0, 1, 0}},
    // The screen straight above: the towards-screen frame falls back to the identity and still works.
    {"screen above", {0, 3, 0}, {0, 0, -1}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0, {0, 0, 1}, {0, 1, 0}},
    {"same position", {1, 1, 1}, {0, 0, -1}, {0, 1, 0}, {1, 1, 1}, {0, 0, 1}, {0, 1, 0}, -1005, {}, {}},
    {"screen front parallel to its up", {0, 0, 2}, {0, 1, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, -1005, {}, {}},
    {"listener front parallel to its up", {0, 0, 2}, {0, 0, -1}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, -1005, {}, {}},
};

// Only pointers[0] is read, and it replaces just the first output, so a one-element array is
// enough. The outputs go to out as position, front and up, three floats each.
int ConvertUnity(const UnityCase& c, float out[9], float* const* pointers) {
  return vantor_utils_listener_pose_from_unity_scene(
      c.screenPosition[0], c.screenPosition[1], c.screenPosition[2], c.screenFront[0], c.screenFront[1],
      c.screenFront[2], c.screenUp[0], c.screenUp[1], c.screenUp[2], c.listenerPosition[0], c.listenerPosition[1],
      c.listenerPosition[2], c.listenerFront[0], c.listenerFront[1], c.listenerFront[2], c.listenerUp[0],
      c.listenerUp[1], c.listenerUp[2], pointers ? pointers[0] : &out[0], &out[1], &out[2], &out[3], &out[4],
      &out[5], &out[6], &out[7], &out[8]);
}

TEST(Pose, UnitySceneConversion) {
  for (const UnityCase& c : kUnityCases) {
    SCOPED_TRACE(c.name);
    float out[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(ConvertUnity(c, out, nullptr), c.result);
    if (c.result != 0) {
      for (float value : out) EXPECT_EQ(value, 9.0f);  // refused: nothing written
      continue;
    }
    // The listener stands at the origin in every accepted row, and the position must come out as
    // exactly zero.
    ExpectNear(&out[0], {0, 0, 0}, 0.0f);
    ExpectNear(&out[3], c.front);
    ExpectNear(&out[6], c.up);
  }
}

TEST(Pose, UnitySceneConversionRefusesANullOutput) {
  float out[9] = {};
  float* const missing[1] = {nullptr};
  // The first row is accepted with valid outputs, so the null pointer is the one reason for this
  // refusal.
  EXPECT_EQ(ConvertUnity(kUnityCases[0], out, missing), -1005);
}

}  // namespace
}  // namespace vantor
