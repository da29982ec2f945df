#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/linear_ramp.h"
#include "dsp/vector_kernels.h"

namespace vantor {

// Adds the blocks of many sources into one ambisonic bus in a single pass. Each source is staged as it
// is submitted (its signal and one gain segment per channel, RampSegment), and the whole stage is then
// added into the bus tile by tile: a tile is kTileFrames frames of every channel, small enough to stay
// in the first-level cache while every staged source is added into it, so the bus is read and written
// once per block instead of once per source. The bus receives exactly what adding the sources one
// after another in staging order gives (the same kernel, the same order of additions).
//
// Threads: built on the control thread; everything else on the audio thread only.
class AmbisonicTileAccumulator {
 public:
  static constexpr std::int32_t kTileFrames = static_cast<std::int32_t>(kRampedPairFrames);

  // Storage for capacity sources of frames samples and channels gains, all sized here.
  AmbisonicTileAccumulator(std::int32_t channels, std::int32_t frames, std::int32_t capacity);

  struct Entry {
    float* signal;             // frames samples to fill
    RampSegment* segments;     // channels segments to fill
  };

  // Room for one more source in this block; false, and entry untouched, when the stage is full.
  // Audio thread: no allocation, no lock, no wait.
  bool Stage(Entry& entry);
  // Adds every staged source into out (channel-major, channel c at out + c·frames), in staging order,
  // and empties the stage.
  // Audio thread: no allocation, no lock, no wait.
  void AccumulateInto(float* out);

  std::int32_t Channels() const { return static_cast<std::int32_t>(channels_); }
  std::int32_t Frames() const { return static_cast<std::int32_t>(frames_); }
  std::int32_t StagedCount() const { return staged_; }
  std::int32_t Capacity() const { return capacity_; }

 private:
  void GatherSettledGains();
  void AccumulateTile(std::int32_t first, std::size_t n);
  float* SignalOf(std::size_t index) { return signals_.data() + index * frames_; }
  RampSegment* SegmentsOf(std::size_t index) { return segments_.data() + index * channels_; }
  const float* TargetsOf(std::size_t index) const { return targets_.data() + index * channels_; }

  std::size_t channels_;
  std::size_t frames_;
  std::int32_t capacity_;
  std::int32_t staged_ = 0;
  AlignedFloatVector signals_;
  std::vector<RampSegment> segments_;
  // Per staged source, gathered once a block: its segments' targets side by side, and the frame from
  // which every one of its gains has settled. A tile past that frame reads a quarter of the segments'
  // bytes and tests no ramp.
  AlignedFloatVector targets_;
  std::vector<std::int32_t> settledFrom_;
  AlignedFloatVector tile_;
};

}  // namespace vantor
