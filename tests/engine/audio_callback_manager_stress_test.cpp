#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/audio_callback_manager.h"

namespace vantor {
namespace {

constexpr int kRounds = 5000;

// Each call adds one to its counter, so the audio thread's view of the list shows in the totals.
void Count(float* const*, std::uint64_t, std::uint64_t, void* userData) {
  static_cast<std::atomic<int>*>(userData)->fetch_add(1, std::memory_order_relaxed);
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
