#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/delay_line.h"
#include "dsp/linear_ramp.h"

namespace vantor {

// Encodes one mono source block into an ambisonic bus of order N (ACN/SN3D) at a head-relative
// direction, with per-channel gain smoothing (each gain glides at 1/2048 per sample toward gain ×
// coefficient; the first block jumps), spread and an optional propagation (Doppler) delay.
// Works in the engine frame (+x left, +y up, +z front).
//
// Threads: Process and PrepareBlock run on the audio thread; SetDoppler may run on a control thread at
// the same time.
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

  // Everything of one block but the final accumulation, for an owner that adds many sources at once:
  // delays the block when Doppler is on, writes each channel's gain segment into segments
  // (GetNumChannels() of them) and moves the delay and the ramps on by frames, as Process does. Returns
  // the signal to weight by the segments: in itself, or the delayed block (valid until the next call).
  // frames must lie in 1..GetNumFrames().
  // Audio thread: no allocation, no lock, no wait.
  const float* PrepareBlock(const float* in, std::int32_t frames, const float direction[3], float gain,
                            float spreadDegrees, RampSegment* segments);

  // Control thread. Doppler is on only while enable is true and sampleRate > 0. Before the encoder's
  // first block, switching on takes the first target delay at once; on an encoder already playing, the
  // delay glides up from 0 (where it stood with Doppler off), so the sound carries on without a gap: the
  // line's rise limit (kLargestDelayRise) keeps the delay from growing faster than the signal it reads.
  // Later changes of distance glide.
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
    // Set by each switch-on (and at birth); the audio thread clears it when it starts the line afresh.
    // Kept with the line it concerns, so it can never be applied to another one.
    std::atomic<bool> restart{true};
  };

  const float* DelayPiece(const float* in, std::int32_t frames, const float direction[3]);

  std::uint32_t order;
  std::int32_t numChannels;
  std::int32_t numFrames;
  std::vector<float> coefficients;
  FixedRateRampSet gainRamps;
  // The direct path's segments (Process); audio thread only.
  std::vector<RampSegment> segments;
  // Whether a block has been encoded yet; audio thread only.
  bool playing = false;

  std::atomic<std::int32_t> dopplerEnabled{0};
  std::atomic<DopplerState*> dopplerState{nullptr};
  // Control thread only: owns every state ever published, freed with the encoder.
  std::vector<std::unique_ptr<DopplerState>> dopplerStates;
};

}  // namespace vantor
