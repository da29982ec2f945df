// What the exported functions guard against at the boundary itself: exceptions thrown by host code,
// handles of the other interface, host truth bytes other than 0 and 1, and a host function that
// destroys the context whose call is running it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/vantor_audio.h"

namespace {

constexpr std::size_t kFrames = 128;
constexpr std::size_t kRate = 48000;
constexpr int kQualityOrder1 = 3;
constexpr int kFailure = -1;
constexpr int kHostAttenuation = 3;
constexpr int kDefaultAttenuation = 2;

float ThrowingAttenuation(float, float, float) { throw std::runtime_error("host law failed"); }

// No C++ exception leaves an exported function: a host function compiled as C++ that throws inside an
// engine call is caught at the boundary, the call answers -1 and the context goes on working.
// The direct-path law runs on the audio thread inside the source submission.
TEST(CBoundary, AThrowingHostLawFailsOnlyTheCallItRunsIn) {
  const float ahead[3] = {0.0f, 0.0f, 2.0f};
  const std::vector<float> mono(kFrames, 0.5f);
  std::vector<float> out(2 * kFrames);

  VantorContext* context = nullptr;
  ASSERT_EQ(0, vantor_audio_create_context_by_mode(&context, 0, kQualityOrder1, kFrames, kRate));
  ASSERT_EQ(0, vantor_audio_initialize_context(context));
  int id = -1;
  ASSERT_EQ(0, vantor_audio_add_source(context, 0, ahead, &id, false));
  ASSERT_EQ(0, vantor_audio_set_source_attenuation_mode(context, id, kHostAttenuation, ThrowingAttenuation, nullptr));
  EXPECT_EQ(kFailure, vantor_audio_submit_source_buffer(context, id, mono.data(), kFrames));
  EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context, out.data(), kFrames, false));
  ASSERT_EQ(0, vantor_audio_set_source_attenuation_mode(context, id, kDefaultAttenuation, nullptr, nullptr));
  EXPECT_EQ(0, vantor_audio_submit_source_buffer(context, id, mono.data(), kFrames));
  EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context, out.data(), kFrames, false));
  EXPECT_EQ(0, vantor_audio_destroy(context));

  ZelAudioSpatializerContext* handle = nullptr;
  ASSERT_EQ(0, ZelAudioSpatializer_CreateContextByMode(&handle, 0, kQualityOrder1, kFrames, kRate));
  ASSERT_EQ(0, ZelAudioSpatializer_InitializeContext(handle));
  ASSERT_EQ(0, ZelAudioSpatializer_AddSource(handle, 0, ahead, &id, false));
  ASSERT_EQ(0, ZelAudioSpatializer_SetSourceAttenuationMode(handle, id, kHostAttenuation, ThrowingAttenuation, nullptr));
  EXPECT_EQ(kFailure, ZelAudioSpatializer_SubmitSourceBuffer(handle, id, mono.data(), kFrames));
  EXPECT_EQ(0, ZelAudioSpatializer_GetInterleavedBinauralBuffer(handle, out.data(), kFrames, false));
  EXPECT_EQ(0, ZelAudioSpatializer_Destroy(handle));
}

// The first core context and the first wrapper handle of a process: a handle of either interface
// passed to the other is unknown there, so nothing of the other interface is initialised or destroyed.
TEST(CBoundary, AHandleOfOneInterfaceIsUnknownToTheOther) {
  VantorContext* core = nullptr;
  ZelAudioSpatializerContext* wrapper = nullptr;
  ASSERT_EQ(0, vantor_audio_create_context_by_mode(&core, VANTOR_MODE_FREE_FIELD, kQualityOrder1, kFrames, kRate));
  ASSERT_EQ(0, ZelAudioSpatializer_CreateContextByMode(&wrapper, VANTOR_MODE_FREE_FIELD, kQualityOrder1, kFrames, kRate));
  auto* wrapperAsCore = reinterpret_cast<VantorContext*>(wrapper);
  auto* coreAsWrapper = reinterpret_cast<ZelAudioSpatializerContext*>(core);
  EXPECT_EQ(VANTOR_NULL_CONTEXT, vantor_audio_initialize_context(wrapperAsCore));
  EXPECT_EQ(VANTOR_NULL_CONTEXT, vantor_audio_destroy(wrapperAsCore));
  EXPECT_EQ(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_InitializeContext(coreAsWrapper));
  EXPECT_EQ(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(coreAsWrapper));
  EXPECT_EQ(0, vantor_audio_initialize_context(core)) << "the core context was left alone";
  EXPECT_EQ(0, ZelAudioSpatializer_InitializeContext(wrapper)) << "the wrapper's context was left alone";
  EXPECT_EQ(0, vantor_audio_destroy(core));
  EXPECT_EQ(0, ZelAudioSpatializer_Destroy(wrapper));
}

