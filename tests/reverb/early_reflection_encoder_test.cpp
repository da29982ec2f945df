#include "reverb/early_reflection_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ambisonics/ambisonic_tile_accumulator.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr std::int32_t kSource = 3;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kBands = 4;
constexpr std::size_t kOrder = 1;
constexpr std::size_t kChannels = 4;
constexpr std::uint32_t kMaxDelay = 9600;
constexpr float kFadeStep = 1.0f / 2048.0f;
// Gains of a unit direction pass through the harmonic tables in single precision; a distance gives a
// delay a few ulps away from a whole sample, which the line interpolates.
constexpr float kGainRounding = 1e-5f;
constexpr float kDelayRounding = 1e-4f;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

using Signal = std::vector<float>;  // planar: kChannels (or kBands) blocks of one length

float DistanceForDelay(double samples) { return float(samples * 343.0 / double(kRate)); }

SpatialPathResponse Path(std::int32_t pathId, double delaySamples, std::vector<float> bandGains = {1, 1, 1, 1}) {
  SpatialPathResponse p;
  p.sourceId = kSource;
  p.pathId = pathId;
  p.distance = DistanceForDelay(delaySamples);
  for (std::size_t b = 0; b < kBands; ++b) p.bandGains[b] = bandGains[b];
  p.direction[2] = 1.0f;  // straight ahead: first-order SN3D gains (1, 0, 0, 1)
  p.attenuation = 1.0f;
  return p;
}

// A source's chain, encoder and band delay lines, driven one block at a time as the context does: write
// the bands, render, advance the lines.
class EncoderRig {
 public:
  explicit EncoderRig(std::size_t numSlots = 7)
      : chain_(std::make_shared<SpatialPathSwapChain>(kPathSetsPerSlot, kPathSwapChainDepth)),
        encoder(kSource, kRate, kBands, kBlock, kOrder, numSlots) {
    for (std::size_t b = 0; b < kBands; ++b) lines.emplace_back(kMaxDelay, kBlock);
    encoder.SetPathSwapChain(chain_);
  }

  void Publish(const SpatialPathSet& set) {
    *chain_->BeginPublish() = set;
    chain_->EndPublish();
  }
  void Publish(const std::vector<SpatialPathResponse>& paths) { PublishPathSet(*chain_, paths); }

  // bands: kBands planar blocks of kBlock samples.
  Signal Block(const Signal& bands, const float* listener = kIdentity) {
    Signal scratch = bands, out(kChannels * kBlock, 0.0f);
    for (std::size_t b = 0; b < kBands; ++b) lines[b].Write(bands.data() + b * kBlock, kBlock);
    encoder.Process(lines, scratch.data(), kBlock, listener, out.data(), false);
    for (MultiTapDelayLine& line : lines) line.Skip(kBlock);
    return out;
  }

  std::vector<MultiTapDelayLine> lines;
  std::shared_ptr<SpatialPathSwapChain> chain_;
  EarlyReflectionEncoder encoder;
};

Signal Silence() { return Signal(kBands * kBlock, 0.0f); }
float At(const Signal& s, std::size_t channel, std::size_t i) { return s[channel * kBlock + i]; }

TEST(EarlyReflectionEncoder, FirstBlockSoundsAtFullGainWithExactDelayAndRootBandWeights) {
  constexpr std::size_t kDelay = 100;
  const std::vector<float> kGains = {1.0f, 0.25f, 0.04f, 0.0f};  // weights 1, 0.5, 0.2, 0
  EncoderRig rig;
  SpatialPathResponse path = Path(kSource, kDelay, kGains);
  path.attenuation = 0.5f;
  rig.Publish({path});
  Signal bands = Silence();
  for (std::size_t b = 0; b < kBands; ++b) bands[b * kBlock + 10 * (b + 1)] = 1.0f;  // band b at 10(b+1)
  const Signal first = rig.Block(bands);
  const Signal second = rig.Block(Silence());
  const float kChannelGains[kChannels] = {1, 0, 0, 1};
  for (std::size_t ch = 0; ch < kChannels; ++ch) {
    for (std::size_t i = 0; i < 2 * kBlock; ++i) {
      float expected = 0.0f;
      for (std::size_t b = 0; b < kBands; ++b) {
        if (i == 10 * (b + 1) + kDelay) expected = 0.5f * std::sqrt(kGains[b]) * kChannelGains[ch];
      }
      const float actual = i < kBlock ? At(first, ch, i) : At(second, ch, i - kBlock);
      ASSERT_NEAR(actual, expected, kDelayRounding) << "channel " << ch << " sample " << i;
    }
  }
}

