#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/audio_processing_unit.h"
#include "dsp/linear_ramp.h"

namespace vantor {

// One band of a source's signal, written once per block and read any number of times per block, each read
// at its own (fractional or per-sample) delay. Block cycle: Write or WriteZeros one block, read, Skip the
// same count. Every operation but CarryHistoryFrom does nothing unless the unit is active, so bypass
// freezes the line.
//
// Delays are in samples, counted from the read index (sample 0 of the block last written). A delay that is
// not finite counts as 0. Delays are clamped to what the ring holds: in the block cycle up to maxDelay, and
// down to the newest sample written (0 for a whole block; a read of the block's tail may pass a negative
// delay), so no read touches a slot not yet written or already overwritten.
// Audio thread only, apart from GetState/SetState.
class MultiTapDelayLine : public AudioProcessingUnitInPlace {
 public:
  struct RingBuffer {
    std::vector<float> samples;
    std::int32_t size = 0;
    std::int32_t writeIndex = 0;  // slot of the next written sample
    std::int32_t readIndex = 0;   // slot of sample 0 of the current block
    std::int32_t available = 0;   // written and not yet skipped, within [0, size]
    // How many of the newest slots before the write index are known to hold 0, within [0, size]: a ring
    // that is silent throughout takes silence without writing it.
    std::int32_t silentSlots = 0;
  };

  // Throws std::length_error when maxDelay + blockSize does not fit the ring's 32-bit indices.
  MultiTapDelayLine(std::uint32_t maxDelay, std::size_t blockSize);
  MultiTapDelayLine(MultiTapDelayLine&&) noexcept = default;
  MultiTapDelayLine& operator=(MultiTapDelayLine&&) noexcept = default;

  // Appends min(n, ring size) samples; nothing for n ≤ 0.
  // Audio thread: no allocation, no lock, no wait.
  void Write(const float* in, std::int32_t n);
  // Appends min(n, ring size) zeros; a ring already silent throughout only moves its write index.
  // Audio thread: no allocation, no lock, no wait.
  void WriteZeros(std::int32_t n);
  // The slots Write(in, n) would fill, claimed as Write claims them (the write index moves past them), for
  // the caller to fill before any read: the first headCount from head on, the rest from tail on. Nothing
  // claimed (both counts 0) where Write would write nothing.
  struct WriteSpans {
    float* head = nullptr;
    std::int32_t headCount = 0;
    float* tail = nullptr;
    std::int32_t tailCount = 0;
  };
  // Audio thread: no allocation, no lock, no wait.
  WriteSpans ClaimWrite(std::int32_t n);
  // Moves the read index by n (negative moves back).
  // Audio thread: no allocation, no lock, no wait.
  void Skip(std::int32_t n);
  // out[i] = (1 − f)·x[r + i − d] + f·x[r + i − d − 1] with d = floor(delay), f its fraction. n = 0 or
  // n > blockSize is refused and leaves out untouched.
  // Audio thread: no allocation, no lock, no wait.
  void ReadFractional(float* out, std::size_t n, float delay);
  // Sample i at its own delay delays[i]; same limits as ReadFractional.
  // Audio thread: no allocation, no lock, no wait.
  void ReadModulated(float* out, std::size_t n, const float* delays);
  // Lines that are written, read and skipped together (the bands of one source) as a fused read takes
  // them: their rings and the geometry they share, gathered once per block for all of its reads.
  struct Bundle {
    static constexpr std::size_t kMaxLines = 4;
    const float* rings[kMaxLines] = {};
    std::size_t count = 0;
    std::size_t blockSize = 0;
    std::int32_t size = 0;
    std::int32_t readIndex = 0;
    std::int32_t nearest = 0;   // the shortest delay sample 0 may be read at less its index: 1 − lag
    std::int32_t farthest = 0;  // the longest delay kept: size − 1 − lag
  };
  // Bundles count lines; false, and bundle untouched, when count is 0 or above Bundle::kMaxLines, when a
  // line is not active, when the lines differ in ring geometry, or when the ring has 2^24 slots or more
  // (beyond exact single-precision positions): the caller then reads them one by one.
  // Audio thread: no allocation, no lock, no wait.
  static bool BundleOf(const MultiTapDelayLine* lines, std::size_t count, Bundle& bundle);
  // The weighted sum of a bundle's lines at one delay, both in closed form (RampSegment): out[i] =
  // Σ_k w_k(i) · (line k at delay d(i)), with d(i) held to what the ring holds as ReadModulated holds it;
  // the lines' weighted sums at the two samples that bracket d(i) are interpolated linearly, which is
  // each line interpolated to rounding. At a settled delay every sample comes out as ReadFractional gives
  // it, to rounding. No line's block and no per-sample delay or weight is stored: positions and weights
  // are worked out eight samples at a time in registers (AVX2 with fused multiply-adds where the
  // processor has it; results agree across instruction sets to rounding, not bit for bit), with plain
  // loads wherever the taps are neighbours. False, and out untouched, for n = 0 or n above the block
  // size.
  // Audio thread: no allocation, no lock, no wait.
  static bool ReadWeightedSum(const Bundle& bundle, const RampSegment& delay, const RampSegment* weights, float* out,
                              std::size_t n);
  // The work is done by the operations above.
  // Audio thread: no allocation, no lock, no wait.
  bool ProcessInPlace(float* buffer) override;

  // Takes over other's history as far as this ring holds it, newest sample last, with other's lag between
  // the write and the read index and other's state: every read at a delay that other held returns what it
  // would have returned there. For a line grown under a playing signal, between two blocks: this line is
  // one just built and never written, whose slots beyond other's history are therefore already silent.
  // Audio thread: no allocation, no lock, no wait.
  void CarryHistoryFrom(const MultiTapDelayLine& other);

  // Every slot holds 0, so a read at any delay gives exact silence.
  bool SilentThroughout() const { return ring_.silentSlots >= ring_.size; }
  std::uint32_t MaxDelay() const { return maxDelay_; }
  const RingBuffer& Ring() const { return ring_; }

 private:
  std::int32_t Wrap(std::int64_t index) const;
  template <typename SpanOp>
  void ForEachWriteSpan(std::int32_t n, SpanOp op);
  struct Tap {
    std::int64_t whole;
    float fraction;
  };
  static Tap SplitDelay(double delay, std::int64_t shortest, std::int64_t longest);
  std::int64_t Lag() const;
  std::int32_t ClampToRing(std::int64_t count) const;
  void ReadAtDelays(float* out, std::size_t n, const float* delays);
  bool SharesGeometryWith(const MultiTapDelayLine& other) const;
  // Where sample i of a modulated read at delay reads: x[slot] with weight 1 − fraction, x[older] with fraction.
  struct TapSlots {
    std::int32_t slot;
    std::int32_t older;
    float fraction;
  };
  TapSlots TapAt(std::size_t i, float delay, std::int64_t lag, std::int64_t longest) const;

  std::uint32_t maxDelay_;
  RingBuffer ring_;
  AlignedFloatVector gather_;
};

}  // namespace vantor
