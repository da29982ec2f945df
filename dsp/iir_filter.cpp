#include "dsp/iir_filter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kSkipAllCoefficients = 0xFFFFFFFFu;

// Root slots: a real root, or the real part of a conjugate pair whose imaginary part fills the next slot.
enum RootKind : std::int32_t { kRootImaginary = 0, kRootReal = 1, kRootComplex = 2 };
// A numerator section (a bare gain when it has one coefficient) or a denominator section.
enum SectionKind : std::uint32_t { kSectionNumerator = 0, kSectionDenominator = 1 };

// Design diagnostics go to standard output, each line flushed at once.
void ReportDesignError(const std::string& message) {
  std::fputs(message.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool MaskSkips(std::uint32_t mask, std::size_t k) { return (mask >> std::min<std::size_t>(k, 15)) & 1u; }

// Evaluates p0 + p1·z0 + p2·z0² + … at a real point of the unit circle.
double EvaluatePolynomial(const std::vector<double>& polynomial, double z0) {
  double value = 0.0;
  double power = 1.0;
  for (double coefficient : polynomial) {
    value += coefficient * power;
    power *= z0;
  }
  return value;
}

// [1, c1, c2] of the root pair at slot i: a complex slot stands for its conjugate pair, two real slots are
// multiplied out; empty for any other combination of kinds.
template <typename Kinds>
std::vector<double> RootPairPolynomial(const std::vector<double>& roots, const Kinds& kinds, int i) {
  const double a = roots[i], b = roots[i + 1];
  if (kinds[i] == kRootComplex) return {1.0, -2.0 * a, a * a + b * b};
  if (kinds[i] == kRootReal && kinds[i + 1] == kRootReal) return {1.0, -(a + b), a * b};
  return {};
}

// 2·tan(π·f): the analog cutoff that the bilinear transform with sampling period 1 maps onto f.
double PrewarpedCutoff(double f) { return std::tan(kPi * f) / kPi * 2.0 * kPi; }

}  // namespace

IIRFilter::Section::Section(std::uint32_t sectionKind, std::uint32_t mask, std::vector<double> coefficients)
    : kind(sectionKind), skipMask(mask), polynomial(std::move(coefficients)) {}

IIRFilter::IIRFilter(int sampleRate, int type, double cutoff)
    : sampleRate_(sampleRate), cutoff_(cutoff), type_(type) {
  // The tables are indexed by type; an index outside them would read foreign memory.
  if (type < 0 || type >= kIIRFilterTypeCount) throw std::invalid_argument("IIRFilter: unknown filter type");
  Design();
}

void IIRFilter::Design() {
  const std::string name = IIRFilterTypeNames[type_];
  order_ = IIRFilterTypeOrders[type_];
  const double f = cutoff_ / static_cast<double>(sampleRate_);
  const bool linkwitzRiley = name.compare(2, 2, "Lr") == 0;
  carried_ = CarriesCutoff(static_cast<double>(sampleRate_), cutoff_);
  if (!carried_) {
    lowpass_ = name.compare(0, 2, "Lp") == 0;
    designCoefficients_.assign(static_cast<std::size_t>(order_) + 1, 0.0);
    designCoefficients_.front() = lowpass_ ? 1.0 : 0.0;
    state_.fill(0.0f);
    coefficients_.fill(0.0f);
    coefficients_[0] = static_cast<float>(designCoefficients_.front());
    return;
  }
  ButterworthPrototype(linkwitzRiley ? order_ / 2 : order_);
  double normalisationFrequency = 0.0;
  if (name.compare(0, 2, "Hp") == 0) {
    lowpass_ = false;
    TransformHighpass(f);
    normalisationFrequency = 0.5;
  } else {
    lowpass_ = true;
    ScaleLowpass(f);
  }
  BilinearTransform();
  BuildSections(kSkipAllCoefficients, normalisationFrequency, linkwitzRiley ? 2 : 1);
  FlattenCoefficients();
  if (linkwitzRiley && (order_ / 2) % 2 == 1) PairTrailingFirstOrderSections();
  state_.fill(0.0f);
  coefficients_.fill(0.0f);
  const std::size_t count = std::min(designCoefficients_.size(), kMaxCoefficients);
  for (std::size_t i = 0; i < count; ++i) coefficients_[i] = static_cast<float>(designCoefficients_[i]);
}

void IIRFilter::ButterworthPrototype(int n) {
  poleCount_ = n;
  poles_.assign(static_cast<std::size_t>(n), 0.0);
  poleKinds_.assign(static_cast<std::size_t>(n), kRootReal);
  // Upper-half-plane members of the left-half-plane poles on the unit circle, nearest the axis first.
  for (int k = 0; 2 * k < n - 1; ++k) {
    const double theta = kPi - (n - 1 - 2 * k) * kPi / (2.0 * n);
    poles_[2 * k] = std::cos(theta);
    poleKinds_[2 * k] = kRootComplex;
    poles_[2 * k + 1] = std::sin(theta);
    poleKinds_[2 * k + 1] = kRootImaginary;
  }
  if (n % 2 == 1) {
    poles_[n - 1] = -1.0;
    poleKinds_[n - 1] = kRootReal;
  }
}

void IIRFilter::ScaleLowpass(double f) {
  const double omega = PrewarpedCutoff(f);
  for (double& pole : poles_) pole *= omega;
  zeroCount_ = poleCount_;
  zeros_.assign(static_cast<std::size_t>(zeroCount_), -std::numeric_limits<double>::infinity());
  zeroKinds_.assign(static_cast<std::size_t>(zeroCount_), kRootReal);
}

void IIRFilter::TransformHighpass(double f) {
  const double omega = PrewarpedCutoff(f);
  for (int i = 0; i < poleCount_; ++i) {
    if (poleKinds_[i] == kRootComplex) {
      const double re = poles_[i], im = poles_[i + 1];
      const double magnitude = re * re + im * im;
      poles_[i] = omega * re / magnitude;
      poles_[i + 1] = -omega * im / magnitude;
      ++i;
    } else {
      poles_[i] = omega / poles_[i];
    }
  }
  zeroCount_ = poleCount_;
  zeros_.assign(static_cast<std::size_t>(zeroCount_), 0.0);
  zeroKinds_.assign(static_cast<std::size_t>(zeroCount_), kRootReal);
}

void IIRFilter::BilinearTransform() {
  auto transformRoots = [](std::vector<double>& roots, auto isComplexAt) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (isComplexAt(i) && i + 1 < roots.size()) {
        const std::complex<double> s(roots[i], roots[i + 1]);
        const std::complex<double> z = (2.0 + s) / (2.0 - s);
        roots[i] = z.real();
        roots[i + 1] = z.imag();
        ++i;
      } else if (std::isinf(roots[i]) && roots[i] < 0.0) {
        roots[i] = -1.0;
      } else {
        roots[i] = (2.0 + roots[i]) / (2.0 - roots[i]);
      }
    }
  };
  transformRoots(poles_, [this](std::size_t i) { return poleKinds_[i] == kRootComplex; });
  transformRoots(zeros_, [this](std::size_t i) { return zeroKinds_[i] == kRootComplex; });
}

