#include <algorithm>
#include <cmath>
#include <utility>

#include "acoustics/vantor_context_low_complexity.h"
#include "dsp/logger.h"
#include "engine/listener.h"
#include "engine/sound_source.h"
#include "engine/source_operations.h"

// Sources of the environmental-acoustics context: the control thread's source operations and the audio
// thread's source submission.
namespace vantor {
namespace {

constexpr float kSmallestRadius = 0.1f;
constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::uint32_t kNotSpatialised = static_cast<std::uint32_t>(SourceMode::NotSpatialised);

float Distance(const float a[3], const float b[3]) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

LowComplexityProcessorSetup VantorContextLowComplexity::MakeProcessorSetup(
    const std::shared_ptr<DirectiveSoundSource>& source) const {
  LowComplexityProcessorSetup setup;
  setup.sampleRate = config->sampleRate;
  setup.framesPerBuffer = config->framesPerBuffer;
  setup.ambisonicOrder = config->ambisonicOrder;
  setup.foaReverb = config->foaReverb;
  setup.pathChain = integrator->GetPathSwapChain();
  setup.wallPathChain = integrator->GetReflectionPathSwapChain();
  float sourcePosition[3];
  float listenerPosition[3];
  source->GetPosition(sourcePosition);
  listener->GetPosition(listenerPosition);
  setup.initialDistance = Distance(sourcePosition, listenerPosition);
  setup.source = source;
  return setup;
}

int VantorContextLowComplexity::AddSource(const SourceConfig* record, int* outSourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  const int refusal = CheckNewSourceRecord(record);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  const std::lock_guard lock(sourcesMutex);
  objectBank->ReleaseRetired();
  // A source whose creator thread failed is gone: its id and slot are free again.
  objectBank->FreeFailedCreations([this](int failed) { sources.erase(failed); });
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
  const LowComplexityProcessorSetup setup = MakeProcessorSetup(source);
  // Entered before an asynchronous processor exists: the integrator traces the source from the next
  // update on.
  const bool created = EnterSourceWhileCreating(sources, id, std::move(source), [&] {
    return async ? objectBank->CreateObjectProcessorAsync(id, setup, id, *record)
                 : objectBank->CreateObjectProcessor(setup, id, *record) == id;
  });
  if (!created) return ToResult(ErrorCode::Failure);
  if (outSourceId != nullptr) *outSourceId = id;
  return ToResult(ErrorCode::Success);
}

// A processor holds only the members of the mode and Doppler state it was built with; a source that
// needs others gets a new processor here, on the control thread, never on the audio thread. The Doppler
// state wanted is the record's when the call sets it and the one the processor was last asked for
// otherwise. The new processor is whole before it takes the place of the old one, so the audio thread
// finds one or the other in every block, and a construction that throws leaves the source as it was.
void VantorContextLowComplexity::StoreOrRebuild(int sourceId, ObjectProcessor& processor, const SourceConfig& record,
                                                bool applyDoppler) {
  const bool doppler = applyDoppler ? record.doppler : processor.DopplerRequested();
  const bool spatialised = record.mode == kSpatialised;
  const bool lacksSpatial = spatialised && !processor.HasSpatialMembers();
  const bool lacksDoppler = spatialised && doppler && processor.GetBandDelayLines().empty();
  if (!lacksSpatial && !lacksDoppler) {
    processor.StoreConfig(record, applyDoppler);
    return;
  }
  SourceConfig rebuiltRecord = record;
  rebuiltRecord.doppler = doppler;
  LowComplexityProcessorSetup setup = MakeProcessorSetup(processor.source);
  setup.sourceHeard = processor.SourceHeard();  // a Doppler switch-on then glides up from no delay
  objectBank->ReplaceAt(sourceId, std::make_shared<ObjectProcessor>(setup, sourceId, rebuiltRecord));
}

int VantorContextLowComplexity::SetSourceConfig(int sourceId, const SourceConfig* record, std::uint32_t mask) {
  if (!IsReady()) return ToResult(ErrorCode::SourceNotFound);  // no source exists yet
  if (record == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::lock_guard lock(sourcesMutex);
  const std::shared_ptr<DirectiveSoundSource> source = FindSource(sources, sourceId);
  if (!source) return ToResult(ErrorCode::SourceNotFound);
  const int applied = ApplySourceConfig(*source, *record, mask);
  if (applied != ToResult(ErrorCode::Success)) return applied;
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  StoreOrRebuild(sourceId, *processor, *record, (mask & ToMask(SourcePropertyCode::Doppler)) != 0);
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) {
  if (!IsReady()) return ToResult(ErrorCode::SourceNotFound);  // no source exists yet
  if (propertyCode == nullptr || value == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::lock_guard lock(sourcesMutex);
  const std::shared_ptr<ObjectProcessor> processor = FindSourceProcessor(sources, objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  if (!IsSourcePropertyCode(*propertyCode)) return ToResult(ErrorCode::Success);
  const auto code = static_cast<SourcePropertyCode>(*propertyCode);
  SourceConfig record = processor->GetSourceConfig();
  // The room paths follow the live directivity, which only a whole record (SetSourceConfig) changes here.
  const int result = ApplySourceProperty(record, *processor->source, code, value, LiveDirectivity::FromRecordOnly);
  if (result == ToResult(ErrorCode::InvalidArgument) && IsPoseProperty(code)) return result;
  StoreOrRebuild(sourceId, *processor, record, code == SourcePropertyCode::Doppler);
  return result;
}

int VantorContextLowComplexity::GetSourceConfig(int sourceId, SourceConfig* out) {
  if (!IsReady()) return ToResult(ErrorCode::SourceNotFound);  // no source exists yet
  if (out == nullptr) return ToResult(ErrorCode::InvalidArgument);
  const std::lock_guard lock(sourcesMutex);
  const std::shared_ptr<ObjectProcessor> processor = FindSourceProcessor(sources, objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  *out = processor->GetSourceConfig();
  return ToResult(ErrorCode::Success);
}

int VantorContextLowComplexity::RemoveSource(int sourceId, bool async) {
  if (!IsReady()) return ToResult(ErrorCode::SourceNotFound);  // no source exists yet
  const std::lock_guard lock(sourcesMutex);
  return RemoveSourceAndProcessor(sources, objectBank, sourceId, async);
}

// The source is reached through its processor's publication, never through the control side's table.
// Audio thread: no allocation, no lock, no wait.
int VantorContextLowComplexity::SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) {
  // An unknown id answers first, before the context's readiness and the block are looked at.
  const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, sourceId);
  if (!processor) return ToResult(ErrorCode::SourceNotFound);
  int result = ToResult(ErrorCode::Success);
  const float* block = SourceBlock(samples, frames, result);  // no samples would also take the path set
  if (block == nullptr) return result;
  const std::uint32_t mode = processor->Mode();
  if (mode == kNotSpatialised) AddNonSpatialisedSource(*processor->source, block);
  if (mode == kSpatialised && processor->HasSpatialMembers()) {
    // The block renders at the top of the render, split together with the others' blocks, from the pose
    // the block takes now. A source submitted again, or a list full, first renders what is pending, so
    // every block renders, in the order submitted.
    ListenerPoseOfBlock();
    if (processor->HasStagedBlock() || pendingSources.size() == pendingSources.capacity()) RenderPendingSources();
    if (processor->StageBlock(block, FramesPerBuffer())) pendingSources.push_back(processor);
    busUsed.set(static_cast<std::size_t>(AmbisonicOrder()));
  }
  return ToResult(ErrorCode::Success);
}

}  // namespace vantor
