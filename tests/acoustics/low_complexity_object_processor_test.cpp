#include "acoustics/low_complexity_object_processor.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/sound_source.h"
#include "reverb/artificial_reverb.h"
#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

constexpr int kSource = 7;
constexpr int kOtherSource = 8;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kOrder = 2;
constexpr std::size_t kMainChannels = (kOrder + 1) * (kOrder + 1);
constexpr std::size_t kFoaChannels = 4;
constexpr std::size_t kBands = 4;
constexpr std::size_t kWalls = 6;
constexpr std::uint32_t kSpatialised = 0;
constexpr std::uint32_t kNotSpatialised = 1;
// Two seconds of band delay (the longest path the builders publish, 686 m at 343 m/s) and three seconds
// of propagation delay.
constexpr std::uint32_t kBandLineDelay = 2 * kRate;
constexpr std::int32_t kPropagationLineLength = 3 * kRate;
// Distances of a whole number of samples that single precision carries exactly: 343 / 2^k metres.
constexpr float kNear = 343.0f / 64.0f;       // 750 samples
constexpr std::size_t kNearDelay = 750;
constexpr float kCloser = 343.0f / 128.0f;    // 375 samples
constexpr std::size_t kCloserDelay = 375;
constexpr float kLongestPath = 686.0f;        // 96000 samples
constexpr std::size_t kLongestDelay = 2 * kRate;

constexpr float kBandGains[kBands] = {1.0f, 0.25f, 0.04f, 0.01f};  // amplitudes 1, 0.5, 0.2, 0.1
constexpr float kAttenuation = 0.5f;
constexpr float kRoomGain = 0.5f;
constexpr float kSourceGain = 0.8f;
constexpr float kLateGain = 0.35f;  // what the integrator set as the source's late send
// Gains of the later records of a source: a send that reads any record but the first shows.
constexpr float kLaterRecordGain = 0.1f;
// Accumulation buffers are preset to this value where a test checks that they are left untouched.
constexpr float kMarker = 0.375f;
// Single-precision rounding of the filter bank, the band weights and the summed bands against the same
// arithmetic done here in double, relative to the signal's peak.
constexpr float kFloatRounding = 2e-5f;
constexpr double kEnergyTolerance = 1e-4;  // relative
// A sample counts as sound above this (the input is white noise of peak 1 led by a unit impulse).
constexpr float kOnsetThreshold = 1e-3f;

using Signal = std::vector<float>;
using testing::Energy;
using PropagationLine = DelayLine<float, float>;

SpatialPathResponse MakePath(int source, int wall, float distance, float roomGain = kRoomGain,
                             float sourceGain = kSourceGain, float lateGain = kLateGain) {
  SpatialPathResponse path;
  path.sourceId = source;
  path.pathId = source + (wall + 1) * kWallPathIdStep;  // wall −1: the direct path
  path.distance = distance;
  std::copy_n(kBandGains, kBands, path.bandGains);
  path.direction[2] = 1.0f;  // straight ahead
  path.attenuation = kAttenuation;
  path.sourceGain = sourceGain;
  path.roomGain = roomGain;
  path.lateGain = lateGain;
  return path;
}

// The direct path followed by `walls` reflections, wall k at k + 1 metres beyond the direct distance.
// Only the first record carries the source's gains.
std::vector<SpatialPathResponse> SourcePaths(int source, int walls, float distance = kNear) {
  std::vector<SpatialPathResponse> paths;
  if (walls < 0) return paths;
  paths.push_back(MakePath(source, -1, distance));
  for (int k = 0; k < walls; ++k) {
    paths.push_back(
        MakePath(source, k, distance + float(k + 1), kLaterRecordGain, kLaterRecordGain, kLaterRecordGain));
  }
  // As the builders write it: every record knows how far the source is, whether or not its direct path
  // is heard.
  for (SpatialPathResponse& path : paths) path.directDistance = distance;
  return paths;
}

std::shared_ptr<DirectiveSoundSource> MakeSource() {
  const float position[3] = {0.0f, 0.0f, kNear};
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  return std::make_shared<DirectiveSoundSource>(position, front, up, energy, 0.1f, kSource, 0.0f, kSourceGain,
                                                kRoomGain);
}

std::shared_ptr<SpatialPathSwapChain> MakeChain() {
  return std::make_shared<SpatialPathSwapChain>(kPathSetsPerSlot, kPathSwapChainDepth);
}

SourceConfig MakeConfig(std::uint32_t mode, bool doppler) {
  SourceConfig config;
  config.mode = mode;
  config.doppler = doppler;
  config.gain = kSourceGain;
  config.roomGain = kRoomGain;
  return config;
}

// A unit impulse, then white noise: the onset is sharp and every band carries signal.
Signal TestInput(std::size_t blocks, unsigned seed = 5) {
  Signal input = testing::UniformNoise(blocks * kFrames, seed);
  input[0] = 1.0f;
  return input;
}

constexpr std::size_t BlocksFor(std::size_t delay, std::size_t blocksAfter) { return delay / kFrames + blocksAfter; }

// W of one path as the processor should render it: the input split by a filter bank of its own, band b
// weighted by sqrt(bandGains[b]), summed, times the attenuation (SN3D W = 1), delayed by `delay` samples.
Signal ReferenceW(const Signal& input, std::size_t delay) {
  FilterBank4Bands bank(kRate, kFrames, kReverbBandCentres);
  Signal bands(kBands * kFrames);
  Signal out(input.size(), 0.0f);
  for (std::size_t start = 0; start + kFrames <= input.size(); start += kFrames) {
    bank.Process(input.data() + start, bands.data());
    for (std::size_t i = 0; i < kFrames && start + i + delay < out.size(); ++i) {
      double sum = 0.0;
      for (std::size_t b = 0; b < kBands; ++b) sum += std::sqrt(double(kBandGains[b])) * bands[b * kFrames + i];
      out[start + i + delay] = float(kAttenuation * sum);
    }
  }
  return out;
}

