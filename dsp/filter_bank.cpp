#include "dsp/filter_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr float kSqrt2F = 1.4142135f;
constexpr int kSectionOrder = 2;

// One of the two identical Butterworth sections whose cascade is the Linkwitz-Riley crossover, by the
// bilinear transform with the cutoff pre-warped (K = tan(pi fc / fs)), in double precision. A cutoff the
// rate does not carry gives the low-pass 1 and the high-pass 0.
struct Section {
  double b[3];
  double a[3];
};

Section ButterworthSection(double sampleRate, double cutoff, bool lowpass) {
  if (!CarriesCutoff(sampleRate, cutoff)) return {{lowpass ? 1.0 : 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
  const double k = std::tan(kPi * cutoff / sampleRate);
  const double norm = 1.0 / (1.0 + kSqrt2 * k + k * k);
  const double gain = lowpass ? k * k * norm : norm;
  const double sign = lowpass ? 1.0 : -1.0;
  return {{gain, 2.0 * sign * gain, gain}, {1.0, 2.0 * (k * k - 1.0) * norm, (1.0 - kSqrt2 * k + k * k) * norm}};
}

// The fourth-order crossover as the square of its section, rounded to single precision once.
void LinkwitzRiley4(float sampleRate, float crossoverFrequency, bool lowpass, float b[5], float a[5]) {
  const Section s = ButterworthSection(sampleRate, crossoverFrequency, lowpass);
  for (int k = 0; k < 5; ++k) {
    double bk = 0.0, ak = 0.0;
    for (int i = std::max(0, k - 2); i <= std::min(2, k); ++i) {
      bk += s.b[i] * s.b[k - i];
      ak += s.a[i] * s.a[k - i];
    }
    b[k] = static_cast<float>(bk);
    a[k] = static_cast<float>(ak);
  }
}

// One lane of a second-order section: numerator b and denominator a (a[0] = 1).
struct SectionLane {
  float b[3];
  float a[3];
};

// A null filter, whose output is always 0.
constexpr SectionLane kNullSection = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};

// Per crossover k (0 lower, 1 middle, 2 upper) and section s: the low-pass and the high-pass lane of the
// four-band split. Each crossover is its Butterworth section twice over: second-order sections keep their
// poles where the design put them at every rate, where one fourth-order recursion in single precision
// does not.
struct FourBandSections {
  SectionLane low[3][2];
  SectionLane high[3][2];
};

FourBandSections DesignFourBandSections(std::size_t sampleRate, const float centres[4]) {
  const float rate = static_cast<float>(sampleRate);
  FourBandSections d;
  for (int k = 0; k < 3; ++k) {
    const float crossover = centres[k] * kSqrt2F;
    for (int s = 0; s < 2; ++s) {
      LinkwitzRiley4Section(rate, crossover, true, d.low[k][s].b, d.low[k][s].a);
      LinkwitzRiley4Section(rate, crossover, false, d.high[k][s].b, d.high[k][s].a);
    }
  }
  // Without the upper crossover, the band above the middle one would meet the lower pair with the wrong
  // phase (the polarity of the upper pair matches the lower only through the upper crossover's own phase):
  // it passes the lower crossover's allpass instead, (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), turned
  // back to its own polarity, and the four bands sum to an allpass.
  const float crossover2 = centres[2] * kSqrt2F;
  if (!CarriesCutoff(sampleRate, crossover2)) {
    const float* a = d.low[0][0].a;
    d.low[2][0] = {{a[2], a[1], 1.0f}, {1.0f, a[1], a[2]}};
    d.low[2][1] = {{-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
    d.high[2][0] = d.high[2][1] = kNullSection;
  }
  return d;
}

}  // namespace

void LinkwitzRiley4Lowpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]) {
  LinkwitzRiley4(sampleRate, crossoverFrequency, true, b, a);
}

void LinkwitzRiley4Highpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]) {
  LinkwitzRiley4(sampleRate, crossoverFrequency, false, b, a);
}

void LinkwitzRiley4Section(float sampleRate, float crossoverFrequency, bool lowpass, float b[3], float a[3]) {
  const Section s = ButterworthSection(sampleRate, crossoverFrequency, lowpass);
  for (int k = 0; k < 3; ++k) {
    b[k] = static_cast<float>(s.b[k]);
    a[k] = static_cast<float>(s.a[k]);
  }
}

