#include "dsp/filter_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

using Complex = std::complex<double>;

constexpr std::size_t kSampleRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr float kCentres[4] = {1000.0f, 2000.0f, 4000.0f, 8000.0f};
constexpr double kCrossovers[3] = {1414.2135, 2828.427, 5656.854};
constexpr double kAmplitude = 0.5;          // a sweep level well inside every filter's output limit
constexpr std::size_t kSettleBlocks = 19;   // about 0.1 s, long past every crossover's transient
constexpr std::size_t kMeasureBlocks = 38;  // about 0.2 s, at least four periods at 20 Hz
// Float filters against the double-precision analog reference, as a fraction of full gain.
constexpr double kBandResponseTolerance = 1e-3;
// The two bands of one crossover meet at the same level.
constexpr double kCrossoverMatchTolerance = 1e-3;
// Loss of each Linkwitz-Riley filter at its own crossover: −6.02 dB.
constexpr double kHalfGain = 0.5;
// Polarity of the upper pair makes the four-band sum flat within about 0.13 dB.
constexpr double kFourBandRippleDb = 0.13;
constexpr double kRippleMarginDb = 0.01;
// The compensated cascade sums to an all-pass, flat to float rounding.
constexpr double kAllPassRippleDb = 0.01;
// A settled band that should be silent still leaks the rounding of the float numerator taps times the
// large Direct Form II state at DC: about −70 dB.
constexpr float kSettledTolerance = 1e-3f;

double Decibels(double gain) { return 20.0 * std::log10(gain); }

// Fourth-order Linkwitz-Riley as the square of the analog second-order Butterworth, mapped through the
// bilinear transform at the pre-warped crossover.
Complex LinkwitzRiley4(bool lowpass, double crossover, double frequency) {
  const double fs = static_cast<double>(kSampleRate);
  const double warped = 2.0 * fs * std::tan(std::numbers::pi * crossover / fs);
  const Complex zInverse = std::polar(1.0, -2.0 * std::numbers::pi * frequency / fs);
  const Complex s = 2.0 * fs * (1.0 - zInverse) / (1.0 + zInverse);
  const Complex denominator = s * s + std::sqrt(2.0) * warped * s + warped * warped;
  const Complex butterworth = (lowpass ? Complex(warped * warped) : s * s) / denominator;
  return butterworth * butterworth;
}
Complex Lp(int k, double f) { return LinkwitzRiley4(true, kCrossovers[k], f); }
Complex Hp(int k, double f) { return LinkwitzRiley4(false, kCrossovers[k], f); }

struct BankResponse {
  std::vector<Complex> bands;
  Complex sum;
};

// Least-squares fit of p·cos + q·sin to the settled output: exact for a pure sinusoid at any period, so
// the frequency need not fit the window. The response is (q + i·p) / amplitude.
Complex FitSinusoid(const std::vector<double>& y, std::size_t offset, double omega) {
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double phase = omega * static_cast<double>(offset + i);
    const double c = std::cos(phase), s = std::sin(phase);
    cc += c * c, ss += s * s, cs += c * s, yc += y[i] * c, ys += y[i] * s;
  }
  const double det = cc * ss - cs * cs;
  const double p = (yc * ss - ys * cs) / det, q = (ys * cc - yc * cs) / det;
  return Complex(q, p) / kAmplitude;
}

BankResponse MeasureSine(AudioProcessingUnitNonInPlace& bank, double frequency) {
  const std::size_t bands = bank.NumOutputs();
  const double omega = 2.0 * std::numbers::pi * frequency / static_cast<double>(kSampleRate);
  std::vector<float> in(kBlock), out(bands * kBlock);
  std::vector<std::vector<double>> recorded(bands + 1);
  for (std::size_t block = 0; block < kSettleBlocks + kMeasureBlocks; ++block) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      in[i] = static_cast<float>(kAmplitude * std::sin(omega * static_cast<double>(block * kBlock + i)));
    }
    bank.Process(in.data(), out.data());
    if (block < kSettleBlocks) continue;
    for (std::size_t i = 0; i < kBlock; ++i) {
      double sum = 0.0;
      for (std::size_t b = 0; b < bands; ++b) {
        recorded[b].push_back(out[b * kBlock + i]);
        sum += out[b * kBlock + i];
      }
      recorded[bands].push_back(sum);
    }
  }
  BankResponse response;
  const std::size_t offset = kSettleBlocks * kBlock;
  for (std::size_t b = 0; b < bands; ++b) response.bands.push_back(FitSinusoid(recorded[b], offset, omega));
  response.sum = FitSinusoid(recorded[bands], offset, omega);
  return response;
}

