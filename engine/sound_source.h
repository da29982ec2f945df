#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "dsp/sequenced_double_buffer.h"
#include "engine/pose.h"
#include "engine/ray.h"
#include "engine/source_config.h"

namespace vantor {

// 1 up to the minimum distance, 1/√(1 + x²) with x the distance beyond it, constant past the maximum;
// 1 everywhere when the minimum exceeds the maximum.
float DefaultDistanceAttenuation(float distance, float minimumDistance, float maximumDistance);

// |a·cos + (1 − a)|^max(order, 1e-7), a = alpha clamped to 0..1, cos the angle between front and
// direction (from the source toward the receiver, any length). 1 for a direction shorter than 1e-6 or
// an alpha below the float epsilon: alpha 0 is omnidirectional, 0.5 a cardioid, 1 a figure of eight.
float ComputeDirectivity(float alpha, float order, const float front[3], const float direction[3]);

// Per band 4·e / r².
std::array<float, 4> ComputeSourceBandEnergy(const float energy[4], float radius);

struct Sphere {
  float centre[3];
  float radius;
};

// One emitter: a double-buffered pose, its per-band emitted energy and the scalars the renderers read
// on every block.
//
// Threads: pose writers and setters on one control thread at a time; every getter on any thread (the
// audio thread and the room integrator's threads included). Nothing allocates, locks or waits; each
// scalar is read and written whole, and no ordering between two scalars is relied on.
class SoundSource {
 public:
  virtual ~SoundSource();
  SoundSource(const SoundSource&) = delete;
  SoundSource& operator=(const SoundSource&) = delete;

  // Audio thread: no allocation, no lock, no wait.
  virtual void SetPosition(float x, float y, float z);
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetPose(const float position[3], const float front[3], const float up[3]);
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetOrientation(std::array<float, 3> position, std::array<float, 3> front, std::array<float, 3> up);
  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetPosition(float out[3]) const;
  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetFront(float out[3]) const;
  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetUp(float out[3]) const;
  // The energy emitted toward direction; scaled false undoes the 4 / r² of the band energies.
  virtual float* GetEmittedEnergy(float out[4], const float direction[3], bool scaled) const = 0;
  // Whether the ray meets the source's sphere within its far limit; distance and energy may be null.
  virtual bool IntersectRay(const Ray& ray, float* distance, float energy[4]) const = 0;
  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetBandEnergy(float out[4]) const;

  // A copy of the current pose.
  // Audio thread: no allocation, no lock, no wait.
  Eigen::Matrix4f GetTransform() const;

  int GetId() const { return id_; }
  // The host's values are kept as given and heard within their range: a size below 0 (or NaN) as 0, a
  // point source; a minimum distance below 0 (or NaN) as 0; a maximum below the minimum (or NaN) as the
  // minimum, so a law always gets an ordered range whichever of the two the host set first.
  // Audio thread: no allocation, no lock, no wait.
  float GetSize() const { return AtLeast(size_.load(std::memory_order_relaxed), 0.0f); }
  void SetSize(float size) { size_.exchange(size); }
  // Audio thread: no allocation, no lock, no wait.
  float GetGain() const { return gain_.load(std::memory_order_relaxed); }
  void SetGain(float gain) { gain_.exchange(gain); }
  // Audio thread: no allocation, no lock, no wait.
  float GetRoomGain() const { return roomGain_.load(std::memory_order_relaxed); }
  void SetRoomGain(float roomGain) { roomGain_.exchange(roomGain); }
  // Audio thread: no allocation, no lock, no wait.
  float GetMinDistance() const { return AtLeast(minDistance_.load(std::memory_order_relaxed), 0.0f); }
  void SetMinDistance(float distance) { minDistance_.store(distance, std::memory_order_relaxed); }
  // Audio thread: no allocation, no lock, no wait.
  float GetMaxDistance() const { return AtLeast(maxDistance_.load(std::memory_order_relaxed), GetMinDistance()); }
  void SetMaxDistance(float distance) { maxDistance_.store(distance, std::memory_order_relaxed); }
  // Audio thread: no allocation, no lock, no wait.
  AttenuationFunction GetDirectAttenuation() const { return directAttenuation_.load(std::memory_order_relaxed); }
  void SetDirectAttenuation(AttenuationFunction function) { directAttenuation_.store(function, std::memory_order_relaxed); }
  // Audio thread: no allocation, no lock, no wait.
  AttenuationFunction GetReflectionAttenuation() const {
    return reflectionAttenuation_.load(std::memory_order_relaxed);
  }
  void SetReflectionAttenuation(AttenuationFunction function) {
    reflectionAttenuation_.store(function, std::memory_order_relaxed);
  }

