#include "engine/audio_callback_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

// What the callbacks saw, in call order: a tag per call and the channel count it was given.
struct Journal {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> channels;
};

struct Hook {
  Journal* journal;
  std::string tag;
};

void Record(float* const*, std::uint64_t numChannels, std::uint64_t, void* userData) {
  auto* hook = static_cast<Hook*>(userData);
  hook->journal->calls.push_back(hook->tag);
  hook->journal->channels.push_back(numChannels);
}

void Silence(float* const* channels, std::uint64_t numChannels, std::uint64_t numFrames, void*) {
  for (std::uint64_t c = 0; c < numChannels; ++c) {
    for (std::uint64_t f = 0; f < numFrames; ++f) channels[c][f] = 0.0f;
  }
}

void Nothing(float* const*, std::uint64_t, std::uint64_t, void*) {}

TEST(AudioCallbackManager, IdsComeFromOneCounterAcrossManagers) {
  AudioCallbackManager first;
  AudioCallbackManager second;
  const int a = first.Register(Nothing, kStereoOutputStage, nullptr);
  const int refused = second.Register(Nothing, kRefusedStage, nullptr);
  const int refusedNull = second.Register(nullptr, kBusInputStage, nullptr);
  const int b = second.Register(Nothing, kBusInputStage, nullptr);
  const int c = first.Register(Nothing, 5, nullptr);
  EXPECT_GE(a, 0);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(refusedNull, -1);
  // Refusals take no id, and the second manager continues the first one's count.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
}

TEST(AudioCallbackManager, InvokesTheStagesCallbacksInRegistrationOrderOnTheBlock) {
  AudioCallbackManager manager;
  Journal journal;
  Hook first{&journal, "first"}, second{&journal, "second"}, other{&journal, "other"}, never{&journal, "never"};
  manager.Register(Record, kBusInputStage, &first);
  manager.Register(Record, kStereoOutputStage, &other);
  manager.Register(Record, kBusInputStage, &second);
  manager.Register(Record, 3, &never);
  manager.Register(Record, kBusInputStage, &first);  // the same hook twice: two entries, two calls

  // A render invokes only the bus and stereo stages, so stages 3 and above are stored but never run.
  manager.Invoke(kBusInputStage, AudioBuffer(16, 4));
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"first", "second", "first"}));
  EXPECT_EQ(journal.channels, (std::vector<std::uint64_t>{16, 16, 16}));
}

TEST(AudioCallbackManager, UnregisterRemovesTheFirstMatchOnlyAndKeepsTheOrder) {
  AudioCallbackManager manager;
  Journal journal;
  Hook a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  const int idA = manager.Register(Record, kStereoOutputStage, &a);
  manager.Register(Record, kStereoOutputStage, &b);
  manager.Register(Record, kStereoOutputStage, &c);
  manager.Unregister(idA);
  manager.Unregister(idA);    // twice: nothing more
  manager.Unregister(-1);     // never handed out
  manager.Unregister(1 << 30);
  manager.Invoke(kStereoOutputStage, AudioBuffer(2, 4));
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"b", "c"}));
}

TEST(AudioCallbackManager, ACallbackCanOverwriteTheBlock) {
  AudioCallbackManager manager;
  manager.Register(Silence, kStereoOutputStage, nullptr);
  AudioBuffer stereo(2, 8);
  for (float& sample : stereo.data) sample = 0.5f;
  manager.Invoke(kStereoOutputStage, stereo);
  for (float sample : stereo.data) EXPECT_EQ(sample, 0.0f);
}

// A callback that removes itself (or another) from inside an invocation does not wait for its own walk:
// the call returns, the walk under way goes on over the list as it was, and the next invocation no longer
// calls the removed entry.
struct SelfRemover {
  AudioCallbackManager* manager;
  Journal* journal;
  int id = -1;
};

void RemoveItself(float* const*, std::uint64_t, std::uint64_t, void* userData) {
  auto* self = static_cast<SelfRemover*>(userData);
  self->journal->calls.push_back("remover");
  self->manager->Unregister(self->id);
}

TEST(AudioCallbackManager, ACallbackRemovingItselfReturnsAtOnceAndIsGoneFromTheNextInvocation) {
  AudioCallbackManager manager;
  Journal journal;
  SelfRemover remover{&manager, &journal};
  Hook after{&journal, "after"};
  remover.id = manager.Register(RemoveItself, kStereoOutputStage, &remover);
  manager.Register(Record, kStereoOutputStage, &after);
  AudioBuffer stereo(2, 4);
  manager.Invoke(kStereoOutputStage, stereo);
  manager.Invoke(kStereoOutputStage, stereo);
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"remover", "after", "after"}));
}

// A callback held inside its invocation until the test lets it go; it notes whether the control thread's
// Unregister had already returned by the time it ends, which would let a host free its user data under it.
struct HeldCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> unregisterReturned{false};
  std::atomic<bool> ranAfterReturn{false};
};

void HoldUntilReleased(float* const*, std::uint64_t, std::uint64_t, void* userData) {
  auto* held = static_cast<HeldCallback*>(userData);
  held->entered.store(true);
  while (!held->release.load()) std::this_thread::yield();
  if (held->unregisterReturned.load()) held->ranAfterReturn.store(true);
}

TEST(AudioCallbackManager, UnregisterReturnsOnlyOnceTheInvocationInFlightHasEnded) {
  // Long enough for an Unregister that does not wait to return many times over.
  constexpr auto kChanceToReturnEarly = std::chrono::milliseconds(100);
  AudioCallbackManager manager;
  HeldCallback held;
  const int id = manager.Register(HoldUntilReleased, kStereoOutputStage, &held);
  std::thread audio([&] {
    AudioBuffer stereo(2, 4);
    manager.Invoke(kStereoOutputStage, stereo);
  });
  while (!held.entered.load()) std::this_thread::yield();
  std::thread control([&] {
    manager.Unregister(id);
    held.unregisterReturned.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + kChanceToReturnEarly;
  while (!held.unregisterReturned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  held.release.store(true);
  audio.join();
  control.join();
  EXPECT_FALSE(held.ranAfterReturn.load());
  EXPECT_TRUE(held.unregisterReturned.load());
}

TEST(AudioCallbackManager, InvokeAllocatesAndLocksNothing) {
  AudioCallbackManager manager;
  manager.Register(Silence, kStereoOutputStage, nullptr);
  manager.Register(Nothing, kBusInputStage, nullptr);
  AudioBuffer stereo(2, 64);
  manager.Invoke(kStereoOutputStage, stereo);
  testing::HeapCallCounter counter;
  for (int block = 0; block < 10; ++block) {
    manager.Invoke(kBusInputStage, stereo);
    manager.Invoke(kStereoOutputStage, stereo);
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
