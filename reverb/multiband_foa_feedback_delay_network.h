#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/audio_processing_unit.h"
#include "dsp/filter_bank.h"
#include "reverb/artificial_reverb.h"
#include "reverb/feedback_delay_network_core.h"

namespace vantor {

// out_r = sum over c of 0.5 H[r][c] in_c for the 4 x 4 Hadamard matrix H; 0.5 H is symmetric, orthogonal
// and its own inverse, so mixing twice returns the input. Four planar channels of n samples; out must not
// overlap in.
// Audio thread: no allocation, no lock, no wait.
void MixHadamard4(const float* in, std::size_t n, float* out);

// First-order ambisonics in and out: the four channels are mixed by a Hadamard matrix, each mixed channel
// is diffused and split into bands, every band runs through its own 16-line network (mixed channel c
// feeds and leaves lines c, c + 4, c + 8 and c + 12), DC is removed per channel and the channels are
// mixed back. The environmental-acoustics context feeds it the diffuse part of the wall reflections.
//
// Built without initial times it stays silent until the first SetReverbTimes has been adopted by a block.
class MultibandFOAFeedbackDelayNetwork : public ArtificialReverb {
 public:
  static constexpr std::size_t kNumChannels = 4;

  // numBands outside 2 to 4 is refused with std::invalid_argument (the context passes 4, which splits
  // the four channels side by side with the batched four-band bank); initialTimes holds numBands values
  // or is null (every band silent).
  MultibandFOAFeedbackDelayNetwork(std::uint32_t sampleRate, std::size_t blockSize, std::size_t numBands,
                                   const float* initialTimes);
  ~MultibandFOAFeedbackDelayNetwork() override;

  // Control thread.
  void SetReverbTimes(const float* reverbTimes) override;
  // Control thread.
  void SetLateField(const float* reverbTimes, const float* energyGains, float firstPassSeconds) override;
  // Does nothing on this first-order reverb.
  void Process(const float* in, std::size_t n, float* outLeft, float* outRight) override;
  // n must equal blockSize; any other length writes silence into out and changes no state. out is
  // overwritten and may be in, which is read only before out is written. A block whose input or output
  // is not finite comes out silent and leaves the reverb at rest.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessFOA(const float* in, std::size_t n, float* out) override;

  const FeedbackDelayNetworkCore& BandNetwork(std::size_t band) const { return *cores_[band]; }

 private:
  // Each diffused channel into its bands, channel c's at Band(c, 0).
  // Audio thread: no allocation, no lock, no wait.
  void SplitChannels(const float* const diffused[kNumChannels]);
  // Band b of channel c at Band(c, b).
  const float* Band(std::size_t channel, std::size_t band) const {
    return splitBuffer_.data() + (channel * numBands_ + band) * blockSize_;
  }
  // The diffusers, networks and DC blockers back at rest (the splitters restart on their own); the
  // reverberation times stay.
  // Audio thread: no allocation, no lock, no wait.
  void Restart();

  std::size_t numBands_;
  std::size_t blockSize_;
  AlignedFloatVector splitBuffer_;  // the bands of each channel, channel after channel
  // Four bands: one bank per channel, all four split in one pass. Other counts: one filter bank per
  // channel.
  std::vector<BatchedFilterBank4Bands> fourBandSplitters_;
  std::vector<std::shared_ptr<AudioProcessingUnitNonInPlace>> splitters_;
  std::vector<std::unique_ptr<FeedbackDelayNetworkCore>> cores_;
  DcBlocker dcBlockers_[kNumChannels];
  std::vector<std::unique_ptr<DiffuserCascade>> diffusers_;
  AlignedFloatVector work_;  // four planar channels
};

}  // namespace vantor
