#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "ambisonics/ambisonic_encoder.h"
#include "dsp/logger.h"
#include "engine/listener.h"
#include "engine/sound_source.h"
#include "engine/vantor_context_free_field.h"

// Sources of the free-field context: the control thread's source operations and the audio thread's
// source submission.
namespace vantor {

namespace {

constexpr float kNonSpatialisedGain = 0.71f;
constexpr float kSmallestRadius = 0.1f;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::uint32_t kNotSpatialised = static_cast<std::uint32_t>(SourceMode::NotSpatialised);
constexpr std::int32_t kHostAttenuation = static_cast<std::int32_t>(AttenuationMode::Host);

bool Has(std::uint32_t mask, SourcePropertyCode code) { return (mask & ToMask(code)) != 0; }

// 2 × (90 − atan(r / s) in degrees): 180 at the source, 90 at r = s, towards 0 far away. A source of
// size 0 is a point at any distance, its own position included.
float SpreadFromSize(float distance, float size) {
  if (size <= 0.0f) return 0.0f;
  return 2.0f * (90.0f - std::atan(distance / size) * kDegreesPerRadian);
}

template <typename T>
T ValueAs(const void* value) {
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

std::array<float, 3> Vector(const float* values) { return {values[0], values[1], values[2]}; }

}  // namespace

// Chooses the two distance laws of an attenuation mode. Mode 3 takes the host's functions, and refuses
// a missing direct-path function; an unknown mode leaves both as they are.
int ApplyAttenuationMode(DirectiveSoundSource& source, std::int32_t mode, AttenuationFunction direct,
                         AttenuationFunction reflection, bool takeDirect, bool takeReflection) {
  switch (static_cast<AttenuationMode>(mode)) {
    case AttenuationMode::LegacyConstant:
    case AttenuationMode::Constant:
      source.SetDirectAttenuation(ConstantAttenuation);
      source.SetReflectionAttenuation(DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
    case AttenuationMode::Default:
      source.SetDirectAttenuation(DefaultDistanceAttenuation);
      source.SetReflectionAttenuation(DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
    case AttenuationMode::Host:
      if (takeDirect) {
        if (direct == nullptr) return ToResult(ErrorCode::InvalidArgument);
        source.SetDirectAttenuation(direct);
      }
      if (takeReflection) source.SetReflectionAttenuation(reflection != nullptr ? reflection : DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
  }
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::AddSource(const SourceConfig* record, int* outSourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (record == nullptr) return ToResult(ErrorCode::InvalidArgument);
  if (record->attenuationMode == kHostAttenuation && record->directAttenuation == nullptr) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  objectBank->ReleaseRetired();
  const int id = objectBank->FirstFreeId();
  if (id < 0) {
    Logger::Write("Object processor is full.");
    return ToResult(ErrorCode::Failure);
  }
  const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  auto source = std::make_shared<DirectiveSoundSource>(record->position, record->front, record->up, energy,
                                                       std::max(record->size, kSmallestRadius), id, 0.0f,
                                                       record->gain, record->roomGain);
  ApplySourceConfig(*source, *record, kAllSourceProperties);
  if (outSourceId != nullptr) *outSourceId = id;
  sources[id] = source;
  const int slot = CreateProcessor(id, *record, std::move(source), async);
  return slot == id ? ToResult(ErrorCode::Success) : ToResult(ErrorCode::Failure);
}

int VantorContextFreeField::CreateProcessor(int id, const SourceConfig& record,
                                            std::shared_ptr<DirectiveSoundSource> source, bool async) {
  const std::size_t rate = config->sampleRate;
  const std::size_t frames = config->framesPerBuffer;
  const std::size_t order = config->ambisonicOrder;
  if (!async) return objectBank->CreateObjectProcessor(rate, frames, order, id, record, std::move(source));
  const bool started = objectBank->CreateObjectProcessorAsync(id, rate, frames, order, id, record, std::move(source));
  return started ? id : -1;
}

// Applies the masked fields of a whole record to the live source, in the order the fields depend on
// each other: the pose first, the distance laws before the distances they are handed.
int VantorContextFreeField::ApplySourceConfig(DirectiveSoundSource& source, const SourceConfig& record,
                                              std::uint32_t mask) {
  using Code = SourcePropertyCode;
  if (Has(mask, Code::Position) || Has(mask, Code::Orientation)) {
    source.SetOrientation(Vector(record.position), Vector(record.front), Vector(record.up));
  }
  if (Has(mask, Code::Size)) source.SetSize(record.size);
  if (Has(mask, Code::Directivity)) {
    source.SetDirectivityAlpha(record.directivityAlpha);
    source.SetDirectivityOrder(record.directivityOrder);
  }
  if (Has(mask, Code::Gain)) source.SetGain(record.gain);
  if (Has(mask, Code::RoomGain)) source.SetRoomGain(record.roomGain);
  if (Has(mask, Code::AttenuationMode)) {
    const int result = ApplyAttenuationMode(source, record.attenuationMode, record.directAttenuation,
                                            record.reflectionAttenuation, Has(mask, Code::DirectAttenuation),
                                            Has(mask, Code::ReflectionAttenuation));
    if (result != ToResult(ErrorCode::Success)) return result;
  }
  if (Has(mask, Code::MinDistance)) source.SetMinDistance(record.minDistance);
  if (Has(mask, Code::MaxDistance)) source.SetMaxDistance(record.maxDistance);
  return ToResult(ErrorCode::Success);
}

std::shared_ptr<DirectiveSoundSource> VantorContextFreeField::FindSource(int sourceId) const {
  const auto found = sources.find(sourceId);
  if (found == sources.end()) return nullptr;
  return found->second;
}

int VantorContextFreeField::SetSourceConfig(int sourceId, const SourceConfig* record, std::uint32_t mask) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (record == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::shared_ptr<DirectiveSoundSource> source = FindSource(sourceId);
  if (!source) return ToResult(ErrorCode::SourceNotFound);
  const int applied = ApplySourceConfig(*source, *record, mask);
  if (applied != ToResult(ErrorCode::Success)) return applied;
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  processor->StoreConfig(*record, Has(mask, SourcePropertyCode::Doppler));
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (propertyCode == nullptr || value == nullptr) return ToResult(ErrorCode::InvalidArgument);
  if (!FindSource(sourceId)) return ToResult(ErrorCode::SourceNotFound);
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  if (!IsSourcePropertyCode(*propertyCode)) return ToResult(ErrorCode::Success);
  return ApplySourceProperty(*processor, static_cast<SourcePropertyCode>(*propertyCode), value);
}

// One property: the stored record always, the live source where the field lives there too.
int VantorContextFreeField::ApplySourceProperty(ObjectProcessor& processor, SourcePropertyCode code,
                                                const void* value) {
  using Code = SourcePropertyCode;
  SourceConfig record = processor.config;
  DirectiveSoundSource& source = *processor.source;
  const float* floats = static_cast<const float*>(value);
  int result = ToResult(ErrorCode::Success);
  switch (code) {
    case Code::Mode:
      record.mode = ValueAs<std::uint32_t>(value);
      break;
    case Code::Position:
      std::copy_n(floats, 3, record.position);
      source.SetPosition(floats[0], floats[1], floats[2]);
      break;
    case Code::Orientation:
      std::copy_n(floats, 3, record.front);
      std::copy_n(floats + 3, 3, record.up);
      source.SetOrientation(Vector(record.position), Vector(record.front), Vector(record.up));
      break;
    case Code::Directivity:
      record.directivityAlpha = floats[0];
      record.directivityOrder = floats[1];
      source.SetDirectivityAlpha(floats[0]);
      source.SetDirectivityOrder(floats[1]);
      break;
    case Code::Size:
      record.size = floats[0];
      source.SetSize(floats[0]);
      break;
    case Code::FixedSpread:
      record.fixedSpread = floats[0];
      record.useFixedSpread = true;
      break;
    case Code::Gain:
      record.gain = floats[0];
      source.SetGain(floats[0]);
      break;
    case Code::RoomGain:
      record.roomGain = floats[0];
      source.SetRoomGain(floats[0]);
      break;
    case Code::Doppler:
      record.doppler = ValueAs<bool>(value);
      break;
    case Code::AttenuationMode:
      record.attenuationMode = ValueAs<std::int32_t>(value);
      result = ApplyAttenuationMode(source, record.attenuationMode, record.directAttenuation,
                                    record.reflectionAttenuation, true, true);
      break;
    case Code::DirectAttenuation:
      record.directAttenuation = ValueAs<AttenuationFunction>(value);
      break;
    case Code::ReflectionAttenuation:
      record.reflectionAttenuation = ValueAs<AttenuationFunction>(value);
      break;
    case Code::MinDistance:
      record.minDistance = floats[0];
      source.SetMinDistance(floats[0]);
      break;
    case Code::MaxDistance:
      record.maxDistance = floats[0];
      source.SetMaxDistance(floats[0]);
      break;
  }
  processor.StoreConfig(record, code == Code::Doppler);
  return result;
}

int VantorContextFreeField::GetSourceConfig(int sourceId, SourceConfig* out) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (out == nullptr) return ToResult(ErrorCode::InvalidArgument);
  if (!FindSource(sourceId)) return ToResult(ErrorCode::SourceNotFound);
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  *out = processor->config;
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::RemoveSource(int sourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (!FindSource(sourceId)) return ToResult(ErrorCode::SourceNotFound);
  if (!ProcessorBank::Get(objectBank, sourceId)) return ToResult(ErrorCode::SourceNotFound);
  sources.erase(sourceId);
  objectBank->ReleaseRetired();
  if (async) {
    objectBank->RemoveAsync(sourceId);
  } else {
    objectBank->Remove(sourceId);
  }
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContextFreeField::SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  if (samples == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  busUsed.set(static_cast<std::size_t>(config->ambisonicOrder));
  if (!mainBus) return ToResult(ErrorCode::Failure);
  const float* block = PadToBlock(&samples, 1, frames)[0];
  const std::uint32_t mode = processor->RenderMode();
  if (mode == kNotSpatialised) AddNonSpatialisedSource(*processor->source, block);
  if (mode == kSpatialised) EncodeSpatialisedSource(*processor, block);
  return ToResult(ErrorCode::Success);
}

// The gain is read anew for every addition, so a change lands within the block.
// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::AddNonSpatialisedSource(const DirectiveSoundSource& source, const float* samples) {
  float* left = outputBuffer.channelPointers[0];
  float* right = outputBuffer.channelPointers[1];
  for (std::size_t i = 0; i < config->framesPerBuffer; ++i) {
    left[i] += (samples[i] * kNonSpatialisedGain) * source.GetGain();
    right[i] += (samples[i] * kNonSpatialisedGain) * source.GetGain();
  }
}

// The direction is made relative to the head by the inverse listener pose, so encoded sources need no
// rotation in the render.
// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::EncodeSpatialisedSource(ObjectProcessor& processor, const float* samples) {
  AmbisonicEncoder* encoder = processor.LiveEncoder();
  if (encoder == nullptr) return;
  const DirectiveSoundSource& source = *processor.source;
  float sourcePosition[3];
  float listenerPosition[3];
  float front[3];
  source.GetPosition(sourcePosition);
  listener->GetPosition(listenerPosition);
  source.GetFront(front);
  const Eigen::Vector3f d = Eigen::Map<const Eigen::Vector3f>(sourcePosition) -
                            Eigen::Map<const Eigen::Vector3f>(listenerPosition);
  const float distance = std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z());
  const float spread = processor.UsesFixedSpread() ? processor.FixedSpread() : SpreadFromSize(distance, source.GetSize());
  const Eigen::Vector3f towardsListener = -d;
  const float directivity = ComputeDirectivity(source.GetDirectivityAlpha(), source.GetDirectivityOrder(), front,
                                               towardsListener.data());
  const float attenuation =
      source.GetDirectAttenuation()(distance, source.GetMinDistance(), source.GetMaxDistance());
  const float gain = (attenuation * source.GetGain()) * directivity;
  Eigen::Matrix4f inverse;
  GetInverseListenerPose(*listener, inverse);
  const Eigen::Vector3f headRelative = inverse.topLeftCorner<3, 3>() * d;
  const int order = static_cast<int>(config->ambisonicOrder);
  encoder->Process(samples, mainBus->decoderInput.data.data(), (order + 1) * (order + 1),
                   static_cast<std::int32_t>(config->framesPerBuffer), headRelative.data(), gain, spread);
}

}  // namespace vantor
