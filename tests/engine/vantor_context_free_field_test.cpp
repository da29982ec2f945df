#include "engine/vantor_context_free_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambisonics/spherical_harmonics.h"
#include "dsp/delay_line.h"
#include "engine/audio_callback_manager.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "support/pcm16_wav_file.h"
#include "support/test_signals.h"

namespace {

using vantor::SourceConfig;
using vantor::SourcePropertyCode;
using vantor::VantorContextFreeField;

constexpr std::size_t kFrames = 128;
constexpr std::size_t kRate = 48000;
constexpr int kQualityOrder1 = 3;
constexpr int kQualityOrder2 = 4;
constexpr int kSettleBlocks = 4;
// The encoder's gains glide at 1/2048 per sample after their first value: a full unit within this many blocks.
constexpr int kGlideBlocks = 2048 / static_cast<int>(kFrames) + 1;
constexpr float kFloatRounding = 1e-6f;
constexpr float kEncodingTolerance = 1e-5f;
constexpr float kBedGain = 1.4142129f;
constexpr auto kBusBuildTimeout = std::chrono::seconds(30);

// Keeps the last decoder input that a stage-0 callback saw, per channel count.
struct Capture {
  std::vector<std::vector<float>> channels;
  std::vector<std::size_t> channelCounts;

  static void Record(float* const* data, std::uint64_t count, std::uint64_t frames, void* user) {
    auto* capture = static_cast<Capture*>(user);
    capture->channelCounts.push_back(count);
    capture->channels.assign(count, std::vector<float>(frames));
    for (std::size_t c = 0; c < count; ++c) std::copy_n(data[c], frames, capture->channels[c].begin());
  }
  // The last sample of a channel: every gain ramp has ended by then.
  float Last(std::size_t channel) const { return channels.at(channel).back(); }
};

class FreeFieldContextTest : public ::testing::Test {
 protected:
  void Build(int quality, std::uint64_t maxSources = vantor::MakeRenderingConfigFreeField(0, kFrames, kRate).maxSources) {
    auto config = vantor::MakeRenderingConfigFreeField(quality, kFrames, kRate);
    config.maxSources = maxSources;
    context_ = std::make_unique<VantorContextFreeField>(&config);
    ASSERT_EQ(0, context_->Initialize());
    int callbackId = -1;
    ASSERT_EQ(0, context_->RegisterAudioCallback(Capture::Record, vantor::kBusInputStage, &capture_, &callbackId));
    ASSERT_GE(callbackId, 0);
  }

  // A point source (size 0) at position, without distance attenuation unless the record says so.
  int AddPointSource(const std::array<float, 3>& position, std::int32_t attenuationMode = 0, std::uint32_t mode = 0) {
    SourceConfig record;
    std::copy(position.begin(), position.end(), record.position);
    record.size = 0.0f;
    record.attenuationMode = attenuationMode;
    record.mode = mode;
    int id = -1;
    EXPECT_EQ(0, context_->AddSource(&record, &id, false));
    return id;
  }

  void FeedAndRead(int id, float value, int blocks) {
    const std::vector<float> mono(kFrames, value);
    for (int block = 0; block < blocks; ++block) {
      ASSERT_EQ(0, context_->SubmitSourceBuffer(id, mono.data(), kFrames));
      Read();
    }
  }

  std::vector<float> Read() {
    std::vector<float> out(2 * kFrames);
    EXPECT_EQ(0, context_->GetInterleavedBinauralBuffer(out.data(), kFrames, false));
    return out;
  }

  int SubmitBed(const std::vector<std::vector<float>>& channels, int preset, int param) {
    std::vector<const float*> pointers;
    for (const auto& channel : channels) pointers.push_back(channel.data());
    return context_->SubmitPlanarPresetInputBuffer(pointers.data(), kFrames, preset, param, false);
  }

