/*
 * Turns front and up vectors into rotations and poses with the columns side, up and front, and
 * uses them to move between coordinate frames. Both builders share one frame construction and fall
 * back to the identity rotation, with a log line, when they find the pair parallel.
 */
#include "engine/pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "dsp/logger.h"

namespace vantor {

namespace {

// Compared with the cross product of vectors that are not normalised first, so very short ones
// count as parallel too: two of length 0.0005 at right angles give 2.5e-7.
constexpr float kParallelThreshold = 1e-6f;

void LogParallelVectors() {
  Logger::Write("up vector and front vector are pointing in the same direction. using the identity transformation.");
}

Eigen::Vector3f ToVector(const float v[3]) { return Eigen::Vector3f(v[0], v[1], v[2]); }

void StoreVector(const Eigen::Vector3f& v, float out[3]) {
  out[0] = v.x();
  out[1] = v.y();
  out[2] = v.z();
}

// A vector with no length is kept as it is rather than turned into NaNs.
Eigen::Vector3f NormalisedOrKept(const Eigen::Vector3f& v) {
  const float squared = v.squaredNorm();
  return squared > 0.0f ? Eigen::Vector3f(v / std::sqrt(squared)) : v;
}

// Columns side, up, front, from a pair that is known not to be parallel.
Eigen::Matrix3f OrthonormalFrame(const Eigen::Vector3f& front, const Eigen::Vector3f& up) {
  const Eigen::Vector3f f = NormalisedOrKept(front);
  const Eigen::Vector3f s = NormalisedOrKept(up.cross(f));
  // Rebuilt from two perpendicular unit vectors, so it needs no scaling: an up of (0, 1, 1) with
  // front +z becomes (0, 1, 0).
  const Eigen::Vector3f u = f.cross(s);
  Eigen::Matrix3f rotation;
  rotation << s, u, f;
  return rotation;
}

}  // namespace

PoseStorage ToPoseStorage(const Eigen::Matrix4f& pose) {
  PoseStorage storage;
  Eigen::Map<Eigen::Matrix4f>(storage.data()) = pose;
  return storage;
}

Eigen::Matrix4f FromPoseStorage(const PoseStorage& pose) { return Eigen::Map<const Eigen::Matrix4f>(pose.data()); }

Eigen::Matrix3f MakeRotationFromFrontUp(const float front[3], const float up[3]) {
  const Eigen::Vector3f f = ToVector(front);
  const Eigen::Vector3f u = ToVector(up);
  if (f.cross(u).norm() < kParallelThreshold) {
    LogParallelVectors();
    return Eigen::Matrix3f::Identity();
  }
  return OrthonormalFrame(f, u);
}

Eigen::Matrix4f MakePoseFromFrontUp(const float position[3], const float front[3], const float up[3]) {
  const Eigen::Vector3f f = ToVector(front);
  const Eigen::Vector3f u = ToVector(up);
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  // Only a cross product of exactly zero takes the identity here, unlike the threshold in
  // MakeRotationFromFrontUp; the position is stored either way.
  if (f.cross(u).norm() == 0.0f) {
    LogParallelVectors();
  } else {
    pose.topLeftCorner<3, 3>() = OrthonormalFrame(f, u);
  }
  pose.block<3, 1>(0, 3) = ToVector(position);
  return pose;
}

void GetWorldPose(const float localPosition[3], const float localFront[3], const float localUp[3],
                  const float parentPosition[3], const float parentFront[3], const float parentUp[3],
                  float worldPosition[3], float worldFront[3], float worldUp[3]) {
  const Eigen::Matrix4f local = MakePoseFromFrontUp(localPosition, localFront, localUp);
  const Eigen::Matrix4f parent = MakePoseFromFrontUp(parentPosition, parentFront, parentUp);
  // The appended 1 makes the parent's translation count; the direction columns used below end in
  // 0, which drops it.
  const Eigen::Vector4f position = parent * ToVector(localPosition).homogeneous();
  StoreVector(position.head<3>(), worldPosition);
  if (worldFront != nullptr) StoreVector((parent * local.col(2)).head<3>(), worldFront);
  if (worldUp != nullptr) StoreVector((parent * local.col(1)).head<3>(), worldUp);
}

int ListenerPoseFromScreen(const float screenPosition[3], const float screenFront[3], const float screenUp[3],
                           const float listenerPosition[3], const float listenerFront[3],
                           const float listenerUp[3], float position[3], float front[3], float up[3]) {
  // Tested before anything is written, so the outputs stay untouched on -1. screenFront serves
  // only this test; the screen's direction comes from the two positions.
  if (ToVector(listenerFront).cross(ToVector(listenerUp)).norm() < kParallelThreshold ||
      ToVector(screenFront).cross(ToVector(screenUp)).norm() < kParallelThreshold) {
    LogParallelVectors();
    return -1;
  }
  const Eigen::Vector3f towardsScreen = ToVector(screenPosition) - ToVector(listenerPosition);
  if (towardsScreen.norm() < kParallelThreshold) {
    Logger::Write("Screen and listener should not be placed at the same position.");
    return -1;
  }
  const Eigen::Matrix3f screen = MakeRotationFromFrontUp(towardsScreen.data(), screenUp);
  const Eigen::Matrix3f listener = MakeRotationFromFrontUp(listenerFront, listenerUp);
  // The inverse takes world directions into the screen's frame, so the columns become the
  // listener's side, up and front as seen from there.
  const Eigen::Matrix3f relative = screen.inverse() * listener;
  // Columns 2 and 1 with x negated: the host's x points right, the engine's left.
  StoreVector(Eigen::Vector3f::Zero(), position);
  // With the screen towards +z and up +y, a listener facing +x gets front (-1, 0, 0).
  StoreVector(Eigen::Vector3f(-relative(0, 2), relative(1, 2), relative(2, 2)), front);
  StoreVector(Eigen::Vector3f(-relative(0, 1), relative(1, 1), relative(2, 1)), up);
  return 0;
}

}  // namespace vantor