IIRFilterParallel4::IIRFilterParallel4(int order, const float* b0, const float* b1, const float* b2,
                                       const float* b3, const float* a0, const float* a1, const float* a2,
                                       const float* a3)
    : order_(order),
      state_(static_cast<std::size_t>(order) + 1, Lanes::Zero()),
      numerator_(static_cast<std::size_t>(order) + 1),
      denominator_(static_cast<std::size_t>(order)) {
  for (int k = 0; k <= order; ++k) numerator_[k] = Lanes(b0[k], b1[k], b2[k], b3[k]);
  for (int k = 0; k < order; ++k) denominator_[k] = -Lanes(a0[k + 1], a1[k + 1], a2[k + 1], a3[k + 1]);
}

// One kernel for every order; the engine's second-order sections get a copy with the order fixed at
// compile time, so the per-sample loops over the lanes unroll completely.
template <typename Order>
void IIRFilterParallel4::Run(Order order, std::size_t n, const float* const in[4], float* const out[4]) {
  Lanes* w = state_.data();
  const Lanes* b = numerator_.data();
  const Lanes* a = denominator_.data();
  for (std::size_t i = 0; i < n; ++i) {
    // The older taps are summed first and the newest one last: only w[n − 1] waits on the previous
    // sample, so the recursion's critical path is one multiply and one add.
    Lanes recursion(in[0][i], in[1][i], in[2][i], in[3][i]);
    for (int k = order - 1; k >= 1; --k) recursion += a[k] * w[k];
    recursion += a[0] * w[0];
    for (int k = order; k >= 1; --k) w[k] = w[k - 1];
    w[0] = recursion;
    Lanes y = b[order] * w[order];
    for (int k = order - 1; k >= 0; --k) y += b[k] * w[k];
    out[0][i] = y[0];
    out[1][i] = y[1];
    out[2][i] = y[2];
    out[3][i] = y[3];
  }
}

void IIRFilterParallel4::Reset() { std::fill(state_.begin(), state_.end(), Lanes::Zero()); }

bool IIRFilterParallel4::Process(std::size_t n, const float* in0, const float* in1, const float* in2,
                                 const float* in3, float* out0, float* out1, float* out2, float* out3) {
  const float* const in[4] = {in0, in1, in2, in3};
  float* const out[4] = {out0, out1, out2, out3};
  if (order_ == kSectionOrder) {
    Run(std::integral_constant<int, kSectionOrder>{}, n, in, out);
  } else {
    Run(order_, n, in, out);
  }
  // A NaN or an infinity stays in a recursive state for good; the state's few floats tell at once.
  if (VectorAllFinite(state_.size() * Lanes::SizeAtCompileTime, state_.data()->data())) return true;
  Reset();
  for (float* lane : out) std::fill(lane, lane + n, 0.0f);
  return false;
}

FilterBank4Bands::FilterBank4Bands(std::size_t sampleRate, std::size_t blockSize, const float centres[4])
    : AudioProcessingUnitNonInPlace(1, kNumBands, blockSize) {
  const FourBandSections d = DesignFourBandSections(sampleRate, centres);
  // Two idle lanes in the first stage.
  const SectionLane& null = kNullSection;
  for (int s = 0; s < 2; ++s) {
    stage1_[s] = std::make_shared<IIRFilterParallel4>(kSectionOrder, d.low[1][s].b, d.high[1][s].b, null.b, null.b,
                                                      d.low[1][s].a, d.high[1][s].a, null.a, null.a);
    stage2_[s] = std::make_shared<IIRFilterParallel4>(kSectionOrder, d.low[0][s].b, d.high[0][s].b, d.low[2][s].b,
                                                      d.high[2][s].b, d.low[0][s].a, d.high[0][s].a, d.low[2][s].a,
                                                      d.high[2][s].a);
  }
}

