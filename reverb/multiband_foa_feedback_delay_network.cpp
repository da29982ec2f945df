/*
 * Turns a four-channel send into a four-channel late reverb whose decay is set separately for 2 to
 * 4 frequency bands. In ProcessFOA each block is mixed across the channels, diffused, split into
 * bands, run through one 16-line network per band, summed over the bands, stripped of DC and mixed
 * again. The setters only publish decays to the networks, which adopt them when they next process
 * a block. Work happens in member buffers, and the output is written last.
 */
#include "reverb/multiband_foa_feedback_delay_network.h"

#include <algorithm>
#include <stdexcept>

#include "dsp/filter_bank.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr std::size_t kChannels = MultibandFOAFeedbackDelayNetwork::kNumChannels;
// Input on channel 0 reaches every line at half its amplitude through the first mix (a quarter of its
// energy); the lines' energy, gathered into four channels, leaves the orthogonal second mix spread evenly
// over the four: each carries 1/16 of the loop energy.
constexpr double kChannelShare = 0.25 / static_cast<double>(kChannels);
// Rows are mutually orthogonal and the table is symmetric, so scaled by 0.5 it preserves energy
// and is its own inverse.
constexpr float kHadamardSigns[kChannels][kChannels] = {
    {1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, -1.0f, -1.0f}, {1.0f, -1.0f, 1.0f, -1.0f}, {1.0f, -1.0f, -1.0f, 1.0f}};

std::size_t CheckedBandCount(std::size_t numBands) {
  if (numBands < 2 || numBands > kReverbMaxBands) {
    throw std::invalid_argument("MultibandFOAFeedbackDelayNetwork needs 2 to 4 bands");
  }
  return numBands;
}


}  // namespace

// Channels are planar, channel c at offset c * n. The output is zeroed before the input is read,
// so the two must not overlap. An input of 1 on channel 0 alone gives 0.5 on all four outputs:
// energy 4 * 0.25 = 1.
void MixHadamard4(const float* in, std::size_t n, float* out) {
  std::fill(out, out + kChannels * n, 0.0f);
  for (std::size_t r = 0; r < kChannels; ++r) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      VectorScaleAccumulate(n, 0.5f * kHadamardSigns[r][c], in + c * n, out + r * n);
    }
  }
}

MultibandFOAFeedbackDelayNetwork::MultibandFOAFeedbackDelayNetwork(std::uint32_t sampleRate, std::size_t blockSize,
                                                                   std::size_t numBands, const float* initialTimes)
    : numBands_(CheckedBandCount(numBands)),
      blockSize_(blockSize),
      splitBuffer_(kChannels * numBands * blockSize, 0.0f),
      cores_(MakeBandNetworks(sampleRate, numBands, initialTimes)),
      work_(kChannels * blockSize, 0.0f) {
  diffusers_.reserve(kChannels);
  for (std::size_t c = 0; c < kChannels; ++c) {
    // Only one of the two splitter lists is ever filled, and SplitChannels tells which by testing
    // whether the four-band one is empty.
    if (numBands == BatchedFilterBank4Bands::kNumBands) {
      fourBandSplitters_.emplace_back(sampleRate, blockSize, kReverbBandCentres);
    } else {
      splitters_.push_back(std::make_shared<FilterBank>(sampleRate, blockSize, numBands, kReverbBandCentres));
    }
    diffusers_.push_back(std::make_unique<DiffuserCascade>(sampleRate, blockSize));
  }
}

MultibandFOAFeedbackDelayNetwork::~MultibandFOAFeedbackDelayNetwork() = default;

void MultibandFOAFeedbackDelayNetwork::SetReverbTimes(const float* reverbTimes) {
  for (std::size_t b = 0; b < numBands_; ++b) cores_[b]->SetReverbTime(reverbTimes[b]);
}

