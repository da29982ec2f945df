#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/audio_processing_unit.h"
#include "dsp/iir_filter.h"

namespace vantor {

// Fourth-order Linkwitz-Riley coefficients for y[n] = b0·x[n] + … + b4·x[n−4] − a1·y[n−1] − … − a4·y[n−4],
// a[0] = 1: the square of a Butterworth second-order section (bilinear transform, pre-warped cutoff),
// designed in double precision. Both filters have gain 0.5 in phase at the crossover frequency. A
// crossover the rate does not carry (CarriesCutoff) gives the low-pass 1 and the high-pass 0.
void LinkwitzRiley4Lowpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]);
void LinkwitzRiley4Highpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]);
// That Butterworth section, b[3] and a[3] (a[0] = 1): two of them in series are the crossover.
void LinkwitzRiley4Section(float sampleRate, float crossoverFrequency, bool lowpass, float b[3], float a[3]);

// Four filters of the same order run side by side in the four lanes of one SIMD register (Direct Form II).
class IIRFilterParallel4 {
 public:
  // Lane j takes filter j: numerator bj (order + 1 values), denominator aj (order + 1 values, aj[0] taken
  // as 1 and not read).
  IIRFilterParallel4(int order, const float* b0, const float* b1, const float* b2, const float* b3,
                     const float* a0, const float* a1, const float* a2, const float* a3);

  // Lane j filters in_j into out_j. All four inputs of a sample are read before any output of that sample
  // is written, so any output may alias any input sample for sample. A block after which any lane's state
  // is not finite comes out silent in every lane and leaves the filters at rest: false for such a block.
  // Audio thread: no allocation, no lock, no wait.
  bool Process(std::size_t n, const float* in0, const float* in1, const float* in2, const float* in3, float* out0,
               float* out1, float* out2, float* out3);
  // Back at rest: the state as at construction.
  // Audio thread: no allocation, no lock, no wait.
  void Reset();

 private:
  using Lanes = Eigen::Array4f;
  using LaneVector = std::vector<Lanes, Eigen::aligned_allocator<Lanes>>;

  template <typename Order>
  void Run(Order order, std::size_t n, const float* const in[4], float* const out[4]);

  int order_;
  LaneVector state_;        // state_[k] = w[n − k], k = 0..order
  LaneVector numerator_;    // numerator_[k] = b_k of each lane
  LaneVector denominator_;  // denominator_[k] = −a_(k+1) of each lane
};

// Exactly four bands from three fourth-order Linkwitz-Riley crossovers at √2 × centres[0..2], each run as
// its two second-order sections, in two stages of four lanes. Bands 2 and 3 come out inverted in
// polarity; that keeps the sum of the four bands flat (within about 0.13 dB) without an all-pass between
// the lower and the upper pair. A crossover the rate does not carry is dropped: the band above it stays
// silent and the one below takes all that the rate carries.
class FilterBank4Bands : public AudioProcessingUnitNonInPlace {
 public:
  static constexpr std::size_t kNumBands = 4;

  // Only centres[0..2] are read.
  FilterBank4Bands(std::size_t sampleRate, std::size_t blockSize, const float centres[4]);

  // Band b of the blockSize input samples goes to out + b × blockSize. A block with a sample that is not
  // finite comes out silent in every band and leaves the bank at rest.
  // Audio thread: no allocation, no lock, no wait.
  bool ProcessNonInPlace(const float* in, float* out) override;

 private:
  std::array<std::shared_ptr<IIRFilterParallel4>, 2> stage1_;  // the middle crossover's two sections
  std::array<std::shared_ptr<IIRFilterParallel4>, 2> stage2_;  // the lower and the upper crossover's
};

// FilterBank4Bands for banks that are split side by side: up to kMaxBatch banks of one design (the same
// rate, block size and centres) run in the lanes of one vector, one lane per bank, with every section of
// both stages in one pass over the block. The low-pass and the high-pass section of a crossover that read
// the same input have the same denominator, so they share one recursion and differ only in their
// numerators. Each operation is FilterBank4Bands' own, in its order and without fused multiply-adds, so
// every band comes out bit for bit as FilterBank4Bands gives it, whichever processor runs it.
class BatchedFilterBank4Bands {
 public:
  static constexpr std::size_t kNumBands = 4;
  static constexpr std::size_t kMaxBatch = 8;

  // Only centres[0..2] are read.
  BatchedFilterBank4Bands(std::size_t sampleRate, std::size_t blockSize, const float centres[4]);

