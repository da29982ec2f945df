/*
 * Exercises a four-channel reverb that keeps one delay network per frequency band, along with the
 * four-channel sign mix. Signals are planar, each channel a contiguous run, and reach the reverb
 * in fixed-size blocks, which RunInBlocks cuts from longer signals. Reverb times set on a live
 * instance are taken up by the next ProcessFOA call, so Adopt spends a silent block on that before
 * a test sends its impulse. Most checks compare exactly, against zeros or a second instance; only
 * decay times and the double mix allow a tolerance.
 */
#include "reverb/multiband_foa_feedback_delay_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "support/energy_decay_fit.h"
#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kChannels = 4;
constexpr float kFloatRounding = 1e-6f;
constexpr double kReverbTimeTolerance = 0.05;  // relative
constexpr float kSilence = 0.0f;

std::vector<float> Noise(std::size_t n, unsigned seed) { return testing::UniformNoise(n, seed, 0.2f); }

// Runs a whole signal of four planar channels (each `length` samples, a multiple of kBlock) block by block.
std::vector<float> RunInBlocks(MultibandFOAFeedbackDelayNetwork& reverb, const std::vector<float>& in,
                               std::size_t length) {
  // Channel c starts at c * length in the signal but at c * kBlock in a block. With length 512,
  // the second block of channel 2 is read from 2 * 512 + 256 = 1280 and lands at 512.
  std::vector<float> out(kChannels * length), blockIn(kChannels * kBlock), blockOut(kChannels * kBlock);
  // Each pass copies a full kBlock, so a leftover part of a block would read into the next
  // channel, and past the end for the last one.
  for (std::size_t start = 0; start < length; start += kBlock) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      std::copy_n(in.begin() + c * length + start, kBlock, blockIn.begin() + c * kBlock);
    }
    reverb.ProcessFOA(blockIn.data(), kBlock, blockOut.data());
    for (std::size_t c = 0; c < kChannels; ++c) {
      std::copy_n(blockOut.begin() + c * kBlock, kBlock, out.begin() + c * length + start);
    }
  }
  return out;
}

// Makes new times current without putting sound into the delay lines, so sample 0 of the next run
// is the true start of the response.
void Adopt(MultibandFOAFeedbackDelayNetwork& reverb, const float* times) {
  reverb.SetReverbTimes(times);
  std::vector<float> silent(kChannels * kBlock, 0.0f), out(kChannels * kBlock);
  reverb.ProcessFOA(silent.data(), kBlock, out.data());
}

TEST(MixHadamard4, SendsEachChannelWithItsColumnOfSignsAndUndoesItself) {
  // Five is not a multiple of four, so a mix working on four samples at a time must also get its
  // remainder right.
  constexpr std::size_t kN = 5;
  const float kColumns[kChannels][kChannels] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, 1, -1}, {1, -1, -1, 1}};
  for (std::size_t channel = 0; channel < kChannels; ++channel) {
    std::vector<float> in(kChannels * kN, 0.0f), out(kChannels * kN);
    // Only one channel is fed, and its ramp gives each position its own value, so a sample written
    // to the wrong place shows up.
    for (std::size_t i = 0; i < kN; ++i) in[channel * kN + i] = float(i + 1);
    MixHadamard4(in.data(), kN, out.data());
    for (std::size_t r = 0; r < kChannels; ++r) {
      // Exact comparison holds because halves of small integers are exact in float. Channel 2 at i
      // = 3 carries 4, which must come out as 2, -2, 2, -2.
      for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(out[r * kN + i], 0.5f * kColumns[channel][r] * float(i + 1));
    }
  }
  const std::vector<float> x = Noise(kChannels * kN, 1);
  std::vector<float> once(x.size()), twice(x.size());
  // The sign matrix times itself is four times the identity, and the two factors of 0.5 cancel
  // that four. Sums of noise do round, hence the tolerance.
  MixHadamard4(x.data(), kN, once.data());
  MixHadamard4(once.data(), kN, twice.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(twice[i], x[i], kFloatRounding);
}

TEST(MultibandFOAFeedbackDelayNetwork, SilentUntilTimesAreAdopted) {
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  // The network is fed 4096 samples while it has no times, longer than its shortest line.
  const std::vector<float> out = RunInBlocks(reverb, Noise(kChannels * 16 * kBlock, 2), 16 * kBlock);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], kSilence) << i;
  const float times[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  reverb.SetReverbTimes(times);
  // New input needs 1499 samples to be heard, so energy within these 256 can only come from the
  // noise sent before the times were set: the lines are filled even while the output is silent.
  const std::vector<float> after = RunInBlocks(reverb, Noise(kChannels * kBlock, 3), kBlock);
  double energy = 0.0;
  for (float x : after) energy += double(x) * x;
  EXPECT_GT(energy, 0.0);
}

