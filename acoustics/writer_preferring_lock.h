#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantor {

// A reader/writer lock that prefers its writer: once a writer announces itself, new readers wait at
// the gate until it is done, and the writer waits only for the readers already inside. Readers run
// together. The mutex guards only the two counters, so nothing runs under it but their updates.
// Meets the standard Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
//
// Threads: any; a thread holds it shared or exclusive, never both.
class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    gate_.wait(guard, [this] { return !writer_; });
    writer_ = true;
    drained_.wait(guard, [this] { return readers_ == 0; });
  }

  void unlock() {
    {
      const std::lock_guard guard(mutex_);
      writer_ = false;
    }
    gate_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    gate_.wait(guard, [this] { return !writer_ && readers_ != kMaxReaders; });
    ++readers_;
  }

  void unlock_shared() {
    bool writerWaits = false;
    std::uint32_t remaining = 0;
    {
      const std::lock_guard guard(mutex_);
      remaining = --readers_;
      writerWaits = writer_;
    }
    if (writerWaits && remaining == 0) drained_.notify_one();
    if (!writerWaits && remaining == kMaxReaders - 1) gate_.notify_all();
  }

 private:
  static constexpr std::uint32_t kMaxReaders = 0xFFFFFFFFu;

  std::mutex mutex_;
  // Readers, and a second writer, wait here while a writer holds the lock or waits for it.
  std::condition_variable gate_;
  // The writer waits here for the readers inside to leave.
  std::condition_variable drained_;
  std::uint32_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace vantor
