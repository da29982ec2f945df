// Every sample rate the interface accepts renders: a minute of a source in a room (and in free field)
// comes out finite and bounded at the extremes of the range as at the usual rates. Driven through the C
// interface as a host drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "api/vantor_audio.h"
#include "support/room_impulse_response.h"
#include "support/test_signals.h"

namespace {

using vantor::testing::RoomScene;
using vantor::testing::RoomSetup;

constexpr std::size_t kRates[] = {1, 8000, 11025, 22050, 44100, 48000, 96000, 192000, 384000, 768000};
// The thread sanitizer is there for the hand-overs between threads, not for numbers, and runs this test
// more than fifteen times slower: a minute at 768 kHz would outlast its time limit, so it hears a few
// seconds, which still cross every scene update and every reverb line many times over.
#if defined(__SANITIZE_THREAD__)
constexpr double kSeconds = 3.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kSeconds = 3.0;
#else
constexpr double kSeconds = 60.0;
#endif
#else
constexpr double kSeconds = 60.0;
#endif
// About a tenth of a second per block, within the interface's 1 to 16384 frames, so a minute stays a few
// hundred blocks at every rate.
constexpr std::size_t kMaxFrames = 16384;
constexpr float kInputAmplitude = 0.25f;
// A source of this level 1 m away, its reflections and the late reverb of a small lively room stay far
// below this at every rate; a filter that diverges passes it within a few blocks.
constexpr float kOutputBound = 4.0f;
constexpr auto kSettleTime = std::chrono::milliseconds(300);
// From here up the source is heard: its peak stays far above this at every rate of the table. Below 187.5
// Hz (1/256 of the built-in set's 48 kHz, the resampler's limit) the set cannot be brought to the rate and
// the decoders stay silent, which is still finite and bounded.
constexpr std::size_t kLowestHeardRate = 8000;
constexpr float kHeardPeak = 0.01f;

struct Variant {
  const char* name;
  int mode;
  int quality;
};

const Variant kVariants[] = {
    {"FreeField", VANTOR_MODE_FREE_FIELD, 0},
    {"MonoReverb", VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS, 0},
    {"FirstOrderReverb", VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS, 1},
};

struct Param {
  std::size_t rate;
  Variant variant;
};

std::vector<Param> AllParams() {
  std::vector<Param> params;
  for (const Variant& variant : kVariants) {
    for (std::size_t rate : kRates) params.push_back({rate, variant});
  }
  return params;
}

void PrintTo(const Param& p, std::ostream* os) { *os << p.variant.name << " at " << p.rate << " Hz"; }

class SampleRateRange : public ::testing::TestWithParam<Param> {};

TEST_P(SampleRateRange, AMinuteOfASourceIsFiniteAndBounded) {
  const Param& p = GetParam();
  RoomSetup setup;
  setup.mode = p.variant.mode;
  setup.quality = p.variant.quality;
  setup.sampleRate = p.rate;
  setup.framesPerBuffer = std::clamp<std::size_t>(p.rate / 10, 1, kMaxFrames);
  setup.doppler = true;
  RoomScene scene(setup);
  vantor::testing::SettleTogether({&scene}, kSettleTime);

  const std::size_t n = setup.framesPerBuffer;
  const auto blocks = static_cast<std::size_t>(std::ceil(kSeconds * static_cast<double>(p.rate) / double(n)));
  std::vector<float> left(n), right(n);
  float* const ears[2] = {left.data(), right.data()};
  float peak = 0.0f;
  std::size_t firstBad = blocks;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::vector<float> input = vantor::testing::UniformNoise(n, static_cast<unsigned>(b), kInputAmplitude);
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(scene.Context(), scene.SourceId(), input.data(), n));
    ASSERT_EQ(VANTOR_SUCCESS, vantor_audio_get_planar_binaural_buffer(scene.Context(), ears, n, false));
    for (std::size_t i = 0; i < n; ++i) {
      const float magnitude = std::max(std::fabs(left[i]), std::fabs(right[i]));
      if (!(magnitude <= kOutputBound) && firstBad == blocks) firstBad = b;
      if (std::isfinite(magnitude)) peak = std::max(peak, magnitude);
    }
  }
  RecordProperty("peak", std::to_string(peak));
  EXPECT_EQ(firstBad, blocks) << "output not finite or above the bound from block " << firstBad << " of "
                              << blocks;
  EXPECT_LE(peak, kOutputBound);
  if (p.rate >= kLowestHeardRate) {
    EXPECT_GE(peak, kHeardPeak) << "the source fell silent";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAcceptedRate, SampleRateRange, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.variant.name) + "At" + std::to_string(info.param.rate);
                         });

}  // namespace
