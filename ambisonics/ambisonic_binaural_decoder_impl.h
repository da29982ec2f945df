#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ambisonics/spherical_harmonic_hrir.h"
#include "dsp/fft_manager.h"
#include "dsp/static_convolver.h"

namespace vantor {

// Turns one ambisonic bus into two ear signals.
class AmbisonicBinauralDecoder {
 public:
  virtual ~AmbisonicBinauralDecoder() = default;
  virtual void ProcessChannel(const float* in, std::size_t frames, std::size_t channel, float* const* out,
                              int numOutputChannels) = 0;
  virtual void Process(const float* const* in, std::size_t frames, float* const* out, bool accumulate) = 0;
  virtual void ProcessContiguous(const float* in, std::size_t frames, float* const* out, bool accumulate) = 0;
  virtual void ProcessContiguousInterleaved(const float* in, std::size_t frames, float* out, bool accumulate) = 0;
  virtual bool LoadHrir(std::size_t order, const char* path, bool alreadyN3D) = 0;
};

// Decodes a bus of order N ((N+1)² ACN channels) by convolving every channel with the SH-HRIR of the same
// index: left = the sum, right = the same sum with the channels of negative degree m negated. The bus
// operations sum in the frequency domain: one forward transform per channel, the products gathered into
// two spectra (m ≥ 0 and m < 0), two backward transforms per block; left = their sum, right = their
// difference. That is the per-channel convolution and sum, at about half the cost.
//
// Threads: no lock anywhere. Processing calls of one decoder never run concurrently with each other or
// with LoadHrir, which rebuilds the convolvers in place; different decoders are independent. The bus
// operations and ProcessChannel keep separate overlap tails, so one decoder is driven by one of the two.
class AmbisonicBinauralDecoderImpl : public AmbisonicBinauralDecoder {
 public:
  // Loads hrirPath when given (with alreadyN3D as the path was first loaded with), else, or when it does
  // not load, the built-in set of order. framesPerBuffer from 1 to 2^30 (else std::invalid_argument).
  // Orders outside 1..7, and engine rates the built-in set cannot be converted to, have no set: silence.
  AmbisonicBinauralDecoderImpl(std::size_t sampleRate, std::size_t framesPerBuffer, std::size_t order,
                               const char* hrirPath, bool alreadyN3D = true);

  // Convolves one channel and adds it into out: with two or more outputs into both by the sign rule,
  // with one into out[0] only. A channel the decoder has no convolver for adds nothing.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessChannel(const float* in, std::size_t frames, std::size_t channel, float* const* out,
                      int numOutputChannels) override;
  // in: one pointer per ACN channel; out[0] left, out[1] right. Without accumulate the outputs are
  // overwritten. Every processing call needs frames equal to framesPerBuffer; a block of another size
  // is not decoded (silence: nothing added, outputs cleared when not accumulating) and leaves the state.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* const* in, std::size_t frames, float* const* out, bool accumulate) override;
  // in: one channel-major block, channel c at in + c × frames.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessContiguous(const float* in, std::size_t frames, float* const* out, bool accumulate) override;
  // in as for ProcessContiguous; out: 2 × frames interleaved floats, left at even positions.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessContiguousInterleaved(const float* in, std::size_t frames, float* out, bool accumulate) override;
  // Replaces the set by the external set of order read from path. False, with set, convolvers and
  // history kept, for a null path, a file that does not load, a set with fewer channels than this
  // decoder's own order needs, or memory running out. True discards all convolution history.
  bool LoadHrir(std::size_t order, const char* path, bool alreadyN3D) override;

  const SphericalHarmonicHrir& GetHrir() const { return *hrir_; }

 private:
  // Everything that is replaced together when a set is loaded.
  struct Convolution {
    std::shared_ptr<FftManager> fftManager;
    std::vector<std::unique_ptr<StaticConvolver>> convolvers;
    // Output sums of the channels with m ≥ 0 and with m < 0.
    std::unique_ptr<OverlapAddBuffer> sameSign;
    std::unique_ptr<OverlapAddBuffer> flippedSign;
  };

  Convolution BuildConvolution(const SphericalHarmonicHrir& hrir) const;
  void Install(std::shared_ptr<SphericalHarmonicHrir> hrir);
  // Both sums of one block into sameSignBlock_ and flippedSignBlock_.
  template <typename ChannelInput>
  void DecodeBlock(ChannelInput input);
  template <typename ChannelInput>
  void DecodePlanar(std::size_t frames, ChannelInput input, float* const* out, bool accumulate);
  std::size_t ChannelsToDecode() const;

  std::size_t sampleRate_;
  std::size_t framesPerBuffer_;
  std::size_t order_;
  std::shared_ptr<SphericalHarmonicHrir> hrir_;
  Convolution convolution_;
  // Time-domain outputs of the two sums, and of one channel for ProcessChannel.
  std::vector<float> sameSignBlock_;
  std::vector<float> flippedSignBlock_;
  std::vector<float> scratch_;
};

}  // namespace vantor
