#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/iir_filter.h"
#include "reverb/artificial_reverb.h"
#include "reverb/feedback_delay_network_core.h"

namespace vantor {

// Mono send in, stereo out: the send is diffused, split into 2 to 4 bands by Linkwitz-Riley crossovers
// whose phase is matched across bands, each band runs through its own 16-line network with the band's
// reverberation time, and the bands are summed. With E and O the sums of every network's even- and
// odd-numbered lines (DC removed from both), the left ear gets (E + O) / √2 and the right ear (E − O) / √2:
// each ear hears all the lines, and the ears stay uncorrelated.
//
// Built without initial times (as the environmental-acoustics context does) it stays silent until the
// first SetReverbTimes has been adopted by a block.
class MultibandFeedbackDelayNetwork : public ArtificialReverb {
 public:
  // numBands outside 2 to 4 is refused with std::invalid_argument; initialTimes holds numBands values
  // or is null (every band silent).
  MultibandFeedbackDelayNetwork(std::uint32_t sampleRate, std::size_t blockSize, std::size_t numBands,
                                const float* initialTimes);
  ~MultibandFeedbackDelayNetwork() override;

  // Control thread.
  void SetReverbTimes(const float* reverbTimes) override;
  // Control thread.
  void SetLateField(const float* reverbTimes, const float* energyGains, float firstPassSeconds) override;
  // in is only read (it may be one of the outputs); both outputs are overwritten. A block longer than
  // blockSize is not processed: both outputs are written with silence and no state changes. A block whose
  // input or output is not finite comes out silent and leaves the reverb at rest.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, std::size_t n, float* outLeft, float* outRight) override;
  // Does nothing on this mono reverb.
  void ProcessFOA(const float* in, std::size_t n, float* out) override;

  // Splits n samples into the bands, band b into bands[b] (numBands buffers of at least n samples).
  // Every band passes the same crossover phase responses, so the sum of the bands is an allpass copy of
  // in. More than blockSize samples, or fewer buffers than bands, are not split and leave bands as they
  // were.
  // Audio thread: no allocation, no lock, no wait.
  void SplitBands(const float* in, std::size_t n, std::vector<AlignedFloatVector>& bands);

  std::size_t NumBands() const { return numBands_; }
  std::size_t BlockSize() const { return blockSize_; }

 private:
  // Every recursive state back at rest; the reverberation times stay.
  // Audio thread: no allocation, no lock, no wait.
  void Restart();
  // Turns the even and odd sums into the two ears.
  // Audio thread: no allocation, no lock, no wait.
  static void MixEars(float* left, float* right, std::size_t n);

  std::size_t numBands_;
  std::size_t blockSize_;
  std::vector<AlignedFloatVector> bandBuffers_;
  std::vector<IIRFilter> crossovers_;                 // low-pass k, high-pass k, ...
  std::vector<std::vector<IIRFilter>> compensation_;  // list b: (low-pass j, high-pass j), j = b+1 ..
  AlignedFloatVector scratchLow_;
  AlignedFloatVector scratchHigh_;
  std::vector<std::unique_ptr<FeedbackDelayNetworkCore>> cores_;
  DcBlocker dcEars_[2];  // left, right
  DiffuserCascade diffusers_;
};

}  // namespace vantor
