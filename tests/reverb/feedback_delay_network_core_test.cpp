#include "reverb/feedback_delay_network_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/energy_decay_fit.h"
#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

using Core = FeedbackDelayNetworkCore;
constexpr int kLines = Core::kNumLines;
constexpr float kFloatRounding = 1e-6f;
constexpr float kMatrixRounding = 1e-6f;
constexpr double kReverbTimeTolerance = 0.05;  // relative

// Independent statement of the gain law: 60 dB per T seconds of travel through line i.
double ExpectedLineGain(int line, double t60) { return std::pow(10.0, -3.0 * Core::LineDelaySeconds(line) / t60); }

std::vector<float> Impulse(std::size_t n) {
  std::vector<float> x(n, 0.0f);
  x[0] = 1.0f;
  return x;
}

struct StereoResponse {
  std::vector<float> even, odd;
};

StereoResponse RunInBlocks(Core& core, const std::vector<float>& in, std::size_t block) {
  StereoResponse out{std::vector<float>(in.size()), std::vector<float>(in.size())};
  for (std::size_t start = 0; start < in.size(); start += block) {
    const std::size_t n = std::min(block, in.size() - start);
    core.ProcessBlock(in.data() + start, n, out.even.data() + start, out.odd.data() + start, false);
  }
  return out;
}

TEST(MultiplyHouseholder16, IsOrthogonalSymmetricAndItsOwnInverse) {
  float m[kLines][kLines];  // column j = M e_j
  for (int j = 0; j < kLines; ++j) {
    float unit[kLines] = {};
    unit[j] = 1.0f;
    float column[kLines];
    MultiplyHouseholder16(unit, column);
    for (int i = 0; i < kLines; ++i) m[i][j] = column[i];
  }
  for (int i = 0; i < kLines; ++i) {
    for (int j = 0; j < kLines; ++j) {
      double dot = 0.0;
      for (int k = 0; k < kLines; ++k) dot += double(m[k][i]) * m[k][j];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, kMatrixRounding) << i << "," << j;
      EXPECT_EQ(m[i][j], m[j][i]);
      EXPECT_EQ(std::fabs(m[i][j]), 0.25f);
    }
  }
  // The sign pattern of a unit input at element 0.
  for (int i : {1, 2, 3, 4, 8, 12}) EXPECT_EQ(m[i][0], -0.25f);
  for (int i : {0, 5, 6, 7, 9, 10, 11, 13, 14, 15}) EXPECT_EQ(m[i][0], 0.25f);

  const std::vector<float> noise = testing::UniformNoise(kLines, 7);
  float x[kLines], once[kLines], twice[kLines], ones[kLines], onesOut[kLines];
  for (int i = 0; i < kLines; ++i) x[i] = noise[i], ones[i] = 1.0f;
  MultiplyHouseholder16(x, once);
  MultiplyHouseholder16(once, twice);
  MultiplyHouseholder16(ones, onesOut);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_NEAR(twice[i], x[i], kMatrixRounding);
    EXPECT_EQ(onesOut[i], 1.0f);
  }
}

TEST(AllpassDiffuser, ImpulseResponseIsTheAllpassAndKeepsEnergy) {
  constexpr std::size_t kDelay = 241;
  constexpr float kGain = 0.7f;
  AllpassDiffuser diffuser(kDelay, kGain, kDelay);
  std::vector<float> h = Impulse(kDelay * 60);
  diffuser.Process(h.data(), h.data(), h.size(), false);  // in place
  double energy = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    energy += double(h[i]) * h[i];
    float expected = 0.0f;
    if (i == 0) expected = -kGain;
    if (i > 0 && i % kDelay == 0) expected = float((1.0 - kGain * kGain) * std::pow(kGain, double(i / kDelay) - 1));
    ASSERT_NEAR(h[i], expected, kFloatRounding) << i;
  }
  EXPECT_NEAR(energy, 1.0, 1e-5);
}

