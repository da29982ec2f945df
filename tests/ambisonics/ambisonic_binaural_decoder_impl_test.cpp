/*
 * Tests a decoder that turns an ambisonic bus into two ear signals by convolving each channel with
 * a response and subtracting some channels for the right ear. Noise buses go block by block
 * through DecodeBlock and DecodeAll, and the result is held against references built in the time
 * domain, either from delays or by direct convolution. Because a decoder carries response tails
 * from one block to the next, blocks must be fed in order and runs that are to be compared each
 * need a fresh decoder. The remaining tests cover loading, refused input, heap use and, with an
 * encoder in front, the left-right behaviour of the built-in sets.
 */
#include "ambisonics/ambisonic_binaural_decoder_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ambisonics/ambisonic_encoder.h"
#include "support/heap_call_counter.h"
#include "support/pcm16_wav_file.h"
#include "support/test_signals.h"

namespace vantor {
namespace {

// One 16-bit full-scale sample becomes 1 within this, and FFT round trips of block-sized sums stay in it.
constexpr float kFloatRounding = 2e-5f;
constexpr std::size_t kMaxOrder = 7;
constexpr std::uint32_t kRate = 48000;

// An order holds every channel of the orders below it as well: order 1 has 4 channels, order 3 has
// 16, order 7 has 64.
std::size_t Channels(std::size_t order) { return (order + 1) * (order + 1); }

// The channels negated for the right ear, per order, as the decoder's sign rule lists them.
std::set<std::size_t> NegatedChannels(std::size_t order) {
  // Degree l occupies channels l·l to l·l + 2l, and its first l channels, those with m < 0, are
  // the ones listed. For l = 3 that gives 9, 10 and 11 out of 9 to 15.
  const std::set<std::size_t> all = {1,  4,  5,  9,  10, 11, 16, 17, 18, 19, 25, 26, 27, 28, 29,
                                     36, 37, 38, 39, 40, 41, 49, 50, 51, 52, 53, 54, 55};
  std::set<std::size_t> result;
  for (std::size_t c : all) {
    // Cuts the order 7 table down to the bus: order 2 has 9 channels, so 1, 4 and 5 remain.
    if (c < Channels(order)) result.insert(c);
  }
  return result;
}

// A file with the sets of orders 1 to 7 (203 channels) in which channel k of every set is a unit impulse
// at sample k (times gain), so the decoder's output is a sum of delayed inputs.
std::string WriteDelaySets(const std::string& name, std::int16_t amplitude, std::size_t setsUpToOrder = kMaxOrder) {
  // Width of one interleaved frame: the sets lie side by side, order 1 first, so 4 + 9 = 13
  // columns for setsUpToOrder 2.
  std::size_t total = 0;
  for (std::size_t order = 1; order <= setsUpToOrder; ++order) total += Channels(order);
  // The length stays at 64 frames even when fewer sets are written, which leaves room for the
  // latest impulse, that of channel 63 at frame 63.
  const std::size_t frames = Channels(kMaxOrder);
  std::vector<std::int16_t> samples(frames * total, 0);
  std::size_t offset = 0;
  for (std::size_t order = 1; order <= setsUpToOrder; ++order) {
    // k · total selects frame k and offset + k the column. In the full file, channel 3 of the
    // order 2 set (offset 4) is column 7 of frame 3, which is sample 3 · 203 + 7 = 616.
    for (std::size_t k = 0; k < Channels(order); ++k) samples[k * total + offset + k] = amplitude;
    offset += Channels(order);
  }
  const std::string path = testing::UniqueTempPath(name);
  testing::WritePcm16WavFile(path, static_cast<std::uint16_t>(total), kRate, samples);
  return path;
}

// The file is written on the first call and reused by every later one. The static string lives
// until the program ends, so the c_str() pointers handed to decoders stay valid.
const std::string& UnitDelaySets() {
  static const std::string path = WriteDelaySets("unit_delay_sets.wav", 32767);
  return path;
}

// Noise input stored block after block, with the channels of a block one behind the other, which
// is the layout the contiguous calls read directly.
struct Bus {
  Bus(std::size_t order, std::size_t frames, std::size_t blocks, unsigned seed)
      : channels(Channels(order)),
        frames(frames),
        samples(testing::UniformNoise(channels * frames * blocks, seed)) {}
  // Channel c of block b, contiguous within the block.
  const float* Block(std::size_t b) const { return samples.data() + b * channels * frames; }
  // Looks up channel c at running time t across block borders. With 4 channels of 32 frames, c = 1
  // and t = 70 fall in block 2 at frame 6: 2 · 128 + 32 + 6 = 294. t must stay below frames times
  // blocks.
  float At(std::size_t c, std::size_t t) const { return samples[(t / frames) * channels * frames + c * frames + t % frames]; }
  // These must be declared before samples: members are initialised in declaration order, and the
  // size of samples is computed from channels.
  std::size_t channels, frames;
  std::vector<float> samples;
};

// Both ears start at zero, so a fresh object serves as an accumulator and also as the expected
// value for silence.
struct Stereo {
  explicit Stereo(std::size_t n) : left(n, 0.0f), right(n, 0.0f) {}
  std::vector<float> left, right;
};

// Left = Σ x_c(t − c); right: the same with the negated channels subtracted.
Stereo DelaySetReference(const Bus& bus, std::size_t order, std::size_t length) {
  const std::set<std::size_t> negated = NegatedChannels(order);
  Stereo out(length);
  // For order 1, left[5] is x0(5) + x1(4) + x2(3) + x3(2), and right[5] differs only in the sign
  // of x1(4). Starting t at c treats the input before time 0 as silence and keeps t − c from
  // wrapping around.
  for (std::size_t c = 0; c < bus.channels; ++c) {
    for (std::size_t t = c; t < length; ++t) {
      const float x = bus.At(c, t - c);
      out.left[t] += x;
      out.right[t] += negated.count(c) ? -x : x;
    }
  }
  return out;
}

// Names the ways of handing a block to the decoder, so that one test body can run them all against
// the same reference.
enum class Call { Process, Contiguous, Interleaved, PerChannel };

// Decodes block b through the chosen call and leaves the result planar in left and right,
// replacing what was there. This hides the differences in input layout, output layout and
// accumulation from the tests.
void DecodeBlock(AmbisonicBinauralDecoderImpl& decoder, Call call, const Bus& bus, std::size_t b, float* left,
                 float* right) {
  const float* block = bus.Block(b);
  float* const out[2] = {left, right};
  std::vector<const float*> pointers(bus.channels);
  for (std::size_t c = 0; c < bus.channels; ++c) pointers[c] = block + c * bus.frames;
  switch (call) {
    case Call::Process:
      decoder.Process(pointers.data(), bus.frames, out, false);
      break;
    case Call::Contiguous:
      decoder.ProcessContiguous(block, bus.frames, out, false);
      break;
    case Call::Interleaved: {
      // The filler is far from any expected output, so a sample the call failed to overwrite would
      // show up in the comparison.
      std::vector<float> interleaved(2 * bus.frames, 123.0f);
      decoder.ProcessContiguousInterleaved(block, bus.frames, interleaved.data(), false);
      for (std::size_t i = 0; i < bus.frames; ++i) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
      }
      break;
    }
    case Call::PerChannel:
      // ProcessChannel adds to its output, so both ears have to be cleared once before the loop;
      // clearing inside it would keep only the last channel.
      std::fill_n(left, bus.frames, 0.0f);
      std::fill_n(right, bus.frames, 0.0f);
      for (std::size_t c = 0; c < bus.channels; ++c) decoder.ProcessChannel(pointers[c], bus.frames, c, out, 2);
      break;
  }
}

// Runs consecutive blocks through one decoder, so tails cross the block borders as they would in a
// stream. blocks must not exceed the number the bus was built with.
Stereo DecodeAll(AmbisonicBinauralDecoderImpl& decoder, Call call, const Bus& bus, std::size_t blocks) {
  Stereo out(blocks * bus.frames);
  for (std::size_t b = 0; b < blocks; ++b) {
    DecodeBlock(decoder, call, bus, b, out.left.data() + b * bus.frames, out.right.data() + b * bus.frames);
  }
  return out;
}

// A fatal assertion leaves only this helper, at the first differing sample; the calling test
// carries on. A tolerance of 0 demands equal values.
void ExpectNear(const Stereo& actual, const Stereo& expected, float tolerance) {
  ASSERT_EQ(actual.left.size(), expected.left.size());
  for (std::size_t t = 0; t < actual.left.size(); ++t) {
    ASSERT_NEAR(actual.left[t], expected.left[t], tolerance) << "left " << t;
    ASSERT_NEAR(actual.right[t], expected.right[t], tolerance) << "right " << t;
  }
}

// Every order, both FFT size paths (B a power of two or not) and every processing call against the sum
// of delayed channels with the sign rule's table.
TEST(AmbisonicBinauralDecoderImpl, EveryCallIsThePerChannelConvolutionWithTheSignRule) {
  const Call kCalls[] = {Call::Process, Call::Contiguous, Call::Interleaved, Call::PerChannel};
  for (std::size_t order = 1; order <= kMaxOrder; ++order) {
    for (std::size_t frames : {32u, 100u}) {
      // Enough blocks for tails to reach beyond the next one: with 32 frames, channel 63 delays
      // the last sample of block 0 from time 31 to 94, which lies in block 2.
      constexpr std::size_t kBlocks = 6;
      const Bus bus(order, frames, kBlocks, static_cast<unsigned>(order * 7 + frames));
      const Stereo expected = DelaySetReference(bus, order, kBlocks * frames);
      for (Call call : kCalls) {
        SCOPED_TRACE(::testing::Message() << "order " << order << " B " << frames << " call " << int(call));
        // A new decoder for each call type, since the tails left by the previous run would
        // otherwise be added to the first blocks of this one.
        AmbisonicBinauralDecoderImpl decoder(kRate, frames, order, UnitDelaySets().c_str(), true);
        ASSERT_EQ(decoder.GetHrir().GetNumChannels(), Channels(order));
        // The allowed error grows with the number of channels summed: 4 · 2e-5 = 8e-5 at order 1
        // and 64 · 2e-5 = 1.28e-3 at order 7.
        ExpectNear(DecodeAll(decoder, call, bus, kBlocks), expected, kFloatRounding * float(bus.channels));
      }
    }
  }
}

// With dense measured responses too, summing in the frequency domain equals convolving channel by channel.
TEST(AmbisonicBinauralDecoderImpl, BusSumEqualsPerChannelConvolutionWithTheBuiltInSets) {
  constexpr std::size_t kBlocks = 5;
  for (std::size_t order : {1u, 4u, 7u}) {
    for (std::size_t frames : {100u, 256u}) {
      const Bus bus(order, frames, kBlocks, static_cast<unsigned>(order + frames));
      // Two decoders with the same set take the same input, because each run needs its own tail
      // state.
      AmbisonicBinauralDecoderImpl summed(kRate, frames, order, nullptr), perChannel(kRate, frames, order, nullptr);
      ExpectNear(DecodeAll(summed, Call::Interleaved, bus, kBlocks), DecodeAll(perChannel, Call::PerChannel, bus, kBlocks),
                 kFloatRounding * float(bus.channels));
    }
  }
}

// Left = Σ_c h_c ∗ x_c, right the same with the negated channels subtracted, by direct convolution.
Stereo DirectConvolution(const Bus& bus, std::size_t order, const SphericalHarmonicHrir& hrir, std::size_t length) {
  const std::set<std::size_t> negated = NegatedChannels(order);
  // Sums are kept in double and narrowed to float only at the end, so the reference adds little
  // rounding of its own to the comparison.
  std::vector<double> left(length, 0.0), right(length, 0.0);
  for (std::size_t c = 0; c < bus.channels; ++c) {
    const auto& h = hrir.GetChannel(c);
    const double sign = negated.count(c) ? -1.0 : 1.0;
    for (std::size_t t = 0; t < length; ++t) {
      double y = 0.0;
      // The bound i <= t stops at the first input sample; without it t − i would wrap around and
      // At would read out of range.
      for (std::size_t i = 0; i < h.size() && i <= t; ++i) y += double(h[i]) * bus.At(c, t - i);
      left[t] += y;
      right[t] += sign * y;
    }
  }
  Stereo out(length);
  std::copy(left.begin(), left.end(), out.left.begin());
  std::copy(right.begin(), right.end(), out.right.begin());
  return out;
}

// The built-in sets are shorter than blocks of 512 and 1024 frames, so their transforms are shorter than
// 2B and every block carries only a partial tail into the next; 256 frames keep the full-length transform.
TEST(AmbisonicBinauralDecoderImpl, BuiltInSetsDecodeAsTheDirectConvolutionOfEveryChannel) {
  constexpr std::size_t kBlocks = 3;
  for (std::size_t order : {1u, 3u, 7u}) {
    for (std::size_t frames : {256u, 512u, 1024u}) {
      SCOPED_TRACE(::testing::Message() << "order " << order << " B " << frames);
      const Bus bus(order, frames, kBlocks, static_cast<unsigned>(3 * order + frames));
      AmbisonicBinauralDecoderImpl decoder(kRate, frames, order, nullptr);
      // The reference takes its responses from the decoder under test, so this checks the
      // convolution and the signs, not the contents of the built-in set.
      ExpectNear(DecodeAll(decoder, Call::Process, bus, kBlocks),
                 DirectConvolution(bus, order, decoder.GetHrir(), kBlocks * frames), kFloatRounding * float(bus.channels));
    }
  }
}

TEST(AmbisonicBinauralDecoderImpl, AccumulateAddsAndOverwriteReplaces) {
  constexpr std::size_t kFrames = 64;
  const Bus bus(2, kFrames, 1, 3);
  // Three equal decoders each decode the same first block. Reusing one would add the tail of its
  // earlier call to the second result.
  AmbisonicBinauralDecoderImpl once(kRate, kFrames, 2, UnitDelaySets().c_str(), true);
  AmbisonicBinauralDecoderImpl planar(kRate, kFrames, 2, UnitDelaySets().c_str(), true);
  AmbisonicBinauralDecoderImpl interleaved(kRate, kFrames, 2, UnitDelaySets().c_str(), true);
  Stereo single(kFrames);
  float* const singleOut[2] = {single.left.data(), single.right.data()};
  once.ProcessContiguous(bus.Block(0), kFrames, singleOut, false);

  Stereo summed(kFrames);
  // The ears start from different offsets, so a swap of the two or a missing addition on either
  // side changes the result.
  std::fill(summed.left.begin(), summed.left.end(), 0.5f);
  std::fill(summed.right.begin(), summed.right.end(), -0.5f);
  float* const summedOut[2] = {summed.left.data(), summed.right.data()};
  planar.ProcessContiguous(bus.Block(0), kFrames, summedOut, true);
  std::vector<float> stereo(2 * kFrames, 0.25f);
  interleaved.ProcessContiguousInterleaved(bus.Block(0), kFrames, stereo.data(), true);
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(summed.left[i], single.left[i] + 0.5f, kFloatRounding);
    EXPECT_NEAR(summed.right[i], single.right[i] - 0.5f, kFloatRounding);
    EXPECT_NEAR(stereo[2 * i], single.left[i] + 0.25f, kFloatRounding);
    EXPECT_NEAR(stereo[2 * i + 1], single.right[i] + 0.25f, kFloatRounding);
  }
}

