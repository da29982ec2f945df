#pragma once

#include <cstdint>
#include <vector>

namespace vantor {

// Smooths one parameter sample by sample toward a target given once per block.
// Mode 0 moves at 1/2048 per sample; mode 1 spreads a change over 10240 samples but never moves by less
// than 0.001 per sample; any other mode only stores targets. A plain copyable value owned by one thread.
//
// Per block: store `scale`, call SetTarget, then one Generate or GenerateAndPad over the block. A result
// k > 0 means the first k values are ramp values; 0 means the owner applies `target` as a constant.
class LinearRamp {
 public:
  explicit LinearRamp(std::uint32_t mode = 0);

  // The first target after construction or Reset jumps unless keepCurrent is true. A target that is not
  // finite (after scaling) counts as 0.
  void SetTarget(float value, bool keepCurrent);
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
  float current = 0.0f;  // the next value to be emitted
  float step = 0.0f;
  std::int32_t remaining = 0;
  float scale = 1.0f;    // multiplier the owner stores before SetTarget

 private:
  std::int32_t EmitRamp(float* out, std::int32_t n);
};

}  // namespace vantor