  // Beds of a new order are dropped until their bus has been built on its creator thread.
  void WaitForBus(int order) {
    const auto deadline = std::chrono::steady_clock::now() + kBusBuildTimeout;
    std::vector<std::vector<float>> bed((order + 1) * (order + 1), std::vector<float>(kFrames, 0.0f));
    for (;;) {
      capture_.channelCounts.clear();
      ASSERT_EQ(0, SubmitBed(bed, 1, order));
      Read();
      if (!capture_.channelCounts.empty()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::unique_ptr<VantorContextFreeField> context_;
  Capture capture_;

 public:
  void ReadBlock() { Read(); }
};

// A 16-bit SH-HRIR file of orders 1 and 2 (4 + 9 channels) whose every response is one impulse of
// height 0.5 at sample 0.
std::string WriteImpulseHrirFile() {
  constexpr std::uint16_t kChannels = 13;
  constexpr std::uint32_t kLength = 32;
  constexpr std::int16_t kHalf = 16384;
  std::vector<std::int16_t> samples(kLength * kChannels, 0);
  std::fill_n(samples.begin(), kChannels, kHalf);
  const std::string path = vantor::testing::UniqueTempPath("free_field_impulse_hrir.wav");
  vantor::testing::WritePcm16WavFile(path, kChannels, kRate, samples);
  return path;
}

float Energy(const std::vector<float>& samples) {
  float sum = 0.0f;
  for (float sample : samples) sum += sample * sample;
  return sum;
}

// First-order SN3D of a unit direction is (W, Y, Z, X) = (1, left, up, front) in the head's frame.
struct DirectionCase {
  std::array<float, 3> listenerFront;
  std::array<float, 3> source;
  std::array<float, 3> expectedYZX;
};

TEST_F(FreeFieldContextTest, SourcesAreEncodedRelativeToTheHead) {
  const DirectionCase kCases[] = {
      {{0, 0, 1}, {0, 0, 2}, {0, 0, 1}},
      {{0, 0, 1}, {3, 0, 0}, {1, 0, 0}},
      {{0, 0, 1}, {0, 2, 0}, {0, 1, 0}},
      {{0, 0, 1}, {0, 0, -1}, {0, 0, -1}},
      // The listener faces its left (+x): a source straight ahead in the world is on its right.
      {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}},
  };
  for (const DirectionCase& c : kCases) {
    Build(kQualityOrder1);
    const float up[3] = {0, 1, 0};
    ASSERT_EQ(0, context_->SetListenerOrientation(c.listenerFront.data(), up));
    FeedAndRead(AddPointSource(c.source), 1.0f, kSettleBlocks);
    ASSERT_EQ(4u, capture_.channels.size());
    EXPECT_NEAR(1.0f, capture_.Last(0), kEncodingTolerance);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(c.expectedYZX[axis], capture_.Last(axis + 1), kEncodingTolerance) << "axis " << axis;
    }
  }
}

// The default law: 1 up to the minimum distance (0.25 m), then 1/√(1 + x²) with x the distance beyond it.
TEST_F(FreeFieldContextTest, DirectPathFollowsTheAttenuationMode) {
  struct Case {
    std::int32_t attenuationMode;
    float distance;
    float expectedW;
  };
  const Case kCases[] = {
      {2, 1.25f, 1.0f / std::sqrt(2.0f)},
      {2, 2.0f, 1.0f / std::sqrt(1.0f + 1.75f * 1.75f)},
      {0, 1.25f, 1.0f},
      {1, 20.0f, 1.0f},
  };
  for (const Case& c : kCases) {
    Build(kQualityOrder1);
    FeedAndRead(AddPointSource({0, 0, c.distance}, c.attenuationMode), 1.0f, kSettleBlocks);
    EXPECT_NEAR(c.expectedW, capture_.Last(0), kEncodingTolerance) << "mode " << c.attenuationMode;
  }
}

float HalfGain(float, float, float) { return 0.5f; }

// A host law is only stored by its own code; applying mode 3 makes the source use it, and mode 3 with
// no law stored is refused while the record keeps the mode and the source keeps its law.
TEST_F(FreeFieldContextTest, HostDistanceLawTakesOverWhenModeThreeIsApplied) {
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 2});
  const std::uint32_t attenuationMode = vantor::ToMask(SourcePropertyCode::AttenuationMode);
  const std::uint32_t directLaw = vantor::ToMask(SourcePropertyCode::DirectAttenuation);
  const std::int32_t host = 3;
  EXPECT_EQ(-1005, context_->SetSourceProperty(id, &attenuationMode, &host));
  SourceConfig record;
  ASSERT_EQ(0, context_->GetSourceConfig(id, &record));
  EXPECT_EQ(3, record.attenuationMode);
  FeedAndRead(id, 1.0f, kSettleBlocks);
  EXPECT_NEAR(1.0f, capture_.Last(0), kEncodingTolerance);

  const vantor::AttenuationFunction law = HalfGain;
  ASSERT_EQ(0, context_->SetSourceProperty(id, &directLaw, &law));
  FeedAndRead(id, 1.0f, kSettleBlocks);
  EXPECT_NEAR(1.0f, capture_.Last(0), kEncodingTolerance) << "stored, not yet applied";
  ASSERT_EQ(0, context_->SetSourceProperty(id, &attenuationMode, &host));
  FeedAndRead(id, 1.0f, kGlideBlocks);
  EXPECT_NEAR(0.5f, capture_.Last(0), kEncodingTolerance);
}

// The stored record is replaced whole, so its mode takes effect even when the mask names only the gain.
TEST_F(FreeFieldContextTest, WholeRecordCarriesTheModeWhateverTheMask) {
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 2});
  SourceConfig record;
  ASSERT_EQ(0, context_->GetSourceConfig(id, &record));
  record.mode = 1;
  record.gain = 0.5f;
  record.position[0] = 9.0f;
  ASSERT_EQ(0, context_->SetSourceConfig(id, &record, vantor::ToMask(SourcePropertyCode::Gain)));
  const std::vector<float> mono(kFrames, 1.0f);
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, mono.data(), kFrames));
  const std::vector<float> out = Read();
  EXPECT_NEAR(0.71f * 0.5f, out[0], kFloatRounding);
  EXPECT_NEAR(0.71f * 0.5f, out[1], kFloatRounding);
  SourceConfig readBack;
  ASSERT_EQ(0, context_->GetSourceConfig(id, &readBack));
  EXPECT_EQ(9.0f, readBack.position[0]);
}

void Silence(float* const* channels, std::uint64_t count, std::uint64_t frames, void*) {
  for (std::uint64_t c = 0; c < count; ++c) std::fill_n(channels[c], frames, 0.0f);
}

// The stereo stage runs once per read, after everything is mixed; what it writes is what the host gets.
TEST_F(FreeFieldContextTest, StereoCallbackHasTheLastWord) {
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 2}, 0, 1);
  int callbackId = -1;
  ASSERT_EQ(0, context_->RegisterAudioCallback(Silence, vantor::kStereoOutputStage, nullptr, &callbackId));
  const std::vector<float> mono(kFrames, 1.0f);
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, mono.data(), kFrames));
  std::vector<float> out(2 * kFrames, 0.25f);
  ASSERT_EQ(0, context_->GetInterleavedBinauralBuffer(out.data(), kFrames, true));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float sample) { return sample == 0.25f; }));
}

