/*
 * Checks the encoder that turns the channels of a loudspeaker bed into ambisonic gains on a bus. A
 * layout is a bit mask, and its inputs arrive in ascending order of the set bits. Process adds
 * each input to the bus with the harmonics of its speaker's direction but leaves out the
 * low-frequency channel, bit 0x8, which RouteLowFrequencyEffects adds to a stereo pair instead.
 * Expected gains come from a direction table kept here and from ComputeSphericalHarmonics. The
 * tests share one list of layouts and also cover masks, bits and orders the encoder does not
 * accept.
 */
#include "ambisonics/surround_ambisonic_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <stdexcept>
#include <vector>

#include "ambisonics/spherical_harmonics.h"
#include "support/heap_call_counter.h"

namespace vantor {
namespace {

constexpr float kTableTolerance = 1e-6f;  // six digits of the layout table
// The table's six-digit directions, their rounding amplified by the degree-3 harmonics.
constexpr float kGainTolerance = 1e-5f;

struct Speaker {
  std::uint32_t bit;
  std::array<float, 3> direction;  // ambisonic frame: x front, y left, z up
};

// The loudspeaker positions as unit vectors, written out independently of the encoder's angle table.
const Speaker kSpeakers[] = {
    {0x1, {0.866025f, 0.5f, 0.0f}},
    {0x2, {0.866025f, -0.5f, 0.0f}},
    {0x4, {1.0f, 0.0f, 0.0f}},
    {0x8, {1.0f, 0.0f, 0.0f}},
    {0x10, {-0.707107f, 0.707107f, 0.0f}},
    {0x20, {-0.707107f, -0.707107f, 0.0f}},
    {0x40, {0.0f, 1.0f, 0.0f}},
    {0x80, {0.0f, -1.0f, 0.0f}},
    {0x100, {0.5f, 0.5f, 0.707107f}},
    {0x200, {0.5f, -0.5f, 0.707107f}},
    {0x400, {-0.5f, 0.5f, 0.707107f}},
    {0x800, {-0.5f, -0.5f, 0.707107f}},
    {0x1000, {0.0f, 1.0f, 0.0f}},
    {0x2000, {0.0f, 0.707107f, 0.707107f}},
    {0x4000, {0.0f, -0.707107f, 0.707107f}},
};

// A bit without an entry yields straight ahead, the same answer the encoder is expected to give
// for unknown bits.
std::array<float, 3> TableDirection(std::uint32_t bit) {
  for (const Speaker& s : kSpeakers)
    if (s.bit == bit) return s.direction;
  return {1.0f, 0.0f, 0.0f};
}

// The low-frequency input is the position of bit 0x8 among the set bits of the mask, not the bit
// number. In 0xb the bits are 0x1, 0x2 and 0x8, so it is input 2; in 0xf bit 0x4 comes before it
// and it is input 3.
struct LayoutCase {
  std::uint32_t mask;
  int lowFrequencyInput;  // -1: none
};

const LayoutCase kLayouts[] = {
    {0x3, -1}, {0x4, -1},  {0x7, -1}, {0xb, 2},   {0xf, 3},   {0x33, -1},   {0x37, -1},  {0x3f, 3},   {0xc7, -1},
    {0xcf, 3}, {0xf7, -1}, {0xff, 3}, {0xf3f, 3}, {0xfff, 3}, {0x1007, -1}, {0x603f, 3}, {0x60ff, 3},
};

// Lists the set bits from lowest to highest, which is the order of the input channels: 0x33 gives
// 0x1, 0x2, 0x10, 0x20. The loop ends when the unsigned shift pushes the top bit out and b becomes
// 0.
std::vector<std::uint32_t> BitsOf(std::uint32_t mask) {
  std::vector<std::uint32_t> bits;
  for (std::uint32_t b = 1; b != 0; b <<= 1)
    if (mask & b) bits.push_back(b);
  return bits;
}

TEST(SurroundAmbisonicEncoder, SpeakerDirectionsAreTheLayoutTable) {
  for (const Speaker& s : kSpeakers) {
    const auto d = SurroundAmbisonicEncoder::SpeakerDirection(s.bit);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(d[k], s.direction[k], kTableTolerance) << std::hex << s.bit << " axis " << k;
  }
  // No bit, two bits at once and bits that name no speaker all fall back to straight ahead instead
  // of failing.
  for (std::uint32_t other : {0u, 0x3u, 0x8000u, 0x80000000u}) {
    EXPECT_EQ(SurroundAmbisonicEncoder::SpeakerDirection(other), (std::array<float, 3>{1.0f, 0.0f, 0.0f}))
        << other;
  }
}

TEST(SurroundAmbisonicEncoder, FirstOrderGainsOfFrontAndTopSpeakers) {
  struct Case {
    std::uint32_t layout;
    std::vector<std::vector<float>> perInput;  // W, Y, Z, X of each input channel
  };
  const Case kCases[] = {
      {0x4, {{1, 0, 0, 1}}},
      {0x3, {{1, 0.5f, 0, 0.866025f}, {1, -0.5f, 0, 0.866025f}}},
      {0x100 | 0x3, {{1, 0.5f, 0, 0.866025f}, {1, -0.5f, 0, 0.866025f}, {1, 0.5f, 0.707107f, 0.5f}}},
  };
  SurroundAmbisonicEncoder encoder(1, 1);
  for (const Case& c : kCases) {
    for (std::size_t input = 0; input < c.perInput.size(); ++input) {
      // EncodeChannel takes the speaker's bit, not its input position, so the position is
      // translated here: input 2 of layout 0x103 is bit 0x100.
      const std::uint32_t bit = BitsOf(c.layout)[input];
      const float one = 1.0f;
      std::vector<float> out(4, 0.0f);
      // One frame holding the sample 1 makes each output channel equal to its gain. The buffer
      // starts at 0 for each input, so no earlier gain is mixed in.
      encoder.EncodeChannel(&one, out.data(), 1, c.layout, bit);
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR(out[ch], c.perInput[input][ch], kTableTolerance) << std::hex << bit;
    }
  }
  std::vector<float> out(4, 0.0f);
  const float one = 1.0f;
  encoder.EncodeChannel(&one, out.data(), 1, 0x3, 0x4);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f)) << "a bit outside the layout adds nothing";
}

