#include "engine/vantor_context_free_field.h"

#include <algorithm>

#include "ambisonics/ambisonic_tile_accumulator.h"
#include "dsp/logger.h"

namespace vantor {

namespace {

constexpr std::uint32_t kFreeFieldMode = 0;
// Beyond this many submissions in one block, the rest are encoded straight into the bus.
constexpr std::uint64_t kMostStagedSources = 4096;

}  // namespace

VantorContextFreeField::VantorContextFreeField(const RenderingConfigFreeField* config) {
  if (config == nullptr || config->mode != kFreeFieldMode) {
    Logger::Write("Fatal Error: Illegal RenderingConfig.");
    return;
  }
  this->config = std::make_shared<RenderingConfigFreeField>(*config);
}

// Members go in the reverse of their declaration, the shared rendering members last; the banks join
// their creator threads as they go.
VantorContextFreeField::~VantorContextFreeField() = default;

std::string VantorContextFreeField::GetName() { return "FreeField"; }

const RenderingConfigFreeField* VantorContextFreeField::GetRenderingConfig() { return config.get(); }

int VantorContextFreeField::Initialize() {
  if (!config || IsReady()) return ToResult(ErrorCode::Failure);
  objectBank = std::make_shared<ProcessorBank>(config->maxSources);
  const int order = static_cast<int>(config->ambisonicOrder);
  stagedSources = std::make_unique<AmbisonicTileAccumulator>(
      (order + 1) * (order + 1), static_cast<std::int32_t>(config->framesPerBuffer),
      static_cast<std::int32_t>(std::min<std::uint64_t>(config->maxSources, kMostStagedSources)));
  InitializeRendering(config->sampleRate, config->framesPerBuffer, static_cast<int>(config->ambisonicOrder));
  MarkReady();
  return ToResult(ErrorCode::Success);
}

// Non-spatialised sources were added to the output as they came; the spatialised ones join the main
// bus here, before its callbacks and its decoder see it.
// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::RenderBlock() {
  stagedSources->AccumulateInto(mainBus->decoderInput.data.data());
  RenderBuses();
  FinishBlock();
}

}  // namespace vantor
