#include "ambisonics/ambisonic_tile_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/heap_call_counter.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

constexpr float kFixedRateStep = 1.0f / 2048.0f;
// Sums of a handful of sources of unit size, each term rounded a few times in single precision.
constexpr float kSumRounding = 1e-5f;

// A staged source as plain numbers: its signal and one segment per channel.
struct StagedSource {
  std::vector<float> signal;
  std::vector<RampSegment> segments;
};

// Ramps that end at once, within the first tile, across a tile boundary, within the block and after it;
// settling early, only the first three, so that the source's gains have all settled after its second tile.
StagedSource MakeSource(int channels, int frames, unsigned seed, bool settlingEarly) {
  StagedSource source{testing::UniformNoise(static_cast<std::size_t>(frames), seed, 1.0f), {}};
  const std::int32_t kCounts[] = {0, 7, 33, frames - 1, frames + 500};
  const std::size_t kinds = settlingEarly ? 3 : std::size(kCounts);
  for (int c = 0; c < channels; ++c) {
    const float start = 0.1f * static_cast<float>((c + seed) % 9) - 0.4f;
    const float step = (c % 2 == 0 ? 1.0f : -1.0f) * kFixedRateStep;
    const std::int32_t count = kCounts[(c + seed) % kinds];
    source.segments.push_back({start, step, start + static_cast<float>(count) * step, count});
  }
  return source;
}

// The bus after adding every source one after the other, in double precision.
std::vector<double> Reference(const std::vector<StagedSource>& sources, const std::vector<float>& bus, int channels,
                              int frames) {
  std::vector<double> out(bus.begin(), bus.end());
  for (const StagedSource& source : sources) {
    for (int c = 0; c < channels; ++c) {
      const RampSegment& s = source.segments[static_cast<std::size_t>(c)];
      for (int i = 0; i < frames; ++i) {
        const double gain = i < s.count ? s.start + static_cast<double>(i) * s.step : s.target;
        out[static_cast<std::size_t>(c * frames + i)] += gain * source.signal[static_cast<std::size_t>(i)];
      }
    }
  }
  return out;
}

void Stage(AmbisonicTileAccumulator& accumulator, const StagedSource& source) {
  AmbisonicTileAccumulator::Entry entry{};
  ASSERT_TRUE(accumulator.Stage(entry));
  std::copy(source.signal.begin(), source.signal.end(), entry.signal);
  std::copy(source.segments.begin(), source.segments.end(), entry.segments);
}

// Block lengths that are whole tiles, leave a partial last tile, or are shorter than one tile; sources
// still ramping at the block's end, or all settled after a tile (later tiles take their gains alone, a
// partial last one too).
TEST(AmbisonicTileAccumulatorTest, AddsEveryStagedSourceAsAddingThemOneByOneWould) {
  struct Case {
    int channels;
    int frames;
    int sources;
    bool settlingEarly;
  };
  const Case kCases[] = {{4, 512, 3, false},  {16, 100, 5, false}, {64, 512, 12, false}, {9, 20, 2, false},
                         {49, 96, 1, false},  {64, 512, 12, true}, {16, 100, 5, true},   {4, 72, 3, true}};
  for (const Case& c : kCases) {
    AmbisonicTileAccumulator accumulator(c.channels, c.frames, c.sources);
    std::vector<StagedSource> sources;
    for (int s = 0; s < c.sources; ++s) sources.push_back(MakeSource(c.channels, c.frames, 11u + s, c.settlingEarly));
    const std::vector<float> initial = testing::UniformNoise(static_cast<std::size_t>(c.channels * c.frames), 3, 1.0f);
    for (int block = 0; block < 2; ++block) {  // the stage empties, and can be filled again
      for (const StagedSource& source : sources) Stage(accumulator, source);
      EXPECT_EQ(accumulator.StagedCount(), c.sources);
      std::vector<float> bus = initial;
      accumulator.AccumulateInto(bus.data());
      EXPECT_EQ(accumulator.StagedCount(), 0);
      const std::vector<double> expected = Reference(sources, initial, c.channels, c.frames);
      for (std::size_t i = 0; i < bus.size(); ++i) {
        ASSERT_NEAR(bus[i], expected[i], kSumRounding) << c.channels << "x" << c.frames << " index " << i;
      }
    }
  }
}

TEST(AmbisonicTileAccumulatorTest, AFullStageRefusesAndAnEmptyOneLeavesTheBusAlone) {
  AmbisonicTileAccumulator accumulator(4, 64, 2);
  AmbisonicTileAccumulator::Entry entry{};
  EXPECT_TRUE(accumulator.Stage(entry));
  EXPECT_TRUE(accumulator.Stage(entry));
  AmbisonicTileAccumulator::Entry refused{nullptr, nullptr};
  EXPECT_FALSE(accumulator.Stage(refused));
  EXPECT_EQ(refused.signal, nullptr);

  AmbisonicTileAccumulator none(4, 64, 0);
  EXPECT_FALSE(none.Stage(refused));
  std::vector<float> bus(4 * 64, 0.5f);
  none.AccumulateInto(bus.data());
  for (float value : bus) ASSERT_EQ(value, 0.5f);
}

TEST(AmbisonicTileAccumulatorTest, StagingAndAccumulatingMakeNoHeapOrLockCalls) {
  AmbisonicTileAccumulator accumulator(64, 512, 4);
  const StagedSource source = MakeSource(64, 512, 1, false);
  std::vector<float> bus(64 * 512, 0.0f);
  vantor::testing::HeapCallCounter counter;
  for (int block = 0; block < 3; ++block) {
    for (int s = 0; s < 4; ++s) Stage(accumulator, source);
    accumulator.AccumulateInto(bus.data());
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