std::vector<double> SweepFrequencies() {
  std::vector<double> frequencies;
  for (double f = 20.0; f < 20000.0; f *= std::pow(2.0, 1.0 / 3.0)) frequencies.push_back(f);
  for (double crossover : kCrossovers) frequencies.push_back(crossover);
  return frequencies;
}

std::vector<Complex> ExpectedFourBandSplit(double f) {
  return {Lp(0, f) * Lp(1, f), Hp(0, f) * Lp(1, f), -Lp(2, f) * Hp(1, f), -Hp(2, f) * Hp(1, f)};
}

std::vector<Complex> ExpectedCompensatedSplit(double f) {
  auto allPass = [f](int k) { return Lp(k, f) + Hp(k, f); };
  return {Lp(0, f) * allPass(1) * allPass(2), Hp(0, f) * Lp(1, f) * allPass(2), Hp(0, f) * Hp(1, f) * Lp(2, f),
          Hp(0, f) * Hp(1, f) * Hp(2, f)};
}

void ExpectBandsMatch(const BankResponse& measured, const std::vector<Complex>& expected, double f) {
  for (std::size_t b = 0; b < expected.size(); ++b) {
    EXPECT_NEAR(std::abs(measured.bands[b] - expected[b]), 0.0, kBandResponseTolerance)
        << "band " << b << " at " << f << " Hz: measured " << measured.bands[b] << " expected " << expected[b];
  }
}

TEST(LinkwitzRiley4, ClosedFormMeetsAtHalfGainInPhase) {
  float lb[5], la[5], hb[5], ha[5];
  const float crossover = 2828.427f;
  LinkwitzRiley4Lowpass(static_cast<float>(kSampleRate), crossover, lb, la);
  LinkwitzRiley4Highpass(static_cast<float>(kSampleRate), crossover, hb, ha);
  auto response = [](const float* b, const float* a, double f) {
    const Complex zInverse = std::polar(1.0, -2.0 * std::numbers::pi * f / static_cast<double>(kSampleRate));
    Complex num = 0, den = 0, power = 1;
    for (int k = 0; k < 5; ++k, power *= zInverse)
      num += static_cast<double>(b[k]) * power, den += static_cast<double>(a[k]) * power;
    return num / den;
  };
  for (int k = 0; k < 5; ++k) EXPECT_EQ(la[k], ha[k]) << "shared denominator " << k;
  EXPECT_NEAR(std::abs(response(lb, la, 0.0)), 1.0, kBandResponseTolerance);
  EXPECT_NEAR(std::abs(response(hb, ha, kSampleRate / 2.0)), 1.0, kBandResponseTolerance);
  const Complex low = response(lb, la, crossover), high = response(hb, ha, crossover);
  EXPECT_NEAR(std::abs(low), kHalfGain, kCrossoverMatchTolerance);
  EXPECT_NEAR(std::abs(low - high), 0.0, kCrossoverMatchTolerance) << "in phase at the crossover";
}

TEST(FilterBank4Bands, SweptBandsMatchTheAnalogReferenceAndSumFlat) {
  FilterBank4Bands bank(kSampleRate, kBlock, kCentres);
  for (double f : SweepFrequencies()) {
    const BankResponse measured = MeasureSine(bank, f);
    ExpectBandsMatch(measured, ExpectedFourBandSplit(f), f);
    EXPECT_LE(std::abs(Decibels(std::abs(measured.sum))), kFourBandRippleDb + kRippleMarginDb) << f << " Hz";
  }
}

TEST(FilterBank4Bands, NeighbouringBandsMeetAtTheCrossovers) {
  FilterBank4Bands bank(kSampleRate, kBlock, kCentres);
  const BankResponse low = MeasureSine(bank, kCrossovers[0]);
  EXPECT_NEAR(std::abs(low.bands[0]), std::abs(low.bands[1]), kCrossoverMatchTolerance);
  const BankResponse high = MeasureSine(bank, kCrossovers[2]);
  EXPECT_NEAR(std::abs(high.bands[2]), std::abs(high.bands[3]), kCrossoverMatchTolerance);
  // At the middle crossover the lower pair sums to LP(f1) and the upper pair to −HP(f1), each at half gain.
  const BankResponse middle = MeasureSine(bank, kCrossovers[1]);
  EXPECT_NEAR(std::abs(middle.bands[0] + middle.bands[1]), kHalfGain, kCrossoverMatchTolerance);
  EXPECT_NEAR(std::abs(middle.bands[2] + middle.bands[3]), kHalfGain, kCrossoverMatchTolerance);
}

