#include "reverb/multiband_feedback_delay_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "support/energy_decay_fit.h"
#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr double kPi = 3.14159265358979323846;
// An impulse this small keeps every crossover output far inside the filters' [-1, 1] limit, so the reverb
// is linear and responses can be added.
constexpr float kImpulse = 0.1f;
constexpr double kReverbTimeTolerance = 0.05;  // relative
constexpr double kAllpassToleranceDb = 0.01;
constexpr float kSilence = 0.0f;

// |sum h[n] e^{-j 2 pi f n / rate}|, evaluated directly.
double Magnitude(const std::vector<float>& h, double frequency) {
  std::complex<double> sum = 0.0;
  const double w = 2.0 * kPi * frequency / kRate;
  for (std::size_t n = 0; n < h.size(); ++n) sum += double(h[n]) * std::polar(1.0, -w * double(n));
  return std::abs(sum);
}

struct Stereo {
  std::vector<float> left, right;
};

// Feeds in block by block (zeros after its end) and collects length samples of both ears.
Stereo RunInBlocks(MultibandFeedbackDelayNetwork& reverb, std::vector<float> in, std::size_t length) {
  in.resize((length + kBlock - 1) / kBlock * kBlock, 0.0f);
  Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
  for (std::size_t start = 0; start < in.size(); start += kBlock) {
    reverb.Process(in.data() + start, kBlock, out.left.data() + start, out.right.data() + start);
  }
  out.left.resize(length);
  out.right.resize(length);
  return out;
}

std::vector<float> Impulse() { return {kImpulse}; }

// Times are handed over and adopted during a silent block, as the context's first scene update does.
void Adopt(MultibandFeedbackDelayNetwork& reverb, const float* times) {
  reverb.SetReverbTimes(times);
  std::vector<float> silent(kBlock, 0.0f), left(kBlock), right(kBlock);
  reverb.Process(silent.data(), kBlock, left.data(), right.data());
}

