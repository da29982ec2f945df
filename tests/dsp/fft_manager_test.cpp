/*
 * Checks FftManager's choice of transform size, then its numeric results, then its behaviour
 * across threads and on the heap. Most numeric tests follow one path: noise goes through Forward
 * into a spectrum, sometimes through MultiplyAccumulate into a running sum, and back through
 * Inverse, where it is compared with the input, a direct convolution or another run. Buffers are
 * sized from the manager itself, GetSpectrumSize floats for a spectrum and GetFftSize for a full
 * output, so a manager has to exist before its buffers.
 */
#include "dsp/fft_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

// Single-precision FFTs of up to 2048 points on samples in [-1, 1], relative to the signal's size.
constexpr float kFftRounding = 2e-6f;

AlignedFloatVector RandomSamples(std::size_t count, unsigned seed) {
  const std::vector<float> noise = testing::UniformNoise(count, seed);
  return AlignedFloatVector(noise.begin(), noise.end());
}

TEST(FftManager, SizeIsTwiceTheNextPowerOfTwoAndAtLeast32) {
  struct Case { std::size_t blockSize, fftSize; };
  // 17 rounds up to 32 and doubles to 64, while 16 is already a power of two and gives 32. A block
  // of 1 would give 2 and is raised to the minimum of 32.
  const Case kCases[] = {{1, 32},     {8, 32},      {16, 32},     {17, 64},      {32, 64},     {33, 128},
                         {100, 256},  {128, 256},   {129, 512},   {256, 512},    {257, 1024},  {512, 1024},
                         {513, 2048}, {1024, 2048}, {8193, 32768}};
  for (const Case& c : kCases) {
    EXPECT_EQ(FftManager::FftSizeFor(c.blockSize), c.fftSize) << c.blockSize;
  }
  // The block size is kept as given, not rounded to 128. The spectrum holds 256 / 2 + 1 = 129
  // complex bins of two floats each, hence 258.
  FftManager manager(100);
  EXPECT_EQ(manager.GetFftSize(), 256u);
  EXPECT_EQ(manager.GetBlockSize(), 100u);
  EXPECT_EQ(manager.GetSpectrumSize(), 258u);
}

// Kernels no longer than a block need B + L − 1 points of linear convolution: the smallest of 2^a, 3·2^a
// and 5·2^a that holds them (at least 32), never more than kernels of any length get.
TEST(FftManager, KernelsShorterThanABlockTakeTheSmallestFastSizeThatHoldsTheirConvolution) {
  struct Case { std::size_t blockSize, kernelLength, fftSize, longestPartition; };
  // The longest partition is N − B + 1, capped at B. For B = 512 and L = 256 the convolution needs
  // 767 points, so N = 3·256 = 768 and 768 − 512 + 1 = 257 samples fit. For B = L = 256, N = 512
  // would allow 257, and the cap makes it 256. Kernels longer than the block, such as 513 for 512,
  // get the size of the one-argument rule.
  const Case kCases[] = {{512, 256, 768, 257},  {1024, 256, 1280, 257}, {256, 256, 512, 256}, {480, 256, 768, 289},
                         {100, 50, 160, 61},    {33, 1, 40, 8},         {64, 1, 64, 1},       {16, 16, 32, 16},
                         {512, 513, 1024, 512}, {128, 256, 256, 128},   {512, FftManager::kAnyKernelLength, 1024, 512}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "B " << c.blockSize << " L " << c.kernelLength);
    EXPECT_EQ(FftManager::FftSizeFor(c.blockSize, c.kernelLength), c.fftSize);
    FftManager manager(c.blockSize, c.kernelLength);
    EXPECT_EQ(manager.GetFftSize(), c.fftSize);
    EXPECT_EQ(manager.GetLongestPartition(), c.longestPartition);
  }
}

TEST(FftManager, ZeroBlockSizeIsRefused) { EXPECT_THROW(FftManager(0), std::invalid_argument); }

// Forward then backward is N times the input: the backward transform is unscaled.
TEST(FftManager, RoundTripOfAFullLengthInputIsNTimesTheInput) {
  for (std::size_t blockSize : {8u, 100u, 1024u}) {
    FftManager manager(blockSize);
    const std::size_t n = manager.GetFftSize();
    const AlignedFloatVector input = RandomSamples(n, 1);
    AlignedFloatVector spectrum(manager.GetSpectrumSize()), output(n);
    manager.Forward(input, spectrum);
    manager.Inverse(spectrum, output);
    for (std::size_t i = 0; i < n; ++i) {
      // The output is N times the input, so the tolerance grows with N, and with √N for the norm
      // of N samples within ±1. At N = 2048 it is about 0.19 on values of up to 2048.
      EXPECT_NEAR(output[i], static_cast<float>(n) * input[i], kFftRounding * n * std::sqrt(float(n))) << i;
    }
  }
}