TEST(EarlyReflectionEncoder, DirectionIsTakenRelativeToTheListener) {
  struct Case {
    float direction[3];
    float listener[16];
    float gains[kChannels];
  };
  // A listener turned to face world +x (left) hears a source straight ahead of the world on its right.
  const Case kCases[] = {
      {{0, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 0, 1}},
      {{1, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 0, 0}},
      {{0, 1, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 1, 0}},
      {{0, 0, 1}, {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1}, {1, -1, 0, 0}},
  };
  for (const Case& c : kCases) {
    EncoderRig rig;
    SpatialPathResponse path = Path(kSource, 0.0);
    std::copy(c.direction, c.direction + 3, path.direction);
    rig.Publish({path});
    Signal bands = Silence();
    bands[5] = 1.0f;
    const Signal out = rig.Block(bands, c.listener);
    for (std::size_t ch = 0; ch < kChannels; ++ch) EXPECT_NEAR(At(out, ch, 5), c.gains[ch], kGainRounding) << ch;
  }
}

// After the first block a new path rises from silence at 1/2048 per sample, at its exact delay from its
// first sample on.
TEST(EarlyReflectionEncoder, PathAppearingLaterFadesInAtItsExactDelay) {
  struct Case {
    double delay;
    bool constantInput;  // otherwise an impulse at sample 50
  };
  for (const Case& c : {Case{0.0, true}, Case{100.0, false}}) {
    EncoderRig rig;
    rig.Publish(SpatialPathSet{{7, {}}});  // the first block renders nothing for this source
    Signal bands = Silence();
    if (c.constantInput) std::fill(bands.begin(), bands.begin() + kBlock, 1.0f);
    rig.Block(bands);
    ASSERT_FALSE(rig.encoder.IsFirstBlock());
    rig.Publish({Path(kSource, c.delay, {1, 0, 0, 0})});
    if (!c.constantInput) bands[50] = 1.0f;
    const Signal out = rig.Block(bands);
    for (std::size_t i = 0; i < kBlock; ++i) {
      float expected = float(i) * kFadeStep;
      if (!c.constantInput) expected = i == 150 ? 150.0f * kFadeStep : 0.0f;
      ASSERT_NEAR(At(out, 0, i), expected, kDelayRounding) << i;
      ASSERT_NEAR(At(out, 3, i), expected, kDelayRounding) << i;
      ASSERT_NEAR(At(out, 1, i), 0.0f, kGainRounding) << i;
    }
  }
}

// A path that goes fades out from its last record at 1/2048 per sample, so its going is no click; its
// slot is freed once it is silent, and when it returns after that it fades in afresh.
TEST(EarlyReflectionEncoder, MissingPathFadesOutAndFadesInAgainWhenItReturns) {
  constexpr std::size_t kFadeBlocks = 2048 / kBlock;
  EncoderRig rig;
  Signal bands = Silence();
  std::fill(bands.begin(), bands.begin() + kBlock, 1.0f);
  rig.Publish({Path(kSource, 10.0, {1, 0, 0, 0})});
  const Signal first = rig.Block(bands);
  EXPECT_NEAR(At(first, 0, 100), 1.0f, kGainRounding);
  rig.Publish(std::vector<SpatialPathResponse>{});
  for (std::size_t block = 0; block < kFadeBlocks; ++block) {
    EXPECT_EQ(rig.encoder.Slots()[0].pathId, kSource) << "block " << block;
    const Signal gone = rig.Block(bands);
    for (std::size_t i = 0; i < kBlock; i += 17) {
      const float expected = 1.0f - float(block * kBlock + i) * kFadeStep;
      ASSERT_NEAR(At(gone, 0, i), expected, kGainRounding) << "block " << block << " sample " << i;
    }
  }
  for (const auto& slot : rig.encoder.Slots()) EXPECT_EQ(slot.pathId, -1);
  for (float x : rig.Block(bands)) ASSERT_EQ(x, 0.0f);
  rig.Publish({Path(kSource, 10.0, {1, 0, 0, 0})});
  const Signal back = rig.Block(bands);
  for (std::size_t i = 0; i < kBlock; i += 17) ASSERT_NEAR(At(back, 0, i), float(i) * kFadeStep, kGainRounding) << i;
}