TEST(AmbisonicBinauralDecoderImpl, SingleOutputChannelTakesTheChannelWithoutTheSignRule) {
  constexpr std::size_t kFrames = 64;
  const Bus bus(1, kFrames, 1, 4);
  AmbisonicBinauralDecoderImpl decoder(kRate, kFrames, 1, UnitDelaySets().c_str(), true);
  std::vector<float> mono(kFrames, 1.0f), untouched(kFrames, 7.0f);
  float* const out[2] = {mono.data(), untouched.data()};
  // The pointer skips one channel of kFrames samples to reach channel 1, and the final 1 asks for
  // a single output.
  decoder.ProcessChannel(bus.Block(0) + kFrames, kFrames, 1, out, 1);  // channel 1 has m = −1
  for (std::size_t t = 0; t < kFrames; ++t) {
    // Channel 1 has its impulse at sample 1, so its input arrives one sample late on top of the 1
    // already in the buffer, and with a plus sign although the right ear would subtract it. At t =
    // 0 only the 1 remains.
    const float expected = 1.0f + (t >= 1 ? bus.At(1, t - 1) : 0.0f);
    EXPECT_NEAR(mono[t], expected, kFloatRounding);
    EXPECT_EQ(untouched[t], 7.0f);
  }
}

TEST(AmbisonicBinauralDecoderImpl, WithoutAPathOrWithAFailingOneTheBuiltInSetServes) {
  const std::string missing = testing::UniqueTempPath("missing_set.wav");
  for (std::size_t order = 1; order <= kMaxOrder; ++order) {
    // The cast gives both list elements the same type; a bare nullptr next to a const char* would
    // not let the loop deduce one.
    for (const char* path : {static_cast<const char*>(nullptr), missing.c_str()}) {
      AmbisonicBinauralDecoderImpl decoder(kRate, 256, order, path);
      EXPECT_TRUE(decoder.GetHrir().IsLoaded());
      EXPECT_EQ(decoder.GetHrir().GetNumChannels(), Channels(order));
      EXPECT_EQ(decoder.GetHrir().GetLength(), 256u);
    }
  }
}

