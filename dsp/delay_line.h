#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/linear_ramp.h"

namespace vantor {

// A fractional delay whose delay glides linearly to a new target over 2048 samples, never rising faster
// than kLargestDelayRise; reads interpolate linearly between the two neighbouring samples. Used for
// propagation delay, whose changes give Doppler. A line restarted at 0 under a playing signal and given its
// distance catches up by that rise limit alone.
//
// Threads: SetDelay and SetMode may run on a control thread while the audio thread runs Write, Read,
// Process and Restart; the ring and its indices belong to the audio thread alone.
// Delays that are not finite count as 0; every delay is clamped to [0, MaxUsableDelay()] so that no tap
// ever reads a slot the ring has already overwritten.
template <typename SampleType, typename DelayType>
class DelayLine {
 public:
  static constexpr int32_t kModePassThrough = 1;
  static constexpr int32_t kModeDelaying = 2;
  static constexpr DelayType kGlideSamples = 2048;

  // A ring of ceil(maxDelay) samples (at least one), all ZeroValue().
  DelayLine(DelayType maxDelay, DelayType initialDelay);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  static SampleType ZeroValue() { return SampleType(0); }

  // Audio thread: no allocation, no lock, no wait.
  void Write(SampleType sample);
  // The sample currently `currentDelay` samples (plus offset) older than the newest; one glide step.
  // Audio thread: no allocation, no lock, no wait.
  SampleType Read(int32_t offset);
  // Starts a new 2048-sample glide from wherever the delay stands.
  void SetDelay(DelayType delay);
  // Empties the ring and takes the delay at once, without a glide.
  // Audio thread: no allocation, no lock, no wait.
  void Restart(DelayType delay);
  // Mode 2: Write then Read(0) per sample; mode 1: copies input to output; other modes do nothing.
  // Input and output are separate arrays.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const SampleType* input, SampleType* output, int32_t n);

  // The delay after one Read at current: one step's length toward target (whichever way the step points,
  // a rise no longer than kLargestDelayRise), or target itself once that would reach it or the step is 0.
  static DelayType NextDelay(DelayType current, DelayType target, DelayType step);

  // Returns the previous mode.
  int32_t SetMode(int32_t mode) { return mode_.exchange(mode); }
  int32_t GetMode() const { return mode_.load(); }
  DelayType GetTargetDelay() const { return targetDelay_.load(); }
  DelayType GetCurrentDelay() const { return currentDelay_.load(); }
  int32_t GetLength() const { return length_; }
  // N - 1: a longer delay would tap a slot the newest sample has already overwritten.
  DelayType MaxUsableDelay() const { return maxUsableDelay_; }

 private:
  // Reads at `current` and advances it by one glide step (also into currentDelay_).
  SampleType Tap(DelayType& current, int32_t offset);
  DelayType ClampDelay(DelayType delay) const;
  int32_t Wrap(int64_t index) const;

  std::vector<SampleType> ring_;
  int32_t length_;
  int32_t writeIndex_;
  int32_t newestIndex_;
  DelayType maxUsableDelay_;
  std::atomic<DelayType> targetDelay_;
  std::atomic<DelayType> currentDelay_;
  std::atomic<DelayType> step_;
  std::atomic<int32_t> mode_;
};

extern template class DelayLine<float, float>;

}  // namespace vantor