// A changing distance glides (10240 samples for the whole change, planned afresh every block); a constant
// one settles on its delay.
TEST(EarlyReflectionEncoder, ChangingDistanceGlidesToTheNewDelay) {
  EncoderRig rig;
  rig.Publish({Path(kSource, 100.0)});
  rig.Block(Silence());
  rig.Block(Silence());
  const LinearRamp& delay = rig.encoder.Slots()[0].delayRamp;
  EXPECT_EQ(delay.remaining, 0);
  EXPECT_NEAR(delay.current, 100.0f, kDelayRounding);
  rig.Publish({Path(kSource, 200.0)});
  rig.Block(Silence());
  EXPECT_NEAR(rig.encoder.Slots()[0].delayRamp.current, 100.0f + 100.0f * kBlock / 10240.0f, 1e-3f);
  EXPECT_NEAR(rig.encoder.Slots()[0].delayRamp.target, 200.0f, kDelayRounding);
}

// A path shorter than a block whose glide ends inside the block: every sample, those after the glide
// included, is read at a delay between the old and the new one.
TEST(EarlyReflectionEncoder, GlideEndingInsideABlockKeepsEverySampleAtItsDelay) {
  constexpr double kFrom = 5.0, kTo = 5.2;  // 200 samples of 0.001 sample per sample
  constexpr float kSlope = 0.001f;          // input value per sample: a ramp shows the delay directly
  EncoderRig rig;
  std::size_t clock = 0;
  const auto rampBlock = [&] {
    Signal bands = Silence();
    for (std::size_t i = 0; i < kBlock; ++i) bands[i] = kSlope * float(clock + i);
    clock += kBlock;
    return rig.Block(bands);
  };
  rig.Publish({Path(kSource, kFrom, {1, 0, 0, 0})});
  rampBlock();
  rig.Publish({Path(kSource, kTo, {1, 0, 0, 0})});
  const std::size_t start = clock;
  const Signal out = rampBlock();
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double t = double(start + i);
    ASSERT_LE(At(out, 0, i), kSlope * (t - kFrom) + kDelayRounding) << i;
    ASSERT_GE(At(out, 0, i), kSlope * (t - kTo) - kDelayRounding) << i;
  }
}

// A delay glide is planned afresh at every block, over 10240 samples from where it stands, and every
// sample on it is read at the planned line itself: a signal rising by a fixed step per sample shows each
// sample's delay, which follows the line worked out here in double precision (a running sum of steps
// would drift from it by a good part of a sample over such a glide).
TEST(EarlyReflectionEncoder, AGlidingDelayFollowsItsPlannedLine) {
  constexpr double kFrom = 100.0, kTo = 3000.0;
  constexpr double kSlope = 1e-3;            // input value per sample
  constexpr double kDelayTolerance = 5e-3;  // samples: the input's single-precision rounding over kSlope
  constexpr int kHistoryBlocks = 20;         // so every delay on the glide reads samples already written
  EncoderRig rig;
  std::size_t clock = 0;
  const auto rampBlock = [&] {
    Signal bands = Silence();
    for (std::size_t i = 0; i < kBlock; ++i) bands[i] = static_cast<float>(kSlope * double(clock + i));
    clock += kBlock;
    return rig.Block(bands);
  };
  rig.Publish({Path(kSource, kFrom, {1, 0, 0, 0})});
  for (int block = 0; block < kHistoryBlocks; ++block) rampBlock();
  rig.Publish({Path(kSource, kTo, {1, 0, 0, 0})});
  double delay = double(rig.encoder.Slots()[0].delayRamp.current);
  ASSERT_NEAR(delay, kFrom, kDelayRounding);
  for (int block = 0; block < 12; ++block) {
    const std::size_t start = clock;
    const Signal out = rampBlock();
    const double step = (kTo - delay) / 10240.0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double t = double(start + i);
      const double heard = t - double(At(out, 0, i)) / kSlope;
      ASSERT_NEAR(heard, delay + double(i) * step, kDelayTolerance) << "block " << block << " sample " << i;
    }
    delay += double(kBlock) * step;
  }
}