// The flag a path was first loaded with travels with it: a decoder built later reads the file the same way.
TEST(AmbisonicBinauralDecoderImpl, ConstructionHonoursTheAlreadyScaledFlag) {
  // Both decoders read the same path one after the other with different flags, and each must get
  // its own scaling. Channel 1 has degree 1, so the unscaled reading is multiplied by √(2 · 1 + 1)
  // ≈ 1.732, while the other keeps the file's 1.
  AmbisonicBinauralDecoderImpl scaled(kRate, 64, 1, UnitDelaySets().c_str(), false);
  AmbisonicBinauralDecoderImpl asIs(kRate, 64, 1, UnitDelaySets().c_str(), true);
  EXPECT_NEAR(scaled.GetHrir().GetChannel(1)[1], std::sqrt(3.0f), kFloatRounding);
  EXPECT_NEAR(asIs.GetHrir().GetChannel(1)[1], 1.0f, kFloatRounding);
}

// A refused load changes nothing, not even the tails in flight; an accepted one starts from silence.
TEST(AmbisonicBinauralDecoderImpl, LoadHrirKeepsOrReplacesTheWholeConvolution) {
  constexpr std::size_t kFrames = 32, kOrder = 3;
  const std::string lowerOrdersOnly = WriteDelaySets("sets_to_order_2.wav", 32767, 2);
  const std::string missing = testing::UniqueTempPath("missing_set.wav");
  // Enough channels for order 3, but a single sample: not one frame to convolve with.
  const std::string noWholeFrame = testing::UniqueTempPath("no_whole_frame.wav");
  testing::WritePcm16WavFile(noWholeFrame, static_cast<std::uint16_t>(Channels(1) + Channels(2) + Channels(3)), kRate,
                             {32767});
  const Bus bus(kOrder, kFrames, 4, 5);
  AmbisonicBinauralDecoderImpl reference(kRate, kFrames, kOrder, UnitDelaySets().c_str(), true);
  // The same four blocks without any load in between are the measure for the decoder that is
  // interrupted.
  const Stereo expected = DecodeAll(reference, Call::Process, bus, 4);

  AmbisonicBinauralDecoderImpl decoder(kRate, kFrames, kOrder, UnitDelaySets().c_str(), true);
  Stereo actual(4 * kFrames);
  for (std::size_t b = 0; b < 4; ++b) {
    // The refused loads come between two blocks, while the delays of up to 15 samples still owe
    // output from block 1 to block 2. Lost or altered tails would therefore show in the blocks
    // that follow.
    if (b == 2) {
      EXPECT_FALSE(decoder.LoadHrir(kOrder, nullptr, true));
      EXPECT_FALSE(decoder.LoadHrir(kOrder, missing.c_str(), true));
      EXPECT_FALSE(decoder.LoadHrir(2, lowerOrdersOnly.c_str(), true));  // 9 channels for a 16-channel bus
      EXPECT_FALSE(decoder.LoadHrir(kOrder, noWholeFrame.c_str(), true));
      EXPECT_EQ(decoder.GetHrir().GetNumChannels(), Channels(kOrder));
    }
    DecodeBlock(decoder, Call::Process, bus, b, actual.left.data() + b * kFrames, actual.right.data() + b * kFrames);
  }
  // Zero tolerance: after refused loads the output has to equal the uninterrupted run exactly, not
  // just closely.
  ExpectNear(actual, expected, 0.0f);

  // The last input sample of channel 15 reaches the output 15 samples late: a tail across the border.
  ASSERT_TRUE(decoder.LoadHrir(kOrder, UnitDelaySets().c_str(), true));
  // With silent input, anything but zero at the output could only come from tails of the old
  // convolution, which an accepted load has to drop.
  const std::vector<float> silence(Channels(kOrder) * kFrames, 0.0f);
  Stereo after(kFrames);
  float* const out[2] = {after.left.data(), after.right.data()};
  decoder.ProcessContiguous(silence.data(), kFrames, out, false);
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(after.left[i], 0.0f);
    EXPECT_EQ(after.right[i], 0.0f);
  }
}