TEST(FilterBank, FourCompensatedBandsMatchTheReferenceAndSumToAnAllPass) {
  FilterBank bank(kSampleRate, kBlock, 4, kCentres);
  for (double f : SweepFrequencies()) {
    const BankResponse measured = MeasureSine(bank, f);
    ExpectBandsMatch(measured, ExpectedCompensatedSplit(f), f);
    EXPECT_LE(std::abs(Decibels(std::abs(measured.sum))), kAllPassRippleDb) << f << " Hz";
  }
}

// Feeds a repeated two-sample pattern until every band has settled and returns the last block.
std::vector<float> SettleOn(AudioProcessingUnitNonInPlace& bank, float a, float b) {
  std::vector<float> in(kBlock), out(bank.NumOutputs() * kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) in[i] = i % 2 == 0 ? a : b;
  for (int block = 0; block < 200; ++block) bank.Process(in.data(), out.data());
  return out;
}

struct SettleCase {
  const char* name;
  std::function<std::unique_ptr<AudioProcessingUnitNonInPlace>()> make;
  float a, b;
  std::vector<float> bandGains;  // the settled band b as a multiple of the input
};

TEST(FilterBanks, ConstantAndNyquistInputsSettleIntoTheEdgeBands) {
  auto fourBands = [] { return std::make_unique<FilterBank4Bands>(kSampleRate, kBlock, kCentres); };
  auto cascade = [] { return std::make_unique<FilterBank>(kSampleRate, kBlock, 4, kCentres); };
  const SettleCase kCases[] = {
      {"four-band constant", fourBands, 0.5f, 0.5f, {1, 0, 0, 0}},
      {"cascade constant", cascade, 0.5f, 0.5f, {1, 0, 0, 0}},
      {"four-band Nyquist", fourBands, 0.5f, -0.5f, {0, 0, 0, -1}},  // the upper pair is inverted
      {"cascade Nyquist", cascade, 0.5f, -0.5f, {0, 0, 0, 1}},
      {"four-band silence", fourBands, 0.0f, 0.0f, {0, 0, 0, 0}},
      {"cascade silence", cascade, 0.0f, 0.0f, {0, 0, 0, 0}},
  };
  for (const SettleCase& c : kCases) {
    auto bank = c.make();
    const std::vector<float> out = SettleOn(*bank, c.a, c.b);
    for (std::size_t band = 0; band < 4; ++band) {
      for (std::size_t i = kBlock - 2; i < kBlock; ++i) {
        const float input = i % 2 == 0 ? c.a : c.b;
        EXPECT_NEAR(out[band * kBlock + i], c.bandGains[band] * input, kSettledTolerance)
            << c.name << " band " << band;
      }
    }
  }
}

std::vector<float> Noise(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  return v;
}

TEST(FilterBank4Bands, TheFourthCentreIsNotRead) {
  const float withoutTop[4] = {1000.0f, 2000.0f, 4000.0f, 0.0f};
  FilterBank4Bands reference(kSampleRate, kBlock, kCentres), bank(kSampleRate, kBlock, withoutTop);
  const std::vector<float> in = Noise(kBlock, 3);
  std::vector<float> a(4 * kBlock), b(4 * kBlock);
  reference.Process(in.data(), a.data());
  bank.Process(in.data(), b.data());
  EXPECT_EQ(a, b);
}

TEST(FilterBanks, StateCarriesOverAndBypassFreezesIt) {
  for (bool fourBands : {true, false}) {
    auto make = [fourBands]() -> std::unique_ptr<AudioProcessingUnitNonInPlace> {
      if (fourBands) return std::make_unique<FilterBank4Bands>(kSampleRate, kBlock, kCentres);
      return std::make_unique<FilterBank>(kSampleRate, kBlock, 4, kCentres);
    };
    auto bank = make(), untouched = make();
    const std::vector<float> in = Noise(kBlock, 11);
    std::vector<float> first(4 * kBlock), second(4 * kBlock), expected(4 * kBlock);
    bank->Process(in.data(), first.data());
    bank->Process(in.data(), second.data());
    EXPECT_NE(first, second) << "the second block continues the filters";
    // A bank that sat in bypass for a block resumes exactly where it stopped.
    untouched->Process(in.data(), expected.data());
    untouched->Process(in.data(), expected.data());
    bank->SetState(kProcessingStateBypass);
    std::vector<float> bypassed = second;
    const std::vector<float> other = Noise(kBlock, 5);
    bank->Process(other.data(), bypassed.data());
    EXPECT_TRUE(std::equal(other.begin(), other.end(), bypassed.begin())) << "band 0 takes the input";
    EXPECT_TRUE(std::equal(second.begin() + kBlock, second.end(), bypassed.begin() + kBlock)) << "others kept";
    bank->SetState(kProcessingStateActive);
    untouched->Process(in.data(), expected.data());
    bank->Process(in.data(), second.data());
    EXPECT_EQ(second, expected) << (fourBands ? "four-band" : "cascade");
  }
}