TEST(MultibandFOAFeedbackDelayNetwork, SilentOnEveryChannelBeforeTheShortestLine) {
  constexpr std::size_t kLength = 8 * kBlock;
  constexpr std::size_t kArrival = 1499;  // 0.03123 s at 48 kHz
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const float times[4] = {2.0f, 1.0f, 0.5f, 0.25f};
  Adopt(reverb, times);
  std::vector<float> in(kChannels * kLength, 0.0f);
  // An impulse on channel 0 alone must appear on all four outputs at the same sample, which shows
  // both the mixing between channels and the absence of direct sound.
  in[0] = 1.0f;
  const std::vector<float> out = RunInBlocks(reverb, in, kLength);
  for (std::size_t c = 0; c < kChannels; ++c) {
    for (std::size_t i = 0; i < kArrival; ++i) ASSERT_EQ(out[c * kLength + i], kSilence) << c << " " << i;
    EXPECT_NE(out[c * kLength + kArrival], kSilence) << c;
  }
}

TEST(MultibandFOAFeedbackDelayNetwork, EqualBandTimesDecayAtThatTimeOnEveryChannel) {
  constexpr float kTime = 1.2f;
  // Here (1.2 * 1.2 + 0.2) * 48000 = 78720 samples, cut to 307 blocks or 78592. That is about 82
  // dB of decay, well past the 35 dB at which the fit ends.
  const std::size_t length = std::size_t((1.2 * kTime + 0.2) * kRate) / kBlock * kBlock;
  for (std::size_t numBands : {2u, 3u, 4u}) {  // four bands split with the four-lane bank, fewer with the cascade
    MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, numBands, nullptr);
    const float times[4] = {kTime, kTime, kTime, kTime};
    Adopt(reverb, times);
    std::vector<float> in(kChannels * length, 0.0f);
    in[0] = 0.1f;
    const std::vector<float> out = RunInBlocks(reverb, in, length);
    for (std::size_t c = 0; c < kChannels; ++c) {
      const std::vector<float> channel(out.begin() + c * length, out.begin() + (c + 1) * length);
      EXPECT_NEAR(testing::MeasureReverbTime(channel, kRate), kTime, kReverbTimeTolerance * kTime)
          << numBands << " bands, channel " << c;
    }
  }
}

// Past single precision's smallest normal number (760 dB down, 6.3 s at 60 dB per 0.5 s) every channel's
// tail ends in exact zeros instead of circulating subnormals.
TEST(MultibandFOAFeedbackDelayNetwork, SilentTailEndsInExactZeros) {
  // Whole blocks again: 1687 blocks (431872 samples, just under 9 s) to settle, then 187 blocks to
  // check. Waiting alone would not give zeros: with rounding to nearest, the smallest subnormal
  // times a gain above one half rounds back to itself.
  constexpr std::size_t kSettle = 9 * kRate / kBlock * kBlock, kChecked = kRate / kBlock * kBlock;
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  const float times[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  Adopt(reverb, times);
  std::vector<float> in(kChannels * (kSettle + kChecked), 0.0f);
  in[0] = 1.0f;
  const std::vector<float> out = RunInBlocks(reverb, in, kSettle + kChecked);
  for (std::size_t c = 0; c < kChannels; ++c) {
    for (std::size_t i = kSettle; i < kSettle + kChecked; ++i) {
      ASSERT_EQ(out[c * (kSettle + kChecked) + i], kSilence) << c << " " << i;
    }
  }
}

TEST(MultibandFOAFeedbackDelayNetwork, ABandsTimeReachesOnlyThatBandsNetwork) {
  const float times[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, times);
  std::vector<float> in(kChannels * kBlock, 0.0f), out(kChannels * kBlock);
  // Processing a block before reading the gains ensures that they are the ones in use.
  reverb.ProcessFOA(in.data(), kBlock, out.data());
  float before[4][FeedbackDelayNetworkCore::kNumLines];
  for (std::size_t b = 0; b < 4; ++b) {
    for (int i = 0; i < FeedbackDelayNetworkCore::kNumLines; ++i) before[b][i] = reverb.BandNetwork(b).LineGain(i);
  }
  const float changed[4] = {2.0f, 1.0f, 1.0f, 1.0f};
  reverb.SetReverbTimes(changed);
  reverb.ProcessFOA(in.data(), kBlock, out.data());
  for (std::size_t b = 0; b < 4; ++b) {
    for (int i = 0; i < FeedbackDelayNetworkCore::kNumLines; ++i) {
      if (b == 0) {
        // Equality is exact since the expected gain comes from the core's own function for the new
        // time; the other bands must keep their gains bit for bit.
        EXPECT_EQ(reverb.BandNetwork(b).LineGain(i), FeedbackDelayNetworkCore::LineGainForTime(i, 2.0f));
      } else {
        EXPECT_EQ(reverb.BandNetwork(b).LineGain(i), before[b][i]) << b << " " << i;
      }
    }
  }
}

TEST(MultibandFOAFeedbackDelayNetwork, InPlaceMatchesSeparateOutput) {
  const float times[4] = {1.0f, 0.8f, 0.6f, 0.4f};
  MultibandFOAFeedbackDelayNetwork separate(kRate, kBlock, 4, times), inPlace(kRate, kBlock, 4, times);
  // Twelve blocks are 3072 samples, past the first arrival at 1499, so real reverb is compared and
  // not just leading silence.
  for (unsigned block = 0; block < 12; ++block) {
    std::vector<float> in = Noise(kChannels * kBlock, 10 + block), out(in.size());
    // The separate call must come first, because the in-place call overwrites the shared input.
    separate.ProcessFOA(in.data(), kBlock, out.data());
    inPlace.ProcessFOA(in.data(), kBlock, in.data());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], out[i]) << block << " " << i;
  }
}

