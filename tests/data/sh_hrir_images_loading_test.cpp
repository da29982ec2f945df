// The built-in images read through the engine's own WAV reader, SH-HRIR loader and encoder gains.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ambisonics/spherical_harmonic_hrir.h"
#include "ambisonics/spherical_harmonics.h"
#include "data/find_embedded_hrir_wav.h"
#include "data/sh_hrir_images.h"
#include "dsp/wav_reader.h"

namespace vantor {
namespace {

constexpr std::uint32_t kImageRate = 48000;
constexpr std::size_t kFrames = 256;

std::string Key(int order) { return "ShHrirOrder" + std::to_string(order); }

TEST(ShHrirImagesLoading, EveryImageParsesWithTheWavReader) {
  for (int order = 1; order <= kShHrirMaxOrder; ++order) {
    const std::size_t channels = static_cast<std::size_t>((order + 1) * (order + 1));
    std::istringstream stream(*FindEmbeddedHrirWav(Key(order)));
    const std::unique_ptr<WavData> wav = LoadWav(stream);
    ASSERT_NE(wav, nullptr) << Key(order);
    EXPECT_EQ(wav->sampleRate, kImageRate);
    EXPECT_EQ(wav->numChannels, channels);
    EXPECT_EQ(wav->samples.size(), kFrames * channels);
  }
}

// A head shadows the far ear: a source at least 10 degrees to the left must be louder in the left ear.
// Rendered as the engine does: SN3D encoder gains, left = sum of the channels convolved with the set,
// right = the same with the channels of negative m negated; for an impulse source the ears are sums of
// the set's channels.
struct EarEnergies {
  double left = 0.0;
  double right = 0.0;
};

EarEnergies RenderImpulse(const SphericalHarmonicHrir& set, int order, const float direction[3]) {
  std::vector<float> gains(set.GetNumChannels());
  ComputeSphericalHarmonics(order, direction[0], direction[1], direction[2], gains.data(), 0.0f, true, true);
  EarEnergies energies;
  for (std::size_t t = 0; t < set.GetLength(); ++t) {
    double left = 0.0, right = 0.0;
    for (std::size_t n = 0; n < set.GetNumChannels(); ++n) {
      const int l = static_cast<int>(std::sqrt(static_cast<double>(n)));
      const int m = static_cast<int>(n) - l * (l + 1);
      const double contribution = gains[n] * set.GetChannel(n)[t];
      left += contribution;
      right += m < 0 ? -contribution : contribution;
    }
    energies.left += left * left;
    energies.right += right * right;
  }
  return energies;
}

TEST(ShHrirImagesLoading, SourcesOnTheLeftAreLouderInTheLeftEar) {
  constexpr double kDegree = 3.14159265358979323846 / 180.0;
  constexpr double kMinLateralDegrees = 10.0;
  for (int order = 1; order <= kShHrirMaxOrder; ++order) {
    const DefaultSphericalHarmonicHrir set(order, kImageRate);
    ASSERT_EQ(set.GetLength(), kFrames);
    for (int elevation = -40; elevation <= 80; elevation += 20) {
      for (int azimuth = 0; azimuth < 360; azimuth += 15) {
        const float direction[3] = {
            static_cast<float>(std::cos(elevation * kDegree) * std::cos(azimuth * kDegree)),
            static_cast<float>(std::cos(elevation * kDegree) * std::sin(azimuth * kDegree)),
            static_cast<float>(std::sin(elevation * kDegree))};
        if (direction[1] < std::sin(kMinLateralDegrees * kDegree)) continue;
        const EarEnergies energies = RenderImpulse(set, order, direction);
        EXPECT_GT(energies.left, energies.right)
            << "order " << order << " azimuth " << azimuth << " elevation " << elevation;
      }
    }
  }
}

}  // namespace
}  // namespace vantor