Signal Delayed(const Signal& input, std::size_t delay, float gain) {
  Signal out(input.size(), 0.0f);
  for (std::size_t i = delay; i < input.size(); ++i) out[i] = gain * input[i - delay];
  return out;
}

std::size_t FirstOnset(const Signal& signal) {
  const auto found =
      std::find_if(signal.begin(), signal.end(), [](float x) { return std::fabs(x) > kOnsetThreshold; });
  return static_cast<std::size_t>(found - signal.begin());
}

float Peak(const Signal& signal) {
  float peak = 0.0f;
  for (float x : signal) peak = std::max(peak, std::fabs(x));
  return peak;
}

float MaxDifference(const Signal& a, const Signal& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The largest difference from sample `from` on.
float MaxDifferenceFrom(const Signal& a, const Signal& b, std::size_t from) {
  float worst = 0.0f;
  for (std::size_t i = from; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

Signal Concatenated(std::initializer_list<const Signal*> parts) {
  Signal whole;
  for (const Signal* part : parts) whole.insert(whole.end(), part->begin(), part->end());
  return whole;
}

// Whether every block of kFrames samples carries sound: no block of a gap.
bool SoundInEveryBlock(const Signal& signal) {
  for (std::size_t start = 0; start + kFrames <= signal.size(); start += kFrames) {
    const Signal block(signal.begin() + start, signal.begin() + start + kFrames);
    if (Peak(block) <= kOnsetThreshold) return false;
  }
  return true;
}

bool AllEqual(const float* values, std::size_t n, float value) {
  return std::all_of(values, values + n, [value](float x) { return x == value; });
}

// The context's side of a source block: the setup it hands a processor, the path chains it shares with
// the room integrator, and its accumulation buffers (cleared or marked before each block).
class ContextRig {
 public:
  explicit ContextRig(std::size_t foaReverb = 0, float initialDistance = 0.0f)
      : mainBus(kMainChannels * kFrames), walls(kWalls, AlignedFloatVector(kFoaChannels * kFrames)),
        send(kFrames), delayed(kFrames) {
    setup.sampleRate = kRate;
    setup.framesPerBuffer = kFrames;
    setup.ambisonicOrder = kOrder;
    setup.foaReverb = foaReverb;
    setup.pathChain = MakeChain();
    if (foaReverb != 0) setup.wallPathChain = MakeChain();
    setup.initialDistance = initialDistance;
    setup.source = MakeSource();
    targets.mainBusInput = mainBus.data();
    targets.wallBuffers = &walls;
    targets.reverbSend = send.data();
    targets.delayedSourceBuffer = delayed.data();
  }
  ContextRig(const ContextRig&) = delete;
  ContextRig& operator=(const ContextRig&) = delete;

  void Publish(const std::vector<SpatialPathResponse>& paths) { PublishPathSet(*setup.pathChain, paths); }
  void PublishWalls(const std::vector<SpatialPathResponse>& paths) { PublishPathSet(*setup.wallPathChain, paths); }

  void Fill(float value) {
    std::fill(mainBus.begin(), mainBus.end(), value);
    for (AlignedFloatVector& wall : walls) std::fill(wall.begin(), wall.end(), value);
    std::fill(send.begin(), send.end(), value);
  }

  bool Untouched() const {
    bool wallsUntouched = true;
    for (const AlignedFloatVector& wall : walls) wallsUntouched &= AllEqual(wall.data(), wall.size(), kMarker);
    return wallsUntouched && AllEqual(mainBus.data(), mainBus.size(), kMarker) &&
           AllEqual(send.data(), send.size(), kMarker);
  }

  // Renders input block by block from zeroed buffers and keeps W of the main bus, W of wall 0 and the send.
  struct Outputs {
    Signal mainW, wallW, send;
  };
  Outputs Run(LowComplexityObjectProcessor& processor, const Signal& input) {
    Outputs out;
    for (std::size_t start = 0; start + kFrames <= input.size(); start += kFrames) {
      Fill(0.0f);
      processor.Render(input.data() + start, kFrames, kIdentity, targets);
      out.mainW.insert(out.mainW.end(), mainBus.begin(), mainBus.begin() + kFrames);
      out.wallW.insert(out.wallW.end(), walls[0].begin(), walls[0].begin() + kFrames);
      out.send.insert(out.send.end(), send.begin(), send.end());
    }
    return out;
  }

  inline static const Eigen::Matrix4f kIdentity = Eigen::Matrix4f::Identity();
  LowComplexityProcessorSetup setup;
  Signal mainBus;
  std::vector<AlignedFloatVector> walls;
  Signal send;
  Signal delayed;
  LowComplexityRenderTargets targets;
};

TEST(CountSourcePathsTest, CountsTheRecordsOfOneSource) {
  std::vector<SpatialPathResponse> records = SourcePaths(kSource, 1);
  const std::vector<SpatialPathResponse> other = SourcePaths(kOtherSource, 6);
  records.insert(records.end(), other.begin(), other.end());
  SpatialPathSwapChain chain(kPathSetsPerSlot, kPathSwapChainDepth);
  PublishPathSet(chain, records);
  chain.AcquireNewest();
  const SpatialPathSet& set = *chain.GetReadSlot();
  struct Case {
    int id;
    std::size_t expected;
  };
  const Case kCases[] = {{kSource, 2}, {kOtherSource, 7}, {kSource + 100, 0}, {-1, 0}};
  for (const Case& c : kCases) EXPECT_EQ(CountSourcePaths(set, c.id), c.expected) << "id " << c.id;
}

struct ConstructionCase {
  std::string name;
  std::uint32_t mode;
  std::size_t foaReverb;
  bool doppler;
  bool spatial;
  std::size_t bandLines;
  std::size_t mainSlots;  // 0: no encoder
  bool propagationDelay;
  std::size_t wallSlots;  // 0: no wall chain or encoder
};

const ConstructionCase kConstructionCases[] = {
    {"mode1", kNotSpatialised, 0, true, false, 0, 0, false, 0},
    {"mode1Foa", kNotSpatialised, 1, true, false, 0, 0, false, 0},
    {"mode0", kSpatialised, 0, false, true, 4, 7, false, 0},
    {"mode0Doppler", kSpatialised, 0, true, true, 4, 7, true, 0},
    {"mode0Foa", kSpatialised, 1, false, true, 4, 1, false, 6},
    {"mode0FoaDoppler", kSpatialised, 1, true, true, 4, 1, false, 6},
};

// Test names and failure messages name a case by its name.
void PrintTo(const ConstructionCase& c, std::ostream* out) { *out << c.name; }

class ConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionTest, BuildsExactlyTheMembersOfItsModeAndVariant) {
  const ConstructionCase& c = GetParam();
  ContextRig rig(c.foaReverb, kNear);
  const SourceConfig config = MakeConfig(c.mode, c.doppler);
  const LowComplexityObjectProcessor processor(rig.setup, kSource, config);

  EXPECT_EQ(processor.id, kSource);
  EXPECT_EQ(processor.source, rig.setup.source);
  EXPECT_EQ(processor.Mode(), c.mode);
  EXPECT_EQ(processor.GetSourceConfig().mode, c.mode);
  EXPECT_EQ(processor.GetSourceConfig().doppler, c.doppler);
  EXPECT_EQ(processor.HasSpatialMembers(), c.spatial);
  EXPECT_EQ(processor.GetFilterBank() != nullptr, c.spatial);
  EXPECT_EQ(processor.GetBandBuffer().size(), c.spatial ? kBands * kFrames : 0);
  EXPECT_EQ(processor.GetPathSwapChain(), c.spatial ? rig.setup.pathChain.get() : nullptr);

  ASSERT_EQ(processor.GetBandDelayLines().size(), c.bandLines);
  for (const MultiTapDelayLine& line : processor.GetBandDelayLines()) {
    // Before a room is known: the source's distance and 20 m of reflections, in samples.
    EXPECT_EQ(line.MaxDelay(), static_cast<std::uint32_t>(std::ceil((kNear + 20.0f) / 343.0f * kRate)));
    EXPECT_EQ(line.GetState(), kProcessingStateActive);
  }

  const EarlyReflectionEncoder* main = processor.GetEarlyReflectionEncoder();
  ASSERT_EQ(main != nullptr, c.mainSlots != 0);
  if (main != nullptr) {
    EXPECT_EQ(main->Slots().size(), c.mainSlots);
    EXPECT_EQ(main->NumChannels(), kMainChannels);
  }

  EXPECT_EQ(processor.HasPropagationDelay(), c.propagationDelay);
  const PropagationLine* propagation = processor.GetPropagationDelay();
  ASSERT_EQ(propagation != nullptr, c.propagationDelay);
  if (propagation != nullptr) {
    EXPECT_EQ(propagation->GetLength(), kPropagationLineLength);
    EXPECT_EQ(propagation->GetCurrentDelay(), float(kNearDelay));
    EXPECT_EQ(propagation->GetMode(), PropagationLine::kModeDelaying);
  }

  const EarlyReflectionEncoder* wall = processor.GetWallReflectionEncoder();
  EXPECT_EQ(processor.GetWallPathSwapChain(), c.wallSlots != 0 ? rig.setup.wallPathChain.get() : nullptr);
  ASSERT_EQ(wall != nullptr, c.wallSlots != 0);
  if (wall != nullptr) {
    EXPECT_EQ(wall->Slots().size(), c.wallSlots);
    EXPECT_EQ(wall->NumChannels(), kFoaChannels);
  }
}

INSTANTIATE_TEST_SUITE_P(Members, ConstructionTest, ::testing::ValuesIn(kConstructionCases),
                         [](const auto& info) { return info.param.name; });

// The object bank copies the setup into its creator thread and builds the processor there.
TEST(LowComplexityObjectProcessorTest, BuildsOnACreatorThreadFromACopiedSetup) {
  auto bank = std::make_shared<LockFreeThreadSafeObjectBank<LowComplexityObjectProcessor>>(4);
  std::shared_ptr<SpatialPathSwapChain> chain;
  std::shared_ptr<DirectiveSoundSource> source;
  {
    ContextRig rig(0, kNear);
    chain = rig.setup.pathChain;
    source = rig.setup.source;
    ASSERT_TRUE(bank->CreateObjectProcessorAsync(2, rig.setup, 2, MakeConfig(kSpatialised, true)));
  }
  bank->WaitForCreation(2);
  const auto processor = LockFreeThreadSafeObjectBank<LowComplexityObjectProcessor>::Get(bank, 2);
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(processor->id, 2);
  EXPECT_EQ(processor->GetPathSwapChain(), chain.get());
  EXPECT_EQ(processor->source, source);
  EXPECT_TRUE(processor->HasPropagationDelay());
}

struct DelayCase {
  std::string name;
  bool createdWithDoppler;
  bool switchedOff;  // Doppler switched off before the first block
  float distance;
  std::size_t expectedDelay;
};

const DelayCase kDelayCases[] = {
    {"near", true, false, kNear, kNearDelay},
    {"longestPath", true, false, kLongestPath, kLongestDelay},
    {"createdWithoutDoppler", false, false, kNear, 0},
    {"dopplerSwitchedOff", true, true, kNear, 0},
};

void PrintTo(const DelayCase& c, std::ostream* out) { *out << c.name; }

class DirectPathTest : public ::testing::TestWithParam<DelayCase> {};

// Delay and band weighting of one path; at 686 m the lines, grown by the update thread for that path,
// must hold two seconds. Without Doppler the direct sound is undelayed.
TEST_P(DirectPathTest, RendersIntoTheMainBusAtDistanceOverSpeedOfSound) {
  const DelayCase& c = GetParam();
  ContextRig rig;
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, c.createdWithDoppler));
  if (c.switchedOff) processor.StoreConfig(MakeConfig(kSpatialised, false), true);
  processor.FollowLongestPath(c.distance);
  rig.Publish(SourcePaths(kSource, 0, c.distance));

  const Signal input = TestInput(BlocksFor(c.expectedDelay, 4));
  const ContextRig::Outputs out = rig.Run(processor, input);
  const Signal expected = ReferenceW(input, c.expectedDelay);

  EXPECT_EQ(FirstOnset(out.mainW), c.expectedDelay);
  EXPECT_LE(MaxDifference(out.mainW, expected), kFloatRounding * Peak(expected));
  EXPECT_NEAR(Energy(out.mainW) / Energy(expected), 1.0, kEnergyTolerance);
  EXPECT_TRUE(AllEqual(out.send.data(), out.send.size(), 0.0f)) << "one path sends nothing";
}

