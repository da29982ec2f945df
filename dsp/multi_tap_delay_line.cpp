#include "dsp/multi_tap_delay_line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

// One slot beyond maxDelay + blockSize lets a read at exactly maxDelay take its interpolation neighbour
// without touching the slot that the newest block has already overwritten.
constexpr std::int64_t kInterpolationSlot = 1;
constexpr std::int32_t kExactFloatIntegers = 1 << 24;

std::int32_t CheckedRingSize(std::uint32_t maxDelay, std::size_t blockSize) {
  const std::uint64_t size = std::uint64_t{maxDelay} + std::uint64_t{blockSize} + kInterpolationSlot;
  if (blockSize > std::numeric_limits<std::uint32_t>::max() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("MultiTapDelayLine: ring does not fit 32-bit indices");
  }
  return static_cast<std::int32_t>(size);
}

// One run of a read's samples, [from, to), at the delay base + offset + i·step for sample i of the block:
// a delay ramp's glide, or its settled rest (step 0). The whole samples of the delay stay in an integer,
// so the single-precision part is a fraction plus the glide so far and keeps its precision at any delay.
// The offset is held within [lowest + i, highest], which is the ring's [nearest + i, farthest] less base.
struct DelayRun {
  std::size_t from;
  std::size_t to;
  float offset;
  float step;
  float lowest;
  float highest;
  std::int32_t slotBase;  // read index − base
};

DelayRun MakeRun(const MultiTapDelayLine::Bundle& bundle, std::size_t from, std::size_t to, float start, float step) {
  const double finite = std::isfinite(start) ? start : 0.0;
  const double held = std::clamp(finite, static_cast<double>(bundle.nearest), static_cast<double>(bundle.farthest));
  const auto base = static_cast<std::int32_t>(std::floor(held));
  return DelayRun{from,
                  to,
                  static_cast<float>(finite - base),
                  std::isfinite(step) ? step : 0.0f,
                  static_cast<float>(bundle.nearest - base),
                  static_cast<float>(bundle.farthest - base),
                  bundle.readIndex - base};
}

// Where sample i of a run reads: slot (the newer of the two samples that bracket its delay), the slot
// before it (the older), and the older one's interpolation weight.
struct RunTap {
  std::int32_t slot;
  std::int32_t older;
  float fraction;
};

RunTap TapOfRun(const MultiTapDelayLine::Bundle& bundle, const DelayRun& run, std::size_t i) {
  const auto index = static_cast<float>(i);
  float offset = run.offset + index * run.step;
  const float lowest = run.lowest + index;
  offset = offset > lowest ? offset : lowest;  // as a vector max and min take them
  offset = offset < run.highest ? offset : run.highest;
  const float whole = std::floor(offset);
  std::int32_t slot = run.slotBase + static_cast<std::int32_t>(i) - static_cast<std::int32_t>(whole);
  if (slot < 0) slot += bundle.size;
  if (slot >= bundle.size) slot -= bundle.size;
  return {slot, slot == 0 ? bundle.size - 1 : slot - 1, offset - whole};
}