// Paths staged for the tiled pass reach the bus as the same additions in the same order as paths added at
// once, bit for bit; once the stage is full the rest go into the bus at once, and the sum differs only by
// the order of its additions. A stage of another shape is not used.
TEST(EarlyReflectionEncoder, StagedPathsReachTheBusAsPathsAddedAtOnce) {
  // Sums of three paths of magnitude up to about 10, added in another order.
  constexpr float kOrderRounding = 6e-5f;
  std::vector<SpatialPathResponse> paths;
  for (std::int32_t w = 0; w < 3; ++w) {
    SpatialPathResponse path = Path(kSource + w * kWallPathIdStep, 20.0 + 30.0 * w, {1.0f, 0.5f, 0.25f, 0.1f});
    path.direction[0] = 0.6f * float(w - 1), path.direction[2] = 0.8f;
    paths.push_back(path);
  }
  Signal bands(kBands * kBlock);
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = std::sin(0.37f * float(i)) * (1.0f + float(i % 7));
  struct Case {
    std::int32_t capacity;
    std::int32_t channels;
    std::int32_t expectedStaged;
    bool exact;
  };
  const Case kCases[] = {{8, kChannels, 3, true}, {1, kChannels, 1, false}, {8, 9, 0, true}};
  for (const Case& c : kCases) {
    EncoderRig direct, staged;
    direct.Publish(paths);
    staged.Publish(paths);
    AmbisonicTileAccumulator stage(c.channels, kBlock, c.capacity);
    for (int block = 0; block < 3; ++block) {
      if (block == 1) {  // the paths move: their delays glide
        for (SpatialPathResponse& path : paths) path.distance *= 1.5f;
        direct.Publish(paths);
        staged.Publish(paths);
      }
      Signal expected(kChannels * kBlock, 0.25f), out(kChannels * kBlock, 0.25f), scratch = bands;
      for (std::size_t b = 0; b < kBands; ++b) {
        direct.lines[b].Write(bands.data() + b * kBlock, kBlock);
        staged.lines[b].Write(bands.data() + b * kBlock, kBlock);
      }
      direct.encoder.Process(direct.lines, scratch.data(), kBlock, kIdentity, expected.data(), false);
      scratch = bands;
      staged.encoder.Process(staged.lines, scratch.data(), kBlock, kIdentity, out.data(), false, &stage);
      EXPECT_EQ(stage.StagedCount(), c.expectedStaged) << "capacity " << c.capacity << " channels " << c.channels;
      stage.AccumulateInto(out.data());
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (c.exact) {
          ASSERT_EQ(out[i], expected[i]) << "capacity " << c.capacity << " block " << block << " at " << i;
        } else {
          ASSERT_NEAR(out[i], expected[i], kOrderRounding) << "capacity " << c.capacity << " block " << block;
        }
      }
      for (EncoderRig* rig : {&direct, &staged}) {
        for (MultiTapDelayLine& line : rig->lines) line.Skip(kBlock);
      }
    }
  }
}

TEST(EarlyReflectionEncoder, RecordsOfOtherSourcesAreIgnored) {
  EncoderRig rig;
  SpatialPathResponse foreign = Path(kSource, 0.0);
  foreign.sourceId = kSource + 1;
  rig.Publish(SpatialPathSet{{kSource, {foreign}}, {kSource + 1, {Path(kSource + 1, 0.0)}}});
  Signal bands = Silence();
  std::fill(bands.begin(), bands.end(), 1.0f);
  for (float x : rig.Block(bands)) ASSERT_EQ(x, 0.0f);
  for (const auto& slot : rig.encoder.Slots()) EXPECT_EQ(slot.pathId, -1);
}

