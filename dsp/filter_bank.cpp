#include "dsp/filter_bank.h"

#include <algorithm>
#include <cmath>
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
  const float rate = static_cast<float>(sampleRate);
  // Per crossover, per section: the low-pass and the high-pass lane. Each crossover is its Butterworth
  // section twice over: second-order sections keep their poles where the design put them at every rate,
  // where one fourth-order recursion in single precision does not.
  struct Lane {
    float b[3];
    float a[3];
  };
  Lane low[3][2], high[3][2];
  for (int k = 0; k < 3; ++k) {
    const float crossover = centres[k] * kSqrt2F;
    for (int s = 0; s < 2; ++s) {
      LinkwitzRiley4Section(rate, crossover, true, low[k][s].b, low[k][s].a);
      LinkwitzRiley4Section(rate, crossover, false, high[k][s].b, high[k][s].a);
    }
  }
  // Two idle lanes in the first stage: a null filter whose output is always 0.
  const Lane null = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
  // Without the upper crossover, the band above the middle one would meet the lower pair with the wrong
  // phase (the polarity of the upper pair matches the lower only through the upper crossover's own phase):
  // it passes the lower crossover's allpass instead, (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), turned
  // back to its own polarity, and the four bands sum to an allpass.
  const float crossover2 = centres[2] * kSqrt2F;
  if (!CarriesCutoff(sampleRate, crossover2)) {
    const float* a = low[0][0].a;
    low[2][0] = {{a[2], a[1], 1.0f}, {1.0f, a[1], a[2]}};
    low[2][1] = {{-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
    high[2][0] = high[2][1] = null;
  }
  for (int s = 0; s < 2; ++s) {
    stage1_[s] = std::make_shared<IIRFilterParallel4>(kSectionOrder, low[1][s].b, high[1][s].b, null.b, null.b,
                                                      low[1][s].a, high[1][s].a, null.a, null.a);
    stage2_[s] = std::make_shared<IIRFilterParallel4>(kSectionOrder, low[0][s].b, high[0][s].b, low[2][s].b,
                                                      high[2][s].b, low[0][s].a, high[0][s].a, low[2][s].a,
                                                      high[2][s].a);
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
