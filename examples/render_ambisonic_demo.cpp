// Renders an order-3 AmbiX file (ACN channel order, SN3D normalisation, 48 kHz) of a pulsed tone that
// circles the listener once every eight seconds at ear height, two metres away, with propagation delay.
//
// Usage: render_ambisonic_demo [output.wav]   (default out/ambisonic_demo.wav)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambisonics/ambisonic_encoder.h"
#include "examples/wav_writer.h"

namespace {

constexpr int kOrder = 3;
constexpr int kChannels = (kOrder + 1) * (kOrder + 1);
constexpr int kSampleRate = 48000;
constexpr int kBlock = 512;
constexpr double kSeconds = 8.0;
constexpr double kTurnsPerSecond = 1.0 / kSeconds;
constexpr float kRadius = 2.0f;
constexpr float kGain = 0.5f;
constexpr double kTwoPi = 6.283185307179586;

// Four pulses a second of a tone with a few harmonics: broadband enough to be easy to localise.
float TestSignal(long sample) {
  const double t = static_cast<double>(sample) / kSampleRate;
  const double pulse = std::fmod(t * 4.0, 1.0) < 0.6 ? std::sin(kTwoPi * std::fmod(t * 4.0, 1.0) / 1.2) : 0.0;
  double tone = 0.0;
  for (int harmonic = 1; harmonic <= 6; ++harmonic) tone += std::sin(kTwoPi * 330.0 * harmonic * t) / harmonic;
  return static_cast<float>(0.5 * pulse * tone);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path path = argc > 1 ? argv[1] : "out/ambisonic_demo.wav";
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);

  vantor::examples::WavWriter wav(path.string(), kChannels, kSampleRate);
  if (!wav.IsOpen()) {
    std::fprintf(stderr, "Cannot write %s\n", path.string().c_str());
    return 1;
  }

  vantor::AmbisonicEncoder encoder(kOrder, kBlock);
  encoder.SetDoppler(true, kSampleRate);
  std::vector<float> mono(kBlock), planar(kChannels * kBlock), interleaved(kChannels * kBlock);
  const long totalFrames = static_cast<long>(kSeconds * kSampleRate);
  for (long start = 0; start < totalFrames; start += kBlock) {
    for (int i = 0; i < kBlock; ++i) mono[i] = TestSignal(start + i);
    // Engine frame: +x left, +y up, +z front. The source starts in front and turns toward the left.
    const double azimuth = kTwoPi * kTurnsPerSecond * static_cast<double>(start) / kSampleRate;
    const float direction[3] = {kRadius * static_cast<float>(std::sin(azimuth)), 0.0f,
                                kRadius * static_cast<float>(std::cos(azimuth))};
    std::fill(planar.begin(), planar.end(), 0.0f);
    encoder.Process(mono.data(), planar.data(), kChannels, kBlock, direction, kGain, 0.0f);
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < kBlock; ++i) interleaved[i * kChannels + c] = planar[c * kBlock + i];
    }
    wav.Write(interleaved.data(), kBlock);
  }
  if (!wav.Close()) {
    std::fprintf(stderr, "Writing %s failed\n", path.string().c_str());
    return 1;
  }
  std::printf("Wrote %s: order-%d AmbiX (ACN/SN3D), %d channels, %d Hz, %.0f s, a source circling the listener.\n",
              path.string().c_str(), kOrder, kChannels, kSampleRate, kSeconds);
  return 0;
}