// Sample i of a fused read: the bands' weighted sums at the newer and at the older slot, interpolated.
float WeightedTap(const MultiTapDelayLine::Bundle& bundle, const DelayRun& run, const RampSegment* weights,
                  std::size_t i) {
  const RunTap tap = TapOfRun(bundle, run, i);
  float newer = 0.0f, older = 0.0f;
  for (std::size_t k = 0; k < bundle.count; ++k) {
    const float weight = RampValueAt(weights[k], i);
    newer += weight * bundle.rings[k][tap.slot];
    older += weight * bundle.rings[k][tap.older];
  }
  return newer + tap.fraction * (older - newer);
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define VANTOR_FUSED_READ_AVX2 1
#define VANTOR_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline
// What a run calls out of line is built for the run's instruction set too: a helper built without it,
// entered while the wide registers are in use, took a third of a settled path's read.
#define VANTOR_AVX2_CALLEE __attribute__((target("avx2,fma")))

constexpr std::size_t kLanes = 8;

// A read's constants as eight-lane values: the run's delay, the bands' rings and weight segments.
template <std::size_t kCount>
struct Avx2Read {
  const float* rings[kCount];
  __m256 start[kCount];
  __m256 step[kCount];
  __m256 target[kCount];
  __m256 count[kCount];
  std::int64_t rampedUntil;  // the sample from which every weight has settled
  __m256 offset;
  __m256 delayStep;
  __m256 lowest;
  __m256 highest;
  std::int32_t slotBase;
  std::int32_t size;
};

// The weights of the eight samples whose indices are index, while any of them still ramps.
template <std::size_t kCount>
VANTOR_AVX2 void RampedWeights(const Avx2Read<kCount>& read, __m256 index, __m256* weight) {
  for (std::size_t k = 0; k < kCount; ++k) {
    const __m256 ramp = _mm256_fmadd_ps(index, read.step[k], read.start[k]);
    weight[k] = _mm256_blendv_ps(read.target[k], ramp, _mm256_cmp_ps(index, read.count[k], _CMP_LT_OQ));
  }
}

// The bands' weighted sums at the newer and at the older slots (each lane's two slots held in newer and
// previous), interpolated.
template <std::size_t kCount>
VANTOR_AVX2 __m256 Interpolate(const __m256* weight, __m256 fraction, const __m256* newer, const __m256* previous) {
  __m256 atNewer = _mm256_mul_ps(weight[0], newer[0]);
  __m256 atOlder = _mm256_mul_ps(weight[0], previous[0]);
  for (std::size_t k = 1; k < kCount; ++k) {
    atNewer = _mm256_fmadd_ps(weight[k], newer[k], atNewer);
    atOlder = _mm256_fmadd_ps(weight[k], previous[k], atOlder);
  }
  return _mm256_fmadd_ps(fraction, _mm256_sub_ps(atOlder, atNewer), atNewer);
}

// Interpolate for the eight samples from i on, with their weights.
template <std::size_t kCount>
VANTOR_AVX2 __m256 Interpolated(const Avx2Read<kCount>& read, std::size_t i, __m256 index, __m256 fraction,
                                const __m256* newer, const __m256* previous) {
  __m256 weight[kCount];
  if (static_cast<std::int64_t>(i) < read.rampedUntil) {
    RampedWeights(read, index, weight);
  } else {
    for (std::size_t k = 0; k < kCount; ++k) weight[k] = read.target[k];
  }
  return Interpolate<kCount>(weight, fraction, newer, previous);
}

VANTOR_AVX2 __m256 LaneIndices(std::size_t i) {
  return _mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)),
                       _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f));
}

// TapOfRun and WeightedTap for the eight samples from i on, wherever their taps lie. Kept out of line,
// off the registers of the neighbour loop.
template <std::size_t kCount>
VANTOR_AVX2_CALLEE __attribute__((noinline)) __m256 AnyGroup(const Avx2Read<kCount>& read, std::size_t i) {
  const __m256 index = LaneIndices(i);
  __m256 offset = _mm256_add_ps(read.offset, _mm256_mul_ps(index, read.delayStep));
  offset = _mm256_max_ps(offset, _mm256_add_ps(read.lowest, index));
  offset = _mm256_min_ps(offset, read.highest);
  const __m256 whole = _mm256_floor_ps(offset);
  const __m256 fraction = _mm256_sub_ps(offset, whole);
  const __m256i size = _mm256_set1_epi32(read.size), zero = _mm256_setzero_si256();
  const __m256i sample = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(i)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i slot = _mm256_sub_epi32(_mm256_add_epi32(_mm256_set1_epi32(read.slotBase), sample),
                                  _mm256_cvttps_epi32(whole));
  slot = _mm256_add_epi32(slot, _mm256_and_si256(_mm256_cmpgt_epi32(zero, slot), size));
  slot = _mm256_sub_epi32(slot, _mm256_andnot_si256(_mm256_cmpgt_epi32(size, slot), size));
  const __m256i older = _mm256_add_epi32(_mm256_sub_epi32(slot, _mm256_set1_epi32(1)),
                                         _mm256_and_si256(_mm256_cmpeq_epi32(slot, zero), size));
  __m256 newer[kCount], previous[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    newer[k] = _mm256_i32gather_ps(read.rings[k], slot, 4);
    previous[k] = _mm256_i32gather_ps(read.rings[k], older, 4);
  }
  return Interpolated(read, i, index, fraction, newer, previous);
}

