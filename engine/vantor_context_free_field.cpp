#include "engine/vantor_context_free_field.h"

#include "dsp/logger.h"

namespace vantor {

namespace {

constexpr std::uint32_t kFreeFieldMode = 0;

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
  InitializeRendering(config->sampleRate, config->framesPerBuffer, static_cast<int>(config->ambisonicOrder));
  MarkReady();
  return ToResult(ErrorCode::Success);
}

// Sources were encoded into the main bus and non-spatialised ones added to the output as they came.
// Audio thread: no allocation, no lock, no wait.
void VantorContextFreeField::RenderBlock() {
  RenderBuses();
  FinishBlock();
}

}  // namespace vantor
