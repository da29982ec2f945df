#include "ambisonics/ambisonic_encoder.h"

#include <algorithm>
#include <cmath>

#include "ambisonics/spherical_harmonics.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr float kSpeedOfSound = 343.0f;
constexpr std::uint32_t kGainRampMode = 0;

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
      rampBuffer(static_cast<std::size_t>(numFrames), 0.0f),
      coefficients(static_cast<std::size_t>(numChannels), 0.0f),
      gainRamps(static_cast<std::size_t>(numChannels), LinearRamp(kGainRampMode)) {}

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

// Audio thread: no allocation, no lock, no wait.
const float* AmbisonicEncoder::DelayPiece(const float* in, std::int32_t frames, const float direction[3]) {
  if (dopplerEnabled.load(std::memory_order_acquire) == 0) return in;
  DopplerState& state = *dopplerState.load(std::memory_order_acquire);
  const float delay = Length(direction) / kSpeedOfSound * static_cast<float>(state.sampleRate);
  if (state.restart.exchange(false, std::memory_order_acq_rel)) {
    state.delayLine.Restart(delay);
  } else {
    state.delayLine.SetDelay(delay);
  }
  state.delayLine.Process(in, state.delayedBlock.data(), frames);
  return state.delayedBlock.data();
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicEncoder::EncodePiece(const float* in, float* out, std::int32_t channels, std::int32_t frames,
                                   std::int32_t channelStride, const float direction[3], float gain,
                                   float spreadDegrees) {
  const float* signal = DelayPiece(in, frames, direction);

  // The ambisonic frame is (front, left, up); the engine's is (left, up, front).
  float unit[3] = {direction[0], direction[1], direction[2]};
  const float length = Length(direction);
  if (length > 0.0f) {
    for (float& component : unit) component /= length;
  }
  ComputeSphericalHarmonics(static_cast<int>(order), unit[2], unit[0], unit[1], coefficients.data(),
                            spreadDegrees, true, true);

  const std::int32_t written = std::min(channels, numChannels);
  for (std::int32_t c = 0; c < written; ++c) {
    LinearRamp& ramp = gainRamps[static_cast<std::size_t>(c)];
    ramp.scale = gain;
    ramp.SetTarget(coefficients[static_cast<std::size_t>(c)], false);
    float* channelOut = out + static_cast<std::ptrdiff_t>(c) * channelStride;
    const auto count = static_cast<std::size_t>(frames);
    if (ramp.GenerateAndPad(rampBuffer.data(), frames, ramp.target) > 0) {
      VectorMultiplyAccumulate(count, rampBuffer.data(), signal, channelOut);
    } else {
      VectorScaleAccumulate(count, ramp.target, signal, channelOut);
    }
  }
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicEncoder::Process(const float* in, float* out, std::int32_t channels, std::int32_t frames,
                               const float direction[3], float gain, float spreadDegrees) {
  for (std::int32_t start = 0; start < frames; start += numFrames) {
    const std::int32_t piece = std::min(numFrames, frames - start);
    EncodePiece(in + start, out + start, channels, piece, frames, direction, gain, spreadDegrees);
  }
}

}  // namespace vantor
