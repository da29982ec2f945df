/*
 * Stores one pose as sixteen column-major floats and serves it to readers. A setter that changes
 * part of the pose goes through Modify, so the other elements carry over, while one that supplies
 * all of it builds the array first and publishes it with a single Write. The pose getters each
 * work from one Read, so their numbers belong to the same published pose.
 */
#include "engine/listener.h"

namespace vantor {

namespace {

constexpr std::size_t kPositionColumn = 12;
constexpr std::size_t kFrontColumn = 8;

float* CopyColumn(const PoseStorage& pose, std::size_t column, float out[3]) {
  for (std::size_t row = 0; row < 3; ++row) out[row] = pose[column + row];
  return out;
}

}  // namespace

Listener::Listener(const Eigen::Matrix4f& initialPose) : pose_(ToPoseStorage(initialPose)) {}

Listener::~Listener() = default;

void Listener::SetPosition(float x, float y, float z) {
  pose_.Modify([&](PoseStorage& pose) {
    pose[kPositionColumn] = x;
    pose[kPositionColumn + 1] = y;
    pose[kPositionColumn + 2] = z;
  });
}

void Listener::SetRotation(const float rotation[9]) {
  pose_.Modify([&](PoseStorage& pose) {
    for (std::size_t column = 0; column < 3; ++column) {
      // The source steps by 3 and the pose by 4, which leaves the last row alone: rotation[7],
      // column 2 row 1, lands in pose[9].
      for (std::size_t row = 0; row < 3; ++row) pose[4 * column + row] = rotation[3 * column + row];
    }
  });
}

void Listener::SetOrientation(const float front[3], const float up[3]) {
  SetRotation(MakeRotationFromFrontUp(front, up).data());
}

void Listener::SetTransform(const float pose[16]) {
  PoseStorage storage;
  std::copy(pose, pose + storage.size(), storage.begin());
  pose_.Write(storage);
}

void Listener::SetPose(const float position[3], const float front[3], const float up[3]) {
  pose_.Write(ToPoseStorage(MakePoseFromFrontUp(position, front, up)));
}

float* Listener::GetPosition(float out[3]) const { return CopyColumn(pose_.Read(), kPositionColumn, out); }

float* Listener::GetFront(float out[3]) const { return CopyColumn(pose_.Read(), kFrontColumn, out); }

float* Listener::RotateDirection(float out[3], const float direction[3]) const {
  const Eigen::Matrix4f pose = GetTransform();
  Eigen::Map<Eigen::Vector3f> rotated(out);
  // Eigen evaluates the product into a temporary before storing it, so out and direction may be
  // the same array.
  rotated = pose.topLeftCorner<3, 3>() * Eigen::Map<const Eigen::Vector3f>(direction);
  return out;
}

Eigen::Matrix4f Listener::GetTransform() const { return FromPoseStorage(pose_.Read()); }

OmniListener::OmniListener(const Eigen::Matrix4f& initialPose) : Listener(initialPose) {}

float* OmniListener::GetDirectivity(float out[4]) const {
  for (int band = 0; band < 4; ++band) out[band] = 1.0f;
  return out;
}

}  // namespace vantor
