// Every thread of the environmental-acoustics context at once: a control thread adds and removes sources
// (synchronously and on creator threads), moves them and the listener, switches their mode, Doppler and
// gain, and adds, removes, switches, moves and re-materials meshes; an update thread commits the scene
// and runs scene updates; an audio thread submits every live source and a bed (one of them of an order
// whose bus a creator thread builds) and fetches the binaural block; the room integrator's worker casts
// its rays; some sources carry a host law that calls back into the context from inside the scene update.
// The thread-sanitizer build is the judge of the hand-overs; the checks below make sure every
// thread really ran, every answer was one the operation may give and the output stayed finite. The
// context is destroyed at last with asynchronous creations still in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "acoustics/vantor_context_low_complexity.h"
#include "engine/error_code.h"
#include "engine/mesh_config.h"
#include "engine/rendering_config.h"
#include "engine/sound_source.h"
#include "engine/source_config.h"
#include "support/box_mesh.h"

namespace vantor {
namespace {

constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr auto kPublicationTimeout = std::chrono::seconds(10);
constexpr auto kUpdatePeriod = std::chrono::milliseconds(2);
// A lighter worker pass than the presets', so the sanitizer build still runs many passes.
constexpr std::uint32_t kRaysPerPass = 200;
constexpr std::uint64_t kEstimatorHistory = 4;
// Live source slots the control thread cycles through; the audio thread feeds whatever they hold.
constexpr int kSlots = 12;
constexpr int kRoundsPerMeshChange = 7;
constexpr int kAsyncAdditionsAtTeardown = 4;
// An ambisonic bed of this order has no bus until its creator thread has built one.
constexpr int kBedOrder = 2;
constexpr int kBedChannels = (kBedOrder + 1) * (kBedOrder + 1);
constexpr int kAmbisonicPreset = 1;
constexpr int kSourceNotFound = static_cast<int>(ErrorCode::SourceNotFound);

using testing::Box;
using testing::Facing;
using testing::MeshData;
using Vec3 = std::array<float, 3>;

int Submit(VantorContextLowComplexity& context, const MeshData& mesh, float absorption, float scattering,
           float transmission) {
  const float bands[4] = {absorption, absorption, absorption, absorption};
  int id = -1;
  const int result = context.SubmitMeshAndMaterialFactor(
      mesh.vertices.data(), mesh.VertexCount(), mesh.indices.data(),
      mesh.TriangleCount(), bands, scattering, transmission, &id);
  return result == 0 ? id : -1;
}

// Ids the control thread publishes for the audio thread to feed; -1 is an empty slot.
struct SharedIds {
  std::array<std::atomic<int>, kSlots> ids;
  SharedIds() {
    for (auto& id : ids) id.store(-1);
  }
};

struct Variant {
  const char* name;
  int quality;
};

const Variant kVariants[] = {{"Mono", 3}, {"FirstOrder", 5}};

// Names the case in test listings.
void PrintTo(const Variant& c, std::ostream* out) { *out << c.name; }

std::unique_ptr<VantorContextLowComplexity> MakeContext(const Variant& variant) {
  RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(variant.quality, kFrames, kRate);
  config.raysPerPass = kRaysPerPass;
  config.estimatorHistory = kEstimatorHistory;
  return std::make_unique<VantorContextLowComplexity>(&config);
}

// A host law that calls back into the context whose scene update runs it: a source operation (any
// answer) and a nested scene update, which must answer 0 at once.
std::atomic<VantorContextLowComplexity*> calledBackContext{nullptr};
std::atomic<int> lawCalls{0};
std::atomic<int> nestedUpdateFailures{0};

float CallingBackLaw(float distance, float minDistance, float maxDistance) {
  VantorContextLowComplexity* context = calledBackContext.load();
  SourceConfig record;
  context->GetSourceConfig(0, &record);
  if (context->UpdateScene() != 0) nestedUpdateFailures.fetch_add(1);
  lawCalls.fetch_add(1);
  return DefaultDistanceAttenuation(distance, minDistance, maxDistance);
}

bool AllFinite(const std::vector<float>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

class ControlThread {
 public:
  ControlThread(VantorContextLowComplexity& context, SharedIds& shared) : context_(context), shared_(shared) {
    room_ = Submit(context_, Box({-4.0f, -1.5f, -5.0f}, {4.0f, 1.5f, 5.0f}, Facing::Inward), 0.3f, 0.2f, 0.0f);
    partition_ = Submit(context_, Box({-2.0f, -1.5f, -0.1f}, {2.0f, 0.5f, 0.1f}, Facing::Inward), 0.5f, 0.3f, 0.5f);
  }

  bool BuiltTheRoom() const { return room_ >= 0 && partition_ >= 0; }

  void Round(int round) {
    ReplaceSource(round);
    ChangeSource(shared_.ids[(round * 5) % kSlots].load(), round);
    const float position[3] = {2.0f * std::sin(0.01f * round), 0.2f, 2.0f + std::cos(0.013f * round)};
    const float front[3] = {std::sin(0.05f * round), 0.0f, std::cos(0.05f * round)};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    ASSERT_EQ(0, context_.SetListenerPose(position, front, up));
    if (round % kRoundsPerMeshChange == 0) ChangeMeshes(round / kRoundsPerMeshChange);
    ASSERT_GE(context_.GetNumPathResponses(), 0);
  }

 private:
  // Removes the slot's source and adds another in its place.
  void ReplaceSource(int round) {
    const int slot = round % kSlots;
    const bool async = round % 3 == 0;
    const int old = shared_.ids[slot].exchange(-1);
    if (old >= 0) {
      // A source added asynchronously can be removed once its creator thread has published it.
      const auto deadline = std::chrono::steady_clock::now() + kPublicationTimeout;
      int removed = context_.RemoveSource(old, async);
      while (removed == kSourceNotFound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        removed = context_.RemoveSource(old, async);
      }
      ASSERT_EQ(0, removed);
    }
    SourceConfig record;
    record.position[0] = 3.0f * std::sin(0.7f * round);
    record.position[1] = 0.5f * std::cos(0.3f * round);
    record.position[2] = -3.0f + std::cos(0.7f * round);
    record.mode = static_cast<std::uint32_t>(round % 5 == 1);
    record.doppler = round % 2 == 0;
    if (round % 3 == 1) {
      record.attenuationMode = static_cast<std::int32_t>(AttenuationMode::Host);
      record.directAttenuation = CallingBackLaw;
      record.reflectionAttenuation = CallingBackLaw;
    }
    int id = -1;
    ASSERT_EQ(0, context_.AddSource(&record, &id, round % 4 == 0));
    shared_.ids[slot].store(id);
  }

  // An asynchronously added source answers -1001 until its processor is published; both are fine.
  void ChangeSource(int id, int round) {
    if (id < 0) return;
    const std::uint32_t position = ToMask(SourcePropertyCode::Position);
    const std::uint32_t mode = ToMask(SourcePropertyCode::Mode);
    const std::uint32_t doppler = ToMask(SourcePropertyCode::Doppler);
    const std::uint32_t gain = ToMask(SourcePropertyCode::Gain);
    const float moved[3] = {3.0f * std::cos(0.11f * round), 0.0f, -2.0f + std::sin(0.11f * round)};
    const std::uint32_t newMode = round % 7 == 0 ? 1 : 0;
    const bool flip = round % 3 != 0;
    const float newGain = 0.5f + 0.5f * std::sin(0.2f * round);
    for (const int result : {context_.SetSourceProperty(id, &position, moved), context_.SetSourceProperty(id, &mode, &newMode),
                             context_.SetSourceProperty(id, &doppler, &flip), context_.SetSourceProperty(id, &gain, &newGain)}) {
      ASSERT_TRUE(result == 0 || result == kSourceNotFound) << result;
    }
  }

  void ChangeMeshes(int change) {
    if (clutter_ >= 0) {
      ASSERT_EQ(0, context_.RemoveMesh(clutter_));
      clutter_ = -1;
    } else {
      const float x = static_cast<float>(change % 5) - 2.0f;
      clutter_ = Submit(context_, Box({x, -1.0f, 1.0f}, {x + 0.5f, 0.0f, 1.5f}, Facing::Inward), 0.6f, 0.4f, 0.2f);
      ASSERT_GE(clutter_, 0);
    }
    ASSERT_EQ(0, context_.SetMeshEnable(partition_, change % 2 == 0));
    MeshConfig placement;
    placement.transform[12] = 0.5f * std::sin(0.3f * change);  // column-major: the translation's x
    ASSERT_EQ(0, context_.SetMeshConfig(partition_, &placement, ToMask(MeshConfigMask::Transform)));
    const float absorption[4] = {0.2f, 0.3f, 0.4f, 0.5f + 0.2f * std::sin(0.5f * change)};
    ASSERT_EQ(0, context_.SetMeshAbsorptionFactor(room_, absorption));
    ASSERT_EQ(0, context_.SetMeshScatteringFactor(room_, 0.5f + 0.4f * std::cos(0.5f * change)));
    ASSERT_EQ(0, context_.SetMeshTransmissionFactor(partition_, 0.5f + 0.4f * std::sin(0.7f * change)));
  }

  VantorContextLowComplexity& context_;
  SharedIds& shared_;
  int room_ = -1;
  int partition_ = -1;
  int clutter_ = -1;
};

// A source's direct path is published from its second clear trace, and its law runs from then on.
constexpr int kUpdatesPerSourceLife = 3;

// Until the update thread has counted the given number of updates more, or the run is over.
void WaitForUpdates(const std::atomic<int>& updates, int count, const std::atomic<bool>& done) {
  const int target = updates.load() + count;
  while (updates.load() < target && !done.load()) std::this_thread::yield();
}

class VantorContextLowComplexityStressTest : public ::testing::TestWithParam<Variant> {};

TEST_P(VantorContextLowComplexityStressTest, EveryThreadSharesTheContext) {
  std::unique_ptr<VantorContextLowComplexity> context = MakeContext(GetParam());
  ASSERT_EQ(0, context->Initialize());
  calledBackContext.store(context.get());
  lawCalls.store(0);
  nestedUpdateFailures.store(0);
  SharedIds shared;
  ControlThread controller(*context, shared);
  ASSERT_TRUE(controller.BuiltTheRoom());
  ASSERT_EQ(0, context->CommitScene());

  std::atomic<bool> done{false};
  std::atomic<int> unexpectedAnswers{0};
  std::atomic<bool> outputFinite{true};
  std::atomic<int> blocks{0};
  std::atomic<int> updates{0};
  std::atomic<int> rounds{0};
  std::atomic<int> largestPathCount{0};

  std::thread audio([&] {
    const std::vector<float> mono(kFrames, 0.2f);
    const std::vector<float> bed(kFrames, 0.1f);
    std::vector<float> out(2 * kFrames);
    std::array<const float*, kBedChannels> channels;
    channels.fill(bed.data());
    float* ears[2] = {out.data(), out.data() + kFrames};
    while (!done.load()) {
      for (const auto& id : shared.ids) {
        const int result = context->SubmitSourceBuffer(id.load(), mono.data(), kFrames);
        if (result != 0 && result != kSourceNotFound) unexpectedAnswers.fetch_add(1);
      }
      if (context->SubmitPlanarPresetInputBuffer(channels.data(), kFrames, kAmbisonicPreset, 1, false) != 0 ||
          context->SubmitPlanarPresetInputBuffer(channels.data(), kFrames, kAmbisonicPreset, kBedOrder, false) != 0 ||
          context->GetPlanarBinauralBuffer(ears, kFrames, false) != 0) {
        unexpectedAnswers.fetch_add(1);
      }
      if (!AllFinite(out)) outputFinite.store(false);
      blocks.fetch_add(1);
    }
  });
  std::thread update([&] {
    while (!done.load()) {
      if (context->CommitScene() != 0 || context->UpdateScene() != 0) unexpectedAnswers.fetch_add(1);
      largestPathCount.store(std::max(largestPathCount.load(), context->GetNumPathResponses()));
      updates.fetch_add(1);
      std::this_thread::sleep_for(kUpdatePeriod);
    }
  });
  std::thread control([&] {
    for (int round = 0; !done.load() && !::testing::Test::HasFatalFailure(); ++round) {
      // Left to itself the control thread replaces every source many times between two updates on a busy
      // machine, and no source would ever live long enough to be traced and call its law; each round of
      // replacements waits for enough updates instead.
      if (round % kSlots == 0) WaitForUpdates(updates, kUpdatesPerSourceLife, done);
      controller.Round(round);
      rounds.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(kRunTime);
  done.store(true);
  control.join();
  update.join();
  audio.join();

  RecordProperty("blocks", blocks.load());
  RecordProperty("updates", updates.load());
  RecordProperty("controlRounds", rounds.load());
  RecordProperty("lawCalls", lawCalls.load());
  EXPECT_GT(lawCalls.load(), 0) << "no host law ever called back";
  EXPECT_EQ(0, nestedUpdateFailures.load());
  EXPECT_EQ(0, unexpectedAnswers.load());
  EXPECT_TRUE(outputFinite.load());
  EXPECT_GT(blocks.load(), 0);
  EXPECT_GT(updates.load(), 0);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_GT(largestPathCount.load(), 0) << "no path was ever published";

  // Creator threads still building when the context goes: its destruction waits for them.
  for (int i = 0; i < kAsyncAdditionsAtTeardown; ++i) {
    SourceConfig record;
    record.position[2] = 1.0f + static_cast<float>(i);
    record.doppler = i % 2 == 0;
    int id = -1;
    ASSERT_EQ(0, context->AddSource(&record, &id, true));
  }
  context.reset();
}

INSTANTIATE_TEST_SUITE_P(Variants, VantorContextLowComplexityStressTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

}  // namespace
}  // namespace vantor