// Groups of eight samples from at on, each group's taps on the eight slots from its first on (the first
// group's from first), at the whole offset whole that no bound moves: only the fractions and the ramping
// weights are worked out per lane. kRamped: some weight still ramps in every group. No call inside and
// every constant in a local, so the loop keeps them in registers and its groups overlap.
template <std::size_t kCount, bool kRamped>
VANTOR_AVX2 void NeighbourGroups(const Avx2Read<kCount>& read, std::size_t at, std::size_t groups, float whole,
                                 std::int32_t first, float* out) {
  const __m256 offset = read.offset, delayStep = read.delayStep, wholeOffset = _mm256_set1_ps(whole);
  const __m256 groupStride = _mm256_set1_ps(static_cast<float>(kLanes));
  const float* rings[kCount];
  __m256 settled[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    rings[k] = read.rings[k] + first;
    settled[k] = read.target[k];
  }
  __m256 index = LaneIndices(at);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t slot = g * kLanes;
    const __m256 fraction = _mm256_sub_ps(_mm256_add_ps(offset, _mm256_mul_ps(index, delayStep)), wholeOffset);
    __m256 newer[kCount], previous[kCount], weight[kCount];
    for (std::size_t k = 0; k < kCount; ++k) {
      newer[k] = _mm256_loadu_ps(rings[k] + slot);
      previous[k] = _mm256_loadu_ps(rings[k] + slot - 1);
    }
    if constexpr (kRamped) {
      RampedWeights(read, index, weight);
    } else {
      for (std::size_t k = 0; k < kCount; ++k) weight[k] = settled[k];
    }
    _mm256_storeu_ps(out + at + slot, Interpolate<kCount>(weight, fraction, newer, previous));
    index = _mm256_add_ps(index, groupStride);
  }
}

// The eight samples from at on when the glide crosses one whole sample within them, at crossing: the
// lanes before it read at the whole offset whole from first on, the lanes after it at nextWhole, one slot
// older (a rising delay) or newer (a falling one), so plain loads and a blend stand in for the gathers.
template <std::size_t kCount>
VANTOR_AVX2 __m256 CrossingGroup(const Avx2Read<kCount>& read, std::size_t at, std::size_t crossing, float whole,
                                 float nextWhole, std::int32_t first) {
  const __m256 index = LaneIndices(at);
  const __m256 offset = _mm256_add_ps(read.offset, _mm256_mul_ps(index, read.delayStep));
  const __m256 after = _mm256_cmp_ps(index, _mm256_set1_ps(static_cast<float>(crossing)), _CMP_GE_OQ);
  const __m256 fraction =
      _mm256_sub_ps(offset, _mm256_blendv_ps(_mm256_set1_ps(whole), _mm256_set1_ps(nextWhole), after));
  const bool rising = nextWhole > whole;
  __m256 newer[kCount], previous[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    const float* taps = read.rings[k] + first;
    const __m256 atFirst = _mm256_loadu_ps(taps), beforeFirst = _mm256_loadu_ps(taps - 1);
    if (rising) {
      newer[k] = _mm256_blendv_ps(atFirst, beforeFirst, after);
      previous[k] = _mm256_blendv_ps(beforeFirst, _mm256_loadu_ps(taps - 2), after);
    } else {
      newer[k] = _mm256_blendv_ps(atFirst, _mm256_loadu_ps(taps + 1), after);
      previous[k] = _mm256_blendv_ps(beforeFirst, atFirst, after);
    }
  }
  return Interpolated(read, at, index, fraction, newer, previous);
}

// The offset of sample i, as TapOfRun and the vector lanes work it out before the bounds.
float OffsetAt(const DelayRun& run, std::size_t i) { return run.offset + static_cast<float>(i) * run.step; }

