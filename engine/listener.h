#pragma once

#include <Eigen/Core>

#include "dsp/sequenced_double_buffer.h"
#include "engine/pose.h"

namespace vantor {

// The head that hears the scene, one per context. Its pose is written by the host's control thread and
// read by the audio thread (and the room integrator's threads) through a sequence-checked double buffer,
// so a reader always gets one whole pose that some write published.
//
// Threads: the writers (SetPosition … SetPose) on one thread at a time; the readers on any thread.
// Neither side allocates, locks or waits.
class Listener {
 public:
  explicit Listener(const Eigen::Matrix4f& initialPose);
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Keeps the current orientation.
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetPosition(float x, float y, float z);
  // rotation: column-major 3×3 (side, up, front); keeps the position and the last row.
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetRotation(const float rotation[9]);
  // The rotation of MakeRotationFromFrontUp (identity for parallel vectors); keeps the position.
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetOrientation(const float front[3], const float up[3]);
  // Stores the sixteen floats unchanged, unchecked.
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetTransform(const float pose[16]);
  // Audio thread: no allocation, no lock, no wait.
  virtual void SetPose(const float position[3], const float front[3], const float up[3]);

  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetPosition(float out[3]) const;
  // Audio thread: no allocation, no lock, no wait.
  virtual float* GetFront(float out[3]) const;
  // The current rotation applied to direction; translation ignored.
  // Audio thread: no allocation, no lock, no wait.
  virtual float* RotateDirection(float out[3], const float direction[3]) const;
  // One gain per frequency band.
  virtual float* GetDirectivity(float out[4]) const = 0;

  // A copy of the current pose.
  // Audio thread: no allocation, no lock, no wait.
  Eigen::Matrix4f GetTransform() const;
  // 0 or 1: the entry that is current; alternates with every write.
  int CurrentIndex() const { return pose_.Index(); }

 private:
  SequencedDoubleBuffer<PoseStorage> pose_;
};

// A listener that hears equally in all directions.
class OmniListener : public Listener {
 public:
  explicit OmniListener(const Eigen::Matrix4f& initialPose = Eigen::Matrix4f::Identity());

  // Audio thread: no allocation, no lock, no wait.
  float* GetDirectivity(float out[4]) const override;
};

}  // namespace vantor