// A host's record whose truth fields hold bytes other than 0 and 1 (as a host language may store true):
// the library reads them as bytes, any non-zero byte is true, and what it hands back holds exactly 1.
// Under the undefined-behaviour sanitizer this also shows that no such byte is ever read as a C++ bool.
constexpr unsigned char kHostTrue = 2;
constexpr std::uint32_t kWholeSourceRecord = 0x3FFF;
constexpr std::uint32_t kWholeMeshRecord = 0x3F;
constexpr int kEnvironmentalQuality = 3;
constexpr int kMeshMaterialPreset = 19;
constexpr float kIdentityTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

template <typename Record>
void StoreHostByte(Record& record, std::size_t offset) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &kHostTrue, 1);
}

template <typename Record>
unsigned char ByteAt(const Record& record, std::size_t offset) {
  unsigned char byte = 0;
  std::memcpy(&byte, reinterpret_cast<const unsigned char*>(&record) + offset, 1);
  return byte;
}

void ExpectTruthReadBack(VantorContext* context, int id) {
  VantorSourceConfig back{};
  ASSERT_EQ(0, vantor_audio_get_source_config(context, id, &back));
  EXPECT_EQ(1, ByteAt(back, offsetof(VantorSourceConfig, useFixedSpread)));
  EXPECT_EQ(1, ByteAt(back, offsetof(VantorSourceConfig, doppler)));
}

TEST(CBoundary, HostTruthBytesAreReadAsBytes) {
  for (const int mode : {VANTOR_MODE_FREE_FIELD, VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS}) {
    SCOPED_TRACE(mode);
    VantorContext* context = nullptr;
    ASSERT_EQ(0, vantor_audio_create_context_by_mode(&context, mode, kEnvironmentalQuality, kFrames, kRate));
    ASSERT_EQ(0, vantor_audio_initialize_context(context));
    const float ahead[3] = {0.0f, 0.0f, 2.0f};
    int other = -1;
    ASSERT_EQ(0, vantor_audio_add_source(context, 0, ahead, &other, false));
    VantorSourceConfig record{};
    ASSERT_EQ(0, vantor_audio_get_source_config(context, other, &record));
    StoreHostByte(record, offsetof(VantorSourceConfig, useFixedSpread));
    StoreHostByte(record, offsetof(VantorSourceConfig, doppler));
    int id = -1;
    ASSERT_EQ(0, vantor_audio_add_source_with_config(context, &record, &id, false));
    ExpectTruthReadBack(context, id);
    const std::vector<float> mono(kFrames, 0.5f);
    std::vector<float> out(2 * kFrames);
    EXPECT_EQ(0, vantor_audio_submit_source_buffer(context, id, mono.data(), kFrames));
    EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(context, out.data(), kFrames, false));

    ASSERT_EQ(0, vantor_audio_set_source_config(context, other, &record, kWholeSourceRecord));
    ExpectTruthReadBack(context, other);
    EXPECT_EQ(0, vantor_audio_destroy(context));
  }
}