// Input k carries an impulse at frame k, so frame k of the bus shows exactly input k's gains.
TEST(SurroundAmbisonicEncoder, EveryLayoutEncodesItsChannelsInBitOrderAndSkipsTheLfe) {
  constexpr int kOrder = 3;
  // More frames than the 12 inputs of the largest layout, so at least four frames stay without an
  // impulse and must come out silent.
  constexpr std::uint32_t kFrames = 16;
  // One encoder serves all layouts in turn, so gains left over from the previous layout would show
  // up in the next one's frames.
  SurroundAmbisonicEncoder encoder(kOrder, kFrames);
  const int channels = AmbisonicChannelCounts[kOrder];
  for (const LayoutCase& layout : kLayouts) {
    const std::vector<std::uint32_t> bits = BitsOf(layout.mask);
    std::vector<std::vector<float>> inputs(bits.size(), std::vector<float>(kFrames, 0.0f));
    std::vector<const float*> pointers;
    for (std::size_t k = 0; k < bits.size(); ++k) inputs[k][k] = 1.0f, pointers.push_back(inputs[k].data());
    std::vector<float> bus(static_cast<std::size_t>(channels) * kFrames, 0.0f);
    encoder.Process(pointers.data(), bus.data(), kFrames, layout.mask);
    for (std::size_t k = 0; k < bits.size(); ++k) {
      std::vector<float> expected(static_cast<std::size_t>(channels), 0.0f);
      // The low-frequency input keeps an expected gain of 0 in every channel, although its bit has
      // a direction in the table.
      if (static_cast<int>(k) != layout.lowFrequencyInput) {
        const auto d = TableDirection(bits[k]);
        ComputeSphericalHarmonics(kOrder, d[0], d[1], d[2], expected.data(), 0.0f, true, true);
      }
      for (int c = 0; c < channels; ++c) {
        // The bus is planar: channel c fills kFrames consecutive samples starting at c * kFrames.
        EXPECT_NEAR(bus[c * kFrames + k], expected[c], kGainTolerance)
            << "layout " << std::hex << layout.mask << " input " << std::dec << k << " channel " << c;
      }
    }
    for (std::uint32_t t = static_cast<std::uint32_t>(bits.size()); t < kFrames; ++t)
      for (int c = 0; c < channels; ++c) ASSERT_EQ(bus[c * kFrames + t], 0.0f);
  }
}

TEST(SurroundAmbisonicEncoder, LfeGoesToBothStereoChannelsOnlyForLayoutsThatCarryIt) {
  constexpr int kFrames = 8;
  SurroundAmbisonicEncoder encoder(2, kFrames);
  for (const LayoutCase& layout : kLayouts) {
    std::vector<std::vector<float>> inputs;
    std::vector<const float*> pointers;
    // Each input holds its own constant, 1 + k, so the level that reaches the stereo pair shows
    // which input was routed. For 0xb that is input 2 with the value 3, which adds 0.7071 * 3 =
    // 2.1213 to both sides.
    for (std::size_t k = 0; k < BitsOf(layout.mask).size(); ++k)
      inputs.emplace_back(kFrames, 1.0f + static_cast<float>(k));
    for (const auto& input : inputs) pointers.push_back(input.data());
    // Different starting levels left and right show that the effect is added to what the buffers
    // hold and does not replace it.
    std::vector<float> left(kFrames, 0.25f), right(kFrames, -0.25f);
    float* const stereo[2] = {left.data(), right.data()};
    encoder.RouteLowFrequencyEffects(pointers.data(), stereo, kFrames, layout.mask);
    const float routed = layout.lowFrequencyInput < 0 ? 0.0f : 0.7071f * inputs[layout.lowFrequencyInput][0];
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_FLOAT_EQ(left[i], 0.25f + routed) << std::hex << layout.mask;
      EXPECT_FLOAT_EQ(right[i], -0.25f + routed) << std::hex << layout.mask;
    }
  }
}