// A block of another size than the decoder's is not decoded: silence out, state kept.
TEST(AmbisonicBinauralDecoderImpl, ABlockOfTheWrongSizeIsSilentAndLeavesTheState) {
  constexpr std::size_t kFrames = 32;
  const Bus bus(1, kFrames, 3, 6);
  AmbisonicBinauralDecoderImpl reference(kRate, kFrames, 1, UnitDelaySets().c_str(), true);
  AmbisonicBinauralDecoderImpl decoder(kRate, kFrames, 1, UnitDelaySets().c_str(), true);
  const Stereo expected = DecodeAll(reference, Call::Process, bus, 3);
  Stereo actual(3 * kFrames);
  Stereo wrong(2 * kFrames);
  float* const wrongOut[2] = {wrong.left.data(), wrong.right.data()};
  for (std::size_t b = 0; b < 3; ++b) {
    DecodeBlock(decoder, Call::Process, bus, b, actual.left.data() + b * kFrames, actual.right.data() + b * kFrames);
    // Refilled for each block, so the zeros checked at the end must come from the oversized call,
    // the only one here that overwrites all 2 · kFrames samples.
    std::fill(wrong.left.begin(), wrong.left.end(), 9.0f);
    std::fill(wrong.right.begin(), wrong.right.end(), 9.0f);
    decoder.ProcessContiguous(bus.Block(b), 2 * kFrames, wrongOut, false);
    // This call accumulates and the next one adds by nature, so with a wrong size both must leave
    // the zeros just written as they are.
    decoder.ProcessContiguous(bus.Block(b), kFrames / 2, wrongOut, true);
    decoder.ProcessChannel(bus.Block(b), kFrames / 2, 0, wrongOut, 2);
  }
  // The odd-sized calls sat between the proper blocks, so exact equality with the reference shows
  // that they neither used up nor added to the tails.
  ExpectNear(actual, expected, 0.0f);
  ExpectNear(wrong, Stereo(2 * kFrames), 0.0f);
}

