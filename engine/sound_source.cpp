/*
 * Implements the sources that renderers and ray tests read while a control thread moves them. The
 * pose lives in a double buffer as sixteen floats, and the getters copy columns out of it. The
 * omnidirectional source keeps a second buffer with its sphere's centre, refreshed after each pose
 * write, so ray tests need not touch the pose. The directive source reuses both the energy and the
 * ray results of the omnidirectional one and multiplies them by its pattern.
 */
#include "engine/sound_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor {

namespace {

constexpr std::size_t kUpColumn = 4;
// Offsets into the column-major pose, four floats per column, so the third column starts at 2 × 4
// = 8. The fourth float of a column is the homogeneous one and is not copied out.
constexpr std::size_t kFrontColumn = 8;
constexpr std::size_t kPositionColumn = 12;
constexpr float kShortestDirection = 1e-6f;
// Keeps the exponent above zero: pow(0, 0) is 1, which would make the null of a pattern sound at
// full level, while pow(0, 1e-7) is still 0.
constexpr float kSmallestOrder = 1e-7f;

// Shared by all sources of all contexts; only sources built without an id of their own take from it.
std::atomic<int> gNextSourceId{0};

float* CopyColumn(const PoseStorage& pose, std::size_t column, float out[3]) {
  for (std::size_t row = 0; row < 3; ++row) out[row] = pose[column + row];
  return out;
}

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Length(const float v[3]) { return std::sqrt(Dot(v, v)); }

}  // namespace

float DefaultDistanceAttenuation(float distance, float minimumDistance, float maximumDistance) {
  if (minimumDistance > maximumDistance || minimumDistance > distance) return 1.0f;
  // With a range of 0.25 to 250, a distance of 1.25 gives 1 beyond the minimum and a gain of 1/√2,
  // about 0.71. Anything past 250 gets the gain of 250.
  const float beyond = std::min(distance, maximumDistance) - minimumDistance;
  return 1.0f / std::sqrt(1.0f + beyond * beyond);
}

float ComputeDirectivity(float alpha, float order, const float front[3], const float direction[3]) {
  const float directionLength = Length(direction);
  if (directionLength < kShortestDirection) return 1.0f;
  const float a = std::clamp(alpha, 0.0f, 1.0f);
  if (a < std::numeric_limits<float>::epsilon()) return 1.0f;
  const float cosine = Dot(front, direction) / (Length(front) * directionLength);
  // The absolute value gives a figure of eight its rear lobe (a = 1, cosine -1 gives 1) and keeps
  // pow from a negative base, which is NaN for a fractional exponent. A cardioid at 90 degrees
  // with order 2 gives 0.5² = 0.25.
  return std::pow(std::fabs(a * cosine + (1.0f - a)), std::max(order, kSmallestOrder));
}

std::array<float, 4> ComputeSourceBandEnergy(const float energy[4], float radius) {
  std::array<float, 4> bands;
  for (std::size_t band = 0; band < bands.size(); ++band) bands[band] = (energy[band] * 4.0f) / (radius * radius);
  return bands;
}

SoundSource::SoundSource(const float position[3], const float front[3], const float up[3], const float energy[4],
                         float radius, int id, float size, float gain, float roomGain)
    : pose_(ToPoseStorage(Eigen::Matrix4f::Identity())),
      bandEnergy_(ComputeSourceBandEnergy(energy, radius)),
      size_(size),
      gain_(gain),
      roomGain_(roomGain),
      id_(id >= 0 ? id : gNextSourceId.fetch_add(1)) {
  // A virtual call would not reach a derived override during construction anyway; the derived
  // constructor has to place its sphere itself.
  SoundSource::SetPose(position, front, up);
}

SoundSource::~SoundSource() = default;

void SoundSource::SetPosition(float x, float y, float z) {
  // Only the position floats change, so the axes from the last pose write carry over.
  pose_.Modify([&](PoseStorage& pose) {
    pose[kPositionColumn] = x;
    pose[kPositionColumn + 1] = y;
    pose[kPositionColumn + 2] = z;
  });
}

void SoundSource::SetPose(const float position[3], const float front[3], const float up[3]) {
  pose_.Write(ToPoseStorage(MakePoseFromFrontUp(position, front, up)));
}

void SoundSource::SetOrientation(std::array<float, 3> position, std::array<float, 3> front, std::array<float, 3> up) {
  // The qualified name avoids virtual dispatch. Without it, the override of SetPose would run
  // inside the base step and move the sphere a second time.
  SoundSource::SetPose(position.data(), front.data(), up.data());
}

// Each getter takes its own snapshot, so a position and a front fetched by two calls can come from
// different poses. GetTransform returns both from one read.
float* SoundSource::GetPosition(float out[3]) const { return CopyColumn(pose_.Read(), kPositionColumn, out); }
float* SoundSource::GetFront(float out[3]) const { return CopyColumn(pose_.Read(), kFrontColumn, out); }
float* SoundSource::GetUp(float out[3]) const { return CopyColumn(pose_.Read(), kUpColumn, out); }

float* SoundSource::GetBandEnergy(float out[4]) const {
  std::copy(bandEnergy_.begin(), bandEnergy_.end(), out);
  return out;
}

Eigen::Matrix4f SoundSource::GetTransform() const { return FromPoseStorage(pose_.Read()); }