// With a share of 1/16, each band's input gain comes to 4 * sqrt(energyGain / LoopEnergy).
void MultibandFOAFeedbackDelayNetwork::SetLateField(const float* reverbTimes, const float* energyGains, float firstPassSeconds) {
  for (std::size_t b = 0; b < numBands_; ++b) {
    cores_[b]->SetDecay(reverbTimes[b], firstPassSeconds, LateInputGain(reverbTimes[b], firstPassSeconds, energyGains[b], kChannelShare));
  }
}

void MultibandFOAFeedbackDelayNetwork::Process(const float*, std::size_t, float*, float*) {}

void MultibandFOAFeedbackDelayNetwork::SplitChannels(const float* const diffused[kChannels]) {
  // Each channel owns numBands_ * blockSize_ consecutive samples: with 4 bands of 256 samples,
  // channel 2 starts at 2048.
  float* const bands[kChannels] = {splitBuffer_.data(), splitBuffer_.data() + numBands_ * blockSize_,
                                   splitBuffer_.data() + 2 * numBands_ * blockSize_,
                                   splitBuffer_.data() + 3 * numBands_ * blockSize_};
  if (!fourBandSplitters_.empty()) {
    BatchedFilterBank4Bands* const banks[kChannels] = {&fourBandSplitters_[0], &fourBandSplitters_[1],
                                                       &fourBandSplitters_[2], &fourBandSplitters_[3]};
    BatchedFilterBank4Bands::ProcessBatch(kChannels, banks, diffused, bands);
    return;
  }
  for (std::size_t c = 0; c < kChannels; ++c) splitters_[c]->Process(diffused[c], bands[c]);
}

void MultibandFOAFeedbackDelayNetwork::ProcessFOA(const float* in, std::size_t n, float* out) {
  // The splitters take no length, so only full blocks can run; another size gives silence and
  // changes no state.
  if (n != blockSize_) {
    std::fill(out, out + kChannels * n, 0.0f);
    return;
  }
  const ScopedFlushDenormals flush;
  MixHadamard4(in, n, work_.data());
  // As in the mono reverb: a fault in the input or in a recursive state restarts the reverb from rest,
  // silent for this block, instead of staying in the networks for good.
  bool faulty = false;
  // Each pointer stays valid until its own cascade runs again, so one cascade per channel lets all
  // four be held together.
  const float* diffused[kChannels];
  for (std::size_t c = 0; c < kChannels; ++c) {
    diffused[c] = diffusers_[c]->Process(work_.data() + c * n, n);
    faulty = faulty || !VectorAllFinite(n, diffused[c]);
  }
  SplitChannels(diffused);
  if (!faulty) {
    for (std::size_t b = 0; b < numBands_; ++b) {
      const float* const bands[kChannels] = {Band(0, b), Band(1, b), Band(2, b), Band(3, b)};
      // The first band overwrites the work buffer and later ones add to it. Reusing it is possible
      // because the bands now live in the split buffer.
      cores_[b]->ProcessBlockFOA(bands, n, work_.data(), b > 0);
    }
    float* const channels[kChannels] = {work_.data(), work_.data() + n, work_.data() + 2 * n, work_.data() + 3 * n};
    DcBlocker::ProcessChannels(dcBlockers_, kChannels, channels, n);
    faulty = !VectorAllFinite(kChannels * n, work_.data());
  }
  if (faulty) {
    Restart();
    std::fill(out, out + kChannels * n, 0.0f);
    return;
  }
  MixHadamard4(work_.data(), n, out);
}

// Clearing the lines keeps their gains and any glide, so the decay times survive a restart.
void MultibandFOAFeedbackDelayNetwork::Restart() {
  for (const std::unique_ptr<DiffuserCascade>& cascade : diffusers_) cascade->Clear();
  for (const std::unique_ptr<FeedbackDelayNetworkCore>& core : cores_) core->ClearLines();
  for (DcBlocker& blocker : dcBlockers_) blocker.Clear();
}

}  // namespace vantor