bool FilterBank4Bands::ProcessNonInPlace(const float* in, float* out) {
  const std::size_t n = BlockSize();
  float* band[kNumBands] = {out, out + n, out + 2 * n, out + 3 * n};
  bool finite = stage1_[0]->Process(n, in, in, in, in, band[0], band[1], band[2], band[3]);
  finite = stage1_[1]->Process(n, band[0], band[1], band[2], band[3], band[0], band[1], band[2], band[3]) && finite;
  VectorScale(n, -1.0f, band[1], band[1]);
  finite = stage2_[0]->Process(n, band[0], band[0], band[1], band[1], band[0], band[1], band[2], band[3]) && finite;
  finite = stage2_[1]->Process(n, band[0], band[1], band[2], band[3], band[0], band[1], band[2], band[3]) && finite;
  // Every section starts again together, so the bank after a fault is the bank as built.
  if (!finite) {
    for (auto& section : stage1_) section->Reset();
    for (auto& section : stage2_) section->Reset();
    std::fill(out, out + kNumBands * n, 0.0f);
  }
  return true;
}

// The batched split's lanes: one bank per lane, written with the compiler's vector extensions so that one
// body serves every instruction set (two halves of SSE where AVX2 is missing).
typedef float BatchLanes __attribute__((vector_size(32)));
static_assert(sizeof(BatchLanes) == BatchedFilterBank4Bands::kMaxBatch * sizeof(float));
// The same lanes at any float's address, moved as one vector (a fixed-size copy of 32 bytes goes in
// 16-byte pieces).
typedef float UnalignedBatchLanes __attribute__((vector_size(32), aligned(alignof(float)), may_alias));

#define VANTOR_BATCH_INLINE inline __attribute__((always_inline))

// Everything inlines into the two entry points below, one built for AVX2 (without FMA: a product is
// rounded before it is summed, as IIRFilterParallel4 does) and one for every x86-64 processor. Vectors go
// by reference only, so no call between code of the two sets passes one in a register.
struct BatchedFilterBank4BandsKernel {
  using Bank = BatchedFilterBank4Bands;
  static constexpr std::size_t kLanes = Bank::kMaxBatch;
  static constexpr std::size_t kRecursions = Bank::kRecursions;
  static constexpr std::size_t kNumerators = Bank::kNumerators;

  struct Section {
    BatchLanes w1;  // w[n − 1] of every lane
    BatchLanes w2;  // w[n − 2]
  };
  struct Coefficients {
    BatchLanes feedback[kRecursions][2];
    BatchLanes feedforward[kNumerators][3];
    BatchLanes minusOne;
  };

  // w[n] = (x + (−a2)·w[n − 2]) + (−a1)·w[n − 1]: the older tap first, as IIRFilterParallel4 sums it.
  static VANTOR_BATCH_INLINE void Recurse(const Section& s, const BatchLanes (&a)[2], const BatchLanes& x,
                                          BatchLanes& w) {
    w = (x + a[1] * s.w2) + a[0] * s.w1;
  }
  // y = (b2·w[n − 2] + b1·w[n − 1]) + b0·w[n], before the shift.
  static VANTOR_BATCH_INLINE void Numerator(const Section& s, const BatchLanes& w, const BatchLanes (&b)[3],
                                            BatchLanes& y) {
    y = (b[2] * s.w2 + b[1] * s.w1) + b[0] * w;
  }
  static VANTOR_BATCH_INLINE void Shift(Section& s, const BatchLanes& w) {
    s.w2 = s.w1;
    s.w1 = w;
  }
  static VANTOR_BATCH_INLINE void Single(Section& s, const BatchLanes (&a)[2], const BatchLanes (&b)[3],
                                         const BatchLanes& x, BatchLanes& y) {
    BatchLanes w;
    Recurse(s, a, x, w);
    Numerator(s, w, b, y);
    Shift(s, w);
  }
  static VANTOR_BATCH_INLINE void Shared(Section& s, const BatchLanes (&a)[2], const BatchLanes (&lowB)[3],
                                         const BatchLanes (&highB)[3], const BatchLanes& x, BatchLanes& low,
                                         BatchLanes& high) {
    BatchLanes w;
    Recurse(s, a, x, w);
    Numerator(s, w, lowB, low);
    Numerator(s, w, highB, high);
    Shift(s, w);
  }

  // The split runs a chunk of samples through one layer of recursions after another: the middle
  // crossover, the first sections of the lower and upper one, their second sections. Within a layer the
  // samples depend on each other only through each recursion's own short loop-carried chain, so the
  // processor overlaps consecutive samples, and a layer's states stay in registers; one sample through
  // every layer at once is a chain too long for the processor to see past. Each value takes the same
  // operations in the same order either way.
  static constexpr std::size_t kChunk = 64;  // samples; the chunk's buffers stay well inside L1
  struct Chunk {
    BatchLanes x[kChunk];                      // the input, then the lower crossover's input
    BatchLanes upper[kChunk];                  // the upper crossover's input
    BatchLanes band[Bank::kNumBands][kChunk];  // the second sections' inputs, then the bands
  };

