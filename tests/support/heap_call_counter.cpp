#include "support/heap_call_counter.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

// The test binaries are linked with --wrap for malloc, calloc, realloc and pthread_mutex_lock, so every
// such call made by the engine's code and the tests lands here first; operator new is replaced to go
// through malloc as well, which covers the standard containers.
namespace {

thread_local bool gCounting = false;
thread_local std::size_t gAllocations = 0;
thread_local std::size_t gLocks = 0;

inline void CountAllocation() {
  if (gCounting) ++gAllocations;
}

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);

void* __wrap_malloc(std::size_t size) {
  CountAllocation();
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  CountAllocation();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
  CountAllocation();
  return __real_realloc(block, size);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (gCounting) ++gLocks;
  return __real_pthread_mutex_lock(mutex);
}
}  // extern "C"

namespace {

void* AllocateOrThrow(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  CountAllocation();
  const auto align = static_cast<std::size_t>(alignment);
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAlignedOrThrow(size, alignment); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace vantor::testing {

HeapCallCounter::HeapCallCounter()
    : allocationsAtStart_(gAllocations), locksAtStart_(gLocks), wasCounting_(gCounting) {
  gCounting = true;
}

HeapCallCounter::~HeapCallCounter() { gCounting = wasCounting_; }

std::size_t HeapCallCounter::Allocations() const { return gAllocations - allocationsAtStart_; }

std::size_t HeapCallCounter::LockAcquisitions() const { return gLocks - locksAtStart_; }

}  // namespace vantor::testing
