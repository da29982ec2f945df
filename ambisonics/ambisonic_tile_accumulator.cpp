/*
 * Mixes the staged sources of one audio block into an ambisonic bus through a small scratch tile.
 * Stage hands out slots in storage sized at construction, the caller fills signal and segments,
 * and AccumulateInto then collects the gain targets, walks the block tile by tile and empties the
 * stage. Filling must be finished before AccumulateInto, which reads each staged slot whole.
 */
#include "ambisonics/ambisonic_tile_accumulator.h"

#include <algorithm>

#include "dsp/vector_kernels.h"

namespace vantor {

// Channels and frames are raised to at least 1 and a negative capacity to 0, in which case Stage
// returns false on every call. The buffers are sized from the first three members, so those must
// stay declared before them.
AmbisonicTileAccumulator::AmbisonicTileAccumulator(std::int32_t channels, std::int32_t frames,
                                                   std::int32_t capacity)
    : channels_(static_cast<std::size_t>(std::max(channels, 1))),
      frames_(static_cast<std::size_t>(std::max(frames, 1))),
      capacity_(std::max(capacity, 0)),
      signals_(static_cast<std::size_t>(capacity_) * frames_, 0.0f),
      segments_(static_cast<std::size_t>(capacity_) * channels_),
      targets_(static_cast<std::size_t>(capacity_) * channels_, 0.0f),
      settledFrom_(static_cast<std::size_t>(capacity_), 0),
      tile_(channels_ * kTileFrames, 0.0f) {}

bool AmbisonicTileAccumulator::Stage(Entry& entry) {
  if (staged_ >= capacity_) return false;
  const auto index = static_cast<std::size_t>(staged_++);
  // Slots are reused without clearing, so samples and segments of an earlier block remain until
  // the caller overwrites them.
  entry.signal = SignalOf(index);
  entry.segments = SegmentsOf(index);
  return true;
}

void AmbisonicTileAccumulator::GatherSettledGains() {
  for (std::size_t s = 0; s < static_cast<std::size_t>(staged_); ++s) {
    const RampSegment* segments = SegmentsOf(s);
    float* targets = targets_.data() + s * channels_;
    std::int32_t settled = 0;
    for (std::size_t c = 0; c < channels_; ++c) {
      targets[c] = segments[c].target;
      // The slowest channel decides: with counts 0 and 96 the source is settled from frame 96.
      settled = std::max(settled, segments[c].count);
    }
    settledFrom_[s] = settled;
  }
}

// Sources in pairs: each channel row of the tile is read and written once for two of them.
void AmbisonicTileAccumulator::AccumulateTile(std::int32_t first, std::size_t n) {
  const auto staged = static_cast<std::size_t>(staged_);
  const auto at = static_cast<std::size_t>(first);
  std::size_t s = 0;
  for (; s + 1 < staged; s += 2) {
    // Both sources must have settled by the tile's first frame; a tile in which a ramp ends still
    // takes the ramped kernel.
    if (first >= settledFrom_[s] && first >= settledFrom_[s + 1]) {
      AccumulateSettledChannelPair(TargetsOf(s), TargetsOf(s + 1), channels_, SignalOf(s) + at, SignalOf(s + 1) + at,
                                   n, tile_.data(), kTileFrames);
    } else {
      AccumulateRampedChannelPair(SegmentsOf(s), SegmentsOf(s + 1), channels_, SignalOf(s) + at,
                                  SignalOf(s + 1) + at, first, n, tile_.data(), kTileFrames);
    }
  }
  if (s < staged) AccumulateRampedChannels(SegmentsOf(s), channels_, SignalOf(s) + at, first, n, tile_.data(), kTileFrames);
}

// The tile starts from what the bus already holds, so the sum comes out in the same order as adding
// each source straight into the bus.
void AmbisonicTileAccumulator::AccumulateInto(float* out) {
  if (staged_ == 0) return;
  GatherSettledGains();
  for (std::size_t first = 0; first < frames_; first += kTileFrames) {
    const std::size_t n = std::min<std::size_t>(kTileFrames, frames_ - first);
    // Rows in the tile stay kTileFrames apart even when the last tile holds fewer frames.
    for (std::size_t c = 0; c < channels_; ++c) std::copy_n(out + c * frames_ + first, n, tile_.data() + c * kTileFrames);
    AccumulateTile(static_cast<std::int32_t>(first), n);
    for (std::size_t c = 0; c < channels_; ++c) std::copy_n(tile_.data() + c * kTileFrames, n, out + c * frames_ + first);
  }
  staged_ = 0;
}

}  // namespace vantor
