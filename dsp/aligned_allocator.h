#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vantor {

// 64-byte aligned float blocks. The heap request is 4·n + 71 bytes: 63 bytes of alignment room and
// the 8-byte word just before the aligned block that keeps the raw heap pointer for the release.
class AlignedAllocatorBase {
 public:
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::size_t kSlack = kAlignment - 1 + sizeof(void*);

  // Returns the aligned address, or null when the heap refuses or the byte size would overflow.
  static float* Allocate(std::size_t count) noexcept;
  // Accepts null; any other pointer must come from Allocate.
  static void Deallocate(float* aligned) noexcept;
};

// Standard allocator over the aligned scheme; a refused allocation throws std::bad_alloc.
template <typename T>
class AlignedAllocator {
  static_assert(sizeof(T) == sizeof(float), "aligned storage holds 32-bit samples");

 public:
  using value_type = T;

  AlignedAllocator() noexcept = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    float* block = AlignedAllocatorBase::Allocate(count);
    if (block == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept {
    AlignedAllocatorBase::Deallocate(reinterpret_cast<float*>(block));
  }

  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

using AlignedFloatVector = std::vector<float, AlignedAllocator<float>>;

}  // namespace vantor