// Whether no bound holds any sample of the run (one that meets a bound exactly is not moved by it). A
// settled run's offset is exact; a glide's offsets are checked with room to spare for their rounding.
// The offsets and the lower bound are linear in i, so the ends of the run decide.
VANTOR_AVX2_CALLEE bool NoBoundWithin(const DelayRun& run) {
  if (run.step == 0.0f) {
    return run.offset >= run.lowest + static_cast<float>(run.to - 1) && run.offset <= run.highest;
  }
  for (const std::size_t i : {run.from, run.to - 1}) {
    const double offset = static_cast<double>(run.offset) + static_cast<double>(i) * static_cast<double>(run.step);
    const double room = 1e-3 + 1e-6 * std::fabs(offset);
    if (!(offset - room > static_cast<double>(run.lowest) + static_cast<double>(i))) return false;
    if (!(offset + room < static_cast<double>(run.highest))) return false;
  }
  return true;
}

// The first sample from `from` on (to if none) whose offset leaves [whole, whole + 1). The offsets of an
// unbounded run are monotonic (each a rounded product then a rounded sum), so a first guess from the
// slope is corrected by evaluating them exactly as the lanes do.
VANTOR_AVX2_CALLEE std::size_t NextCrossing(const DelayRun& run, std::size_t from, float whole) {
  if (run.step == 0.0f) return run.to;
  const bool rising = run.step > 0.0f;
  const auto outside = [&](std::size_t i) {
    const float offset = OffsetAt(run, i);
    return rising ? offset >= whole + 1.0f : offset < whole;
  };
  const double edge = rising ? static_cast<double>(whole) + 1.0 : static_cast<double>(whole);
  const double guess = std::ceil((edge - static_cast<double>(run.offset)) / static_cast<double>(run.step));
  std::size_t i = std::clamp(guess, static_cast<double>(from), static_cast<double>(run.to));
  while (i > from && outside(i - 1)) --i;
  while (i < run.to && !outside(i)) ++i;
  return i;
}

