/*
 * Checks the 64-byte alignment of float blocks, first through the raw allocate and release calls
 * and then through a vector built on them. The raw tests also read back the heap pointer stored
 * just below a block, and cover sizes that overflow and the release of null.
 */
#include "dsp/aligned_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "api/vantor_audio.h"

namespace vantor {
namespace {

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Reads the pointer-sized bytes directly below the block, so it needs a non-null block from the
// allocator that has not been released yet.
std::uintptr_t StoredHeapPointer(const float* aligned) {
  void* raw;
  std::memcpy(&raw, reinterpret_cast<const unsigned char*>(aligned) - sizeof(void*), sizeof(void*));
  return Address(raw);
}

TEST(AlignedAllocator, EveryBlockIsAlignedAndKeepsItsHeapPointerWithinTheSlack) {
  for (std::size_t count : {0u, 1u, 3u, 4u, 17u, 1000u, 65536u}) {
    float* block = AlignedAllocatorBase::Allocate(count);
    ASSERT_NE(block, nullptr) << count;
    EXPECT_EQ(Address(block) % 64, 0u) << count;
    const std::uintptr_t distance = Address(block) - StoredHeapPointer(block);
    // Eight bytes hold the stored pointer and at most 63 more reach a multiple of 64. A heap
    // address with remainder 56 gives distance 8, remainder 0 gives 64, and 71 would take
    // remainder 57.
    EXPECT_GE(distance, 8u) << count;
    EXPECT_LE(distance, 71u) << count;
    for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<float>(i);  // whole block is writable
    AlignedAllocatorBase::Deallocate(block);
  }
}

TEST(AlignedAllocator, ByteSizeOverflowYieldsNull) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(AlignedAllocatorBase::Allocate(max), nullptr);
  // Here the product itself still fits, at max - 3 bytes; it is the added slack that overflows.
  // The next call asks for max - 43 bytes, which 71 bytes of slack also push past the limit.
  EXPECT_EQ(AlignedAllocatorBase::Allocate(max / 4), nullptr);
  EXPECT_EQ(vantor_audio_aligned_malloc(max / 4 - 10), nullptr);
}

TEST(AlignedAllocator, NullReleaseDoesNothing) {
  AlignedAllocatorBase::Deallocate(nullptr);
  vantor_audio_aligned_free(nullptr);
}

TEST(AlignedFloatVector, StorageIsAlignedZeroFilledAndCopiesAllocateAnew) {
  AlignedFloatVector samples(37);
  EXPECT_EQ(Address(samples.data()) % 64, 0u);
  for (float s : samples) EXPECT_EQ(s, 0.0f);
  samples[5] = 2.5f;
  const AlignedFloatVector copy = samples;
  EXPECT_NE(copy.data(), samples.data());
  EXPECT_EQ(Address(copy.data()) % 64, 0u);
  EXPECT_EQ(copy[5], 2.5f);
  samples.resize(5000, 1.0f);
  EXPECT_EQ(Address(samples.data()) % 64, 0u);
  EXPECT_EQ(samples[4999], 1.0f);
}

TEST(AlignedFloatVector, ImpossibleSizeThrowsLengthError) {
  AlignedFloatVector samples;
  // Read through a volatile so the compiler cannot fold the impossible size into the code it warns about.
  volatile std::size_t impossible = samples.max_size() + 1;
  EXPECT_THROW(samples.reserve(impossible), std::length_error);
}

}  // namespace
}  // namespace vantor
