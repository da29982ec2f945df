#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor {

// The mode argument of context creation. There is no mode 1; every value but these two is refused.
enum class RenderingMode : std::int32_t {
  FreeField = 0,
  EnvironmentalAcousticsLowComplexity = 2,
};

// The five fields both modes' records begin with, in this order and width, so a reader that holds only
// a context's record can read mode and framesPerBuffer without knowing the context's class.
struct RenderingConfig {
  std::uint32_t mode = 0;
  std::uint64_t sampleRate = 0;
  std::uint64_t framesPerBuffer = 0;
  // 1 to 7: the order of the main bus. Integer readers use the low 32 bits.
  std::uint64_t ambisonicOrder = 1;
  std::uint64_t maxSources = 1000;
};

// Mode 0: direct sound only.
struct RenderingConfigFreeField : RenderingConfig {};

// Mode 2: direct sound plus room acoustics from host meshes.
struct RenderingConfigLowComplexity : RenderingConfig {
  // Non-zero: the wall reflections are rendered at first order through the first-order reverb.
  std::uint64_t foaReverb = 0;
  std::uint32_t raysPerPass = 0;
  // Bounce limit per ray; the room estimator keeps bounces × raysPerPass hits.
  std::uint32_t bounces = 1;
  // Length of the room estimator's history rings, which is also its averaging window.
  std::uint64_t estimatorHistory = 0;
  // Most path responses kept per published set of a source.
  std::uint64_t maxPathResponses = 0;
};

// One row of the quality table. The ray-tracing columns follow the order in three steps.
struct QualityPreset {
  std::uint64_t ambisonicOrder;
  std::uint64_t foaReverb;
  std::uint32_t raysPerPass;
  std::uint32_t bounces;
  std::uint64_t estimatorHistory;
  std::uint64_t maxPathResponses;
};

inline constexpr std::uint64_t kMaxSources = 1000;

// The row of a quality level 0 to 9; any other level (negative ones included) takes the row of 9.
const QualityPreset& GetQualityPreset(int quality);

// Records as the create function builds them; sample rate and frames per block are copied unchecked.
RenderingConfigFreeField MakeRenderingConfigFreeField(int quality, std::uint64_t framesPerBuffer,
                                                      std::uint64_t sampleRate);
RenderingConfigLowComplexity MakeRenderingConfigLowComplexity(int quality, std::uint64_t framesPerBuffer,
                                                              std::uint64_t sampleRate);

}  // namespace vantor