INSTANTIATE_TEST_SUITE_P(Delays, DirectPathTest, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return info.param.name; });

// Lines grown by the update thread while the source plays are taken over between two blocks with their
// history: a path heard throughout goes on exactly as the whole stream delayed, and the new lines hold the
// longest path asked for.
TEST(LowComplexityObjectProcessorTest, LinesGrownUnderAPlayingSourceKeepItsHistory) {
  constexpr std::size_t kBlocksBefore = 6, kBlocksAfter = 6;
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  const std::uint32_t firstCapacity = processor.BuiltBandDelayCapacity();
  ASSERT_LT(firstCapacity, kLongestDelay);
  rig.Publish(SourcePaths(kSource, 0, kNear));
  const Signal before = TestInput(kBlocksBefore, 31);
  const Signal beforeOut = rig.Run(processor, before).mainW;
  processor.FollowLongestPath(kLongestPath);
  EXPECT_GE(processor.BuiltBandDelayCapacity(), kLongestDelay);
  const Signal after = TestInput(kBlocksAfter, 32);
  const Signal afterOut = rig.Run(processor, after).mainW;
  for (const MultiTapDelayLine& line : processor.GetBandDelayLines()) EXPECT_GE(line.MaxDelay(), kLongestDelay);

  const Signal expected = ReferenceW(Concatenated({&before, &after}), kNearDelay);
  EXPECT_LE(MaxDifference(Concatenated({&beforeOut, &afterOut}), expected), kFloatRounding * Peak(expected));
}