TEST(MultibandFeedbackDelayNetwork, SilentUntilTimesAreAdoptedThenRises) {
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const std::vector<float> noise = testing::UniformNoise(kBlock * 16, 3, 0.2f);
  const Stereo before = RunInBlocks(reverb, noise, noise.size());
  for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_EQ(before.left[i] + before.right[i], kSilence) << i;
  const float times[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  reverb.SetReverbTimes(times);
  const Stereo after = RunInBlocks(reverb, noise, kBlock);
  // The lines hold the earlier noise, so the output climbs with the gains from the first sample on.
  double early = 0.0, late = 0.0;
  for (std::size_t i = 0; i < 32; ++i) early += std::fabs(after.left[i]);
  for (std::size_t i = 128; i < 160; ++i) late += std::fabs(after.left[i]);
  EXPECT_GT(early, 0.0);
  EXPECT_GT(late, 2.0 * early);
}

// Each ear hears every line (the sum and the difference of the even- and odd-numbered ones), so both
// stay exactly silent until the shortest line, line 0, returns the impulse.
TEST(MultibandFeedbackDelayNetwork, EarsStayExactlySilentUntilTheShortestLine) {
  struct Case {
    std::uint32_t rate;
    std::size_t left, right;
  };
  for (const Case& c : {Case{48000, 1499, 1499}, Case{44100, 1377, 1377}}) {
    MultibandFeedbackDelayNetwork reverb(c.rate, kBlock, 4, nullptr);
    const float times[4] = {2.0f, 1.0f, 0.5f, 0.25f};
    Adopt(reverb, times);
    const Stereo out = RunInBlocks(reverb, {1.0f}, 2048);
    for (std::size_t i = 0; i < c.left; ++i) ASSERT_EQ(out.left[i], kSilence) << c.rate << " left " << i;
    for (std::size_t i = 0; i < c.right; ++i) ASSERT_EQ(out.right[i], kSilence) << c.rate << " right " << i;
    EXPECT_NE(out.left[c.left], kSilence);
    EXPECT_NE(out.right[c.right], kSilence);
  }
}

// Each band's network decays at its own time, measured by backward integration with only that band
// sounding, and it sounds in its own frequency range; with all four times set the reverb is the sum of
// the four single-band reverbs, so each band keeps its own decay in the mix. The times stay well above
// the diffusers' own tail (about 0.2 s to -60 dB), which lengthens shorter ones.
TEST(MultibandFeedbackDelayNetwork, EveryBandDecaysAtItsOwnTime) {
  const float kTimes[4] = {2.0f, 1.4f, 1.0f, 0.7f};
  const std::size_t length = std::size_t((1.2 * kTimes[0] + 0.2) * kRate);
  std::vector<double> sumLeft(length, 0.0);
  for (std::size_t band = 0; band < 4; ++band) {
    float times[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    times[band] = kTimes[band];
    MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
    Adopt(reverb, times);
    const Stereo out = RunInBlocks(reverb, Impulse(), length);
    for (const std::vector<float>* ear : {&out.left, &out.right}) {
      EXPECT_NEAR(testing::MeasureReverbTime(*ear, kRate), kTimes[band], kReverbTimeTolerance * kTimes[band])
          << "band " << band;
    }
    const std::vector<float> head(out.left.begin(), out.left.begin() + kRate / 4);
    for (std::size_t other = 0; other < 4; ++other) {
      if (other == band) continue;
      EXPECT_GT(Magnitude(head, kReverbBandCentres[band]), Magnitude(head, kReverbBandCentres[other]))
          << "band " << band << " against " << other;
    }
    for (std::size_t i = 0; i < length; ++i) sumLeft[i] += out.left[i];
  }
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  Adopt(reverb, kTimes);
  const Stereo all = RunInBlocks(reverb, Impulse(), length);
  double peak = 0.0;
  for (double x : sumLeft) peak = std::max(peak, std::fabs(x));
  for (std::size_t i = 0; i < length; i += 7) ASSERT_NEAR(all.left[i], sumLeft[i], 1e-5 * peak) << i;
}

// Crossovers plus compensation form an allpass: the bands sum to the input's magnitude spectrum, while
// each band on its own really is a band.
TEST(MultibandFeedbackDelayNetwork, BandSplitSumsToAnAllpass) {
  constexpr std::size_t kLength = 8192;
  for (std::size_t numBands : {2u, 3u, 4u}) {
    MultibandFeedbackDelayNetwork reverb(kRate, kLength, numBands, nullptr);
    std::vector<AlignedFloatVector> bands(numBands, AlignedFloatVector(kLength));
    std::vector<float> impulse(kLength, 0.0f);
    impulse[0] = 0.5f;
    reverb.SplitBands(impulse.data(), kLength, bands);
    std::vector<float> sum(kLength, 0.0f), lowest(bands[0].begin(), bands[0].end()),
        highest(bands[numBands - 1].begin(), bands[numBands - 1].end());
    for (const AlignedFloatVector& band : bands) {
      for (std::size_t i = 0; i < kLength; ++i) sum[i] += band[i];
    }
    for (double f = 50.0; f < 20000.0; f *= 1.17) {
      EXPECT_NEAR(20.0 * std::log10(Magnitude(sum, f) / 0.5), 0.0, kAllpassToleranceDb) << numBands << " " << f;
    }
    EXPECT_LT(Magnitude(lowest, 12000.0), 0.01 * Magnitude(lowest, 300.0)) << numBands;
    EXPECT_LT(Magnitude(highest, 300.0), 0.01 * Magnitude(highest, 12000.0)) << numBands;
  }
}

TEST(MultibandFeedbackDelayNetwork, ConstantInputDiesAway) {
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const float times[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  Adopt(reverb, times);
  const Stereo out = RunInBlocks(reverb, std::vector<float>(kRate * 3, 0.1f), kRate * 3);
  double tail = 0.0;
  for (std::size_t i = out.left.size() - kRate / 10; i < out.left.size(); ++i) {
    tail = std::max(tail, double(std::fabs(out.left[i])) + std::fabs(out.right[i]));
  }
  EXPECT_LT(tail, 1e-4);
}

// Past single precision's smallest normal number (760 dB down, 6.3 s at 60 dB per 0.5 s) the tail ends in
// exact zeros instead of circulating subnormals through the diffusers, crossovers, lines and DC blockers.
TEST(MultibandFeedbackDelayNetwork, SilentTailEndsInExactZeros) {
  constexpr std::size_t kSettle = 9 * kRate, kChecked = kRate;
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const float times[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  Adopt(reverb, times);
  const Stereo out = RunInBlocks(reverb, {1.0f}, kSettle + kChecked);
  for (std::size_t i = kSettle; i < kSettle + kChecked; ++i) {
    ASSERT_TRUE(out.left[i] == kSilence && out.right[i] == kSilence) << i;
  }
}

TEST(MultibandFeedbackDelayNetwork, ReadsExactlyItsBandCountOfTimes) {
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 2, nullptr);
  std::vector<float> times = {1.0f, 0.5f};  // the address sanitizer build catches a third read
  reverb.SetReverbTimes(times.data());
  EXPECT_THROW(MultibandFeedbackDelayNetwork(kRate, kBlock, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(MultibandFeedbackDelayNetwork(kRate, kBlock, 5, nullptr), std::invalid_argument);
}

TEST(MultibandFeedbackDelayNetwork, FirstOrderProcessingAndOversizeBlocksWriteNothingHarmful) {
  const float times[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, times);
  std::vector<float> foa(4 * kBlock, 0.3f);
  reverb.ProcessFOA(foa.data(), kBlock, foa.data());
  for (float x : foa) ASSERT_EQ(x, 0.3f);
  std::vector<float> big(2 * kBlock, 0.5f), left(2 * kBlock, 1.0f), right(2 * kBlock, 1.0f);
  reverb.Process(big.data(), 2 * kBlock, left.data(), right.data());
  for (std::size_t i = 0; i < 2 * kBlock; ++i) ASSERT_EQ(left[i] + right[i], kSilence);
  std::vector<AlignedFloatVector> bands(4, AlignedFloatVector(2 * kBlock, 0.25f));
  reverb.SplitBands(big.data(), 2 * kBlock, bands);
  for (const AlignedFloatVector& band : bands) {
    for (float x : band) ASSERT_EQ(x, 0.25f);
  }
}

// A send sample that is not finite would ring in the networks for good: its block comes out silent and
// the reverb then sounds exactly as a fresh one with the same times fed what follows.
TEST(MultibandFeedbackDelayNetwork, AFaultySendRestartsTheReverbFromRest) {
  const float times[4] = {1.0f, 0.8f, 0.6f, 0.4f};
  for (const float fault : testing::kNonFiniteSamples) {
    MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, times), fresh(kRate, kBlock, 4, times);
    std::vector<float> left(kBlock), right(kBlock), freshLeft(kBlock), freshRight(kBlock);
    for (unsigned block = 0; block < 20; ++block) {
      reverb.Process(testing::UniformNoise(kBlock, block, 0.2f).data(), kBlock, left.data(), right.data());
    }
    std::vector<float> faulty = testing::UniformNoise(kBlock, 99, 0.2f);
    faulty[31] = fault;
    reverb.Process(faulty.data(), kBlock, left.data(), right.data());
    for (std::size_t i = 0; i < kBlock; ++i) ASSERT_TRUE(left[i] == kSilence && right[i] == kSilence) << i;
    for (unsigned block = 0; block < 40; ++block) {
      const std::vector<float> in = testing::UniformNoise(kBlock, 100 + block, 0.2f);
      reverb.Process(in.data(), kBlock, left.data(), right.data());
      fresh.Process(in.data(), kBlock, freshLeft.data(), freshRight.data());
      ASSERT_EQ(left, freshLeft) << "block " << block << " after " << fault;
      ASSERT_EQ(right, freshRight) << "block " << block << " after " << fault;
    }
  }
}

TEST(MultibandFeedbackDelayNetwork, WarmedUpBlocksMakeNoHeapCallsAndTakeNoLock) {
  MultibandFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const float times[4] = {1.0f, 0.9f, 0.8f, 0.7f};
  std::vector<float> in(kBlock, 0.1f), left(kBlock), right(kBlock);
  reverb.Process(in.data(), kBlock, left.data(), right.data());
  reverb.SetReverbTimes(times);
  testing::HeapCallCounter counter;
  reverb.Process(in.data(), kBlock, left.data(), right.data());
  reverb.Process(in.data(), kBlock, left.data(), right.data());
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
