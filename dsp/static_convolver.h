#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/fft_manager.h"

namespace vantor {

// The output side of uniformly partitioned convolution: a spectrum accumulator for the current block and
// the last two backward transforms. Each block's sum spans at most 2B − 1 samples, so the output is the
// first B samples of this block's transform plus samples B .. 2B − 1 of the previous one (fewer when the
// transform is shorter than 2B, for kernels shorter than a block). The convolver owns one;
// a decoder summing many convolvers in the frequency domain owns one per output sum.
class OverlapAddBuffer {
 public:
  explicit OverlapAddBuffer(const FftManager& fftManager);

  AlignedFloatVector& Accumulator() { return accumulator_; }
  // Audio thread: no allocation, no lock, no wait.
  void ClearAccumulator();
  // Transforms the accumulator back and writes B output samples.
  // Audio thread: no allocation, no lock, no wait.
  void Render(FftManager& fftManager, float* out);

 private:
  std::size_t blockSize_;
  std::size_t currentTimeBuffer_ = 0;
  AlignedFloatVector accumulator_;
  AlignedFloatVector timeBuffers_[2];
};

// Convolves one channel, block by block, with one kernel by uniformly partitioned overlap-add convolution
// with a frequency-domain delay line. No added latency: each output block already holds the current input
// block convolved with the start of the kernel. SetKernel and Process of one convolver must not overlap.
class StaticConvolver {
 public:
  // blockSize must equal the manager's block size and maxKernelLength fit its transforms (else
  // std::invalid_argument); the kernel starts as zeros (silent output).
  StaticConvolver(std::size_t blockSize, std::size_t maxKernelLength, std::shared_ptr<FftManager> fftManager);

  // Reads B samples from in, overwrites B samples of out.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, float* out);
  // Pushes B input samples into the delay line and adds this block's spectrum sum (already scaled by 1/N)
  // into accumulator, without the backward transform: sums of many convolvers then need only one.
  // Audio thread: no allocation, no lock, no wait.
  void AccumulateSpectrum(const float* in, AlignedFloatVector& accumulator);
  // Applies from the next block; the input history stays. Only a kernel needing more partitions than the
  // convolver holds allocates (on the calling thread); if that allocation fails std::bad_alloc propagates
  // and the convolver is unchanged, as it is when the kernel does not fit the manager's transforms
  // (std::invalid_argument).
  void SetKernel(const float* kernel, std::size_t length);

  std::size_t GetNumPartitions() const { return numPartitions_; }
  static std::size_t PartitionsFor(std::size_t length, std::size_t blockSize);

 private:
  void ResizePartitions(std::size_t partitions);

  std::size_t blockSize_;
  std::size_t numPartitions_;
  std::size_t delayLineIndex_ = 0;
  std::shared_ptr<FftManager> fftManager_;
  std::vector<AlignedFloatVector> kernelSpectra_;
  std::vector<AlignedFloatVector> inputSpectra_;
  AlignedFloatVector partitionBuffer_;
  OverlapAddBuffer output_;
};

}  // namespace vantor