// The head matrix reaches the encoder: a path straight ahead, turned by a quarter turn to the left, is
// heard from the left (first-order SN3D: Y = W, X = 0); unturned, from the front (X = W, Y = 0).
TEST(LowComplexityObjectProcessorTest, TurnsPathsIntoTheHeadFrame) {
  constexpr std::size_t kY = 1, kX = 3;
  constexpr float kQuarterTurn = 1.5707964f;
  struct Case {
    Eigen::Matrix4f headFromWorld;
    float y, x;  // per unit of W
  };
  Eigen::Matrix4f turned = Eigen::Matrix4f::Identity();
  turned.topLeftCorner<3, 3>() = Eigen::AngleAxisf(kQuarterTurn, Eigen::Vector3f::UnitY()).toRotationMatrix();
  const Case kCases[] = {{Eigen::Matrix4f::Identity(), 0.0f, 1.0f}, {turned, 1.0f, 0.0f}};
  for (const Case& c : kCases) {
    ContextRig rig;
    LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, false));
    rig.Publish(SourcePaths(kSource, 0));
    const Signal input = TestInput(1);
    rig.Fill(0.0f);
    processor.Render(input.data(), kFrames, c.headFromWorld, rig.targets);
    const float* w = rig.mainBus.data();
    const float peak = Peak(Signal(w, w + kFrames));
    for (std::size_t i = 0; i < kFrames; ++i) {
      EXPECT_NEAR(rig.mainBus[kY * kFrames + i], c.y * w[i], kFloatRounding * peak);
      EXPECT_NEAR(rig.mainBus[kX * kFrames + i], c.x * w[i], kFloatRounding * peak);
    }
  }
}

struct SendCase {
  std::string name;
  int walls;  // −1: no paths; 0: the direct path alone; k: the direct path and k walls
  bool mainReceives;
  bool sends;
};

const SendCase kSendCases[] = {
    {"noPaths", -1, false, false},
    {"directOnly", 0, true, false},
    {"twoPaths", 1, true, true},
    {"sevenPaths", 6, true, true},
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class SendTest : public ::testing::TestWithParam<SendCase> {};

// Another source's seven paths share the set throughout: only this source's own records count.
TEST_P(SendTest, SendsTheBlockAtTheFirstRecordsLateGainFromTwoPathsOn) {
  const SendCase& c = GetParam();
  ContextRig rig;
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, false));
  std::vector<SpatialPathResponse> paths = SourcePaths(kSource, c.walls);
  const std::vector<SpatialPathResponse> other = SourcePaths(kOtherSource, 6);
  paths.insert(paths.end(), other.begin(), other.end());
  rig.Publish(paths);

  const Signal input = TestInput(3);
  for (std::size_t start = 0; start < input.size(); start += kFrames) {
    rig.Fill(kMarker);
    processor.Render(input.data() + start, kFrames, ContextRig::kIdentity, rig.targets);
    const bool mainTouched = !AllEqual(rig.mainBus.data(), rig.mainBus.size(), kMarker);
    EXPECT_EQ(mainTouched, c.mainReceives) << "block at " << start;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const float expected = kMarker + (c.sends ? kLateGain * input[start + i] : 0.0f);
      ASSERT_FLOAT_EQ(rig.send[i], expected) << "sample " << start + i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PathCounts, SendTest, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return info.param.name; });

// The send takes the block through the propagation delay (initial distance / 343 m/s) while Doppler is
// on, and the block itself from the first block after Doppler is switched off.
TEST(LowComplexityObjectProcessorTest, SendFollowsThePropagationDelayWhileDopplerIsOn) {
  constexpr std::size_t kDelayedBlocks = 4;
  constexpr float kSendGain = kLateGain;
  ContextRig rig(0, kCloser);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  rig.Publish(SourcePaths(kSource, 1));

  const Signal delayedInput = TestInput(kDelayedBlocks, 11);
  const ContextRig::Outputs delayed = rig.Run(processor, delayedInput);
  EXPECT_EQ(FirstOnset(delayed.send), kCloserDelay);
  EXPECT_LE(MaxDifference(delayed.send, Delayed(delayedInput, kCloserDelay, kSendGain)), kFloatRounding);

  processor.StoreConfig(MakeConfig(kSpatialised, false), true);
  const Signal direct = TestInput(2, 12);
  EXPECT_LE(MaxDifference(rig.Run(processor, direct).send, Delayed(direct, 0, kSendGain)), kFloatRounding);
  EXPECT_EQ(processor.GetPropagationDelay()->GetMode(), PropagationLine::kModePassThrough);
}

