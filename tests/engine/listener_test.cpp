/*
 * The listener's pose is a 4x4 matrix that can be written whole or in part, and these tests check
 * what each write changes and what it must leave alone. Position and orientation writes each build
 * on the current pose, so their order does not matter. Every write also moves the current index
 * between 0 and 1, and the readers return the pose written last.
 */
#include "engine/listener.h"

#include <gtest/gtest.h>

#include <array>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kFloatRounding = 1e-6f;

using Vec3 = std::array<float, 3>;

// The columns are side, up, front and position, and the last row stays 0, 0, 0, 1 from the
// identity.
Eigen::Matrix4f PoseFromColumns(const Vec3& side, const Vec3& up, const Vec3& front, const Vec3& position) {
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  pose.block<3, 1>(0, 0) = Eigen::Vector3f(side[0], side[1], side[2]);
  pose.block<3, 1>(0, 1) = Eigen::Vector3f(up[0], up[1], up[2]);
  pose.block<3, 1>(0, 2) = Eigen::Vector3f(front[0], front[1], front[2]);
  pose.block<3, 1>(0, 3) = Eigen::Vector3f(position[0], position[1], position[2]);
  return pose;
}

const float kFrontX[3] = {1, 0, 0};
const float kUpY[3] = {0, 1, 0};

TEST(Listener, StartsFromTheGivenPose) {
  // Side is up cross front: (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
  const Eigen::Matrix4f initial = PoseFromColumns({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {4, 5, 6});
  OmniListener listener(initial);
  EXPECT_EQ(listener.GetTransform(), initial);
  float position[3];
  listener.GetPosition(position);
  EXPECT_EQ((Vec3{position[0], position[1], position[2]}), (Vec3{4, 5, 6}));
  listener.SetPosition(1, 2, 3);
  // Compared exactly, since a position write has no reason to recompute the rotation. The extra
  // parentheses keep the comma in the template arguments from splitting the macro argument.
  EXPECT_TRUE((listener.GetTransform().topLeftCorner<3, 3>() == initial.topLeftCorner<3, 3>()));
}

TEST(Listener, PositionAndOrientationWritesKeepEachOther) {
  const Eigen::Matrix4f expected = PoseFromColumns({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {1, 2, 3});
  OmniListener positionFirst;
  positionFirst.SetPosition(1, 2, 3);
  positionFirst.SetOrientation(kFrontX, kUpY);
  OmniListener orientationFirst;
  orientationFirst.SetOrientation(kFrontX, kUpY);
  orientationFirst.SetPosition(1, 2, 3);
  // Approximate here, because the orientation write computes its columns from front and up.
  EXPECT_TRUE(positionFirst.GetTransform().isApprox(expected, kFloatRounding));
  EXPECT_TRUE(orientationFirst.GetTransform().isApprox(expected, kFloatRounding));
  EXPECT_TRUE(orientationFirst.GetTransform().isApprox(positionFirst.GetTransform(), kFloatRounding));
}

TEST(Listener, SetTransformStoresTheMatrixUncheckedAndLaterWritesKeepItsLastRow) {
  float pose[16];
  // Stored column by column, the values 1 to 16 give the last row 4, 8, 12, 16. No rigid pose has
  // such a row, so a write that reset it to 0, 0, 0, 1 would be noticed.
  for (int i = 0; i < 16; ++i) pose[i] = static_cast<float>(i + 1);
  OmniListener listener;
  listener.SetTransform(pose);
  EXPECT_EQ(listener.GetTransform(), Eigen::Map<const Eigen::Matrix4f>(pose));
  const float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  listener.SetRotation(rotation);
  listener.SetPosition(0, 0, 0);
  const Eigen::Matrix4f after = listener.GetTransform();
  EXPECT_EQ(after.row(3), Eigen::Map<const Eigen::Matrix4f>(pose).row(3));
  EXPECT_TRUE((after.topLeftCorner<3, 3>().isIdentity()));
}

TEST(Listener, EveryWriteAlternatesTheCurrentEntry) {
  OmniListener listener;
  EXPECT_EQ(listener.CurrentIndex(), 0);
  const float position[3] = {1, 1, 1};
  listener.SetPosition(1, 0, 0);
  EXPECT_EQ(listener.CurrentIndex(), 1);
  // A full pose counts as one write although it sets position and orientation; two separate writes
  // would bring the index back to 1.
  listener.SetPose(position, kFrontX, kUpY);
  EXPECT_EQ(listener.CurrentIndex(), 0);
  listener.SetOrientation(kFrontX, kUpY);
  EXPECT_EQ(listener.CurrentIndex(), 1);
}

TEST(Listener, RotateDirectionIgnoresTranslation) {
  OmniListener listener;
  // If the translation leaked into the result, the direction would come out near (5.3, 6.4, 7.5).
  listener.SetPosition(5, 6, 7);
  const float along[3] = {0.3f, 0.4f, 0.5f};
  float out[3];
  listener.RotateDirection(out, along);
  EXPECT_EQ((Vec3{out[0], out[1], out[2]}), (Vec3{along[0], along[1], along[2]}));

  listener.SetOrientation(kFrontX, kUpY);
  struct Case { Vec3 direction, rotated; };
  // Facing +X, the local +Z axis maps to the front column (1, 0, 0) and the local +X axis to the
  // side column (0, 0, -1).
  for (const Case& c : {Case{{0, 0, 1}, {1, 0, 0}}, Case{{1, 0, 0}, {0, 0, -1}}}) {
    listener.RotateDirection(out, c.direction.data());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.rotated[i], kFloatRounding);
  }
}

TEST(Listener, OmniDirectivityIsOneInEveryBand) {
  OmniListener listener;
  listener.SetOrientation(kFrontX, kUpY);
  // Starting from zero makes a band that was never written fail the check.
  float bands[4] = {};
  listener.GetDirectivity(bands);
  for (float gain : bands) EXPECT_EQ(gain, 1.0f);
}

TEST(Listener, WritesAndReadsAllocateAndLockNothing) {
  OmniListener listener;
  const float position[3] = {1, 2, 3};
  float out[3];
  // Counting starts after the listener is built, so only the writes and reads below have to be
  // free of allocations and locks.
  testing::HeapCallCounter counter;
  listener.SetPose(position, kFrontX, kUpY);
  listener.SetPosition(3, 2, 1);
  listener.SetOrientation(kUpY, kFrontX);
  listener.GetPosition(out);
  listener.RotateDirection(out, position);
  EXPECT_EQ(listener.GetTransform()(3, 3), 1.0f);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
