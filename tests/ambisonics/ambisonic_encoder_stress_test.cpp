#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ambisonics/ambisonic_encoder.h"

namespace vantor {
namespace {

constexpr int kBlock = 256;
constexpr int kOrder = 3;
constexpr int kChannels = (kOrder + 1) * (kOrder + 1);
constexpr int kToggles = 20000;
// Unit input at gain 1 gives SN3D channel values of at most 1 in magnitude.
constexpr float kLargestGain = 1.0f + 1e-5f;
// A few sample-rate changes make the control thread build new delay lines while blocks run.
constexpr int kTogglesPerRateChange = 5000;

// The control thread switches Doppler on and off as fast as it can while the audio thread encodes; the
// thread sanitizer judges the hand-over, and every block must stay finite and bounded.
TEST(AmbisonicEncoderStressTest, DopplerTogglesWhileTheAudioThreadEncodes) {
  AmbisonicEncoder encoder(kOrder, kBlock);
  std::atomic<bool> controlDone{false};
  std::thread control([&] {
    for (int i = 0; i < kToggles; ++i) {
      const int rate = (i / kTogglesPerRateChange) % 2 == 0 ? 48000 : 44100;
      encoder.SetDoppler(i % 2 == 0, rate);
    }
    controlDone.store(true);
  });

  std::vector<float> in(2 * kBlock, 1.0f), out(kChannels * 2 * kBlock);
  float angle = 0.0f;
  int blocks = 0;
  while (!controlDone.load() || blocks < 100) {
    std::fill(out.begin(), out.end(), 0.0f);
    const float direction[3] = {5.0f * std::sin(angle), 0.0f, 5.0f * std::cos(angle)};
    // Longer than the encoder's frame count half the time: never past the buffers.
    const int frames = blocks % 2 == 0 ? kBlock : 2 * kBlock;
    encoder.Process(in.data(), out.data(), kChannels, frames, direction, 1.0f, 0.0f);
    for (int i = 0; i < kChannels * frames; ++i) ASSERT_LE(std::fabs(out[i]), kLargestGain);
    angle += 0.01f;
    ++blocks;
  }
  control.join();
}

}  // namespace
}  // namespace vantor