TEST(AllpassDiffuser, AccumulateAddsToTheOutput) {
  AllpassDiffuser written(31, 0.7f, 31), added(31, 0.7f, 31);
  std::vector<float> in = Impulse(100), a(100, 0.0f), b(100, 0.5f);
  written.Process(in.data(), a.data(), 100, false);
  added.Process(in.data(), b.data(), 100, true);
  for (int i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(b[i], a[i] + 0.5f);
}

TEST(DcBlocker, ConstantInputDecaysGeometricallyAcrossCalls) {
  constexpr float kConstant = 0.8f;
  DcBlocker blocker;
  std::vector<float> x(4000, kConstant);
  blocker.Process(x.data(), 1000, x.data());
  blocker.Process(x.data() + 1000, 3000, x.data() + 1000);  // state carries over
  for (int i = 0; i < 4000; i += 250) EXPECT_NEAR(x[i], kConstant * std::pow(0.999, i), 1e-4) << i;
  EXPECT_LT(std::fabs(x.back()), 0.02f * kConstant);
}

TEST(DcBlocker, ChannelsTogetherEqualEachChannelOnItsOwn) {
  constexpr std::size_t kFrames = 300;
  constexpr std::size_t kHalf = kFrames / 2;
  for (const std::size_t count : {1u, 2u, 3u, 4u, 6u}) {
    std::vector<DcBlocker> together(count), alone(count);
    std::vector<std::vector<float>> grouped(count), single(count);
    for (std::size_t c = 0; c < count; ++c) grouped[c] = single[c] = testing::UniformNoise(kFrames, unsigned(c + 1));
    for (const std::size_t offset : {std::size_t{0}, kHalf}) {  // the states carry over between calls
      std::vector<float*> channels(count);
      for (std::size_t c = 0; c < count; ++c) {
        channels[c] = grouped[c].data() + offset;
        alone[c].Process(single[c].data() + offset, kHalf, single[c].data() + offset);
      }
      DcBlocker::ProcessChannels(together.data(), count, channels.data(), kHalf);
    }
    for (std::size_t c = 0; c < count; ++c) EXPECT_EQ(grouped[c], single[c]) << count << " channels, channel " << c;
  }
}

// The block operations work in runs of ticks; the sample-by-sample recursion (Tick, TickFOA, with a
// block of 0 samples adopting the same times at the same moments) is their reference, bit for bit. The
// cases cover blocks shorter and longer than a run, first passes shorter than a block (an onset), glides
// that end inside a block, and rings wrapping inside a run.
TEST(FeedbackDelayNetworkCore, BlocksEqualTheSampleBySampleRecursion) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kLength = 9000;
  struct Case {
    std::size_t block;
    float onset;
  };
  const Case kCases[] = {{1, 0.0f}, {7, 0.004f}, {64, 0.0f}, {333, 0.0012f}, {512, 0.0093f}, {1500, 0.0f}, {2048, 0.0005f}};
  const std::vector<float> noise = testing::UniformNoise(4 * kLength, 5, 0.1f);
  for (const Case& c : kCases) {
    Core blocks(kRate, 0.0f), ticks(kRate, 0.0f);
    std::vector<float> even(kLength), odd(kLength), foa(4 * c.block), expectedFoa(4 * c.block), in(4 * c.block);
    Core foaBlocks(kRate, 0.0f), foaTicks(kRate, 0.0f);
    for (std::size_t start = 0, index = 0; start < kLength; start += c.block, ++index) {
      const std::size_t n = std::min(c.block, kLength - start);
      if (index % 3 == 0) {
        const float t60 = 0.4f + 0.1f * static_cast<float>(index % 7);
        for (Core* core : {&blocks, &ticks, &foaBlocks, &foaTicks}) core->SetDecay(t60, c.onset, 0.7f);
      }
      blocks.ProcessBlock(noise.data() + start, n, even.data() + start, odd.data() + start, false);
      ticks.ProcessBlock(nullptr, 0, nullptr, nullptr, false);
      for (std::size_t i = 0; i < n; ++i) {
        const Core::StereoSums sums = ticks.Tick(noise[start + i]);
        ASSERT_EQ(even[start + i], sums.even) << "block " << c.block << ", sample " << start + i;
        ASSERT_EQ(odd[start + i], sums.odd) << "block " << c.block << ", sample " << start + i;
      }
      for (std::size_t ch = 0; ch < 4; ++ch) std::copy_n(noise.data() + ch * kLength + start, n, in.data() + ch * n);
      foaBlocks.ProcessBlockFOA(in.data(), n, foa.data(), false);
      foaTicks.ProcessBlockFOA(in.data(), 0, foa.data(), false);
      for (std::size_t i = 0; i < n; ++i) {
        const std::array<float, 4> sums = foaTicks.TickFOA(in[i], in[n + i], in[2 * n + i], in[3 * n + i]);
        for (std::size_t ch = 0; ch < 4; ++ch) {
          ASSERT_EQ(foa[ch * n + i], sums[ch]) << "block " << c.block << ", sample " << start + i << ", channel " << ch;
        }
      }
    }
  }
}

