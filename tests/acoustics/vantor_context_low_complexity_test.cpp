// Behaviour of the environmental-acoustics context through its own operations: the late reverberation
// of a fitted room against Eyring's formula, the first-order variant's split of each wall into a specular
// and a diffuse share, the weakening of the direct path by the walls between source and listener, a host
// law that throws inside a scene update, and the meshes' materials. The sound is observed where the
// host can observe it: the stage-0 callbacks (each bus's ambisonic block before decoding) and the
// binaural output.
#include "acoustics/vantor_context_low_complexity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/air_absorption.h"
#include "acoustics/material.h"
#include "acoustics/scene.h"
#include "dsp/iir_filter.h"
#include "engine/error_code.h"
#include "engine/material_preset.h"
#include "engine/mesh_config.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "reverb/feedback_delay_network_core.h"
#include "support/energy_decay_fit.h"
#include "support/test_signals.h"
#include "support/box_mesh.h"

namespace vantor::testing {

// A mesh's material as the context holds it, and the scene changes its mesh operations recorded.
struct VantorContextLowComplexityPeer {
  static std::shared_ptr<Material> MeshMaterial(const VantorContextLowComplexity& context, int meshId) {
    return context.FindMeshMaterial(meshId);
  }
  static SceneChanges Changes(const VantorContextLowComplexity& context) { return context.scene->GetChanges(); }
  static int FirstFreeMeshId(const VantorContextLowComplexity& context) {
    return context.scene->GetAggregate()->FirstFreeId();
  }
  static bool CreationFailed(const VantorContextLowComplexity& context, int sourceId) {
    return context.objectBank->CreationFailed(sourceId);
  }
  // Whether the source table, which the scene update traces, still holds the source.
  static bool HasSource(const VantorContextLowComplexity& context, int sourceId) {
    return context.sources.contains(sourceId);
  }
  // The live source the room paths are traced for.
  static std::shared_ptr<DirectiveSoundSource> Source(const VantorContextLowComplexity& context, int sourceId) {
    const auto found = context.sources.find(sourceId);
    return found == context.sources.end() ? nullptr : found->second;
  }
};

// Which absorption entry readers use.
struct MaterialPeer {
  static int ActiveIndex(const Material& material) { return material.absorption_.Index(); }
};

}  // namespace vantor::testing

namespace vantor {
namespace {

using testing::Energy;

using testing::MaterialPeer;
using Peer = testing::VantorContextLowComplexityPeer;
using testing::Box;
using testing::Facing;
using testing::MeshData;
using Vec3 = std::array<float, 3>;
using Bands = Material::Bands;

constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr int kMonoQuality = 3;        // order 1, mono late reverb
constexpr int kFirstOrderQuality = 5;  // order 3, first-order late reverb
constexpr std::uint64_t kFirstOrderChannels = 4;
constexpr std::uint64_t kOrder3Channels = 16;
// A short smoothing window, so the fitted room stands on the box after a few worker passes.
constexpr std::uint64_t kEstimatorHistory = 2;
// Worker passes are at least 20 ms apart; an update every 25 ms asks for one each time.
constexpr auto kUpdatePeriod = std::chrono::milliseconds(25);
constexpr int kSettlingUpdates = 20;
constexpr int kSuccess = ToResult(ErrorCode::Success);
constexpr int kInvalidArgument = ToResult(ErrorCode::InvalidArgument);
constexpr float kFloatRounding = 1e-6f;

// ---- Scenes ------------------------------------------------------------------------------------------

int SubmitUniform(VantorContextLowComplexity& context, const MeshData& mesh, float absorption, float scattering,
                  float transmission) {
  const float bands[4] = {absorption, absorption, absorption, absorption};
  int id = -1;
  EXPECT_EQ(kSuccess, context.SubmitMeshAndMaterialFactor(mesh.vertices.data(), mesh.VertexCount(), mesh.indices.data(),
                                                          mesh.TriangleCount(), bands, scattering, transmission, &id));
  return id;
}

std::unique_ptr<VantorContextLowComplexity> MakeContext(int quality) {
  RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(quality, kFrames, kRate);
  config.estimatorHistory = kEstimatorHistory;
  auto context = std::make_unique<VantorContextLowComplexity>(&config);
  EXPECT_EQ(kSuccess, context->Initialize());
  return context;
}

int AddSourceAt(VantorContextLowComplexity& context, const Vec3& position) {
  SourceConfig record;
  std::copy(position.begin(), position.end(), record.position);
  int id = -1;
  EXPECT_EQ(kSuccess, context.AddSource(&record, &id, false));
  return id;
}

// Scene updates a worker period apart, so the worker refits the room between them.
void Settle(const std::vector<VantorContextLowComplexity*>& contexts) {
  for (int update = 0; update < kSettlingUpdates; ++update) {
    for (VantorContextLowComplexity* context : contexts) ASSERT_EQ(kSuccess, context->UpdateScene());
    std::this_thread::sleep_for(kUpdatePeriod);
  }
}

// ---- Observation -------------------------------------------------------------------------------------

// The block a stage-0 callback saw of the bus with the given channel count, channel after channel; empty
// when that bus was not tapped in the block.
struct BusTap {
  explicit BusTap(std::uint64_t busChannels) : channels(busChannels) {}

  static void Record(float* const* block, std::uint64_t numChannels, std::uint64_t numFrames, void* userData) {
    BusTap& tap = *static_cast<BusTap*>(userData);
    if (numChannels != tap.channels) return;
    for (std::uint64_t c = 0; c < numChannels; ++c) {
      tap.samples.insert(tap.samples.end(), block[c], block[c] + numFrames);
    }
  }

  void Attach(VantorContextLowComplexity& context) {
    int id = -1;
    ASSERT_EQ(kSuccess, context.RegisterAudioCallback(&BusTap::Record, kBusInputStage, this, &id));
    ASSERT_GE(id, 0);
  }

