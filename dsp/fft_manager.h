#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "dsp/aligned_allocator.h"

namespace vantor {

// One real FFT of size N for blocks of B samples, and the zero-padded scratch that turns a B-sample block
// into an N-point transform. For kernels of any length N = max(2 × nextPow2(B), 32). A manager told that
// its kernels are no longer than one block needs room for only B + length − 1 samples of linear
// convolution, so it takes the smallest of 2^a, 3·2^a and 5·2^a that holds them when that is smaller
// (B = 512 with 256-sample kernels: 768 instead of 1024). The backend (KissFFT or FFTW) is chosen when the
// project is configured. Both produce N/2 + 1 interleaved (re, im) bins, so a spectrum holds N + 2 floats
// in the backend's own layout; spectra are only ever transformed, multiplied and summed, never reordered.
//
// Scratch is shared by every convolver that holds the manager: those convolvers run on one thread at a
// time. Construction may run on any thread (FFTW plans are made under a process-wide lock); the transforms
// are the audio path. Buffers handed to the transforms must not overlap.
class FftManager {
 public:
  static constexpr std::size_t kAnyKernelLength = static_cast<std::size_t>(-1);

  // blockSize from 1 to 2^30; anything else throws std::invalid_argument. maxKernelLength: the longest
  // kernel the transforms will serve.
  explicit FftManager(std::size_t blockSize, std::size_t maxKernelLength = kAnyKernelLength);
  ~FftManager();
  FftManager(const FftManager&) = delete;
  FftManager& operator=(const FftManager&) = delete;

  static std::size_t FftSizeFor(std::size_t blockSize, std::size_t maxKernelLength = kAnyKernelLength);

  std::size_t GetFftSize() const { return fftSize_; }
  std::size_t GetBlockSize() const { return blockSize_; }
  // The longest kernel partition whose product with a block does not wrap around: min(N − B + 1, B).
  std::size_t GetLongestPartition() const { return std::min(fftSize_ - blockSize_ + 1, blockSize_); }
  // Floats in one spectrum: N/2 + 1 complex bins.
  std::size_t GetSpectrumSize() const { return fftSize_ + 2; }

  // in holding exactly N floats is transformed as it is; otherwise its first B floats (fewer when it is
  // shorter) are zero-padded to N. out holds GetSpectrumSize() floats.
  // Audio thread: no allocation, no lock, no wait.
  void Forward(const AlignedFloatVector& in, AlignedFloatVector& out);
  // The same choice made on size; out has room for GetSpectrumSize() floats.
  // Audio thread: no allocation, no lock, no wait.
  void Forward(const float* in, float* out, int size);
  // Unscaled backward transform. out holding exactly N floats receives all of them; otherwise it receives
  // the first B samples (fewer when it is shorter).
  // Audio thread: no allocation, no lock, no wait.
  void Inverse(const AlignedFloatVector& spectrum, AlignedFloatVector& out);
  // acc += a × b / N, bin by bin. The 1/N here is the only normalisation of the chain, so forward, any
  // number of products and one backward transform give the true linear convolution.
  // Audio thread: no allocation, no lock, no wait.
  void MultiplyAccumulate(const AlignedFloatVector& a, const AlignedFloatVector& b, AlignedFloatVector& acc);

 private:
  class Backend;

  void TransformPadded(const float* in, std::size_t count, float* out);

  std::size_t fftSize_;
  std::size_t blockSize_;
  float inverseScale_;
  AlignedFloatVector inputBuffer_;
  AlignedFloatVector outputBuffer_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace vantor