// A run, eight samples at a time; a run that does not fill whole groups ends with a group that starts
// eight samples before its end (those it does again come out as they did), and one shorter than a group
// is worked out whole into scratch (its lanes past the run read slots the ring holds and are dropped).
// Within an unbounded run the whole offset changes only where the glide crosses a whole sample, found
// ahead, so between crossings every group reads neighbouring slots with plain loads; a group across a
// crossing or the ring's end, and every group of a run that a bound may hold, gathers its taps.
// Audio thread: no allocation, no lock, no wait.
template <std::size_t kCount>
__attribute__((target("avx2,fma"))) void WeightedRunAvx2(const MultiTapDelayLine::Bundle& bundle, const DelayRun& run,
                                                         const RampSegment* weights, float* out) {
  if (run.to == run.from) return;
  Avx2Read<kCount> read;
  read.rampedUntil = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    read.rings[k] = bundle.rings[k];
    read.start[k] = _mm256_set1_ps(weights[k].start);
    read.step[k] = _mm256_set1_ps(weights[k].step);
    read.target[k] = _mm256_set1_ps(weights[k].target);
    read.count[k] = _mm256_set1_ps(static_cast<float>(weights[k].count));
    read.rampedUntil = std::max<std::int64_t>(read.rampedUntil, weights[k].count);
  }
  read.offset = _mm256_set1_ps(run.offset);
  read.delayStep = _mm256_set1_ps(run.step);
  read.lowest = _mm256_set1_ps(run.lowest);
  read.highest = _mm256_set1_ps(run.highest);
  read.slotBase = run.slotBase;
  read.size = bundle.size;
  const std::size_t from = run.from, to = run.to;
  if (to - from < kLanes) {
    alignas(32) float scratch[kLanes];
    _mm256_store_ps(scratch, AnyGroup(read, from));
    std::copy_n(scratch, to - from, out + from);
    return;
  }
  if (!NoBoundWithin(run)) {
    for (std::size_t i = from; i < to; i += kLanes) {
      const std::size_t at = std::min(i, to - kLanes);
      _mm256_storeu_ps(out + at, AnyGroup(read, at));
    }
    return;
  }
  std::size_t since = from;  // the first sample of the stretch at the present whole offset
  float whole = std::floor(OffsetAt(run, from));
  std::size_t crossing = NextCrossing(run, from, whole);
  for (std::size_t i = from; i < to;) {
    const std::size_t at = std::min(i, to - kLanes);
    while (crossing <= at) {
      since = crossing;
      whole = std::floor(OffsetAt(run, since));
      crossing = NextCrossing(run, since, whole);
    }
    std::int32_t first = read.slotBase + static_cast<std::int32_t>(at) - static_cast<std::int32_t>(whole);
    if (first < 0) first += read.size;
    if (first >= read.size) first -= read.size;
    const bool neighbours = at >= since && at + kLanes <= crossing && first >= 1 &&
                            first + static_cast<std::int32_t>(kLanes) <= read.size;
    if (!neighbours) {
      // One crossing within the group, the taps on either side of it neighbours in the ring: the next
      // stretch starts there and reaches past the group.
      if (at >= since && crossing > at && crossing < at + kLanes && first >= 2 &&
          first + static_cast<std::int32_t>(kLanes) + 1 <= read.size) {
        const float nextWhole = std::floor(OffsetAt(run, crossing));
        const std::size_t nextCrossing = NextCrossing(run, crossing, nextWhole);
        if (nextCrossing >= at + kLanes && std::fabs(nextWhole - whole) == 1.0f) {
          _mm256_storeu_ps(out + at, CrossingGroup(read, at, crossing, whole, nextWhole, first));
          since = crossing;
          whole = nextWhole;
          crossing = nextCrossing;
          i += kLanes;
          continue;
        }
      }
      _mm256_storeu_ps(out + at, AnyGroup(read, at));
      i += kLanes;
      continue;
    }
    // The groups that follow stay neighbours up to the crossing, the run's end and the ring's end.
    const std::size_t groups = std::min((std::min(crossing, to) - at) / kLanes,
                                        static_cast<std::size_t>(read.size - first) / kLanes);
    const auto rampedUntil = static_cast<std::size_t>(std::max<std::int64_t>(read.rampedUntil, 0));
    const std::size_t ramped = at < rampedUntil ? std::min(groups, (rampedUntil - at + kLanes - 1) / kLanes) : 0;
    NeighbourGroups<kCount, true>(read, at, ramped, whole, first, out);
    NeighbourGroups<kCount, false>(read, at + ramped * kLanes, groups - ramped, whole,
                                   first + static_cast<std::int32_t>(ramped * kLanes), out);
    i = at + groups * kLanes;
  }
}

void WeightedRunWithAvx2(const MultiTapDelayLine::Bundle& bundle, const DelayRun& run, const RampSegment* weights,
                         float* out) {
  switch (bundle.count) {
    case 1: return WeightedRunAvx2<1>(bundle, run, weights, out);
    case 2: return WeightedRunAvx2<2>(bundle, run, weights, out);
    case 3: return WeightedRunAvx2<3>(bundle, run, weights, out);
    default: return WeightedRunAvx2<MultiTapDelayLine::Bundle::kMaxLines>(bundle, run, weights, out);
  }
}
#undef VANTOR_AVX2
#undef VANTOR_AVX2_CALLEE
#endif

}  // namespace

MultiTapDelayLine::MultiTapDelayLine(std::uint32_t maxDelay, std::size_t blockSize)
    : AudioProcessingUnitInPlace(1, blockSize), maxDelay_(maxDelay) {
  ring_.size = CheckedRingSize(maxDelay, blockSize);
  ring_.samples.assign(static_cast<std::size_t>(ring_.size), 0.0f);
  ring_.silentSlots = ring_.size;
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
  ring_.silentSlots = 0;
}

void MultiTapDelayLine::WriteZeros(std::int32_t n) {
  if (GetState() != kProcessingStateActive || n <= 0) return;
  const bool silentThroughout = SilentThroughout();
  ForEachWriteSpan(n, [silentThroughout](float* slots, std::int32_t, std::int32_t count) {
    if (!silentThroughout) std::fill_n(slots, count, 0.0f);
  });
  ring_.silentSlots = ClampToRing(std::int64_t{ring_.silentSlots} + n);
}

