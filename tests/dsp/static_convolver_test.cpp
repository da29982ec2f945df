#include "dsp/static_convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

// Single-precision partitioned convolution against a double-precision direct sum, per unit of the
// kernel's L2 norm (inputs are uniform in [-1, 1]).
constexpr double kConvolutionRounding = 2e-6;
// An identity or pure-delay kernel only rounds the transforms themselves.
constexpr float kFloatRounding = 1e-6f;

double Norm(const std::vector<float>& kernel) {
  double energy = 0.0;
  for (float h : kernel) energy += double(h) * h;
  return std::sqrt(energy) + 1.0;
}

// The reference is plain direct convolution in blocks: input sample j and kernel sample i meet in the
// contribution of block n = block(j) + partition(i); that block's kernel applies, and after a change of
// partition count the blocks the old delay line no longer held are gone.
struct KernelChange {
  std::size_t atBlock = 0;
  std::vector<float> kernel;
  std::size_t oldPartitions = 0;
};

std::vector<double> BlockwiseDirectConvolution(const std::vector<float>& x, const std::vector<float>& first,
                                               const KernelChange* change, std::size_t blockSize) {
  std::vector<double> y(x.size(), 0.0);
  const std::size_t longest = std::max(first.size(), change ? change->kernel.size() : 0);
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t i = 0; i < longest && i + j < x.size(); ++i) {
      const std::size_t block = j / blockSize + i / blockSize;
      const bool changed = change != nullptr && block >= change->atBlock;
      const std::vector<float>& h = changed ? change->kernel : first;
      if (i >= h.size()) continue;
      if (changed && j / blockSize + change->oldPartitions < change->atBlock) continue;
      y[i + j] += double(x[j]) * h[i];
    }
  }
  return y;
}

std::vector<float> ConvolveBlocks(StaticConvolver& convolver, const std::vector<float>& x, std::size_t blockSize,
                                  const KernelChange* change = nullptr) {
  std::vector<float> y(x.size());
  for (std::size_t block = 0; block * blockSize < x.size(); ++block) {
    if (change != nullptr && block == change->atBlock) {
      convolver.SetKernel(change->kernel.data(), change->kernel.size());
    }
    convolver.Process(x.data() + block * blockSize, y.data() + block * blockSize);
  }
  return y;
}

void ExpectMatches(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t t = 0; t < actual.size(); ++t) {
    ASSERT_NEAR(actual[t], expected[t], tolerance) << "sample " << t;
  }
}

struct Fixture {
  Fixture(std::size_t blockSize, std::size_t maxKernelLength,
          std::size_t managerKernelLength = FftManager::kAnyKernelLength)
      : manager(std::make_shared<FftManager>(blockSize, managerKernelLength)),
        convolver(blockSize, maxKernelLength, manager) {}
  std::shared_ptr<FftManager> manager;
  StaticConvolver convolver;
};

TEST(StaticConvolver, EqualsDirectLinearConvolution) {
  const std::size_t kBlockSizes[] = {8, 100, 256, 512, 1024};
  const std::size_t kKernelLengths[] = {1, 7, 100, 255, 256, 257, 300, 1000, 1500, 2000};
  unsigned seed = 10;
  for (std::size_t blockSize : kBlockSizes) {
    for (std::size_t length : kKernelLengths) {
      SCOPED_TRACE(::testing::Message() << "B " << blockSize << " L " << length);
      const std::vector<float> kernel = testing::UniformNoise(length, seed++);
      const std::size_t blocks = (length + blockSize - 1) / blockSize + 3;
      const std::vector<float> x = testing::UniformNoise(blocks * blockSize, seed++);
      Fixture f(blockSize, length);
      f.convolver.SetKernel(kernel.data(), kernel.size());
      ExpectMatches(ConvolveBlocks(f.convolver, x, blockSize), BlockwiseDirectConvolution(x, kernel, nullptr, blockSize),
                    kConvolutionRounding * Norm(kernel));
    }
  }
}

TEST(StaticConvolver, PartitionCountIsTheKernelLengthInWholeBlocksAtLeastOne) {
  struct Case { std::size_t length, blockSize, partitions; };
  const Case kCases[] = {{0, 256, 1}, {1, 256, 1}, {256, 256, 1}, {257, 256, 2}, {300, 256, 2}, {2000, 8, 250}};
  for (const Case& c : kCases) {
    EXPECT_EQ(StaticConvolver::PartitionsFor(c.length, c.blockSize), c.partitions) << c.length;
    Fixture f(c.blockSize, c.length);
    EXPECT_EQ(f.convolver.GetNumPartitions(), c.partitions);
  }
}

TEST(StaticConvolver, IsSilentBeforeAKernelIsSet) {
  Fixture f(100, 300);
  const std::vector<float> y = ConvolveBlocks(f.convolver, testing::UniformNoise(500, 1), 100);
  for (float s : y) EXPECT_EQ(s, 0.0f);
}

// A unit impulse at d passes the input delayed by exactly d samples, across block and partition borders.
TEST(StaticConvolver, ImpulseKernelDelaysWithoutAddedLatency) {
  struct Case { std::size_t blockSize, delay; };
  const Case kCases[] = {{256, 0}, {100, 0}, {8, 0}, {256, 300}, {100, 199}, {8, 17}};
  for (const Case& c : kCases) {
    std::vector<float> kernel(c.delay + 1, 0.0f);
    kernel[c.delay] = 1.0f;
    Fixture f(c.blockSize, kernel.size());
    f.convolver.SetKernel(kernel.data(), kernel.size());
    const std::vector<float> x = testing::UniformNoise(c.blockSize * 6, 2);
    const std::vector<float> y = ConvolveBlocks(f.convolver, x, c.blockSize);
    for (std::size_t t = 0; t < x.size(); ++t) {
      const float expected = t >= c.delay ? x[t - c.delay] : 0.0f;
      ASSERT_NEAR(y[t], expected, kFloatRounding) << c.blockSize << " " << c.delay << " " << t;
    }
  }
}

