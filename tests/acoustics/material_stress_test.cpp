#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "acoustics/material.h"

namespace vantor {
namespace {

constexpr int kWrites = 100000;
constexpr int kReaders = 3;
// Materials hold fractions in [0, 1]; write k / 2^17, exact in a float for every k up to kWrites.
constexpr float kWriteStep = 1.0f / 131072.0f;
static_assert(kWrites <= 131072);

float Written(int k) { return static_cast<float>(k) * kWriteStep; }

// Set k holds Written(k) in all four bands: a mixture of two sets shows up as unequal bands, a set that
// was never written as a value that is not a whole multiple of the step up to Written(kWrites).
bool WasWritten(float value) {
  const float steps = value / kWriteStep;
  return value >= 0.0f && value <= Written(kWrites) && std::floor(steps) == steps;
}

std::string Check(const Material::Bands& bands) {
  for (const float band : bands) {
    if (band != bands[0]) return "mixed set starting " + std::to_string(bands[0]);
  }
  if (!WasWritten(bands[0])) return "set never written " + std::to_string(bands[0]);
  return {};
}

// The host's control thread rewrites a mesh material as fast as it can while ray queries read it; two
// writes often land during one read.
TEST(MaterialStress, ReadersSeeOnlyWholeAbsorptionSetsThatWereWritten) {
  Material material(0.0f, 0.0f, 0.0f);
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::string> faults(kReaders);
  std::vector<long> reads(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const float toOrigin[3] = {0.0f, 0.0f, 1.0f};
      const float normal[3] = {0.0f, 0.0f, 1.0f};
      float out[3];
      while (!done.load() && faults[r].empty()) {
        faults[r] = Check(material.GetAbsorption());
        // The reflection gains come from one set as well.
        const Material::Bands gains = material.ReflectSpecular(toOrigin, normal, out);
        if (faults[r].empty()) {
          faults[r] = Check({1.0f - gains[0], 1.0f - gains[1], 1.0f - gains[2], 1.0f - gains[3]});
        }
        const float scattering = material.GetScattering();
        if (faults[r].empty() && !WasWritten(scattering)) {
          faults[r] = "scattering never written " + std::to_string(scattering);
        }
        if (++reads[r] == 1) started.fetch_add(1);
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  for (int k = 1; k <= kWrites; ++k) {
    const float value = Written(k);
    const float set[4] = {value, value, value, value};
    material.SetAbsorption(set);
    material.SetScattering(value);
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r;
    EXPECT_GT(reads[r], 0) << "reader " << r;
  }
  const float last = Written(kWrites);
  EXPECT_EQ(material.GetAbsorption(), (Material::Bands{last, last, last, last}));
}

}  // namespace
}  // namespace vantor