// First arrivals: line 0 is the shortest even-numbered line, line 1 the shortest odd-numbered one.
TEST(FeedbackDelayNetworkCore, ImpulseArrivesAfterTheShortestLinesWithTheirGains) {
  struct Case {
    std::uint32_t rate;
    std::size_t evenArrival, oddArrival;
  };
  const Case kCases[] = {{48000, 1499, 1619}, {44100, 1377, 1487}};
  for (const Case& c : kCases) {
    Core core(c.rate, 1.0f);
    const StereoResponse r = RunInBlocks(core, Impulse(3000), 256);
    for (std::size_t i = 0; i < c.evenArrival; ++i) ASSERT_EQ(r.even[i], 0.0f) << c.rate << " " << i;
    for (std::size_t i = 0; i < c.oddArrival; ++i) ASSERT_EQ(r.odd[i], 0.0f) << c.rate << " " << i;
    EXPECT_NEAR(r.even[c.evenArrival], ExpectedLineGain(0, 1.0), kFloatRounding);
    EXPECT_NEAR(r.odd[c.oddArrival], ExpectedLineGain(1, 1.0), kFloatRounding);
  }
  Core core(48000, 1.0f);
  EXPECT_NEAR(ExpectedLineGain(0, 1.0), 0.80595, 1e-5);
  EXPECT_EQ(core.LineDelaySamples(15), 2383u);
}

TEST(FeedbackDelayNetworkCore, LineDelaysAreTheTableRoundedToSamples) {
  const std::size_t k48k[kLines] = {1499, 1619, 1669, 1733, 1783, 1831, 1879, 1931,
                                    1973, 2017, 2099, 2129, 2213, 2267, 2333, 2383};
  Core core(48000, 0.0f);
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(core.LineDelaySamples(i), k48k[i]) << i;
}

// The independent check of the decay law: Schroeder backward integration of a long impulse response.
TEST(FeedbackDelayNetworkCore, EnergyDecayFallsBy60DbInTheSetTime) {
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    for (float t60 : {0.3f, 1.0f, 2.5f}) {
      Core core(rate, t60);
      const std::size_t length = std::size_t((1.2 * t60 + 0.2) * rate);
      const StereoResponse r = RunInBlocks(core, Impulse(length), 512);
      for (const std::vector<float>* ear : {&r.even, &r.odd}) {
        const double measured = testing::MeasureReverbTime(*ear, rate);
        EXPECT_NEAR(measured, t60, kReverbTimeTolerance * t60) << rate << " Hz, T60 " << t60;
      }
    }
  }
}