  std::uint64_t channels;
  std::vector<float> samples;
};

// A measured figure for the test report.
std::string Figure(double value) {
  std::ostringstream text;
  text.precision(4);
  text << value;
  return text.str();
}

// One block: the source's samples, then the binaural fetch (left, then right). The tap holds what its bus
// carried in this block.
std::vector<float> RenderBlock(VantorContextLowComplexity& context, int sourceId, const std::vector<float>& mono,
                               BusTap* tap = nullptr) {
  if (tap != nullptr) tap->samples.clear();
  EXPECT_EQ(kSuccess, context.SubmitSourceBuffer(sourceId, mono.data(), kFrames));
  std::vector<float> ears(2 * kFrames);
  float* const out[2] = {ears.data(), ears.data() + kFrames};
  EXPECT_EQ(kSuccess, context.GetPlanarBinauralBuffer(out, kFrames, false));
  return ears;
}

std::vector<float> Impulse() {
  std::vector<float> block(kFrames, 0.0f);
  block[0] = 1.0f;
  return block;
}

const std::vector<float> kSilence(kFrames, 0.0f);

// ---- Late reverberation ------------------------------------------------------------------------------

// A 6 x 4 x 5 m box whose walls reflect diffusely (scattering 1) and absorb the same share in every band.
constexpr Vec3 kRoomLow = {-3.0f, -2.0f, -2.5f};
constexpr Vec3 kRoomHigh = {3.0f, 2.0f, 2.5f};
constexpr float kRoomAbsorption = 0.15f;
constexpr Vec3 kListenerInRoom = {0.4f, 0.1f, -0.3f};
constexpr Vec3 kSourceInRoom = {-1.2f, 0.3f, 1.4f};

// Eyring's time with air absorption, T = 0.16 V / (4 m V - S ln(1 - a)). With scattering 1 every wall
// sends its whole reflected energy back diffusely, so the mean coefficient is the walls' absorption.
double EyringTime(const Vec3& low, const Vec3& high, double absorption, double airPerMetre) {
  const double lx = high[0] - low[0], ly = high[1] - low[1], lz = high[2] - low[2];
  return testing::EyringTime(lx * ly * lz, 2.0 * (lx * ly + ly * lz + lz * lx), absorption, airPerMetre);
}

constexpr std::size_t kLowestBand = 0;
// Keeps the lowest band of the late reverb (below its 1.4 kHz crossover) and little of the next.
constexpr double kLowestBandCutoffHz = 700.0;
// The direct sound and the build-up of the networks lie before this; the fit starts after it.
constexpr double kDecayFitStartSeconds = 0.08;
constexpr double kResponseSeconds = 2.0;
constexpr double kDecayTolerance = 0.15;  // relative

struct Variant {
  const char* name;
  int quality;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class LateReverbTest : public ::testing::TestWithParam<Variant> {};

// The room's impulse response, its lowest band filtered out, decays by Schroeder's backward integration
// at the Eyring time of that band, computed here from the box and its material.
TEST_P(LateReverbTest, DecaysAtTheEyringTimeOfTheRoom) {
  std::unique_ptr<VantorContextLowComplexity> context = MakeContext(GetParam().quality);
  SubmitUniform(*context, Box(kRoomLow, kRoomHigh, Facing::Inward), kRoomAbsorption, 1.0f, 0.0f);
  ASSERT_EQ(kSuccess, context->CommitScene());
  ASSERT_EQ(kSuccess, context->SetListenerPosition(kListenerInRoom.data()));
  const int source = AddSourceAt(*context, kSourceInRoom);
  Settle({context.get()});

  const auto blocks = static_cast<std::size_t>(kResponseSeconds * kRate) / kFrames;
  std::vector<float> left, right;
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::vector<float> ears = RenderBlock(*context, source, block == 0 ? Impulse() : kSilence);
    left.insert(left.end(), ears.begin(), ears.begin() + kFrames);
    right.insert(right.end(), ears.begin() + kFrames, ears.end());
  }
  const double expected = EyringTime(kRoomLow, kRoomHigh, kRoomAbsorption, kAirAbsorptionPerMetre[kLowestBand]);
  const auto skipped = static_cast<std::ptrdiff_t>(kDecayFitStartSeconds * kRate);
  for (std::vector<float>* ear : {&left, &right}) {
    IIRFilter lowpass(static_cast<int>(kRate), kLpLr4, kLowestBandCutoffHz);
    lowpass.Process(ear->data(), ear->data(), ear->size());
    const std::vector<float> tail(ear->begin() + skipped, ear->end());
    const double measured = testing::MeasureReverbTime(tail, kRate);
    RecordProperty(ear == &left ? "leftT60" : "rightT60", Figure(measured));
    EXPECT_NEAR(measured, expected, kDecayTolerance * expected) << (ear == &left ? "left" : "right");
  }
  RecordProperty("eyringT60", Figure(expected));
}

INSTANTIATE_TEST_SUITE_P(Variants, LateReverbTest,
                         ::testing::Values(Variant{"Mono", kMonoQuality}, Variant{"FirstOrder", kFirstOrderQuality}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// ---- First-order wall split --------------------------------------------------------------------------

constexpr float kWallSplitAbsorption = 0.3f;
constexpr std::size_t kPrerollBlocks = 4;
// Blocks from about 43 ms to 0.2 s after the impulse: past the reflections and the ringing of the source's
// band filters, within the late reverb.
constexpr std::size_t kTailFirstBlock = 8;
constexpr std::size_t kTailBlocks = 30;
// What a late reverb of a few tenths of a second leaves in the tail at the least, relative to the
// impulse's own block.
constexpr double kReverbShare = 1e-3;
// Each context fits its box from rays of its own, so the reflections of two rooms arrive at lags that
// differ by a small fraction of a sample: their buses agree to this share of the peak.
constexpr float kFitAgreement = 1e-3f;

// The lags of the box's six first-order image sources behind the direct sound, in seconds.
std::array<double, 6> FirstOrderLags(const Vec3& low, const Vec3& high, const Vec3& listener, const Vec3& source) {
  constexpr double kSpeedOfSound = 343.0;
  const auto distance = [&](const Vec3& from) {
    double sum = 0.0;
    for (std::size_t a = 0; a < 3; ++a) sum += (double(from[a]) - listener[a]) * (double(from[a]) - listener[a]);
    return std::sqrt(sum);
  };
  std::array<double, 6> lags{};
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t side = 0; side < 2; ++side) {
      Vec3 image = source;
      image[a] = 2.0f * (side == 0 ? low[a] : high[a]) - source[a];
      lags[2 * a + side] = (distance(image) - distance(source)) / kSpeedOfSound;
    }
  }
  return lags;
}

// The first sample at which the late field may sound: three quarters of the room's mean free path
// 4 V / S at 343 m/s after the impulse.
std::size_t EarliestLateSample(const Vec3& low, const Vec3& high) {
  const double lx = high[0] - low[0], ly = high[1] - low[1], lz = high[2] - low[2];
  const double meanFreePath = 4.0 * lx * ly * lz / (2.0 * (lx * ly + ly * lz + lz * lx));
  return static_cast<std::size_t>(0.75 * meanFreePath / 343.0 * kRate);
}

struct WallSplit {
  std::vector<float> onset;  // the order-1 bus from the impulse's block until the last reflection is in
  double tailEnergy = 0.0;   // the order-1 bus over the tail blocks
};

// With the first-order variant every wall reaches the order-1 bus by two roads: √(1 - scattering) of its
// amplitude as it arrives, √scattering through the first-order reverb, whose lines return nothing before
// the room's late field begins (three quarters of a mean free path, 4 V / S, after the impulse at the
// earliest). Three rooms differing only in scattering: until then, with the reflections of the nearest
// walls already in, the bus carries exactly √(1 - s) times the bus of the fully specular room (the wall
// reflections themselves do not depend on the scattering); every room has a late tail, since the late
// field follows the walls' absorption and not their scattering.
TEST(FirstOrderWallSplit, SpecularShareAsItArrivesDiffuseShareOnlyThroughTheReverb) {
  const std::array<double, 6> lags = FirstOrderLags(kRoomLow, kRoomHigh, kListenerInRoom, kSourceInRoom);
  const double firstLag = *std::min_element(lags.begin(), lags.end());
  const double lastLag = *std::max_element(lags.begin(), lags.end());
  // The block the last reflection starts in and the next, which holds its band filters' main response.
  const auto onsetBlocks = static_cast<std::size_t>(lastLag * kRate) / kFrames + 2;
  ASSERT_LT(onsetBlocks, kTailFirstBlock);

  const float scatterings[3] = {0.0f, 0.5f, 1.0f};
  std::vector<std::unique_ptr<VantorContextLowComplexity>> contexts;
  std::vector<BusTap> taps(3, BusTap(kFirstOrderChannels));
  std::vector<int> sources;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(MakeContext(kFirstOrderQuality));
    VantorContextLowComplexity& context = *contexts.back();
    SubmitUniform(context, Box(kRoomLow, kRoomHigh, Facing::Inward), kWallSplitAbsorption, scatterings[i], 0.0f);
    ASSERT_EQ(kSuccess, context.CommitScene());
    ASSERT_EQ(kSuccess, context.SetListenerPosition(kListenerInRoom.data()));
    sources.push_back(AddSourceAt(context, kSourceInRoom));
    taps[i].Attach(context);
  }
  Settle({contexts[0].get(), contexts[1].get(), contexts[2].get()});