TEST_F(FreeFieldContextTest, SourceSwitchedFromNonSpatialisedToSpatialisedIsEncoded) {
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 2}, 0, 1);
  FeedAndRead(id, 1.0f, 1);
  ASSERT_EQ(4u, capture_.channels.size());
  EXPECT_EQ(0.0f, Energy(capture_.channels[0])) << "a non-spatialised source is not encoded";
  const std::uint32_t mode = vantor::ToMask(SourcePropertyCode::Mode);
  const std::int32_t spatialised = 0;
  ASSERT_EQ(0, context_->SetSourceProperty(id, &mode, &spatialised));
  FeedAndRead(id, 1.0f, kSettleBlocks);
  ASSERT_EQ(4u, capture_.channels.size());
  EXPECT_NEAR(1.0f, capture_.Last(3), kEncodingTolerance);
}

// After the last input the bus still rings out for the length of its HRIR and is then skipped; input
// that returns later sounds exactly as it would in a bus that never had any, with no stale tail.
TEST_F(FreeFieldContextTest, SilentBusRingsOutAndLeavesNoStaleTail) {
  Build(kQualityOrder1);
  const auto fresh = std::make_unique<VantorContextFreeField>(context_->GetRenderingConfig());
  ASSERT_EQ(0, fresh->Initialize());
  constexpr unsigned kNoiseSeed = 7;
  std::vector<std::vector<float>> noise(4, std::vector<float>(kFrames, 0.0f));
  noise[0] = vantor::testing::UniformNoise(kFrames, kNoiseSeed);
  ASSERT_EQ(0, SubmitBed(noise, 1, 1));
  Read();
  EXPECT_GT(Energy(Read()), 0.0f) << "the tail of the last input";
  for (int block = 0; block < kSettleBlocks; ++block) Read();
  capture_.channelCounts.clear();
  EXPECT_EQ(0.0f, Energy(Read()));
  EXPECT_TRUE(capture_.channelCounts.empty()) << "a silent bus whose tail has ended is not decoded";

  std::vector<std::vector<float>> impulse(4, std::vector<float>(kFrames, 0.0f));
  impulse[0][3] = 1.0f;
  ASSERT_EQ(0, SubmitBed(impulse, 1, 1));
  const std::vector<float> returned = Read();
  std::vector<const float*> pointers;
  for (const auto& channel : impulse) pointers.push_back(channel.data());
  ASSERT_EQ(0, fresh->SubmitPlanarPresetInputBuffer(pointers.data(), kFrames, 1, 1, false));
  std::vector<float> expected(2 * kFrames);
  ASSERT_EQ(0, fresh->GetInterleavedBinauralBuffer(expected.data(), kFrames, false));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], returned[i], kFloatRounding) << i;
}

// A bed is turned by its own orientation first and then by the inverse of the listener's rotation.
TEST_F(FreeFieldContextTest, BedsTurnWithTheHeadAndTheBedOrientation) {
  struct Case {
    std::array<float, 3> listenerFront;
    std::array<float, 3> bedFront;
    std::array<float, 3> expectedYZX;
  };
  const Case kCases[] = {
      {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
      {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}},
      {{0, 0, 1}, {1, 0, 0}, {1, 0, 0}},
      {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}},
  };
  const float up[3] = {0, 1, 0};
  for (const Case& c : kCases) {
    Build(kQualityOrder1);
    ASSERT_EQ(0, context_->SetListenerOrientation(c.listenerFront.data(), up));
    ASSERT_EQ(0, context_->SetAmbisonicOrientation(c.bedFront.data(), up));
    // A plane wave from the bed's front: W = X = 1.
    std::vector<std::vector<float>> bed(4, std::vector<float>(kFrames, 0.0f));
    std::fill(bed[0].begin(), bed[0].end(), 1.0f);
    std::fill(bed[3].begin(), bed[3].end(), 1.0f);
    for (int block = 0; block < kSettleBlocks; ++block) {
      ASSERT_EQ(0, SubmitBed(bed, 1, 1));
      Read();
    }
    EXPECT_NEAR(kBedGain, capture_.Last(0), kEncodingTolerance);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(kBedGain * c.expectedYZX[axis], capture_.Last(axis + 1), kEncodingTolerance) << "axis " << axis;
    }
  }
}

// Input channel k of the hybrid set goes to one ACN with one gain; FuMa W, X, Y, Z go to ACN 0, 3, 1, 2.
TEST_F(FreeFieldContextTest, FixedLayoutsRouteEachChannel) {
  struct Route {
    int preset;
    int param;
    int channels;
    int input;
    std::size_t acn;
    float gain;
  };
  const Route kRoutes[] = {
      {4, 2, 10, 0, 0, 2.046228f},  {4, 2, 10, 1, 1, -2.0466509f}, {4, 2, 10, 2, 3, 2.0466509f},
      {4, 2, 10, 3, 2, 2.0466509f}, {4, 2, 10, 4, 8, -1.585331f},  {4, 2, 10, 5, 4, -1.585331f},
      {4, 2, 10, 6, 5, -1.585331f}, {4, 2, 10, 7, 7, 1.585331f},   {3, 1, 4, 0, 0, kBedGain},
      {3, 1, 4, 1, 3, 1.0f},        {3, 1, 4, 2, 1, 1.0f},         {3, 1, 4, 3, 2, 1.0f},
  };
  for (const Route& route : kRoutes) {
    Build(route.preset == 4 ? kQualityOrder2 : kQualityOrder1);
    std::vector<std::vector<float>> bed(route.channels, std::vector<float>(kFrames, 0.0f));
    std::fill(bed[route.input].begin(), bed[route.input].end(), 1.0f);
    ASSERT_EQ(0, SubmitBed(bed, route.preset, route.param));
    Read();
    for (std::size_t acn = 0; acn < capture_.channels.size(); ++acn) {
      const float expected = acn == route.acn ? route.gain : 0.0f;
      EXPECT_NEAR(expected, capture_.Last(acn), kFloatRounding) << "input " << route.input << " acn " << acn;
    }
  }
}