// A decay set with an onset: the input first comes out at the onset (line 0's first pass), not after the
// shortest line; the decay keeps its time; and the energy of each output, summed over the tail,
// is half the loop energy times the input gain squared (each output sums 8 of the 16 lines).
TEST(FeedbackDelayNetworkCore, DecayWithAnOnsetStartsThereKeepsItsTimeAndCarriesTheLoopEnergy) {
  constexpr std::uint32_t kRate = 48000;
  constexpr double kEnergyTolerance = 0.1;  // relative: the per-line powers are only even on average
  struct Case {
    float t60;
    float onset;
    float inputGain;
  };
  for (const Case& c : {Case{0.3f, 0.005f, 1.0f}, Case{0.8f, 0.012f, 0.5f}, Case{2.0f, 0.008f, 2.0f}}) {
    Core core(kRate, 0.0f);
    core.SetDecay(c.t60, c.onset, c.inputGain);
    const std::size_t length = std::size_t((1.5 * c.t60 + 0.2) * kRate);
    std::vector<float> input = Impulse(length);
    std::vector<float> silence(1, 0.0f), even(1), odd(1);
    core.ProcessBlock(silence.data(), 0, even.data(), odd.data(), false);  // adopts the decay
    for (std::size_t i = 0; i < Core::kGlideSamples; ++i) core.ProcessBlock(silence.data(), 1, even.data(), odd.data(), false);
    const StereoResponse r = RunInBlocks(core, input, 512);
    const auto onset = static_cast<std::size_t>(std::lround(c.onset * kRate));
    for (std::size_t i = 0; i < onset; ++i) ASSERT_EQ(r.even[i], 0.0f) << i;
    EXPECT_NE(r.even[onset], 0.0f);
    double energy[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < length; ++i) energy[0] += double(r.even[i]) * r.even[i], energy[1] += double(r.odd[i]) * r.odd[i];
    const double expected = 0.5 * Core::LoopEnergy(c.t60, c.onset) * c.inputGain * c.inputGain;
    for (double e : energy) EXPECT_NEAR(e, expected, kEnergyTolerance * expected) << "T60 " << c.t60;
    for (const std::vector<float>* ear : {&r.even, &r.odd}) {
      EXPECT_NEAR(testing::MeasureReverbTime(*ear, kRate), c.t60, kReverbTimeTolerance * c.t60) << "T60 " << c.t60;
    }
  }
}

// A half-fitted room can ask for a time of a few milliseconds with an onset: the raised first pass must
// not overflow, or the gains would turn NaN and stay so through every later glide.
TEST(FeedbackDelayNetworkCore, TinyTimeWithAnOnsetKeepsEveryGainFinite) {
  Core core(48000, 0.0f);
  core.SetDecay(0.001f, 0.01f, 3.0f);
  const StereoResponse first = RunInBlocks(core, Impulse(4096), 512);
  core.SetDecay(0.5f, 0.01f, 1.0f);
  const StereoResponse later = RunInBlocks(core, Impulse(4096), 512);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_TRUE(std::isfinite(core.LineGain(i))) << i;
    EXPECT_TRUE(std::isfinite(core.InputGain(i))) << i;
  }
  for (const StereoResponse* r : {&first, &later}) {
    for (float v : r->even) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_TRUE(std::isfinite(Core::LoopEnergy(0.001f, 0.01f)));
}

TEST(FeedbackDelayNetworkCore, AdoptedTimeGlidesOver128SamplesWhateverTheBlocks) {
  Core core(48000, 0.0f);
  std::vector<float> in(64, 0.0f), even(64), odd(64);
  core.SetReverbTime(1.5f);
  core.ProcessBlock(in.data(), 64, even.data(), odd.data(), false);
  for (int i = 0; i < kLines; ++i) EXPECT_NEAR(core.LineGain(i), ExpectedLineGain(i, 1.5) * 0.5, kFloatRounding);
  core.ProcessBlock(in.data(), 64, even.data(), odd.data(), false);
  for (int i = 0; i < kLines; ++i) EXPECT_NEAR(core.LineGain(i), ExpectedLineGain(i, 1.5), kFloatRounding);
  core.SetReverbTime(1.5f);  // repeating the time in force leaves the gains where they are
  core.ProcessBlock(in.data(), 64, even.data(), odd.data(), false);
  for (int i = 0; i < kLines; ++i) EXPECT_NEAR(core.LineGain(i), ExpectedLineGain(i, 1.5), kFloatRounding);
}

