/*
 * Computes per-band decay times, room constants and the mean free path of a box-shaped room from
 * its dimensions and wall materials. Each wall's absorption is cleaned, weighted by area and
 * summed, and the sums then pass band by band through the decay and room-constant formulas. No
 * state is kept between calls, and the times-only function runs the full computation and copies
 * out one array.
 */
#include "acoustics/shoebox_reverb_times.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "acoustics/air_absorption.h"

namespace vantor {
namespace {

constexpr float kEyringConstant = 0.16f;  // s/m
constexpr float kAirTermFactor = 4.0f;    // the air term is 4 m V
constexpr float kMeanFreePathFactor = 4.0f;  // 4 V / S
constexpr int kBandCount = 4;

// NaN is tested first because std::clamp would pass it through.
float ClampedToUnit(float value, float ifNotANumber) {
  return std::isnan(value) ? ifNotANumber : std::clamp(value, 0.0f, 1.0f);
}

std::array<float, kBandCount> Absorption(const Material& wall) {
  const Material::Bands absorption = wall.GetAbsorption();
  std::array<float, kBandCount> clamped;
  for (int band = 0; band < kBandCount; ++band) clamped[band] = ClampedToUnit(absorption[band], 1.0f);
  return clamped;
}

}  // namespace

float* ScaleBands(const float in[4], float out[4], float scalar) {
  for (int band = 0; band < kBandCount; ++band) out[band] = in[band] * scalar;
  return out;
}

ShoeboxLateField ComputeShoeboxLateField(const ShoeboxRoomProperties& room) {
  const float lx = room.dimensions[0];
  const float ly = room.dimensions[1];
  const float lz = room.dimensions[2];
  const float volume = lz * (lx * ly);
  const float surface = 2.0f * (lz * ly) + 2.0f * (lx * ly) + 2.0f * (lz * lx);
  const float wallArea[3] = {ly * lz, lx * lz, lx * ly};  // the ±x, ±y and ±z walls
  float sum[kBandCount] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int wall = 0; wall < ShoeboxRoomProperties::kWallCount; ++wall) {
    float weighted[kBandCount];
    // Walls come in opposite pairs, so wall / 2 picks the area: walls 4 and 5 both use lx · ly.
    // The temporary array lives until the call returns.
    ScaleBands(Absorption(room.walls[wall]).data(), weighted, wallArea[wall / 2]);
    for (int band = 0; band < kBandCount; ++band) sum[band] += weighted[band];
  }
  ShoeboxLateField field;
  field.meanFreePath = surface > 0.0f ? kMeanFreePathFactor * volume / surface : 0.0f;
  for (int band = 0; band < kBandCount; ++band) {
    // Rounding in the sums can lift the mean just above 1, hence the cap. A 2 m cube with all
    // absorptions 0.5 gives 12 / 24 = 0.5.
    const float mean = std::min(sum[band] / surface, 1.0f);
    const float airTerm = kAirTermFactor * kAirAbsorptionPerMetre[band] * volume;
    // ln(0) = −∞ when every wall absorbs everything: the denominator becomes +∞ and the time 0.
    const float denominator = airTerm - surface * std::log(std::max(0.0f, 1.0f - mean));
    field.reverbTimes[band] = kEyringConstant * volume / denominator;
    // The air's share joins the walls', so a room of lossless walls still has a finite late level.
    const float total = mean + airTerm / surface;
    // At a total of 1 the division would be by zero, and beyond it the result negative. A NaN
    // total, from a room of zero surface, also fails the comparison and gives infinity.
    field.roomConstants[band] =
        total < 1.0f ? surface * total / (1.0f - total) : std::numeric_limits<float>::infinity();
    // Catches 0 / 0 in a room of zero size.
    if (!std::isfinite(field.reverbTimes[band])) field.reverbTimes[band] = 0.0f;
  }
  return field;
}

void ComputeShoeboxReverbTimes(const ShoeboxRoomProperties& room, float out[4]) {
  const ShoeboxLateField field = ComputeShoeboxLateField(room);
  std::copy(field.reverbTimes.begin(), field.reverbTimes.end(), out);
}

}  // namespace vantor
