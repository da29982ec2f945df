#include "dsp/delay_line.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor {
namespace {

constexpr float kSnapDistance = 1.1920929e-7f;

template <typename DelayType>
int32_t RingLength(DelayType maxDelay) {
  constexpr auto kLongest = static_cast<DelayType>(std::numeric_limits<int32_t>::max() / 2);
  if (!(maxDelay > DelayType(1))) return 1;  // also catches NaN
  return static_cast<int32_t>(std::ceil(std::min(maxDelay, kLongest)));
}

// N - 1 as the delay type, rounded down: beyond 2^24 samples a float can round N - 1 up to N, whose
// taps would fall on the newest sample instead of the oldest.
template <typename DelayType>
DelayType LongestDelay(int32_t length) {
  const auto longest = static_cast<DelayType>(length - 1);
  return static_cast<double>(longest) > static_cast<double>(length - 1) ? std::nextafter(longest, DelayType(0))
                                                                         : longest;
}

}  // namespace

template <typename SampleType, typename DelayType>
DelayLine<SampleType, DelayType>::DelayLine(DelayType maxDelay, DelayType initialDelay)
    : ring_(static_cast<std::size_t>(RingLength(maxDelay)), ZeroValue()),
      length_(RingLength(maxDelay)),
      writeIndex_(length_ == 1 ? 0 : 1),
      newestIndex_(0),
      maxUsableDelay_(LongestDelay<DelayType>(length_)),
      targetDelay_(ClampDelay(initialDelay)),
      currentDelay_(ClampDelay(initialDelay)),
      step_(DelayType(0)),
      mode_(kModeDelaying) {}

template <typename SampleType, typename DelayType>
DelayType DelayLine<SampleType, DelayType>::ClampDelay(DelayType delay) const {
  if (!std::isfinite(delay)) return DelayType(0);
  return std::clamp(delay, DelayType(0), maxUsableDelay_);
}

template <typename SampleType, typename DelayType>
int32_t DelayLine<SampleType, DelayType>::Wrap(int64_t index) const {
  const auto wrapped = static_cast<int32_t>(index % length_);
  return wrapped < 0 ? wrapped + length_ : wrapped;
}

template <typename SampleType, typename DelayType>
void DelayLine<SampleType, DelayType>::Write(SampleType sample) {
  ring_[static_cast<std::size_t>(writeIndex_)] = sample;
  newestIndex_ = writeIndex_;
  writeIndex_ = writeIndex_ + 1 == length_ ? 0 : writeIndex_ + 1;
}

template <typename SampleType, typename DelayType>
SampleType DelayLine<SampleType, DelayType>::Read(int32_t offset) {
  DelayType current = currentDelay_.load(std::memory_order_relaxed);
  return Tap(current, offset);
}

template <typename SampleType, typename DelayType>
SampleType DelayLine<SampleType, DelayType>::Tap(DelayType& current, int32_t offset) {
  // Delays are clamped to [0, N - 1], so truncation is the floor (and avoids a library call).
  const auto whole = static_cast<int32_t>(current);
  const DelayType fraction = current - static_cast<DelayType>(whole);

  // Each value stands alone (nothing else is published through them), so relaxed order suffices and
  // keeps a fence out of the per-sample path.
  const DelayType target = targetDelay_.load(std::memory_order_relaxed);
  const DelayType step = step_.load(std::memory_order_relaxed);
  const DelayType next = NextDelay(current, target, step);
  currentDelay_.store(next, std::memory_order_relaxed);

  const int32_t newer = Wrap(int64_t{newestIndex_} + offset - whole);
  const int32_t older = newer == 0 ? length_ - 1 : newer - 1;
  current = next;
  return (DelayType(1) - fraction) * ring_[static_cast<std::size_t>(newer)] +
         fraction * ring_[static_cast<std::size_t>(older)];
}

// SetDelay computes its step from the current delay it saw, and the audio thread may have moved on by one
// step of the previous glide since; a Read may also see a new target with the previous glide's step. Such a
// step can point away from the target: the glide then turns toward the target at the step's rate rather
// than jumping there, so a target moved by a whole distance never makes the delay leap. A zero step only
// comes from a target that was reached when it was set, and snaps (a jump of at most one earlier step).
template <typename SampleType, typename DelayType>
DelayType DelayLine<SampleType, DelayType>::NextDelay(DelayType current, DelayType target, DelayType step) {
  const DelayType distance = std::fabs(target - current);
  const DelayType rate = target > current ? std::min(std::fabs(step), static_cast<DelayType>(kLargestDelayRise))
                                          : std::fabs(step);
  if (distance <= kSnapDistance || distance <= rate || rate == DelayType(0)) return target;
  const DelayType next = target > current ? current + rate : current - rate;
  // A step below half a unit in the last place of a long delay no longer moves it, and a target renewed
  // every block shrinks the step until it does: the delay then moves by one unit, so it always arrives and
  // never jumps.
  return next != current ? next : std::nextafter(current, target);
}

template <typename SampleType, typename DelayType>
void DelayLine<SampleType, DelayType>::SetDelay(DelayType delay) {
  const DelayType target = ClampDelay(delay);
  targetDelay_.exchange(target);
  step_.exchange((target - currentDelay_.load()) * (DelayType(1) / kGlideSamples));
}

template <typename SampleType, typename DelayType>
void DelayLine<SampleType, DelayType>::Restart(DelayType delay) {
  std::fill(ring_.begin(), ring_.end(), ZeroValue());
  writeIndex_ = length_ == 1 ? 0 : 1;
  newestIndex_ = 0;
  const DelayType target = ClampDelay(delay);
  targetDelay_.exchange(target);
  currentDelay_.exchange(target);
  step_.exchange(DelayType(0));
}

template <typename SampleType, typename DelayType>
void DelayLine<SampleType, DelayType>::Process(const SampleType* input, SampleType* output, int32_t n) {
  const int32_t mode = mode_.load();
  if (mode == kModeDelaying) {
    // Only this thread writes the current delay, so it is carried in a register across the block.
    DelayType current = currentDelay_.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < n; ++i) {
      Write(input[i]);
      output[i] = Tap(current, 0);
    }
  } else if (mode == kModePassThrough && n > 0) {
    std::copy(input, input + n, output);
  }
}

template class DelayLine<float, float>;

}  // namespace vantor