// Blocks without paths render nothing but are still split into the lines: a path that appears later
// reads the source as it played before, so once its fade-in is over it sounds exactly as the whole stream
// delayed, even where the delay reaches back before the path appeared.
TEST(LowComplexityObjectProcessorTest, BlocksWithoutPathsStillFillTheLines) {
  constexpr std::size_t kSilentBlocks = 20;
  constexpr float kFar = 4.0f * kNear;  // 3000 samples, longer than the fade-in
  constexpr std::size_t kFarDelay = 4 * kNearDelay;
  // The band weights are set at once, the channel gains rise from 0 at 1/2048 per sample.
  constexpr std::size_t kFadeInEnd = 2048;
  static_assert(kFadeInEnd < kFarDelay);
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  rig.Publish(SourcePaths(kOtherSource, 6));

  const Signal before = TestInput(kSilentBlocks, 21);
  for (std::size_t start = 0; start < before.size(); start += kFrames) {
    rig.Fill(kMarker);
    processor.Render(before.data() + start, kFrames, ContextRig::kIdentity, rig.targets);
    EXPECT_TRUE(rig.Untouched()) << "block at " << start;
  }

  rig.Publish(SourcePaths(kSource, 0, kFar));
  const Signal after = TestInput(BlocksFor(kFarDelay, 2), 22);
  const Signal out = rig.Run(processor, after).mainW;
  const Signal whole = Concatenated({&before, &after});
  const Signal delayed = ReferenceW(whole, kFarDelay);
  const Signal expected(delayed.begin() + static_cast<std::ptrdiff_t>(before.size()), delayed.end());
  EXPECT_GT(Peak(Signal(out.begin() + kFadeInEnd, out.begin() + kFarDelay)), kOnsetThreshold);
  EXPECT_LE(MaxDifferenceFrom(out, expected, kFadeInEnd), kFloatRounding * Peak(expected));
}

// A source that falls silent for longer than its lines hold, moves while silent and then plays again: its
// silent blocks go into the lines without the bank and its paths, reading lines silent throughout, only move
// their ramps on. It sounds as the same source does whose silence is noise far below rounding, which takes
// none of these shortcuts: the delays glide on through the silence, and gains that change in its last block
// are still ramping when the sound after it is heard.
TEST(LowComplexityObjectProcessorTest, ASilentSourceMovesOnAsOneThatPlaysWouldAndPlaysOnAfter) {
  constexpr std::size_t kSoundBlocks = 6;
  constexpr std::size_t kSilentBlocks = 20;  // before and after the move: each more than the lines hold
  constexpr float kInaudible = 1e-30f;
  const Signal sound = TestInput(kSoundBlocks, 31), again = TestInput(BlocksFor(kNearDelay, 4), 32);
  const auto quietBlocks = [](std::size_t blocks, bool exact) {
    Signal quiet = TestInput(blocks, 33);
    for (float& sample : quiet) sample = exact ? 0.0f : sample * kInaudible;
    return quiet;
  };
  std::vector<SpatialPathResponse> moved = SourcePaths(kSource, 2, 0.5f * kNear), fainter = moved;
  for (SpatialPathResponse& path : fainter) path.attenuation = 0.05f;

  Signal outputs[2];
  for (const bool exact : {true, false}) {
    ContextRig rig(0, kNear);
    LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
    ASSERT_LT(processor.BuiltBandDelayCapacity() + kFrames, (kSilentBlocks - 1) * kFrames);
    Signal& out = outputs[exact ? 0 : 1];
    const auto run = [&](const Signal& part) {
      const Signal w = rig.Run(processor, part).mainW;
      out.insert(out.end(), w.begin(), w.end());
    };
    rig.Publish(SourcePaths(kSource, 2));
    run(sound);
    run(quietBlocks(kSilentBlocks, exact));
    rig.Publish(moved);  // the delays glide from here on
    run(quietBlocks(kSilentBlocks - 1, exact));
    EXPECT_EQ(processor.GetBandDelayLines()[0].SilentThroughout(), exact);
    rig.Publish(fainter);  // and the gains ramp down from here
    run(quietBlocks(1, exact));
    run(again);
  }
  EXPECT_GT(Peak(Signal(outputs[0].end() - static_cast<std::ptrdiff_t>(kFrames), outputs[0].end())), kOnsetThreshold);
  EXPECT_LE(MaxDifferenceFrom(outputs[0], outputs[1], 0), kFloatRounding * Peak(outputs[1]));
}

struct FoaCase {
  std::string name;
  bool direct;  // the direct path in the first chain
};

void PrintTo(const FoaCase& c, std::ostream* out) { *out << c.name; }

class FirstOrderVariantTest : public ::testing::TestWithParam<FoaCase> {};

