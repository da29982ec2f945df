/*
 * Checks the records that two maker functions fill from a quality level, a block size and a sample
 * rate. One table of expected presets drives both loops: the low-complexity test compares six
 * preset values per level, the free-field test the ambisonic order alone. A last test reads a
 * low-complexity record through a pointer to the general one.
 */
#include "engine/rendering_config.h"

#include <gtest/gtest.h>


namespace vantor {
namespace {

struct Row {
  int quality;
  QualityPreset expected;
};

// The quality table as the engine documents it; levels outside 0..9 take level 9's row.
const Row kRows[] = {
    {0, {1, 0, 250, 1, 200, 100}},    {1, {3, 1, 1000, 1, 50, 1000}},   {2, {5, 1, 2000, 1, 25, 2000}},
    {3, {1, 0, 250, 1, 200, 100}},    {4, {2, 0, 250, 1, 200, 100}},    {5, {3, 1, 1000, 1, 50, 1000}},
    {6, {4, 1, 1000, 1, 50, 1000}},   {7, {5, 1, 2000, 1, 25, 2000}},   {8, {6, 1, 2000, 1, 25, 2000}},
    {9, {7, 1, 2000, 1, 25, 2000}},   {10, {7, 1, 2000, 1, 25, 2000}},  {-1, {7, 1, 2000, 1, 25, 2000}},
    {1 << 30, {7, 1, 2000, 1, 25, 2000}},
};

constexpr std::uint64_t kFrames = 480;
// The two values are passed as neighbouring arguments of one type, so they differ to make a swap
// show up.
constexpr std::uint64_t kSampleRate = 44100;

TEST(RenderingConfig, LowComplexityRecordsFollowTheQualityTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.quality);
    const RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(row.quality, kFrames, kSampleRate);
    EXPECT_EQ(config.mode, 2u);
    EXPECT_EQ(config.sampleRate, kSampleRate);
    EXPECT_EQ(config.framesPerBuffer, kFrames);
    EXPECT_EQ(config.maxSources, 1000u);
    // The order does not simply rise with the level: level 2 gives 5, level 3 gives 1 and level 9
    // gives 7.
    EXPECT_EQ(config.ambisonicOrder, row.expected.ambisonicOrder);
    EXPECT_EQ(config.foaReverb, row.expected.foaReverb);
    EXPECT_EQ(config.raysPerPass, row.expected.raysPerPass);
    EXPECT_EQ(config.bounces, row.expected.bounces);
    EXPECT_EQ(config.estimatorHistory, row.expected.estimatorHistory);
    EXPECT_EQ(config.maxPathResponses, row.expected.maxPathResponses);
  }
}

TEST(RenderingConfig, FreeFieldRecordsTakeTheOrderColumnOnly) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.quality);
    const RenderingConfigFreeField config = MakeRenderingConfigFreeField(row.quality, kFrames, kSampleRate);
    EXPECT_EQ(config.mode, 0u);
    EXPECT_EQ(config.sampleRate, kSampleRate);
    EXPECT_EQ(config.framesPerBuffer, kFrames);
    EXPECT_EQ(config.maxSources, 1000u);
    EXPECT_EQ(config.ambisonicOrder, row.expected.ambisonicOrder);
  }
}

TEST(RenderingConfig, BothRecordsShareTheirLeadingFields) {
  const RenderingConfigLowComplexity config = MakeRenderingConfigLowComplexity(4, kFrames, kSampleRate);
  // The conversion needs no cast, which the language allows only while RenderingConfig is an
  // accessible base of the low-complexity record.
  const RenderingConfig* leading = &config;
  EXPECT_EQ(leading->mode, 2u);
  EXPECT_EQ(leading->framesPerBuffer, kFrames);
}

}  // namespace
}  // namespace vantor
