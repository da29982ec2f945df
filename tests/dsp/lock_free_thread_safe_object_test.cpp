/*
 * Checks that a slot hands out its newest published object, that a replaced object still held by a
 * reader survives until ReleaseRetired destroys it on the calling thread, and that Acquire neither
 * allocates nor locks.
 */
#include "dsp/lock_free_thread_safe_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

// Records the thread its destructor runs on.
struct Tracked {
  explicit Tracked(int v, std::thread::id* destroyedOn = nullptr) : value(v), destroyedOn_(destroyedOn) {}
  ~Tracked() {
    if (destroyedOn_ != nullptr) *destroyedOn_ = std::this_thread::get_id();
  }
  int value;
  std::thread::id* destroyedOn_;
};

TEST(LockFreeThreadSafeObject, AcquireSeesTheNewestPublicationOrNothing) {
  LockFreeThreadSafeObject<Tracked> slot;
  EXPECT_EQ(slot.Acquire(), nullptr);
  for (int value = 1; value <= 6; ++value) {
    slot.Publish(std::make_shared<Tracked>(value));
    ASSERT_NE(slot.Acquire(), nullptr);
    // The temporary pointer from Acquire is dropped when the statement ends, so the next Publish
    // finds no outside holder.
    EXPECT_EQ(slot.Acquire()->value, value);
  }
  slot.Publish(nullptr);
  EXPECT_EQ(slot.Acquire(), nullptr);
  // Nothing is held outside the slot, so nothing waits to be released.
  EXPECT_EQ(slot.RetiredCount(), 0u);
}

TEST(LockFreeThreadSafeObject, AReaderThatLetsGoLastNeverRunsTheDestructor) {
  LockFreeThreadSafeObject<Tracked> slot;
  std::thread::id destroyedOn;
  slot.Publish(std::make_shared<Tracked>(1, &destroyedOn));
  std::shared_ptr<Tracked> held = slot.Acquire();

  slot.Publish(nullptr);
  EXPECT_EQ(slot.RetiredCount(), 1u);  // kept: the reader still holds it
  std::thread reader([&held] { held.reset(); });
  reader.join();
  // A default-constructed id names no thread, so equality means the destructor has not run: the
  // reader's reset was not the last reference.
  EXPECT_EQ(destroyedOn, std::thread::id());

  slot.ReleaseRetired();
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
  EXPECT_EQ(slot.RetiredCount(), 0u);
}

TEST(LockFreeThreadSafeObject, AcquireAllocatesAndLocksNothing) {
  LockFreeThreadSafeObject<Tracked> slot;
  slot.Publish(std::make_shared<Tracked>(3));
  // Starts counting only after Publish, which keeps make_shared's own allocation out of the
  // totals.
  testing::HeapCallCounter counter;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(slot.Acquire()->value, 3);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