// Stage-0 callbacks run once per decoded bus, in increasing order; a bed of a new order is dropped
// until its bus is built.
TEST_F(FreeFieldContextTest, EachDecodedBusIsTappedInOrder) {
  Build(kQualityOrder2);
  WaitForBus(1);
  for (int block = 0; block < kSettleBlocks; ++block) Read();
  const int id = AddPointSource({0, 0, 1});
  const std::vector<float> mono(kFrames, 1.0f);
  const std::vector<std::vector<float>> bed(4, std::vector<float>(kFrames, 0.0f));
  capture_.channelCounts.clear();
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, mono.data(), kFrames));
  ASSERT_EQ(0, SubmitBed(bed, 1, 1));
  Read();
  EXPECT_EQ((std::vector<std::size_t>{4, 9}), capture_.channelCounts);
}

// A block shorter than the context's is padded with silence: nothing past the host's samples is read.
TEST_F(FreeFieldContextTest, ShortBlocksArePaddedWithSilence) {
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 1}, 0, 1);
  const std::vector<float> half(kFrames / 2, 1.0f);
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, half.data(), half.size()));
  const std::vector<float> out = Read();
  for (std::size_t i = 0; i < kFrames; ++i) {
    const float expected = i < kFrames / 2 ? 0.71f : 0.0f;
    EXPECT_NEAR(expected, out[2 * i], kFloatRounding) << i;
    EXPECT_NEAR(expected, out[2 * i + 1], kFloatRounding) << i;
  }
  EXPECT_EQ(-1005, context_->SubmitSourceBuffer(id, half.data(), kFrames + 1));
}

TEST_F(FreeFieldContextTest, SourceRecordsReachTheLiveSourceWhole) {
  Build(kQualityOrder1);
  SourceConfig record;
  record.position[2] = 3.0f;
  record.minDistance = 2.0f;
  record.maxDistance = 2.5f;
  record.size = 0.0f;
  int id = -1;
  ASSERT_EQ(0, context_->AddSource(&record, &id, false));
  FeedAndRead(id, 1.0f, kSettleBlocks);
  // 3 m lies beyond the maximum of 2.5 m: x = 2.5 − 2.
  EXPECT_NEAR(1.0f / std::sqrt(1.0f + 0.25f), capture_.Last(0), kEncodingTolerance);
  SourceConfig readBack;
  ASSERT_EQ(0, context_->GetSourceConfig(id, &readBack));
  EXPECT_EQ(2.0f, readBack.minDistance);
  EXPECT_EQ(2.5f, readBack.maxDistance);

  record.attenuationMode = 3;
  record.directAttenuation = nullptr;
  int refused = -7;
  EXPECT_EQ(-1005, context_->AddSource(&record, &refused, false));
  EXPECT_EQ(-7, refused);
}

// A record the source could not be built from is refused before anything exists: the id is not
// written, and the next source takes the id the refused one would have had.
TEST_F(FreeFieldContextTest, AddSourceRefusesRecordsItCannotBuildAndCreatesNothing) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    void (*spoil)(SourceConfig&);
  };
  const Case kCases[] = {
      {"position", [](SourceConfig& r) { r.position[1] = kNaN; }},
      {"front", [](SourceConfig& r) { r.front[2] = kInfinity; }},
      {"up", [](SourceConfig& r) { r.up[0] = -kInfinity; }},
      {"host law missing", [](SourceConfig& r) { r.attenuationMode = 3; }},
  };
  Build(kQualityOrder1);
  int id = -7;
  EXPECT_EQ(-1005, context_->AddSource(nullptr, &id, false));
  for (const Case& c : kCases) {
    for (const bool async : {false, true}) {
      SourceConfig record;
      c.spoil(record);
      EXPECT_EQ(-1005, context_->AddSource(&record, &id, async)) << c.name;
      EXPECT_EQ(-7, id) << c.name;
    }
  }
  EXPECT_EQ(0, AddPointSource({0, 0, 1}));
}

// A pose the source could not take is refused whole, by property and by record, and the live source
// keeps facing the listener: with half a cardioid, a front that reached it would make the gain NaN.
TEST_F(FreeFieldContextTest, NonFiniteDirectionsAreRefusedAndChangeNothing) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  Build(kQualityOrder1);
  SourceConfig record;
  record.position[2] = 2.0f;
  record.front[2] = -1.0f;
  record.size = 0.0f;
  record.attenuationMode = 0;
  record.directivityAlpha = 0.5f;
  int id = -1;
  ASSERT_EQ(0, context_->AddSource(&record, &id, false));

  const std::uint32_t orientation = vantor::ToMask(SourcePropertyCode::Orientation);
  const float badFront[6] = {kNaN, 0, 1, 0, 1, 0};
  const float badUp[6] = {0, 0, 1, 0, kNaN, 0};
  EXPECT_EQ(-1005, context_->SetSourceProperty(id, &orientation, badFront));
  EXPECT_EQ(-1005, context_->SetSourceProperty(id, &orientation, badUp));
  SourceConfig spoiled = record;
  spoiled.front[0] = kNaN;
  spoiled.gain = 0.5f;
  EXPECT_EQ(-1005, context_->SetSourceConfig(id, &spoiled, orientation | vantor::ToMask(SourcePropertyCode::Gain)));
  // The position alone rebuilds the pose from the record's front and up as well.
  EXPECT_EQ(-1005, context_->SetSourceConfig(id, &spoiled, vantor::ToMask(SourcePropertyCode::Position)));

  SourceConfig readBack;
  ASSERT_EQ(0, context_->GetSourceConfig(id, &readBack));
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(record.front[axis], readBack.front[axis]) << axis;
    EXPECT_EQ(record.up[axis], readBack.up[axis]) << axis;
  }
  EXPECT_EQ(record.gain, readBack.gain);
  FeedAndRead(id, 1.0f, kSettleBlocks);
  EXPECT_NEAR(1.0f, capture_.Last(0), kEncodingTolerance);
}

