#include "acoustics/writer_preferring_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace {

using namespace std::chrono_literals;

// How long a thread that should be able to go on is waited for before the test gives up on it.
constexpr auto kPatience = 10s;

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(WriterPreferringLock, ReadersRunTogether) {
  WriterPreferringLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> together{false};
  auto reader = [&] {
    const std::shared_lock shared(lock);
    inside.fetch_add(1);
    // Stays until the other reader is inside too; a lock that let one reader in at a time makes this
    // give up after kPatience instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (inside.load() == 2) together.store(true);
  };
  std::thread first(reader), second(reader);
  first.join();
  second.join();
  EXPECT_TRUE(together.load());
}

// A reader holds the lock; a writer arrives and must wait for it; a second reader arrives after the writer
// and must wait for the writer. The writer cannot be seen announcing itself, so an attempt in which the
// second reader got in (the writer had not announced yet) is repeated with a longer head start; a lock
// without writer preference lets that reader in every time.
TEST(WriterPreferringLock, AReaderArrivingWhileAWriterWaitsGoesAfterTheWriter) {
  bool blockedOnce = false;
  for (auto headStart = 1ms; headStart <= 1000ms && !blockedOnce; headStart *= 10) {
    WriterPreferringLock lock;
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::atomic<bool> writerStarted{false}, writerIn{false}, readerStarted{false}, readerIn{false};
    auto enter = [&](const char* who, std::atomic<bool>& in) {
      in.store(true);
      const std::lock_guard guard(orderMutex);
      order.emplace_back(who);
    };

    lock.lock_shared();
    std::thread writer([&] {
      writerStarted.store(true);
      const std::unique_lock exclusive(lock);
      enter("writer", writerIn);
    });
    WaitFor(writerStarted);
    std::this_thread::sleep_for(headStart);
    std::thread lateReader([&] {
      readerStarted.store(true);
      const std::shared_lock shared(lock);
      enter("reader", readerIn);
    });
    WaitFor(readerStarted);
    std::this_thread::sleep_for(headStart);
    blockedOnce = !readerIn.load();
    EXPECT_FALSE(writerIn.load()) << "the writer went in while a reader held the lock";
    lock.unlock_shared();
    writer.join();
    lateReader.join();
    if (blockedOnce) {
      EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    }
  }
  EXPECT_TRUE(blockedOnce) << "a reader arriving after a waiting writer was let in every time";
}

// Writers keep two plain counters equal; readers must never see them apart. The thread sanitizer judges
// the plain accesses, and a lost wake-up would hang the test.
TEST(WriterPreferringLock, WritersExcludeReadersAndEachOther) {
  constexpr int kRounds = 20000;
  WriterPreferringLock lock;
  int first = 0, second = 0;
  std::atomic<int> torn{0};
  auto write = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::unique_lock exclusive(lock);
      ++first;
      ++second;
    }
  };
  auto read = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::shared_lock shared(lock);
      if (first != second) torn.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back(write);
    threads.emplace_back(read);
    threads.emplace_back(read);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 2 * kRounds);
  EXPECT_EQ(second, 2 * kRounds);
}

}  // namespace
}  // namespace vantor