TEST(FeedbackDelayNetworkCore, OnlyTheLaterOfTwoTimesIsReachedAndAnEmptyBlockAdopts) {
  Core core(48000, 0.5f);
  core.SetReverbTime(3.0f);
  core.SetReverbTime(0.8f);
  std::vector<float> in(128, 0.0f), even(128), odd(128);
  core.ProcessBlock(in.data(), 0, even.data(), odd.data(), false);  // starts the glide, writes nothing
  core.ProcessBlock(in.data(), 128, even.data(), odd.data(), false);
  for (int i = 0; i < kLines; ++i) EXPECT_NEAR(core.LineGain(i), ExpectedLineGain(i, 0.8), kFloatRounding);
}

TEST(FeedbackDelayNetworkCore, SilentUntilATimeIsAdoptedThenRisesOverTheGlide) {
  constexpr std::size_t kLength = 2400;  // longer than the longest line
  Core core(48000, 0.0f);
  std::vector<float> in(kLength, 1.0f), even(kLength), odd(kLength);
  core.ProcessBlock(in.data(), kLength, even.data(), odd.data(), false);
  for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(even[i] + odd[i], 0.0f);
  core.SetReverbTime(1.0f);
  core.ProcessBlock(in.data(), 64, even.data(), odd.data(), false);
  // The lines hold the constant input (nothing fed back while silent), so the even sum climbs with the
  // gains by 1/128 of the target per sample.
  double evenTarget = 0.0;
  for (int i = 0; i < kLines; i += 2) evenTarget += ExpectedLineGain(i, 1.0);
  for (std::size_t k = 0; k < 64; ++k) EXPECT_NEAR(even[k], evenTarget * double(k + 1) / 128.0, 1e-5) << k;
}

// A negative, zero or non-finite time silences the band; a very long time is clamped so every gain stays
// clearly below 1 and the tail still dies away.
TEST(FeedbackDelayNetworkCore, UnusableTimesAreSanitised) {
  const float kSilent[] = {-1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (float t60 : kSilent) {
    Core built(48000, t60), changed(48000, 1.0f);
    changed.SetReverbTime(t60);
    std::vector<float> in(256, 0.0f), even(256), odd(256);
    changed.ProcessBlock(in.data(), 256, even.data(), odd.data(), false);
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(built.LineGain(i), 0.0f) << t60;
      EXPECT_EQ(changed.LineGain(i), 0.0f) << t60;
    }
  }
  Core huge(48000, 1e9f);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_NEAR(huge.LineGain(i), ExpectedLineGain(i, Core::kMaxReverbTime), kFloatRounding);
    EXPECT_LT(huge.LineGain(i), 1.0f);
  }
}

TEST(FeedbackDelayNetworkCore, FirstOrderInputsFeedAndLeaveTheirOwnLines) {
  constexpr std::size_t kLength = 1800;
  for (int channel = 0; channel < 4; ++channel) {
    Core fresh(48000, 1.0f);
    std::vector<float> in(4 * kLength, 0.0f), out(4 * kLength, 0.0f);
    in[channel * kLength] = 1.0f;
    fresh.ProcessBlockFOA(in.data(), kLength, out.data(), false);
    // Lines c, c+4, ... carry channel c; the shortest of them is line c.
    const std::size_t arrival = fresh.LineDelaySamples(channel);
    for (int c = 0; c < 4; ++c) {
      for (std::size_t i = 0; i < arrival; ++i) ASSERT_EQ(out[c * kLength + i], 0.0f) << channel << " " << c;
    }
    EXPECT_NEAR(out[channel * kLength + arrival], ExpectedLineGain(channel, 1.0), kFloatRounding);
    for (int c = 0; c < 4; ++c) {
      if (c != channel) {
        EXPECT_EQ(out[c * kLength + arrival], 0.0f);
      }
    }
  }
}