// A submission of no samples changes nothing: a twin context that never gets them renders the same
// blocks, with Doppler's delay line and the gain glides of a moving source included.
TEST_F(FreeFieldContextTest, SubmittingNoSamplesRendersNothing) {
  constexpr unsigned kNoiseSeed = 11;
  constexpr int kBlocks = 12;
  Build(kQualityOrder1);
  VantorContextFreeField twin(context_->GetRenderingConfig());
  ASSERT_EQ(0, twin.Initialize());
  SourceConfig record;
  record.position[2] = 3.0f;
  record.doppler = true;
  int id = -1;
  int twinId = -1;
  ASSERT_EQ(0, context_->AddSource(&record, &id, false));
  ASSERT_EQ(0, twin.AddSource(&record, &twinId, false));
  const std::vector<float> noise = vantor::testing::UniformNoise(kFrames, kNoiseSeed);
  const std::uint32_t position = vantor::ToMask(SourcePropertyCode::Position);
  for (int block = 0; block < kBlocks; ++block) {
    const float moved[3] = {0.25f * static_cast<float>(block), 0.0f, 3.0f};
    ASSERT_EQ(0, context_->SetSourceProperty(id, &position, moved));
    ASSERT_EQ(0, twin.SetSourceProperty(twinId, &position, moved));
    EXPECT_EQ(0, context_->SubmitSourceBuffer(id, noise.data(), 0));
    ASSERT_EQ(0, context_->SubmitSourceBuffer(id, noise.data(), kFrames));
    ASSERT_EQ(0, twin.SubmitSourceBuffer(twinId, noise.data(), kFrames));
    const std::vector<float> out = Read();
    std::vector<float> expected(2 * kFrames);
    ASSERT_EQ(0, twin.GetInterleavedBinauralBuffer(expected.data(), kFrames, false));
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(expected[i], out[i], kFloatRounding) << block << ", " << i;
  }
}

// A context keeps the HRIR file it was given: a bus it builds later loads that file even when another
// context was created in between, and the other context keeps the built-in set.
TEST_F(FreeFieldContextTest, EachContextKeepsItsOwnHrirFile) {
  constexpr float kHrirTolerance = 1e-4f;
  constexpr std::size_t kImpulseAt = 3;
  const std::string path = WriteImpulseHrirFile();
  Build(kQualityOrder1);
  ASSERT_EQ(0, context_->LoadHrir(path.c_str(), true));
  const auto config = vantor::MakeRenderingConfigFreeField(kQualityOrder1, kFrames, kRate);
  VantorContextFreeField other(&config);
  ASSERT_EQ(0, other.Initialize());
  WaitForBus(2);
  for (int block = 0; block < kSettleBlocks; ++block) Read();

  // W alone, an impulse: both ears get the bed gain times the impulse response's 0.5.
  std::vector<std::vector<float>> bed(9, std::vector<float>(kFrames, 0.0f));
  bed[0][kImpulseAt] = 1.0f;
  ASSERT_EQ(0, SubmitBed(bed, 1, 2));
  const std::vector<float> out = Read();
  EXPECT_NEAR(0.5f * kBedGain, out[2 * kImpulseAt], kHrirTolerance);
  EXPECT_NEAR(0.5f * kBedGain, out[2 * kImpulseAt + 1], kHrirTolerance);
  EXPECT_NEAR(0.0f, out[2 * (kImpulseAt + 1)], kHrirTolerance);

  std::vector<const float*> pointers = {bed[0].data(), bed[1].data(), bed[2].data(), bed[3].data()};
  ASSERT_EQ(0, other.SubmitPlanarPresetInputBuffer(pointers.data(), kFrames, 1, 1, false));
  std::vector<float> builtIn(2 * kFrames);
  ASSERT_EQ(0, other.GetInterleavedBinauralBuffer(builtIn.data(), kFrames, false));
  EXPECT_GT(std::fabs(builtIn[2 * kImpulseAt] - 0.5f * kBedGain), kHrirTolerance) << "the other context kept the built-in set";
}