 protected:
  // A negative id takes the next value of a process-wide counter. The pose starts as the identity and is
  // then set from position, front and up.
  SoundSource(const float position[3], const float front[3], const float up[3], const float energy[4],
              float radius, int id, float size, float gain, float roomGain);

 private:
  // value, or floor when value lies below it or is NaN.
  static float AtLeast(float value, float floor) { return value >= floor ? value : floor; }

  SequencedDoubleBuffer<PoseStorage> pose_;
  std::array<float, 4> bandEnergy_;
  std::atomic<float> size_;
  std::atomic<float> gain_;
  std::atomic<float> roomGain_;
  int id_;
  std::atomic<float> minDistance_{0.25f};
  std::atomic<float> maxDistance_{250.0f};
  std::atomic<AttenuationFunction> directAttenuation_{DefaultDistanceAttenuation};
  std::atomic<AttenuationFunction> reflectionAttenuation_{DefaultDistanceAttenuation};
};

// A source that emits equally in all directions; also a sphere that rays can hit, whose centre follows
// the source's position.
//
// Threads: as SoundSource. The sphere's centre is atomic words too, so a ray test on one thread while
// the control thread moves the source reads one whole position.
class OmniSoundSource : public SoundSource {
 public:
  // A negative id takes the next value of a process-wide counter; radius must be positive (the
  // contexts never pass less than 0.1).
  OmniSoundSource(const float position[3], const float front[3], const float up[3], const float energy[4],
                  float radius, int id, float size, float gain, float roomGain);

  // Audio thread: no allocation, no lock, no wait.
  void SetPosition(float x, float y, float z) override;
  // Audio thread: no allocation, no lock, no wait.
  void SetPose(const float position[3], const float front[3], const float up[3]) override;
  // Audio thread: no allocation, no lock, no wait.
  void SetOrientation(std::array<float, 3> position, std::array<float, 3> front, std::array<float, 3> up) override;
  // Audio thread: no allocation, no lock, no wait.
  float* GetEmittedEnergy(float out[4], const float direction[3], bool scaled) const override;
  // Audio thread: no allocation, no lock, no wait.
  bool IntersectRay(const Ray& ray, float* distance, float energy[4]) const override;

  // The sphere as it stands: centre at the current position.
  // Audio thread: no allocation, no lock, no wait.
  Sphere GetSphere() const;

 private:
  void MoveSphereToPosition();

  SequencedDoubleBuffer<std::array<float, 3>> centre_;
  float radius_;
  float inverseScale_;  // 4 / r², undoes the scaling of the band energies
};

// The source every context creates: an omnidirectional source with a directivity pattern.
class DirectiveSoundSource : public OmniSoundSource {
 public:
  DirectiveSoundSource(const float position[3], const float front[3], const float up[3], const float energy[4],
                       float radius, int id, float size, float gain, float roomGain);

  // Audio thread: no allocation, no lock, no wait.
  float* GetEmittedEnergy(float out[4], const float direction[3], bool scaled) const override;
  // On a hit, the energies are weighted by the pattern toward the ray's origin.
  // Audio thread: no allocation, no lock, no wait.
  bool IntersectRay(const Ray& ray, float* distance, float energy[4]) const override;

  // The pattern's gain toward direction, with the current front.
  // Audio thread: no allocation, no lock, no wait.
  float Directivity(const float direction[3]) const;

  // Audio thread: no allocation, no lock, no wait.
  float GetDirectivityAlpha() const { return directivityAlpha_.load(std::memory_order_relaxed); }
  void SetDirectivityAlpha(float alpha) { directivityAlpha_.store(alpha, std::memory_order_relaxed); }
  // Audio thread: no allocation, no lock, no wait.
  float GetDirectivityOrder() const { return directivityOrder_.load(std::memory_order_relaxed); }
  void SetDirectivityOrder(float order) { directivityOrder_.store(order, std::memory_order_relaxed); }

 private:
  std::atomic<float> directivityAlpha_{0.0f};
  std::atomic<float> directivityOrder_{1.0f};
};

}  // namespace vantor
