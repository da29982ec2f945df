/*
 * Filters one channel by keeping the spectra of recent input blocks and multiplying them with the
 * spectra of equally long kernel pieces. Process clears the accumulator, lets AccumulateSpectrum
 * sum the products into it, and has Render turn the sum into samples and overlap it with the block
 * before. SetKernel refills the kernel spectra and, when the partition count changes, resizes both
 * spectrum lists together so that they stay paired by index.
 */
#include "dsp/static_convolver.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "dsp/logger.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

std::vector<AlignedFloatVector> ZeroSpectra(std::size_t count, std::size_t spectrumSize) {
  return std::vector<AlignedFloatVector>(count, AlignedFloatVector(spectrumSize, 0.0f));
}

// Kernel partitions are one block long, or the whole kernel when it is shorter; a partition longer than the
// manager's transforms hold would wrap around into the start of the block.
void CheckFits(const FftManager& fftManager, std::size_t kernelLength) {
  // With B = 256, a kernel of 1000 samples is checked as 256 and one of 64 samples as 64.
  if (std::min(kernelLength, fftManager.GetBlockSize()) > fftManager.GetLongestPartition()) {
    throw std::invalid_argument("kernel longer than its FFT manager's transforms hold");
  }
}

// Returns the manager so that the check can run inside the constructor's initializer list, before
// any member is sized from it.
const FftManager& Checked(const std::shared_ptr<FftManager>& fftManager, std::size_t blockSize,
                          std::size_t maxKernelLength) {
  if (fftManager == nullptr || fftManager->GetBlockSize() != blockSize) {
    throw std::invalid_argument("convolver block size differs from its FFT manager's");
  }
  CheckFits(*fftManager, maxKernelLength);
  return *fftManager;
}

}  // namespace

// Both time buffers start as zeros, so the first Render overlaps with silence.
OverlapAddBuffer::OverlapAddBuffer(const FftManager& fftManager)
    : blockSize_(fftManager.GetBlockSize()),
      accumulator_(fftManager.GetSpectrumSize(), 0.0f),
      timeBuffers_{AlignedFloatVector(fftManager.GetFftSize(), 0.0f), AlignedFloatVector(fftManager.GetFftSize(), 0.0f)} {}

void OverlapAddBuffer::ClearAccumulator() { std::fill(accumulator_.begin(), accumulator_.end(), 0.0f); }

// Swaps the two time buffers on each call, so it must run once per block, in order. It leaves the
// accumulator as it is; the caller clears it before summing the next block.
void OverlapAddBuffer::Render(FftManager& fftManager, float* out) {
  currentTimeBuffer_ = 1 - currentTimeBuffer_;
  AlignedFloatVector& current = timeBuffers_[currentTimeBuffer_];
  const AlignedFloatVector& previous = timeBuffers_[1 - currentTimeBuffer_];
  fftManager.Inverse(accumulator_, current);
  // A transform shorter than 2B (kernels shorter than a block) leaves a tail of only N − B samples.
  const std::size_t tail = std::min(blockSize_, current.size() - blockSize_);
  // With B = 4 and N = 6 the tail is 2: two samples are summed with the previous block's samples 4
  // and 5, and the other two are copied. With N = 8 the copy is empty.
  VectorAdd(tail, current.data(), previous.data() + blockSize_, out);
  std::copy(current.begin() + static_cast<std::ptrdiff_t>(tail), current.begin() + static_cast<std::ptrdiff_t>(blockSize_),
            out + tail);
}

// Rounds up: 9 samples in blocks of 4 give (9 + 3) / 4 = 3. An empty kernel still gets one
// partition, which keeps the delay line's modulo valid.
std::size_t StaticConvolver::PartitionsFor(std::size_t length, std::size_t blockSize) {
  return std::max<std::size_t>((length + blockSize - 1) / blockSize, 1);
}

