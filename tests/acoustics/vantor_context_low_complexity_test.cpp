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
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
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
#include "support/energy_decay_fit.h"
#include "support/test_signals.h"

namespace vantor::testing {

// A mesh's material as the context holds it, and the scene changes its mesh operations recorded.
struct VantorContextLowComplexityPeer {
  static std::shared_ptr<Material> MeshMaterial(const VantorContextLowComplexity& context, int meshId) {
    return context.FindMeshMaterial(meshId);
  }
  static SceneChanges Changes(const VantorContextLowComplexity& context) { return context.scene->GetChanges(); }
};

// Which absorption entry readers use.
struct MaterialPeer {
  static int ActiveIndex(const Material& material) { return material.absorption_.Index(); }
};

}  // namespace vantor::testing

namespace vantor {
namespace {

using testing::MaterialPeer;
using Peer = testing::VantorContextLowComplexityPeer;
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

struct MeshData {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
};

enum class Facing { Inward, Outward };

// An axis-aligned box. A room faces inward, so the listener inside sees the fronts of its walls; a
// partition is a closed volume, which weakens a path once whichever way its faces point.
MeshData Box(const Vec3& low, const Vec3& high, Facing facing) {
  MeshData box;
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 3; ++i) box.vertices.push_back((k >> i) & 1 ? high[i] : low[i]);
  }
  // Corner k has bit i set for the high side of axis i; each quad is listed so that (1 - 0) x (2 - 0)
  // points into the box.
  const std::uint32_t faces[6][4] = {{0, 2, 4, 6}, {1, 5, 3, 7}, {0, 4, 1, 5}, {2, 3, 6, 7}, {0, 1, 2, 3}, {4, 6, 5, 7}};
  for (const auto& f : faces) {
    const bool in = facing == Facing::Inward;
    for (const std::uint32_t k : {f[0], in ? f[1] : f[2], in ? f[2] : f[1], f[1], in ? f[3] : f[2], in ? f[2] : f[3]}) {
      box.indices.push_back(k);
    }
  }
  return box;
}

std::uint32_t VertexCount(const MeshData& mesh) { return static_cast<std::uint32_t>(mesh.vertices.size() / 3); }
std::uint32_t TriangleCount(const MeshData& mesh) { return static_cast<std::uint32_t>(mesh.indices.size() / 3); }