  // The middle crossover's shared first section and its two second sections over length ≥ 1 samples; the
  // upper pair's polarity is scaled as FilterBank4Bands scales it.
  static VANTOR_BATCH_INLINE void MiddleLayer(const Coefficients& c, Section (&s)[kRecursions], Chunk& chunk,
                                              std::size_t length) {
    const auto& a = c.feedback;
    const auto& b = c.feedforward;
    // The second sections run a sample behind the first, so that nothing in one pass of the loop waits on
    // another part of it.
    auto second = [&](std::size_t i, const BatchLanes& lowMiddle, const BatchLanes& highMiddle) {
      BatchLanes upper;
      Single(s[1], a[1], b[2], lowMiddle, chunk.x[i]);
      Single(s[2], a[2], b[3], highMiddle, upper);
      chunk.upper[i] = upper * c.minusOne;
    };
    BatchLanes lowMiddle, highMiddle;
    Shared(s[0], a[0], b[0], b[1], chunk.x[0], lowMiddle, highMiddle);
    for (std::size_t i = 1; i < length; ++i) {
      BatchLanes nextLow, nextHigh;
      Shared(s[0], a[0], b[0], b[1], chunk.x[i], nextLow, nextHigh);
      second(i - 1, lowMiddle, highMiddle);
      lowMiddle = nextLow;
      highMiddle = nextHigh;
    }
    second(length - 1, lowMiddle, highMiddle);
  }

  // The first sections of the lower and the upper crossover.
  template <bool kUpperShared>
  static VANTOR_BATCH_INLINE void FirstLayer(const Coefficients& c, Section (&s)[kRecursions], Chunk& chunk,
                                             std::size_t length) {
    const auto& a = c.feedback;
    const auto& b = c.feedforward;
    auto& band = chunk.band;
    for (std::size_t i = 0; i < length; ++i) {
      Shared(s[3], a[3], b[4], b[5], chunk.x[i], band[0][i], band[1][i]);
      if constexpr (kUpperShared) {
        Shared(s[4], a[4], b[6], b[7], chunk.upper[i], band[2][i], band[3][i]);
      } else {
        Single(s[4], a[4], b[6], chunk.upper[i], band[2][i]);
        Single(s[9], a[9], b[7], chunk.upper[i], band[3][i]);
      }
    }
  }

  // The four second sections, each band in place.
  static VANTOR_BATCH_INLINE void SecondLayer(const Coefficients& c, Section (&s)[kRecursions], Chunk& chunk,
                                              std::size_t length) {
    const auto& a = c.feedback;
    const auto& b = c.feedforward;
    auto& band = chunk.band;
    for (std::size_t i = 0; i < length; ++i) {
      const BatchLanes in[Bank::kNumBands] = {band[0][i], band[1][i], band[2][i], band[3][i]};
      Single(s[5], a[5], b[8], in[0], band[0][i]);
      Single(s[6], a[6], b[9], in[1], band[1][i]);
      Single(s[7], a[7], b[10], in[2], band[2][i]);
      Single(s[8], a[8], b[11], in[3], band[3][i]);
    }
  }

