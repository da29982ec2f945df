/*
 * Allocates and releases float blocks that carry their raw heap pointer just below the aligned
 * address.
 */
#include "dsp/aligned_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantor {

float* AlignedAllocatorBase::Allocate(std::size_t count) noexcept {
  constexpr std::size_t kMaxCount = (std::numeric_limits<std::size_t>::max() - kSlack) / sizeof(float);
  if (count > kMaxCount) return nullptr;
  void* raw = std::malloc(count * sizeof(float) + kSlack);
  if (raw == nullptr) return nullptr;
  // Adding the slack before rounding down leaves room for the pointer: with 8-byte pointers, raw
  // 4112 plus 71 is 4183, which rounds to 4160, 48 bytes above raw.
  const auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + kSlack) & ~std::uintptr_t{kAlignment - 1};
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
  return reinterpret_cast<float*>(aligned);
}

void AlignedAllocatorBase::Deallocate(float* aligned) noexcept {
  if (aligned == nullptr) return;
  void* raw;
  std::memcpy(&raw, reinterpret_cast<const unsigned char*>(aligned) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace vantor
