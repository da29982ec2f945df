/*
 * Supplies the answers a rendering mode inherits for operations it does not override, and the
 * services the base carries out itself. Mesh, scene, path-count and HRIR calls log a line and
 * answer NotSupported without looking at their arguments. Callback calls go to a manager created
 * with the context. An interleaved ambisonic block is checked, split into one scratch row per
 * channel and passed to the virtual SubmitInterleavedAmbisonicBuffer, so PrepareInterleavedScratch
 * must have sized the scratch first.
 */
#include "engine/vantor_context.h"

#include <array>

#include "ambisonics/spherical_harmonics.h"
#include "dsp/logger.h"

namespace vantor {

namespace {

// Operations that end here leave their out parameters unwritten, so a caller must not read a mesh
// id after this answer.
int NotSupportedInThisMode() {
  Logger::Write("VantorContext: Current mode does not support this API.");
  return ToResult(ErrorCode::NotSupported);
}

}  // namespace

// The manager is made here and not in Initialize, which is why callbacks can be registered before
// Initialize.
VantorContext::VantorContext() : callbackManager(std::make_shared<AudioCallbackManager>()) {}

VantorContext::~VantorContext() = default;

int VantorContext::SubmitMeshWithConfig(const float*, std::uint32_t, const std::uint32_t*, std::uint32_t,
                                        const MeshConfig*, int*) {
  return NotSupportedInThisMode();
}

int VantorContext::SubmitMeshAndMaterialFactor(const float*, std::uint32_t, const std::uint32_t*, std::uint32_t,
                                               const float*, float, float, int*) {
  return NotSupportedInThisMode();
}

int VantorContext::SubmitMesh(const float*, std::uint32_t, const std::uint32_t*, std::uint32_t, int, int*) {
  return NotSupportedInThisMode();
}

int VantorContext::RemoveMesh(int) { return NotSupportedInThisMode(); }
int VantorContext::SetMeshEnable(int, bool) { return NotSupportedInThisMode(); }
int VantorContext::SetMeshConfig(int, const MeshConfig*, std::uint32_t) { return NotSupportedInThisMode(); }
int VantorContext::CommitScene() { return NotSupportedInThisMode(); }
int VantorContext::UpdateScene() { return NotSupportedInThisMode(); }
int VantorContext::SetMeshScatteringFactor(int, float) { return NotSupportedInThisMode(); }
int VantorContext::SetMeshAbsorptionFactor(int, const float*) { return NotSupportedInThisMode(); }
int VantorContext::SetMeshTransmissionFactor(int, float) { return NotSupportedInThisMode(); }

int VantorContext::RegisterAudioCallback(AudioCallback callback, AudioCallbackStage stage, void* userData,
                                         int* outCallbackId) {
  // Without a place for the id the caller could never remove the callback, so none is registered.
  if (outCallbackId == nullptr) return ToResult(ErrorCode::InvalidArgument);
  *outCallbackId = callbackManager->Register(callback, stage, userData);
  return ToResult(ErrorCode::Success);
}

int VantorContext::UnregisterAudioCallback(int callbackId) {
  callbackManager->Unregister(callbackId);
  return ToResult(ErrorCode::Success);
}

int VantorContext::GetNumPathResponses() { return NotSupportedInThisMode(); }
int VantorContext::LoadHrir(const char*, bool) { return NotSupportedInThisMode(); }

// Allocates and replaces the earlier rows, so it must not run while the audio thread is
// submitting.
void VantorContext::PrepareInterleavedScratch(std::size_t framesPerBuffer) {
  interleavedScratch_ = AudioBuffer(static_cast<std::size_t>(kMaxAmbisonicChannels), framesPerBuffer);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContext::SubmitInterleavedAmbisonicFrames(const float* interleaved, int order, int isN3D) {
  if (interleaved == nullptr || order < 0 || order > kMaxAmbisonicOrder) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  const RenderingConfig* config = GetRenderingConfig();
  // Without a record there is no block length, and a scratch shorter than a block would be written
  // past its end below.
  if (config == nullptr || interleavedScratch_.numFrames < config->framesPerBuffer) {
    return ToResult(ErrorCode::Failure);
  }
  const std::size_t frames = config->framesPerBuffer;
  // Order 1 gives 4 channels, so channel c of frame i is read from interleaved[i * 4 + c].
  const auto channels = static_cast<std::size_t>((order + 1) * (order + 1));
  std::array<const float*, kMaxAmbisonicChannels> planar{};
  for (std::size_t c = 0; c < channels; ++c) {
    const float gain = isN3D != 0 ? N3dToSn3dGains[c] : 1.0f;
    float* channel = interleavedScratch_.channelPointers[c];
    for (std::size_t i = 0; i < frames; ++i) channel[i] = gain * interleaved[i * channels + c];
    planar[c] = channel;
  }
  // planar is local and its rows are overwritten by the next block, so the receiver must finish
  // with both before it returns. Entries past the last channel stay null.
  return SubmitInterleavedAmbisonicBuffer(planar.data(), frames, 1, order);
}

}  // namespace vantor
