#include "engine/vantor_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vantor {
namespace {

constexpr int kNotSupported = ToResult(ErrorCode::NotSupported);

// The smallest context: every pure operation answers Success, so what the tests see comes from the base.
class BareContext : public VantorContext {
 public:
  std::string GetName() override { return "Bare"; }
  const RenderingConfig* GetRenderingConfig() override { return &config_; }
  int Initialize() override { return 0; }
  int AddSource(const SourceConfig*, int*, bool) override { return 0; }
  int SetSourceConfig(int, const SourceConfig*, std::uint32_t) override { return 0; }
  int SetSourceProperty(int, const std::uint32_t*, const void*) override { return 0; }
  int GetSourceConfig(int, SourceConfig*) override { return 0; }
  int RemoveSource(int, bool) override { return 0; }
  int SubmitSourceBuffer(int, const float*, std::size_t) override { return 0; }
  int SetAmbisonicOrientation(const float*, const float*) override { return 0; }
  int SubmitPlanarPresetInputBuffer(const float* const*, std::size_t, int, int, bool) override { return 0; }
  int SetAmbisonicBedOrientation(const float*, const float*) override { return 0; }
  int SubmitInterleavedAmbisonicBuffer(const float* const*, std::size_t, int, int) override { return 0; }
  int SetListenerPosition(const float*) override { return 0; }
  int SetListenerOrientation(const float*, const float*) override { return 0; }
  int SetListenerPose(const float*, const float*, const float*) override { return 0; }
  int GetInterleavedBinauralBuffer(float*, std::size_t, bool) override { return 0; }
  int GetPlanarBinauralBuffer(float* const*, std::size_t, bool) override { return 0; }

  // Runs the stereo-output callbacks, as a render call would.
  void RenderStereo(const AudioBuffer& block) { callbackManager->Invoke(kStereoOutputStage, block); }

