/*
 * Turns ambisonic channels into left and right ear signals by convolving each with its own impulse
 * response from a spherical-harmonic set. The constructor and LoadHrir both go through Install,
 * which replaces convolvers, transform manager and output sums as one unit. The three bus calls
 * share DecodeBlock, which leaves two time-domain blocks in members, and a mixing helper then
 * forms the ears as their sum and difference. ProcessChannel bypasses those sums and adds one
 * convolved channel directly. Block size and order are fixed at construction, and the internal
 * blocks are sized from them.
 */
#include "ambisonics/ambisonic_binaural_decoder_impl.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr int kStereo = 2;

std::size_t ChannelsOfOrder(std::size_t order) { return (order + 1) * (order + 1); }

// ACN channel c has degree l = floor(√c) and m = c − l(l + 1); the right ear flips the channels with m < 0.
bool HasNegativeDegree(std::size_t channel) {
  // Channel 5 gives l = 2 and 5 < 6, so m = -1 and the channel is flipped; channel 6 gives m = 0
  // and is not. Channel counts are small enough for the float root of a perfect square to come out
  // exact, so floor does not drop a degree.
  const auto l = static_cast<std::size_t>(std::floor(std::sqrt(static_cast<float>(channel))));
  return channel < l * (l + 1);
}

// left = same + flipped, right = same − flipped.
void MixPlanar(std::size_t frames, const float* same, const float* flipped, float* left, float* right,
               bool accumulate) {
  if (accumulate) {
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] += same[i] + flipped[i];
      right[i] += same[i] - flipped[i];
    }
  } else {
    // With same = 0.5 and flipped = 0.2 the left ear gets 0.7 and the right 0.3. Both inputs are
    // read again after left is written, so the outputs must not overlap them.
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = same[i] + flipped[i];
      right[i] = same[i] - flipped[i];
    }
  }
}

void MixInterleaved(std::size_t frames, const float* same, const float* flipped, float* out, bool accumulate) {
  if (accumulate) {
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] += same[i] + flipped[i];
      out[2 * i + 1] += same[i] - flipped[i];
    }
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = same[i] + flipped[i];
      out[2 * i + 1] = same[i] - flipped[i];
    }
  }
}

}  // namespace

AmbisonicBinauralDecoderImpl::AmbisonicBinauralDecoderImpl(std::size_t sampleRate, std::size_t framesPerBuffer,
                                                           std::size_t order, const char* hrirPath,
                                                           bool alreadyN3D)
    : sampleRate_(sampleRate),
      framesPerBuffer_(framesPerBuffer),
      order_(order),
      sameSignBlock_(framesPerBuffer, 0.0f),
      flippedSignBlock_(framesPerBuffer, 0.0f),
      scratch_(framesPerBuffer, 0.0f) {
  // LoadHrir reads sampleRate_, framesPerBuffer_ and order_, so those must be initialised before
  // this call. A null path returns false and leads straight to the built-in set.
  if (LoadHrir(order, hrirPath, alreadyN3D)) return;
  Install(std::make_shared<DefaultSphericalHarmonicHrir>(order, sampleRate));
}

AmbisonicBinauralDecoderImpl::Convolution AmbisonicBinauralDecoderImpl::BuildConvolution(
    const SphericalHarmonicHrir& hrir) const {
  Convolution result;
  const std::size_t channels = hrir.GetNumChannels(), length = hrir.GetLength();
  // Sized for the set's length: a set no longer than a block takes a transform shorter than 2B.
  result.fftManager = std::make_shared<FftManager>(framesPerBuffer_, length);
  result.convolvers.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // Every convolver and both output sums share one manager, because the spectra added together
    // must come from the same transform size.
    result.convolvers.push_back(std::make_unique<StaticConvolver>(framesPerBuffer_, length, result.fftManager));
    result.convolvers.back()->SetKernel(hrir.GetChannel(c).data(), length);
  }
  result.sameSign = std::make_unique<OverlapAddBuffer>(*result.fftManager);
  result.flippedSign = std::make_unique<OverlapAddBuffer>(*result.fftManager);
  return result;
}

// Builds first and swaps in after, so a failure on the way leaves the decoder as it was.
void AmbisonicBinauralDecoderImpl::Install(std::shared_ptr<SphericalHarmonicHrir> hrir) {
  Convolution built = BuildConvolution(*hrir);
  convolution_ = std::move(built);
  // The decoder drops its share of the old set here, so a reference obtained earlier from
  // GetHrir() does not keep that set alive.
  hrir_ = std::move(hrir);
}

