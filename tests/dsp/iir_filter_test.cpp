#include "dsp/iir_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

using Complex = std::complex<double>;
using Polynomial = std::vector<double>;  // coefficients of z^0, z^-1, z^-2, ...

// Single-precision storage of each coefficient, compounded over up to eight pole factors.
constexpr double kPolynomialTolerance = 2e-5;
// Seven significant digits of the known design values.
constexpr double kKnownDigitsTolerance = 1e-6;
// Float cascade against the double-precision direct form, relative to the response's peak.
constexpr double kImpulseTolerance = 2e-5;
// The same at the extreme rates: at 768 kHz the low-pass poles of a 1.4 kHz crossover lie within 1 % of
// z = 1, and their single-precision coefficients move the response by up to about 5e-4 of its peak.
constexpr double kHighRateImpulseTolerance = 2e-3;
// A settled float filter sits within a few rounding steps of its target.
constexpr float kSettledTolerance = 1e-5f;
constexpr int kSampleRate = 48000;
constexpr int kSettleSamples = 48000;

Polynomial Multiply(const Polynomial& a, const Polynomial& b) {
  Polynomial product(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) product[i + j] += a[i] * b[j];
  return product;
}

double Evaluate(const Polynomial& p, double zInverse) {
  double value = 0.0;
  for (std::size_t k = p.size(); k-- > 0;) value = value * zInverse + p[k];
  return value;
}

// Independent design: analog Butterworth poles at the pre-warped cutoff, the bilinear transform with the
// sample rate written out, whole polynomials multiplied out in complex arithmetic. A Linkwitz-Riley filter
// is the Butterworth design of half the order, squared.
struct ReferenceDesign {
  Polynomial numerator;    // including the gain
  Polynomial denominator;  // leading 1
};

ReferenceDesign DesignReference(int type, double cutoff, double sampleRate) {
  const bool lowpass = IIRFilterTypeNames[type][0] == 'L';
  const bool linkwitzRiley = IIRFilterTypeNames[type][2] == 'L';
  const int order = IIRFilterTypeOrders[type];
  const int butterworthOrder = linkwitzRiley ? order / 2 : order;
  const double warped = 2.0 * sampleRate * std::tan(std::numbers::pi * cutoff / sampleRate);
  std::vector<Complex> denominator{1.0};
  for (int k = 0; k < butterworthOrder; ++k) {
    const double angle = std::numbers::pi * (2.0 * k + butterworthOrder + 1) / (2.0 * butterworthOrder);
    // The high-pass poles warped/p of unit-circle poles p form the same set as the low-pass ones.
    const Complex s = warped * std::polar(1.0, angle);
    const Complex z = (2.0 * sampleRate + s) / (2.0 * sampleRate - s);
    std::vector<Complex> next(denominator.size() + 1, 0.0);
    for (std::size_t i = 0; i < denominator.size(); ++i) {
      next[i] += denominator[i];
      next[i + 1] -= z * denominator[i];
    }
    denominator = std::move(next);
  }
  Polynomial butterworthDenominator;
  for (const Complex& c : denominator) butterworthDenominator.push_back(c.real());
  Polynomial butterworthNumerator{1.0};
  for (int k = 0; k < butterworthOrder; ++k)
    butterworthNumerator = Multiply(butterworthNumerator, {1.0, lowpass ? 1.0 : -1.0});
  const double at = lowpass ? 1.0 : -1.0;  // z⁻¹ at DC or at Nyquist
  const double gain = std::abs(Evaluate(butterworthDenominator, at) / Evaluate(butterworthNumerator, at));
  for (double& c : butterworthNumerator) c *= gain;
  if (!linkwitzRiley) return {butterworthNumerator, butterworthDenominator};
  return {Multiply(butterworthNumerator, butterworthNumerator),
          Multiply(butterworthDenominator, butterworthDenominator)};
}