  // The eight rows from r on: row j becomes lane j of every row. Across the whole width (unpack, shuffle, then a
  // swap of 128-bit halves: three instructions per pair of rows with AVX2).
  static VANTOR_BATCH_INLINE void TransposeWide(BatchLanes* r) {
    BatchLanes t[kLanes], u[kLanes];
    for (std::size_t k = 0; k < kLanes; k += 2) {
      t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (std::size_t k = 0; k < kLanes; k += 4) {
      u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }

  // The same as four transposes of 4 × 4 within halves, which SSE shuffles in its own registers where the
  // wide shuffles would go through memory one float at a time.
  static VANTOR_BATCH_INLINE void TransposeInHalves(BatchLanes* r) {
    typedef float Half __attribute__((vector_size(16)));
    auto transpose4 = [](Half (&h)[4]) {
      const Half t0 = __builtin_shufflevector(h[0], h[1], 0, 4, 1, 5);
      const Half t1 = __builtin_shufflevector(h[0], h[1], 2, 6, 3, 7);
      const Half t2 = __builtin_shufflevector(h[2], h[3], 0, 4, 1, 5);
      const Half t3 = __builtin_shufflevector(h[2], h[3], 2, 6, 3, 7);
      h[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      h[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      h[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      h[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    };
    // Block (rows 4p.., half q) of the input goes, transposed, to rows 4q.., half p. The halves move as
    // memory, which SSE holds them in anyway.
    Half block[2][2][4];
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t q = 0; q < 2; ++q) {
        for (std::size_t k = 0; k < 4; ++k) {
          __builtin_memcpy(&block[p][q][k], reinterpret_cast<const float*>(&r[4 * p + k]) + 4 * q, sizeof(Half));
        }
        transpose4(block[p][q]);
      }
    }
    for (std::size_t q = 0; q < 2; ++q) {
      for (std::size_t p = 0; p < 2; ++p) {
        for (std::size_t k = 0; k < 4; ++k) {
          __builtin_memcpy(reinterpret_cast<float*>(&r[4 * q + k]) + 4 * p, &block[p][q][k], sizeof(Half));
        }
      }
    }
  }

  template <bool kWide>
  static VANTOR_BATCH_INLINE void Transpose(BatchLanes* r) {
    if constexpr (kWide) {
      TransposeWide(r);
    } else {
      TransposeInHalves(r);
    }
  }

  // Where samples [t, t + count) of a band go when its spans do not part them, else null.
  static VANTOR_BATCH_INLINE float* Contiguous(const Bank::BandSpans& band, std::size_t t, std::size_t count) {
    if (t + count <= band.split) return band.head + t;
    if (t >= band.split) return band.tail + (t - band.split);
    return nullptr;
  }
  // Samples [t, t + count) of a band in whole vectors, each kLanes rows after the one before from rows
  // on, written where its spans put them: one vector store each, straight on where the spans do not part
  // the samples.
  static VANTOR_BATCH_INLINE void StoreRows(const Bank::BandSpans& band, std::size_t t, const BatchLanes* rows,
                                            std::size_t count) {
    float* const to = Contiguous(band, t, count);
    if (to == nullptr) {
      for (std::size_t i = 0; i < count; i += kLanes) {
        Store(band, t + i, reinterpret_cast<const float*>(&rows[i]), kLanes);
      }
      return;
    }
    for (std::size_t i = 0; i < count; i += kLanes) *reinterpret_cast<UnalignedBatchLanes*>(to + i) = rows[i];
  }
  // The cache lines that samples [t, t + count) of a band go to, fetched for writing while the chunk is
  // split: the rings the split writes are mostly out of cache, and thirty-two streams of stores that
  // miss fill the store queue.
  static VANTOR_BATCH_INLINE void Prefetch(const Bank::BandSpans& band, std::size_t t, std::size_t count) {
    constexpr std::size_t kLine = 64 / sizeof(float);
    const float* const to = Contiguous(band, t, count);
    if (to == nullptr) {
      for (std::size_t k = 0; k < count; k += kLine) __builtin_prefetch(Contiguous(band, t + k, 1), 1);
      __builtin_prefetch(Contiguous(band, t + count - 1, 1), 1);
      return;
    }
    for (std::size_t k = 0; k < count; k += kLine) __builtin_prefetch(to + k, 1);
    __builtin_prefetch(to + count - 1, 1);
  }
  // Samples [t, t + count) of a band, written where its spans put them.
  static VANTOR_BATCH_INLINE void Store(const Bank::BandSpans& band, std::size_t t, const float* from,
                                        std::size_t count) {
    if (t + count <= band.split) {
      __builtin_memcpy(band.head + t, from, count * sizeof(float));
    } else if (t >= band.split) {
      __builtin_memcpy(band.tail + (t - band.split), from, count * sizeof(float));
    } else {
      const std::size_t first = band.split - t;
      __builtin_memcpy(band.head + t, from, first * sizeof(float));
      __builtin_memcpy(band.tail, from + first, (count - first) * sizeof(float));
    }
  }

  template <bool kUpperShared, bool kWide>
  static VANTOR_BATCH_INLINE void Run(std::size_t count, Bank* const banks[], const float* const in[],
                                      const Bank::BlockSpans* const out[]) {
    const Bank& design = *banks[0];
    const std::size_t n = design.blockSize_;
    Coefficients c;
    for (std::size_t r = 0; r < kRecursions; ++r) {
      for (std::size_t k = 0; k < 2; ++k) c.feedback[r][k] = BatchLanes{} + design.feedback_[r][k];
    }
    for (std::size_t o = 0; o < kNumerators; ++o) {
      for (std::size_t k = 0; k < 3; ++k) c.feedforward[o][k] = BatchLanes{} + design.feedforward_[o][k];
    }
    c.minusOne = BatchLanes{} - 1.0f;
    // Lanes past count run lane 0's input from rest; nothing of theirs is kept.
    Section s[kRecursions];
    const float* source[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) {
      const bool used = j < count;
      source[j] = in[used ? j : 0];
      for (std::size_t r = 0; r < kRecursions; ++r) {
        s[r].w1[j] = used ? banks[j]->state_[2 * r] : 0.0f;
        s[r].w2[j] = used ? banks[j]->state_[2 * r + 1] : 0.0f;
      }
    }
    Chunk chunk;
    for (std::size_t start = 0; start < n; start += kChunk) {
      const std::size_t length = std::min(kChunk, n - start);
      const std::size_t whole = length - length % kLanes;  // samples in whole vectors of lanes
      for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          chunk.x[i + j] = *reinterpret_cast<const UnalignedBatchLanes*>(source[j] + start + i);
        }
        Transpose<kWide>(&chunk.x[i]);
      }
      for (std::size_t i = whole; i < length; ++i) {
        for (std::size_t j = 0; j < kLanes; ++j) chunk.x[i][j] = source[j][start + i];
      }
      for (std::size_t j = 0; j < count; ++j) {
        for (const Bank::BandSpans& band : *out[j]) Prefetch(band, start, length);
      }
      MiddleLayer(c, s, chunk, length);
      FirstLayer<kUpperShared>(c, s, chunk, length);
      SecondLayer(c, s, chunk, length);
      for (std::size_t band = 0; band < Bank::kNumBands; ++band) {
        BatchLanes* y = chunk.band[band];
        for (std::size_t i = 0; i < whole; i += kLanes) Transpose<kWide>(y + i);
        // Each bank's stretch of the chunk in one run, so that its lines fill while they are in cache.
        for (std::size_t j = 0; j < count; ++j) StoreRows((*out[j])[band], start, y + j, whole);
        for (std::size_t i = whole; i < length; ++i) {
          for (std::size_t j = 0; j < count; ++j) {
            const float sample = chunk.band[band][i][j];
            Store((*out[j])[band], start + i, &sample, 1);
          }
        }
      }
    }
    // A NaN or an infinity stays in a recursive state for good; a bank that holds one starts again from
    // rest with its block silent, as FilterBank4Bands does, and the others carry on.
    for (std::size_t j = 0; j < count; ++j) {
      Bank& bank = *banks[j];
      bool finite = true;
      for (std::size_t r = 0; r < kRecursions; ++r) {
        bank.state_[2 * r] = s[r].w1[j];
        bank.state_[2 * r + 1] = s[r].w2[j];
        finite = finite && std::isfinite(s[r].w1[j]) && std::isfinite(s[r].w2[j]);
      }
      if (finite) continue;
      bank.state_.fill(0.0f);
      for (const Bank::BandSpans& band : *out[j]) {
        const std::size_t head = std::min(band.split, n);
        std::fill_n(band.head, head, 0.0f);
        std::fill_n(band.tail, n - head, 0.0f);
      }
    }
  }

  template <bool kUpperShared>
  static void RunPortable(std::size_t count, Bank* const banks[], const float* const in[],
                          const Bank::BlockSpans* const out[]) {
    Run<kUpperShared, false>(count, banks, in, out);
  }

#if defined(__x86_64__)
  template <bool kUpperShared>
  __attribute__((target("avx2"))) static void RunAvx2(std::size_t count, Bank* const banks[],
                                                      const float* const in[], const Bank::BlockSpans* const out[]) {
    Run<kUpperShared, true>(count, banks, in, out);
  }
#endif
};

#undef VANTOR_BATCH_INLINE

bool BatchedFilterBank4Bands::SettleAfterSilence() {
  const bool quiet = std::all_of(state_.begin(), state_.end(), [](float w) { return std::fabs(w) < kRestLevel; });
  if (quiet) state_.fill(0.0f);
  return quiet;
}

BatchedFilterBank4Bands::BatchedFilterBank4Bands(std::size_t sampleRate, std::size_t blockSize,
                                                 const float centres[4])
    : sampleRate_(sampleRate), blockSize_(blockSize), centres_{centres[0], centres[1], centres[2]} {
  const FourBandSections d = DesignFourBandSections(sampleRate, centres);
  auto sameDenominator = [](const SectionLane& x, const SectionLane& y) {
    return std::memcmp(x.a, y.a, sizeof x.a) == 0;
  };
  // The section design gives both filters of a crossover it carries one denominator, and a dropped
  // crossover gives both the same null one; only the upper pair's stand-in for a dropped crossover (an
  // allpass beside a null filter) has two.
  if (!sameDenominator(d.low[1][0], d.high[1][0]) || !sameDenominator(d.low[0][0], d.high[0][0])) {
    throw std::logic_error("BatchedFilterBank4Bands: a crossover's sections differ in their denominators");
  }
  upperShared_ = sameDenominator(d.low[2][0], d.high[2][0]);
  const SectionLane* recursions[kRecursions] = {&d.low[1][0], &d.low[1][1], &d.high[1][1], &d.low[0][0],
                                                &d.low[2][0], &d.low[0][1], &d.high[0][1], &d.low[2][1],
                                                &d.high[2][1], &d.high[2][0]};
  const SectionLane* numerators[kNumerators] = {&d.low[1][0], &d.high[1][0], &d.low[1][1], &d.high[1][1],
                                                &d.low[0][0], &d.high[0][0], &d.low[2][0], &d.high[2][0],
                                                &d.low[0][1], &d.high[0][1], &d.low[2][1], &d.high[2][1]};
  for (std::size_t r = 0; r < kRecursions; ++r) {
    feedback_[r][0] = -recursions[r]->a[1];
    feedback_[r][1] = -recursions[r]->a[2];
  }
  for (std::size_t o = 0; o < kNumerators; ++o) std::copy_n(numerators[o]->b, 3, feedforward_[o]);
}

bool BatchedFilterBank4Bands::SharesDesignWith(const BatchedFilterBank4Bands& other) const {
  return sampleRate_ == other.sampleRate_ && blockSize_ == other.blockSize_ &&
         std::equal(centres_, centres_ + 3, other.centres_);
}

void BatchedFilterBank4Bands::Process(const float* in, float* out) {
  BatchedFilterBank4Bands* self = this;
  ProcessBatch(1, &self, &in, &out);
}

namespace {

// Each bank's four bands one after the other in one block of its own, band b at b × blockSize.
struct ContiguousBlocks {
  BatchedFilterBank4Bands::BlockSpans spans[BatchedFilterBank4Bands::kMaxBatch];
  const BatchedFilterBank4Bands::BlockSpans* pointers[BatchedFilterBank4Bands::kMaxBatch];

  ContiguousBlocks(std::size_t count, std::size_t blockSize, float* const out[]) {
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t b = 0; b < BatchedFilterBank4Bands::kNumBands; ++b) {
        spans[j][b] = {out[j] + b * blockSize, nullptr, blockSize};
      }
      pointers[j] = &spans[j];
    }
  }
};

}  // namespace

