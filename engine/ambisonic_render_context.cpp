#include "engine/ambisonic_render_context.h"

#include <algorithm>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_rotator.h"
#include "ambisonics/surround_ambisonic_encoder.h"
#include "dsp/vector_kernels.h"
#include "engine/listener.h"
#include "engine/pose.h"
#include "engine/sound_source.h"

namespace vantor {

namespace {

constexpr std::size_t kStereoChannels = 2;
constexpr float kNonSpatialisedGain = 0.71f;

void StoreIdentity(float* rotation) {
  const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
  std::copy_n(identity.data(), 9, rotation);
}

}  // namespace

AmbisonicRenderContext::AmbisonicRenderContext() : ambisonicOrientation(9, 1) {
  StoreIdentity(ambisonicOrientation.GetSlotAt(0).data());
  StoreIdentity(ambisonicOrientation.GetSlotAt(-1).data());
}

// Members go in the reverse of their declaration; the bus bank joins its creator threads as it goes.
AmbisonicRenderContext::~AmbisonicRenderContext() = default;

void AmbisonicRenderContext::InitializeRendering(std::size_t sampleRate, std::size_t framesPerBuffer,
                                                 int ambisonicOrder) {
  sampleRate_ = sampleRate;
  framesPerBuffer_ = framesPerBuffer;
  order_ = ambisonicOrder;
  busBank = std::make_shared<BusBank>(kBusCount);
  busUsed.reset();
  CreateBus(ambisonicOrder);
  mainBus = busBank->Slot(ambisonicOrder).Acquire();
  surroundEncoder =
      std::make_shared<SurroundAmbisonicEncoder>(ambisonicOrder, static_cast<std::uint32_t>(framesPerBuffer));
  outputBuffer = AudioBuffer(kStereoChannels, framesPerBuffer);
  headLockedBuffer = AudioBuffer(kStereoChannels, framesPerBuffer);
  blockScratch = AudioBuffer(kMaxInputChannels, framesPerBuffer);
  PrepareInterleavedScratch(framesPerBuffer);
  listener = std::make_shared<OmniListener>(Eigen::Matrix4f::Identity());
  blockPoseTaken_ = false;
}

void AmbisonicRenderContext::CreateBus(int order) {
  busBank->CreateBus(order, sampleRate_, framesPerBuffer_, static_cast<std::size_t>(order), hrirFile.Acquire());
}

// Works before InitializeRendering too: the hand-over exists from construction, and the orientation
// holds from then on.
int AmbisonicRenderContext::SetAmbisonicOrientation(const float front[3], const float up[3]) {
  if (!IsFiniteVector(front) || !IsFiniteVector(up)) return ToResult(ErrorCode::InvalidArgument);
  const Eigen::Matrix3f rotation = MakeRotationFromFrontUp(front, up);
  std::copy_n(rotation.data(), 9, ambisonicOrientation.BeginPublish());
  ambisonicOrientation.EndPublish();
  return ToResult(ErrorCode::Success);
}

int AmbisonicRenderContext::SetAmbisonicBedOrientation(const float front[3], const float up[3]) {
  return SetAmbisonicOrientation(front, up);
}

int AmbisonicRenderContext::SetListenerPosition(const float position[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!IsFiniteVector(position)) return ToResult(ErrorCode::InvalidArgument);
  listener->SetPosition(position[0], position[1], position[2]);
  return ToResult(ErrorCode::Success);
}

int AmbisonicRenderContext::SetListenerOrientation(const float front[3], const float up[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!IsFiniteVector(front) || !IsFiniteVector(up)) return ToResult(ErrorCode::InvalidArgument);
  const Eigen::Matrix3f rotation = MakeRotationFromFrontUp(front, up);
  listener->SetRotation(rotation.data());
  return ToResult(ErrorCode::Success);
}

int AmbisonicRenderContext::SetListenerPose(const float position[3], const float front[3], const float up[3]) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!IsFiniteVector(position) || !IsFiniteVector(front) || !IsFiniteVector(up)) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  const Eigen::Matrix4f pose = MakePoseFromFrontUp(position, front, up);
  listener->SetTransform(pose.data());
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
int AmbisonicRenderContext::GetInterleavedBinauralBuffer(float* out, std::size_t frames, bool accumulate) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  RenderBlock();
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
int AmbisonicRenderContext::GetPlanarBinauralBuffer(float* const out[2], std::size_t frames, bool accumulate) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  RenderBlock();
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
int AmbisonicRenderContext::CheckBlock(std::size_t frames) const {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (frames > framesPerBuffer_) return ToResult(ErrorCode::InvalidArgument);
  return ToResult(ErrorCode::Success);
}

const float* AmbisonicRenderContext::SourceBlock(const float* samples, std::size_t frames, int& result) {
  result = CheckBlock(frames);
  if (result != ToResult(ErrorCode::Success)) return nullptr;
  if (samples == nullptr) result = ToResult(ErrorCode::InvalidArgument);
  if (samples == nullptr || frames == 0) return nullptr;
  return PrepareBlock(&samples, 1, frames)[0];
}

