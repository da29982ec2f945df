#include "engine/vantor_context_free_field.h"

#include <algorithm>
#include <utility>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_rotator.h"
#include "ambisonics/surround_ambisonic_encoder.h"
#include "dsp/logger.h"
#include "dsp/vector_kernels.h"
#include "engine/listener.h"
#include "engine/pose.h"
#include "engine/sound_source.h"

namespace vantor {

namespace {

constexpr int kBusCount = 8;
constexpr std::uint32_t kFreeFieldMode = 0;
constexpr std::size_t kStereoChannels = 2;

void StoreIdentity(float* rotation) {
  const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
  std::copy_n(identity.data(), 9, rotation);
}

}  // namespace

float ConstantAttenuation(float, float, float) { return 1.0f; }

Eigen::Matrix4f& GetInverseListenerPose(const Listener& listener, Eigen::Matrix4f& out) {
  out = listener.GetTransform().inverse();
  return out;
}

VantorContextFreeField::VantorContextFreeField(const RenderingConfigFreeField* config)
    : ambisonicOrientation(9, 1) {
  StoreIdentity(ambisonicOrientation.GetSlotAt(0).data());
  StoreIdentity(ambisonicOrientation.GetSlotAt(-1).data());
  if (config == nullptr || config->mode != kFreeFieldMode) {
    Logger::Write("Fatal Error: Illegal RenderingConfig.");
    return;
  }
  this->config = std::make_shared<RenderingConfigFreeField>(*config);
}

// Members go in the reverse of their declaration; the banks join their creator threads as they go.
VantorContextFreeField::~VantorContextFreeField() = default;

std::string VantorContextFreeField::GetName() { return "FreeField"; }

const RenderingConfigFreeField* VantorContextFreeField::GetRenderingConfig() { return config.get(); }

int VantorContextFreeField::Initialize() {
  if (!config || initialized_) return ToResult(ErrorCode::Failure);
  const std::size_t frames = config->framesPerBuffer;
  const int order = static_cast<int>(config->ambisonicOrder);
  busBank = std::make_shared<BusBank>(kBusCount);
  busUsed.reset();
  busBank->CreateBus(order, config->sampleRate, frames, config->ambisonicOrder, hrirPath, hrirAlreadyN3D);
  mainBus = busBank->Slot(order).Acquire();
  objectBank = std::make_shared<ProcessorBank>(config->maxSources);
  surroundEncoder = std::make_shared<SurroundAmbisonicEncoder>(order, static_cast<std::uint32_t>(frames));
  outputBuffer = AudioBuffer(kStereoChannels, frames);
  headLockedBuffer = AudioBuffer(kStereoChannels, frames);
  blockScratch = AudioBuffer(kMaxInputChannels, frames);
  PrepareInterleavedScratch(frames);
  listener = std::make_shared<OmniListener>(Eigen::Matrix4f::Identity());
  initialized_ = true;
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::SetAmbisonicOrientation(const float front[3], const float up[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const Eigen::Matrix3f rotation = MakeRotationFromFrontUp(front, up);
  std::copy_n(rotation.data(), 9, ambisonicOrientation.BeginPublish());
  ambisonicOrientation.EndPublish();
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::SetAmbisonicBedOrientation(const float front[3], const float up[3]) {
  return SetAmbisonicOrientation(front, up);
}

int VantorContextFreeField::SetListenerPosition(const float position[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  listener->SetPosition(position[0], position[1], position[2]);
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::SetListenerOrientation(const float front[3], const float up[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const Eigen::Matrix3f rotation = MakeRotationFromFrontUp(front, up);
  listener->SetRotation(rotation.data());
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::SetListenerPose(const float position[3], const float front[3], const float up[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const Eigen::Matrix4f pose = MakePoseFromFrontUp(position, front, up);
  listener->SetTransform(pose.data());
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContextFreeField::GetInterleavedBinauralBuffer(float* out, std::size_t frames, bool accumulate) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  Render();
  const float* left = outputBuffer.channelPointers[0];
  const float* right = outputBuffer.channelPointers[1];
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = accumulate ? out[2 * i] + left[i] : left[i];
    out[2 * i + 1] = accumulate ? out[2 * i + 1] + right[i] : right[i];
  }
  outputBuffer.Clear();
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContextFreeField::GetPlanarBinauralBuffer(float* const out[2], std::size_t frames, bool accumulate) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  Render();
  for (std::size_t ear = 0; ear < kStereoChannels; ++ear) {
    const float* rendered = outputBuffer.channelPointers[ear];
    if (accumulate) {
      VectorAdd(frames, rendered, out[ear], out[ear]);
    } else {
      std::copy_n(rendered, frames, out[ear]);
    }
  }
  outputBuffer.Clear();
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContextFreeField::CheckBlock(std::size_t frames) const {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (frames > config->framesPerBuffer) return ToResult(ErrorCode::InvalidArgument);
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::Render() {
  // Every bus of one block turns by the same rotation: taken once, from one listener pose and one orientation.
  const Eigen::Matrix3f bedRotation = CurrentBedRotation();
  for (int order = 1; order < kBusCount; ++order) RenderBus(order, bedRotation);
  if (hasHeadLockedInput) {
    outputBuffer.Add(headLockedBuffer);
    headLockedBuffer.Clear();
  }
  callbackManager->Invoke(kStereoOutputStage, outputBuffer);
  busUsed.reset();
}

// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::RenderBus(int order, const Eigen::Matrix3f& bedRotation) {
  if (!busBank->Contains(order)) return;
  const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(order).Acquire();
  const bool receivedInput = busUsed.test(static_cast<std::size_t>(order));
  if (!bus || !bus->NeedsDecoding(receivedInput)) return;
  if (bus->hasInput != 0) RotateBed(*bus, order, bedRotation);
  if (receivedInput) callbackManager->Invoke(kBusInputStage, bus->decoderInput);
  bus->decoder->Process(bus->decoderInput.channelPointers.data(), config->framesPerBuffer,
                        outputBuffer.channelPointers.data(), true);
  bus->decoderInput.Clear();
}

// The bed's own orientation acts first, then the inverse of the listener's rotation.
// Audio thread: no allocation, no lock, no wait.
Eigen::Matrix3f VantorContextFreeField::CurrentBedRotation() {
  ambisonicOrientation.AcquireNewest();
  const Eigen::Map<const Eigen::Matrix3f> bedOrientation(ambisonicOrientation.GetReadSlot());
  Eigen::Matrix4f inverse;
  GetInverseListenerPose(*listener, inverse);
  return inverse.topLeftCorner<3, 3>() * bedOrientation;
}

// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::RotateBed(BinauralOutputBus& bus, int order, const Eigen::Matrix3f& bedRotation) {
  const int channels = (order + 1) * (order + 1);
  bus.rotator->SetRotation(bedRotation.data());
  bus.rotator->Process(bus.input.data.data(), channels, config->framesPerBuffer, bus.input.data.data());
  bus.decoderInput.Add(bus.input);
  bus.input.Clear();
  bus.hasInput = 0;
}

int VantorContextFreeField::LoadHrir(const char* path, bool alreadyN3D) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const std::string text = path == nullptr ? std::string() : std::string(path);
  bool loaded = true;
  for (int order = 1; order < kBusCount && loaded; ++order) {
    if (!busBank->Contains(order)) continue;
    // A bus still being built would come up with the set its creator was started with; once it is
    // there it is reloaded like the others.
    busBank->WaitForCreation(order);
    const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(order).Acquire();
    if (bus) loaded = bus->decoder->LoadHrir(order, text.empty() ? nullptr : text.c_str(), alreadyN3D);
  }
  if (!loaded) return ToResult(ErrorCode::Failure);
  hrirPath = text;
  hrirAlreadyN3D = alreadyN3D;
  return ToResult(ErrorCode::Success);
}

}  // namespace vantor
