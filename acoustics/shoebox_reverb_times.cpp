#include "acoustics/shoebox_reverb_times.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "acoustics/air_absorption.h"

namespace vantor {
namespace {

constexpr float kEyringConstant = 0.16f;  // s/m
constexpr float kAirTermFactor = 4.0f;    // the air term is 4 m V
constexpr int kBandCount = 4;

float ClampedToUnit(float value, float ifNotANumber) {
  return std::isnan(value) ? ifNotANumber : std::clamp(value, 0.0f, 1.0f);
}

// What of a wall's incident energy does not come back diffusely, per band: the absorbed part plus the
// specular part.
std::array<float, kBandCount> NonDiffuseShare(const Material& wall) {
  const Material::Bands absorption = wall.GetAbsorption();
  const float scattering = ClampedToUnit(wall.GetScattering(), 0.0f);
  std::array<float, kBandCount> share;
  for (int band = 0; band < kBandCount; ++band) {
    share[band] = 1.0f - scattering * (1.0f - ClampedToUnit(absorption[band], 1.0f));
  }
  return share;
}

}  // namespace

float* ScaleBands(const float in[4], float out[4], float scalar) {
  for (int band = 0; band < kBandCount; ++band) out[band] = in[band] * scalar;
  return out;
}

void ComputeShoeboxReverbTimes(const ShoeboxRoomProperties& room, float out[4]) {
  const float lx = room.dimensions[0];
  const float ly = room.dimensions[1];
  const float lz = room.dimensions[2];
  const float volume = lz * (lx * ly);
  const float surface = 2.0f * (lz * ly) + 2.0f * (lx * ly) + 2.0f * (lz * lx);
  const float wallArea[3] = {ly * lz, lx * lz, lx * ly};  // the ±x, ±y and ±z walls
  float sum[kBandCount] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int wall = 0; wall < ShoeboxRoomProperties::kWallCount; ++wall) {
    float weighted[kBandCount];
    ScaleBands(NonDiffuseShare(room.walls[wall]).data(), weighted, wallArea[wall / 2]);
    for (int band = 0; band < kBandCount; ++band) sum[band] += weighted[band];
  }
  for (int band = 0; band < kBandCount; ++band) {
    const float mean = sum[band] / surface;
    // ln(0) = −∞ when nothing returns diffusely: the denominator becomes +∞ and the time 0.
    const float denominator = kAirTermFactor * kAirAbsorptionPerMetre[band] * volume -
                              surface * std::log(std::max(0.0f, 1.0f - mean));
    out[band] = kEyringConstant * volume / denominator;
  }
}

}  // namespace vantor