bool AmbisonicBinauralDecoderImpl::LoadHrir(std::size_t order, const char* path, bool alreadyN3D) {
  if (path == nullptr) return false;
  try {
    auto hrir = std::make_shared<ExternalSphericalHarmonicHrir>(order, sampleRate_, path, alreadyN3D);
    // Every channel of the decoder's own order needs a convolver.
    if (!hrir->IsLoaded() || hrir->GetNumChannels() < ChannelsOfOrder(order_)) return false;
    // order_ stays as constructed even when the set is larger: an order 1 decoder needs 4
    // channels, accepts a set of 16, and its bus calls still read only 4.
    Install(std::move(hrir));
    return true;
  } catch (const std::bad_alloc&) {
    // Only running out of memory becomes false; other exceptions pass to the caller.
    return false;
  }
}

std::size_t AmbisonicBinauralDecoderImpl::ChannelsToDecode() const {
  // The smaller count keeps the loop within the convolvers when the built-in set has fewer
  // channels than the order asks for; with none, nothing is accumulated.
  return std::min(ChannelsOfOrder(order_), convolution_.convolvers.size());
}

// Audio thread: no allocation, no lock, no wait.
template <typename ChannelInput>
void AmbisonicBinauralDecoderImpl::DecodeBlock(ChannelInput input) {
  OverlapAddBuffer& same = *convolution_.sameSign;
  OverlapAddBuffer& flipped = *convolution_.flippedSign;
  same.ClearAccumulator();
  flipped.ClearAccumulator();
  const std::size_t channels = ChannelsToDecode();
  for (std::size_t c = 0; c < channels; ++c) {
    // At order 1, channels 0, 2 and 3 go to same and channel 1 goes to flipped.
    OverlapAddBuffer& sum = HasNegativeDegree(c) ? flipped : same;
    convolution_.convolvers[c]->AccumulateSpectrum(input(c), sum.Accumulator());
  }
  same.Render(*convolution_.fftManager, sameSignBlock_.data());
  flipped.Render(*convolution_.fftManager, flippedSignBlock_.data());
}

// Audio thread: no allocation, no lock, no wait.
template <typename ChannelInput>
void AmbisonicBinauralDecoderImpl::DecodePlanar(std::size_t frames, ChannelInput input, float* const* out,
                                                bool accumulate) {
  // The check comes before decoding because the member blocks hold exactly framesPerBuffer_
  // samples, and mixing more would read past them.
  if (frames != framesPerBuffer_) {
    if (!accumulate) {
      std::fill_n(out[0], frames, 0.0f);
      std::fill_n(out[1], frames, 0.0f);
    }
    return;
  }
  DecodeBlock(input);
  MixPlanar(frames, sameSignBlock_.data(), flippedSignBlock_.data(), out[0], out[1], accumulate);
}

void AmbisonicBinauralDecoderImpl::Process(const float* const* in, std::size_t frames, float* const* out,
                                           bool accumulate) {
  DecodePlanar(frames, [in](std::size_t c) { return in[c]; }, out, accumulate);
}

void AmbisonicBinauralDecoderImpl::ProcessContiguous(const float* in, std::size_t frames, float* const* out,
                                                     bool accumulate) {
  // With 512 frames, channel 3 starts at in + 1536.
  DecodePlanar(frames, [in, frames](std::size_t c) { return in + c * frames; }, out, accumulate);
}

void AmbisonicBinauralDecoderImpl::ProcessContiguousInterleaved(const float* in, std::size_t frames, float* out,
                                                                bool accumulate) {
  if (frames != framesPerBuffer_) {
    if (!accumulate) std::fill_n(out, kStereo * frames, 0.0f);
    return;
  }
  DecodeBlock([in, frames](std::size_t c) { return in + c * frames; });
  MixInterleaved(frames, sameSignBlock_.data(), flippedSignBlock_.data(), out, accumulate);
}

void AmbisonicBinauralDecoderImpl::ProcessChannel(const float* in, std::size_t frames, std::size_t channel,
                                                  float* const* out, int numOutputChannels) {
  // The bound is the number of convolvers, not the decoder's order, so extra channels of a larger
  // set can be used here.
  if (frames != framesPerBuffer_ || channel >= convolution_.convolvers.size() || numOutputChannels < 1) return;
  convolution_.convolvers[channel]->Process(in, scratch_.data());
  // This path always adds, so the caller clears out before the first channel of a block.
  VectorAdd(frames, out[0], scratch_.data(), out[0]);
  if (numOutputChannels < kStereo) return;
  // Adding s to the left and -s to the right for a flipped channel gives, over all channels, the
  // same sum and difference as the bus calls.
  if (HasNegativeDegree(channel)) {
    VectorScaleAccumulate(frames, -1.0f, scratch_.data(), out[1]);
  } else {
    VectorAdd(frames, out[1], scratch_.data(), out[1]);
  }
}

}  // namespace vantor
