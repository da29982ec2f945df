#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include <Eigen/Core>

#include "engine/source_config.h"

namespace vantor {

class AmbisonicEncoder;
class DirectiveSoundSource;

// The free-field context's per-source state: the stored configuration and, for a spatialised source,
// the encoder into the main bus. The processor also holds its sound source, so the audio thread reaches
// the source through the processor's lock-free publication and never through a table that the control
// thread edits.
//
// Threads: config and encoder are written only on the control thread (or the creator thread that builds
// the processor, before publication). The audio thread reads only the atomics below and the source.
class FreeFieldObjectProcessor {
 public:
  FreeFieldObjectProcessor(std::size_t sampleRate, std::size_t framesPerBlock, std::size_t order, int id,
                           const SourceConfig& config, std::shared_ptr<DirectiveSoundSource> source);
  ~FreeFieldObjectProcessor();
  FreeFieldObjectProcessor(const FreeFieldObjectProcessor&) = delete;
  FreeFieldObjectProcessor& operator=(const FreeFieldObjectProcessor&) = delete;

  // Control thread: replaces the stored record and hands the fields the audio thread reads over to it.
  // A source switched to spatialised mode gets its encoder here, never on the audio thread; a new
  // encoder takes the record's Doppler flag, an existing one only when applyDoppler is set.
  void StoreConfig(const SourceConfig& newConfig, bool applyDoppler);

  // Audio thread: no allocation, no lock, no wait.
  std::uint32_t RenderMode() const { return renderMode_.load(std::memory_order_acquire); }
  // Audio thread: no allocation, no lock, no wait. Null until the source has an encoder.
  AmbisonicEncoder* LiveEncoder() const { return liveEncoder_.load(std::memory_order_acquire); }
  // Audio thread: no allocation, no lock, no wait.
  bool UsesFixedSpread() const { return useFixedSpread_.load(std::memory_order_acquire); }
  // Audio thread: no allocation, no lock, no wait.
  float FixedSpread() const { return fixedSpread_.load(std::memory_order_acquire); }
  // The source's pose in the block numbered block: read whole at the block's first submission of this
  // source and kept for its later ones, so one block never mixes two poses of a source.
  // Audio thread: no allocation, no lock, no wait.
  const Eigen::Matrix4f& PoseOfBlock(std::uint64_t block);

  const int id;
  SourceConfig config;
  std::shared_ptr<AmbisonicEncoder> encoder;
  const std::shared_ptr<DirectiveSoundSource> source;

 private:
  void EnsureEncoder();
  void ApplyDoppler();
  void PublishRenderFields();

  std::size_t sampleRate_;
  std::size_t framesPerBlock_;
  std::size_t order_;
  std::atomic<std::uint32_t> renderMode_{0};
  std::atomic<bool> useFixedSpread_{false};
  std::atomic<float> fixedSpread_{0.0f};
  std::atomic<AmbisonicEncoder*> liveEncoder_{nullptr};
  // Audio thread only.
  Eigen::Matrix4f blockPose_ = Eigen::Matrix4f::Identity();
  std::uint64_t poseBlock_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace vantor
