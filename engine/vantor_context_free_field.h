#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/ambisonic_render_context.h"
#include "engine/free_field_object_processor.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/source_operations.h"

namespace vantor {

class AmbisonicTileAccumulator;
class DirectiveSoundSource;

// Free-field rendering (mode 0, "FreeField"): direct sound only. Spatialised sources are encoded,
// already relative to the head, into the main bus (the bus of the context's order); beds, listener
// and the binaural read are those every binaural context shares. Every bus that received anything is
// decoded into one stereo block, to which non-spatialised sources and the head-locked stereo are added.
//
// Threads: sources, listener and bed orientation are set on one control thread at a time; submissions
// and binaural reads run on the audio thread without locks or allocation; Initialize, LoadHrir and
// destruction must not overlap any other call. Every operation other than destruction, GetName,
// GetRenderingConfig and the callback operations answers -1 (Failure) before Initialize.
class VantorContextFreeField : public AmbisonicRenderContext {
 public:
  using ObjectProcessor = FreeFieldObjectProcessor;

  explicit VantorContextFreeField(const RenderingConfigFreeField* config);
  ~VantorContextFreeField() override;

  std::string GetName() override;
  const RenderingConfigFreeField* GetRenderingConfig() override;
  int Initialize() override;

  int AddSource(const SourceConfig* config, int* outSourceId, bool async) override;
  int SetSourceConfig(int sourceId, const SourceConfig* config, std::uint32_t mask) override;
  int SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) override;
  int GetSourceConfig(int sourceId, SourceConfig* out) override;
  int RemoveSource(int sourceId, bool async) override;
  int SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) override;

 private:
  using SourceMap = SourceTable;
  using ProcessorBank = LockFreeThreadSafeObjectBank<ObjectProcessor>;

  int ApplySourceProperty(ObjectProcessor& processor, SourcePropertyCode code, const void* value);
  int CreateProcessor(int id, const SourceConfig& record, std::shared_ptr<DirectiveSoundSource> source, bool async);
  void EncodeSpatialisedSource(ObjectProcessor& processor, const float* samples);

  // The staged sources into the main bus, every bus in increasing order, then the head-locked stereo and
  // the stage-1 callbacks.
  // Audio thread: no allocation, no lock, no wait.
  void RenderBlock() override;

  std::shared_ptr<RenderingConfigFreeField> config;
  // Control thread only; the audio thread reaches a source through its processor.
  SourceMap sources;
  std::shared_ptr<ProcessorBank> objectBank;
  // The spatialised source blocks of the block being rendered, prepared at their submission and added
  // into the main bus all at once by the render. A submission that finds it full is encoded straight
  // into the bus instead. Audio thread only after Initialize.
  std::unique_ptr<AmbisonicTileAccumulator> stagedSources;
};

}  // namespace vantor
