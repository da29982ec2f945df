/*
 * Each test builds a bus directly and looks at its buffers, its decoder and its request to be
 * decoded. Together they cover the state a new bus starts in, the HRIR set it falls back on, and
 * how long it goes on decoding once input stops. The last of these depends on call order, because
 * each NeedsDecoding call stands for one block and uses up part of the tail.
 */
#include "engine/binaural_output_bus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_rotator.h"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBuiltInHrirFrames = 256;

// An empty buffer passes too, so the channel and frame counts have to be checked separately.
bool AllZero(const vantor::AudioBuffer& buffer) {
  return std::all_of(buffer.data.begin(), buffer.data.end(), [](float sample) { return sample == 0.0f; });
}

TEST(BinauralOutputBusTest, NewBusHoldsSilentBuffersOfItsOrder) {
  struct Case {
    std::size_t order;
    std::size_t channels;
  };
  // Order N takes (N + 1) squared channels, so orders 1, 3 and 7 give 4, 16 and 64.
  for (const Case& c : {Case{1, 4}, Case{3, 16}, Case{7, 64}}) {
    const vantor::BinauralOutputBus bus(kRate, 128, c.order);
    EXPECT_EQ(c.channels, bus.input.numChannels);
    EXPECT_EQ(c.channels, bus.decoderInput.numChannels);
    EXPECT_EQ(128u, bus.input.numFrames);
    EXPECT_EQ(0, bus.hasInput);
    EXPECT_TRUE(AllZero(bus.input) && AllZero(bus.decoderInput));
    EXPECT_EQ(static_cast<int>(c.order), bus.rotator->Order());
    EXPECT_EQ(c.channels, bus.Decoder()->GetHrir().GetNumChannels());
  }
}

TEST(BinauralOutputBusTest, UnreadableHrirFileLeavesTheBuiltInSet) {
  // Construction still succeeds with this path, and order 2 gets its 3 * 3 = 9 HRIR channels.
  const vantor::BinauralOutputBus bus(kRate, 128, 2,
                                      std::make_shared<const vantor::HrirFile>(vantor::HrirFile{"/nonexistent/hrir.wav"}));
  EXPECT_EQ(9u, bus.Decoder()->GetHrir().GetNumChannels());
  EXPECT_EQ(kBuiltInHrirFrames, bus.Decoder()->GetHrir().GetLength());
}

// The 256-frame built-in HRIR rings for two 128-frame blocks after the last input, then the bus rests.
TEST(BinauralOutputBusTest, DecodesForTheLengthOfItsHrirAfterTheLastInput) {
  vantor::BinauralOutputBus bus(kRate, 128, 1);
  const auto& decoder = *bus.Decoder();
  EXPECT_FALSE(bus.NeedsDecoding(false, decoder)) << "a bus that never had input rests";
  EXPECT_TRUE(bus.NeedsDecoding(true, decoder));
  EXPECT_TRUE(bus.NeedsDecoding(false, decoder));
  EXPECT_TRUE(bus.NeedsDecoding(false, decoder));
  EXPECT_FALSE(bus.NeedsDecoding(false, decoder));
  EXPECT_TRUE(bus.NeedsDecoding(true, decoder)) << "input starts the count again";
}

}  // namespace
