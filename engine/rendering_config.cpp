/*
 * Turns an integer quality level into the record that describes how a context renders. The level
 * selects one row of a constant table, a shared template fills the five leading fields from it,
 * and the low-complexity builder then copies the remaining columns on top. Nothing here keeps
 * mutable state, so calls may come from any thread.
 */
#include "engine/rendering_config.h"

#include <array>

namespace vantor {

namespace {

// Qualities 0, 1 and 2 repeat the rows of 3, 5 and 7: a coarse low, medium and high scale before the
// levels 3 to 9 that step the order from 1 to 7.
constexpr QualityPreset kLow1{1, 0, 250, 1, 200, 100};
constexpr QualityPreset kLow2{2, 0, 250, 1, 200, 100};
constexpr QualityPreset kMedium3{3, 1, 1000, 1, 50, 1000};
constexpr QualityPreset kMedium4{4, 1, 1000, 1, 50, 1000};
constexpr QualityPreset kHigh5{5, 1, 2000, 1, 25, 2000};
constexpr QualityPreset kHigh6{6, 1, 2000, 1, 25, 2000};
constexpr QualityPreset kHigh7{7, 1, 2000, 1, 25, 2000};

// The index is the quality level itself, so the order of the entries is part of the behaviour:
// level 1 reads kMedium3, giving order 3 and 1000 rays, exactly as level 5 does. The last entry
// also serves the levels outside the table.
constexpr std::array<QualityPreset, 10> kQualityPresets = {
    kLow1, kMedium3, kHigh5, kLow1, kLow2, kMedium3, kMedium4, kHigh5, kHigh6, kHigh7,
};

template <typename Record>
Record MakeCommonRecord(RenderingMode mode, const QualityPreset& preset, std::uint64_t framesPerBuffer,
                        std::uint64_t sampleRate) {
  Record record;
  record.mode = static_cast<std::uint32_t>(mode);
  record.sampleRate = sampleRate;
  record.framesPerBuffer = framesPerBuffer;
  record.ambisonicOrder = preset.ambisonicOrder;
  record.maxSources = kMaxSources;
  return record;
}

}  // namespace

const QualityPreset& GetQualityPreset(int quality) {
  const bool known = quality >= 0 && quality < static_cast<int>(kQualityPresets.size());
  // Level 10 or -1 fails the test and reads index 9. The table has static storage, so the returned
  // reference stays valid for callers that keep it.
  return kQualityPresets[known ? static_cast<std::size_t>(quality) : kQualityPresets.size() - 1];
}

RenderingConfigFreeField MakeRenderingConfigFreeField(int quality, std::uint64_t framesPerBuffer,
                                                      std::uint64_t sampleRate) {
  return MakeCommonRecord<RenderingConfigFreeField>(RenderingMode::FreeField, GetQualityPreset(quality),
                                                    framesPerBuffer, sampleRate);
}

RenderingConfigLowComplexity MakeRenderingConfigLowComplexity(int quality, std::uint64_t framesPerBuffer,
                                                              std::uint64_t sampleRate) {
  const QualityPreset& preset = GetQualityPreset(quality);
  auto record = MakeCommonRecord<RenderingConfigLowComplexity>(RenderingMode::EnvironmentalAcousticsLowComplexity,
                                                               preset, framesPerBuffer, sampleRate);
  record.foaReverb = preset.foaReverb;
  record.raysPerPass = preset.raysPerPass;
  record.bounces = preset.bounces;
  record.estimatorHistory = preset.estimatorHistory;
  record.maxPathResponses = preset.maxPathResponses;
  return record;
}

}  // namespace vantor