  std::size_t BlockSize() const { return blockSize_; }
  // Whether a batch may split this bank together with other: the same rate, block size and centres.
  bool SharesDesignWith(const BatchedFilterBank4Bands& other) const;
  // For a bank about to split a silent block: once its decay has fallen below kRestLevel in every
  // recursion (hundreds of decibels below anything audible), it is brought to rest, where a silent block
  // splits into exact silence. True when at rest.
  // Audio thread: no allocation, no lock, no wait.
  static constexpr float kRestLevel = 1e-20f;
  bool SettleAfterSilence();

  // Band b of the blockSize input samples goes to out + b × blockSize, as FilterBank4Bands gives it; in
  // and out do not overlap. A block after which the bank's state is not finite comes out silent in every
  // band and leaves the bank at rest.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* in, float* out);
  // Bank j of the count (1 to kMaxBatch distinct banks, each sharing the design of banks[0]) splits in[j]
  // into out[j] as its own Process would; a bank whose state goes non-finite starts again alone.
  // Audio thread: no allocation, no lock, no wait.
  static void ProcessBatch(std::size_t count, BatchedFilterBank4Bands* const banks[], const float* const in[],
                           float* const out[]);
  // Where one band of a block goes: its first split samples from head on, the rest from tail on, as a
  // ring hands out the slots of its next block; a band in one piece has split = the block size.
  struct BandSpans {
    float* head = nullptr;
    float* tail = nullptr;
    std::size_t split = 0;
  };
  using BlockSpans = std::array<BandSpans, kNumBands>;
  // ProcessBatch with band b of bank j going to out[j][b], bit for bit the same samples.
  // Audio thread: no allocation, no lock, no wait.
  static void ProcessBatchInto(std::size_t count, BatchedFilterBank4Bands* const banks[], const float* const in[],
                           const BlockSpans* const out[]);
  // ProcessBatch as built for every x86-64 processor, which ProcessBatch runs where AVX2 is missing; for
  // tests and benches.
  // Audio thread: no allocation, no lock, no wait.
  static void ProcessBatchPortable(std::size_t count, BatchedFilterBank4Bands* const banks[],
                                   const float* const in[], float* const out[]);

 private:
  friend struct BatchedFilterBank4BandsKernel;

  // The recursions of one bank in the order a sample passes them: the middle crossover's first section
  // (low and high shared), its second low and high section, the lower crossover's first section (shared),
  // the upper one's first (shared when the design allows), the four second sections of the lower and
  // upper crossover, and the upper first high-pass section's own when it cannot share.
  static constexpr std::size_t kRecursions = 10;
  // Their numerators: two for each shared first section, one for every other.
  static constexpr std::size_t kNumerators = 12;

  std::size_t sampleRate_;
  std::size_t blockSize_;
  float centres_[3];
  float feedback_[kRecursions][2];     // −a1, −a2 of each recursion
  float feedforward_[kNumerators][3];  // b0, b1, b2 of each numerator
  bool upperShared_;
  // w[n − 1] and w[n − 2] of each recursion.
  std::array<float, 2 * kRecursions> state_{};
};

// Any number of bands from a cascade of Linkwitz-Riley crossovers (IIRFilter "LpLr4"/"HpLr4" at the
// geometric mean of neighbouring centres). Each band below the last crossover also passes the low-pass plus
// high-pass of every higher crossover, so all bands share one phase response and sum flat.
class FilterBank : public AudioProcessingUnitNonInPlace {
 public:
  // numBands ≥ 1 (0 throws std::length_error); centres holds numBands values.
  FilterBank(std::size_t sampleRate, std::size_t blockSize, std::size_t numBands, const float* centres);

  // A block with a sample that is not finite comes out silent in every band and leaves the bank at rest.
  // Audio thread: no allocation, no lock, no wait.
  bool ProcessNonInPlace(const float* in, float* out) override;

 private:
  // Whether every filter stayed finite.
  bool Compensate(std::size_t crossover, float* signal);

  std::size_t numBands_;
  std::vector<IIRFilter> crossovers_;                 // low-pass i, high-pass i, ...
  std::vector<std::vector<IIRFilter>> compensation_;  // list j: (low-pass k, high-pass k), k = j+1..
  AlignedFloatVector current_;
  AlignedFloatVector remainder_;
  AlignedFloatVector lowPart_;
  AlignedFloatVector highPart_;
};

}  // namespace vantor