TEST(EarlyReflectionEncoder, WallReflectionsGoToTheBufferOfTheirWall) {
  for (std::int32_t wall = -1; wall <= kShoeboxWallCount; ++wall) {  // -1: direct path, 6: no such wall
    EncoderRig rig;
    rig.Publish({Path(kSource + (wall + 1) * kWallPathIdStep, 0.0)});
    std::vector<AlignedFloatVector> walls(kShoeboxWallCount, AlignedFloatVector(kChannels * kBlock, 0.0f));
    walls.push_back(AlignedFloatVector(kChannels * kBlock, 0.0f));  // a seventh buffer is not a wall
    Signal bands = Silence(), scratch = bands;
    bands[0] = 1.0f;
    for (std::size_t b = 0; b < kBands; ++b) rig.lines[b].Write(bands.data() + b * kBlock, kBlock);
    rig.encoder.ProcessFromShoeboxReflections(rig.lines, scratch.data(), kBlock, kIdentity, walls, false);
    for (std::int32_t w = 0; w <= kShoeboxWallCount; ++w) {
      const float expected = w == wall && wall < kShoeboxWallCount ? 1.0f : 0.0f;
      EXPECT_NEAR(walls[w][0], expected, kGainRounding) << "path of wall " << wall << " in buffer " << w;
    }
  }
}

TEST(EarlyReflectionEncoder, ShortWallBufferSkipsTheRecord) {
  EncoderRig rig;
  rig.Publish({Path(kSource + 1 * kWallPathIdStep, 0.0)});
  std::vector<AlignedFloatVector> walls(kShoeboxWallCount, AlignedFloatVector(kChannels * kBlock, 0.0f));
  walls[0].assign(kBlock, 0.0f);  // one channel only
  Signal bands(kBands * kBlock, 1.0f);
  rig.encoder.ProcessFromShoeboxReflections(rig.lines, bands.data(), kBlock, kIdentity, walls, false);
  for (float x : walls[0]) ASSERT_EQ(x, 0.0f);
}

// Without usable delay lines the caller's band blocks are mixed as they are and the delay is not tracked.
TEST(EarlyReflectionEncoder, WithoutActiveDelayLinesTheBandsAreMixedUndelayed) {
  for (bool bypassed : {false, true}) {
    EncoderRig rig;
    rig.Publish({Path(kSource, 500.0, {1.0f, 0.25f, 0.0f, 0.0f})});
    std::vector<MultiTapDelayLine> none;
    if (bypassed) {
      for (MultiTapDelayLine& line : rig.lines) line.SetState(kProcessingStateBypass);
    }
    Signal bands = Silence(), out(kChannels * kBlock, 0.0f);
    bands[7] = 1.0f;           // band 0
    bands[kBlock + 9] = 1.0f;  // band 1
    rig.encoder.Process(bypassed ? rig.lines : none, bands.data(), kBlock, kIdentity, out.data(), false);
    EXPECT_NEAR(At(out, 0, 7), 1.0f, kGainRounding);
    EXPECT_NEAR(At(out, 0, 9), 0.5f, kGainRounding);
    EXPECT_FALSE(rig.encoder.Slots()[0].delayRamp.initialised);
  }
}

TEST(EarlyReflectionEncoder, WeightsThatAreNotEnergiesAndLowestBandOnlyPathsMixAsTheySay) {
  struct Case {
    std::vector<float> gains;
    float energyScale;
    bool bandZeroOnly;
    float expected;  // band b carries 10^b at sample 0
    float tolerance;
  };
  // Half of 1111 lies where single precision steps by 6.1e-5.
  constexpr float kBandSumRounding = 2e-4f;
  const float kNaN = std::nanf("");
  const Case kCases[] = {{{1, 1, 1, 1}, 1.0f, true, 1.0f, kGainRounding},
                         {{-1, kNaN, 0.25f, 0}, 1.0f, false, 50.0f, kGainRounding},
                         {{0.25f, 0.25f, 0.25f, 0.25f}, 1.0f, false, 555.5f, kBandSumRounding},  // all at 0.5
                         {{1, 1, 1, 1}, 0.25f, false, 555.5f, kBandSumRounding},  // the scale is an energy too
                         {{1, 1, 1, 1}, -1.0f, false, 0.0f, kGainRounding}};
  for (const Case& c : kCases) {
    EncoderRig rig;
    SpatialPathResponse path = Path(kSource, 0.0, c.gains);
    path.energyScale = c.energyScale;
    path.bandZeroOnly = c.bandZeroOnly;
    rig.Publish({path});
    Signal bands = Silence();
    for (std::size_t b = 0; b < kBands; ++b) bands[b * kBlock] = std::pow(10.0f, float(b));
    EXPECT_NEAR(At(rig.Block(bands), 0, 0), c.expected, c.tolerance);
  }
}

