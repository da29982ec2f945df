#include "ambisonics/ambisonic_encoder.h"

#include <algorithm>
#include <cmath>

#include "ambisonics/spherical_harmonics.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr float kSpeedOfSound = 343.0f;

float Length(const float direction[3]) {
  return std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
}

}  // namespace

AmbisonicEncoder::DopplerState::DopplerState(std::int32_t rate, std::int32_t frames)
    : sampleRate(rate),
      delayLine(std::ceil(static_cast<float>(rate)), 0.0f),
      delayedBlock(static_cast<std::size_t>(frames), 0.0f) {}

AmbisonicEncoder::AmbisonicEncoder(std::uint32_t order, std::int32_t frames)
    : order(std::min<std::uint32_t>(order, kMaxAmbisonicOrder)),
      numChannels(AmbisonicChannelCounts[this->order]),
      numFrames(std::max(frames, 1)),
      coefficients(static_cast<std::size_t>(numChannels), 0.0f),
      gainRamps(static_cast<std::size_t>(numChannels)),
      segments(static_cast<std::size_t>(numChannels)) {}

AmbisonicEncoder::~AmbisonicEncoder() = default;

void AmbisonicEncoder::SetDoppler(bool enable, std::int32_t sampleRate) {
  const bool requested = enable && sampleRate > 0;
  if (!requested) {
    dopplerEnabled.store(0, std::memory_order_release);
    return;
  }
  if (dopplerEnabled.load(std::memory_order_acquire) != 0) return;
  DopplerState* state = dopplerState.load(std::memory_order_acquire);
  if (state == nullptr || state->sampleRate != sampleRate) {
    // A block still running on the audio thread may hold the previous state: it stays alive in
    // dopplerStates until the encoder itself goes.
    dopplerStates.push_back(std::make_unique<DopplerState>(sampleRate, numFrames));
    dopplerState.store(dopplerStates.back().get(), std::memory_order_release);
  } else {
    state->restart.store(true, std::memory_order_release);
  }
  dopplerEnabled.store(1, std::memory_order_release);
}

// Only the very first block starts at the true delay; a line switched on under a playing source starts
// at 0, the delay the source was heard with, and glides from there no faster than the line lets a delay
// rise, so it never reads from before it started.
// Audio thread: no allocation, no lock, no wait.
const float* AmbisonicEncoder::DelayPiece(const float* in, std::int32_t frames, const float direction[3]) {
  if (dopplerEnabled.load(std::memory_order_acquire) == 0) return in;
  DopplerState& state = *dopplerState.load(std::memory_order_acquire);
  const float delay = Length(direction) / kSpeedOfSound * static_cast<float>(state.sampleRate);
  DelayLine<float, float>& line = state.delayLine;
  if (state.restart.exchange(false, std::memory_order_acq_rel)) line.Restart(playing ? 0.0f : delay);
  line.SetDelay(delay);
  line.Process(in, state.delayedBlock.data(), frames);
  return state.delayedBlock.data();
}

// Audio thread: no allocation, no lock, no wait.
const float* AmbisonicEncoder::PrepareBlock(const float* in, std::int32_t frames, const float direction[3],
                                            float gain, float spreadDegrees, RampSegment* out) {
  const float* signal = DelayPiece(in, frames, direction);
  playing = true;

  // The ambisonic frame is (front, left, up); the engine's is (left, up, front).
  float unit[3] = {direction[0], direction[1], direction[2]};
  const float length = Length(direction);
  if (length > 0.0f) {
    for (float& component : unit) component /= length;
  }
  ComputeSphericalHarmonics(static_cast<int>(order), unit[2], unit[0], unit[1], coefficients.data(),
                            spreadDegrees, true, true);
  gainRamps.Advance(coefficients.data(), gain, frames, out);
  return signal;
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicEncoder::Process(const float* in, float* out, std::int32_t channels, std::int32_t frames,
                               const float direction[3], float gain, float spreadDegrees) {
  const auto written = static_cast<std::size_t>(std::max(std::min(channels, numChannels), 0));
  for (std::int32_t start = 0; start < frames; start += numFrames) {
    const std::int32_t piece = std::min(numFrames, frames - start);
    const float* signal = PrepareBlock(in + start, piece, direction, gain, spreadDegrees, segments.data());
    AccumulateRampedChannels(segments.data(), written, signal, 0, static_cast<std::size_t>(piece), out + start,
                             static_cast<std::size_t>(frames));
  }
}

}  // namespace vantor