TEST(FilterBank, OneAndTwoBandsNeedNoCompensation) {
  const std::vector<float> in = Noise(kBlock, 7);
  FilterBank single(kSampleRate, kBlock, 1, kCentres);
  std::vector<float> copy(kBlock);
  single.Process(in.data(), copy.data());
  EXPECT_EQ(copy, in);

  FilterBank pair(kSampleRate, kBlock, 2, kCentres);
  std::vector<float> bands(2 * kBlock);
  pair.Process(in.data(), bands.data());
  const double crossover = std::sqrt(kCentres[0] * kCentres[1]);
  IIRFilter low(kSampleRate, kLpLr4, crossover), high(kSampleRate, kHpLr4, crossover);
  std::vector<float> expectedLow(kBlock), expectedHigh(kBlock);
  low.Process(in.data(), expectedLow.data(), kBlock);
  high.Process(in.data(), expectedHigh.data(), kBlock);
  EXPECT_TRUE(std::equal(expectedLow.begin(), expectedLow.end(), bands.begin()));
  EXPECT_TRUE(std::equal(expectedHigh.begin(), expectedHigh.end(), bands.begin() + kBlock));

  EXPECT_THROW(FilterBank(kSampleRate, kBlock, 0, kCentres), std::length_error);
}

// The four-band bank at rates across the accepted range. Each crossover the rate carries meets the closed
// forms of a fourth-order Linkwitz-Riley pair (low plus high an allpass of unit magnitude, each -6 dB at
// the crossover, unit gain at its own end of the band) with its section's poles inside the unit circle;
// each one it does not carry is dropped (the band above silent, the one below passing everything). A
// second of loud noise then stays bounded and the bands sum to the input's energy.
TEST(FilterBank4Bands, EveryAcceptedRateSplitsStablyAndDropsWhatItCannotCarry) {
  const std::size_t kRates[] = {1, 8000, 11025, 11314, 11400, 22050, 96000, 192000, 600000, 768000};
  // Single-precision coefficients of poles within a few 0.1 % of z = 1 (the highest rates) move the DC
  // gain by up to about 3e-4.
  constexpr double kClosedFormTolerance = 1e-3;
  constexpr float kBound = 2.0f;
  // The flat sum's ripple, as energy of broadband noise.
  constexpr double kNoiseEnergyToleranceDb = kFourBandRippleDb + kRippleMarginDb;
  for (const std::size_t rate : kRates) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const double fs = static_cast<double>(rate);
    bool carried[3];
    for (int k = 0; k < 3; ++k) {
      const float crossover = kCentres[k] * 1.4142135f;
      carried[k] = CarriesCutoff(fs, crossover);
      float lb[3], la[3], hb[3], ha[3];
      LinkwitzRiley4Section(static_cast<float>(rate), crossover, true, lb, la);
      LinkwitzRiley4Section(static_cast<float>(rate), crossover, false, hb, ha);
      if (!carried[k]) {
        EXPECT_TRUE(lb[0] == 1.0f && lb[1] == 0.0f && lb[2] == 0.0f && la[1] == 0.0f && la[2] == 0.0f);
        EXPECT_TRUE(hb[0] == 0.0f && hb[1] == 0.0f && hb[2] == 0.0f);
        continue;
      }
      EXPECT_LT(la[2], 1.0f) << "poles inside the unit circle";
      EXPECT_LT(std::abs(la[1]), 1.0f + la[2]) << "poles inside the unit circle";
      auto crossoverResponse = [&](const float* b, const float* a, double f) {
        const Complex z = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
        const Complex section = (double(b[0]) + double(b[1]) * z + double(b[2]) * z * z) /
                                (double(a[0]) + double(a[1]) * z + double(a[2]) * z * z);
        return section * section;
      };
      EXPECT_NEAR(std::abs(crossoverResponse(lb, la, crossover)), kHalfGain, kClosedFormTolerance);
      EXPECT_NEAR(std::abs(crossoverResponse(hb, ha, crossover)), kHalfGain, kClosedFormTolerance);
      EXPECT_NEAR(std::abs(crossoverResponse(lb, la, 0.0)), 1.0, kClosedFormTolerance);
      EXPECT_NEAR(std::abs(crossoverResponse(hb, ha, fs / 2.0)), 1.0, kClosedFormTolerance);
      for (double f : {crossover / 8.0, crossover / 2.0, double(crossover), 2.0 * crossover, 0.49 * fs}) {
        const Complex sum = crossoverResponse(lb, la, f) + crossoverResponse(hb, ha, f);
        EXPECT_NEAR(std::abs(sum), 1.0, kClosedFormTolerance) << "allpass at " << f << " Hz";
      }
    }
    FilterBank4Bands bank(rate, kBlock, kCentres);
    std::vector<float> out(4 * kBlock);
    double inputEnergy = 0.0, sumEnergy = 0.0;
    const std::size_t blocks = std::max<std::size_t>(20, rate / kBlock);
    for (std::size_t block = 0; block < blocks; ++block) {
      const std::vector<float> in = Noise(kBlock, static_cast<unsigned>(block));
      bank.Process(in.data(), out.data());
      for (std::size_t i = 0; i < kBlock; ++i) {
        double sum = 0.0;
        for (std::size_t b = 0; b < 4; ++b) {
          const float x = out[b * kBlock + i];
          ASSERT_LE(std::abs(x), kBound) << "band " << b << " block " << block;
          sum += x;
        }
        if (block == 0) continue;  // the filters' start
        inputEnergy += double(in[i]) * in[i];
        sumEnergy += sum * sum;
      }
      // The band above a dropped crossover (the upper pair for the middle one) stays exactly silent.
      for (std::size_t i = 0; i < kBlock; ++i) {
        if (!carried[1]) {
          ASSERT_TRUE(out[2 * kBlock + i] == 0.0f && out[3 * kBlock + i] == 0.0f);
        }
        if (!carried[0]) {
          ASSERT_EQ(out[kBlock + i], 0.0f);
        }
        if (!carried[2]) {
          ASSERT_EQ(out[3 * kBlock + i], 0.0f);
        }
      }
    }
    EXPECT_NEAR(Decibels(std::sqrt(sumEnergy / inputEnergy)), 0.0, kNoiseEnergyToleranceDb);
  }
}

