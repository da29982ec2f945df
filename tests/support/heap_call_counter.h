#pragma once

#include <cstddef>

namespace vantor::testing {

// Counts heap allocations (operator new, malloc, calloc, realloc) and mutex acquisitions made by the
// calling thread while an instance is alive. Calls from other threads are not counted, so a test can
// watch one thread (the audio thread) while others allocate freely.
class HeapCallCounter {
 public:
  HeapCallCounter();
  ~HeapCallCounter();
  HeapCallCounter(const HeapCallCounter&) = delete;
  HeapCallCounter& operator=(const HeapCallCounter&) = delete;

  std::size_t Allocations() const;
  std::size_t LockAcquisitions() const;

 private:
  std::size_t allocationsAtStart_;
  std::size_t locksAtStart_;
  bool wasCounting_;
};

}  // namespace vantor::testing