  WallSplit split[3];
  for (int i = 0; i < 3; ++i) {
    for (std::size_t block = 0; block < kPrerollBlocks; ++block) RenderBlock(*contexts[i], sources[i], kSilence);
    for (std::size_t block = 0; block < kTailFirstBlock + kTailBlocks; ++block) {
      RenderBlock(*contexts[i], sources[i], block == 0 ? Impulse() : kSilence, &taps[i]);
      ASSERT_EQ(taps[i].samples.size(), kFirstOrderChannels * kFrames);
      if (block < onsetBlocks) split[i].onset.insert(split[i].onset.end(), taps[i].samples.begin(), taps[i].samples.end());
      if (block >= kTailFirstBlock) split[i].tailEnergy += Energy(taps[i].samples);
    }
  }
  const WallSplit& specular = split[0];
  const WallSplit& half = split[1];
  const WallSplit& diffuse = split[2];
  const double onsetEnergy = Energy(specular.onset);
  ASSERT_GT(onsetEnergy, 0.0);
  const float peak = *std::max_element(specular.onset.begin(), specular.onset.end(),
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  const std::size_t beforeLate = EarliestLateSample(kRoomLow, kRoomHigh);
  ASSERT_LT(beforeLate, onsetBlocks * kFrames);
  ASSERT_LT(firstLag * kRate, double(beforeLate));
  double earlyEnergy = 0.0, diffuseEarly = 0.0;
  for (std::size_t c = 0; c < kFirstOrderChannels; ++c) {
    for (std::size_t t = 0; t < beforeLate; ++t) {
      const std::size_t i = (t / kFrames) * kFirstOrderChannels * kFrames + c * kFrames + t % kFrames;
      ASSERT_NEAR(half.onset[i], std::sqrt(0.5f) * specular.onset[i], kFitAgreement * std::fabs(peak)) << i;
      earlyEnergy += double(specular.onset[i]) * specular.onset[i];
      diffuseEarly += double(diffuse.onset[i]) * diffuse.onset[i];
    }
  }
  EXPECT_GT(earlyEnergy, 0.0);
  EXPECT_EQ(diffuseEarly, 0.0);
  EXPECT_GT(specular.tailEnergy, kReverbShare * onsetEnergy);
  EXPECT_GT(half.tailEnergy, kReverbShare * onsetEnergy);
  EXPECT_GT(diffuse.tailEnergy, kReverbShare * onsetEnergy);
  RecordProperty("specularTailShare", Figure(specular.tailEnergy / onsetEnergy));
  RecordProperty("diffuseTailShare", Figure(diffuse.tailEnergy / onsetEnergy));
}

// ---- Direct path through walls -----------------------------------------------------------------------

struct Wall {
  float scattering;
  float transmission;
  bool enabled = true;
};

struct PartitionCase {
  const char* name;
  std::vector<Wall> walls;
  double expectedEnergyRatio;  // against the same source with nothing in the way
};

// Each closed wall met on the way weakens the direct path's energy by (1 - scattering) x transmission;
// a path that falls below 1e-6, or meets a fifth surface, is blocked. A disabled wall is not in the way.
const PartitionCase kPartitionCases[] = {
    {"OneWall", {{0.2f, 0.5f}}, 0.4},
    {"TwoWalls", {{0.2f, 0.5f}, {0.1f, 0.2f}}, 0.4 * 0.18},
    {"ClearWall", {{0.0f, 1.0f}}, 1.0},
    {"FourSurfacesStillPass", {{0.0f, 1.0f}, {0.0f, 1.0f}}, 1.0},
    {"FifthSurfaceBlocks", {{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}, 0.0},
    {"OpaqueWall", {{0.1f, 0.0f}}, 0.0},
    {"OpaqueWallSubmittedDisabled", {{0.1f, 0.0f, false}}, 1.0},
};

constexpr Vec3 kSourceBehindWalls = {0.3f, 0.1f, 4.0f};
constexpr std::size_t kDirectBlocks = 12;
constexpr unsigned kNoiseSeed = 7;
constexpr double kEnergyRatioTolerance = 1e-4;  // relative: float products along identical renders

// The energy of the main (order-3) bus, which in the first-order variant carries the direct path alone:
// the wall reflections go to the order-1 bus.
double DirectPathEnergy(const std::vector<Wall>& walls) {
  std::unique_ptr<VantorContextLowComplexity> context = MakeContext(kFirstOrderQuality);
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const float z = 1.0f + 0.8f * static_cast<float>(i);
    const MeshData box = Box({-1.0f, -1.0f, z}, {1.0f, 1.0f, z + 0.2f}, Facing::Outward);
    MeshConfig record;
    record.enabled = walls[i].enabled;
    record.scattering = walls[i].scattering;
    record.transmission = walls[i].transmission;
    int id = -1;
    EXPECT_EQ(kSuccess, context->SubmitMeshWithConfig(box.vertices.data(), box.VertexCount(), box.indices.data(),
                                                      box.TriangleCount(), &record, &id));
  }
  EXPECT_EQ(kSuccess, context->CommitScene());
  const int source = AddSourceAt(*context, kSourceBehindWalls);
  BusTap tap(kOrder3Channels);
  tap.Attach(*context);
  // The direct path is published from the second update with a clear trace on.
  EXPECT_EQ(kSuccess, context->UpdateScene());
  EXPECT_EQ(kSuccess, context->UpdateScene());
  double energy = 0.0;
  for (std::size_t block = 0; block < kDirectBlocks; ++block) {
    RenderBlock(*context, source, testing::UniformNoise(kFrames, kNoiseSeed + static_cast<unsigned>(block)), &tap);
    EXPECT_EQ(tap.samples.size(), kOrder3Channels * kFrames) << "the spatialised source's bus is tapped every block";
    energy += Energy(tap.samples);
  }
  return energy;
}

TEST(DirectPathThroughWalls, EachWallWeakensTheEnergyByItsPassFactor) {
  const double open = DirectPathEnergy({});
  ASSERT_GT(open, 0.0);
  for (const PartitionCase& c : kPartitionCases) {
    const double ratio = DirectPathEnergy(c.walls) / open;
    EXPECT_NEAR(ratio, c.expectedEnergyRatio, kEnergyRatioTolerance * c.expectedEnergyRatio) << c.name;
  }
}

// ---- Host laws ---------------------------------------------------------------------------------------

float ThrowingLaw(float, float, float) { throw std::runtime_error("host law failed"); }

// The direct path's law runs inside the scene update (its second, once the path has been clear twice).
// The exception leaves the update for the C boundary to answer; the context keeps working.
TEST(HostLaws, AThrowingLawFailsOnlyTheUpdateItRunsIn) {
  std::unique_ptr<VantorContextLowComplexity> context = MakeContext(kMonoQuality);
  SourceConfig record;
  record.position[2] = 2.0f;
  record.attenuationMode = static_cast<std::int32_t>(AttenuationMode::Host);
  record.directAttenuation = &ThrowingLaw;
  int source = -1;
  ASSERT_EQ(kSuccess, context->AddSource(&record, &source, false));
  ASSERT_EQ(kSuccess, context->UpdateScene());
  EXPECT_THROW(context->UpdateScene(), std::runtime_error);

  const std::uint32_t code = ToMask(SourcePropertyCode::AttenuationMode);
  const std::int32_t defaultLaw = static_cast<std::int32_t>(AttenuationMode::Default);
  ASSERT_EQ(kSuccess, context->SetSourceProperty(source, &code, &defaultLaw));
  ASSERT_EQ(kSuccess, context->UpdateScene());
  EXPECT_GT(Energy(RenderBlock(*context, source, testing::UniformNoise(kFrames, kNoiseSeed))), 0.0);
}

// ---- Meshes and materials ----------------------------------------------------------------------------

constexpr float kPresetScattering = 0.1f;
constexpr int kUnsubmitted = -7;

const MeshData kTriangle = {{0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0, 1, 2}};

struct MaterialValues {
  Bands absorption;
  float scattering;
  float transmission;
};

Bands PresetAbsorption(MaterialType type) {
  const MaterialPreset* preset = FindMaterialPreset(type);
  return {preset->absorption[0], preset->absorption[1], preset->absorption[2], preset->absorption[3]};
}

void ExpectMaterial(const Material& material, const MaterialValues& expected, const char* name) {
  EXPECT_EQ(material.GetAbsorption(), expected.absorption) << name;
  EXPECT_EQ(material.GetScattering(), expected.scattering) << name;
  EXPECT_EQ(material.GetTransmission(), expected.transmission) << name;
}

class MeshesTest : public ::testing::Test {
 protected:
  MeshesTest() : context(MakeContext(kMonoQuality)) {}