TEST(EarlyReflectionEncoder, MorePathsThanSlotsGrowTheSlots) {
  EncoderRig rig(1);
  rig.Publish({Path(kSource, 10.0), Path(kSource + kWallPathIdStep, 20.0), Path(kSource + 2 * kWallPathIdStep, 30.0)});
  Signal bands = Silence();
  bands[0] = 1.0f;
  const Signal out = rig.Block(bands);
  EXPECT_EQ(rig.encoder.Slots().size(), 3u);
  for (std::size_t at : {10u, 20u, 30u}) EXPECT_NEAR(At(out, 0, at), 1.0f, kDelayRounding) << at;
}

TEST(EarlyReflectionEncoder, UnusableCallsLeaveOutputAndStateUntouched) {
  {
    EarlyReflectionEncoder unchained(kSource, kRate, kBands, kBlock, kOrder, 7);
    std::vector<MultiTapDelayLine> none;
    Signal bands(kBands * kBlock, 1.0f), out(kChannels * kBlock, 0.5f);
    unchained.Process(none, bands.data(), kBlock, kIdentity, out.data(), false);
    for (float x : out) ASSERT_EQ(x, 0.5f);
    EXPECT_TRUE(unchained.IsFirstBlock());
  }
  EncoderRig rig;
  rig.Publish({Path(kSource, 0.0)});
  std::vector<MultiTapDelayLine> tooFew;
  tooFew.emplace_back(kMaxDelay, kBlock);
  Signal bands(kBands * 2 * kBlock, 1.0f), out(kChannels * 2 * kBlock, 0.5f);
  rig.encoder.Process(tooFew, bands.data(), kBlock, kIdentity, out.data(), false);
  rig.encoder.Process(rig.lines, bands.data(), 2 * kBlock, kIdentity, out.data(), false);  // longer than a block
  for (float x : out) ASSERT_EQ(x, 0.5f);
  EXPECT_TRUE(rig.encoder.IsFirstBlock());
  EXPECT_THROW(EarlyReflectionEncoder(kSource, kRate, 0, kBlock, kOrder, 7), std::invalid_argument);
  EXPECT_THROW(EarlyReflectionEncoder(kSource, kRate, 5, kBlock, kOrder, 7), std::invalid_argument);
  EXPECT_THROW(EarlyReflectionEncoder(kSource, kRate, kBands, kBlock, 8, 7), std::invalid_argument);
}

// As the context runs them: the direct path through Process, the wall reflections through a second
// encoder on the same chain; the context takes the newest set first.
TEST(EarlyReflectionEncoder, WarmedUpBlocksMakeNoHeapCallsAndTakeNoLock) {
  EncoderRig rig;
  EarlyReflectionEncoder wallEncoder(kSource, kRate, kBands, kBlock, kOrder, kShoeboxWallCount);
  wallEncoder.SetPathSwapChain(rig.chain_);
  std::vector<SpatialPathResponse> paths = {Path(kSource, 40.0)};
  for (std::int32_t w = 0; w < kShoeboxWallCount; ++w) paths.push_back(Path(kSource + (w + 1) * kWallPathIdStep, 90.0 + w));
  Signal bands(kBands * kBlock, 0.25f), scratch = bands, out(kChannels * kBlock, 0.0f);
  std::vector<AlignedFloatVector> walls(kShoeboxWallCount, AlignedFloatVector(kChannels * kBlock, 0.0f));
  const auto runBlock = [&] {
    rig.chain_->AcquireNewest();
    for (std::size_t b = 0; b < kBands; ++b) rig.lines[b].Write(bands.data() + b * kBlock, kBlock);
    rig.encoder.Process(rig.lines, scratch.data(), kBlock, kIdentity, out.data(), true);
    wallEncoder.ProcessFromShoeboxReflections(rig.lines, scratch.data(), kBlock, kIdentity, walls, true);
    for (MultiTapDelayLine& line : rig.lines) line.Skip(kBlock);
  };
  rig.Publish(paths);
  runBlock();
  paths[0].distance *= 2.0f;  // a gliding delay in the measured blocks
  rig.Publish(paths);
  testing::HeapCallCounter counter;
  for (int block = 0; block < 3; ++block) runBlock();
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
  EXPECT_EQ(rig.encoder.Slots().size(), 7u);
  EXPECT_EQ(wallEncoder.Slots().size(), std::size_t(kShoeboxWallCount));
}

}  // namespace
}  // namespace vantor