// The filter's stored layout read back as one transfer function: the gain, then second-order sections
// (a2, a1) with numerators (1, ±2, 1), then for an odd order a first-order section a1 with (1, ±1).
ReferenceDesign ReadBack(const IIRFilter& filter) {
  const auto& c = filter.Coefficients();
  const int order = filter.Order();
  const double sign = filter.IsLowpass() ? 1.0 : -1.0;
  Polynomial numerator{c[0]}, denominator{1.0};
  for (int s = 0; s < order / 2; ++s) {
    denominator = Multiply(denominator, {1.0, c[2 * s + 2], c[2 * s + 1]});
    numerator = Multiply(numerator, {1.0, 2.0 * sign, 1.0});
  }
  if (order % 2 == 1) {
    denominator = Multiply(denominator, {1.0, c[order]});
    numerator = Multiply(numerator, {1.0, sign});
  }
  return {numerator, denominator};
}

void ExpectPolynomialsNear(const Polynomial& actual, const Polynomial& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  double scale = 0.0;
  for (double c : expected) scale = std::max(scale, std::abs(c));
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], kPolynomialTolerance * scale) << what << " coefficient " << k;
  }
}

// Reference run-time: the direct form of the reference transfer function in double precision.
std::vector<double> DirectFormResponse(const ReferenceDesign& design, const std::vector<double>& input) {
  std::vector<double> output(input.size(), 0.0);
  for (std::size_t n = 0; n < input.size(); ++n) {
    double y = 0.0;
    for (std::size_t k = 0; k < design.numerator.size() && k <= n; ++k) y += design.numerator[k] * input[n - k];
    for (std::size_t k = 1; k < design.denominator.size() && k <= n; ++k)
      y -= design.denominator[k] * output[n - k];
    output[n] = y;
  }
  return output;
}

std::vector<float> Noise(std::size_t n) {
  std::vector<float> v(n);
  unsigned seed = 12345;
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  return v;
}

struct DesignCase {
  int type;
  double cutoff;
};

std::vector<DesignCase> AllTypesAtTwoCutoffs() {
  std::vector<DesignCase> cases;
  for (int type = 0; type < kIIRFilterTypeCount; ++type) {
    for (double cutoff : {1000.0, 5656.8545}) cases.push_back({type, cutoff});
  }
  return cases;
}

TEST(IIRFilterDesign, EveryTypeMatchesAnIndependentBilinearDesign) {
  for (const DesignCase& c : AllTypesAtTwoCutoffs()) {
    SCOPED_TRACE(std::string(IIRFilterTypeNames[c.type]) + " at " + std::to_string(c.cutoff));
    const IIRFilter filter(kSampleRate, c.type, c.cutoff);
    EXPECT_EQ(filter.Order(), IIRFilterTypeOrders[c.type]);
    const ReferenceDesign expected = DesignReference(c.type, c.cutoff, kSampleRate);
    const ReferenceDesign actual = ReadBack(filter);
    ExpectPolynomialsNear(actual.denominator, expected.denominator, "denominator");
    ExpectPolynomialsNear(actual.numerator, expected.numerator, "numerator");
    for (int k = filter.Order() + 1; k < static_cast<int>(IIRFilter::kMaxCoefficients); ++k) {
      EXPECT_EQ(filter.Coefficients()[k], 0.0f) << "unused slot " << k;
    }
  }
}

TEST(IIRFilterDesign, ImpulseResponseMatchesTheReferenceDirectForm) {
  constexpr std::size_t kLength = 512;
  constexpr double kImpulse = 0.5;  // well inside the output limit
  for (const DesignCase& c : AllTypesAtTwoCutoffs()) {
    SCOPED_TRACE(std::string(IIRFilterTypeNames[c.type]) + " at " + std::to_string(c.cutoff));
    IIRFilter filter(kSampleRate, c.type, c.cutoff);
    std::vector<float> response(kLength, 0.0f);
    response[0] = static_cast<float>(kImpulse);
    filter.Process(response.data(), response.data(), kLength);
    std::vector<double> impulse(kLength, 0.0);
    impulse[0] = kImpulse;
    const std::vector<double> expected =
        DirectFormResponse(DesignReference(c.type, c.cutoff, kSampleRate), impulse);
    double peak = 0.0;
    for (double v : expected) peak = std::max(peak, std::abs(v));
    for (std::size_t n = 0; n < kLength; ++n) ASSERT_NEAR(response[n], expected[n], kImpulseTolerance * peak) << n;
  }
}

