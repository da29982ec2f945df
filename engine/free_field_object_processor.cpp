/*
 * Holds one source's settings on the control side and hands the audio thread the few it needs
 * through atomics. A new record takes one path, also from the constructor: it is stored, an
 * encoder is built if the mode needs one, Doppler is brought into line, and the fields are
 * published last. The pose takes another way, read from the source on the audio thread and cached
 * under the block's number.
 */
#include "engine/free_field_object_processor.h"

#include <utility>

#include "ambisonics/ambisonic_encoder.h"
#include "engine/sound_source.h"

namespace vantor {

namespace {

constexpr std::uint32_t kSpatialisedMode = 0;

}  // namespace

FreeFieldObjectProcessor::FreeFieldObjectProcessor(std::size_t sampleRate, std::size_t framesPerBlock,
                                                   std::size_t order, int id, const SourceConfig& config,
                                                   std::shared_ptr<DirectiveSoundSource> source)
    : id(id),
      config(config),
      source(std::move(source)),
      sampleRate_(sampleRate),
      framesPerBlock_(framesPerBlock),
      order_(order) {
  StoreConfig(config, true);
}

FreeFieldObjectProcessor::~FreeFieldObjectProcessor() = default;

void FreeFieldObjectProcessor::StoreConfig(const SourceConfig& newConfig, bool applyDoppler) {
  config = newConfig;
  // Built at most once here and kept when the mode changes away, because the audio thread may
  // still hold the raw pointer published earlier.
  if (config.mode == kSpatialisedMode && !encoder) {
    EnsureEncoder();
    applyDoppler = true;
  }
  if (applyDoppler) ApplyDoppler();
  PublishRenderFields();
}

void FreeFieldObjectProcessor::ApplyDoppler() {
  if (encoder && encoder->IsDopplerEnabled() != config.doppler) {
    encoder->SetDoppler(config.doppler, static_cast<std::int32_t>(sampleRate_));
  }
}

void FreeFieldObjectProcessor::EnsureEncoder() {
  encoder = std::make_shared<AmbisonicEncoder>(static_cast<std::uint32_t>(order_),
                                               static_cast<std::int32_t>(framesPerBlock_));
}

const Eigen::Matrix4f& FreeFieldObjectProcessor::PoseOfBlock(std::uint64_t block) {
  // The cached number starts at the largest 64-bit value, so block 0 already reads the source.
  if (poseBlock_ != block) {
    blockPose_ = source->GetTransform();
    poseBlock_ = block;
  }
  return blockPose_;
}

// The encoder goes out before the mode, so a source seen as spatialised always has its encoder.
void FreeFieldObjectProcessor::PublishRenderFields() {
  liveEncoder_.store(encoder.get(), std::memory_order_release);
  useFixedSpread_.store(config.useFixedSpread, std::memory_order_release);
  fixedSpread_.store(config.fixedSpread, std::memory_order_release);
  // This release store pairs with the acquire in RenderMode: whoever reads the new mode also sees
  // the encoder and spread stored above.
  renderMode_.store(config.mode, std::memory_order_release);
}

}  // namespace vantor