// A B-sample block is zero-padded, so spectrum products are linear (not cyclic) convolutions.
TEST(FftManager, ProductOfTwoBlockSpectraIsTheirLinearConvolution) {
  for (std::size_t blockSize : {8u, 100u, 256u}) {
    FftManager manager(blockSize);
    const AlignedFloatVector a = RandomSamples(blockSize, 2), b = RandomSamples(blockSize, 3);
    AlignedFloatVector spectrumA(manager.GetSpectrumSize()), spectrumB(manager.GetSpectrumSize());
    // MultiplyAccumulate adds to what the sum already holds, so the sum has to start at zero.
    AlignedFloatVector sum(manager.GetSpectrumSize(), 0.0f), output(manager.GetFftSize());
    manager.Forward(a, spectrumA);
    manager.Forward(b.data(), spectrumB.data(), static_cast<int>(blockSize));
    manager.MultiplyAccumulate(spectrumA, spectrumB, sum);
    // The second call makes an overwrite visible: the result must be twice the convolution, hence
    // the factor 2.0 below. That expectation has no factor N although Inverse is unscaled, so the
    // product has to carry the 1/N.
    manager.MultiplyAccumulate(spectrumA, spectrumB, sum);
    manager.Inverse(sum, output);
    // The whole transform is checked, not just the 2B − 1 samples of the convolution. With B = 8
    // and N = 32, outputs 15 to 31 must be near zero, which a cyclic wrap or a dirty tail would
    // break.
    for (std::size_t t = 0; t < manager.GetFftSize(); ++t) {
      double expected = 0.0;
      for (std::size_t i = 0; i < blockSize; ++i) {
        if (t >= i && t - i < blockSize) expected += 2.0 * a[i] * b[t - i];
      }
      EXPECT_NEAR(output[t], expected, kFftRounding * blockSize) << blockSize << " " << t;
    }
  }
}

TEST(FftManager, ShortOutputReceivesTheFirstBlockOfTheInverse) {
  FftManager manager(100);
  const AlignedFloatVector input = RandomSamples(100, 4);
  AlignedFloatVector spectrum(manager.GetSpectrumSize()), full(manager.GetFftSize()), block(100);
  manager.Forward(input, spectrum);
  manager.Inverse(spectrum, full);
  // The length of the output picks how much is delivered, here 100 of 256 samples. The spectrum is
  // used a second time, so the first Inverse must have left it unchanged.
  manager.Inverse(spectrum, block);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(block[i], full[i]);
}

// Raw pointers from callers may sit anywhere; the result must not depend on where.
TEST(FftManager, UnalignedRawBuffersGiveTheAlignedResult) {
  FftManager manager(64);
  const std::size_t n = manager.GetFftSize(), bins = manager.GetSpectrumSize();
  const AlignedFloatVector input = RandomSamples(n, 5);
  AlignedFloatVector aligned(bins);
  manager.Forward(input, aligned);
  std::vector<float> shiftedInput(n + 1), shiftedOutput(bins + 1);
  std::copy(input.begin(), input.end(), shiftedInput.begin() + 1);
  // Starting one float into each vector puts both pointers four bytes off the allocation's
  // alignment. The comparison allows for rounding, so the two paths need not agree bit for bit.
  manager.Forward(shiftedInput.data() + 1, shiftedOutput.data() + 1, static_cast<int>(n));
  for (std::size_t k = 0; k < bins; ++k) EXPECT_NEAR(shiftedOutput[k + 1], aligned[k], kFftRounding * n) << k;
}

// Decoders are built on several threads at once; each manager then transforms on its own thread.
TEST(FftManager, ManagersBuiltOnSeveralThreadsAtOnceTransformAlike) {
  constexpr int kThreads = 8;
  const AlignedFloatVector input = RandomSamples(256, 7);
  FftManager reference(256);
  AlignedFloatVector expected(reference.GetSpectrumSize());
  reference.Forward(input, expected);
  // Each thread writes to its own preallocated element, so the vector never grows while threads
  // run and needs no lock.
  std::vector<AlignedFloatVector> spectra(kThreads, AlignedFloatVector(reference.GetSpectrumSize()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      // Building four sizes per thread makes constructions overlap; only the one for 256
      // transforms, since its spectrum matches the reference's size.
      for (std::size_t blockSize : {16u, 100u, 256u, 1000u}) {
        FftManager manager(blockSize);
        if (blockSize == 256) manager.Forward(input, spectra[t]);
      }
    });
  }
  // Joining comes before the comparison, which would otherwise read spectra still being written.
  for (std::thread& thread : threads) thread.join();
  for (const AlignedFloatVector& spectrum : spectra) EXPECT_EQ(spectrum, expected);
}

// Power-of-two sizes and the radix-3 and radix-5 ones of short kernels (768, 1280).
TEST(FftManager, TransformsMakeNoHeapCallOrLock) {
  for (std::size_t kernelLength : {FftManager::kAnyKernelLength, std::size_t{256}}) {
    for (std::size_t blockSize : {512u, 1024u}) {
      FftManager manager(blockSize, kernelLength);
      const AlignedFloatVector input = RandomSamples(blockSize, 6);
      AlignedFloatVector spectrum(manager.GetSpectrumSize()), sum(manager.GetSpectrumSize(), 0.0f);
      AlignedFloatVector output(manager.GetFftSize());
      // Counting starts once the manager and all buffers exist, so their allocations are left out
      // and just the three transform calls are measured.
      testing::HeapCallCounter counter;
      manager.Forward(input, spectrum);
      manager.MultiplyAccumulate(spectrum, spectrum, sum);
      manager.Inverse(sum, output);
      EXPECT_EQ(counter.Allocations(), 0u) << manager.GetFftSize();
      EXPECT_EQ(counter.LockAcquisitions(), 0u) << manager.GetFftSize();
    }
  }
}

}  // namespace
}  // namespace vantor
