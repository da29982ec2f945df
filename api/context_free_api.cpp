/*
 * Exposes the C functions that need no context: the library version, pose conversions and the
 * acoustic factors of material presets. Each one checks the pointers it must not pass on, calls
 * one engine function and turns the outcome into a result code, or into a string for the version.
 * No handle is looked up and no state is kept between calls here.
 */
#include "api/c_boundary.h"
#include "api/vantor_audio.h"
#include "engine/library_statics.h"
#include "engine/material_preset.h"
#include "engine/pose.h"

namespace {

using vantor::api::AllPresent;
using vantor::api::kInvalidArgument;
using vantor::api::kSuccess;

// The material writers report whether the type is a known preset; an unknown one becomes
// kInvalidArgument.
int ResultOf(bool isPreset) { return isPreset ? kSuccess : kInvalidArgument; }

}  // namespace

extern "C" {

VANTOR_API const char* vantor_get_version(int* major, int* minor, int* patch) {
  // Guarded returns an int, so this function catches for itself and reports an exception as a null
  // string.
  try {
    return vantor::GetVersion(major, minor, patch);
  } catch (...) {
    return nullptr;
  }
}

VANTOR_API int vantor_audio_get_world_pose(const float* localPosition, const float* localFront, const float* localUp,
                                           const float* parentPosition, const float* parentFront,
                                           const float* parentUp, float* worldPosition, float* worldFront,
                                           float* worldUp) {
  // worldFront and worldUp are left out of the check on purpose of the call's contract here: a
  // null in either is passed on to GetWorldPose, while a null in the other seven ends the call.
  if (!AllPresent(localPosition, localFront, localUp, parentPosition, parentFront, parentUp, worldPosition)) {
    return kInvalidArgument;
  }
  return vantor::api::Guarded([&] {
    vantor::GetWorldPose(localPosition, localFront, localUp, parentPosition, parentFront, parentUp, worldPosition,
                         worldFront, worldUp);
    return kSuccess;
  });
}

VANTOR_API int vantor_utils_listener_pose_from_unity_scene(
    float screenPositionX, float screenPositionY, float screenPositionZ, float screenFrontX, float screenFrontY,
    float screenFrontZ, float screenUpX, float screenUpY, float screenUpZ, float listenerPositionX,
    float listenerPositionY, float listenerPositionZ, float listenerFrontX, float listenerFrontY,
    float listenerFrontZ, float listenerUpX, float listenerUpY, float listenerUpZ, float* positionX,
    float* positionY, float* positionZ, float* frontX, float* frontY, float* frontZ, float* upX, float* upY,
    float* upZ) {
  if (!AllPresent(positionX, positionY, positionZ, frontX, frontY, frontZ, upX, upY, upZ)) return kInvalidArgument;
  return vantor::api::Guarded([&] {
    const float screenPosition[3] = {screenPositionX, screenPositionY, screenPositionZ};
    const float screenFront[3] = {screenFrontX, screenFrontY, screenFrontZ};
    const float screenUp[3] = {screenUpX, screenUpY, screenUpZ};
    const float listenerPosition[3] = {listenerPositionX, listenerPositionY, listenerPositionZ};
    const float listenerFront[3] = {listenerFrontX, listenerFrontY, listenerFrontZ};
    const float listenerUp[3] = {listenerUpX, listenerUpY, listenerUpZ};
    float position[3];
    float front[3];
    float up[3];
    // The engine writes into local arrays first, so the host's nine outputs stay untouched when
    // the conversion is refused.
    if (vantor::ListenerPoseFromScreen(screenPosition, screenFront, screenUp, listenerPosition, listenerFront,
                                       listenerUp, position, front, up) != 0) {
      return kInvalidArgument;
    }
    float* const outputs[9] = {positionX, positionY, positionZ, frontX, frontY, frontZ, upX, upY, upZ};
    const float* const results[3] = {position, front, up};
    // i / 3 picks the vector and i % 3 its component: i = 5 copies front[2] to frontZ. The order
    // of outputs must match that of results.
    for (int i = 0; i < 9; ++i) *outputs[i] = results[i / 3][i % 3];
    return kSuccess;
  });
}

VANTOR_API int vantor_audio_get_absorption_factor(int materialType, float out[4]) {
  if (out == nullptr) return kInvalidArgument;
  return ResultOf(vantor::WriteMaterialAbsorption(materialType, out));
}

VANTOR_API int vantor_audio_get_transmission_factor(int materialType, float* out) {
  if (out == nullptr) return kInvalidArgument;
  return ResultOf(vantor::WriteMaterialTransmission(materialType, out));
}

VANTOR_API int vantor_audio_get_scattering_factor(int materialType, float* out) {
  if (out == nullptr) return kInvalidArgument;
  return ResultOf(vantor::WriteMaterialScattering(materialType, out));
}

}  // extern "C"