TEST(CBoundary, HostMeshTruthBytesAreReadAsBytes) {
  const float vertices[9] = {-1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f};
  const std::uint32_t indices[3] = {0, 1, 2};
  VantorMeshConfig mesh{};
  mesh.materialType = kMeshMaterialPreset;
  std::copy(std::begin(kIdentityTransform), std::end(kIdentityTransform), mesh.transform);
  StoreHostByte(mesh, offsetof(VantorMeshConfig, enabled));

  VantorContext* context = nullptr;
  ASSERT_EQ(0, vantor_audio_create_context_by_mode(&context, VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS, kEnvironmentalQuality,
                                                   kFrames, kRate));
  ASSERT_EQ(0, vantor_audio_initialize_context(context));
  int meshId = -1;
  ASSERT_EQ(0, vantor_audio_submit_mesh_with_config(context, vertices, 3, indices, 1, &mesh, &meshId));
  EXPECT_EQ(0, vantor_audio_set_mesh_config(context, meshId, &mesh, kWholeMeshRecord));
  EXPECT_EQ(0, vantor_audio_commit_scene(context));
  EXPECT_EQ(0, vantor_audio_destroy(context));
}

// A host function that destroys the context whose call is running it would wait for that very call to
// end. The destruction is refused instead (-1), the call that ran the host function completes, and the
// context goes on working until the host destroys it from outside.
constexpr auto kHangLimit = std::chrono::seconds(60);

VantorContext* contextToDestroy = nullptr;
ZelAudioSpatializerContext* handleToDestroy = nullptr;
int destroyAnswer = 0;

float DestroyingCoreAttenuation(float, float, float) {
  destroyAnswer = vantor_audio_destroy(contextToDestroy);
  return 1.0f;
}

float DestroyingWrapperAttenuation(float, float, float) {
  destroyAnswer = ZelAudioSpatializer_Destroy(handleToDestroy);
  return 1.0f;
}

// Runs call on a thread of its own: a call that never returns ends the run with a failure instead of
// hanging it (the stuck thread cannot be joined).
int AnswerWithoutHanging(const std::function<int()>& call) {
  std::packaged_task<int()> task(call);
  std::future<int> answer = task.get_future();
  std::thread caller(std::move(task));
  if (answer.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "a call into a context from inside its own host function never returned\n");
    std::_Exit(EXIT_FAILURE);
  }
  caller.join();
  return answer.get();
}

TEST(CBoundary, DestroyingTheContextFromItsOwnHostFunctionIsRefused) {
  const float ahead[3] = {0.0f, 0.0f, 2.0f};
  const std::vector<float> mono(kFrames, 0.5f);
  std::vector<float> out(2 * kFrames);
  int id = -1;

  ASSERT_EQ(0, vantor_audio_create_context_by_mode(&contextToDestroy, VANTOR_MODE_FREE_FIELD, kQualityOrder1, kFrames,
                                                   kRate));
  ASSERT_EQ(0, vantor_audio_initialize_context(contextToDestroy));
  ASSERT_EQ(0, vantor_audio_add_source(contextToDestroy, 0, ahead, &id, false));
  ASSERT_EQ(0, vantor_audio_set_source_attenuation_mode(contextToDestroy, id, kHostAttenuation,
                                                        DestroyingCoreAttenuation, nullptr));
  destroyAnswer = 0;
  EXPECT_EQ(0, AnswerWithoutHanging([&] {
              return vantor_audio_submit_source_buffer(contextToDestroy, id, mono.data(), kFrames);
            }));
  EXPECT_EQ(VANTOR_FAILURE, destroyAnswer);
  ASSERT_EQ(0, vantor_audio_set_source_attenuation_mode(contextToDestroy, id, kDefaultAttenuation, nullptr, nullptr));
  EXPECT_EQ(0, vantor_audio_get_interleaved_binaural_buffer(contextToDestroy, out.data(), kFrames, false));
  EXPECT_EQ(0, vantor_audio_destroy(contextToDestroy));

  ASSERT_EQ(0, ZelAudioSpatializer_CreateContextByMode(&handleToDestroy, VANTOR_MODE_FREE_FIELD, kQualityOrder1,
                                                       kFrames, kRate));
  ASSERT_EQ(0, ZelAudioSpatializer_InitializeContext(handleToDestroy));
  ASSERT_EQ(0, ZelAudioSpatializer_AddSource(handleToDestroy, 0, ahead, &id, false));
  ASSERT_EQ(0, ZelAudioSpatializer_SetSourceAttenuationMode(handleToDestroy, id, kHostAttenuation,
                                                            DestroyingWrapperAttenuation, nullptr));
  destroyAnswer = 0;
  EXPECT_EQ(0, AnswerWithoutHanging([&] {
              return ZelAudioSpatializer_SubmitSourceBuffer(handleToDestroy, id, mono.data(), kFrames);
            }));
  EXPECT_EQ(VANTOR_FAILURE, destroyAnswer);
  EXPECT_EQ(0, ZelAudioSpatializer_GetInterleavedBinauralBuffer(handleToDestroy, out.data(), kFrames, false));
  EXPECT_EQ(0, ZelAudioSpatializer_Destroy(handleToDestroy));
}