int SubmitUniform(VantorContextLowComplexity& context, const MeshData& mesh, float absorption, float scattering,
                  float transmission) {
  const float bands[4] = {absorption, absorption, absorption, absorption};
  int id = -1;
  EXPECT_EQ(kSuccess, context.SubmitMeshAndMaterialFactor(mesh.vertices.data(), VertexCount(mesh), mesh.indices.data(),
                                                          TriangleCount(mesh), bands, scattering, transmission, &id));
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
    for (std::uint64_t c = 0; c < numChannels; ++c) tap.samples.insert(tap.samples.end(), block[c], block[c] + numFrames);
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

double Energy(const std::vector<float>& samples) {
  double sum = 0.0;
  for (const float s : samples) sum += double(s) * s;
  return sum;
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
  const double volume = lx * ly * lz;
  const double surface = 2.0 * (lx * ly + ly * lz + lz * lx);
  return 0.16 * volume / (4.0 * airPerMetre * volume - surface * std::log(1.0 - absorption));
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
// Blocks from about 43 ms to 0.2 s after the impulse: past the source's band filters' ringing, within
// the late reverb.
constexpr std::size_t kTailFirstBlock = 8;
constexpr std::size_t kTailBlocks = 30;
// The band filters' ringing left in the tail, relative to the impulse's own block: far below anything a
// late reverb of a few tenths of a second leaves there.
constexpr double kRingingShare = 1e-6;
constexpr double kReverbShare = 1e-3;

struct WallSplit {
  std::vector<float> impulseBlock;  // the order-1 bus in the block of the impulse
  double tailEnergy = 0.0;          // the order-1 bus over the tail blocks
};

// With the first-order variant every wall reaches the order-1 bus by two roads: its specular share
// (1 - scattering) at once, its diffuse share through the first-order reverb, whose shortest lines are
// longer than a block. Three rooms differing only in scattering: in the impulse's block the bus carries
// exactly (1 - s) times the bus of the fully specular room (the wall reflections themselves do not
// depend on the scattering); a fully specular room leaves no late tail, a fully scattering one reaches
// the bus only through its tail.
TEST(FirstOrderWallSplit, SpecularShareAtOnceDiffuseShareOnlyThroughTheReverb) {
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
    RenderBlock(*contexts[i], sources[i], Impulse(), &taps[i]);
    split[i].impulseBlock = taps[i].samples;
    for (std::size_t block = 1; block < kTailFirstBlock + kTailBlocks; ++block) {
      RenderBlock(*contexts[i], sources[i], kSilence, &taps[i]);
      if (block >= kTailFirstBlock) split[i].tailEnergy += Energy(taps[i].samples);
    }
  }
  const WallSplit& specular = split[0];
  const WallSplit& half = split[1];
  const WallSplit& diffuse = split[2];
  ASSERT_EQ(specular.impulseBlock.size(), kFirstOrderChannels * kFrames);
  ASSERT_EQ(half.impulseBlock.size(), specular.impulseBlock.size());
  const double impulseEnergy = Energy(specular.impulseBlock);
  ASSERT_GT(impulseEnergy, 0.0);
  const float peak = *std::max_element(specular.impulseBlock.begin(), specular.impulseBlock.end(),
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  for (std::size_t i = 0; i < specular.impulseBlock.size(); ++i) {
    ASSERT_NEAR(half.impulseBlock[i], 0.5f * specular.impulseBlock[i], kFloatRounding * std::fabs(peak)) << i;
  }
  EXPECT_EQ(Energy(diffuse.impulseBlock), 0.0);
  EXPECT_LT(specular.tailEnergy, kRingingShare * impulseEnergy);
  EXPECT_GT(half.tailEnergy, kReverbShare * impulseEnergy);
  EXPECT_GT(diffuse.tailEnergy, kReverbShare * impulseEnergy);
  RecordProperty("specularTailShare", Figure(specular.tailEnergy / impulseEnergy));
  RecordProperty("diffuseTailShare", Figure(diffuse.tailEnergy / impulseEnergy));
}

// ---- Direct path through walls -----------------------------------------------------------------------

struct Wall {
  float scattering;
  float transmission;
};

struct PartitionCase {
  const char* name;
  std::vector<Wall> walls;
  double expectedEnergyRatio;  // against the same source with nothing in the way
};

// Each closed wall met on the way weakens the direct path's energy by (1 - scattering) x transmission;
// a path that falls below 1e-6, or meets a fifth surface, is blocked.
const PartitionCase kPartitionCases[] = {
    {"OneWall", {{0.2f, 0.5f}}, 0.4},
    {"TwoWalls", {{0.2f, 0.5f}, {0.1f, 0.2f}}, 0.4 * 0.18},
    {"ClearWall", {{0.0f, 1.0f}}, 1.0},
    {"FourSurfacesStillPass", {{0.0f, 1.0f}, {0.0f, 1.0f}}, 1.0},
    {"FifthSurfaceBlocks", {{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}, 0.0},
    {"OpaqueWall", {{0.1f, 0.0f}}, 0.0},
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
    SubmitUniform(*context, Box({-1.0f, -1.0f, z}, {1.0f, 1.0f, z + 0.2f}, Facing::Outward), 0.2f,
                  walls[i].scattering, walls[i].transmission);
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

TEST_F(MeshesTest, MaterialFactorsAreKeptExactly) { ExpectMaterial(MaterialOf(SubmitCustom(kCustom)), kCustom, "custom"); }

TEST_F(MeshesTest, SetMeshConfigAppliesWhatTheMaskAndTheTypeSay) {
  constexpr std::uint32_t kMaterial = ToMask(MeshConfigMask::Material);
  constexpr std::uint32_t kAbsorption = ToMask(MeshConfigMask::Absorption);
  constexpr std::uint32_t kScattering = ToMask(MeshConfigMask::Scattering);
  constexpr std::uint32_t kTransmission = ToMask(MeshConfigMask::Transmission);
  const Bands recordAbsorption = {0.9f, 0.8f, 0.7f, 0.6f};
  const Bands neutral = {1.0f, 1.0f, 1.0f, 1.0f};
  struct Case {
    const char* name;
    std::uint32_t mask;
    MaterialType type;
    MaterialValues expected;
  };
  const Case cases[] = {
      {"AbsorptionWithoutMaterialBit", kAbsorption, kCustomMaterial, kCustom},
      {"MaterialBitAlone", kMaterial, kCustomMaterial, kCustom},
      {"CustomAbsorption", kMaterial | kAbsorption, kCustomMaterial, {recordAbsorption, 0.55f, 0.66f}},
      {"PresetScattering", kMaterial | kScattering, 7, {kCustom.absorption, kPresetScattering, 0.66f}},
      {"NegativeTypeAbsorption", kMaterial | kAbsorption, -3, {neutral, 0.55f, 0.66f}},
      {"NegativeTypeTransmission", kMaterial | kTransmission, -3, {kCustom.absorption, 0.55f, 0.01f}},
      {"TypeBeyondPresetsTransmission", kMaterial | kTransmission, 31, {kCustom.absorption, 0.55f, 0.0f}},
  };
  for (const Case& c : cases) {
    const int id = SubmitCustom(kCustom);
    MeshConfig record;
    record.materialType = c.type;
    std::copy(recordAbsorption.begin(), recordAbsorption.end(), record.absorption);
    record.scattering = 0.25f;
    record.transmission = 0.75f;
    ASSERT_EQ(kSuccess, context->SetMeshConfig(id, &record, c.mask)) << c.name;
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
