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
constexpr std::size_t kMaxFusedLines = 8;

std::int32_t CheckedRingSize(std::uint32_t maxDelay, std::size_t blockSize) {
  const std::uint64_t size = std::uint64_t{maxDelay} + std::uint64_t{blockSize} + kInterpolationSlot;
  if (blockSize > std::numeric_limits<std::uint32_t>::max() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("MultiTapDelayLine: ring does not fit 32-bit indices");
  }
  return static_cast<std::int32_t>(size);
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define VANTOR_FUSED_READ_AVX2 1
// Eight samples at a time of the exact single-precision path of ReadModulatedWeightedSum, with the same
// operations in the same order (no fused multiply-add), so its results are the scalar ones bit for bit.
// Returns how many samples it did, a multiple of eight.
// Audio thread: no allocation, no lock, no wait.
__attribute__((target("avx2"))) std::size_t WeightedSumAvx2(const float* const* rings, std::size_t count,
                                                             const float* const* weights, float* out, std::size_t n,
                                                             const float* delays, float nearest, float farthest,
                                                             std::int32_t readIndex, std::int32_t size) {
  const __m256 lanes = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 nearestV = _mm256_set1_ps(nearest), farthestV = _mm256_set1_ps(farthest);
  const __m256i readV = _mm256_set1_epi32(readIndex), sizeV = _mm256_set1_epi32(size);
  const __m256i oneV = _mm256_set1_epi32(1), zeroV = _mm256_setzero_si256();
  const __m256i laneSteps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 wanted = _mm256_loadu_ps(delays + i);
    // x − x is 0 exactly for a finite x; a delay that is not finite counts as 0.
    wanted = _mm256_and_ps(wanted, _mm256_cmp_ps(_mm256_sub_ps(wanted, wanted), zero, _CMP_EQ_OQ));
    const __m256 index = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)), lanes);
    const __m256 held =
        _mm256_sub_ps(_mm256_min_ps(_mm256_max_ps(wanted, _mm256_add_ps(nearestV, index)), farthestV), index);
    const __m256 above = _mm256_cmp_ps(held, nearestV, _CMP_GT_OQ);
    const __m256 inside = _mm256_and_ps(above, _mm256_cmp_ps(held, farthestV, _CMP_LT_OQ));
    const __m256 floored = _mm256_floor_ps(held);
    const __m256 whole = _mm256_blendv_ps(_mm256_blendv_ps(nearestV, farthestV, above), floored, inside);
    const __m256 fraction = _mm256_and_ps(_mm256_sub_ps(held, floored), inside);
    __m256i slot = _mm256_sub_epi32(readV, _mm256_cvttps_epi32(whole));
    slot = _mm256_add_epi32(slot, _mm256_and_si256(_mm256_cmpgt_epi32(zeroV, slot), sizeV));
    slot = _mm256_sub_epi32(slot, _mm256_andnot_si256(_mm256_cmpgt_epi32(sizeV, slot), sizeV));
    const __m256i older = _mm256_add_epi32(_mm256_sub_epi32(slot, oneV),
                                           _mm256_and_si256(_mm256_cmpeq_epi32(slot, zeroV), sizeV));
    const __m256 keep = _mm256_sub_ps(one, fraction);
    // A delay that glides by less than a sample per sample mostly reads eight neighbouring slots: plain
    // loads then fetch what the gathers would.
    const std::int32_t firstSlot = _mm256_cvtsi256_si32(slot);
    const __m256i neighbours = _mm256_add_epi32(_mm256_set1_epi32(firstSlot), laneSteps);
    const bool contiguous = _mm256_movemask_epi8(_mm256_cmpeq_epi32(slot, neighbours)) == -1 && firstSlot >= 1 &&
                            firstSlot + 8 <= size;
    __m256 sum = zero;
    for (std::size_t k = 0; k < count; ++k) {
      const __m256 newer = contiguous ? _mm256_loadu_ps(rings[k] + firstSlot) : _mm256_i32gather_ps(rings[k], slot, 4);
      const __m256 previous =
          contiguous ? _mm256_loadu_ps(rings[k] + firstSlot - 1) : _mm256_i32gather_ps(rings[k], older, 4);
      const __m256 value = _mm256_add_ps(_mm256_mul_ps(keep, newer), _mm256_mul_ps(fraction, previous));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(weights[k] + i), value));
    }
    _mm256_storeu_ps(out + i, sum);
  }
  return i;
}
#endif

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

bool MultiTapDelayLine::ReadModulatedWeightedSum(const MultiTapDelayLine* lines, std::size_t count,
                                                 const float* const* weights, float* out, std::size_t n,
                                                 const float* delays) {
  if (count == 0 || n == 0 || n > lines[0].BlockSize() || lines[0].GetState() != kProcessingStateActive) return false;
  for (std::size_t k = 1; k < count; ++k) {
    if (!lines[0].SharesGeometryWith(lines[k])) return false;
  }
  const MultiTapDelayLine& first = lines[0];
  const std::int64_t lag = first.Lag();
  const std::int64_t longest = first.ring_.size - 1 - lag;
  // Below 2^24 every bound and whole delay is exact in single precision, and the clamps and the split
  // of TapAt come out the same in it.
  const bool exactInFloat = first.ring_.size < kExactFloatIntegers;
  const auto farthest = static_cast<float>(longest);
  const auto nearest = static_cast<float>(1 - lag);
  const std::int32_t size = first.ring_.size;
  const std::int32_t readIndex = first.ring_.readIndex;
  std::size_t done = 0;
#if defined(VANTOR_FUSED_READ_AVX2)
  if (exactInFloat && count <= kMaxFusedLines && UsesAvx2Kernels()) {
    const float* rings[kMaxFusedLines];
    for (std::size_t k = 0; k < count; ++k) rings[k] = lines[k].ring_.samples.data();
    done = WeightedSumAvx2(rings, count, weights, out, n, delays, nearest, farthest, readIndex, size);
  }
#endif
  for (std::size_t i = done; i < n; ++i) {
    TapSlots tap;
    if (exactInFloat) {
      const float wanted = std::isfinite(delays[i]) ? delays[i] : 0.0f;
      const auto index = static_cast<float>(i);
      const float held = std::min(std::max(wanted, nearest + index), farthest) - index;
      float whole = nearest, fraction = 0.0f;
      if (held > nearest) {
        if (held < farthest) {
          whole = std::floor(held);
          fraction = held - whole;
        } else {
          whole = farthest;
        }
      }
      std::int32_t slot = readIndex - static_cast<std::int32_t>(whole);
      if (slot < 0) slot += size;
      if (slot >= size) slot -= size;
      tap = {slot, slot == 0 ? size - 1 : slot - 1, fraction};
    } else {
      tap = first.TapAt(i, delays[i], lag, longest);
    }
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) {
      const float* x = lines[k].ring_.samples.data();
      sum += weights[k][i] * ((1.0f - tap.fraction) * x[tap.slot] + tap.fraction * x[tap.older]);
    }
    out[i] = sum;
  }
  return true;
}

bool MultiTapDelayLine::ProcessInPlace(float*) { return true; }

}  // namespace vantor
