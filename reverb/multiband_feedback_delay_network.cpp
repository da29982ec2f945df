#include "reverb/multiband_feedback_delay_network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr std::size_t kMinBands = 2;
// Each ear sums 8 of the 16 lines, every one of which the send enters.
constexpr double kEarShare = 0.5;

double CrossoverFrequency(std::size_t k) { return std::sqrt(kReverbBandCentres[k] * kReverbBandCentres[k + 1]); }

std::size_t CheckedBandCount(std::size_t numBands) {
  if (numBands < kMinBands || numBands > kReverbMaxBands) {
    throw std::invalid_argument("MultibandFeedbackDelayNetwork needs 2 to 4 bands");
  }
  return numBands;
}

void AppendCrossover(std::vector<IIRFilter>& filters, std::uint32_t sampleRate, std::size_t k) {
  filters.emplace_back(static_cast<int>(sampleRate), kLpLr4, CrossoverFrequency(k));
  filters.emplace_back(static_cast<int>(sampleRate), kHpLr4, CrossoverFrequency(k));
}

}  // namespace

MultibandFeedbackDelayNetwork::MultibandFeedbackDelayNetwork(std::uint32_t sampleRate, std::size_t blockSize,
                                                             std::size_t numBands, const float* initialTimes)
    : numBands_(CheckedBandCount(numBands)),
      blockSize_(blockSize),
      bandBuffers_(numBands, AlignedFloatVector(blockSize, 0.0f)),
      scratchLow_(blockSize, 0.0f),
      scratchHigh_(blockSize, 0.0f),
      cores_(MakeBandNetworks(sampleRate, numBands, initialTimes)),
      diffusers_(sampleRate, blockSize) {
  for (std::size_t k = 0; k + 1 < numBands_; ++k) AppendCrossover(crossovers_, sampleRate, k);
  for (std::size_t b = 0; b + 2 < numBands_; ++b) {
    compensation_.emplace_back();
    for (std::size_t j = b + 1; j + 1 < numBands_; ++j) AppendCrossover(compensation_.back(), sampleRate, j);
  }
}

MultibandFeedbackDelayNetwork::~MultibandFeedbackDelayNetwork() = default;

void MultibandFeedbackDelayNetwork::SetReverbTimes(const float* reverbTimes) {
  for (std::size_t b = 0; b < numBands_; ++b) cores_[b]->SetReverbTime(reverbTimes[b]);
}

void MultibandFeedbackDelayNetwork::SetLateField(const float* reverbTimes, const float* energyGains, float firstPassSeconds) {
  for (std::size_t b = 0; b < numBands_; ++b) {
    cores_[b]->SetDecay(reverbTimes[b], firstPassSeconds, LateInputGain(reverbTimes[b], firstPassSeconds, energyGains[b], kEarShare));
  }
}

void MultibandFeedbackDelayNetwork::SplitBands(const float* in, std::size_t n, std::vector<AlignedFloatVector>& bands) {
  if (n > blockSize_ || bands.size() < numBands_) return;
  crossovers_[0].Process(in, bands[0].data(), n);
  crossovers_[1].Process(in, bands[1].data(), n);
  for (std::size_t k = 1; k + 1 < numBands_; ++k) {
    crossovers_[2 * k + 1].Process(bands[k].data(), bands[k + 1].data(), n);
    crossovers_[2 * k].Process(bands[k].data(), bands[k].data(), n);
  }
  // A lower band has not passed the higher crossovers; their low-pass plus high-pass is the allpass that
  // gives it the same phase as the bands above.
  for (std::size_t b = 0; b < compensation_.size(); ++b) {
    std::vector<IIRFilter>& pairs = compensation_[b];
    for (std::size_t p = 0; p < pairs.size(); p += 2) {
      pairs[p].Process(bands[b].data(), scratchLow_.data(), n);
      pairs[p + 1].Process(bands[b].data(), scratchHigh_.data(), n);
      VectorAdd(n, scratchLow_.data(), scratchHigh_.data(), bands[b].data());
    }
  }
}

void MultibandFeedbackDelayNetwork::Process(const float* in, std::size_t n, float* outLeft, float* outRight) {
  if (n > blockSize_) {
    std::fill(outLeft, outLeft + n, 0.0f);
    std::fill(outRight, outRight + n, 0.0f);
    return;
  }
  const ScopedFlushDenormals flush;
  // A send that is not finite, or that overflowed in a recursive state, would stay in the network for
  // good: the reverb starts again from rest instead, silent for this block. Each allpass stage passes a
  // faulty input sample straight to its output, so one scan of the cascade's output finds a faulty send.
  const float* diffused = diffusers_.Process(in, n);
  const bool faulty = !VectorAllFinite(n, diffused);
  if (!faulty) {
    SplitBands(diffused, n, bandBuffers_);
    for (std::size_t b = 0; b < numBands_; ++b) {
      cores_[b]->ProcessBlock(bandBuffers_[b].data(), n, outLeft, outRight, b > 0);
    }
    float* const ears[2] = {outLeft, outRight};
    DcBlocker::ProcessChannels(dcEars_, 2, ears, n);
    MixEars(outLeft, outRight, n);
  }
  if (faulty || !VectorAllFinite(n, outLeft) || !VectorAllFinite(n, outRight)) {
    Restart();
    std::fill(outLeft, outLeft + n, 0.0f);
    std::fill(outRight, outRight + n, 0.0f);
  }
}

// Each ear hears all 16 lines of every band, the even-numbered ones alike in both ears and the
// odd-numbered ones in opposite signs: as dense a tail as the network makes, yet uncorrelated between the
// ears (the two sums are), at the same energy per ear.
void MultibandFeedbackDelayNetwork::MixEars(float* left, float* right, std::size_t n) {
  constexpr float kHalfPower = 0.70710678f;
  for (std::size_t i = 0; i < n; ++i) {
    const float even = left[i], odd = right[i];
    left[i] = kHalfPower * (even + odd);
    right[i] = kHalfPower * (even - odd);
  }
}

void MultibandFeedbackDelayNetwork::Restart() {
  diffusers_.Clear();
  for (IIRFilter& filter : crossovers_) filter.Reset();
  for (std::vector<IIRFilter>& pairs : compensation_) {
    for (IIRFilter& filter : pairs) filter.Reset();
  }
  for (const std::unique_ptr<FeedbackDelayNetworkCore>& core : cores_) core->ClearLines();
  for (DcBlocker& blocker : dcEars_) blocker.Clear();
}

void MultibandFeedbackDelayNetwork::ProcessFOA(const float*, std::size_t, float*) {}

}  // namespace vantor