// Walls 0 and 3 reflect; the other wall buffers and (without a direct path) the main bus stay untouched.
// Without Doppler wall 0 carries the split bands its extra path (kCloser beyond the direct distance)
// behind the direct sound, also when it is the only path. The late send carries the block at the late
// gain of the source's first record, from the direct set or, without a direct path, from the walls'.
TEST_P(FirstOrderVariantTest, RendersWallsIntoTheirBuffersAndSendsAtTheLateGain) {
  const FoaCase& c = GetParam();
  constexpr std::size_t kReflectingWalls[] = {0, 3};
  constexpr std::size_t kBlocks = BlocksFor(kCloserDelay, 1);
  ContextRig rig(1);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, false));
  rig.Publish(c.direct ? SourcePaths(kSource, 0) : std::vector<SpatialPathResponse>{});
  std::vector<SpatialPathResponse> walls;
  for (std::size_t wall : kReflectingWalls) {
    walls.push_back(MakePath(kSource, int(wall), kNear + kCloser));
    walls.back().directDistance = kNear;
  }
  rig.PublishWalls(walls);

  const Signal input = TestInput(kBlocks);
  Signal wall0;
  Signal send;
  bool mainTouched = false;
  bool wallTouched[kWalls] = {};
  for (std::size_t start = 0; start < input.size(); start += kFrames) {
    rig.Fill(kMarker);
    processor.Render(input.data() + start, kFrames, ContextRig::kIdentity, rig.targets);
    mainTouched |= !AllEqual(rig.mainBus.data(), rig.mainBus.size(), kMarker);
    for (std::size_t i = 0; i < kFrames; ++i) send.push_back(rig.send[i] - kMarker);
    for (std::size_t wall = 0; wall < kWalls; ++wall) {
      wallTouched[wall] |= !AllEqual(rig.walls[wall].data(), rig.walls[wall].size(), kMarker);
    }
    for (std::size_t i = 0; i < kFrames; ++i) wall0.push_back(rig.walls[0][i] - kMarker);
  }

  EXPECT_EQ(mainTouched, c.direct);
  ASSERT_EQ(send.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(send[i], kLateGain * input[i], kFloatRounding) << i;
  for (std::size_t wall = 0; wall < kWalls; ++wall) {
    const bool reflects = std::count(std::begin(kReflectingWalls), std::end(kReflectingWalls), wall) != 0;
    EXPECT_EQ(wallTouched[wall], reflects) << "wall " << wall;
  }
  const Signal expected = ReferenceW(input, kCloserDelay);
  for (std::size_t i = 0; i < wall0.size(); ++i) {
    ASSERT_NEAR(wall0[i], expected[i], kFloatRounding * Peak(expected)) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FirstOrderVariantTest,
                         ::testing::Values(FoaCase{"directAndWalls", true}, FoaCase{"wallsOnly", false}),
                         [](const auto& info) { return info.param.name; });

// A processor built without spatial members renders nothing when its source is switched to mode 0.
TEST(LowComplexityObjectProcessorTest, SwitchedToSpatialWithoutMembersRendersNothing) {
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kNotSpatialised, true));
  processor.StoreConfig(MakeConfig(kSpatialised, true), true);
  EXPECT_EQ(processor.Mode(), kSpatialised);
  EXPECT_FALSE(processor.HasSpatialMembers());
  rig.Publish(SourcePaths(kSource, 6));
  const Signal input = TestInput(2);
  for (std::size_t start = 0; start < input.size(); start += kFrames) {
    rig.Fill(kMarker);
    processor.Render(input.data() + start, kFrames, ContextRig::kIdentity, rig.targets);
    EXPECT_TRUE(rig.Untouched());
  }
}

TEST(LowComplexityObjectProcessorTest, StoredRecordAndModeFollowStoreConfig) {
  ContextRig rig;
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, false));
  SourceConfig changed = MakeConfig(kNotSpatialised, true);
  changed.position[0] = 3.0f;
  changed.gain = 0.25f;
  processor.StoreConfig(changed, false);
  EXPECT_EQ(processor.Mode(), kNotSpatialised);
  EXPECT_TRUE(processor.HasSpatialMembers()) << "members stay as built";
  EXPECT_EQ(processor.GetSourceConfig().position[0], 3.0f);
  EXPECT_EQ(processor.GetSourceConfig().gain, 0.25f);
  EXPECT_TRUE(processor.GetSourceConfig().doppler);
}

// Longer blocks render their first block; shorter ones render and advance nothing.
TEST(LowComplexityObjectProcessorTest, RendersAtMostOneConfiguredBlock) {
  constexpr std::size_t kBlocks = 4;
  ContextRig rig(0, kCloser);
  LowComplexityObjectProcessor reference(rig.setup, kSource, MakeConfig(kSpatialised, true));
  LowComplexityObjectProcessor odd(rig.setup, kSource, MakeConfig(kSpatialised, true));
  rig.Publish(SourcePaths(kSource, 1));
  const Signal input = TestInput(kBlocks + 1);
  for (std::size_t start = 0; start + kFrames < input.size(); start += kFrames) {
    rig.Fill(kMarker);
    odd.Render(input.data() + start, kFrames / 2, ContextRig::kIdentity, rig.targets);
    EXPECT_TRUE(rig.Untouched());
    rig.Fill(0.0f);
    odd.Render(input.data() + start, 2 * kFrames, ContextRig::kIdentity, rig.targets);
    const Signal bus = rig.mainBus, send = rig.send;
    rig.Fill(0.0f);
    reference.Render(input.data() + start, kFrames, ContextRig::kIdentity, rig.targets);
    EXPECT_EQ(bus, rig.mainBus);
    EXPECT_EQ(send, rig.send);
  }
}

// Samples until a path's delay has glided across a change of `gap` samples and sounds exactly as for a
// source that always had it. The glide is planned afresh every block over 10240 samples, so each block
// closes kFrames / 10240 of the gap left, until its step would fall below 0.001 sample per sample, when it
// ends at that rate (the rise limit of half a sample per sample never binds for the delays here); a block
// more for the single-precision rounding of the glide's tens of thousands of steps.
std::size_t DelayGlideEnd(double gap) {
  constexpr double kGlideSamples = 10240.0, kSlowestStep = 0.001;
  std::size_t samples = 0;
  for (; gap / kGlideSamples >= kSlowestStep; samples += kFrames) gap -= gap * double(kFrames) / kGlideSamples;
  return samples + static_cast<std::size_t>(std::ceil(gap / kSlowestStep)) + 2 * kFrames;
}