void IIRFilter::BuildSections(std::uint32_t numeratorSkipMask, double normalisationFrequency, int copies) {
  sections_.clear();
  sections_.emplace_back(kSectionNumerator, 0u, std::vector<double>{1.0});
  if (!AppendRootPairSections(numeratorSkipMask) || !AppendTrailingSections(numeratorSkipMask)) return;
  const std::size_t designed = sections_.size();
  for (int copy = 1; copy < copies; ++copy) {
    for (std::size_t s = 1; s < designed; ++s) sections_.push_back(sections_[s]);
  }
  NormaliseGain(normalisationFrequency);
}

// One denominator and one numerator section per pair of slots.
bool IIRFilter::AppendRootPairSections(std::uint32_t numeratorSkipMask) {
  for (int i = 0; i <= poleCount_ - 2 && i <= zeroCount_ - 2; i += 2) {
    std::vector<double> denominator = RootPairPolynomial(poles_, poleKinds_, i);
    if (denominator.empty()) {
      ReportDesignError("Unknown pole type " + std::to_string(poleKinds_[i]));
      return false;
    }
    std::vector<double> numerator = RootPairPolynomial(zeros_, zeroKinds_, i);
    if (numerator.empty()) {
      ReportDesignError(std::string("Unknown zero type ") + static_cast<char>(zeroKinds_[i]));
      return false;
    }
    sections_.emplace_back(kSectionDenominator, 0u, std::move(denominator));
    const bool bareNumerator = numeratorSkipMask != 0 && zeros_[i] == 0.0 && zeros_[i + 1] == 0.0;
    if (!bareNumerator) sections_.emplace_back(kSectionNumerator, numeratorSkipMask, std::move(numerator));
  }
  return true;
}

// The first-order section of an odd prototype order.
bool IIRFilter::AppendTrailingSections(std::uint32_t numeratorSkipMask) {
  if (poleCount_ % 2 == 0) return true;
  const int last = poleCount_ - 1;
  const bool realPole = poleKinds_[last] == kRootReal;
  const bool realZero = last < zeroCount_ && zeroKinds_[last] == kRootReal;
  if (!realPole && !realZero) {
    ReportDesignError("Unknown pole and zero type in trailing context");
    return false;
  }
  if (realPole) sections_.emplace_back(kSectionDenominator, 0u, std::vector<double>{1.0, -poles_[last]});
  if (realZero && !(numeratorSkipMask != 0 && zeros_[last] == 0.0)) {
    sections_.emplace_back(kSectionNumerator, numeratorSkipMask, std::vector<double>{1.0, -zeros_[last]});
  }
  return true;
}

