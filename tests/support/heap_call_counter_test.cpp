// The counter every real-time test relies on: a counter that missed a kind of call would let each of
// those tests pass with the fault in place, on the platform where it is blind.
#include "support/heap_call_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "dsp/aligned_allocator.h"

namespace {

constexpr std::size_t kBlockBytes = 96;

struct Case {
  const char* call;
  std::function<void()> make;
  bool allocates;
  bool locks;
};

std::mutex gMutex;

void* volatile gSink = nullptr;  // keeps the compiler from dropping a heap call whose result is unused

TEST(HeapCallCounterTest, SeesEachKindOfCallOnItsThread) {
  const Case kCases[] = {
      {"operator new", [] { gSink = new char[kBlockBytes]; delete[] static_cast<char*>(gSink); }, true, false},
      {"malloc", [] { gSink = std::malloc(kBlockBytes); std::free(gSink); }, true, false},
      {"calloc", [] { gSink = std::calloc(kBlockBytes, 1); std::free(gSink); }, true, false},
      {"realloc", [] { gSink = std::realloc(nullptr, kBlockBytes); std::free(gSink); }, true, false},
      {"aligned storage", [] { vantor::AlignedFloatVector samples(kBlockBytes); }, true, false},
      {"std::mutex", [] { const std::lock_guard guard(gMutex); }, false, true},
      {"arithmetic", [] { gSink = reinterpret_cast<void*>(kBlockBytes * 3); }, false, false},
  };
  // A mutex's first lock may set it up on the heap (winpthreads does): that one is not counted here.
  { const std::lock_guard warmUp(gMutex); }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    const vantor::testing::HeapCallCounter counter;
    c.make();
    const std::size_t allocations = counter.Allocations();
    const std::size_t locks = counter.LockAcquisitions();
    EXPECT_EQ(allocations > 0, c.allocates);
    EXPECT_EQ(locks > 0, c.locks);
  }
}

// The other thread allocates and locks while the watching thread, counting, only spins on atomics.
TEST(HeapCallCounterTest, IgnoresOtherThreads) {
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    gSink = new char[kBlockBytes];
    delete[] static_cast<char*>(gSink);
    { const std::lock_guard guard(gMutex); }
    done.store(true);
  });
  std::size_t allocations = 0;
  std::size_t locks = 0;
  {
    const vantor::testing::HeapCallCounter counter;
    go.store(true);
    while (!done.load()) {
    }
    allocations = counter.Allocations();
    locks = counter.LockAcquisitions();
  }
  other.join();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(locks, 0u);
}

}  // namespace