// No block size means no transform: refused. An order without a built-in set leaves the decoder without
// convolvers, so it decodes to silence rather than reading channels it has no response for.
TEST(AmbisonicBinauralDecoderImpl, ConstructionOutsideItsRangesThrowsOrDecodesSilence) {
  EXPECT_THROW(AmbisonicBinauralDecoderImpl(kRate, 0, 1, nullptr), std::invalid_argument);
  constexpr std::size_t kFrames = 32;
  // The orders just outside 1 to 7. Unlike a block size of 0 they do not throw; the decoder exists
  // but reports no loaded set.
  for (std::size_t order : {0u, 8u}) {
    AmbisonicBinauralDecoderImpl decoder(kRate, kFrames, order, nullptr);
    EXPECT_FALSE(decoder.GetHrir().IsLoaded()) << "order " << order;
    // Input of ones and outputs preset to 9 make both failures visible: decoding something, and
    // returning without writing the silence.
    const std::vector<float> bus(Channels(order) * kFrames, 1.0f);
    Stereo out(kFrames);
    std::fill(out.left.begin(), out.left.end(), 9.0f);
    std::fill(out.right.begin(), out.right.end(), 9.0f);
    float* const planar[2] = {out.left.data(), out.right.data()};
    decoder.ProcessContiguous(bus.data(), kFrames, planar, false);
    ExpectNear(out, Stereo(kFrames), 0.0f);
  }
}

