#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor {

// Every gliding delay of the engine (a propagation delay line's, a path's delay ramp) rises by at most this
// many samples per sample. A tap then reads only signal written since its glide began, so a delay that is
// switched on or lengthened under a playing signal neither falls silent nor replays old history, and its
// pitch never turns over (an octave down at most). Falls are not held back: they only speed playback up.
inline constexpr float kLargestDelayRise = 0.5f;

// One block's share of a ramp in closed form: value i of the block is start + i·step while i < count, and
// target from there on.
struct RampSegment {
  float start;
  float step;
  float target;
  std::int32_t count;
};

// The value k samples into a segment: on its line while it glides, then its target.
inline float RampValueAt(const RampSegment& segment, std::int64_t k) {
  return k < segment.count ? segment.start + static_cast<float>(k) * segment.step : segment.target;
}

// Smooths one parameter sample by sample toward a target given once per block.
// Mode 0 moves at 1/2048 per sample; mode 1 (a delay in samples) spreads a change over 10240 samples but
// never moves by less than 0.001 per sample nor rises by more than kLargestDelayRise; any other mode only
// stores targets. A plain copyable value owned by one thread.
//
// Per block: store `scale`, call SetTarget, then one Advance, Generate or GenerateAndPad over the block.
// Values come in closed form, value k of a glide being current + k·step, and where a glide's steps end
// the ramp stands exactly on its target. A running sum would drift from both: a step of 0.001 added to
// a delay near 1000 samples rounds to 0.000977, so the glide runs 2.4 % slow and falls behind its line.
// A Generate result k > 0 means the first k values are ramp values; 0 means the owner applies `target`
// as a constant.
class LinearRamp {
 public:
  explicit LinearRamp(std::uint32_t mode = 0);

  // The first target after construction or Reset jumps unless keepCurrent is true. A target that is not
  // finite (after scaling) counts as 0.
  void SetTarget(float value, bool keepCurrent);
  // The next n values as one segment (count = min(n, remaining) ramp values, then target), and the ramp
  // moved on past them; nothing moves for n ≤ 0.
  // Audio thread: no allocation, no lock, no wait.
  RampSegment Advance(std::int32_t n);
  // Writes min(n, remaining, out.size()) ramp values; returns how many.
  // Audio thread: no allocation, no lock, no wait.
  std::int32_t Generate(std::vector<float>& out, std::int32_t n);
  // As Generate into an array of n values, then fills the rest of the n values with pad. Returns 0 and
  // writes nothing when no ramp values remain.
  // Audio thread: no allocation, no lock, no wait.
  std::int32_t GenerateAndPad(float* out, std::int32_t n, float pad);
  void Reset(float value);

  std::uint32_t mode;
  bool initialised = false;
  float target = 0.0f;   // already multiplied by scale
  float current = 0.0f;  // the next value to be emitted; the target once the glide has ended
  float step = 0.0f;
  std::int32_t remaining = 0;
  float scale = 1.0f;    // multiplier the owner stores before SetTarget

 private:
  std::int32_t EmitRamp(float* out, std::int32_t n);
};

// Many gains smoothed as LinearRamp's mode 0 smooths one (1/2048 per sample), kept side by side so that one
// pass sets every target and a block's ramps come out in closed form rather than sample by sample. Where
// a ramp's step count ends it lands exactly on its target. A plain value owned by one thread.
class FixedRateRampSet {
 public:
  explicit FixedRateRampSet(std::size_t size);

  // Sets ramp c's target to values[c] · scale (0 when not finite; the first call after construction or
  // Reset jumps there unless keepCurrent is true, in which case it glides from 0), then writes into out[c]
  // ramp c's segment of the next n samples and moves every ramp on by n.
  // Audio thread: no allocation, no lock, no wait.
  void Advance(const float* values, float scale, std::int32_t n, RampSegment* out, bool keepCurrent = false);
  // Every ramp back at rest at 0, as after construction.
  // Audio thread: no allocation, no lock, no wait.
  void Reset();

  std::size_t Size() const { return current_.size(); }

 private:
  std::vector<float> current_;  // the value each ramp emits next
  bool initialised_ = false;
};

}  // namespace vantor
