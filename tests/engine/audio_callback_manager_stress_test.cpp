#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/audio_callback_manager.h"

namespace vantor {
namespace {

constexpr int kRounds = 5000;

// Each call adds one to its counter, so the audio thread's view of the list shows in the totals.
void Count(float* const*, std::uint64_t, std::uint64_t, void* userData) {
  static_cast<std::atomic<int>*>(userData)->fetch_add(1, std::memory_order_relaxed);
}

// User data that the host frees as soon as Unregister returns: each round's callback checks that its
// data is still alive whenever it runs.
struct Lifetime {
  std::atomic<bool> freed{false};
  std::atomic<int>* callsAfterFree;
};

void CheckAlive(float* const*, std::uint64_t, std::uint64_t, void* userData) {
  auto* lifetime = static_cast<Lifetime*>(userData);
  if (lifetime->freed.load()) lifetime->callsAfterFree->fetch_add(1);
}

TEST(AudioCallbackManagerStress, NoCallbackRunsAfterItsUnregisterReturned) {
  AudioCallbackManager manager;
  std::atomic<int> callsAfterFree{0};
  std::vector<Lifetime> lifetimes(kRounds);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    AudioBuffer stereo(2, 32);
    while (!done.load()) manager.Invoke(kStereoOutputStage, stereo);
  });
  for (Lifetime& lifetime : lifetimes) {
    lifetime.callsAfterFree = &callsAfterFree;
    const int id = manager.Register(CheckAlive, kStereoOutputStage, &lifetime);
    std::this_thread::yield();
    manager.Unregister(id);
    lifetime.freed.store(true);
  }
  done.store(true);
  audio.join();
  EXPECT_EQ(callsAfterFree.load(), 0);
}

TEST(AudioCallbackManagerStress, RegistrationAndRemovalRaceFreeAgainstInvocation) {
  AudioCallbackManager manager;
  std::atomic<int> permanentCalls{0};
  std::atomic<int> transientCalls{0};
  manager.Register(Count, kStereoOutputStage, &permanentCalls);
  std::atomic<bool> done{false};
  int blocks = 0;

  std::thread audio([&] {
    AudioBuffer stereo(2, 32);
    while (!done.load()) {
      manager.Invoke(kStereoOutputStage, stereo);
      ++blocks;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    const int id = manager.Register(Count, kStereoOutputStage, &transientCalls);
    std::this_thread::yield();
    manager.Unregister(id);
  }
  done.store(true);
  audio.join();

  // The callback registered throughout ran in every block; the transient ones never more often.
  EXPECT_EQ(permanentCalls.load(), blocks);
  EXPECT_LE(transientCalls.load(), blocks);
}

}  // namespace
}  // namespace vantor