  int SubmitPreset(MaterialType type) {
    int id = kUnsubmitted;
    EXPECT_EQ(kSuccess, context->SubmitMesh(kTriangle.vertices.data(), 3, kTriangle.indices.data(), 1, type, &id));
    return id;
  }

  int SubmitRecord(const MeshConfig& record) {
    int id = kUnsubmitted;
    EXPECT_EQ(kSuccess,
              context->SubmitMeshWithConfig(kTriangle.vertices.data(), 3, kTriangle.indices.data(), 1, &record, &id));
    return id;
  }

  int SubmitCustom(const MaterialValues& values) {
    int id = kUnsubmitted;
    EXPECT_EQ(kSuccess, context->SubmitMeshAndMaterialFactor(kTriangle.vertices.data(), 3, kTriangle.indices.data(), 1,
                                                             values.absorption.data(), values.scattering,
                                                             values.transmission, &id));
    return id;
  }

  const Material& MaterialOf(int meshId) {
    material = Peer::MeshMaterial(*context, meshId);
    EXPECT_NE(material, nullptr) << meshId;
    return *material;
  }

  std::unique_ptr<VantorContextLowComplexity> context;
  std::shared_ptr<Material> material;
};

const MaterialValues kCustom = {{0.11f, 0.22f, 0.33f, 0.44f}, 0.55f, 0.66f};

TEST_F(MeshesTest, PresetsGiveTheirRowScatteringAndTransmission) {
  struct Case {
    MaterialType type;
    float transmission;
  };
  for (const Case& c : {Case{15, 0.4f}, Case{22, 0.2f}, Case{0, 0.0f}}) {
    ExpectMaterial(MaterialOf(SubmitPreset(c.type)), {PresetAbsorption(c.type), kPresetScattering, c.transmission},
                   std::to_string(c.type).c_str());
  }
}

TEST_F(MeshesTest, TypesOutsideThePresetsAddNothing) {
  for (const MaterialType type : {kCustomMaterial, MaterialType{-1}, MaterialType{30}}) {
    int id = kUnsubmitted;
    EXPECT_EQ(kInvalidArgument,
              context->SubmitMesh(kTriangle.vertices.data(), 3, kTriangle.indices.data(), 1, type, &id))
        << type;
    EXPECT_EQ(id, kUnsubmitted) << type;
  }
  // A record may carry the custom type too, and nothing else beyond the presets.
  for (const MaterialType type : {MaterialType{-1}, MaterialType{30}, MaterialType{40}}) {
    MeshConfig record;
    record.materialType = type;
    int id = kUnsubmitted;
    EXPECT_EQ(kInvalidArgument,
              context->SubmitMeshWithConfig(kTriangle.vertices.data(), 3, kTriangle.indices.data(), 1, &record, &id))
        << type;
    EXPECT_EQ(id, kUnsubmitted) << type;
  }
  EXPECT_TRUE(Peer::Changes(*context).Empty());
}

TEST_F(MeshesTest, ARecordOfAPresetTypeEndsWithThePresetsValues) {
  MeshConfig record;
  record.materialType = 3;
  std::copy(kCustom.absorption.begin(), kCustom.absorption.end(), record.absorption);
  record.scattering = kCustom.scattering;
  record.transmission = kCustom.transmission;
  ExpectMaterial(MaterialOf(SubmitRecord(record)), {PresetAbsorption(3), kPresetScattering, 0.0f}, "preset 3");
}

TEST_F(MeshesTest, ARecordDisabledAddsTheMeshDisabled) {
  MeshConfig record;
  record.enabled = false;
  const int id = SubmitRecord(record);
  const SceneChanges changes = Peer::Changes(*context);
  EXPECT_TRUE(changes.added.contains(id));
  EXPECT_TRUE(changes.disabled.contains(id));
  EXPECT_FALSE(changes.enabled.contains(id));
}

TEST_F(MeshesTest, MaterialFactorsAreKeptExactly) {
  ExpectMaterial(MaterialOf(SubmitCustom(kCustom)), kCustom, "custom");
}

// Every way a host hands a mesh its own values ends in energy fractions: scattering 3 once doubled
// what the walls sent into the late reverb.
TEST_F(MeshesTest, HostValuesOutsideTheUnitRangeReachTheMeshClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const MaterialValues wild = {{-0.5f, 1.5f, nan, 0.25f}, 3.0f, -1.0f};
  const MaterialValues clamped = {{0.0f, 1.0f, 1.0f, 0.25f}, 1.0f, 0.0f};
  ExpectMaterial(MaterialOf(SubmitCustom(wild)), clamped, "submitted with factors");

  MeshConfig record;
  record.materialType = kCustomMaterial;
  std::copy(wild.absorption.begin(), wild.absorption.end(), record.absorption);
  record.scattering = wild.scattering;
  record.transmission = wild.transmission;
  ExpectMaterial(MaterialOf(SubmitRecord(record)), clamped, "submitted with a record");

  const int id = SubmitCustom(kCustom);
  record.scattering = nan;
  record.transmission = 2.0f;
  const std::uint32_t materialBits = ToMask(MeshConfigMask::Material) | ToMask(MeshConfigMask::Absorption) |
                                     ToMask(MeshConfigMask::Scattering) | ToMask(MeshConfigMask::Transmission);
  ASSERT_EQ(kSuccess, context->SetMeshConfig(id, &record, materialBits));
  ExpectMaterial(MaterialOf(id), {clamped.absorption, 0.0f, 1.0f}, "set by the mask");
}

TEST_F(MeshesTest, SetMeshConfigAppliesWhatTheMaskAndTheTypeSay) {
  constexpr std::uint32_t kMaterial = ToMask(MeshConfigMask::Material);
  constexpr std::uint32_t kAbsorption = ToMask(MeshConfigMask::Absorption);
  constexpr std::uint32_t kScattering = ToMask(MeshConfigMask::Scattering);
  constexpr std::uint32_t kTransmission = ToMask(MeshConfigMask::Transmission);
  const Bands recordAbsorption = {0.9f, 0.8f, 0.7f, 0.6f};
  struct Case {
    const char* name;
    std::uint32_t mask;
    MaterialType type;
    int answer;
    MaterialValues expected;
  };
  // A type that is neither a preset nor the custom type is refused, as SubmitMesh refuses it, whenever
  // the material bit would read it; the mesh keeps its material.
  const Case cases[] = {
      {"AbsorptionWithoutMaterialBit", kAbsorption, kCustomMaterial, kSuccess, kCustom},
      {"MaterialBitAlone", kMaterial, kCustomMaterial, kSuccess, kCustom},
      {"CustomAbsorption", kMaterial | kAbsorption, kCustomMaterial, kSuccess, {recordAbsorption, 0.55f, 0.66f}},
      {"PresetScattering", kMaterial | kScattering, 7, kSuccess, {kCustom.absorption, kPresetScattering, 0.66f}},
      {"NegativeTypeAbsorption", kMaterial | kAbsorption, -3, kInvalidArgument, kCustom},
      {"NegativeTypeTransmission", kMaterial | kTransmission, -3, kInvalidArgument, kCustom},
      {"TypeBeyondPresetsTransmission", kMaterial | kTransmission, 31, kInvalidArgument, kCustom},
      {"TypeBeyondPresetsWithoutMaterialBit", kTransmission, 40, kSuccess, kCustom},
  };
  for (const Case& c : cases) {
    const int id = SubmitCustom(kCustom);
    MeshConfig record;
    record.materialType = c.type;
    std::copy(recordAbsorption.begin(), recordAbsorption.end(), record.absorption);
    record.scattering = 0.25f;
    record.transmission = 0.75f;
    ASSERT_EQ(c.answer, context->SetMeshConfig(id, &record, c.mask)) << c.name;
    ExpectMaterial(MaterialOf(id), c.expected, c.name);
  }
}

// The submission's own configuration step has already switched the absorption entry once.
TEST_F(MeshesTest, TwoAbsorptionUpdatesLeaveTheActiveEntryWhereItWas) {
  const int id = SubmitCustom(kCustom);
  const Material& mesh = MaterialOf(id);
  const int before = MaterialPeer::ActiveIndex(mesh);
  const float first[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const float second[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  ASSERT_EQ(kSuccess, context->SetMeshAbsorptionFactor(id, first));
  ASSERT_EQ(kSuccess, context->SetMeshAbsorptionFactor(id, second));
  EXPECT_EQ(MaterialPeer::ActiveIndex(mesh), before);
  EXPECT_EQ(mesh.GetAbsorption(), (Bands{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST_F(MeshesTest, SettersForAnIdNeverSubmittedAnswerSuccessAndChangeNothing) {
  const int id = SubmitCustom(kCustom);
  const int unknown = id + 1;
  const float absorption[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_EQ(kSuccess, context->SetMeshAbsorptionFactor(unknown, absorption));
  EXPECT_EQ(kSuccess, context->SetMeshScatteringFactor(unknown, 0.9f));
  EXPECT_EQ(kSuccess, context->SetMeshTransmissionFactor(unknown, 0.9f));
  EXPECT_EQ(Peer::MeshMaterial(*context, unknown), nullptr);
  ExpectMaterial(MaterialOf(id), kCustom, "the submitted mesh");
}

TEST_F(MeshesTest, AReusedIdGetsAMaterialOfItsOwn) {
  const int first = SubmitCustom(kCustom);
  const std::shared_ptr<Material> old = Peer::MeshMaterial(*context, first);
  // A freed id comes back only after every other free id has been taken.
  while (Peer::FirstFreeMeshId(*context) >= 0) ASSERT_GE(SubmitPreset(0), 0);
  ASSERT_EQ(kSuccess, context->RemoveMesh(first));
  const int second = SubmitPreset(0);
  ASSERT_EQ(second, first) << "the freed id is handed out again";
  ASSERT_EQ(kSuccess, context->SetMeshScatteringFactor(second, 0.9f));
  EXPECT_EQ(MaterialOf(second).GetScattering(), 0.9f);
  EXPECT_NE(&MaterialOf(second), old.get());
  ExpectMaterial(*old, kCustom, "the removed mesh's material");
}

}  // namespace
}  // namespace vantor

// ---- Sources: refused records, failed creations, rebuilds, empty submissions, readiness ---------------

namespace vantor {
namespace source_operations_test {
namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kSampleRate = 48000;
constexpr int kQuality = 3;  // the mono variant
constexpr int kOk = ToResult(ErrorCode::Success);
constexpr int kFailure = ToResult(ErrorCode::Failure);
constexpr int kRefused = ToResult(ErrorCode::InvalidArgument);
constexpr int kNotFound = ToResult(ErrorCode::SourceNotFound);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Encoders take orders 0 to 7: with this wall-reflection order the context initialises, but building a
// spatialised processor throws.
constexpr std::uint64_t kUnbuildableWallOrder = 8;
constexpr auto kCreatorTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kModeCode = ToMask(SourcePropertyCode::Mode);
constexpr std::uint32_t kDopplerCode = ToMask(SourcePropertyCode::Doppler);
constexpr std::uint32_t kOrientationCode = ToMask(SourcePropertyCode::Orientation);
constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::uint32_t kNotSpatialised = static_cast<std::uint32_t>(SourceMode::NotSpatialised);

std::atomic<int> gDirectLawCalls{0};
float CountedLaw(float, float, float) {
  gDirectLawCalls.fetch_add(1);
  return 1.0f;
}

class LowComplexitySourcesTest : public ::testing::Test {
 protected:
  void Build(std::uint64_t foaReverb = 0) {
    RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(kQuality, kBlock, kSampleRate);
    config.foaReverb = foaReverb;
    context = std::make_unique<VantorContextLowComplexity>(&config);
    ASSERT_EQ(kOk, context->Initialize());
  }

  static SourceConfig Record(float distance, std::uint32_t mode, bool doppler) {
    SourceConfig record;
    record.position[2] = distance;
    record.mode = mode;
    record.doppler = doppler;
    record.attenuationMode = static_cast<std::int32_t>(AttenuationMode::Constant);
    return record;
  }

  int Add(const SourceConfig& record) {
    int id = -1;
    EXPECT_EQ(kOk, context->AddSource(&record, &id, false));
    return id;
  }

  std::unique_ptr<VantorContextLowComplexity> context;
  const std::vector<float> silence = std::vector<float>(kBlock, 0.0f);
};

TEST_F(LowComplexitySourcesTest, AddSourceRefusesRecordsItCannotBuildAndCreatesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(SourceConfig&);
  };
  const Case kCases[] = {
      {"position", [](SourceConfig& r) { r.position[0] = kInfinity; }},
      {"front", [](SourceConfig& r) { r.front[1] = kNaN; }},
      {"up", [](SourceConfig& r) { r.up[2] = kNaN; }},
      {"host law missing", [](SourceConfig& r) { r.attenuationMode = 3; }},
  };
  Build();
  int id = -7;
  EXPECT_EQ(kRefused, context->AddSource(nullptr, &id, false));
  for (const Case& c : kCases) {
    for (const bool async : {false, true}) {
      SourceConfig record;
      c.spoil(record);
      EXPECT_EQ(kRefused, context->AddSource(&record, &id, async)) << c.name;
      EXPECT_EQ(-7, id) << c.name;
    }
  }
  EXPECT_EQ(0, Add(Record(1.0f, kSpatialised, false)));
}

// A synchronous creation that throws takes its source out of the table again: the scene update never
// traces it (its host law is never asked), and the exception reaches the caller.
TEST_F(LowComplexitySourcesTest, ASynchronousCreationThatThrowsLeavesNoSource) {
  Build(kUnbuildableWallOrder);
  SourceConfig record = Record(2.0f, kSpatialised, false);
  record.attenuationMode = static_cast<std::int32_t>(AttenuationMode::Host);
  record.directAttenuation = &CountedLaw;
  gDirectLawCalls.store(0);
  int id = -7;
  EXPECT_ANY_THROW(context->AddSource(&record, &id, false));
  EXPECT_EQ(-7, id);
  for (int update = 0; update < 3; ++update) ASSERT_EQ(kOk, context->UpdateScene());
  EXPECT_EQ(0, gDirectLawCalls.load());
  EXPECT_EQ(kNotFound, context->RemoveSource(0, false));
}

// A creator thread whose construction threw leaves a source that will never get a processor. The host
// can remove it like any other; one the host leaves alone is freed, id and slot, by the next AddSource,
// and no longer traced. Either way the id then answers "not found" to every call, and comes back only
// after every other free id, in the order the two were freed.
TEST_F(LowComplexitySourcesTest, ASourceWhoseAsynchronousCreationFailedIsRemovedOrFreed) {
  Build(kUnbuildableWallOrder);
  const SourceConfig spatial = Record(2.0f, kSpatialised, false);
  const SourceConfig plain = Record(2.0f, kNotSpatialised, false);
  // Every AddSource frees failed creations, so each source is added once the one before has failed.
  const auto addFailing = [&] {
    int id = -1;
    EXPECT_EQ(kOk, context->AddSource(&spatial, &id, true));
    const auto deadline = std::chrono::steady_clock::now() + kCreatorTimeout;
    while (!Peer::CreationFailed(*context, id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(Peer::CreationFailed(*context, id));
    return id;
  };
  const int removed = addFailing();
  EXPECT_EQ(kOk, context->RemoveSource(removed, false));
  const int forgotten = addFailing();
  const int next = Add(plain);
  EXPECT_FALSE(Peer::HasSource(*context, forgotten));
  for (const int id : {removed, forgotten}) {
    SCOPED_TRACE(id);
    EXPECT_NE(id, next);
    SourceConfig out;
    EXPECT_EQ(kNotFound, context->GetSourceConfig(id, &out));
    EXPECT_EQ(kNotFound, context->SetSourceConfig(id, &plain, kModeCode));
    EXPECT_EQ(kNotFound, context->SubmitSourceBuffer(id, silence.data(), kBlock));
    EXPECT_EQ(kNotFound, context->RemoveSource(id, false));
  }
  int id = next;
  while (id != removed && id >= 0 && !::testing::Test::HasFailure()) id = Add(plain);
  EXPECT_EQ(removed, id);
  EXPECT_EQ(forgotten, Add(plain));
}

// A new processor that cannot be built leaves the old one serving the source.
TEST_F(LowComplexitySourcesTest, ARebuildThatThrowsKeepsTheSource) {
  Build(kUnbuildableWallOrder);
  const int id = Add(Record(2.0f, kNotSpatialised, false));
  EXPECT_ANY_THROW(context->SetSourceProperty(id, &kModeCode, &kSpatialised));
  SourceConfig stored;
  ASSERT_EQ(kOk, context->GetSourceConfig(id, &stored));
  EXPECT_EQ(kNotSpatialised, stored.mode);
  EXPECT_EQ(kOk, context->SubmitSourceBuffer(id, silence.data(), kBlock));
  EXPECT_EQ(kOk, context->RemoveSource(id, false));
}

// An audio thread submits a source in every block while the control thread switches it to spatialised
// and then to Doppler, each switch building a new processor: every submission finds one. A fresh source
// (built without the members) each round; the audio thread lets a source go before it is removed.
TEST_F(LowComplexitySourcesTest, RebuildsNeverLeaveASubmissionWithoutAProcessor) {
  constexpr int kRounds = 200;
  Build();
  std::atomic<int> live{-1};
  std::atomic<bool> submitting{false};
  std::atomic<bool> done{false};
  std::atomic<int> refusals{0};
  std::thread audio([&] {
    while (!done.load()) {
      submitting.store(true);
      const int id = live.load();
      if (id >= 0 && context->SubmitSourceBuffer(id, silence.data(), kBlock) != kOk) refusals.fetch_add(1);
      submitting.store(false);
    }
  });
  const bool on = true;
  for (int round = 0; round < kRounds; ++round) {
    const int id = Add(Record(2.0f, kNotSpatialised, false));
    live.store(id);
    EXPECT_EQ(kOk, context->SetSourceProperty(id, &kModeCode, &kSpatialised));
    EXPECT_EQ(kOk, context->SetSourceProperty(id, &kDopplerCode, &on));
    live.store(-1);
    while (submitting.load()) std::this_thread::yield();
    EXPECT_EQ(kOk, context->RemoveSource(id, false));
  }
  done.store(true);
  audio.join();
  EXPECT_EQ(0, refusals.load());
}

// The scene update frees what a failed creator thread left, as the next AddSource does: the source
// is no longer traced and its id is free.
TEST_F(LowComplexitySourcesTest, TheSceneUpdateFreesAFailedAsynchronousCreation) {
  Build(kUnbuildableWallOrder);
  const SourceConfig spatial = Record(2.0f, kSpatialised, false);
  int id = -1;
  ASSERT_EQ(kOk, context->AddSource(&spatial, &id, true));
  const auto deadline = std::chrono::steady_clock::now() + kCreatorTimeout;
  while (!Peer::CreationFailed(*context, id) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(Peer::CreationFailed(*context, id));
  ASSERT_EQ(kOk, context->UpdateScene());
  EXPECT_FALSE(Peer::HasSource(*context, id));
  EXPECT_FALSE(Peer::CreationFailed(*context, id));
  EXPECT_EQ(kNotFound, context->RemoveSource(id, false));
}

// The room paths follow the live directivity, which only a whole record changes; the directivity
// property changes the stored record alone.
TEST_F(LowComplexitySourcesTest, TheDirectivityPropertyChangesOnlyTheStoredRecord) {
  Build();
  const int id = Add(Record(2.0f, kSpatialised, false));
  const std::uint32_t code = ToMask(SourcePropertyCode::Directivity);
  const float directivity[2] = {0.5f, 2.0f};
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &code, directivity));
  SourceConfig stored;
  ASSERT_EQ(kOk, context->GetSourceConfig(id, &stored));
  EXPECT_EQ(stored.directivityAlpha, directivity[0]);
  EXPECT_EQ(stored.directivityOrder, directivity[1]);
  const std::shared_ptr<DirectiveSoundSource> source = Peer::Source(*context, id);
  EXPECT_EQ(source->GetDirectivityAlpha(), SourceConfig{}.directivityAlpha);
  EXPECT_EQ(source->GetDirectivityOrder(), SourceConfig{}.directivityOrder);
  stored.directivityAlpha = directivity[0];
  ASSERT_EQ(kOk, context->SetSourceConfig(id, &stored, code));
  EXPECT_EQ(source->GetDirectivityAlpha(), directivity[0]);
}

// Values outside their range: a front of no length is refused and changes nothing; an up along the
// front is replaced in the live pose, which keeps the host's front; a negative size and a distance
// range given out of order are stored as given and heard within range.
TEST_F(LowComplexitySourcesTest, HostValuesOutOfRangeAreRefusedOrHeardWithinRange) {
  Build();
  const int id = Add(Record(2.0f, kSpatialised, false));
  const std::shared_ptr<DirectiveSoundSource> source = Peer::Source(*context, id);
  const float noFront[6] = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  EXPECT_EQ(kRefused, context->SetSourceProperty(id, &kOrientationCode, noFront));
  SourceConfig zeroFront = Record(2.0f, kSpatialised, false);
  std::fill(std::begin(zeroFront.front), std::end(zeroFront.front), 0.0f);
  int refusedId = -7;
  EXPECT_EQ(kRefused, context->AddSource(&zeroFront, &refusedId, false));
  EXPECT_EQ(-7, refusedId);

  const float frontAlongUp[6] = {0.0f, 3.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &kOrientationCode, frontAlongUp));
  float front[3];
  source->GetFront(front);
  EXPECT_NEAR(front[0], 0.0f, kFloatRounding);
  EXPECT_NEAR(front[1], 1.0f, kFloatRounding);
  EXPECT_NEAR(front[2], 0.0f, kFloatRounding);

  const std::uint32_t sizeCode = ToMask(SourcePropertyCode::Size);
  const std::uint32_t minCode = ToMask(SourcePropertyCode::MinDistance);
  const std::uint32_t maxCode = ToMask(SourcePropertyCode::MaxDistance);
  const float negativeSize = -2.0f, minimum = 20.0f, maximum = 10.0f;
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &sizeCode, &negativeSize));
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &minCode, &minimum));
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &maxCode, &maximum));
  EXPECT_EQ(source->GetSize(), 0.0f);
  EXPECT_EQ(source->GetMinDistance(), minimum);
  EXPECT_EQ(source->GetMaxDistance(), minimum);
  SourceConfig stored;
  ASSERT_EQ(kOk, context->GetSourceConfig(id, &stored));
  EXPECT_EQ(stored.size, negativeSize);
  EXPECT_EQ(stored.minDistance, minimum);
  EXPECT_EQ(stored.maxDistance, maximum);
  const float negativeMinimum = -1.0f;
  ASSERT_EQ(kOk, context->SetSourceProperty(id, &minCode, &negativeMinimum));
  EXPECT_EQ(source->GetMinDistance(), 0.0f);
  EXPECT_EQ(source->GetMaxDistance(), maximum);
}

TEST_F(LowComplexitySourcesTest, NonFiniteDirectionsAreRefusedAndChangeNothing) {
  Build();
  const SourceConfig record = Record(2.0f, kSpatialised, false);
  const int id = Add(record);
  const float badFront[6] = {0, kNaN, 1, 0, 1, 0};
  const float badUp[6] = {0, 0, 1, kInfinity, 1, 0};
  EXPECT_EQ(kRefused, context->SetSourceProperty(id, &kOrientationCode, badFront));
  EXPECT_EQ(kRefused, context->SetSourceProperty(id, &kOrientationCode, badUp));
  SourceConfig spoiled = record;
  spoiled.up[1] = kNaN;
  spoiled.gain = 0.5f;
  EXPECT_EQ(kRefused, context->SetSourceConfig(id, &spoiled, kOrientationCode | ToMask(SourcePropertyCode::Gain)));
  SourceConfig stored;
  ASSERT_EQ(kOk, context->GetSourceConfig(id, &stored));
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(record.front[axis], stored.front[axis]) << axis;
    EXPECT_EQ(record.up[axis], stored.up[axis]) << axis;
  }
  EXPECT_EQ(record.gain, stored.gain);
}

// ---- Doppler, seen in the delay of the direct path

// With Doppler every path is delayed by its length / 343 m/s: 2400 samples here.
constexpr float kDopplerDistance = 17.15f;
constexpr std::size_t kDopplerDelay = 2400;
// The path delays glide over 10240 samples when a path appears; the response is read after that.
constexpr std::size_t kSettleBlocks = 12288 / kBlock;
constexpr std::size_t kResponseBlocks = 5120 / kBlock;
// The response starts where it first reaches this share of its peak (ahead of the HRIRs' main peak).
constexpr float kOnsetShare = 1e-3f;

// Where the impulse response of a source on a clear direct path starts, in samples after the impulse;
// with zeroFrameCalls every block is preceded by a submission of no samples.
std::size_t ImpulseOnset(VantorContextLowComplexity& context, int id, bool zeroFrameCalls) {
  EXPECT_EQ(kOk, context.CommitScene());
  // The direct path is published from the second update with a clear trace on.
  EXPECT_EQ(kOk, context.UpdateScene());
  EXPECT_EQ(kOk, context.UpdateScene());
  std::vector<float> impulse(kBlock, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> silence(kBlock, 0.0f);
  std::vector<float> response;
  for (std::size_t block = 0; block < kSettleBlocks + kResponseBlocks; ++block) {
    if (zeroFrameCalls) {
      EXPECT_EQ(kOk, context.SubmitSourceBuffer(id, silence.data(), 0));
    }
    EXPECT_EQ(kOk, context.SubmitSourceBuffer(id, block == kSettleBlocks ? impulse.data() : silence.data(), kBlock));
    std::vector<float> ears(2 * kBlock);
    EXPECT_EQ(kOk, context.GetInterleavedBinauralBuffer(ears.data(), kBlock, false));
    if (block >= kSettleBlocks) response.insert(response.end(), ears.begin(), ears.end());
  }
  float peak = 0.0f;
  for (const float s : response) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.0f);
  const auto first = std::find_if(response.begin(), response.end(),
                                  [peak](float s) { return std::fabs(s) >= kOnsetShare * peak; });
  return static_cast<std::size_t>(first - response.begin()) / 2;
}

bool Delayed(std::size_t onset) { return onset > kDopplerDelay / 2; }

// The Doppler state a source is rebuilt with is the one the call sets, or else the one the processor
// was last asked for, never the flag of a record whose Doppler bit is not set; the rebuilt processor's
// record carries it.
TEST_F(LowComplexitySourcesTest, ARebuildKeepsTheDopplerStateTheSourceWasAskedFor) {
  struct Case {
    const char* name;
    SourceConfig added;
    std::uint32_t firstMask;  // 0: no first call
    SourceConfig first;
    std::uint32_t secondMask;
    SourceConfig second;
    bool doppler;
  };
  const float d = kDopplerDistance;
  const std::uint32_t mode = kModeCode;
  const Case kCases[] = {
      {"switched to spatialised after Doppler was asked for in the other mode",
       Record(d, kSpatialised, false), mode | kDopplerCode, Record(d, kNotSpatialised, true),
       mode, Record(d, kSpatialised, true), true},
      {"rebuilt as spatialised: the processor's request stands",
       Record(d, kNotSpatialised, true), 0, {}, mode, Record(d, kSpatialised, false), true},
      {"rebuilt as spatialised: the record's flag is not taken without its bit",
       Record(d, kNotSpatialised, false), 0, {}, mode, Record(d, kSpatialised, true), false},
      {"rebuilt as spatialised with the Doppler bit", Record(d, kNotSpatialised, false), 0, {},
       mode | kDopplerCode, Record(d, kSpatialised, true), true},
  };
  for (const Case& c : kCases) {
    Build();
    const int id = Add(c.added);
    if (c.firstMask != 0) {
      ASSERT_EQ(kOk, context->SetSourceConfig(id, &c.first, c.firstMask)) << c.name;
    }
    ASSERT_EQ(kOk, context->SetSourceConfig(id, &c.second, c.secondMask)) << c.name;
    SourceConfig stored;
    ASSERT_EQ(kOk, context->GetSourceConfig(id, &stored));
    EXPECT_EQ(c.doppler, stored.doppler) << c.name;
    const std::size_t onset = ImpulseOnset(*context, id, false);
    EXPECT_EQ(c.doppler, Delayed(onset)) << c.name << ": onset " << onset;
    if (c.doppler) {
      EXPECT_GE(onset + 1, kDopplerDelay) << c.name;
    }
  }
}

// A submission of no samples renders nothing: the delay lines do not move, so the direct path keeps
// its delay.
TEST_F(LowComplexitySourcesTest, SubmittingNoSamplesMovesNothing) {
  Build();
  const int id = Add(Record(kDopplerDistance, kSpatialised, true));
  const std::size_t onset = ImpulseOnset(*context, id, true);
  EXPECT_GE(onset + 1, kDopplerDelay);
  EXPECT_TRUE(Delayed(onset));
}

// Two contexts alike, but in one of them the listener turns between the two submissions of a block: that
// block must still render both sources from the pose it started with, so the two buses agree.
TEST(LowComplexityListenerPose, OneBlockHearsEverySourceFromOnePose) {
  constexpr std::uint64_t kMainBusChannels = 4;
  constexpr float kSameBus = 1e-6f;
  const Vec3 ahead = {0.0f, 0.0f, 2.0f};
  const float left[3] = {1, 0, 0};
  const float up[3] = {0, 1, 0};
  std::unique_ptr<VantorContextLowComplexity> contexts[2];
  std::vector<BusTap> taps(2, BusTap(kMainBusChannels));
  int first[2];
  int second[2];
  for (int i = 0; i < 2; ++i) {
    contexts[i] = MakeContext(kMonoQuality);
    first[i] = AddSourceAt(*contexts[i], ahead);
    second[i] = AddSourceAt(*contexts[i], ahead);
    taps[i].Attach(*contexts[i]);
  }
  Settle({contexts[0].get(), contexts[1].get()});
  const std::vector<float> noise = vantor::testing::UniformNoise(kFrames, 7);
  for (int i = 0; i < 2; ++i) {
    VantorContextLowComplexity& context = *contexts[i];
    taps[i].samples.clear();
    ASSERT_EQ(kSuccess, context.SubmitSourceBuffer(first[i], noise.data(), kFrames));
    if (i == 1) {
      ASSERT_EQ(kSuccess, context.SetListenerOrientation(left, up));
    }
    ASSERT_EQ(kSuccess, context.SubmitSourceBuffer(second[i], noise.data(), kFrames));
    std::vector<float> ears(2 * kFrames);
    float* const out[2] = {ears.data(), ears.data() + kFrames};
    ASSERT_EQ(kSuccess, context.GetPlanarBinauralBuffer(out, kFrames, false));
  }
  ASSERT_EQ(taps[0].samples.size(), kMainBusChannels * kFrames);
  ASSERT_EQ(taps[1].samples.size(), taps[0].samples.size());
  for (std::size_t i = 0; i < taps[0].samples.size(); ++i) {
    ASSERT_NEAR(taps[0].samples[i], taps[1].samples[i], kSameBus) << "index " << i;
  }
}

// Before Initialize: an operation on a source id finds no source (-1001, whatever its other
// arguments), the material setters find no mesh (0), the bed orientation is stored (0), the commit
// answers -1007 and the other operations -1.
TEST(LowComplexityReadiness, EachOperationGivesItsAnswerBeforeInitialize) {
  const RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(kQuality, kBlock, kSampleRate);
  VantorContextLowComplexity context(&config);
  const float vector[3] = {0.0f, 0.0f, 1.0f};
  const float samples[kBlock] = {};
  const std::uint32_t triangle[3] = {0, 1, 2};
  const std::uint32_t gainCode = ToMask(SourcePropertyCode::Gain);
  const float gain = 0.5f;
  SourceConfig record;
  struct Case {
    const char* name;
    int answer;
    std::function<int()> call;
  };
  const Case kCases[] = {
      {"SubmitMeshWithConfig", kFailure, [&] { return context.SubmitMeshWithConfig(vector, 3, triangle, 1, nullptr, nullptr); }},
      {"SubmitMeshAndMaterialFactor", kFailure,
       [&] { return context.SubmitMeshAndMaterialFactor(vector, 3, triangle, 1, nullptr, 0.0f, 0.0f, nullptr); }},
      {"SubmitMesh", kFailure, [&] { return context.SubmitMesh(vector, 3, triangle, 1, -5, nullptr); }},
      {"UpdateScene", kFailure, [&] { return context.UpdateScene(); }},
      {"AddSource", kFailure, [&] { return context.AddSource(nullptr, nullptr, false); }},
      {"SetMeshScatteringFactor", kOk, [&] { return context.SetMeshScatteringFactor(0, 0.5f); }},
      {"SetMeshAbsorptionFactor", kOk, [&] { return context.SetMeshAbsorptionFactor(0, nullptr); }},
      {"SetMeshTransmissionFactor", kOk, [&] { return context.SetMeshTransmissionFactor(0, 0.5f); }},
      {"SetAmbisonicOrientation", kOk, [&] { return context.SetAmbisonicOrientation(vector, vector); }},
      {"SetSourceConfig", kNotFound, [&] { return context.SetSourceConfig(0, &record, 0x40u); }},
      {"SetSourceProperty", kNotFound, [&] { return context.SetSourceProperty(0, &gainCode, &gain); }},
      {"GetSourceConfig", kNotFound, [&] { return context.GetSourceConfig(0, &record); }},
      {"RemoveSource", kNotFound, [&] { return context.RemoveSource(0, false); }},
      {"SubmitSourceBuffer", kNotFound, [&] { return context.SubmitSourceBuffer(0, samples, 0); }},
      {"SubmitSourceBuffer without samples", kNotFound, [&] { return context.SubmitSourceBuffer(0, nullptr, kBlock); }},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.answer, c.call()) << c.name;
  EXPECT_EQ(ToResult(ErrorCode::SceneNotReady), context.CommitScene());
}

}  // namespace
}  // namespace source_operations_test
}  // namespace vantor

namespace {

// An Initialize that throws half-way (here the room estimator refuses a history of 0) leaves a context
// that refuses every operation instead of one that looks ready with components missing.
TEST(VantorContextLowComplexityLifecycle, AnInitializeThatThrowsLeavesTheContextNotReady) {
  vantor::RenderingConfigLowComplexity config = vantor::MakeRenderingConfigLowComplexity(3, 256, 48000);
  config.estimatorHistory = 0;
  vantor::VantorContextLowComplexity context(&config);
  EXPECT_ANY_THROW(context.Initialize());
  const int kFailure = vantor::ToResult(vantor::ErrorCode::Failure);
  vantor::SourceConfig record;
  int id = -1;
  EXPECT_EQ(kFailure, context.AddSource(&record, &id, false));
  EXPECT_EQ(kFailure, context.UpdateScene());
  std::vector<float> out(512);
  EXPECT_EQ(kFailure, context.GetInterleavedBinauralBuffer(out.data(), 256, false));
  EXPECT_EQ(vantor::ToResult(vantor::ErrorCode::SceneNotReady), context.CommitScene());
}

}  // namespace