// What a distance law saw when it called back into its own context.
struct CallBack {
  VantorContext* context = nullptr;
  int source = -1;
  int calls = 0;
  int configAnswer = 1;
  int positionAnswer = 1;
  int updateAnswer = 1;
};
CallBack callBack;
constexpr float kCalledBackPosition[3] = {0.5f, 0.0f, 3.0f};

float CallingBackAttenuation(float, float, float) {
  VantorSourceConfig record;
  callBack.configAnswer = vantor_audio_get_source_config(callBack.context, callBack.source, &record);
  callBack.positionAnswer = vantor_audio_set_source_position(callBack.context, callBack.source, kCalledBackPosition);
  callBack.updateAnswer = vantor_audio_update_scene(callBack.context);
  ++callBack.calls;
  return 1.0f;
}

// A law may call its own context's source operations and scene update: in free field from the source
// submission on the audio thread, in environmental acoustics from inside the scene update, where the
// update's own call answers at once. Nothing waits for itself; the position the law set holds.
TEST(CBoundary, AHostLawThatCallsBackIntoItsContextReturns) {
  struct Case {
    const char* name;
    int mode;
    int updateAnswer;
  };
  const Case kCases[] = {
      {"free field", VANTOR_MODE_FREE_FIELD, VANTOR_NOT_SUPPORTED},
      {"environmental acoustics", VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS, VANTOR_SUCCESS},
  };
  const float ahead[3] = {0.0f, 0.0f, 2.0f};
  const std::vector<float> mono(kFrames, 0.5f);
  std::vector<float> out(2 * kFrames);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    callBack = CallBack{};
    ASSERT_EQ(0, vantor_audio_create_context_by_mode(&callBack.context, c.mode, kQualityOrder1, kFrames, kRate));
    ASSERT_EQ(0, vantor_audio_initialize_context(callBack.context));
    ASSERT_EQ(0, vantor_audio_add_source(callBack.context, 0, ahead, &callBack.source, false));
    ASSERT_EQ(0, vantor_audio_set_source_attenuation_mode(callBack.context, callBack.source, kHostAttenuation,
                                                          CallingBackAttenuation, nullptr));
    // Free field asks the law in the submission; environmental acoustics in the update, from the second
    // on (a direct path needs two clear updates).
    EXPECT_EQ(0, AnswerWithoutHanging([&] {
                int answer = 0;
                for (int block = 0; block < 3 && answer == 0; ++block) {
                  if (c.mode == VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS) answer = vantor_audio_update_scene(callBack.context);
                  if (answer == 0) answer = vantor_audio_submit_source_buffer(callBack.context, callBack.source, mono.data(), kFrames);
                  if (answer == 0) answer = vantor_audio_get_interleaved_binaural_buffer(callBack.context, out.data(), kFrames, false);
                }
                return answer;
              }));
    EXPECT_GT(callBack.calls, 0);
    EXPECT_EQ(0, callBack.configAnswer);
    EXPECT_EQ(0, callBack.positionAnswer);
    EXPECT_EQ(c.updateAnswer, callBack.updateAnswer);
    VantorSourceConfig record;
    ASSERT_EQ(0, vantor_audio_get_source_config(callBack.context, callBack.source, &record));
    EXPECT_EQ(0, std::memcmp(record.position, kCalledBackPosition, sizeof kCalledBackPosition));
    EXPECT_EQ(0, vantor_audio_destroy(callBack.context));
  }
}

}  // namespace