TEST(IIRFilterDesign, KnownCoefficientsAtFortyEightKilohertz) {
  struct Case {
    int type;
    double cutoff;
    std::vector<double> expected;
  };
  const Case kCases[] = {
      {kLpLr4, 1414.2136, {5.713979e-05, 0.7696714, -1.739435, 0.7696714, -1.739435}},
      {kHpLr4, 1414.2136, {0.7696142, 0.7696714, -1.739435, 0.7696714, -1.739435}},
      {kLpBu3, 1000.0, {0.0002470008, 0.8774705, -1.861408, -0.8769765}},
      {kLpBu1, 1000.0, {0.06151177, -0.8769765}},
      {kHpBu1, 1000.0, {0.9384882, -0.8769765}},
  };
  for (const Case& c : kCases) {
    const IIRFilter filter(kSampleRate, c.type, c.cutoff);
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_NEAR(filter.Coefficients()[k], c.expected[k], kKnownDigitsTolerance * std::abs(c.expected[k]))
          << IIRFilterTypeNames[c.type] << " coefficient " << k;
    }
  }
  // The first-order section's a1 is the bilinear image of the scaled real pole.
  const double omega = 2.0 * std::tan(std::numbers::pi * 1000.0 / kSampleRate);
  EXPECT_NEAR(IIRFilter(kSampleRate, kLpBu3, 1000.0).Coefficients()[3], -(2.0 - omega) / (2.0 + omega),
              kKnownDigitsTolerance);
}

struct RateCase {
  int rate;
  double cutoff;
};

// The engine's crossovers at the extremes of the accepted rates, as long as the rate carries them: the
// same independent design and a stable run-time in single precision.
TEST(IIRFilterDesign, CarriedCrossoversMatchTheReferenceAtEveryRate) {
  const RateCase kCases[] = {{8000, 1414.2136}, {8000, 2828.4272}, {12600, 5656.8545}, {192000, 1414.2136},
                             {768000, 1414.2136}, {768000, 5656.8545}};
  constexpr std::size_t kLength = 8192;
  constexpr double kImpulse = 0.5;
  for (const RateCase& c : kCases) {
    for (int type : {kLpLr4, kHpLr4}) {
      SCOPED_TRACE(std::string(IIRFilterTypeNames[type]) + " at " + std::to_string(c.cutoff) + " Hz, rate " +
                   std::to_string(c.rate));
      IIRFilter filter(c.rate, type, c.cutoff);
      ASSERT_TRUE(filter.Carried());
      const ReferenceDesign expected = DesignReference(type, c.cutoff, c.rate);
      ExpectPolynomialsNear(ReadBack(filter).denominator, expected.denominator, "denominator");
      std::vector<float> response(kLength, 0.0f);
      response[0] = static_cast<float>(kImpulse);
      filter.Process(response.data(), response.data(), kLength);
      std::vector<double> impulse(kLength, 0.0);
      impulse[0] = kImpulse;
      const std::vector<double> reference = DirectFormResponse(expected, impulse);
      double peak = 0.0;
      for (double v : reference) peak = std::max(peak, std::abs(v));
      double error = 0.0;
      for (std::size_t n = 0; n < kLength; ++n) error = std::max(error, std::abs(response[n] - reference[n]));
      EXPECT_LE(error, kHighRateImpulseTolerance * peak);
    }
  }
}