OmniSoundSource::OmniSoundSource(const float position[3], const float front[3], const float up[3],
                                 const float energy[4], float radius, int id, float size, float gain, float roomGain)
    : SoundSource(position, front, up, energy, radius, id, size, gain, roomGain),
      radius_(radius),
      inverseScale_(4.0f / (radius * radius)) {
  MoveSphereToPosition();
}

void OmniSoundSource::SetPosition(float x, float y, float z) {
  SoundSource::SetPosition(x, y, z);
  MoveSphereToPosition();
}

void OmniSoundSource::SetPose(const float position[3], const float front[3], const float up[3]) {
  SoundSource::SetPose(position, front, up);
  MoveSphereToPosition();
}

void OmniSoundSource::SetOrientation(std::array<float, 3> position, std::array<float, 3> front,
                                     std::array<float, 3> up) {
  SoundSource::SetOrientation(position, front, up);
  MoveSphereToPosition();
}

// Reads the position back from the pose, so it must follow the base setter. Between the two writes
// a ray test can still meet the previous centre.
void OmniSoundSource::MoveSphereToPosition() {
  std::array<float, 3> centre;
  GetPosition(centre.data());
  centre_.Write(centre);
}

Sphere OmniSoundSource::GetSphere() const {
  const std::array<float, 3> centre = centre_.Read();
  return Sphere{{centre[0], centre[1], centre[2]}, radius_};
}

float* OmniSoundSource::GetEmittedEnergy(float out[4], const float*, bool scaled) const {
  GetBandEnergy(out);
  if (!scaled) {
    // For radius 1 the stored band is 4·e and the divisor is 4, which gives back e.
    for (int band = 0; band < 4; ++band) out[band] /= inverseScale_;
  }
  return out;
}

bool OmniSoundSource::IntersectRay(const Ray& ray, float* distance, float energy[4]) const {
  const Sphere sphere = GetSphere();
  float d[3] = {ray.direction[0], ray.direction[1], ray.direction[2]};
  const float squared = Dot(d, d);
  // The ray's fields are public and may have been changed since its constructor normalised them,
  // so the length is taken out again on a local copy.
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& component : d) component /= length;
  }
  const float offset[3] = {ray.origin[0] - sphere.centre[0], ray.origin[1] - sphere.centre[1],
                           ray.origin[2] - sphere.centre[2]};
  const float a = Dot(d, d);
  const float b = 2.0f * Dot(offset, d);
  // Solves a·t² + b·t + k = 0 for the distances where the ray crosses the sphere. From (0, 0, -5)
  // along +z towards a unit sphere at the origin: a = 1, b = -10, k = 24, discriminant 4.
  const float k = Dot(offset, offset) - sphere.radius * sphere.radius;
  const float discriminant = static_cast<float>(static_cast<double>(b) * b - 4.0 * a * k);
  if (discriminant < 0.0f) return false;
  double t0;
  double t1;
  if (discriminant == 0.0f) {
    t0 = t1 = -0.5 * b / a;
  } else {
    const float root = std::sqrt(discriminant);
    // Adding the root with the sign of b avoids subtracting two nearly equal numbers. In the
    // example q = 6, so the crossings are 6 and 24 / 6 = 4, and the swap below puts 4 first.
    const float q = static_cast<float>(b > 0.0f ? -0.5 * (b + root) : -0.5 * (b - root));
    t0 = static_cast<double>(q) / a;
    t1 = static_cast<double>(k) / q;
  }
  if (t0 > t1) std::swap(t0, t1);
  // The stretch between the crossings must overlap 0 to tMax, so an origin inside the sphere
  // counts as a hit. tMin is not consulted.
  if (t0 > ray.tMax || t1 < 0.0) return false;
  // The radius is added to the entry distance, so a ray aimed at the centre reports the distance
  // to the centre: 1 + 4 = 5 in the example. From inside the sphere the result is the radius.
  if (distance != nullptr) *distance = t0 >= 0.0 ? static_cast<float>(sphere.radius + t0) : sphere.radius;
  if (energy != nullptr) GetBandEnergy(energy);
  return true;
}

DirectiveSoundSource::DirectiveSoundSource(const float position[3], const float front[3], const float up[3],
                                           const float energy[4], float radius, int id, float size, float gain,
                                           float roomGain)
    : OmniSoundSource(position, front, up, energy, radius, id, size, gain, roomGain) {}

float DirectiveSoundSource::Directivity(const float direction[3]) const {
  float front[3];
  return ComputeDirectivity(GetDirectivityAlpha(), GetDirectivityOrder(), GetFront(front), direction);
}

float* DirectiveSoundSource::GetEmittedEnergy(float out[4], const float direction[3], bool scaled) const {
  OmniSoundSource::GetEmittedEnergy(out, direction, scaled);
  const float gain = Directivity(direction);
  for (int band = 0; band < 4; ++band) out[band] *= gain;
  return out;
}

bool DirectiveSoundSource::IntersectRay(const Ray& ray, float* distance, float energy[4]) const {
  if (!OmniSoundSource::IntersectRay(ray, distance, energy)) return false;
  if (energy != nullptr) {
    // The pattern expects a direction from the source outward, while the ray runs towards the
    // source, hence the reversal. A ray along +z that hits a source facing -z gets the full gain
    // of 1.
    const float towardsOrigin[3] = {-ray.direction[0], -ray.direction[1], -ray.direction[2]};
    const float gain = Directivity(towardsOrigin);
    for (int band = 0; band < 4; ++band) energy[band] *= gain;
  }
  return true;
}

}  // namespace vantor
