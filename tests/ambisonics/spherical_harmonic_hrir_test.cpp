/*
 * Checks the two sources of spherical-harmonic head responses, a WAV file on disk and an image
 * built into the program, against samples that the tests write or parse themselves. Loading
 * happens in the constructor, and an unusable source does not throw there: the set reports that it
 * is not loaded and has no channels, and only asking for a channel throws. At the source's own
 * rate the samples are compared exactly, so the expected values must multiply their factors in the
 * same order. After rate conversion the tests look at the length, or at a tone within a tolerance.
 */
#include "ambisonics/spherical_harmonic_hrir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/find_embedded_hrir_wav.h"
#include "support/pcm16_wav_file.h"

namespace vantor {
namespace {

constexpr float kSampleScale = 1.0f / 32767.0f;
// Expected on the built-in sets alone; sets loaded from a file are checked without it.
constexpr float kBuiltInTrim = 0.9898f;
// A band-limited tone through the best sinc converter, away from the file's edges, relative to its peak.
constexpr float kResamplingTolerance = 2e-3f;

// √(2l + 1) with l = floor(√i), computed from the degree directly.
float ChannelGain(std::size_t i) {
  // Finds the largest l with l² ≤ i. For i = 8 it passes 1 and 4 and stops at 9, so l = 2 and the
  // gain is √5; channels 1 to 3 get √3 and channel 0 gets 1.
  std::size_t l = 0;
  while ((l + 1) * (l + 1) <= i) ++l;
  return std::sqrt(static_cast<float>(2 * l + 1));
}

std::int16_t PatternSample(std::size_t frame, std::size_t channel) {
  // Values stay within ±10000. Channel 0 starts at -9023, the next channel at -8046 and the next
  // frame at -8892, so a slip by one channel or frame changes the sample.
  return static_cast<std::int16_t>(static_cast<int>((channel + 1) * 977 + frame * 131) % 20001 - 10000);
}

std::string WritePatternFile(const std::string& name, std::uint16_t channels, std::uint32_t rate,
                             std::size_t frames) {
  std::vector<std::int16_t> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = PatternSample(f, c);
  }
  const std::string path = testing::UniqueTempPath(name);
  testing::WritePcm16WavFile(path, channels, rate, samples);
  return path;
}

TEST(ExternalSphericalHarmonicHrir, TakesTheChannelsOfItsOrderScaledForSn3d) {
  struct Case { std::size_t order; std::uint16_t fileChannels; bool loads; std::size_t offset; };
  // The file holds the sets of orders 1, 2, 3 and so on, one after another. Order 3 starts after 4
  // + 9 = 13 channels and needs 16, so 28 channels are too few, 29 suffice and extra ones are
  // ignored. Order 7 starts at 139 and needs 203.
  const Case kCases[] = {{1, 4, true, 0}, {2, 13, true, 4}, {3, 28, false, 0}, {3, 29, true, 13}, {3, 40, true, 13},
                         {7, 202, false, 0}, {7, 203, true, 139}};
  for (const Case& c : kCases) {
    const std::string path = WritePatternFile("sets.wav", c.fileChannels, 48000, 32);
    for (bool alreadyN3D : {false, true}) {
      ExternalSphericalHarmonicHrir set(c.order, 48000, path.c_str(), alreadyN3D);
      ASSERT_EQ(set.IsLoaded(), c.loads) << c.order << " from " << c.fileChannels;
      if (!c.loads) {
        EXPECT_EQ(set.GetNumChannels(), 0u);
        EXPECT_EQ(set.GetLength(), 0u);
        continue;
      }
      const std::size_t channels = (c.order + 1) * (c.order + 1);
      ASSERT_EQ(set.GetNumChannels(), channels);
      ASSERT_EQ(set.GetLength(), 32u);
      for (std::size_t k = 0; k < channels; ++k) {
        const float gain = alreadyN3D ? 1.0f : ChannelGain(k);
        for (std::size_t f = 0; f < 32; ++f) {
          // The equality is exact, so the grouping matters: sample times scale first, then the
          // gain. Another order could round differently in the last bit.
          const float expected = static_cast<float>(PatternSample(f, c.offset + k)) * kSampleScale * gain;
          ASSERT_EQ(set.GetChannel(k)[f], expected) << k << " " << f;
        }
      }
    }
  }
}

TEST(ExternalSphericalHarmonicHrir, FilesThatCannotServeAreNotLoaded) {
  const std::string missing = testing::UniqueTempPath("no_such_file.wav");
  const std::string garbage = testing::UniqueTempPath("garbage.wav");
  std::ofstream(garbage) << "not a wav file at all, but long enough to fill a header ......";
  // One sample in a four-channel file: a valid header, but not one whole frame to convolve with.
  const std::string noWholeFrame = testing::UniqueTempPath("no_whole_frame.wav");
  testing::WritePcm16WavFile(noWholeFrame, 4, 48000, {1000});
  struct Case { const char* name; std::string path; std::size_t order, engineRate; };
  // The rate rows are engine rate over file rate: 48000 / 100 = 480 lies above the limit of 256,
  // and 100 / 48000 = 1/480 below its inverse.
  const Case kCases[] = {
      {"missing", missing, 1, 48000},
      {"not a WAV", garbage, 1, 48000},
      {"no whole frame", noWholeFrame, 1, 48000},
      {"rate 0", WritePatternFile("rate0.wav", 4, 0, 32), 1, 48000},
      {"ratio above 256", WritePatternFile("rate100.wav", 4, 100, 32), 1, 48000},
      {"ratio below 1/256", WritePatternFile("rate48k.wav", 4, 48000, 32), 1, 100},
      {"order 0", WritePatternFile("order0.wav", 4, 48000, 32), 0, 48000},
      {"order 8", WritePatternFile("order8.wav", 4, 48000, 32), 8, 48000},
  };
  for (const Case& c : kCases) {
    ExternalSphericalHarmonicHrir set(c.order, c.engineRate, c.path.c_str(), false);
    EXPECT_FALSE(set.IsLoaded()) << c.name;
    EXPECT_EQ(set.GetNumChannels(), 0u) << c.name;
    EXPECT_EQ(set.GetLength(), 0u) << c.name;
    EXPECT_THROW(set.GetChannel(0), std::out_of_range) << c.name;
  }
}

// A 1 kHz tone keeps its waveform at the new rate and gains 1/ratio, so the response keeps its energy per
// second of signal; the length rounds up.
TEST(ExternalSphericalHarmonicHrir, ConvertsToTheEngineRateScaledByTheInverseRatio) {
  constexpr double kTone = 1000.0, kAmplitude = 16000.0;
  constexpr std::size_t kFrames = 2048;
  struct Case { std::uint32_t fileRate, engineRate; std::size_t length; };
  // The lengths are 2048 frames times the ratio, rounded up: 1881.6 gives 1882 and 2229.1 gives
  // 2230, while doubling the rate gives exactly 4096.
  const Case kCases[] = {{48000, 44100, 1882}, {48000, 96000, 4096}, {44100, 48000, 2230}};
  for (const Case& c : kCases) {
    std::vector<std::int16_t> samples(kFrames * 4);
    for (std::size_t f = 0; f < kFrames; ++f) {
      const double s = kAmplitude * std::sin(2.0 * std::numbers::pi * kTone * double(f) / c.fileRate);
      for (std::size_t ch = 0; ch < 4; ++ch) samples[f * 4 + ch] = static_cast<std::int16_t>(std::lround(s));
    }
    const std::string path = testing::UniqueTempPath("tone.wav");
    testing::WritePcm16WavFile(path, 4, c.fileRate, samples);
    // Passing true leaves out the √3 that channel 3 would otherwise gain, so the peak below needs
    // only the ratio.
    ExternalSphericalHarmonicHrir set(1, c.engineRate, path.c_str(), true);
    ASSERT_TRUE(set.IsLoaded());
    ASSERT_EQ(set.GetLength(), c.length) << c.engineRate;
    const double ratio = double(c.engineRate) / c.fileRate;
    const double peak = kAmplitude * kSampleScale / ratio;
    // Only the middle half is compared, frames 470 to 1410 of 1882, because near the ends the
    // converter's filter reaches past the recorded tone.
    for (std::size_t t = c.length / 4; t < 3 * c.length / 4; ++t) {
      const double expected = peak * std::sin(2.0 * std::numbers::pi * kTone * double(t) / c.engineRate);
      ASSERT_NEAR(set.GetChannel(3)[t], expected, kResamplingTolerance * peak) << c.engineRate << " " << t;
    }
  }
}

// The built-in image parsed here by hand: a 44-byte header, then interleaved 16-bit samples.
std::vector<std::int16_t> BuiltInSamples(std::size_t order) {
  const auto image = FindEmbeddedHrirWav("ShHrirOrder" + std::to_string(order));
  std::vector<std::int16_t> samples((image->size() - 44) / 2);
  // The bytes are copied as they stand, which matches the little-endian samples of a WAV file only
  // on a little-endian host.
  std::memcpy(samples.data(), image->data() + 44, samples.size() * 2);
  return samples;
}

TEST(DefaultSphericalHarmonicHrir, BuiltInSetsAtTheImageRateAreTheImageScaled) {
  for (std::size_t order = 1; order <= 7; ++order) {
    DefaultSphericalHarmonicHrir set(order, 48000);
    const std::size_t channels = (order + 1) * (order + 1);
    ASSERT_TRUE(set.IsLoaded());
    ASSERT_EQ(set.GetNumChannels(), channels);
    ASSERT_EQ(set.GetLength(), 256u);
    const std::vector<std::int16_t> samples = BuiltInSamples(order);
    for (std::size_t c = 0; c < channels; ++c) {
      const float gain = ChannelGain(c) * kBuiltInTrim;
      for (std::size_t f = 0; f < 256; ++f) {
        ASSERT_EQ(set.GetChannel(c)[f], samples[f * channels + c] * kSampleScale * gain) << order << " " << c;
      }
    }
    // The channel count itself is the first invalid index.
    EXPECT_THROW(set.GetChannel(channels), std::out_of_range);
  }
}

TEST(DefaultSphericalHarmonicHrir, ConvertedLengthRoundsDown) {
  struct Case { std::size_t rate, length; };
  // The 256 frames at 48000 become 235.2, 512 and 170.7, cut to 235, 512 and 170. A set loaded
  // from a file rounds up instead, so the two must not share one length rule.
  for (const Case& c : {Case{44100, 235}, Case{96000, 512}, Case{32000, 170}}) {
    DefaultSphericalHarmonicHrir set(1, c.rate);
    ASSERT_TRUE(set.IsLoaded()) << c.rate;
    EXPECT_EQ(set.GetLength(), c.length) << c.rate;
    EXPECT_EQ(set.GetNumChannels(), 4u);
  }
}

TEST(DefaultSphericalHarmonicHrir, UnreachableRatesAndOrdersGiveAnEmptySet) {
  struct Case { std::size_t order, rate; };
  for (const Case& c : {Case{1, 0}, Case{1, 100}, Case{0, 48000}, Case{8, 48000}}) {
    DefaultSphericalHarmonicHrir set(c.order, c.rate);
    EXPECT_FALSE(set.IsLoaded()) << c.order << " " << c.rate;
    EXPECT_EQ(set.GetNumChannels(), 0u);
  }
}

}  // namespace
}  // namespace vantor