// 256 frames: a power-of-two transform; 512: the shorter radix-3 one the built-in set allows.
TEST(AmbisonicBinauralDecoderImpl, WarmedUpBlocksMakeNoHeapCallOrLock) {
  constexpr std::size_t kOrder = 7;
  for (std::size_t frames : {256u, 512u}) {
    const Bus bus(kOrder, frames, 1, 7);
    AmbisonicBinauralDecoderImpl decoder(kRate, frames, kOrder, nullptr);
    Stereo out(frames);
    std::vector<float> interleaved(2 * frames);
    std::vector<const float*> pointers(bus.channels);
    for (std::size_t c = 0; c < bus.channels; ++c) pointers[c] = bus.Block(0) + c * frames;
    float* const planar[2] = {out.left.data(), out.right.data()};
    // One block is decoded before counting starts, so work done only on first use is not counted.
    // Only Process is warmed up; the other three calls run for the first time under the counter
    // and must manage without allocating or locking too.
    decoder.Process(pointers.data(), frames, planar, true);
    testing::HeapCallCounter counter;
    decoder.Process(pointers.data(), frames, planar, true);
    decoder.ProcessContiguous(bus.Block(0), frames, planar, false);
    decoder.ProcessContiguousInterleaved(bus.Block(0), frames, interleaved.data(), true);
    decoder.ProcessChannel(pointers[5], frames, 5, planar, 2);
    EXPECT_EQ(counter.Allocations(), 0u) << frames;
    EXPECT_EQ(counter.LockAcquisitions(), 0u) << frames;
  }
}

