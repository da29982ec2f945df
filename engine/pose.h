#pragma once

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace vantor {

// Whether all three components are finite: a position or direction that is not would turn every
// distance, direction and rotation made from it into NaN.
inline bool IsFiniteVector(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Engine frame: right-handed, metres, +x left, +y up, +z front.
//
// A rotation is a column-major 3×3 whose columns are the object's side (left), up and front axes; a
// pose is a column-major 4×4 with the columns (side, 0), (up, 0), (front, 0), (position, 1). The data()
// of the Eigen results below is that layout, nine or sixteen floats.
//
// All functions here are pure: any thread, no state.

// The sixteen floats of a pose as stored in the lock-free double buffers.
using PoseStorage = std::array<float, 16>;

PoseStorage ToPoseStorage(const Eigen::Matrix4f& pose);
Eigen::Matrix4f FromPoseStorage(const PoseStorage& pose);

// Orthonormal rotation: front normalised, side = normalised up × front, up = front × side. When
// |front × up| < 1e-6 (parallel or zero vectors) it is the identity.
Eigen::Matrix3f MakeRotationFromFrontUp(const float front[3], const float up[3]);

// The pose of that rotation at position. Falls back to the identity rotation only when front × up is
// exactly zero, so nearly parallel vectors still give a built rotation.
Eigen::Matrix4f MakePoseFromFrontUp(const float position[3], const float front[3], const float up[3]);

// Composes a pose given in its parent's frame with the parent's pose. worldFront and worldUp may be
// null; the world up is the parent's rotation applied to the re-orthogonalised local up.
void GetWorldPose(const float localPosition[3], const float localFront[3], const float localUp[3],
                  const float parentPosition[3], const float parentFront[3], const float parentUp[3],
                  float worldPosition[3], float worldFront[3], float worldUp[3]);

// The listener's pose relative to the frame that looks from the listener towards a screen, with the
// host's left-handed axes (x right) carried into the engine frame. Answers 0, or -1 when the listener's
// front and up or the screen's front and up are parallel, or when the screen and the listener share a
// position; the outputs are then left untouched. The result position is always the origin.
int ListenerPoseFromScreen(const float screenPosition[3], const float screenFront[3], const float screenUp[3],
                           const float listenerPosition[3], const float listenerFront[3],
                           const float listenerUp[3], float position[3], float front[3], float up[3]);

}  // namespace vantor