MultiTapDelayLine::WriteSpans MultiTapDelayLine::ClaimWrite(std::int32_t n) {
  WriteSpans spans;
  if (GetState() != kProcessingStateActive || n <= 0) return spans;
  ForEachWriteSpan(n, [&spans](float* slots, std::int32_t from, std::int32_t count) {
    if (from == 0) {
      spans.head = slots;
      spans.headCount = count;
    } else {
      spans.tail = slots;
      spans.tailCount = count;
    }
  });
  ring_.silentSlots = 0;
  return spans;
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
  ring_.writeIndex = Wrap(count);
  ring_.readIndex = Wrap(std::int64_t{ring_.writeIndex} - other.Lag());
  ring_.available = std::min(from.available, count);
  // Beyond the history it takes, a ring just built holds silence.
  ring_.silentSlots = from.silentSlots >= count ? ring_.size : from.silentSlots;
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
    const TapSlots tap = TapAt(i, delays[i], lag, longest);
    out[i] = (1.0f - tap.fraction) * ring_.samples[tap.slot] + tap.fraction * ring_.samples[tap.older];
  }
}

MultiTapDelayLine::TapSlots MultiTapDelayLine::TapAt(std::size_t i, float delay, std::int64_t lag,
                                                     std::int64_t longest) const {
  const std::int64_t shortest = static_cast<std::int64_t>(i) + 1 - lag;
  const double wanted = std::isfinite(delay) ? delay : 0.0;
  const auto held = static_cast<float>(std::clamp(wanted, static_cast<double>(shortest), static_cast<double>(longest)));
  const Tap tap = SplitDelay(held - static_cast<float>(i), 1 - lag, longest);
  const std::int32_t slot = Wrap(std::int64_t{ring_.readIndex} - tap.whole);
  return {slot, slot == 0 ? ring_.size - 1 : slot - 1, tap.fraction};
}

bool MultiTapDelayLine::SharesGeometryWith(const MultiTapDelayLine& other) const {
  return ring_.size == other.ring_.size && ring_.readIndex == other.ring_.readIndex &&
         ring_.writeIndex == other.ring_.writeIndex && other.GetState() == kProcessingStateActive;
}

bool MultiTapDelayLine::BundleOf(const MultiTapDelayLine* lines, std::size_t count, Bundle& bundle) {
  if (count == 0 || count > Bundle::kMaxLines || lines[0].GetState() != kProcessingStateActive) return false;
  const MultiTapDelayLine& first = lines[0];
  if (first.ring_.size >= kExactFloatIntegers) return false;
  for (std::size_t k = 1; k < count; ++k) {
    if (!first.SharesGeometryWith(lines[k])) return false;
  }
  const auto lag = static_cast<std::int32_t>(first.Lag());
  bundle.count = count;
  bundle.blockSize = first.BlockSize();
  bundle.size = first.ring_.size;
  bundle.readIndex = first.ring_.readIndex;
  bundle.nearest = 1 - lag;
  bundle.farthest = first.ring_.size - 1 - lag;
  for (std::size_t k = 0; k < count; ++k) bundle.rings[k] = lines[k].ring_.samples.data();
  return true;
}

// The glide's samples, then the settled rest, each a run of its own.
bool MultiTapDelayLine::ReadWeightedSum(const Bundle& bundle, const RampSegment& delay, const RampSegment* weights,
                                        float* out, std::size_t n) {
  if (bundle.count == 0 || n == 0 || n > bundle.blockSize) return false;
  const std::size_t gliding = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(delay.count, 0)));
  const DelayRun runs[] = {MakeRun(bundle, 0, gliding, delay.start, delay.step),
                           MakeRun(bundle, gliding, n, delay.target, 0.0f)};
  for (const DelayRun& run : runs) {
#if defined(VANTOR_FUSED_READ_AVX2)
    if (UsesAvx2Kernels()) {
      WeightedRunWithAvx2(bundle, run, weights, out);
      continue;
    }
#endif
    for (std::size_t i = run.from; i < run.to; ++i) out[i] = WeightedTap(bundle, run, weights, i);
  }
  return true;
}

bool MultiTapDelayLine::ProcessInPlace(float*) { return true; }

}  // namespace vantor