TEST(IIRFilterParallel4, EachLaneRunsItsOwnFilterWithOutputsAliasingInputs) {
  constexpr std::size_t kN = 200;
  float b[4][5], a[4][5];
  LinkwitzRiley4Lowpass(48000.0f, 1000.0f, b[0], a[0]);
  LinkwitzRiley4Highpass(48000.0f, 1000.0f, b[1], a[1]);
  LinkwitzRiley4Lowpass(48000.0f, 9000.0f, b[2], a[2]);
  LinkwitzRiley4Highpass(48000.0f, 9000.0f, b[3], a[3]);
  IIRFilterParallel4 filters(4, b[0], b[1], b[2], b[3], a[0], a[1], a[2], a[3]);
  std::vector<std::vector<float>> lanes;
  for (unsigned j = 0; j < 4; ++j) lanes.push_back(Noise(kN, 20 + j));
  const auto inputs = lanes;
  // Lane j writes into lane (j + 1) mod 4's input: only sample-by-sample reads make that safe.
  filters.Process(kN, lanes[0].data(), lanes[1].data(), lanes[2].data(), lanes[3].data(), lanes[1].data(),
                  lanes[2].data(), lanes[3].data(), lanes[0].data());
  // Float Direct Form II against the same coefficients run in double on signals of about ±0.5; at a
  // 1 kHz crossover the state grows large and its rounding reaches about −70 dB.
  constexpr double kLaneTolerance = 1e-3;
  for (int j = 0; j < 4; ++j) {
    std::vector<double> y(kN, 0.0);
    for (std::size_t n = 0; n < kN; ++n) {
      double v = 0.0;
      for (std::size_t k = 0; k < 5 && k <= n; ++k) v += b[j][k] * static_cast<double>(inputs[j][n - k]);
      for (std::size_t k = 1; k < 5 && k <= n; ++k) v -= a[j][k] * y[n - k];
      y[n] = v;
    }
    const std::vector<float>& out = lanes[(j + 1) % 4];
    for (std::size_t n = 0; n < kN; ++n)
      ASSERT_NEAR(out[n], y[n], kLaneTolerance) << "lane " << j << " sample " << n;
  }
}