// numPartitions_ is initialized before fftManager_, so the manager is checked while the parameter
// still holds it and moved afterwards.
StaticConvolver::StaticConvolver(std::size_t blockSize, std::size_t maxKernelLength,
                                 std::shared_ptr<FftManager> fftManager)
    : blockSize_(blockSize),
      numPartitions_(PartitionsFor(maxKernelLength, Checked(fftManager, blockSize, maxKernelLength).GetBlockSize())),
      fftManager_(std::move(fftManager)),
      kernelSpectra_(ZeroSpectra(numPartitions_, fftManager_->GetSpectrumSize())),
      inputSpectra_(ZeroSpectra(numPartitions_, fftManager_->GetSpectrumSize())),
      partitionBuffer_(blockSize, 0.0f),
      output_(*fftManager_) {}

void StaticConvolver::AccumulateSpectrum(const float* in, AlignedFloatVector& accumulator) {
  // Steps back to the oldest slot, which the new block overwrites. Adding numPartitions_ - 1
  // avoids unsigned underflow: with 3 partitions, index 0 goes to 2.
  delayLineIndex_ = (delayLineIndex_ + numPartitions_ - 1) % numPartitions_;
  fftManager_->Forward(in, inputSpectra_[delayLineIndex_].data(), static_cast<int>(blockSize_));
  for (std::size_t k = 0; k < numPartitions_; ++k) {
    // Slot index + k holds the block that is k blocks old, which belongs with kernel partition k.
    fftManager_->MultiplyAccumulate(inputSpectra_[(delayLineIndex_ + k) % numPartitions_], kernelSpectra_[k],
                                    accumulator);
  }
}

void StaticConvolver::Process(const float* in, float* out) {
  output_.ClearAccumulator();
  AccumulateSpectrum(in, output_.Accumulator());
  output_.Render(*fftManager_, out);
}

// Brings the delay line into age order (newest first) and then drops the oldest spectra or appends zero
// spectra as the oldest, so the history the new kernel meets is the newest blocks, in their order.
void StaticConvolver::ResizePartitions(std::size_t partitions) {
  if (partitions > numPartitions_) {
    Logger::Write("New IR kernel is longer than previous. Allocated memory in realtime.");
    const std::size_t added = partitions - numPartitions_;
    const std::size_t spectrumSize = fftManager_->GetSpectrumSize();
    std::vector<AlignedFloatVector> kernels = ZeroSpectra(partitions, spectrumSize);
    std::vector<AlignedFloatVector> inputs = ZeroSpectra(added, spectrumSize);
    inputs.reserve(partitions);
    // Nothing below allocates any more: moving the old spectra over cannot fail.
    for (std::size_t k = 0; k < numPartitions_; ++k) {
      // Growing from 2 to 4 gives zero, zero, newest, older; the rotation below turns that into
      // newest, older, zero, zero.
      inputs.push_back(std::move(inputSpectra_[(delayLineIndex_ + k) % numPartitions_]));
    }
    std::rotate(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(added), inputs.end());
    kernelSpectra_ = std::move(kernels);
    inputSpectra_ = std::move(inputs);
  } else {
    std::rotate(inputSpectra_.begin(), inputSpectra_.begin() + static_cast<std::ptrdiff_t>(delayLineIndex_),
                inputSpectra_.end());
    inputSpectra_.resize(partitions);
    kernelSpectra_.resize(partitions);
  }
  // Both branches leave the newest spectrum in slot 0, so the index must follow.
  delayLineIndex_ = 0;
  numPartitions_ = partitions;
}

void StaticConvolver::SetKernel(const float* kernel, std::size_t length) {
  // Runs before any member changes, so a refused kernel leaves the old one in place.
  CheckFits(*fftManager_, length);
  const std::size_t partitions = PartitionsFor(length, blockSize_);
  if (partitions != numPartitions_) ResizePartitions(partitions);
  for (std::size_t k = 0; k < numPartitions_; ++k) {
    const std::size_t begin = std::min(k * blockSize_, length);
    // With B = 4 and 6 samples, the second partition takes samples 4 and 5 and is padded with two
    // zeros. The padding also clears what the previous partition left in the shared buffer.
    const std::size_t end = std::min(begin + blockSize_, length);
    std::copy(kernel + begin, kernel + end, partitionBuffer_.begin());
    std::fill(partitionBuffer_.begin() + static_cast<std::ptrdiff_t>(end - begin), partitionBuffer_.end(), 0.0f);
    fftManager_->Forward(partitionBuffer_, kernelSpectra_[k]);
  }
}

}  // namespace vantor