void BatchedFilterBank4Bands::ProcessBatch(std::size_t count, BatchedFilterBank4Bands* const banks[],
                                           const float* const in[], float* const out[]) {
  const ContiguousBlocks blocks(count, banks[0]->blockSize_, out);
  ProcessBatchInto(count, banks, in, blocks.pointers);
}

void BatchedFilterBank4Bands::ProcessBatchInto(std::size_t count, BatchedFilterBank4Bands* const banks[],
                                               const float* const in[], const BlockSpans* const out[]) {
#if defined(__x86_64__)
  if (UsesAvx2Kernels()) {
    if (banks[0]->upperShared_) {
      BatchedFilterBank4BandsKernel::RunAvx2<true>(count, banks, in, out);
    } else {
      BatchedFilterBank4BandsKernel::RunAvx2<false>(count, banks, in, out);
    }
    return;
  }
#endif
  if (banks[0]->upperShared_) {
    BatchedFilterBank4BandsKernel::RunPortable<true>(count, banks, in, out);
  } else {
    BatchedFilterBank4BandsKernel::RunPortable<false>(count, banks, in, out);
  }
}

void BatchedFilterBank4Bands::ProcessBatchPortable(std::size_t count, BatchedFilterBank4Bands* const banks[],
                                                   const float* const in[], float* const out[]) {
  const ContiguousBlocks blocks(count, banks[0]->blockSize_, out);
  if (banks[0]->upperShared_) {
    BatchedFilterBank4BandsKernel::RunPortable<true>(count, banks, in, blocks.pointers);
  } else {
    BatchedFilterBank4BandsKernel::RunPortable<false>(count, banks, in, blocks.pointers);
  }
}