// A sample that is not finite silences every band of its own block;
// afterwards the bank runs exactly as a fresh one fed what follows.
TEST(FilterBanks, AFaultyBlockComesOutSilentAndTheBankStartsAgainFromRest) {
  auto fourBands = [] { return std::make_unique<FilterBank4Bands>(kSampleRate, kBlock, kCentres); };
  auto cascade = [] { return std::make_unique<FilterBank>(kSampleRate, kBlock, 4, kCentres); };
  const std::vector<std::function<std::unique_ptr<AudioProcessingUnitNonInPlace>()>> makers = {fourBands, cascade};
  std::vector<std::vector<float>> faultyBlocks;
  for (const float fault : testing::kNonFiniteSamples) {
    faultyBlocks.push_back(Noise(kBlock, 3));
    faultyBlocks.back()[100] = fault;
  }
  for (std::size_t m = 0; m < makers.size(); ++m) {
    for (std::size_t f = 0; f < faultyBlocks.size(); ++f) {
      SCOPED_TRACE(::testing::Message() << (m == 0 ? "four-band" : "cascade") << ", fault " << faultyBlocks[f][100]);
      const auto& make = makers[m];
      const std::vector<float>& faulty = faultyBlocks[f];
      auto bank = make();
      auto fresh = make();
      std::vector<float> bands(4 * kBlock), reference(4 * kBlock);
      bank->Process(Noise(kBlock, 4).data(), bands.data());
      bank->Process(faulty.data(), bands.data());
      EXPECT_EQ(bands, std::vector<float>(4 * kBlock, 0.0f));
      for (unsigned b = 0; b < 3; ++b) {
        const std::vector<float> after = Noise(kBlock, 5 + b);
        bank->Process(after.data(), bands.data());
        fresh->Process(after.data(), reference.data());
        EXPECT_EQ(bands, reference) << "block " << b << " after the fault";
      }
    }
  }
}

// The batched split against FilterBank4Bands, one per bank, fed the same blocks: every band equal bit for
// bit. Banks of a batch start from different histories and take different inputs; block sizes that are not
// a multiple of the lanes take the per-sample tail, and blocks longer than the kernel's chunk of 64
// samples carry every recursion's state from one chunk into the next, ending on a whole chunk, one sample
// past one or inside one; the rates include ones that drop crossovers (8 kHz the upper one, whose stand-in
// cannot share its recursion; 1 Hz every one).
using BatchProcess = void (*)(std::size_t, BatchedFilterBank4Bands* const[], const float* const[], float* const[]);

struct BatchKernel {
  const char* name;
  BatchProcess process;
};

// ProcessBatchInto with every band cut in two at its own point (at the start, inside a vector of lanes, on
// a lane boundary, at the end), each piece in a buffer of its own with a guard behind it, then put back
// together: it must give the bits of the contiguous kernels and write nothing past either piece.
void ProcessBatchIntoSplitBands(std::size_t count, BatchedFilterBank4Bands* const banks[], const float* const in[],
                                float* const out[]) {
  constexpr std::size_t kGuard = 9;
  constexpr float kUntouched = 12345.0f;
  const std::size_t n = count > 0 ? banks[0]->BlockSize() : 0;
  std::vector<std::vector<float>> heads, tails;
  std::vector<BatchedFilterBank4Bands::BlockSpans> spans(count);
  std::vector<const BatchedFilterBank4Bands::BlockSpans*> pointers;
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t band = 0; band < 4; ++band) {
      const std::size_t split = n == 0 ? 0 : (5 * (4 * j + band)) % (n + 1);
      heads.emplace_back(split + kGuard, kUntouched);
      tails.emplace_back(n - split + kGuard, kUntouched);
      spans[j][band] = {heads.back().data(), tails.back().data(), split};
    }
    pointers.push_back(&spans[j]);
  }
  BatchedFilterBank4Bands::ProcessBatchInto(count, banks, in, pointers.data());
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t band = 0; band < 4; ++band) {
      const std::vector<float>& head = heads[4 * j + band];
      const std::vector<float>& tail = tails[4 * j + band];
      const std::size_t split = spans[j][band].split;
      EXPECT_TRUE(std::all_of(head.begin() + split, head.end(), [](float x) { return x == kUntouched; }))
          << "bank " << j << " band " << band << " wrote past its first piece";
      EXPECT_TRUE(std::all_of(tail.begin() + (n - split), tail.end(), [](float x) { return x == kUntouched; }))
          << "bank " << j << " band " << band << " wrote past its second piece";
      std::copy_n(head.begin(), split, out[j] + band * n);
      std::copy_n(tail.begin(), n - split, out[j] + band * n + split);
    }
  }
}

const BatchKernel kBatchKernels[] = {{"dispatched", &BatchedFilterBank4Bands::ProcessBatch},
                                     {"portable", &BatchedFilterBank4Bands::ProcessBatchPortable},
                                     {"into split bands", &ProcessBatchIntoSplitBands}};