// End to end with the built-in sets: a click encoded at a direction (engine frame, +x left) and decoded.
class BuiltInBinaural : public ::testing::TestWithParam<std::size_t> {
 protected:
  static constexpr std::size_t kFrames = 256;
  // 12 · 256 = 3072 samples, which covers the 2048 of the glide, so the click meets settled gains.
  static constexpr std::size_t kWarmUpBlocks = 12;  // the encoder's gains glide in over 2048 samples
  static constexpr std::size_t kResponseBlocks = 3;

  // The ears' responses to a click at direction.
  Stereo Respond(const float direction[3]) const {
    // Encoder and decoder are built anew for every direction. No state passes between responses,
    // which is what lets the tests below compare them for exact equality.
    const std::size_t order = GetParam();
    AmbisonicEncoder encoder(static_cast<std::uint32_t>(order), static_cast<std::int32_t>(kFrames));
    AmbisonicBinauralDecoderImpl decoder(kRate, kFrames, order, nullptr);
    const std::size_t channels = Channels(order);
    std::vector<float> mono(kFrames, 0.0f), bus(channels * kFrames);
    Stereo response(kResponseBlocks * kFrames);
    Stereo block(kFrames);
    float* const out[2] = {block.left.data(), block.right.data()};
    for (std::size_t b = 0; b < kWarmUpBlocks + kResponseBlocks; ++b) {
      std::fill(mono.begin(), mono.end(), 0.0f);
      // The click is the first sample after the warm-up, so index 0 of the response is the moment
      // it is emitted.
      if (b == kWarmUpBlocks) mono[0] = 1.0f;
      std::fill(bus.begin(), bus.end(), 0.0f);
      encoder.Process(mono.data(), bus.data(), static_cast<std::int32_t>(channels), static_cast<std::int32_t>(kFrames),
                      direction, 1.0f, 0.0f);
      decoder.ProcessContiguous(bus.data(), kFrames, out, false);
      // Warm-up blocks still go through the encoder and decoder to advance their state; only their
      // output is dropped.
      if (b < kWarmUpBlocks) continue;
      std::copy(block.left.begin(), block.left.end(), response.left.begin() + (b - kWarmUpBlocks) * kFrames);
      std::copy(block.right.begin(), block.right.end(), response.right.begin() + (b - kWarmUpBlocks) * kFrames);
    }
    return response;
  }
};

// Evaluates the Fourier sum directly for bins 0 to lastBin inclusive. The result is not
// normalised, so values are comparable only between responses of equal length.
std::vector<std::complex<double>> Spectrum(const std::vector<float>& response, std::size_t lastBin) {
  const std::size_t n = response.size();
  std::vector<std::complex<double>> bins(lastBin + 1);
  for (std::size_t k = 0; k <= lastBin; ++k) {
    for (std::size_t t = 0; t < n; ++t) bins[k] += double(response[t]) * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
  }
  return bins;
}

