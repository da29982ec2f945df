#include "dsp/multi_tap_delay_line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

// One slot beyond maxDelay + blockSize lets a read at exactly maxDelay take its interpolation neighbour
// without touching the slot that the newest block has already overwritten.
constexpr std::int64_t kInterpolationSlot = 1;

std::int32_t CheckedRingSize(std::uint32_t maxDelay, std::size_t blockSize) {
  const std::uint64_t size = std::uint64_t{maxDelay} + std::uint64_t{blockSize} + kInterpolationSlot;
  if (blockSize > std::numeric_limits<std::uint32_t>::max() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("MultiTapDelayLine: ring does not fit 32-bit indices");
  }
  return static_cast<std::int32_t>(size);
}

}  // namespace

MultiTapDelayLine::MultiTapDelayLine(std::uint32_t maxDelay, std::size_t blockSize)
    : AudioProcessingUnitInPlace(1, blockSize), maxDelay_(maxDelay) {
  ring_.size = CheckedRingSize(maxDelay, blockSize);
  ring_.samples.assign(static_cast<std::size_t>(ring_.size), 0.0f);
  gather_.assign(blockSize + 1, 0.0f);
}

// Indices stay within one ring length of [0, size) on every per-sample path, so one add or subtract
// settles them; the division is left for the arbitrary offsets that Skip may bring.
std::int32_t MultiTapDelayLine::Wrap(std::int64_t index) const {
  const std::int64_t size = ring_.size;
  if (index >= 0 && index < size) return static_cast<std::int32_t>(index);
  if (index < 0 && index >= -size) return static_cast<std::int32_t>(index + size);
  if (index >= size && index < 2 * size) return static_cast<std::int32_t>(index - size);
  std::int64_t wrapped = index % size;
  if (wrapped < 0) wrapped += size;
  return static_cast<std::int32_t>(wrapped);
}

// Hands op the at most two spans (split at the ring's end) of the next min(n, size) slots from the write
// index on, then advances the write index past them.
template <typename SpanOp>
void MultiTapDelayLine::ForEachWriteSpan(std::int32_t n, SpanOp op) {
  const std::int32_t count = std::min(n, ring_.size);
  const std::int32_t room = ring_.size - ring_.writeIndex;
  float* slots = ring_.samples.data();
  const std::int32_t first = std::min(count, room);
  op(slots + ring_.writeIndex, 0, first);
  if (count > first) op(slots, first, count - first);
  ring_.writeIndex = Wrap(std::int64_t{ring_.writeIndex} + count);
  ring_.available = ClampToRing(std::int64_t{ring_.available} + count);
}

void MultiTapDelayLine::Write(const float* in, std::int32_t n) {
  if (GetState() != kProcessingStateActive || n <= 0) return;
  ForEachWriteSpan(
      n, [in](float* slots, std::int32_t from, std::int32_t count) { std::copy_n(in + from, count, slots); });
}

void MultiTapDelayLine::WriteZeros(std::int32_t n) {
  if (GetState() != kProcessingStateActive || n <= 0) return;
  ForEachWriteSpan(n, [](float* slots, std::int32_t, std::int32_t count) { std::fill_n(slots, count, 0.0f); });
}

void MultiTapDelayLine::Skip(std::int32_t n) {
  if (GetState() != kProcessingStateActive) return;
  ring_.readIndex = Wrap(std::int64_t{ring_.readIndex} + n);
  ring_.available = ClampToRing(std::int64_t{ring_.available} - n);
}

void MultiTapDelayLine::CarryHistoryFrom(const MultiTapDelayLine& other) {
  const RingBuffer& from = other.ring_;
  const std::int32_t count = std::min(from.size, ring_.size);
  // The newest count samples of other end just before its write index: at most two spans there.
  const std::int32_t start = other.Wrap(std::int64_t{from.writeIndex} - count);
  const std::int32_t first = std::min(count, from.size - start);
  std::copy_n(from.samples.data() + start, first, ring_.samples.data());
  std::copy_n(from.samples.data(), count - first, ring_.samples.data() + first);
  std::fill(ring_.samples.begin() + count, ring_.samples.end(), 0.0f);
  ring_.writeIndex = Wrap(count);
  ring_.readIndex = Wrap(std::int64_t{ring_.writeIndex} - other.Lag());
  ring_.available = std::min(from.available, count);
  SetState(other.GetState());
}

