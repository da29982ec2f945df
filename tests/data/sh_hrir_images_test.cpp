#include "data/sh_hrir_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace vantor {
namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kFrames = 256;
// The pre-delay puts channel 0's main peak here, leaving room for contralateral arrivals.
constexpr std::size_t kEarliestPeakFrame = 96;
constexpr std::size_t kLatestPeakFrame = 104;
// Headroom below 16-bit full scale (the largest sample of any set stays under half scale).
constexpr int kMaxSampleMagnitude = 16384;
// Another numeric library may round a handful of samples the other way when regenerating.
constexpr int kRegenerationToleranceLsb = 1;

std::uint32_t ReadU32(std::span<const unsigned char> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t ReadU16(std::span<const unsigned char> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string ReadId(std::span<const unsigned char> bytes, std::size_t offset) {
  return std::string(bytes.begin() + offset, bytes.begin() + offset + 4);
}

std::size_t ChannelCount(int order) { return static_cast<std::size_t>((order + 1) * (order + 1)); }

// Channel-major samples of a canonical image (frame f, channel c stored at (f * channels + c) * 2).
std::vector<std::vector<int>> Channels(std::span<const unsigned char> image, std::size_t channels) {
  std::vector<std::vector<int>> out(channels, std::vector<int>(kFrames));
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      out[c][f] = static_cast<std::int16_t>(ReadU16(image, kHeaderBytes + 2 * (f * channels + c)));
    }
  }
  return out;
}

class ShHrirImage : public ::testing::TestWithParam<int> {
 protected:
  int order() const { return GetParam(); }
  std::span<const unsigned char> image() const { return kShHrirImages[order() - 1]; }
};

