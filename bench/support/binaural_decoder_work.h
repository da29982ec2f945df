#pragma once

// The arithmetic of one binaural decoder block, shared by the context benches' bounds:
//
//   decoder = (channels + 2) real FFTs of N points + channels spectral products of N / 2 + 1 bins
//
// with N the decoder's transform size for the built-in set at that order and block.

#include <cstddef>

#include "ambisonics/spherical_harmonic_hrir.h"
#include "bench/support/machine_bound.h"
#include "dsp/fft_manager.h"

namespace vantor::bench {

inline double BinauralDecoderMultiplyAdds(int order, std::size_t frames, std::size_t sampleRate) {
  const std::size_t n = FftManager::FftSizeFor(
      frames, DefaultSphericalHarmonicHrir(static_cast<std::size_t>(order), sampleRate).GetLength());
  const double channels = static_cast<double>((order + 1) * (order + 1));
  return (channels + 2.0) * RealFftMultiplyAdds(n) + channels * SpectralProductMultiplyAdds(n);
}

}  // namespace vantor::bench