// Same, fewer and more partitions: the kernel changes between blocks and the reference follows the
// history the delay line really keeps. Different change blocks leave the delay-line index elsewhere.
TEST(StaticConvolver, KernelChangesKeepTheNewestHistory) {
  struct Case { const char* name; std::size_t blockSize, firstLength, secondLength, atBlock; };
  const Case kCases[] = {
      {"same count", 256, 300, 400, 3}, {"grow 2 to 4", 256, 400, 1000, 3}, {"grow 2 to 4", 256, 400, 1000, 4},
      {"shrink 4 to 2", 256, 1000, 400, 5}, {"shrink 4 to 2", 256, 1000, 400, 6}, {"to silence", 100, 250, 0, 4},
      {"grow 1 to 3", 100, 60, 270, 2},  {"shrink 3 to 1", 8, 20, 5, 7}};
  unsigned seed = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " at block " << c.atBlock);
    const std::vector<float> first = testing::UniformNoise(c.firstLength, seed++);
    const std::vector<float> x = testing::UniformNoise(c.blockSize * (c.atBlock + 8), seed++);
    Fixture f(c.blockSize, c.firstLength);
    f.convolver.SetKernel(first.data(), first.size());
    const KernelChange change{c.atBlock, testing::UniformNoise(c.secondLength, seed++), f.convolver.GetNumPartitions()};
    const std::vector<float> y = ConvolveBlocks(f.convolver, x, c.blockSize, &change);
    EXPECT_EQ(f.convolver.GetNumPartitions(), StaticConvolver::PartitionsFor(c.secondLength, c.blockSize));
    const double tolerance = kConvolutionRounding * (Norm(first) + Norm(change.kernel)) ;
    ExpectMatches(y, BlockwiseDirectConvolution(x, first, &change, c.blockSize), tolerance);
  }
}

// A manager sized for kernels no longer than a block transforms in fewer than 2B points, so the tail
// carried into the next block is shorter than B; the longest kernel it holds is N − B + 1 samples.
TEST(StaticConvolver, KernelsShorterThanABlockConvolveExactlyInAShorterTransform) {
  struct Case { std::size_t blockSize, managerKernelLength, kernelLength; };
  const Case kCases[] = {{512, 256, 256}, {512, 256, 257}, {1024, 256, 200}, {100, 50, 50},
                         {33, 1, 1},      {64, 1, 1},      {256, 256, 256},  {480, 256, 256}};
  unsigned seed = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "B " << c.blockSize << " L " << c.kernelLength);
    const std::vector<float> kernel = testing::UniformNoise(c.kernelLength, seed++);
    const std::vector<float> x = testing::UniformNoise(c.blockSize * 5, seed++);
    Fixture f(c.blockSize, c.kernelLength, c.managerKernelLength);
    EXPECT_GE(f.manager->GetFftSize(), c.blockSize + c.managerKernelLength - 1);
    f.convolver.SetKernel(kernel.data(), kernel.size());
    ExpectMatches(ConvolveBlocks(f.convolver, x, c.blockSize), BlockwiseDirectConvolution(x, kernel, nullptr, c.blockSize),
                  kConvolutionRounding * Norm(kernel));
  }
}

// A kernel the manager's transforms cannot hold would wrap around: refused, and the kernel in use stays.
TEST(StaticConvolver, KernelsLongerThanTheTransformsHoldAreRefused) {
  constexpr std::size_t kBlock = 512;
  auto manager = std::make_shared<FftManager>(kBlock, 256);  // N = 768: partitions of up to 257 samples
  EXPECT_THROW(StaticConvolver(kBlock, 258, manager), std::invalid_argument);
  EXPECT_THROW(StaticConvolver(kBlock, 2 * kBlock, manager), std::invalid_argument);
  StaticConvolver convolver(kBlock, 256, manager);
  const std::vector<float> identity = {1.0f}, tooLong = testing::UniformNoise(258, 8);
  convolver.SetKernel(identity.data(), identity.size());
  EXPECT_THROW(convolver.SetKernel(tooLong.data(), tooLong.size()), std::invalid_argument);
  const std::vector<float> x = testing::UniformNoise(kBlock, 9);
  std::vector<float> y(kBlock);
  convolver.Process(x.data(), y.data());
  for (std::size_t t = 0; t < kBlock; ++t) ASSERT_NEAR(y[t], x[t], kFloatRounding) << t;
}

TEST(StaticConvolver, BlockSizeMustMatchTheManager) {
  auto manager = std::make_shared<FftManager>(256);
  EXPECT_THROW(StaticConvolver(128, 256, manager), std::invalid_argument);
  EXPECT_THROW(StaticConvolver(256, 256, nullptr), std::invalid_argument);
}

TEST(StaticConvolver, WarmedUpBlocksAndSameCountKernelsMakeNoHeapCallOrLock) {
  Fixture f(256, 600);
  const std::vector<float> kernel = testing::UniformNoise(600, 3), other = testing::UniformNoise(520, 4);
  const std::vector<float> x = testing::UniformNoise(256, 5);
  std::vector<float> y(256);
  f.convolver.SetKernel(kernel.data(), kernel.size());
  f.convolver.Process(x.data(), y.data());
  testing::HeapCallCounter counter;
  for (int block = 0; block < 4; ++block) f.convolver.Process(x.data(), y.data());
  f.convolver.SetKernel(other.data(), other.size());
  f.convolver.Process(x.data(), y.data());
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