// Unit magnitude at DC (normalisation frequency 0) or at Nyquist (0.5), the two real points of the unit
// circle.
void IIRFilter::NormaliseGain(double normalisationFrequency) {
  const double z0 = normalisationFrequency == 0.0 ? 1.0 : -1.0;
  double numerator = 1.0, denominator = 1.0;
  for (const Section& section : sections_) {
    const double value = EvaluatePolynomial(section.polynomial, z0);
    if (section.kind == kSectionNumerator) {
      numerator *= value;
    } else if (section.kind == kSectionDenominator) {
      denominator *= value;
    } else {
      ReportDesignError("Unsupported Filter Type " + std::to_string(section.kind));
      return;
    }
  }
  sections_.front().polynomial.front() = 1.0 / std::abs(numerator / denominator);
}

void IIRFilter::FlattenCoefficients() {
  designCoefficients_.assign(1, 1.0);
  double gain = 1.0;
  std::size_t s = 0;
  while (s < sections_.size()) {
    const Section& first = sections_[s];
    if (first.kind == kSectionNumerator && first.polynomial.size() == 1) {
      gain *= first.polynomial.front();
      ++s;
      continue;
    }
    if (first.kind != kSectionNumerator && first.kind != kSectionDenominator) {
      // Nothing sensible can follow an unknown section; keep what was flattened so far.
      ReportDesignError("Unsupported filter type");
      break;
    }
    const Section* denominator = nullptr;
    const Section* numerator = nullptr;
    if (first.kind == kSectionDenominator) denominator = &sections_[s++];
    if (s < sections_.size() && sections_[s].kind == kSectionNumerator) numerator = &sections_[s++];
    const double d = denominator ? 1.0 / denominator->polynomial.front() : 1.0;
    gain *= d;
    const std::size_t denominatorCount = denominator ? denominator->polynomial.size() : 1;
    const std::size_t numeratorCount = numerator ? numerator->polynomial.size() : 1;
    const std::uint32_t denominatorMask = denominator ? denominator->skipMask : kSkipAllCoefficients;
    const std::uint32_t numeratorMask = numerator ? numerator->skipMask : kSkipAllCoefficients;
    for (std::size_t k = std::max(denominatorCount, numeratorCount); k-- > 0;) {
      if (k >= 1 && k < denominatorCount && !MaskSkips(denominatorMask, k)) {
        designCoefficients_.push_back(d * denominator->polynomial[k]);
      }
      if (k < numeratorCount && !MaskSkips(numeratorMask, k)) {
        designCoefficients_.push_back(numerator->polynomial[k]);
      }
    }
  }
  designCoefficients_.front() = gain;
}

// A Linkwitz-Riley filter with an odd prototype order carries one first-order section per copy. The two
// are identical, so together they form one second-order section (1 + a1·z⁻¹)² whose numerator (1 ± z⁻¹)²
// is the fixed (1, ±2, 1) that Process runs; this keeps the run-time cascade purely second order.
void IIRFilter::PairTrailingFirstOrderSections() {
  const std::size_t prototype = static_cast<std::size_t>(order_ / 2);
  if (designCoefficients_.size() != 2 * prototype + 1) return;
  const double a1 = designCoefficients_[prototype];
  std::vector<double> paired{designCoefficients_.front()};
  for (std::size_t copy = 0; copy < 2; ++copy) {
    const auto begin = designCoefficients_.begin() + 1 + static_cast<std::ptrdiff_t>(copy * prototype);
    paired.insert(paired.end(), begin, begin + static_cast<std::ptrdiff_t>(prototype - 1));
  }
  paired.push_back(a1 * a1);
  paired.push_back(2.0 * a1);
  designCoefficients_ = std::move(paired);
}

bool IIRFilter::Process(const float* in, float* out, std::size_t n) {
  if (n == 0) return true;
  if (in != out) std::memmove(out, in, n * sizeof(float));
  // A cutoff the rate does not carry leaves the bare gain.
  const int sections = carried_ ? order_ / 2 : 0;
  const bool firstOrder = carried_ && order_ % 2 == 1;
  const float sign = lowpass_ ? 1.0f : -1.0f;
  const float* c = coefficients_.data();
  float* state = state_.data();
  for (std::size_t i = 0; i < n; ++i) {
    float v = c[0] * out[i];
    for (int s = 0; s < sections; ++s) {
      const float w2 = state[2 * s], w1 = state[2 * s + 1];
      const float w = v - c[2 * s + 1] * w2 - c[2 * s + 2] * w1;
      v = w + sign * 2.0f * w1 + w2;
      state[2 * s] = w1;
      state[2 * s + 1] = w;
    }
    if (firstOrder) {
      const float w1 = state[order_ - 1];
      const float w = v - c[order_] * w1;
      v = w + sign * w1;
      state[order_ - 1] = w;
    }
    out[i] = std::clamp(v, -1.0f, 1.0f);
  }
  if (VectorAllFinite(state_.size(), state_.data())) return true;
  Reset();
  std::fill(out, out + n, 0.0f);
  return false;
}

}  // namespace vantor
