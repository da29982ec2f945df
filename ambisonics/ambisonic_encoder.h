#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/delay_line.h"
#include "dsp/linear_ramp.h"

namespace vantor {

// Encodes one mono source block into an ambisonic bus of order N (ACN/SN3D) at a head-relative
// direction, with per-channel gain smoothing, spread and an optional propagation (Doppler) delay.
// Works in the engine frame (+x left, +y up, +z front).
//
// Threads: Process runs on the audio thread; SetDoppler may run on a control thread at the same time.
// The delay line and its block store are built on the control thread and kept for the encoder's life,
// so the audio thread never allocates or frees for Doppler and never sees storage vanish under it.
class AmbisonicEncoder {
 public:
  // Orders above 7 are encoded as order 7; a frame count below 1 counts as 1.
  AmbisonicEncoder(std::uint32_t order, std::int32_t frames);
  AmbisonicEncoder(const AmbisonicEncoder&) = delete;
  AmbisonicEncoder& operator=(const AmbisonicEncoder&) = delete;
  ~AmbisonicEncoder();

  // Adds the encoded block into out (channel-major, channel c at out + c·frames). Only the first
  // min(channels, (N+1)²) channels are written. A call longer than the construction frame count is
  // encoded in consecutive pieces of at most that count, so nothing grows on the audio thread.
  // direction is the unnormalised source position relative to the head; its length is the distance.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, float* out, std::int32_t channels, std::int32_t frames,
               const float direction[3], float gain, float spreadDegrees);

  // Control thread. Doppler is on only while enable is true and sampleRate > 0. Switching on takes the
  // first target delay at once; later changes of distance glide.
  void SetDoppler(bool enable, std::int32_t sampleRate);

  std::uint32_t GetOrder() const { return order; }
  std::int32_t GetNumChannels() const { return numChannels; }
  std::int32_t GetNumFrames() const { return numFrames; }
  bool IsDopplerEnabled() const { return dopplerEnabled.load(std::memory_order_acquire) != 0; }

 private:
  // Everything the audio thread needs for one sample rate's Doppler delay, built aside and published whole.
  struct DopplerState {
    DopplerState(std::int32_t rate, std::int32_t frames);
    std::int32_t sampleRate;
    DelayLine<float, float> delayLine;
    std::vector<float> delayedBlock;
    // Set by each switch-on (and at birth); the audio thread clears it when it takes the first target
    // delay at once. Kept with the line it concerns, so it can never be applied to another one.
    std::atomic<bool> restart{true};
  };

  void EncodePiece(const float* in, float* out, std::int32_t channels, std::int32_t frames,
                   std::int32_t channelStride, const float direction[3], float gain, float spreadDegrees);
  const float* DelayPiece(const float* in, std::int32_t frames, const float direction[3]);

  std::uint32_t order;
  std::int32_t numChannels;
  std::int32_t numFrames;
  std::vector<float> rampBuffer;
  std::vector<float> coefficients;
  std::vector<LinearRamp> gainRamps;

  std::atomic<std::int32_t> dopplerEnabled{0};
  std::atomic<DopplerState*> dopplerState{nullptr};
  // Control thread only: owns every state ever published, freed with the encoder.
  std::vector<std::unique_ptr<DopplerState>> dopplerStates;
};

}  // namespace vantor