// A file loaded as not yet scaled has channel c of degree l lifted by sqrt(2l + 1). A bus built later
// for a new bed order reads the file the same way: an impulse into one channel comes back with that
// gain in the left ear, and negated in the right ear for the channels of negative m.
TEST_F(FreeFieldContextTest, LaterBusesReadTheHrirFileAsTheFirstLoadDid) {
  constexpr float kHrirTolerance = 1e-4f;
  constexpr std::size_t kImpulseAt = 3;
  constexpr float kImpulseHeight = 16384.0f / 32767.0f;
  struct Case {
    std::size_t acn;
    float degreeGain;
    float rightSign;
  };
  const Case kCases[] = {
      {0, 1.0f, 1.0f}, {1, std::sqrt(3.0f), -1.0f}, {4, std::sqrt(5.0f), -1.0f}, {6, std::sqrt(5.0f), 1.0f}};
  const std::string path = WriteImpulseHrirFile();
  Build(kQualityOrder1);
  ASSERT_EQ(0, context_->LoadHrir(path.c_str(), false));
  WaitForBus(2);
  for (int block = 0; block < kSettleBlocks; ++block) Read();
  for (const Case& c : kCases) {
    std::vector<std::vector<float>> bed(9, std::vector<float>(kFrames, 0.0f));
    bed[c.acn][kImpulseAt] = 1.0f;
    ASSERT_EQ(0, SubmitBed(bed, 1, 2));
    const std::vector<float> out = Read();
    const float expected = kBedGain * kImpulseHeight * c.degreeGain;
    EXPECT_NEAR(expected, out[2 * kImpulseAt], kHrirTolerance) << "acn " << c.acn;
    EXPECT_NEAR(c.rightSign * expected, out[2 * kImpulseAt + 1], kHrirTolerance) << "acn " << c.acn;
    EXPECT_NEAR(0.0f, out[2 * (kImpulseAt + 1)], kHrirTolerance) << "acn " << c.acn;
  }
}

// A bus whose creator thread is still running when the file is loaded ends up with the file too.
TEST_F(FreeFieldContextTest, ABusStillBeingBuiltGetsTheLoadedHrirFile) {
  constexpr float kHrirTolerance = 1e-4f;
  constexpr std::size_t kImpulseAt = 3;
  const std::string path = WriteImpulseHrirFile();
  Build(kQualityOrder1);
  std::vector<std::vector<float>> bed(9, std::vector<float>(kFrames, 0.0f));
  ASSERT_EQ(0, SubmitBed(bed, 1, 2));
  ASSERT_EQ(0, context_->LoadHrir(path.c_str(), true));
  WaitForBus(2);
  for (int block = 0; block < kSettleBlocks; ++block) Read();
  bed[0][kImpulseAt] = 1.0f;
  ASSERT_EQ(0, SubmitBed(bed, 1, 2));
  const std::vector<float> out = Read();
  EXPECT_NEAR(0.5f * kBedGain, out[2 * kImpulseAt], kHrirTolerance);
  EXPECT_NEAR(0.5f * kBedGain, out[2 * kImpulseAt + 1], kHrirTolerance);
}

// A gain that is not finite silences its source, whether or not the source is spatialised: the other
// sources of the block still come through alone, and the output stays finite.
TEST_F(FreeFieldContextTest, NonFiniteGainsSilenceOnlyTheirOwnSource) {
  constexpr float kNonSpatialisedGain = 0.71f;
  const float kBadGains[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
  const std::uint32_t gainCode = vantor::ToMask(SourcePropertyCode::Gain);
  Build(kQualityOrder1);
  const int clean = AddPointSource({0, 0, 2}, 0, 1);
  const std::vector<float> mono(kFrames, 1.0f);
  for (const float bad : kBadGains) {
    for (const std::uint32_t mode : {0u, 1u}) {
      const int spoilt = AddPointSource({1, 0, 2}, 0, mode);
      ASSERT_EQ(0, context_->SetSourceProperty(spoilt, &gainCode, &bad));
      ASSERT_EQ(0, context_->SubmitSourceBuffer(clean, mono.data(), kFrames));
      ASSERT_EQ(0, context_->SubmitSourceBuffer(spoilt, mono.data(), kFrames));
      const std::vector<float> out = Read();
      for (const float sample : out) {
        ASSERT_NEAR(kNonSpatialisedGain, sample, kFloatRounding) << bad << " mode " << mode;
      }
      ASSERT_EQ(0, context_->RemoveSource(spoilt, false));
    }
  }
}

// The listener turns to its left (+x) in the middle of a block: every source and bed of that block is
// still heard from the pose the block started with, and the next block hears from the new one.
TEST_F(FreeFieldContextTest, OneBlockHearsEverythingFromOneListenerPose) {
  const float up[3] = {0, 1, 0};
  const float left[3] = {1, 0, 0};
  const std::vector<float> ones(kFrames, 1.0f);
  std::vector<std::vector<float>> bed(4, std::vector<float>(kFrames, 0.0f));  // a plane wave from the front
  std::fill(bed[0].begin(), bed[0].end(), 1.0f);
  std::fill(bed[3].begin(), bed[3].end(), 1.0f);
  Build(kQualityOrder1);
  const int first = AddPointSource({0, 0, 2});
  const int second = AddPointSource({0, 0, 2});
  ASSERT_EQ(0, context_->SubmitSourceBuffer(first, ones.data(), kFrames));
  ASSERT_EQ(0, context_->SetListenerOrientation(left, up));
  ASSERT_EQ(0, context_->SubmitSourceBuffer(second, ones.data(), kFrames));
  ASSERT_EQ(0, SubmitBed(bed, 1, 1));
  Read();
  // Both sources and the bed straight ahead: W = X, nothing to the side.
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(2.0f + kBedGain, capture_.channels[0][i], kEncodingTolerance) << i;
    ASSERT_NEAR(2.0f + kBedGain, capture_.channels[3][i], kEncodingTolerance) << i;
    ASSERT_NEAR(0.0f, capture_.channels[1][i], kEncodingTolerance) << i;
  }
  // The next block takes the turned pose: the sources' Y gains start their glide toward the right.
  ASSERT_EQ(0, context_->SubmitSourceBuffer(first, ones.data(), kFrames));
  ASSERT_EQ(0, context_->SubmitSourceBuffer(second, ones.data(), kFrames));
  Read();
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(-2.0f * static_cast<float>(i) / 2048.0f, capture_.channels[1][i], kEncodingTolerance) << i;
  }
}