// Every bus of one block turns by the same rotation: taken once, from one listener pose and one orientation.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::RenderBuses() {
  const Eigen::Matrix3f bedRotation = CurrentBedRotation();
  for (int order = 1; order < kBusCount; ++order) RenderBus(order, bedRotation);
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::RenderBus(int order, const Eigen::Matrix3f& bedRotation) {
  if (!busBank->Contains(order)) return;
  const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(order).Acquire();
  if (!bus) return;
  const std::shared_ptr<AmbisonicBinauralDecoderImpl> decoder = bus->Decoder();
  const bool receivedInput = busUsed.test(static_cast<std::size_t>(order));
  if (!bus->NeedsDecoding(receivedInput, *decoder)) return;
  if (bus->hasInput != 0) RotateBed(*bus, order, bedRotation);
  if (receivedInput) callbackManager->Invoke(kBusInputStage, bus->decoderInput);
  decoder->Process(bus->decoderInput.channelPointers.data(), framesPerBuffer_, outputBuffer.channelPointers.data(),
                   true);
  bus->decoderInput.Clear();
}

// Audio thread: no allocation, no lock, no wait.
const AmbisonicRenderContext::BlockListenerPose& AmbisonicRenderContext::ListenerPoseOfBlock() {
  if (!blockPoseTaken_) {
    blockPose_.pose = listener->GetTransform();
    blockPose_.inverse = blockPose_.pose.inverse();
    blockPoseTaken_ = true;
  }
  return blockPose_;
}

// The bed's own orientation acts first, then the inverse of the listener's rotation.
// Audio thread: no allocation, no lock, no wait.
Eigen::Matrix3f AmbisonicRenderContext::CurrentBedRotation() {
  ambisonicOrientation.AcquireNewest();
  const Eigen::Map<const Eigen::Matrix3f> bedOrientation(ambisonicOrientation.GetReadSlot());
  return ListenerPoseOfBlock().inverse.topLeftCorner<3, 3>() * bedOrientation;
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::RotateBed(BinauralOutputBus& bus, int order, const Eigen::Matrix3f& bedRotation) {
  const int channels = (order + 1) * (order + 1);
  bus.rotator->SetRotation(bedRotation.data());
  bus.rotator->Process(bus.input.data.data(), channels, framesPerBuffer_, bus.input.data.data());
  bus.decoderInput.Add(bus.input);
  bus.input.Clear();
  bus.hasInput = 0;
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::AddNonSpatialisedSource(const SoundSource& source, const float* samples) {
  float* left = outputBuffer.channelPointers[0];
  float* right = outputBuffer.channelPointers[1];
  // Read anew for every addition, so a gain the control thread changes lands within the block; a gain
  // that is not finite counts as 0, as a spatialised source's does.
  const auto gain = [&source] {
    const float value = source.GetGain();
    return std::isfinite(value) ? value : 0.0f;
  };
  for (std::size_t i = 0; i < framesPerBuffer_; ++i) {
    left[i] += (samples[i] * kNonSpatialisedGain) * gain();
    right[i] += (samples[i] * kNonSpatialisedGain) * gain();
  }
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::FinishBlock() {
  if (hasHeadLockedInput) {
    outputBuffer.Add(headLockedBuffer);
    headLockedBuffer.Clear();
  }
  callbackManager->Invoke(kStereoOutputStage, outputBuffer);
  busUsed.reset();
  blockPoseTaken_ = false;
  ++blockNumber_;
}

// Each bus gets a decoder built aside with the new set and published whole; the audio thread moves to
// it at its next block and never meets a decoder being rebuilt. The file is remembered first, so a bus
// that a bed starts meanwhile loads it too; a failure puts the previous file back (buses already moved
// keep the new set).
int AmbisonicRenderContext::LoadHrir(const char* path, bool alreadyN3D) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (path == nullptr || *path == '\0') return ToResult(ErrorCode::Failure);
  const std::shared_ptr<const HrirFile> previous = hrirFile.Acquire();
  hrirFile.Publish(std::make_shared<const HrirFile>(HrirFile{path, alreadyN3D}));
  bool loaded = true;
  for (int order = 1; order < kBusCount && loaded; ++order) {
    if (!busBank->Contains(order)) continue;
    busBank->WaitForCreation(order);
    const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(order).Acquire();
    if (bus) loaded = ReloadDecoder(*bus, path, alreadyN3D);
  }
  if (!loaded) hrirFile.Publish(previous);
  return loaded ? ToResult(ErrorCode::Success) : ToResult(ErrorCode::Failure);
}

bool AmbisonicRenderContext::ReloadDecoder(BinauralOutputBus& bus, const char* path, bool alreadyN3D) {
  auto decoder = std::make_shared<AmbisonicBinauralDecoderImpl>(bus.SampleRate(), bus.FramesPerBlock(), bus.Order(),
                                                                nullptr, true);
  if (!decoder->LoadHrir(static_cast<int>(bus.Order()), path, alreadyN3D)) return false;
  bus.ReplaceDecoder(std::move(decoder));
  return true;
}

}  // namespace vantor
