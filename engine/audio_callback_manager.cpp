#include "engine/audio_callback_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "dsp/logger.h"

namespace vantor {

namespace {

// Shared by every manager of every context and never reset, so ids are unique in the process.
std::atomic<std::int32_t> gNextCallbackId{0};

}  // namespace

AudioCallbackManager::AudioCallbackManager() { entries_.Publish(std::make_shared<const EntryList>()); }

int AudioCallbackManager::Register(AudioCallback callback, AudioCallbackStage stage, void* userData) {
  if (stage == kRefusedStage || callback == nullptr) {
    Logger::Write("AudioCallbackManager::Register: Register AudioCallback failed.");
    return -1;
  }
  auto next = std::make_shared<EntryList>(*entries_.Acquire());
  const std::int32_t id = gNextCallbackId.fetch_add(1);
  next->push_back(AudioCallbackEntry{id, stage, callback, userData});
  entries_.Publish(std::move(next));
  return id;
}

void AudioCallbackManager::Unregister(int id) {
  const std::shared_ptr<const EntryList> current = entries_.Acquire();
  const auto match = std::find_if(current->begin(), current->end(),
                                  [id](const AudioCallbackEntry& entry) { return entry.id == id; });
  if (match == current->end()) return;
  auto next = std::make_shared<EntryList>(*current);
  next->erase(next->begin() + (match - current->begin()));
  entries_.Publish(std::move(next));
  WaitForInvocationInFlight();
}

// The publication above and the audio thread's raise before it acquires a list are both sequentially
// consistent: either this load sees the raise (an invocation that may hold the old list is in flight, and
// the count moves on when it ends), or that invocation acquires the new list. Only one walk is ever
// waited for, however busy the audio thread is.
void AudioCallbackManager::WaitForInvocationInFlight() const {
  const std::uint64_t seen = invocations_.load();
  if (seen % 2 == 0) return;
  if (invoker_.load() == std::this_thread::get_id()) return;
  while (invocations_.load() == seen) std::this_thread::yield();
}

void AudioCallbackManager::Invoke(AudioCallbackStage stage, const AudioBuffer& block) const {
  invoker_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  invocations_.fetch_add(1);
  {
    const std::shared_ptr<const EntryList> entries = entries_.Acquire();
    for (const AudioCallbackEntry& entry : *entries) {
      if (entry.stage == stage && entry.callback != nullptr) {
        entry.callback(block.channelPointers.data(), block.numChannels, block.numFrames, entry.userData);
      }
    }
  }
  invocations_.fetch_add(1);
}

}  // namespace vantor