// How far the writer is ahead of the read index: one block between Write and Skip.
std::int64_t MultiTapDelayLine::Lag() const { return Wrap(std::int64_t{ring_.writeIndex} - ring_.readIndex); }

// Splits a delay into whole samples and a fraction after clamping it to [shortest, longest]: the range in
// which both interpolated samples were written and none has been overwritten since.
MultiTapDelayLine::Tap MultiTapDelayLine::SplitDelay(double delay, std::int64_t shortest, std::int64_t longest) {
  if (!(delay > static_cast<double>(shortest))) return {shortest, 0.0f};
  if (!(delay < static_cast<double>(longest))) return {longest, 0.0f};
  const double whole = std::floor(delay);
  return {static_cast<std::int64_t>(whole), static_cast<float>(delay - whole)};
}

// Never more than the ring holds nor less than nothing, so a writer that never skips cannot overflow it.
std::int32_t MultiTapDelayLine::ClampToRing(std::int64_t count) const {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 0, ring_.size));
}

// Sample i reads x[r + i − d] and x[r + i − d − 1], so d may range from n − lag (the last sample reads the
// newest one written) to size − 1 − lag (sample 0 reads the oldest one kept). A tail read from sample c on
// passes delay − c, which is negative for a path shorter than c samples and still lies in that range.
void MultiTapDelayLine::ReadFractional(float* out, std::size_t n, float delay) {
  if (GetState() != kProcessingStateActive || n == 0 || n > BlockSize()) return;
  const std::int64_t lag = Lag();
  const Tap tap =
      SplitDelay(std::isfinite(delay) ? delay : 0.0, static_cast<std::int64_t>(n) - lag, ring_.size - 1 - lag);
  // g[j] = x[r − d − 1 + j], j = 0..n, copied in at most two spans.
  const std::int32_t start = Wrap(std::int64_t{ring_.readIndex} - tap.whole - 1);
  const std::size_t count = n + 1;
  const std::size_t first = std::min<std::size_t>(count, static_cast<std::size_t>(ring_.size - start));
  std::copy_n(ring_.samples.data() + start, first, gather_.data());
  std::copy_n(ring_.samples.data(), count - first, gather_.data() + first);
  VectorScale(n, tap.fraction, gather_.data(), out);
  VectorScaleAccumulate(n, 1.0f - tap.fraction, gather_.data() + 1, out);
}

void MultiTapDelayLine::ReadModulated(float* out, std::size_t n, const float* delays) {
  if (GetState() != kProcessingStateActive || n == 0 || n > BlockSize()) return;
  ReadAtDelays(out, n, delays);
}

// Sample i reads x[r − D] and x[r − D − 1] with D the whole part of delays[i] − i. Its delay is held to
// the same longest delay as a fractional read and to the newest sample written for sample i; the second
// clamp only catches the single-precision rounding of delays[i] − i.
void MultiTapDelayLine::ReadAtDelays(float* out, std::size_t n, const float* delays) {
  const std::int64_t lag = Lag();
  const std::int64_t longest = ring_.size - 1 - lag;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t shortest = static_cast<std::int64_t>(i) + 1 - lag;
    const double wanted = std::isfinite(delays[i]) ? delays[i] : 0.0;
    const auto delay =
        static_cast<float>(std::clamp(wanted, static_cast<double>(shortest), static_cast<double>(longest)));
    const Tap tap = SplitDelay(delay - static_cast<float>(i), 1 - lag, longest);
    const std::int32_t slot = Wrap(std::int64_t{ring_.readIndex} - tap.whole);
    const std::int32_t older = slot == 0 ? ring_.size - 1 : slot - 1;
    out[i] = (1.0f - tap.fraction) * ring_.samples[slot] + tap.fraction * ring_.samples[older];
  }
}

bool MultiTapDelayLine::ProcessInPlace(float*) { return true; }

}  // namespace vantor