TEST(MultibandFOAFeedbackDelayNetwork, MonoProcessingAndWrongLengthsWriteNothingHarmful) {
  const float times[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, times);
  // Distinct non-zero values in the outputs reveal any write by the mono call, even one of zeros.
  std::vector<float> in(kBlock, 0.5f), left(kBlock, 0.25f), right(kBlock, -0.25f);
  reverb.Process(in.data(), kBlock, left.data(), right.data());
  for (std::size_t i = 0; i < kBlock; ++i) ASSERT_TRUE(left[i] == 0.25f && right[i] == -0.25f);
  std::vector<float> shortBlock(kChannels * (kBlock / 2), 0.5f);
  // The buffer is both input and output, so zeros afterwards prove that a half-length block is
  // answered with written silence and not left as it was.
  reverb.ProcessFOA(shortBlock.data(), kBlock / 2, shortBlock.data());
  for (float x : shortBlock) ASSERT_EQ(x, kSilence);
  EXPECT_THROW(MultibandFOAFeedbackDelayNetwork(kRate, kBlock, 1, nullptr), std::invalid_argument);
}

// As in the mono reverb: a sample that is not finite on any input channel silences its block on every
// channel, and the reverb then sounds exactly as a fresh one with the same times fed what follows.
TEST(MultibandFOAFeedbackDelayNetwork, AFaultyInputRestartsTheReverbFromRest) {
  const float times[4] = {1.0f, 0.8f, 0.6f, 0.4f};
  for (const float fault : testing::kNonFiniteSamples) {
    MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, times), fresh(kRate, kBlock, 4, times);
    std::vector<float> out(kChannels * kBlock), freshOut(kChannels * kBlock);
    // Twenty blocks leave a tail in the lines, which the fault must wipe out; otherwise it would
    // show in the comparison with the fresh instance.
    for (unsigned block = 0; block < 20; ++block) {
      reverb.ProcessFOA(Noise(kChannels * kBlock, block).data(), kBlock, out.data());
    }
    std::vector<float> faulty = Noise(kChannels * kBlock, 99);
    faulty[2 * kBlock + 31] = fault;  // channel 2
    reverb.ProcessFOA(faulty.data(), kBlock, out.data());
    for (float x : out) ASSERT_EQ(x, kSilence);
    // The fresh instance never receives the faulty block. Forty blocks, 10240 samples, carry the
    // comparison far beyond the first arrival.
    for (unsigned block = 0; block < 40; ++block) {
      const std::vector<float> in = Noise(kChannels * kBlock, 100 + block);
      reverb.ProcessFOA(in.data(), kBlock, out.data());
      fresh.ProcessFOA(in.data(), kBlock, freshOut.data());
      ASSERT_EQ(out, freshOut) << "block " << block << " after " << fault;
    }
  }
}

TEST(MultibandFOAFeedbackDelayNetwork, WarmedUpBlocksMakeNoHeapCallsAndTakeNoLock) {
  MultibandFOAFeedbackDelayNetwork reverb(kRate, kBlock, 4, nullptr);
  std::vector<float> in = Noise(kChannels * kBlock, 4), out(in.size());
  reverb.ProcessFOA(in.data(), kBlock, out.data());
  const float times[4] = {1.0f, 0.9f, 0.8f, 0.7f};
  // Set before counting starts, so the first counted block includes the work of taking up new
  // times. The buffers are likewise allocated before the counter exists.
  reverb.SetReverbTimes(times);
  testing::HeapCallCounter counter;
  reverb.ProcessFOA(in.data(), kBlock, out.data());
  reverb.ProcessFOA(in.data(), kBlock, in.data());
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
