/*
 * Creates, changes, reads and removes free-field sources, and turns their submitted blocks into
 * sound. The control side keeps a table of live sources, while the bank holds the processor of an
 * id, which carries the stored record and the same source object. Changes reach the live source
 * first and the processor's record after it. The audio side goes through the bank alone: it
 * fetches the processor, reads its mode and either adds the block to the output unspatialised or
 * works out direction, spread and gain for the encoder. Encoded blocks are staged until the render
 * while there is room.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "ambisonics/ambisonic_encoder.h"
#include "ambisonics/ambisonic_tile_accumulator.h"
#include "dsp/logger.h"
#include "engine/listener.h"
#include "engine/sound_source.h"
#include "engine/source_operations.h"
#include "engine/vantor_context_free_field.h"

// Sources of the free-field context: the control thread's source operations and the audio thread's
// source submission.
namespace vantor {

namespace {

// Lower bound of the size handed to a new source's constructor: a record of size 0.02 is built
// with 0.1.
constexpr float kSmallestRadius = 0.1f;
// 180 / π, because std::atan answers in radians.
constexpr float kDegreesPerRadian = 57.29578f;
constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::uint32_t kNotSpatialised = static_cast<std::uint32_t>(SourceMode::NotSpatialised);

bool Has(std::uint32_t mask, SourcePropertyCode code) { return (mask & ToMask(code)) != 0; }

// 2 × (90 − atan(r / s) in degrees): 180 at the source, 90 at r = s, towards 0 far away. A source of
// size 0 is a point at any distance, its own position included.
float SpreadFromSize(float distance, float size) {
  // Also keeps 0 / 0 out of the division below, which would make the spread NaN for a source of
  // size 0 at the listener's position.
  if (size <= 0.0f) return 0.0f;
  // At distance 2 and size 1 the arctangent is about 63.4 degrees, so the spread is about 53.1.
  return 2.0f * (90.0f - std::atan(distance / size) * kDegreesPerRadian);
}

}  // namespace

// With async, Success means only that the creation was started. Until the processor is in the
// bank, property calls and submissions for the new id answer SourceNotFound.
int VantorContextFreeField::AddSource(const SourceConfig* record, int* outSourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const int refusal = CheckNewSourceRecord(record);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  objectBank->ReleaseRetired();
  // A source whose creator thread failed is gone: its id and slot are free again.
  objectBank->FreeFailedCreations([this](int failed) { sources.erase(failed); });
  // Searched only after the failed creations were freed, so that their slots can be found again.
  const int id = objectBank->FirstFreeId();
  if (id < 0) {
    Logger::Write("Object processor is full.");
    return ToResult(ErrorCode::Failure);
  }
  const float energy[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  auto source = std::make_shared<DirectiveSoundSource>(record->position, record->front, record->up, energy,
                                                       std::max(record->size, kSmallestRadius), id, 0.0f,
                                                       record->gain, record->roomGain);
  // Brings over the fields the constructor does not take, such as the distance laws. The answer is
  // not examined because CheckNewSourceRecord has already refused the records this call would
  // refuse.
  ApplySourceConfig(*source, *record, kAllSourceProperties);
  const bool created = EnterSourceWhileCreating(sources, id, source, [&] {
    return CreateProcessor(id, *record, source, async) == id;
  });
  if (!created) return ToResult(ErrorCode::Failure);
  if (outSourceId != nullptr) *outSourceId = id;
  return ToResult(ErrorCode::Success);
}

// Both ways of creating are brought to one form of answer, the id or something else, so AddSource
// needs a single test. The asynchronous bool becomes id or -1.
int VantorContextFreeField::CreateProcessor(int id, const SourceConfig& record,
                                            std::shared_ptr<DirectiveSoundSource> source, bool async) {
  const std::size_t rate = config->sampleRate;
  const std::size_t frames = config->framesPerBuffer;
  const std::size_t order = config->ambisonicOrder;
  if (!async) return objectBank->CreateObjectProcessor(rate, frames, order, id, record, std::move(source));
  const bool started = objectBank->CreateObjectProcessorAsync(id, rate, frames, order, id, record, std::move(source));
  return started ? id : -1;
}

int VantorContextFreeField::SetSourceConfig(int sourceId, const SourceConfig* record, std::uint32_t mask) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (record == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::shared_ptr<DirectiveSoundSource> source = FindSource(sources, sourceId);
  if (!source) return ToResult(ErrorCode::SourceNotFound);
  // A refusal returns before StoreConfig, so the stored record stays as it was even if some fields
  // have reached the live source.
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
  const std::shared_ptr<ObjectProcessor> processor = FindSourceProcessor(sources, objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  // An unknown code is ignored with Success and value is not read, since its type depends on the
  // code. The lookup comes first, so an unknown id still answers SourceNotFound.
  if (!IsSourcePropertyCode(*propertyCode)) return ToResult(ErrorCode::Success);
  return ApplySourceProperty(*processor, static_cast<SourcePropertyCode>(*propertyCode), value);
}

// One property: the stored record always, the live source where the field lives there too.
int VantorContextFreeField::ApplySourceProperty(ObjectProcessor& processor, SourcePropertyCode code,
                                                const void* value) {
  // Edited as a copy, so a refused pose can be dropped without touching the processor's record.
  SourceConfig record = processor.config;
  // The namespace is spelled out because the member function of the same name hides the shared
  // one.
  const int result = vantor::ApplySourceProperty(record, *processor.source, code, value, LiveDirectivity::FromProperty);
  // Only a refused pose skips the store. After any other refusal the copy is stored all the same
  // and the refusal is still answered.
  if (result == ToResult(ErrorCode::InvalidArgument) && IsPoseProperty(code)) return result;
  processor.StoreConfig(record, code == SourcePropertyCode::Doppler);
  return result;
}

int VantorContextFreeField::GetSourceConfig(int sourceId, SourceConfig* out) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (out == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::shared_ptr<ObjectProcessor> processor = FindSourceProcessor(sources, objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  *out = processor->config;
  return ToResult(ErrorCode::Success);
}

int VantorContextFreeField::RemoveSource(int sourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  return RemoveSourceAndProcessor(sources, objectBank, sourceId, async);
}

// Audio thread: no allocation, no lock, no wait.
int VantorContextFreeField::SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  // An unknown id answers before the block is looked at.
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  // The shared pointer keeps the processor and its source alive until this block is done, even if
  // the control thread removes the source meanwhile.
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  int result = ToResult(ErrorCode::Success);
  const float* block = SourceBlock(samples, frames, result);
  if (block == nullptr) return result;
  busUsed.set(static_cast<std::size_t>(config->ambisonicOrder));
  if (!mainBus) return ToResult(ErrorCode::Failure);
  // Read once, so that a mode change during the call cannot send the same block down both paths. A
  // value that is neither mode adds nothing and still answers Success.
  const std::uint32_t mode = processor->RenderMode();
  if (mode == kNotSpatialised) AddNonSpatialisedSource(*processor->source, block);
  if (mode == kSpatialised) EncodeSpatialisedSource(*processor, block);
  return ToResult(ErrorCode::Success);
}

// The direction is made relative to the head by the inverse listener pose, so encoded sources need no
// rotation in the render. The block's one listener pose and the source's one pose serve every quantity.
// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::EncodeSpatialisedSource(ObjectProcessor& processor, const float* samples) {
  AmbisonicEncoder* encoder = processor.LiveEncoder();
  if (encoder == nullptr) return;
  const DirectiveSoundSource& source = *processor.source;
  const BlockListenerPose& listenerPose = ListenerPoseOfBlock();
  const Eigen::Matrix4f& sourcePose = processor.PoseOfBlock(BlockNumber());
  // From the listener to the source in world axes; column 3 of a pose is its position. A source at
  // (3, 0, 4) and a listener at the origin give distance 5.
  const Eigen::Vector3f d = sourcePose.col(3).head<3>() - listenerPose.pose.col(3).head<3>();
  const float distance = std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z());
  const float spread = processor.UsesFixedSpread() ? processor.FixedSpread() : SpreadFromSize(distance, source.GetSize());
  const Eigen::Vector3f front = sourcePose.col(2).head<3>();
  // Directivity is judged from the source's side, so the vector is turned round to point at the
  // listener.
  const Eigen::Vector3f towardsListener = -d;
  const float directivity = ComputeDirectivity(source.GetDirectivityAlpha(), source.GetDirectivityOrder(),
                                               front.data(), towardsListener.data());
  // In attenuation mode 3 this calls the host's own function on the audio thread, so that function
  // must not block or allocate either.
  const float attenuation =
      source.GetDirectAttenuation()(distance, source.GetMinDistance(), source.GetMaxDistance());
  const float gain = (attenuation * source.GetGain()) * directivity;
  // Only the rotation is applied, because d already has the listener's position subtracted. With
  // an unrotated listener at (1, 0, 0) and a source at (3, 0, 0), d is (2, 0, 0); the full inverse
  // would subtract the position again and give (1, 0, 0).
  const Eigen::Vector3f headRelative = listenerPose.inverse.topLeftCorner<3, 3>() * d;
  const auto frames = static_cast<std::int32_t>(config->framesPerBuffer);
  AmbisonicTileAccumulator::Entry entry{};
  if (stagedSources->Stage(entry)) {
    const float* signal = encoder->PrepareBlock(samples, frames, headRelative.data(), gain, spread, entry.segments);
    // The encoder is not given entry.signal, so its result is copied there: the staged block is
    // read in RenderBlock, after this call has returned.
    std::copy_n(signal, frames, entry.signal);
  } else {
    // No staging room is left, so the block is added to the bus now. The channel count matches the
    // one the accumulator was built with, 16 at order 3.
    const int order = static_cast<int>(config->ambisonicOrder);
    encoder->Process(samples, mainBus->decoderInput.data.data(), (order + 1) * (order + 1), frames,
                     headRelative.data(), gain, spread);
  }
}

}  // namespace vantor