FilterBank::FilterBank(std::size_t sampleRate, std::size_t blockSize, std::size_t numBands, const float* centres)
    : AudioProcessingUnitNonInPlace(1, numBands, blockSize), numBands_(numBands) {
  if (numBands == 0) throw std::length_error("FilterBank: at least one band is needed");
  const int rate = static_cast<int>(sampleRate);
  std::vector<double> crossoverFrequencies;
  for (std::size_t i = 0; i + 1 < numBands; ++i) {
    crossoverFrequencies.push_back(std::sqrt(centres[i] * centres[i + 1]));
  }
  auto appendPair = [rate](std::vector<IIRFilter>& filters, double frequency) {
    filters.emplace_back(rate, kLpLr4, frequency);
    filters.emplace_back(rate, kHpLr4, frequency);
  };
  crossovers_.reserve(2 * crossoverFrequencies.size());
  for (double frequency : crossoverFrequencies) appendPair(crossovers_, frequency);
  if (numBands > 2) {
    compensation_.resize(numBands - 2);
    for (std::size_t j = 0; j < compensation_.size(); ++j) {
      compensation_[j].reserve(2 * (numBands - 2 - j));
      for (std::size_t k = j + 1; k + 1 < numBands; ++k) appendPair(compensation_[j], crossoverFrequencies[k]);
    }
  }
  current_.assign(blockSize, 0.0f);
  remainder_.assign(blockSize, 0.0f);
  lowPart_.assign(blockSize, 0.0f);
  highPart_.assign(blockSize, 0.0f);
}

