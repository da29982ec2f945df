#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/lock_free_thread_safe_object_bank.h"

namespace vantor {
namespace {

constexpr int kCapacity = 16;
constexpr int kOperations = 20000;
constexpr std::uint32_t kAlive = 0xB0A710u;

thread_local bool tIsAudioThread = false;
std::atomic<int> gDestroyedOnAudioThread{0};

// An object that knows its id; its destructor poisons it, so use after destruction is seen.
struct Processor {
  explicit Processor(int id) : id(id) {}
  ~Processor() {
    if (tIsAudioThread) gDestroyedOnAudioThread.fetch_add(1);
    alive = 0;
  }
  int id;
  std::uint32_t alive = kAlive;
};

using Bank = LockFreeThreadSafeObjectBank<Processor>;

// The control thread creates, removes and looks up, synchronously and on creator and remover threads;
// the audio thread looks every id up, as source submissions do, and checks what it gets.
TEST(LockFreeThreadSafeObjectBankStress, ControlCreatorAndAudioThreadsShareTheBank) {
  auto bank = std::make_shared<Bank>(kCapacity);
  std::atomic<bool> done{false};
  std::string fault;
  std::thread audio([&] {
    tIsAudioThread = true;
    while (!done.load() && fault.empty()) {
      for (int id = -1; id <= kCapacity && fault.empty(); ++id) {
        const std::shared_ptr<Processor> processor = Bank::Get(bank, id);
        if (!processor) continue;
        if (processor->alive != kAlive) fault = "used after destruction";
        if (processor->id != id) fault = "object in the wrong slot";
      }
    }
  });

  unsigned state = 7;
  for (int op = 0; op < kOperations; ++op) {
    state = state * 1664525u + 1013904223u;
    const int id = static_cast<int>((state >> 8) % kCapacity);
    switch ((state >> 4) % 4) {
      case 0: {
        const int next = bank->FirstFreeId();
        if (next >= 0) bank->CreateObjectProcessorAsync(next, next);
        break;
      }
      case 1: {
        const int next = bank->FirstFreeId();
        if (next >= 0) {
          ASSERT_EQ(bank->CreateObjectProcessor(next), next);
        }
        break;
      }
      case 2:
        bank->RemoveAsync(id);
        break;
      default:
        bank->Remove(id);
        break;
    }
    // The control thread looks objects up too (to configure a source) while the audio thread does.
    if (const std::shared_ptr<Processor> processor = Bank::Get(bank, id)) {
      ASSERT_EQ(processor->id, id);
    }
    if (op % 64 == 0) bank->ReleaseRetired();
  }
  done.store(true);
  audio.join();
  bank.reset();

  EXPECT_EQ(fault, "");
  EXPECT_EQ(gDestroyedOnAudioThread.load(), 0);
}

}  // namespace
}  // namespace vantor
