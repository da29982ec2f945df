// Renders a binaural (headphone) stereo file at 48 kHz: bursts of noise from a source that circles the
// listener once every eight seconds at ear height, two metres away, encoded into an ambisonic bus and
// decoded with the built-in SH-HRIRs. No file is read.
//
// Usage: render_binaural_demo [--order N] [output.wav]   (order 1 to 7, default 3; default out/binaural_demo.wav)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_encoder.h"
#include "examples/wav_writer.h"

namespace {

constexpr int kDefaultOrder = 3;
constexpr int kMaxOrder = 7;
constexpr int kSampleRate = 48000;
constexpr int kBlock = 512;
constexpr int kStereo = 2;
constexpr double kSeconds = 8.0;
constexpr double kTurnsPerSecond = 1.0 / kSeconds;
constexpr float kRadius = 2.0f;
constexpr float kGain = 0.5f;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kBurstsPerSecond = 4.0;
constexpr double kBurstDuty = 0.5;
constexpr float kNoiseLevel = 0.5f;

struct Options {
  int order = kDefaultOrder;
  std::filesystem::path path = "out/binaural_demo.wav";
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--order" && i + 1 < argc) {
      options.order = std::atoi(argv[++i]);
      if (options.order < 1 || options.order > kMaxOrder) return false;
    } else if (!arg.empty() && arg[0] != '-') {
      options.path = arg;
    } else {
      return false;
    }
  }
  return true;
}

// Noise bursts with raised-cosine edges: broadband, so both the time and the level cues are heard.
class NoiseBursts {
 public:
  float Next(long sample) {
    const double phase = std::fmod(static_cast<double>(sample) / kSampleRate * kBurstsPerSecond, 1.0);
    const float noise = uniform_(generator_);
    if (phase >= kBurstDuty) return 0.0f;
    const double envelope = std::sin(kTwoPi * 0.5 * phase / kBurstDuty);
    return static_cast<float>(envelope) * kNoiseLevel * noise;
  }

 private:
  std::mt19937 generator_{2024};
  std::uniform_real_distribution<float> uniform_{-1.0f, 1.0f};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "Usage: %s [--order N] [output.wav]   (N from 1 to %d)\n", argv[0], kMaxOrder);
    return 2;
  }
  std::error_code error;
  if (options.path.has_parent_path()) std::filesystem::create_directories(options.path.parent_path(), error);
  vantor::examples::WavWriter wav(options.path.string(), kStereo, kSampleRate);
  if (!wav.IsOpen()) {
    std::fprintf(stderr, "Cannot write %s\n", options.path.string().c_str());
    return 1;
  }

  const int channels = (options.order + 1) * (options.order + 1);
  vantor::AmbisonicEncoder encoder(static_cast<std::uint32_t>(options.order), kBlock);
  vantor::AmbisonicBinauralDecoderImpl decoder(kSampleRate, kBlock, static_cast<std::size_t>(options.order), nullptr);
  NoiseBursts signal;
  std::vector<float> mono(kBlock), bus(static_cast<std::size_t>(channels) * kBlock), stereo(kStereo * kBlock);
  float peak = 0.0f;
  const long totalFrames = static_cast<long>(kSeconds * kSampleRate);
  for (long start = 0; start < totalFrames; start += kBlock) {
    for (int i = 0; i < kBlock; ++i) mono[i] = signal.Next(start + i);
    // Engine frame: +x left, +y up, +z front. The source starts in front and turns toward the left.
    const double azimuth = kTwoPi * kTurnsPerSecond * static_cast<double>(start) / kSampleRate;
    const float direction[3] = {kRadius * static_cast<float>(std::sin(azimuth)), 0.0f,
                                kRadius * static_cast<float>(std::cos(azimuth))};
    std::fill(bus.begin(), bus.end(), 0.0f);
    encoder.Process(mono.data(), bus.data(), channels, kBlock, direction, kGain, 0.0f);
    decoder.ProcessContiguousInterleaved(bus.data(), kBlock, stereo.data(), false);
    for (float s : stereo) peak = std::max(peak, std::fabs(s));
    wav.Write(stereo.data(), kBlock);
  }
  if (!wav.Close()) {
    std::fprintf(stderr, "Writing %s failed\n", options.path.string().c_str());
    return 1;
  }
  std::printf("Wrote %s: binaural stereo, %d Hz, %.0f s, noise bursts circling the listener, order %d, peak %.2f.\n",
              options.path.string().c_str(), kSampleRate, kSeconds, options.order, peak);
  return 0;
}