// A processor built for a source already heard (sourceHeard) has lines without history: its paths glide
// their delays up from none instead of falling silent for the 750 samples sound takes to travel, and the
// send does not wait for its propagation delay either.
TEST(LowComplexityObjectProcessorTest, DopplerTakenOverFromAHeardSourceStartsWithoutAGap) {
  constexpr float kSendGain = kLateGain;
  constexpr std::size_t kWallDelay = 2 * kNearDelay;  // a reflection at twice the distance
  ContextRig rig(0, kCloser);
  rig.setup.sourceHeard = true;
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  processor.SetPropagationDistance(kCloser);  // the scene update's target: a 2048-sample glide from 0
  rig.Publish({MakePath(kSource, -1, kNear),
               MakePath(kSource, 0, 2.0f * kNear, kLaterRecordGain, kLaterRecordGain, kLaterRecordGain)});
  const std::size_t glideEnd = DelayGlideEnd(double(kWallDelay));
  const Signal input = TestInput(BlocksFor(glideEnd, 4));
  const ContextRig::Outputs out = rig.Run(processor, input);
  EXPECT_EQ(FirstOnset(out.mainW), 0u);
  EXPECT_TRUE(SoundInEveryBlock(out.mainW));
  Signal paths = ReferenceW(input, kNearDelay);
  const Signal wall = ReferenceW(input, kWallDelay);
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] += wall[i];
  EXPECT_LE(MaxDifferenceFrom(out.mainW, paths, glideEnd), kFloatRounding * Peak(paths));
  EXPECT_EQ(FirstOnset(out.send), 0u);
  const std::size_t sendGlideEnd = static_cast<std::size_t>(PropagationLine::kGlideSamples) + 1;
  EXPECT_LE(MaxDifferenceFrom(out.send, Delayed(input, kCloserDelay, kSendGain), sendGlideEnd), kFloatRounding);
}

// Doppler switched off and on again on one processor: the lines run on whatever the switch, and the direct
// path's delay glides from distance / c to none and back, so the stream never falls silent or replays what
// the lines held. Once each glide is done the path sounds undelayed, then at its delay again, exactly as
// the whole stream through the lines.
TEST(LowComplexityObjectProcessorTest, DopplerSwitchGlidesTheDelayBetweenDistanceAndNone) {
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  rig.Publish(SourcePaths(kSource, 0, kNear));
  const std::size_t glideEnd = DelayGlideEnd(double(kNearDelay));
  const Signal heard = TestInput(BlocksFor(kNearDelay, 2), 21);
  const Signal heardOut = rig.Run(processor, heard).mainW;
  processor.StoreConfig(MakeConfig(kSpatialised, false), true);
  const Signal undelayed = TestInput(BlocksFor(glideEnd, 2), 22);
  const Signal undelayedOut = rig.Run(processor, undelayed).mainW;
  processor.StoreConfig(MakeConfig(kSpatialised, true), true);
  const Signal again = TestInput(BlocksFor(glideEnd, 2), 23);
  const Signal againOut = rig.Run(processor, again).mainW;

  // References over the whole stream, so the band split's state runs on as the processor's does.
  const Signal whole = Concatenated({&heard, &undelayed, &again});
  const Signal out = Concatenated({&heardOut, &undelayedOut, &againOut});
  EXPECT_TRUE(SoundInEveryBlock(Signal(out.begin() + kNearDelay, out.end())));
  const Signal atOnce = ReferenceW(whole, 0);
  const Signal delayed = ReferenceW(whole, kNearDelay);
  const std::size_t offAt = heard.size(), onAt = heard.size() + undelayed.size();
  const auto worst = [&](const Signal& reference, std::size_t from, std::size_t to) {
    float difference = 0.0f;
    for (std::size_t i = from; i < to; ++i) difference = std::max(difference, std::fabs(out[i] - reference[i]));
    return difference;
  };
  EXPECT_LE(worst(delayed, 0, offAt), kFloatRounding * Peak(delayed));
  EXPECT_LE(worst(atOnce, offAt + glideEnd, onAt), kFloatRounding * Peak(atOnce));
  EXPECT_LE(worst(delayed, onAt + glideEnd, out.size()), kFloatRounding * Peak(delayed));
}

