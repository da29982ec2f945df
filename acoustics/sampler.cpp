#include "acoustics/sampler.h"

#include <cmath>

namespace vantor {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kTwoPiDouble = 6.283185307179586;

std::int32_t GridFor(std::int32_t count) {
  if (count <= 0) return 0;
  return static_cast<std::int32_t>(std::ceil(std::sqrt(static_cast<float>(count))));
}

}  // namespace

SamplerStratified::SamplerStratified(std::int32_t count) : SamplerBase(count), grid_(GridFor(count)) {}

SamplerBase::Direction SamplerStratified::Sample() {
  const std::int32_t k = Advance();
  if (grid_ == 0) return kEmptyDirection;
  const std::int32_t row = k / grid_;
  const std::int32_t stratum = k % grid_;
  const float width = 1.0f / static_cast<float>(grid_);
  // Height first, then azimuth, both uniform inside the cell. A uniform a gives a uniform height 1 − 2a,
  // which is what makes equal height strata equal areas; 4a(1 − a) = 1 − (1 − 2a)² keeps it on the sphere.
  const float a = (random_.NextFloat() + static_cast<float>(stratum)) * width;
  const float radius = 2.0f * std::sqrt((1.0f - a) * a);
  const float azimuth = ((random_.NextFloat() + static_cast<float>(row)) * width) * kTwoPi;
  return {std::cos(azimuth) * radius, std::sin(azimuth) * radius, 1.0f - 2.0f * a};
}

SamplerFibonacciSpiral::SamplerFibonacciSpiral(std::int32_t count) : SamplerBase(count), random_(0, count - 1) {
  if (count <= 0) return;
  // Heights evenly spaced strictly inside (−1, 1), each point turned by the golden angle from the last.
  const double goldenAngle = (2.0 - (std::sqrt(5.0) + 1.0) * 0.5) * kTwoPiDouble;
  const double points = static_cast<double>(count);
  directions_.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 1; i <= count; ++i) {
    const double latitude = std::asin(2.0 * i / (points + 1.0) - 1.0);
    const double longitude = i * goldenAngle;
    directions_.push_back({static_cast<float>(std::cos(longitude) * std::cos(latitude)),
                           static_cast<float>(std::sin(longitude) * std::cos(latitude)),
                           static_cast<float>(std::sin(latitude))});
  }
}

SamplerBase::Direction SamplerFibonacciSpiral::Sample() {
  Advance();
  // With no points the generator's range is empty and its draw would index past the array.
  if (directions_.empty()) return kEmptyDirection;
  return directions_[static_cast<std::size_t>(random_.NextInt())];
}

Sampler::Sampler(int type, std::uint32_t count) {
  const auto directions = static_cast<std::int32_t>(count);
  if (type == 0) {
    implementation_ = std::make_unique<SamplerStratified>(directions);
  } else {
    implementation_ = std::make_unique<SamplerFibonacciSpiral>(directions);
  }
}

}  // namespace vantor
