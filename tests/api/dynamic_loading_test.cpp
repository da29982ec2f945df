// The DLL as a game engine or XR host meets it: found by name at run time, every function looked up
// with GetProcAddress, nothing linked against the import library.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "api/vantor_audio.h"

namespace {

// Resolves six functions from a DLL by name, renders a noise source on one side and then the
// other, and checks that the nearer ear is louder. The fixture keeps the library loaded for the
// whole test, since the pointers held in Api are valid only that long. Each render takes one
// context from creation to destruction and returns summed squares per ear, from which the test
// derives a level and a ratio.
constexpr std::size_t kFrames = 256;
constexpr std::size_t kRate = 48000;
constexpr int kFreeField = 0;
constexpr int kQualityOrder3 = 5;
constexpr int kBlocks = 16;
constexpr float kSourceDistance = 2.0f;
constexpr double kAudibleRms = 1e-3;         // -60 dB below full scale
constexpr double kMinLevelDifferenceDb = 6;  // a lateral source at 2 m is far louder in the near ear

template <typename Function>
Function Lookup(HMODULE library, const char* name) {
  // The step through void* avoids compiler warnings about casting between unrelated function
  // types. A name the library does not export gives null, which Complete detects.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The exported functions this host uses, resolved by name.
struct Api {
  // decltype takes each pointer's type from the header without evaluating the name, so no
  // link-time reference arises.
  explicit Api(HMODULE library)
      : createContext(Lookup<decltype(&vantor_audio_create_context_by_mode)>(library, "vantor_audio_create_context_by_mode")),
        initializeContext(Lookup<decltype(&vantor_audio_initialize_context)>(library, "vantor_audio_initialize_context")),
        addSource(Lookup<decltype(&vantor_audio_add_source)>(library, "vantor_audio_add_source")),
        submitSource(Lookup<decltype(&vantor_audio_submit_source_buffer)>(library, "vantor_audio_submit_source_buffer")),
        render(Lookup<decltype(&vantor_audio_get_planar_binaural_buffer)>(library, "vantor_audio_get_planar_binaural_buffer")),
        destroy(Lookup<decltype(&vantor_audio_destroy)>(library, "vantor_audio_destroy")) {}

  bool Complete() const {
    return createContext && initializeContext && addSource && submitSource && render && destroy;
  }

  decltype(&vantor_audio_create_context_by_mode) createContext;
  decltype(&vantor_audio_initialize_context) initializeContext;
  decltype(&vantor_audio_add_source) addSource;
  decltype(&vantor_audio_submit_source_buffer) submitSource;
  decltype(&vantor_audio_get_planar_binaural_buffer) render;
  decltype(&vantor_audio_destroy) destroy;
};

// The sums are squared samples, not yet averaged; finite stays false after the first bad sample.
struct EarEnergy {
  double left = 0.0;
  double right = 0.0;
  bool finite = true;
};

// Renders a lateral noise source for a number of blocks through the functions looked up by name.
EarEnergy RenderLateralSource(const Api& api, float x) {
  EarEnergy energy;
  VantorContext* context = nullptr;
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(0, api.createContext(&context, kFreeField, kQualityOrder3, kFrames, kRate));
  EXPECT_EQ(0, api.initializeContext(context));
  const float position[3] = {x, 0.0f, 0.0f};
  int source = -1;
  EXPECT_EQ(0, api.addSource(context, 0, position, &source, false));

  std::vector<float> mono(kFrames);
  std::array<std::vector<float>, 2> ears{std::vector<float>(kFrames), std::vector<float>(kFrames)};
  float* out[2] = {ears[0].data(), ears[1].data()};
  // The fixed seed gives both sides identical noise.
  unsigned state = 12345u;
  for (int block = 0; block < kBlocks; ++block) {
    for (float& sample : mono) {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits fit a float exactly, so samples lie in [-0.5, 0.5): a shifted value of
      // 8388608 gives 0.
      sample = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    EXPECT_EQ(0, api.submitSource(context, source, mono.data(), kFrames));
    EXPECT_EQ(0, api.render(context, out, kFrames, false));
    for (std::size_t i = 0; i < kFrames; ++i) {
      energy.finite = energy.finite && std::isfinite(ears[0][i]) && std::isfinite(ears[1][i]);
      energy.left += static_cast<double>(ears[0][i]) * ears[0][i];
      energy.right += static_cast<double>(ears[1][i]) * ears[1][i];
    }
  }
  EXPECT_EQ(0, api.destroy(context));
  return energy;
}

// Averages over 16 * 256 = 4096 samples, so the audible threshold of 1e-3 corresponds to a sum of
// about 0.0041.
double Rms(double energy) { return std::sqrt(energy / (kBlocks * kFrames)); }

class DynamicLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryW(L"NimboSpatializerNative.dll");
    // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
    ASSERT_NE(library_, nullptr) << "LoadLibrary failed, error " << GetLastError();
  }
  void TearDown() override {
    if (library_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(library_));
    }
  }

  HMODULE library_ = nullptr;
};

TEST_F(DynamicLoadingTest, LateralSourceIsLouderInTheNearEar) {
  const Api api(library_);
  // Stops before a null pointer could be called.
  ASSERT_TRUE(api.Complete());

  struct Case {
    const char* side;
    float x;  // +x is left
    bool nearEarIsLeft;
  };
  const Case kCases[] = {{"left", kSourceDistance, true}, {"right", -kSourceDistance, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.side);
    const EarEnergy energy = RenderLateralSource(api, c.x);
    EXPECT_TRUE(energy.finite);
    const double nearEar = c.nearEarIsLeft ? energy.left : energy.right;
    const double farEar = c.nearEarIsLeft ? energy.right : energy.left;
    EXPECT_GT(Rms(nearEar), kAudibleRms);
    // These are energies, so the factor is 10: 6 dB needs a ratio of about 4.
    EXPECT_GT(10.0 * std::log10(nearEar / farEar), kMinLevelDifferenceDb);
  }
}

}  // namespace
