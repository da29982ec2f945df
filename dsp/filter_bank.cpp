#include "dsp/filter_bank.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr double kTwoSqrt2 = 2.8284271247461903;
constexpr double kFourSqrt2 = 5.656854249492381;
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kSqrt2F = 1.4142135f;
constexpr int kLinkwitzRiley4Order = 4;

struct WarpedCutoff {
  double omega;  // 2π·fc
  double k;      // bilinear constant that pre-warps fc
  float d;       // common normaliser
};

WarpedCutoff ComputeWarpedCutoff(float sampleRate, float crossoverFrequency) {
  const float omega = 2.0f * kPiF * crossoverFrequency;
  const float k = omega / std::tan(kPiF * crossoverFrequency / sampleRate);
  const double w = omega, kd = k;
  const double d = w * w * w * w + kTwoSqrt2 * w * w * w * kd + 4.0 * w * w * kd * kd +
                   kTwoSqrt2 * w * kd * kd * kd + kd * kd * kd * kd;
  return {w, kd, static_cast<float>(d)};
}

// The denominator is shared by the low- and the high-pass of one crossover.
void LinkwitzRiley4Denominator(const WarpedCutoff& c, float a[5]) {
  const double w = c.omega, k = c.k, d = c.d;
  const double w2 = w * w, w3 = w2 * w, w4 = w2 * w2, k2 = k * k, k3 = k2 * k, k4 = k2 * k2;
  a[0] = 1.0f;
  a[1] = static_cast<float>((4.0 * w4 + kFourSqrt2 * w3 * k - 4.0 * k4 - kFourSqrt2 * w * k3) / d);
  a[2] = static_cast<float>((6.0 * w4 - 8.0 * w2 * k2 + 6.0 * k4) / d);
  a[3] = static_cast<float>((4.0 * w4 - kFourSqrt2 * w3 * k + kFourSqrt2 * w * k3 - 4.0 * k4) / d);
  a[4] = static_cast<float>((w4 - kTwoSqrt2 * w3 * k + 4.0 * w2 * k2 - kTwoSqrt2 * w * k3 + k4) / d);
}

// b = scale·(1, 4·sign, 6, 4·sign, 1).
void BinomialNumerator(double scale, double sign, float b[5]) {
  b[0] = b[4] = static_cast<float>(scale);
  b[1] = b[3] = static_cast<float>(4.0 * sign * scale);
  b[2] = static_cast<float>(6.0 * scale);
}

}  // namespace

void LinkwitzRiley4Lowpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]) {
  const WarpedCutoff c = ComputeWarpedCutoff(sampleRate, crossoverFrequency);
  const double w4 = c.omega * c.omega * c.omega * c.omega;
  BinomialNumerator(w4 / c.d, 1.0, b);
  LinkwitzRiley4Denominator(c, a);
}

void LinkwitzRiley4Highpass(float sampleRate, float crossoverFrequency, float b[5], float a[5]) {
  const WarpedCutoff c = ComputeWarpedCutoff(sampleRate, crossoverFrequency);
  const double k4 = c.k * c.k * c.k * c.k;
  BinomialNumerator(k4 / c.d, -1.0, b);
  LinkwitzRiley4Denominator(c, a);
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

// One kernel for every order; the engine's fourth order gets a copy with the order fixed at compile time,
// so the per-sample loops over the lanes unroll completely.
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
    Lanes y = b[0] * (w[0] + w[order]);
    int k = 1;
    for (; k < order - k; ++k) y += b[k] * (w[k] + w[order - k]);
    if (k == order - k) y += b[k] * w[k];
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
  if (order_ == kLinkwitzRiley4Order) {
    Run(std::integral_constant<int, kLinkwitzRiley4Order>{}, n, in, out);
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
  const float rate = static_cast<float>(sampleRate);
  float lowB[3][5], lowA[3][5], highB[3][5], highA[3][5];
  for (int k = 0; k < 3; ++k) {
    const float crossover = centres[k] * kSqrt2F;
    LinkwitzRiley4Lowpass(rate, crossover, lowB[k], lowA[k]);
    LinkwitzRiley4Highpass(rate, crossover, highB[k], highA[k]);
  }
  // Two idle lanes in the first pass: a null filter whose output is always 0.
  const float nullB[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float nullA[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  stage1_ = std::make_shared<IIRFilterParallel4>(kLinkwitzRiley4Order, lowB[1], highB[1], nullB, nullB, lowA[1],
                                                 highA[1], nullA, nullA);
  stage2_ = std::make_shared<IIRFilterParallel4>(kLinkwitzRiley4Order, lowB[0], highB[0], lowB[2], highB[2],
                                                 lowA[0], highA[0], lowA[2], highA[2]);
}

bool FilterBank4Bands::ProcessNonInPlace(const float* in, float* out) {
  const std::size_t n = BlockSize();
  float* band[kNumBands] = {out, out + n, out + 2 * n, out + 3 * n};
  bool finite = stage1_->Process(n, in, in, in, in, band[0], band[1], band[2], band[3]);
  VectorScale(n, -1.0f, band[1], band[1]);
  finite = stage2_->Process(n, band[0], band[0], band[1], band[1], band[0], band[1], band[2], band[3]) && finite;
  // Both stages start again together, so the bank after a fault is the bank as built.
  if (!finite) {
    stage1_->Reset();
    stage2_->Reset();
    std::fill(out, out + kNumBands * n, 0.0f);
  }
  return true;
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