std::size_t BinOf(double hertz, std::size_t n) { return static_cast<std::size_t>(std::ceil(hertz * n / kRate)); }

// Energy of a response above a frequency, by a plain DFT.
double EnergyAbove(const std::vector<float>& response, double hertz) {
  // Bins up to half the length are enough, because the upper half of a real signal's spectrum
  // mirrors the lower.
  const std::vector<std::complex<double>> bins = Spectrum(response, response.size() / 2);
  double energy = 0.0;
  for (std::size_t k = BinOf(hertz, response.size()); k < bins.size(); ++k) energy += std::norm(bins[k]);
  return energy;
}

// The lag (samples) by which right trails left: the peak of their cross-correlation below 1.5 kHz, where
// the interaural time difference is carried.
int RightEarLag(const Stereo& s) {
  // 48 samples are 1 ms at 48 kHz, searched in both directions.
  constexpr int kMaxLag = 48;
  constexpr double kTimeCueLimit = 1500.0;
  const std::size_t n = s.left.size(), last = BinOf(kTimeCueLimit, n);
  const auto left = Spectrum(s.left, last), right = Spectrum(s.right, last);
  int best = 0;
  double bestValue = -1e300;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    double sum = 0.0;
    for (std::size_t k = 0; k <= last; ++k) {
      // If right is left delayed by d samples, the product becomes |left|² times a rotation by k ·
      // (lag − d), so all terms line up and the sum peaks at lag = d. The product starts with a
      // double, so a negative lag is never converted to unsigned.
      sum += std::real(std::conj(left[k]) * right[k] * std::polar(1.0, 2.0 * std::numbers::pi * k * lag / n));
    }
    // The strict comparison keeps the smallest lag when values tie.
    if (sum > bestValue) bestValue = sum, best = lag;
  }
  return best;
}

TEST_P(BuiltInBinaural, LeftSourceIsLouderAboveOneKilohertzAndEarlierInTheLeftEar) {
  const float left[3] = {1.0f, 0.0f, 0.0f};
  const Stereo s = Respond(left);
  // A factor of 2 in energy is about 3 dB in favour of the near ear.
  EXPECT_GT(EnergyAbove(s.left, 1000.0), 2.0 * EnergyAbove(s.right, 1000.0));
  EXPECT_GT(RightEarLag(s), 0);
}

TEST_P(BuiltInBinaural, MedianPlaneSourcesGiveEqualEars) {
  // None of these directions has an x component, so the channels with m < 0 get no signal. They
  // are the only ones whose sign differs between the ears, and without them both ears are the same
  // sum.
  const float kDirections[][3] = {{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, 0.6f, 0.8f}, {0, -0.6f, -0.8f}};
  for (const auto& direction : kDirections) {
    const Stereo s = Respond(direction);
    for (std::size_t t = 0; t < s.left.size(); ++t) ASSERT_EQ(s.left[t], s.right[t]) << t;
  }
}

TEST_P(BuiltInBinaural, MirroredSourcesSwapTheEarsExactly) {
  const float kDirections[][3] = {{1, 0, 0}, {0.6f, 0, 0.8f}, {0.5f, 0.5f, -0.70710677f}};
  for (const auto& direction : kDirections) {
    // Flipping x changes the sign of just the m < 0 channels. If left is S + A and right is S − A,
    // the mirrored source gives S − A and S + A, the same two signals with the ears exchanged.
    const float mirrored[3] = {-direction[0], direction[1], direction[2]};
    const Stereo a = Respond(direction), b = Respond(mirrored);
    for (std::size_t t = 0; t < a.left.size(); ++t) {
      ASSERT_EQ(a.left[t], b.right[t]) << t;
      ASSERT_EQ(a.right[t], b.left[t]) << t;
    }
  }
}

// Each test of the fixture runs at the lowest order, at one in between and at the highest with a
// built-in set.
INSTANTIATE_TEST_SUITE_P(Orders, BuiltInBinaural, ::testing::Values(1, 3, 7));

}  // namespace
}  // namespace vantor