// Passing the low-pass plus high-pass of every higher crossover gives this band the same phase response
// as the bands it will be summed with.
bool FilterBank::Compensate(std::size_t crossover, float* signal) {
  const std::size_t n = BlockSize();
  std::vector<IIRFilter>& filters = compensation_[crossover];
  bool finite = true;
  for (std::size_t f = 0; f + 1 < filters.size(); f += 2) {
    finite = filters[f].Process(signal, lowPart_.data(), n) && finite;
    finite = filters[f + 1].Process(signal, highPart_.data(), n) && finite;
    VectorAdd(n, lowPart_.data(), highPart_.data(), signal);
  }
  return finite;
}

bool FilterBank::ProcessNonInPlace(const float* in, float* out) {
  const std::size_t n = BlockSize();
  std::copy_n(in, n, current_.data());
  bool finite = true;
  for (std::size_t i = 0; i + 1 < numBands_; ++i) {
    finite = crossovers_[2 * i + 1].Process(current_.data(), remainder_.data(), n) && finite;
    finite = crossovers_[2 * i].Process(current_.data(), current_.data(), n) && finite;
    if (i < compensation_.size()) finite = Compensate(i, current_.data()) && finite;
    std::copy_n(current_.data(), n, out + i * n);
    std::swap(current_, remainder_);
  }
  std::copy_n(current_.data(), n, out + (numBands_ - 1) * n);
  // Every filter starts again together, so the bank after a fault is the bank as built; with one band
  // the copied block is checked itself.
  if (!finite || (numBands_ == 1 && !VectorAllFinite(n, out))) {
    for (IIRFilter& filter : crossovers_) filter.Reset();
    for (std::vector<IIRFilter>& list : compensation_) {
      for (IIRFilter& filter : list) filter.Reset();
    }
    std::fill(out, out + numBands_ * n, 0.0f);
  }
  return true;
}

}  // namespace vantor