TEST_P(ShHrirImage, HasTheCanonicalHeaderAndNoOtherChunk) {
  const std::size_t channels = ChannelCount(order());
  const std::size_t dataSize = 2 * kFrames * channels;
  const auto bytes = image();
  ASSERT_EQ(bytes.size(), kHeaderBytes + dataSize);
  EXPECT_EQ(ReadId(bytes, 0), "RIFF");
  EXPECT_EQ(ReadU32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(ReadId(bytes, 8), "WAVE");
  EXPECT_EQ(ReadId(bytes, 12), "fmt ");
  EXPECT_EQ(ReadU32(bytes, 16), 16u);
  EXPECT_EQ(ReadU16(bytes, 20), 1u);
  EXPECT_EQ(ReadU16(bytes, 22), channels);
  EXPECT_EQ(ReadU32(bytes, 24), kSampleRate);
  EXPECT_EQ(ReadU32(bytes, 28), kSampleRate * 2 * channels);
  EXPECT_EQ(ReadU16(bytes, 32), 2 * channels);
  EXPECT_EQ(ReadU16(bytes, 34), 16u);
  EXPECT_EQ(ReadId(bytes, 36), "data");
  EXPECT_EQ(ReadU32(bytes, 40), dataSize);
}

TEST_P(ShHrirImage, EveryChannelCarriesSignalBelowFullScale) {
  const auto channels = Channels(image(), ChannelCount(order()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto [low, high] = std::minmax_element(channels[c].begin(), channels[c].end());
    EXPECT_TRUE(*low < 0 || *high > 0) << "channel " << c << " is silent";
    EXPECT_LT(std::max(-*low, *high), kMaxSampleMagnitude) << "channel " << c;
  }
}

TEST_P(ShHrirImage, OmnidirectionalChannelPeaksNearFrame100) {
  const auto channels = Channels(image(), ChannelCount(order()));
  const auto& w = channels[0];
  const auto peak =
      std::max_element(w.begin(), w.end(), [](int a, int b) { return std::abs(a) < std::abs(b); });
  const auto frame = static_cast<std::size_t>(std::distance(w.begin(), peak));
  EXPECT_GE(frame, kEarliestPeakFrame);
  EXPECT_LE(frame, kLatestPeakFrame);
}

INSTANTIATE_TEST_SUITE_P(Orders, ShHrirImage, ::testing::Range(1, kShHrirMaxOrder + 1),
                         [](const auto& info) { return "Order" + std::to_string(info.param); });

TEST(ShHrirImages, EachOrderIsFittedForItselfNotCopiedFromTheLowerOne) {
  for (int order = 2; order <= kShHrirMaxOrder; ++order) {
    const auto lower = Channels(kShHrirImages[order - 2], ChannelCount(order - 1));
    const auto own = Channels(kShHrirImages[order - 1], ChannelCount(order));
    EXPECT_NE(std::vector(own.begin(), own.begin() + lower.size()), lower) << "order " << order;
  }
}

// Through the loader (s / 32767 * sqrt(2l+1) * 0.9898) and the SN3D encoder (sqrt(4 pi) Y / sqrt(2l+1))
// the decoded left ear is sum_n sqrt(4 pi) Y_n h_n with h_n = s_n * 0.9898 / 32767. Over the sphere,
// orthonormality and Parseval make its mean energy sum_n sum_t h_n[t]^2 * 4 pi: the diffuse-field
// loudness, which must not change with the order.
double DiffuseFieldEnergy(int order) {
  constexpr double kLoaderStep = 1.0 / 32767.0;
  constexpr double kBuiltInTrim = 0.9898;
  const double fourPi = 4.0 * std::acos(-1.0);
  double energy = 0.0;
  for (const auto& channel : Channels(kShHrirImages[order - 1], ChannelCount(order))) {
    for (const int s : channel) energy += fourPi * std::pow(s * kLoaderStep * kBuiltInTrim, 2);
  }
  return energy;
}

TEST(ShHrirImages, DiffuseFieldLoudnessIsTheSameForEveryOrder) {
  // The generator equalises every order to the same diffuse field; what is left is the spread of
  // each order's fit at the edges of the band (below 150 Hz, above 20 kHz).
  constexpr double kLoudnessToleranceDb = 0.5;
  const double reference = DiffuseFieldEnergy(1);
  for (int order = 2; order <= kShHrirMaxOrder; ++order) {
    EXPECT_NEAR(10.0 * std::log10(DiffuseFieldEnergy(order) / reference), 0.0, kLoudnessToleranceDb)
        << "order " << order;
  }
}

// At DC a head is acoustically transparent: every direction must reach the ear at the same level (no
// ILD). The decoded DC is DC_0 + sum_{n>=1} sqrt(4 pi) Y_n(d) DC_n with DC_n the channel sums; by
// Cauchy-Schwarz and the addition theorem (sum over a degree of Y_n^2 = (2l+1) / 4 pi) the directional
// part never exceeds sqrt((N+1)^2 - 1) * |DC_{n>=1}|, whatever the direction.
TEST(ShHrirImages, AtDcEveryDirectionHearsTheSameLevel) {
  constexpr double kDcLevelRangeToleranceDb = 0.01;
  for (int order = 1; order <= kShHrirMaxOrder; ++order) {
    const auto channels = Channels(kShHrirImages[order - 1], ChannelCount(order));
    std::vector<double> sums;
    for (const auto& channel : channels) sums.push_back(std::accumulate(channel.begin(), channel.end(), 0.0));
    const double directional =
        std::sqrt(std::inner_product(sums.begin() + 1, sums.end(), sums.begin() + 1, 0.0));
    const double bound = std::sqrt(static_cast<double>(ChannelCount(order) - 1)) * directional;
    ASSERT_GT(sums[0], bound) << "order " << order;
    EXPECT_LE(20.0 * std::log10((sums[0] + bound) / (sums[0] - bound)), kDcLevelRangeToleranceDb)
        << "order " << order;
  }
}

// The committed source must be what the generator makes of the measurements today.
TEST(ShHrirGenerator, RegeneratedImagesMatchTheCommittedSource) {
  const std::string python = VANTOR_SYSTEM_PYTHON3;
  const std::filesystem::path sofa = VANTOR_KEMAR_SOFA;
  const std::filesystem::path generator =
      std::filesystem::path(VANTOR_SOURCE_DIR) / "tools" / "generate_sh_hrir.py";
  if (!std::filesystem::exists(sofa)) GTEST_SKIP() << sofa << " is not installed";
  const std::string probe = "\"" + python + "\" -c \"import numpy, scipy, h5py\" > /dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3 with numpy, scipy and h5py is not available";

  struct TemporaryDirectory {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sh_hrir_regenerated_" + std::to_string(::getpid()));
    ~TemporaryDirectory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } outDir;
  const std::string command = "\"" + python + "\" \"" + generator.string() + "\" --sofa \"" + sofa.string() +
                              "\" --wav-dir \"" + outDir.path.string() + "\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (int order = 1; order <= kShHrirMaxOrder; ++order) {
    std::ifstream file(outDir.path / ("ShHrirOrder" + std::to_string(order) + ".wav"), std::ios::binary);
    const std::vector<unsigned char> regenerated((std::istreambuf_iterator<char>(file)),
                                                 std::istreambuf_iterator<char>());
    const auto committed = kShHrirImages[order - 1];
    ASSERT_EQ(regenerated.size(), committed.size()) << "order " << order;
    EXPECT_TRUE(std::equal(committed.begin(), committed.begin() + kHeaderBytes, regenerated.begin()))
        << "order " << order;
    const std::size_t channels = ChannelCount(order);
    const auto expected = Channels(committed, channels);
    const auto actual = Channels(regenerated, channels);
    int worst = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t f = 0; f < kFrames; ++f)
        worst = std::max(worst, std::abs(expected[c][f] - actual[c][f]));
    }
    EXPECT_LE(worst, kRegenerationToleranceLsb) << "order " << order;
  }
}

}  // namespace
}  // namespace vantor