// A source moved between its two submissions of one block keeps the position the block first read.
TEST_F(FreeFieldContextTest, OneBlockHearsASourceFromOnePose) {
  const std::uint32_t positionCode = vantor::ToMask(SourcePropertyCode::Position);
  const std::vector<float> ones(kFrames, 1.0f);
  const float leftOfTheHead[3] = {2, 0, 0};
  Build(kQualityOrder1);
  const int id = AddPointSource({0, 0, 2});
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, ones.data(), kFrames));
  ASSERT_EQ(0, context_->SetSourceProperty(id, &positionCode, leftOfTheHead));
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, ones.data(), kFrames));
  Read();
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(2.0f, capture_.channels[3][i], kEncodingTolerance) << i;
    ASSERT_NEAR(0.0f, capture_.channels[1][i], kEncodingTolerance) << i;
  }
  // The next block reads the new position: Y glides up from 0 at 1/2048 per sample.
  ASSERT_EQ(0, context_->SubmitSourceBuffer(id, ones.data(), kFrames));
  Read();
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(static_cast<float>(i) / 2048.0f, capture_.channels[1][i], kEncodingTolerance) << i;
  }
}

// A source's encode as a host expects it, summed in double precision: the SN3D gains of its direction,
// each channel's gain moving toward gain × coefficient at 1/2048 per sample (the first block jumps; a ramp
// lands on its target where its step count ends), and with Doppler the block read through a delay line
// set to distance / 343 s every block (a source's first block starts at that delay, a switch-on under a
// playing source at 0, rising no faster than half a sample per sample while the line fills). The listener stays at the origin, facing front, so the direction is the
// position; gains and step counts are formed in single precision as the engine forms them, so that a
// count never differs by one.
class ReferenceSource {
 public:
  static constexpr float kRiseWhileFilling = 1024.0f;  // half of the line's 2048-sample glide

  explicit ReferenceSource(int order)
      : order_(order), channels_((order + 1) * (order + 1)), current_(channels_), coefficients_(64) {}

  void SetDoppler(bool on) {
    if (on && !doppler_) {
      if (!line_) line_ = std::make_unique<vantor::DelayLine<float, float>>(static_cast<float>(kRate), 0.0f);
      lineFresh_ = true;
    }
    doppler_ = on;
  }

  void Add(const std::vector<float>& in, const std::array<float, 3>& d, float gain, std::vector<std::vector<double>>& bus) {
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    std::vector<float> signal = in;
    if (doppler_) {
      const float delay = length / 343.0f * static_cast<float>(kRate);
      if (lineFresh_) {
        line_->Restart(playing_ ? 0.0f : delay);
        history_ = playing_ ? 0 : line_->GetLength();
      }
      lineFresh_ = false;
      // A line started under a playing source holds nothing from before: its delay may rise by at most
      // half a glide per block until it holds a line's length of signal.
      float target = delay;
      if (history_ < line_->GetLength()) {
        target = std::min(delay, line_->GetCurrentDelay() + kRiseWhileFilling);
        history_ += std::min(static_cast<std::int32_t>(in.size()), line_->GetLength() - history_);
      }
      line_->SetDelay(target);
      line_->Process(in.data(), signal.data(), static_cast<std::int32_t>(in.size()));
    }
    vantor::ComputeSphericalHarmonics(order_, d[2] / length, d[0] / length, d[1] / length, coefficients_.data(), 0.0f,
                                      true, true);
    constexpr float kStep = 1.0f / 2048.0f;
    for (int c = 0; c < channels_; ++c) {
      const float target = coefficients_[c] * gain;
      const float start = playing_ ? current_[c] : target;
      const auto steps = static_cast<std::int32_t>(std::fabs(target - start) / kStep);
      const std::int32_t count = std::min(steps, static_cast<std::int32_t>(in.size()));
      const float step = target > start ? kStep : -kStep;
      for (std::size_t i = 0; i < in.size(); ++i) {
        const double g = static_cast<std::int32_t>(i) < count ? start + static_cast<double>(i) * step : target;
        bus[c][i] += g * signal[i];
      }
      current_[c] = count == steps ? target : start + static_cast<float>(count) * step;
    }
    playing_ = true;
  }

 private:
  int order_;
  int channels_;
  std::vector<float> current_;
  std::vector<float> coefficients_;
  std::unique_ptr<vantor::DelayLine<float, float>> line_;
  bool doppler_ = false;
  bool lineFresh_ = false;
  std::int32_t history_ = 0;
  bool playing_ = false;
};

// One source's life in a run of blocks.
struct SourcePlan {
  int addAt;
  int removeAt;        // never when beyond the run
  bool dopplerAtBirth;
  int dopplerOnAt;     // switched on under the playing source (never when beyond the run)
  int dopplerOffAt;
  float radius;
  float gain;
  int submitsPerBlock;
};

constexpr int kPlanBlocks = 14;
constexpr int kNever = 1000;
// Double sums of a few sources, against single-precision ramps, products and tile sums.
constexpr float kTiledTolerance = 1e-5f;
// Angle steps per block: a source at rest (no ramp), ramps of a few samples, ramps within the block and
// ramps that last beyond it.
constexpr float kAngleSteps[] = {0.0f, 0.004f, 0.04f, 0.6f};