// Where tan(pi fc / fs) would turn or the band above would be a sliver at Nyquist, the rate does not
// carry the cutoff: every low-pass passes its input (limited as ever) and every high-pass is silent.
TEST(IIRFilterDesign, ACutoffTheRateCannotCarryPassesOrSilences) {
  const RateCase kCases[] = {{1, 1414.2136}, {8000, 5656.8545}, {11025, 5656.8545}, {11314, 5656.8545},
                             {11400, 5656.8545}, {12500, 5656.8545}};
  std::vector<float> input = Noise(256);
  input[7] = 1.5f;  // beyond the output limit
  for (const RateCase& c : kCases) {
    for (int type = 0; type < kIIRFilterTypeCount; ++type) {
      SCOPED_TRACE(std::string(IIRFilterTypeNames[type]) + " at rate " + std::to_string(c.rate));
      IIRFilter filter(c.rate, type, c.cutoff);
      EXPECT_FALSE(filter.Carried());
      std::vector<float> out(input.size());
      filter.Process(input.data(), out.data(), input.size());
      for (std::size_t i = 0; i < input.size(); ++i) {
        const float expected = filter.IsLowpass() ? std::clamp(input[i], -1.0f, 1.0f) : 0.0f;
        ASSERT_EQ(out[i], expected) << i;
      }
    }
  }
}

TEST(IIRFilterDesign, UnknownTypeIsRefused) {
  EXPECT_THROW(IIRFilter(kSampleRate, -1, 1000.0), std::invalid_argument);
  EXPECT_THROW(IIRFilter(kSampleRate, kIIRFilterTypeCount, 1000.0), std::invalid_argument);
}

float SettleOn(IIRFilter& filter, float a, float b) {
  std::vector<float> signal(kSettleSamples);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = i % 2 == 0 ? a : b;
  filter.Process(signal.data(), signal.data(), signal.size());
  return signal.back();
}

TEST(IIRFilterProcess, PassBandAndStopBandEdgesSettle) {
  for (int type = 0; type < kIIRFilterTypeCount; ++type) {
    SCOPED_TRACE(IIRFilterTypeNames[type]);
    IIRFilter probe(kSampleRate, type, 2000.0);
    if (probe.IsLowpass()) {
      EXPECT_NEAR(SettleOn(probe, 0.5f, 0.5f), 0.5f, kSettledTolerance) << "DC passes";
      IIRFilter nyquist(kSampleRate, type, 2000.0);
      EXPECT_NEAR(SettleOn(nyquist, 0.5f, -0.5f), 0.0f, kSettledTolerance) << "Nyquist is stopped";
    } else {
      // The last sample of an even-length run is the negative half of the alternation.
      EXPECT_NEAR(SettleOn(probe, 0.5f, -0.5f), -0.5f, kSettledTolerance) << "Nyquist passes";
      IIRFilter dc(kSampleRate, type, 2000.0);
      EXPECT_NEAR(SettleOn(dc, 0.5f, 0.5f), 0.0f, kSettledTolerance) << "DC is stopped";
    }
  }
}

TEST(IIRFilterProcess, OutputIsLimitedWhileTheStateStaysUnlimited) {
  constexpr float kLoud = 2.0f, kQuiet = 0.25f;
  IIRFilter loud(kSampleRate, kLpLr4, 1414.2136);
  IIRFilter quiet(kSampleRate, kLpLr4, 1414.2136);
  EXPECT_EQ(SettleOn(loud, kLoud, kLoud), 1.0f);
  EXPECT_NEAR(SettleOn(quiet, kQuiet, kQuiet), kQuiet, kSettledTolerance);
  // The filter is linear below the limit, so the loud state is the quiet one scaled by the level ratio.
  for (int k = 0; k < loud.Order(); ++k) {
    const float expected = loud.State()[k] == 0.0f ? 0.0f : quiet.State()[k] * (kLoud / kQuiet);
    EXPECT_NEAR(loud.State()[k], expected, kSettledTolerance * std::abs(expected)) << k;
  }
  // Once the input falls silent, the decaying tail still comes from the unlimited state.
  std::vector<float> loudTail(64, 0.0f), quietTail(64, 0.0f);
  loud.Process(loudTail.data(), loudTail.data(), loudTail.size());
  quiet.Process(quietTail.data(), quietTail.data(), quietTail.size());
  for (std::size_t i = 0; i < loudTail.size(); ++i) {
    const float expected = std::clamp(quietTail[i] * (kLoud / kQuiet), -1.0f, 1.0f);
    EXPECT_NEAR(loudTail[i], expected, kSettledTolerance) << i;
  }
}

