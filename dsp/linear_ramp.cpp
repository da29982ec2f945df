/*
 * Turns a new target into a signed step and a whole step count, then hands the glide out block by
 * block. SetTarget works both out from the distance between current and target; Advance, through
 * which Generate and GenerateAndPad also go, cuts the block's segment and moves current and
 * remaining past it. The scale has to be stored first, since SetTarget multiplies by it.
 * FixedRateRampSet keeps just the current values and derives steps and counts afresh on every
 * call.
 */
#include "dsp/linear_ramp.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor {
namespace {

constexpr std::uint32_t kFixedRate = 0;
constexpr std::uint32_t kFixedDuration = 1;
constexpr float kFixedRateStep = 1.0f / 2048.0f;
constexpr float kFixedDurationSamples = 10240.0f;
constexpr float kMinimumDurationStep = 0.001f;

// Truncates toward zero and saturates at the 32-bit range, so a huge distance never wraps the count.
std::int32_t StepCount(float samples) {
  constexpr float kMaxCount = static_cast<float>(std::numeric_limits<std::int32_t>::max());
  // As a float the limit rounds up to 2^31, so a smaller distance fits the cast below; the negated
  // test also sends NaN to the maximum.
  if (!(samples < kMaxCount)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(samples);
}

float FiniteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

// The share of n samples of a glide that takes steps steps of step from start to target, and the value
// it stands at after them: the target itself once the steps are done, one rounding from the closed form
// otherwise.
RampSegment SegmentOf(float start, float step, float target, std::int32_t steps, std::int32_t n, float& next) {
  const std::int32_t count = std::min(std::max(n, 0), steps);
  // Landing on target absorbs the fraction StepCount cut off: a distance of 2.5 steps gives count
  // 2, so start and start + step are emitted and the target follows.
  next = count == steps ? target : start + static_cast<float>(count) * step;
  return RampSegment{start, step, target, count};
}

}  // namespace

LinearRamp::LinearRamp(std::uint32_t mode) : mode(mode) {}

void LinearRamp::SetTarget(float value, bool keepCurrent) {
  const float scaled = FiniteOrZero(value * scale);
  // With keepCurrent the flag stays false, so a later call without it still jumps.
  if (!initialised && !keepCurrent) {
    initialised = true;
    current = scaled;
  }
  target = scaled;
  const float distance = std::fabs(target - current);
  if (mode == kFixedRate) {
    step = target > current ? kFixedRateStep : -kFixedRateStep;
    remaining = StepCount(distance / kFixedRateStep);
  } else if (mode == kFixedDuration) {
    const float quotient = (target - current) / kFixedDurationSamples;
    remaining = static_cast<std::int32_t>(kFixedDurationSamples);
    step = quotient;
    // Changes under about 10.24 samples take this branch: a move of 5 samples would need 0.00049
    // per sample, so it runs at 0.001 for about 5000 samples instead.
    if (std::fabs(quotient) < kMinimumDurationStep) {
      step = quotient > 0.0f ? kMinimumDurationStep : -kMinimumDurationStep;
      remaining = StepCount(distance / kMinimumDurationStep);
    } else if (quotient > kLargestDelayRise) {
      // A rise of 10240 samples would need 1 per sample; held to 0.5 it takes 20480 samples.
      step = kLargestDelayRise;
      remaining = StepCount(distance / kLargestDelayRise);
    }
  }
}

RampSegment LinearRamp::Advance(std::int32_t n) {
  const std::int32_t steps = std::max(remaining, 0);
  const RampSegment segment = SegmentOf(current, step, target, steps, n, current);
  remaining = steps - segment.count;
  return segment;
}

// The ramp values of the next n samples written out; none once the glide has ended.
std::int32_t LinearRamp::EmitRamp(float* out, std::int32_t n) {
  if (remaining < 1 || n < 1) return 0;
  const RampSegment segment = Advance(n);
  for (std::int32_t i = 0; i < segment.count; ++i) out[i] = RampValueAt(segment, i);
  return segment.count;
}

std::int32_t LinearRamp::Generate(std::vector<float>& out, std::int32_t n) {
  const auto capacity = static_cast<std::int32_t>(
      std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  return EmitRamp(out.data(), std::min(n, capacity));
}

std::int32_t LinearRamp::GenerateAndPad(float* out, std::int32_t n, float pad) {
  const std::int32_t count = EmitRamp(out, n);
  if (count > 0) std::fill(out + count, out + n, pad);
  return count;
}

FixedRateRampSet::FixedRateRampSet(std::size_t size) : current_(size, 0.0f) {}

void FixedRateRampSet::Advance(const float* values, float scale, std::int32_t n, RampSegment* out,
                               bool keepCurrent) {
  const std::size_t size = current_.size();
  const bool jump = !initialised_ && !keepCurrent;
  for (std::size_t c = 0; c < size; ++c) {
    const float target = FiniteOrZero(values[c] * scale);
    const float start = jump ? target : current_[c];
    // Counting again from where the ramp stands continues an unfinished glide, so no remaining
    // count is stored.
    const std::int32_t steps = StepCount(std::fabs(target - start) / kFixedRateStep);
    const float step = target > start ? kFixedRateStep : -kFixedRateStep;
    out[c] = SegmentOf(start, step, target, steps, n, current_[c]);
  }
  initialised_ = true;
}

void FixedRateRampSet::Reset() {
  std::fill(current_.begin(), current_.end(), 0.0f);
  initialised_ = false;
}

void LinearRamp::Reset(float value) {
  target = current = FiniteOrZero(value);
  step = 0.0f;
  initialised = false;
  scale = 1.0f;
}

}  // namespace vantor