std::vector<std::uint32_t> Bits(const float* x, std::size_t n) {
  std::vector<std::uint32_t> bits(n);
  for (std::size_t i = 0; i < n; ++i) bits[i] = std::bit_cast<std::uint32_t>(x[i]);
  return bits;
}

// Feeds banks[j] and references[j] the same blocks and expects the same bits from both.
struct BatchFixture {
  std::size_t rate, block, count;
  std::vector<std::unique_ptr<BatchedFilterBank4Bands>> banks;
  std::vector<std::unique_ptr<FilterBank4Bands>> references;
  std::vector<std::vector<float>> out, expected;

  BatchFixture(std::size_t rate, std::size_t block, std::size_t count) : rate(rate), block(block), count(count) {
    for (std::size_t j = 0; j < count; ++j) {
      banks.push_back(std::make_unique<BatchedFilterBank4Bands>(rate, block, kCentres));
      references.push_back(std::make_unique<FilterBank4Bands>(rate, block, kCentres));
      out.emplace_back(4 * block);
      expected.emplace_back(4 * block);
      // A history of its own: j blocks of its own noise, through itself alone.
      for (std::size_t h = 0; h < j; ++h) {
        const std::vector<float> history = Noise(block, static_cast<unsigned>(100 * j + h));
        banks[j]->Process(history.data(), out[j].data());
        references[j]->Process(history.data(), expected[j].data());
      }
    }
  }

  // One block of the batch, bank j reading inputs[j]; false once any band differs.
  bool RunBlock(BatchProcess process, const std::vector<std::vector<float>>& inputs) {
    std::vector<BatchedFilterBank4Bands*> bankPointers;
    std::vector<const float*> in;
    std::vector<float*> outPointers;
    for (std::size_t j = 0; j < count; ++j) {
      bankPointers.push_back(banks[j].get());
      in.push_back(inputs[j].data());
      outPointers.push_back(out[j].data());
      references[j]->Process(inputs[j].data(), expected[j].data());
    }
    process(count, bankPointers.data(), in.data(), outPointers.data());
    bool same = true;
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t band = 0; band < 4; ++band) {
        const std::size_t offset = band * block;
        const bool bandSame = Bits(out[j].data() + offset, block) == Bits(expected[j].data() + offset, block);
        EXPECT_TRUE(bandSame) << "bank " << j << " band " << band;
        same = same && bandSame;
      }
    }
    return same;
  }
};

TEST(BatchedFilterBank4Bands, EveryBankOfABatchMatchesItsOwnFourBandBankBitForBit) {
  constexpr std::size_t kBlocks = 4;
  struct Case {
    std::size_t rate, block, count;
  };
  const Case kCases[] = {{48000, 256, 1}, {48000, 256, 3}, {48000, 256, 8}, {44100, 100, 8},
                         {96000, 13, 5},  {11025, 40, 8},  {8000, 64, 8},   {768000, 64, 4},
                         {1, 64, 2},      {48000, 7, 8},   {48000, 0, 8},   {48000, 1, 8},
                         {48000, 65, 8},  {44100, 129, 6}, {8000, 191, 8},  {48000, 512, 8}};
  for (const BatchKernel& kernel : kBatchKernels) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << kernel.name << ", rate " << c.rate << ", block " << c.block << ", "
                                        << c.count << " banks");
      BatchFixture fixture(c.rate, c.block, c.count);
      for (std::size_t b = 0; b < kBlocks; ++b) {
        std::vector<std::vector<float>> inputs;
        for (std::size_t j = 0; j < c.count; ++j) inputs.push_back(Noise(c.block, static_cast<unsigned>(7 * b + j)));
        ASSERT_TRUE(fixture.RunBlock(kernel.process, inputs)) << "block " << b;
      }
    }
  }
}