TEST(SurroundAmbisonicEncoder, UnsupportedLayoutsChangeNeitherTheBusNorTheStereoPair) {
  constexpr std::uint32_t kFrames = 4;
  SurroundAmbisonicEncoder encoder(1, kFrames);
  std::vector<float> samples(kFrames, 1.0f);
  std::vector<const float*> pointers(32, samples.data());  // more than any mask could ask for
  // The list includes the low-frequency bit alone, which must not be routed either, and a mask
  // with all 32 bits set, for which the 32 pointers are just enough.
  for (std::uint32_t mask : {0x0u, 0x5u, 0x8u, 0x1fu, 0x8000u, 0xffffffffu}) {
    // The buffers start at 0.5 and not 0, so clearing them would be noticed as well as adding to
    // them.
    std::vector<float> bus(4 * kFrames, 0.5f), left(kFrames, 0.5f), right(kFrames, 0.5f);
    float* const stereo[2] = {left.data(), right.data()};
    encoder.Process(pointers.data(), bus.data(), kFrames, mask);
    encoder.RouteLowFrequencyEffects(pointers.data(), stereo, kFrames, mask);
    EXPECT_EQ(bus, std::vector<float>(4 * kFrames, 0.5f)) << std::hex << mask;
    EXPECT_EQ(left, std::vector<float>(kFrames, 0.5f)) << std::hex << mask;
    EXPECT_EQ(right, std::vector<float>(kFrames, 0.5f)) << std::hex << mask;
  }
}

TEST(SurroundAmbisonicEncoder, BedsAddIntoTheBusAndTwinBitsShareTheirGains) {
  constexpr std::uint32_t kFrames = 4;
  SurroundAmbisonicEncoder encoder(4, kFrames);
  const int channels = encoder.NumChannels();
  const std::vector<float> a(kFrames, 0.5f), b(kFrames, 0.5f), c(kFrames, 0.5f), d(kFrames, 0.5f);
  const float* inputs[] = {a.data(), b.data(), c.data(), d.data()};
  std::vector<float> once(static_cast<std::size_t>(channels) * kFrames, 0.0f), twice = once;
  encoder.Process(inputs, once.data(), kFrames, 0x1007);
  encoder.Process(inputs, twice.data(), kFrames, 0x1007);
  encoder.Process(inputs, twice.data(), kFrames, 0x1007);
  // Holds only if the second block is added to the first with the same gains, so neither
  // overwriting the bus nor fading in the first block would pass.
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(twice[i], 2.0f * once[i], kGainTolerance) << i;
  for (int ch = 0; ch < channels; ++ch) {
    // Both bits stand for the same direction, straight left, so the coefficients must be identical
    // and not merely close.
    EXPECT_EQ(encoder.SpeakerCoefficients(0x1000)[ch], encoder.SpeakerCoefficients(0x40)[ch]) << ch;
  }
}

TEST(SurroundAmbisonicEncoder, OrderOutsideTheTablesIsRefused) {
  // The constructor throws for the orders just outside 0 to 7, whereas ComputeSphericalHarmonics
  // leaves its output untouched for them.
  EXPECT_THROW(SurroundAmbisonicEncoder(-1, 256), std::invalid_argument);
  EXPECT_THROW(SurroundAmbisonicEncoder(8, 256), std::invalid_argument);
}

TEST(SurroundAmbisonicEncoder, FirstAndLaterBlocksMakeNoHeapCall) {
  constexpr std::uint32_t kFrames = 256;
  SurroundAmbisonicEncoder encoder(kMaxAmbisonicOrder, kFrames);
  // Twelve inputs cover the largest layout in the list, 0xfff; smaller layouts read only the first
  // pointers.
  std::vector<std::vector<float>> inputs(12, std::vector<float>(kFrames, 0.1f));
  std::vector<const float*> pointers;
  for (const auto& input : inputs) pointers.push_back(input.data());
  std::vector<float> bus(static_cast<std::size_t>(encoder.NumChannels()) * kFrames, 0.0f);
  std::vector<float> left(kFrames), right(kFrames);
  float* const stereo[2] = {left.data(), right.data()};
  // Must be created after the encoder and all buffers, whose own allocations would otherwise be
  // counted.
  testing::HeapCallCounter counter;  // not even the first block of a layout allocates
  for (const LayoutCase& layout : kLayouts) {
    encoder.Process(pointers.data(), bus.data(), kFrames, layout.mask);
    encoder.RouteLowFrequencyEffects(pointers.data(), stereo, static_cast<std::int32_t>(kFrames), layout.mask);
  }
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