TEST(LowComplexityObjectProcessorTest, PropagationDistanceMovesTheTargetWithinTheLine) {
  struct Case {
    float metres;
    float expectedTarget;
  };
  const float kLongestUsable = float(kPropagationLineLength - 1);
  const Case kCases[] = {{kCloser, float(kCloserDelay)},
                         {kLongestPath, float(kLongestDelay)},
                         {5000.0f, kLongestUsable},
                         {-1.0f, 0.0f},
                         {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  for (const Case& c : kCases) {
    processor.SetPropagationDistance(c.metres);
    EXPECT_EQ(processor.GetPropagationDelay()->GetTargetDelay(), c.expectedTarget) << c.metres << " m";
  }

  LowComplexityObjectProcessor without(rig.setup, kSource, MakeConfig(kSpatialised, false));
  EXPECT_FALSE(without.HasPropagationDelay());
  without.SetPropagationDistance(kNear);
  EXPECT_EQ(without.GetPropagationDelay(), nullptr);
}

// Blocks staged by many processors and split side by side render exactly as each processor renders its
// own: ten sources (more than one batch), some with Doppler, one listed twice (split and rendered once), in
// one order into the same buffers, bit for bit, block after block. A staged block that no batch split is
// split alone when it renders.
TEST(LowComplexityObjectProcessorTest, StagedBlocksSplitInBatchesRenderAsEachAlone) {
  constexpr int kSources = 10;
  constexpr std::size_t kBlocks = 3;
  constexpr std::size_t kTwice = 3;  // listed a second time at the end
  ContextRig batchedRig, aloneRig;
  std::vector<std::shared_ptr<LowComplexityObjectProcessor>> batched, alone;
  std::vector<SpatialPathResponse> paths;
  std::vector<Signal> inputs;
  for (int id = 0; id < kSources; ++id) {
    const SourceConfig config = MakeConfig(kSpatialised, id % 3 == 0);
    batched.push_back(std::make_shared<LowComplexityObjectProcessor>(batchedRig.setup, id, config));
    alone.push_back(std::make_shared<LowComplexityObjectProcessor>(aloneRig.setup, id, config));
    const std::vector<SpatialPathResponse> own = SourcePaths(id, id % 7, kCloser + float(id));
    paths.insert(paths.end(), own.begin(), own.end());
    inputs.push_back(TestInput(kBlocks, static_cast<unsigned>(20 + id)));
  }
  batchedRig.Publish(paths);
  aloneRig.Publish(paths);
  std::vector<std::shared_ptr<LowComplexityObjectProcessor>> list = batched;
  list.push_back(batched[kTwice]);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    batchedRig.Fill(0.0f);
    aloneRig.Fill(0.0f);
    for (int id = 0; id < kSources; ++id) {
      ASSERT_TRUE(batched[id]->StageBlock(inputs[id].data() + b * kFrames, kFrames));
      alone[id]->Render(inputs[id].data() + b * kFrames, kFrames, ContextRig::kIdentity, aloneRig.targets);
    }
    // The last block splits one source alone, at its render.
    const std::size_t split = b + 1 == kBlocks ? list.size() - 2 : list.size();
    LowComplexityObjectProcessor::SplitStagedBlocks(list.data(), split);
    for (const auto& processor : list) processor->RenderStagedBlock(ContextRig::kIdentity, batchedRig.targets);
    for (const auto& processor : batched) EXPECT_FALSE(processor->HasStagedBlock());
    EXPECT_TRUE(std::equal(batchedRig.mainBus.begin(), batchedRig.mainBus.end(), aloneRig.mainBus.begin()))
        << "block " << b;
    EXPECT_TRUE(std::equal(batchedRig.send.begin(), batchedRig.send.end(), aloneRig.send.begin())) << "block " << b;
    EXPECT_GT(Peak(batchedRig.mainBus), kOnsetThreshold);
  }
  // Nothing staged: a block too short to render.
  EXPECT_FALSE(batched[0]->StageBlock(inputs[0].data(), kFrames - 1));
  EXPECT_FALSE(batched[0]->HasStagedBlock());
}

struct HeapCase {
  std::string name;
  std::size_t foaReverb;
};

void PrintTo(const HeapCase& c, std::ostream* out) { *out << c.name; }

class AudioThreadTest : public ::testing::TestWithParam<HeapCase> {};

// After a few blocks with the most paths a source gets, new publications, a Doppler switch and a moved
// propagation delay cost the audio thread no heap call and no lock.
TEST_P(AudioThreadTest, WarmedUpBlocksMakeNoHeapCall) {
  constexpr std::size_t kWarmUpBlocks = 3;
  constexpr std::size_t kCountedBlocks = 6;
  ContextRig rig(GetParam().foaReverb, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  const bool foa = GetParam().foaReverb != 0;
  std::vector<SpatialPathResponse> all = SourcePaths(kSource, 6);
  const auto publish = [&](float extra) {
    for (SpatialPathResponse& path : all) path.distance += extra;
    rig.Publish(foa ? std::vector<SpatialPathResponse>(all.begin(), all.begin() + 1) : all);
    if (foa) rig.PublishWalls(std::vector<SpatialPathResponse>(all.begin() + 1, all.end()));
  };
  publish(0.0f);
  const Signal input = TestInput(kWarmUpBlocks + kCountedBlocks);
  for (std::size_t b = 0; b < kWarmUpBlocks; ++b) {
    processor.Render(input.data() + b * kFrames, kFrames, ContextRig::kIdentity, rig.targets);
  }
  for (std::size_t b = kWarmUpBlocks; b < kWarmUpBlocks + kCountedBlocks; ++b) {
    publish(0.5f);
    processor.StoreConfig(MakeConfig(kSpatialised, b % 2 == 0), true);
    processor.SetPropagationDistance(kNear + float(b));
    rig.Fill(0.0f);
    testing::HeapCallCounter counter;
    processor.Render(input.data() + b * kFrames, kFrames, ContextRig::kIdentity, rig.targets);
    EXPECT_EQ(counter.Allocations(), 0u) << "block " << b;
    EXPECT_EQ(counter.LockAcquisitions(), 0u) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, AudioThreadTest,
                         ::testing::Values(HeapCase{"monoSend", 0}, HeapCase{"firstOrderWalls", 1}),
                         [](const auto& info) { return info.param.name; });

// The control thread switches Doppler and the update thread publishes paths, moves the propagation delay
// and grows the lines while the audio thread renders. A switch is taken up between blocks, so every line
// ends each block with its read position where its writer is (a switch between a block's write and its
// skip would leave them a block apart for good).
TEST(LowComplexityObjectProcessorStressTest, DopplerSwitchesKeepTheLinesAligned) {
  constexpr int kBlocks = 4000;
  ContextRig rig(0, kNear);
  LowComplexityObjectProcessor processor(rig.setup, kSource, MakeConfig(kSpatialised, true));
  std::atomic<bool> running{true};
  std::thread control([&] {
    for (bool on = false; running.load(); on = !on) processor.StoreConfig(MakeConfig(kSpatialised, on), true);
  });
  std::thread update([&] {
    for (int k = 0; running.load(); ++k) {
      rig.Publish(SourcePaths(kSource, k % 7 - 1));
      processor.SetPropagationDistance(kNear + float(k % 10));
      processor.FollowLongestPath(kNear + float(k % 700));
    }
  });
  const Signal input = TestInput(1);
  for (int b = 0; b < kBlocks; ++b) processor.Render(input.data(), kFrames, ContextRig::kIdentity, rig.targets);
  running.store(false);
  control.join();
  update.join();

  processor.StoreConfig(MakeConfig(kSpatialised, true), true);
  processor.Render(input.data(), kFrames, ContextRig::kIdentity, rig.targets);
  for (const MultiTapDelayLine& line : processor.GetBandDelayLines()) {
    EXPECT_EQ(line.GetState(), kProcessingStateActive);
    EXPECT_EQ(line.Ring().writeIndex, line.Ring().readIndex);
  }
}

}  // namespace
}  // namespace vantor
