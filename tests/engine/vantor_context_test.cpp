/*
 * Exercises the VantorContext base class through two small subclasses: one answers the pure
 * operations with 0, so results come from the base, and one records the planar block that the base
 * produces from interleaved ambisonic input. The tests cover the defaults for unsupported
 * operations, the numeric error codes, the callback life cycle and the de-interleaving path with
 * its argument checks and heap use. The interleaved path depends on order: scratch has to be
 * prepared before a bed is submitted, and the base then calls back into the virtual planar
 * operation. A last test, built only where the pointer layout is known, pins the virtual function
 * order.
 */
#include "engine/vantor_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/heap_call_counter.h"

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
  // Invokes through the manager inherited from the base, the one that RegisterAudioCallback is
  // expected to feed, so a test can fire callbacks without a real renderer. Only the stereo output
  // stage is triggered here.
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

// These operations are not overridden in BareContext, so each result is the base default. The
// arguments are well formed, with three vertices of three floats and one triangle, so the refusal
// cannot be put down to bad input.
TEST(VantorContext, TheMeshSceneCountAndHrirOperationsAreNotSupportedByDefault) {
  BareContext context;
  const float vertices[9] = {};
  const std::uint32_t indices[3] = {0, 1, 2};
  const float absorption[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const MeshConfig mesh;
  // An arbitrary non-zero marker: if a submit call wrote 0 or -1 on its way to refusing, the check
  // after the three submissions would catch it.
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

// The other tests compare against ToResult, so they would still pass if the enum were renumbered.
// The literals here are what holds the numbers fixed for callers that see plain ints.
TEST(VantorContext, ErrorCodesHaveTheEngineValues) {
  EXPECT_EQ(ToResult(ErrorCode::Success), 0);
  EXPECT_EQ(ToResult(ErrorCode::Failure), -1);
  EXPECT_EQ(ToResult(ErrorCode::SourceNotFound), -1001);
  EXPECT_EQ(ToResult(ErrorCode::InvalidArgument), -1005);
  EXPECT_EQ(ToResult(ErrorCode::NullContext), -1006);
  EXPECT_EQ(ToResult(ErrorCode::SceneNotReady), -1007);
  EXPECT_EQ(ToResult(ErrorCode::NotSupported), -1010);
}

// Counts invocations through the user pointer, which must address an int that outlives the
// registration. The audio arguments are ignored.
void CountCall(float* const*, std::uint64_t, std::uint64_t, void* userData) { ++*static_cast<int*>(userData); }

TEST(VantorContext, CallbackRegistrationAnswersSuccessAndHandsBackTheId) {
  BareContext context;
  int calls = 0;
  // Starts at a value that is neither -1 nor a plausible first id, so the check below proves that
  // a refused registration writes -1 rather than leaving the output alone.
  int refusedId = 99;
  EXPECT_EQ(context.RegisterAudioCallback(CountCall, kRefusedStage, &calls, &refusedId), 0);
  EXPECT_EQ(refusedId, -1);
  // A refusal is reported through the id and not through the return value: a null callback also
  // gives 0 with id -1. Callers therefore have to test the id to know whether they are registered.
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
  // Removing the same id twice still answers 0, so the return value does not tell whether anything
  // was removed. The render that follows does: the count stays at 1.
  EXPECT_EQ(context.UnregisterAudioCallback(id), 0);
  context.RenderStereo(stereo);
  EXPECT_EQ(calls, 1);
}

TEST(VantorContext, ARegistrationWithNowhereToPutTheIdIsRefused) {
  BareContext context;
  int calls = 0;
  // Without an id the caller could never unregister, so this case returns an error, unlike the
  // refusals that are reported through the id. The render below confirms that no callback was left
  // behind.
  EXPECT_EQ(context.RegisterAudioCallback(CountCall, kStereoOutputStage, &calls, nullptr),
            ToResult(ErrorCode::InvalidArgument));
  AudioBuffer stereo(2, 8);
  context.RenderStereo(stereo);
  EXPECT_EQ(calls, 0);
}

constexpr int kLargestOrder = 7;
// A full bed of order N has (N + 1) squared channels, so order 7 gives 8 * 8 = 64.
constexpr std::size_t kLargestBedChannels = (kLargestOrder + 1) * (kLargestOrder + 1);

// Keeps what the planar bed operation (slot 24) was handed by the interleaved form, in storage sized
// up front so that recording allocates nothing.
class PlanarBedRecorder : public BareContext {
 public:
  static constexpr std::size_t kFrames = 16;

  explicit PlanarBedRecorder(bool prepare) : planar_(kLargestBedChannels, std::vector<float>(kFrames)) {
    // The block length is set before the scratch is prepared, so the configuration and the scratch
    // agree on 16 frames. With prepare false the scratch step is skipped, which gives the tests a
    // context that must refuse interleaved beds.
    config_.framesPerBuffer = kFrames;
    if (prepare) PrepareInterleavedScratch(kFrames);
  }
  const RenderingConfig* GetRenderingConfig() override { return &config_; }
  int SubmitInterleavedAmbisonicBuffer(const float* const* channels, std::size_t frames, int preset,
                                       int param) override {
    preset_ = preset;
    param_ = param;
    frames_ = frames;
    // The channel count follows from the order passed in param: order 1 copies 4 channels and
    // order 7 copies 64, the full extent of planar_. A larger order would run past the storage.
    // The samples are copied so that they can be compared after the call, without keeping the
    // caller's channel pointers.
    const auto count = static_cast<std::size_t>((param + 1) * (param + 1));
    for (std::size_t c = 0; c < count; ++c) std::copy_n(channels[c], frames, planar_[c].begin());
    return 0;
  }

  // The value -1 means that the planar operation was never reached; the rejection tests rely on
  // it.
  int preset_ = -1;
  int param_ = -1;
  std::size_t frames_ = 0;
  std::vector<std::vector<float>> planar_;

 private:
  // Separate from the private member of the same name in BareContext. GetRenderingConfig is
  // overridden again so that callers see this one, with its frame count filled in.
  RenderingConfigFreeField config_;
};

// Sample i of ACN channel c in the interleaved test block: every value tells where it came from.
float InterleavedSample(std::size_t i, std::size_t c) { return static_cast<float>(100 * i + c + 1); }

std::vector<float> InterleavedLargestBed() {
  std::vector<float> interleaved(kLargestBedChannels * PlanarBedRecorder::kFrames);
  for (std::size_t i = 0; i < PlanarBedRecorder::kFrames; ++i) {
    // Frames are the outer stride and channels the inner one. Frame 2, channel 3 lands at index 2
    // * 64 + 3 = 131 and holds 204. Channel offsets stay at 64 or below, under the step of 100
    // between frames, so no two samples are equal and a swapped index shows up as a wrong value.
    for (std::size_t c = 0; c < kLargestBedChannels; ++c) interleaved[i * kLargestBedChannels + c] = InterleavedSample(i, c);
  }
  return interleaved;
}

// The interleaved form de-interleaves one whole block frame by frame (ACN within each frame), scales N3D
// channels of degree l by 1/sqrt(2l + 1) and hands the planar block to slot 24 as preset 1 of its order.
TEST(VantorContext, InterleavedBedsReachThePlanarOperationDeinterleaved) {
  constexpr float kRelativeRounding = 1e-6f;
  const std::vector<float> interleaved = InterleavedLargestBed();
  for (const int isN3D : {0, 1}) {
    // A new recorder for each pass keeps the results of the unscaled run from satisfying the
    // checks of the scaled one.
    PlanarBedRecorder context(true);
    ASSERT_EQ(0, context.SubmitInterleavedAmbisonicFrames(interleaved.data(), kLargestOrder, isN3D));
    EXPECT_EQ(1, context.preset_);
    EXPECT_EQ(kLargestOrder, context.param_);
    ASSERT_EQ(PlanarBedRecorder::kFrames, context.frames_);
    for (std::size_t c = 0; c < kLargestBedChannels; ++c) {
      // Degree l covers channels l * l to (l + 1) * (l + 1) - 1, so the floor of the square root
      // recovers it. Channels 4 to 8 give degree 2 and a gain of 1/sqrt(5), about 0.447, while
      // channel 0 keeps a gain of 1.
      const double degree = std::floor(std::sqrt(static_cast<double>(c)));
      const float gain = isN3D != 0 ? static_cast<float>(1.0 / std::sqrt(2.0 * degree + 1.0)) : 1.0f;
      for (std::size_t i = 0; i < PlanarBedRecorder::kFrames; ++i) {
        const float expected = gain * InterleavedSample(i, c);
        // The tolerance scales with the expected value, which is always positive because samples
        // start at 1. For the largest unscaled sample, 1564, it is about 0.0016.
        EXPECT_NEAR(expected, context.planar_[c][i], kRelativeRounding * expected) << "channel " << c << " frame " << i;
      }
    }
  }
}

TEST(VantorContext, InterleavedBedsAreCheckedBeforeAnythingIsRead) {
  const std::vector<float> block = InterleavedLargestBed();
  PlanarBedRecorder ready(true);
  // Order 8 would need 81 channels, more than the 64 of the largest bed, and -1 lies below the
  // lowest order. The null block comes with a valid order, so the pointer alone causes that
  // refusal.
  EXPECT_EQ(ToResult(ErrorCode::InvalidArgument), ready.SubmitInterleavedAmbisonicFrames(block.data(), 8, 0));
  EXPECT_EQ(ToResult(ErrorCode::InvalidArgument), ready.SubmitInterleavedAmbisonicFrames(block.data(), -1, 0));
  EXPECT_EQ(ToResult(ErrorCode::InvalidArgument), ready.SubmitInterleavedAmbisonicFrames(nullptr, 1, 0));
  EXPECT_EQ(-1, ready.preset_) << "nothing reached the planar operation";
  PlanarBedRecorder unprepared(false);
  // The arguments are valid here, so Failure comes from the missing scratch and stays distinct
  // from InvalidArgument.
  EXPECT_EQ(ToResult(ErrorCode::Failure), unprepared.SubmitInterleavedAmbisonicFrames(block.data(), 1, 0));
  EXPECT_EQ(-1, unprepared.preset_);
}

// The scratch is sized for the largest bed when the context is prepared, so the first bed of order 7,
// on a thread that never submitted one before, allocates nothing.
TEST(VantorContext, TheFirstInterleavedBedAllocatesNothing) {
  const std::vector<float> block = InterleavedLargestBed();
  PlanarBedRecorder context(true);
  // Both results start at values that fail the checks, so the test cannot pass unless the thread
  // body has assigned them.
  std::size_t allocations = 1;
  int result = -1;
  std::thread audio([&] {
    // The counter is created inside the thread, after its start-up, and read before the lambda
    // ends, so the measured span is the submission itself. The expectations wait until after the
    // join, when both results can be read without a race.
    const vantor::testing::HeapCallCounter counter;
    result = context.SubmitInterleavedAmbisonicFrames(block.data(), kLargestOrder, 1);
    allocations = counter.Allocations();
  });
  audio.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0u, allocations);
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
  // The copy below is meaningful only if the member pointer consists of exactly these two words;
  // any other size stops the build.
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation representation;
  std::memcpy(&representation, &method, sizeof(method));
  // Taking off the 1 leaves the byte offset, and the division turns it into an entry index. One
  // more is subtracted because the destructor's two entries count as one operation. With 8-byte
  // pointers, a stored value of 17 means offset 16, entry 2 and slot 1, while 201 gives slot 24.
  return (representation.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) - 1;
}

TEST(VantorContext, TheOperationsSitInTheirFixedSlots) {
  using C = VantorContext;
  // Listed in the expected slot order, from 1 for GetName to 33 for LoadHrir. Inserting a virtual
  // function in the middle of the class shifts the later slots, and callers compiled against the
  // old layout would then reach the wrong operation.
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
