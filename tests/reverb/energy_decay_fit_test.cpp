#include "support/energy_decay_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/test_signals.h"

namespace vantor {
namespace {

// A geometric decay has an energy decay curve of the same slope, so the fit must give back the time
// that built it, up to the truncation of the tail at 90 dB down.
constexpr double kGeometricTolerance = 1e-3;  // relative
// Noise under the envelope leaves ripples on the curve that the least-squares line averages out.
constexpr double kNoiseTolerance = 0.03;  // relative

// Amplitude falling by 60 dB per t60 seconds after `delaySeconds` of silence, as long as 1.5 t60 plus the
// delay; carried by white noise when `noisy`.
std::vector<float> DecayingResponse(double sampleRate, double t60, double delaySeconds, bool noisy) {
  const auto delay = static_cast<std::size_t>(delaySeconds * sampleRate);
  const auto length = delay + static_cast<std::size_t>(1.5 * t60 * sampleRate);
  const std::vector<float> noise = testing::UniformNoise(length, 11);
  std::vector<float> h(length, 0.0f);
  for (std::size_t i = delay; i < length; ++i) {
    const double envelope = std::pow(10.0, -3.0 * double(i - delay) / sampleRate / t60);
    h[i] = float(envelope * (noisy ? noise[i] : 1.0));
  }
  return h;
}

TEST(MeasureReverbTime, GivesBackTheTimeOfAKnownDecay) {
  struct Case {
    double sampleRate, t60, delaySeconds;
  };
  const Case kCases[] = {{48000, 0.3, 0.0}, {48000, 1.0, 0.03}, {44100, 2.5, 0.05}, {96000, 0.7, 0.0}};
  for (const Case& c : kCases) {
    EXPECT_NEAR(testing::MeasureReverbTime(DecayingResponse(c.sampleRate, c.t60, c.delaySeconds, false), c.sampleRate),
                c.t60, kGeometricTolerance * c.t60)
        << c.sampleRate << " Hz, T60 " << c.t60;
    EXPECT_NEAR(testing::MeasureReverbTime(DecayingResponse(c.sampleRate, c.t60, c.delaySeconds, true), c.sampleRate),
                c.t60, kNoiseTolerance * c.t60)
        << c.sampleRate << " Hz, T60 " << c.t60 << ", noise";
  }
}

// Silence has no curve, and a lone impulse drops from 0 dB to nothing in one step, leaving no points to fit.
TEST(MeasureReverbTime, AnswersZeroWithoutADecayToFit) {
  std::vector<float> impulse(4800, 0.0f);
  impulse[0] = 1.0f;
  EXPECT_EQ(testing::MeasureReverbTime(std::vector<float>(4800, 0.0f), 48000), 0.0);
  EXPECT_EQ(testing::MeasureReverbTime({}, 48000), 0.0);
  EXPECT_EQ(testing::MeasureReverbTime(impulse, 48000), 0.0);
}

}  // namespace
}  // namespace vantor