TEST(FeedbackDelayNetworkCore, AccumulateAddsTheSameBlock) {
  Core a(48000, 1.0f), b(48000, 1.0f);
  std::vector<float> in = Impulse(2000), ea(2000, 0.0f), oa(2000, 0.0f), eb(2000, 0.25f), ob(2000, -0.25f);
  a.ProcessBlock(in.data(), 2000, ea.data(), oa.data(), false);
  b.ProcessBlock(in.data(), 2000, eb.data(), ob.data(), true);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FLOAT_EQ(eb[i], ea[i] + 0.25f);
    EXPECT_FLOAT_EQ(ob[i], oa[i] - 0.25f);
  }
}

// Single precision's smallest normal number lies 760 dB down, reached 6.3 s after an impulse at 60 dB per
// 0.5 s; past it a tail must end in exact zeros, since subnormals left circulating in the lines would make
// every later tick many times slower. The caller's own arithmetic keeps its subnormals.
TEST(FeedbackDelayNetworkCore, SilentTailEndsInExactZerosAndLeavesTheCallersMode) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kSettleBlocks = 9 * kRate / kBlock;
  constexpr std::size_t kCheckedBlocks = kRate / kBlock;
  Core core(kRate, 0.5f);
  std::vector<float> in = Impulse(kBlock), even(kBlock), odd(kBlock);
  for (std::size_t block = 0; block < kSettleBlocks; ++block) {
    core.ProcessBlock(in.data(), kBlock, even.data(), odd.data(), false);
    in[0] = 0.0f;
  }
  for (std::size_t block = 0; block < kCheckedBlocks; ++block) {
    core.ProcessBlock(in.data(), kBlock, even.data(), odd.data(), false);
    for (std::size_t i = 0; i < kBlock; ++i) ASSERT_TRUE(even[i] == 0.0f && odd[i] == 0.0f) << block << " " << i;
  }
  volatile float smallestNormal = std::numeric_limits<float>::min();
  volatile float half = smallestNormal * 0.5f;
  EXPECT_GT(half, 0.0f);
}

TEST(FeedbackDelayNetworkCore, WarmedUpBlocksMakeNoHeapCallsAndTakeNoLock) {
  Core core(48000, 1.0f);
  std::vector<float> in(4 * 256, 0.1f), out(4 * 256);
  core.ProcessBlock(in.data(), 256, out.data(), out.data() + 256, false);
  core.SetReverbTime(2.0f);
  testing::HeapCallCounter counter;
  core.ProcessBlock(in.data(), 256, out.data(), out.data() + 256, false);
  core.ProcessBlockFOA(in.data(), 256, out.data(), true);
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

// The control thread changes the time while the audio thread runs; the thread-sanitizer build judges the
// hand-over, and no interleaving may leave a gain above that of the longest allowed time.
TEST(FeedbackDelayNetworkCore, TimesChangedFromAnotherThreadKeepTheNetworkStable) {
  Core core(48000, 0.0f);
  std::atomic<bool> stop{false};
  std::thread control([&] {
    const float times[] = {0.2f, 20.0f, 1e6f, -1.0f, 3.0f};
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) core.SetReverbTime(times[i % 5]);
  });
  std::vector<float> in(64, 0.0f), even(64), odd(64);
  in[0] = 1.0f;
  float highest = 0.0f;
  for (int block = 0; block < 3000; ++block) {
    core.ProcessBlock(in.data(), 64, even.data(), odd.data(), false);
    for (int i = 0; i < kLines; ++i) highest = std::max(highest, core.LineGain(i));
    in[0] = 0.0f;
  }
  stop = true;
  control.join();
  EXPECT_LE(highest, float(ExpectedLineGain(0, Core::kMaxReverbTime)) + kFloatRounding);  // line 0: largest
}

}  // namespace
}  // namespace vantor