// A sample that is not finite in one bank's block: that bank's block comes out silent and it starts again
// from rest, as its own four-band bank does, while the others' bands are those of their own banks.
TEST(BatchedFilterBank4Bands, AFaultyBankStartsAgainAloneAndTheOthersCarryOn) {
  constexpr std::size_t kCount = 8, kFaulty = 5, kFaultAt = 100;
  for (const BatchKernel& kernel : kBatchKernels) {
    for (const float fault : testing::kNonFiniteSamples) {
      SCOPED_TRACE(::testing::Message() << kernel.name << ", fault " << fault);
      BatchFixture fixture(kSampleRate, kBlock, kCount);
      for (std::size_t b = 0; b < 3; ++b) {
        std::vector<std::vector<float>> inputs;
        for (std::size_t j = 0; j < kCount; ++j) inputs.push_back(Noise(kBlock, static_cast<unsigned>(40 + 9 * b + j)));
        if (b == 1) inputs[kFaulty][kFaultAt] = fault;
        ASSERT_TRUE(fixture.RunBlock(kernel.process, inputs)) << "block " << b;
        if (b != 1) continue;
        for (std::size_t j = 0; j < kCount; ++j) {
          const bool silent = fixture.out[j] == std::vector<float>(4 * kBlock, 0.0f);
          EXPECT_EQ(silent, j == kFaulty) << "bank " << j;
        }
      }
    }
  }
}

TEST(BatchedFilterBank4Bands, OnlyTheSameRateBlockAndCentresShareADesign) {
  const float otherCentres[4] = {1000.0f, 2000.0f, 5000.0f, 8000.0f};
  const float otherTop[4] = {1000.0f, 2000.0f, 4000.0f, 9000.0f};  // the fourth centre is not read
  const BatchedFilterBank4Bands bank(kSampleRate, kBlock, kCentres);
  struct Case {
    const char* name;
    BatchedFilterBank4Bands other;
    bool shares;
  };
  const Case kCases[] = {{"same", {kSampleRate, kBlock, kCentres}, true},
                         {"fourth centre", {kSampleRate, kBlock, otherTop}, true},
                         {"rate", {44100, kBlock, kCentres}, false},
                         {"block", {kSampleRate, 2 * kBlock, kCentres}, false},
                         {"centres", {kSampleRate, kBlock, otherCentres}, false}};
  for (const Case& c : kCases) EXPECT_EQ(bank.SharesDesignWith(c.other), c.shares) << c.name;
}

// After sound, a bank fed silence keeps its decay until every recursion is below the rest level, which
// takes a few blocks; at rest, silence splits into exact silence.
TEST(BatchedFilterBank4Bands, ASilentTailComesToRestWithinAFewBlocks) {
  constexpr std::size_t kBlocksToRest = 16;  // 4096 samples: the slowest crossover decays 1e-20 in about 500
  BatchedFilterBank4Bands bank(kSampleRate, kBlock, kCentres);
  BatchedFilterBank4Bands* const banks[1] = {&bank};
  const std::vector<float> loud = Noise(kBlock, 5), silence(kBlock, 0.0f);
  std::vector<float> out(4 * kBlock);
  const float* const loudIn[1] = {loud.data()};
  const float* const silentIn[1] = {silence.data()};
  float* const outputs[1] = {out.data()};
  BatchedFilterBank4Bands::ProcessBatch(1, banks, loudIn, outputs);
  EXPECT_FALSE(bank.SettleAfterSilence()) << "a loud block's tail is far above the rest level";
  std::size_t blocks = 0;
  for (; blocks < kBlocksToRest && !bank.SettleAfterSilence(); ++blocks) {
    BatchedFilterBank4Bands::ProcessBatch(1, banks, silentIn, outputs);
  }
  ASSERT_LT(blocks, kBlocksToRest);
  EXPECT_GT(blocks, 0u) << "the tail was cut at once";
  BatchedFilterBank4Bands::ProcessBatch(1, banks, silentIn, outputs);
  EXPECT_EQ(out, std::vector<float>(4 * kBlock, 0.0f));
  EXPECT_TRUE(bank.SettleAfterSilence());
}

TEST(FilterBanks, WarmedUpBlockMakesNoHeapCall) {
  FilterBank4Bands fourBands(kSampleRate, kBlock, kCentres);
  FilterBank cascade(kSampleRate, kBlock, 4, kCentres);
  BatchedFilterBank4Bands batched[2] = {{kSampleRate, kBlock, kCentres}, {kSampleRate, kBlock, kCentres}};
  BatchedFilterBank4Bands* const banks[2] = {&batched[0], &batched[1]};
  const std::vector<float> in = Noise(kBlock, 1);
  std::vector<float> out(4 * kBlock), other(4 * kBlock);
  const float* const inputs[2] = {in.data(), in.data()};
  float* const outputs[2] = {out.data(), other.data()};
  fourBands.Process(in.data(), out.data());
  cascade.Process(in.data(), out.data());
  BatchedFilterBank4Bands::ProcessBatch(2, banks, inputs, outputs);
  testing::HeapCallCounter counter;
  fourBands.Process(in.data(), out.data());
  cascade.Process(in.data(), out.data());
  BatchedFilterBank4Bands::ProcessBatch(2, banks, inputs, outputs);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
