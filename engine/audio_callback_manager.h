#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/audio_buffer.h"
#include "dsp/lock_free_thread_safe_object.h"

namespace vantor {

// A host hook into the render call: it may read and overwrite the block in place. The channel table
// holds one writable pointer per channel.
using AudioCallback = void (*)(float* const* channels, std::uint64_t numChannels, std::uint64_t numFrames,
                               void* userData);

// Where a callback runs.
using AudioCallbackStage = std::uint32_t;
// Each rendered bus's decoder input, (N+1)² channels, before binaural decoding.
inline constexpr AudioCallbackStage kBusInputStage = 0;
// The stereo output, before it reaches the host's buffer.
inline constexpr AudioCallbackStage kStereoOutputStage = 1;
// Refused at registration. Stages 3 and above are stored and never run.
inline constexpr AudioCallbackStage kRefusedStage = 2;

struct AudioCallbackEntry {
  std::int32_t id;
  AudioCallbackStage stage;
  AudioCallback callback;
  void* userData;  // passed back unchanged; the manager owns nothing it points to
};

// A context's registered callbacks, in registration order. The list the audio thread walks is
// immutable: every change builds a new list on the control thread and publishes it, and a list the
// audio thread may still be walking is released later on the control thread, never by the audio thread.
// Unregister waits for the invocation in flight, if any, so that once it returns the host may free what
// the callback's user data points to.
//
// Threads:
//   Register, Unregister: one control thread at a time. A callback may call them too, on the audio
//   thread: the change takes effect from the next invocation, and its Unregister returns at once (the
//   walk under way finishes on the list as it was).
//   Invoke: the audio thread, one invocation at a time.
class AudioCallbackManager {
 public:
  AudioCallbackManager();

  // A new id from the process-wide counter, or -1 (nothing stored, no id taken) for stage 2 or a null
  // callback.
  int Register(AudioCallback callback, AudioCallbackStage stage, void* userData);

  // Removes the first entry with this id; an unknown id changes nothing. Returns once no invocation can
  // call the removed entry any more: a control thread waits for the invocation in flight to end (the
  // audio thread itself never waits).
  void Unregister(int id);

  // Runs the callbacks of this stage on block, in registration order.
  // Audio thread: no allocation, no lock, no wait.
  void Invoke(AudioCallbackStage stage, const AudioBuffer& block) const;

 private:
  using EntryList = std::vector<AudioCallbackEntry>;

  void WaitForInvocationInFlight() const;

  LockFreeThreadSafeObject<const EntryList> entries_;
  // Raised by the audio thread before and after each walk of a list, so it is odd while one is in flight.
  mutable std::atomic<std::uint64_t> invocations_{0};
  // The thread of the invocation in flight: a callback's own Unregister must not wait for itself.
  mutable std::atomic<std::thread::id> invoker_{};
};

}  // namespace vantor