// Every source's position, Doppler and submissions as the plans say, block after block; the main bus
// that the stage-0 callback sees must equal the sum of the reference encodes.
void RunPlans(FreeFieldContextTest& test, VantorContextFreeField& context, const Capture& capture, int order,
              const std::vector<SourcePlan>& plans) {
  struct Live {
    int id = -1;
    float angle = 0.0f;
    std::unique_ptr<ReferenceSource> reference;
  };
  std::vector<Live> live(plans.size());
  const std::uint32_t positionCode = vantor::ToMask(SourcePropertyCode::Position);
  const std::uint32_t dopplerCode = vantor::ToMask(SourcePropertyCode::Doppler);
  const int channels = (order + 1) * (order + 1);
  for (int block = 0; block < kPlanBlocks; ++block) {
    std::vector<std::vector<double>> expected(channels, std::vector<double>(kFrames, 0.0));
    for (std::size_t k = 0; k < plans.size(); ++k) {
      const SourcePlan& plan = plans[k];
      Live& source = live[k];
      source.angle += kAngleSteps[(block + k) % std::size(kAngleSteps)];
      const std::array<float, 3> position = {plan.radius * std::sin(source.angle), 0.2f * static_cast<float>(k),
                                             plan.radius * std::cos(source.angle)};
      if (block == plan.addAt) {
        SourceConfig record;
        std::copy(position.begin(), position.end(), record.position);
        record.size = 0.0f;
        record.attenuationMode = 0;
        record.gain = plan.gain;
        record.doppler = plan.dopplerAtBirth;
        ASSERT_EQ(0, context.AddSource(&record, &source.id, false));
        source.reference = std::make_unique<ReferenceSource>(order);
        source.reference->SetDoppler(plan.dopplerAtBirth);
      }
      if (block == plan.removeAt) {
        ASSERT_EQ(0, context.RemoveSource(source.id, false));
        source.reference.reset();
      }
      if (!source.reference) continue;
      for (const auto& [at, on] : {std::pair{plan.dopplerOnAt, true}, std::pair{plan.dopplerOffAt, false}}) {
        if (block != at) continue;
        const bool value = on;
        ASSERT_EQ(0, context.SetSourceProperty(source.id, &dopplerCode, &value));
        source.reference->SetDoppler(on);
      }
      ASSERT_EQ(0, context.SetSourceProperty(source.id, &positionCode, position.data()));
      const std::vector<float> mono = vantor::testing::UniformNoise(kFrames, static_cast<unsigned>(16 * block + k));
      for (int submit = 0; submit < plan.submitsPerBlock; ++submit) {
        ASSERT_EQ(0, context.SubmitSourceBuffer(source.id, mono.data(), kFrames));
        source.reference->Add(mono, position, plan.gain, expected);
      }
    }
    test.ReadBlock();
    ASSERT_EQ(capture.channels.size(), static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_NEAR(capture.channels[c][i], expected[c][i], kTiledTolerance)
            << "order " << order << " block " << block << " channel " << c << " frame " << i;
      }
    }
  }
}

// Sources added and removed mid-run, Doppler from birth and switched on and off under a playing source,
// two submissions of one source in a block, at every order.
TEST_F(FreeFieldContextTest, MainBusHoldsEverySourcesEncodeInEveryBlock) {
  const std::vector<SourcePlan> plans = {
      {0, 8, false, kNever, kNever, 2.0f, 0.9f, 1},  {0, kNever, true, kNever, kNever, 5.0f, 0.7f, 1},
      {0, kNever, false, 3, 9, 3.0f, 1.0f, 2},       {4, kNever, true, kNever, 11, 1.5f, 0.6f, 1},
      {10, kNever, false, kNever, kNever, 4.0f, 0.8f, 1},  {1, kNever, false, 2, kNever, 40.0f, 1.0f, 1},
  };
  for (int order = 1; order <= 7; ++order) {
    Build(order + 2);
    RunPlans(*this, *context_, capture_, order, plans);
  }
}

// Only two sources fit, and both are submitted twice a block: the submissions that find no room in the
// stage are encoded straight into the bus, and nothing is lost.
TEST_F(FreeFieldContextTest, SubmissionsBeyondTheStageAreEncodedStraightIntoTheBus) {
  const std::vector<SourcePlan> plans = {
      {0, kNever, true, kNever, kNever, 2.5f, 0.9f, 2},
      {0, kNever, false, 5, kNever, 4.0f, 0.5f, 2},
  };
  for (int order : {1, 4}) {
    Build(order + 2, 2);
    RunPlans(*this, *context_, capture_, order, plans);
  }
}

TEST_F(FreeFieldContextTest, OperationsNeedInitialiseOnce) {
  const auto config = vantor::MakeRenderingConfigFreeField(kQualityOrder1, kFrames, kRate);
  VantorContextFreeField context(&config);
  const float vector[3] = {0, 0, 1};
  std::vector<float> out(2 * kFrames);
  SourceConfig record;
  EXPECT_EQ(-1, context.AddSource(&record, nullptr, false));
  EXPECT_EQ(-1, context.SetListenerPosition(vector));
  // The bed orientation is stored from construction on; it holds after Initialize.
  EXPECT_EQ(0, context.SetAmbisonicOrientation(vector, vector));
  EXPECT_EQ(-1, context.GetInterleavedBinauralBuffer(out.data(), kFrames, false));
  EXPECT_EQ(-1, context.LoadHrir("missing.wav", true));
  EXPECT_EQ("FreeField", context.GetName());
  EXPECT_EQ(0, context.Initialize());
  EXPECT_EQ(-1, context.Initialize());
  EXPECT_EQ(-1, context.LoadHrir(nullptr, true));
  EXPECT_EQ(-1, context.LoadHrir("", true));
  EXPECT_EQ(-1010, context.CommitScene());

  vantor::RenderingConfigFreeField wrongMode = config;
  wrongMode.mode = 2;
  VantorContextFreeField refused(&wrongMode);
  EXPECT_EQ(nullptr, refused.GetRenderingConfig());
  EXPECT_EQ(-1, refused.Initialize());
}

}  // namespace