 private:
  RenderingConfigFreeField config_;
};

TEST(VantorContext, TheMeshSceneCountAndHrirOperationsAreNotSupportedByDefault) {
  BareContext context;
  const float vertices[9] = {};
  const std::uint32_t indices[3] = {0, 1, 2};
  const float absorption[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const MeshConfig mesh;
  int meshId = 1234;
  EXPECT_EQ(context.SubmitMeshWithConfig(vertices, 3, indices, 1, &mesh, &meshId), kNotSupported);
  EXPECT_EQ(context.SubmitMeshAndMaterialFactor(vertices, 3, indices, 1, absorption, 0.1f, 0.0f, &meshId),
            kNotSupported);
  EXPECT_EQ(context.SubmitMesh(vertices, 3, indices, 1, 0, &meshId), kNotSupported);
  EXPECT_EQ(meshId, 1234);  // no id written
  EXPECT_EQ(context.RemoveMesh(0), kNotSupported);
  EXPECT_EQ(context.SetMeshEnable(0, true), kNotSupported);
  EXPECT_EQ(context.SetMeshConfig(0, &mesh, 0x3F), kNotSupported);
  EXPECT_EQ(context.CommitScene(), kNotSupported);
  EXPECT_EQ(context.UpdateScene(), kNotSupported);
  EXPECT_EQ(context.SetMeshScatteringFactor(0, 0.2f), kNotSupported);
  EXPECT_EQ(context.SetMeshAbsorptionFactor(0, absorption), kNotSupported);
  EXPECT_EQ(context.SetMeshTransmissionFactor(0, 0.2f), kNotSupported);
  EXPECT_EQ(context.GetNumPathResponses(), kNotSupported);
  EXPECT_EQ(context.LoadHrir("/nonexistent.wav", true), kNotSupported);
}

TEST(VantorContext, ErrorCodesHaveTheEngineValues) {
  EXPECT_EQ(ToResult(ErrorCode::Success), 0);
  EXPECT_EQ(ToResult(ErrorCode::Failure), -1);
  EXPECT_EQ(ToResult(ErrorCode::SourceNotFound), -1001);
  EXPECT_EQ(ToResult(ErrorCode::InvalidArgument), -1005);
  EXPECT_EQ(ToResult(ErrorCode::NullContext), -1006);
  EXPECT_EQ(ToResult(ErrorCode::SceneNotReady), -1007);
  EXPECT_EQ(ToResult(ErrorCode::NotSupported), -1010);
}

void CountCall(float* const*, std::uint64_t, std::uint64_t, void* userData) { ++*static_cast<int*>(userData); }

TEST(VantorContext, CallbackRegistrationAnswersSuccessAndHandsBackTheId) {
  BareContext context;
  int calls = 0;
  int refusedId = 99;
  EXPECT_EQ(context.RegisterAudioCallback(CountCall, kRefusedStage, &calls, &refusedId), 0);
  EXPECT_EQ(refusedId, -1);
  EXPECT_EQ(context.RegisterAudioCallback(nullptr, kStereoOutputStage, &calls, &refusedId), 0);
  EXPECT_EQ(refusedId, -1);
  EXPECT_EQ(context.UnregisterAudioCallback(-1), 0);

  int id = -1;
  EXPECT_EQ(context.RegisterAudioCallback(CountCall, kStereoOutputStage, &calls, &id), 0);
  EXPECT_GE(id, 0);
  AudioBuffer stereo(2, 8);
  context.RenderStereo(stereo);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(context.UnregisterAudioCallback(id), 0);
  EXPECT_EQ(context.UnregisterAudioCallback(id), 0);
  context.RenderStereo(stereo);
  EXPECT_EQ(calls, 1);
}

TEST(VantorContext, ARegistrationWithNowhereToPutTheIdIsRefused) {
  BareContext context;
  int calls = 0;
  EXPECT_EQ(context.RegisterAudioCallback(CountCall, kStereoOutputStage, &calls, nullptr),
            ToResult(ErrorCode::InvalidArgument));
  AudioBuffer stereo(2, 8);
  context.RenderStereo(stereo);
  EXPECT_EQ(calls, 0);
}

// Itanium C++ ABI (GCC, Clang off Windows): a pointer to a virtual member function holds 1 + the byte
// offset of its vtable entry, and the virtual destructor takes the first two entries.
#if defined(__GNUC__) && !defined(_WIN32)
template <typename Method>
std::ptrdiff_t VtableSlot(Method method) {
  struct Representation {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation representation;
  std::memcpy(&representation, &method, sizeof(method));
  return (representation.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) - 1;
}

TEST(VantorContext, TheOperationsSitInTheirFixedSlots) {
  using C = VantorContext;
  const std::vector<std::ptrdiff_t> slots = {
      VtableSlot(&C::GetName), VtableSlot(&C::GetRenderingConfig), VtableSlot(&C::Initialize),
      VtableSlot(&C::SubmitMeshWithConfig), VtableSlot(&C::SubmitMeshAndMaterialFactor),
      VtableSlot(&C::SubmitMesh), VtableSlot(&C::RemoveMesh), VtableSlot(&C::SetMeshEnable),
      VtableSlot(&C::SetMeshConfig), VtableSlot(&C::CommitScene), VtableSlot(&C::UpdateScene),
      VtableSlot(&C::SetMeshScatteringFactor), VtableSlot(&C::SetMeshAbsorptionFactor),
      VtableSlot(&C::SetMeshTransmissionFactor), VtableSlot(&C::AddSource), VtableSlot(&C::SetSourceConfig),
      VtableSlot(&C::SetSourceProperty), VtableSlot(&C::GetSourceConfig), VtableSlot(&C::RemoveSource),
      VtableSlot(&C::SubmitSourceBuffer), VtableSlot(&C::SetAmbisonicOrientation),
      VtableSlot(&C::SubmitPlanarPresetInputBuffer), VtableSlot(&C::SetAmbisonicBedOrientation),
      VtableSlot(&C::SubmitInterleavedAmbisonicBuffer), VtableSlot(&C::SetListenerPosition),
      VtableSlot(&C::SetListenerOrientation), VtableSlot(&C::SetListenerPose),
      VtableSlot(&C::GetInterleavedBinauralBuffer), VtableSlot(&C::GetPlanarBinauralBuffer),
      VtableSlot(&C::RegisterAudioCallback), VtableSlot(&C::UnregisterAudioCallback),
      VtableSlot(&C::GetNumPathResponses), VtableSlot(&C::LoadHrir)};
  // Operation 0 is the destructor; operation k follows it at slot k.
  for (std::size_t k = 0; k < slots.size(); ++k) EXPECT_EQ(slots[k], static_cast<std::ptrdiff_t>(k + 1)) << k;
}
#endif

}  // namespace
}  // namespace vantor
