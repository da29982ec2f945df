#pragma once

#include <cstddef>

namespace vantor {

// Centres of the engine's four frequency bands, in band order; the late reverbs split at the geometric
// means of neighbouring centres.
inline constexpr std::size_t kReverbMaxBands = 4;
inline constexpr float kReverbBandCentres[kReverbMaxBands] = {1000.0f, 2000.0f, 4000.0f, 8000.0f};

// The engine's late reverberation. An implementation carries the one processing operation that fits its
// signal (mono in, stereo out; or first-order ambisonics in and out); its other one returns at once and
// writes nothing.
//
// Threads: SetReverbTimes on the control thread that updates the scene; Process and ProcessFOA on the
// audio thread. New times take effect at the start of the audio thread's next block.
class ArtificialReverb {
 public:
  virtual ~ArtificialReverb() = default;

  // One reverberation time in seconds per band, band 0 (1000 Hz) first; exactly as many values as the
  // reverb has bands are read.
  virtual void SetReverbTimes(const float* reverbTimes) = 0;
  // The late field of a room: per band the reverberation time and the energy that each output carries,
  // summed over the tail, per unit of input energy in that band (the mono reverb: each ear; the
  // first-order one: each of its four output channels, for input on channel 0); and the mean time
  // (seconds) after which an input first comes out, at most the lines' own lengths. Replaces what
  // SetReverbTimes set, and SetReverbTimes what this sets (it means unit input gain, whole lines).
  virtual void SetLateField(const float* reverbTimes, const float* energyGains, float firstPassSeconds) = 0;
  // n mono samples in, n samples written to each output.
  // Audio thread: no allocation, no lock, no wait.
  virtual void Process(const float* in, std::size_t n, float* outLeft, float* outRight) = 0;
  // Four planar channels of n samples in (channel c at in + c * n), the same layout out.
  // Audio thread: no allocation, no lock, no wait.
  virtual void ProcessFOA(const float* in, std::size_t n, float* out) = 0;
};

}  // namespace vantor
