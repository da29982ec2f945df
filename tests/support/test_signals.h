#pragma once

#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace vantor::testing {

// Deterministic white noise, uniform in [-amplitude, amplitude]: the same seed gives the same block on
// every platform run, so a failing case can be replayed.
inline std::vector<float> UniformNoise(std::size_t frames, unsigned seed, float amplitude = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> noise(frames);
  for (float& sample : noise) sample = uniform(generator);
  return noise;
}

// The energy (sum of squares, in double precision) of samples [from, end) of a signal.
inline double Energy(const std::vector<float>& samples, std::size_t from = 0,
                     std::size_t end = std::numeric_limits<std::size_t>::max()) {
  double sum = 0.0;
  for (std::size_t i = from; i < end && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return sum;
}

// The samples that are not finite, as a faulty host hands them in.
inline constexpr float kNonFiniteSamples[] = {std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity()};

}  // namespace vantor::testing