TEST(IIRFilterProcess, InPlaceSeparateAndMovedFiltersAgreeExactly) {
  const std::vector<float> input = Noise(700);
  IIRFilter inPlace(kSampleRate, kHpBu7, 3000.0);
  IIRFilter separate(kSampleRate, kHpBu7, 3000.0);
  std::vector<float> a = input, b(input.size(), 0.0f);
  inPlace.Process(a.data(), a.data(), 300);
  separate.Process(input.data(), b.data(), 300);
  IIRFilter moved(std::move(separate));
  inPlace.Process(a.data() + 300, a.data() + 300, 400);
  moved.Process(input.data() + 300, b.data() + 300, 400);
  EXPECT_EQ(a, b);
  EXPECT_EQ(inPlace.State(), moved.State());
}

TEST(IIRFilterProcess, ZeroLengthTouchesNothingAndStateCarriesOver) {
  const std::vector<float> input = Noise(64);
  IIRFilter filter(kSampleRate, kLpBu4, 3000.0);
  std::vector<float> first(64), second(64);
  filter.Process(input.data(), first.data(), 64);
  const auto state = filter.State();
  std::vector<float> untouched(4, 7.0f);
  filter.Process(input.data(), untouched.data(), 0);
  EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
  EXPECT_EQ(filter.State(), state);
  filter.Process(input.data(), second.data(), 64);
  EXPECT_NE(first, second) << "the second block continues the first one's state";
}

// A sample that is not finite spoils only its own block:
// that block comes out silent and the filter then runs exactly as a fresh one fed what follows.
TEST(IIRFilterProcess, AFaultyBlockComesOutSilentAndTheFilterStartsAgainFromRest) {
  constexpr std::size_t kBlock = 128;
  std::vector<std::vector<float>> faultyBlocks;
  for (const float fault : testing::kNonFiniteSamples) {
    faultyBlocks.push_back(Noise(kBlock));
    faultyBlocks.back()[40] = fault;
  }
  for (const std::vector<float>& faulty : faultyBlocks) {
    IIRFilter filter(kSampleRate, kLpLr4, 1414.2136);
    IIRFilter fresh(kSampleRate, kLpLr4, 1414.2136);
    std::vector<float> block = Noise(kBlock);
    filter.Process(block.data(), block.data(), kBlock);
    block = faulty;
    filter.Process(block.data(), block.data(), kBlock);
    EXPECT_EQ(block, std::vector<float>(kBlock, 0.0f));
    const std::vector<float> after = Noise(3 * kBlock);
    std::vector<float> restarted(after.size()), reference(after.size());
    filter.Process(after.data(), restarted.data(), after.size());
    fresh.Process(after.data(), reference.data(), after.size());
    EXPECT_EQ(restarted, reference);
  }
}

TEST(IIRFilterProcess, WarmedUpBlockMakesNoHeapCall) {
  IIRFilter filter(kSampleRate, kHpLr4, 1414.2136);
  std::vector<float> block = Noise(256);
  filter.Process(block.data(), block.data(), block.size());
  testing::HeapCallCounter counter;
  filter.Process(block.data(), block.data(), block.size());
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
