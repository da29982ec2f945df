// No C++ exception leaves an exported function: a host function compiled as C++ that throws inside an
// engine call is caught at the boundary, the call answers -1 and the context goes on working.
#include <gtest/gtest.h>

#include <stdexcept>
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

}  // namespace
