#pragma once

#include <cstddef>
#include <cstdint>

#include "data/spread_gains.h"

// Real orthonormal spherical harmonics (no Condon-Shortley phase) of orders 0 to 7 in ACN channel
// order, their SN3D scaling and the spread widening shared by every encoder. Directions are unit
// vectors in the ambisonic frame: x front, y left, z up, azimuth positive toward the left.
// All functions are pure over constant tables and safe on any thread.
namespace vantor {

inline constexpr int kMaxAmbisonicOrder = 7;
inline constexpr int kMaxAmbisonicChannels = (kMaxAmbisonicOrder + 1) * (kMaxAmbisonicOrder + 1);

// (N+1)² for order N.
extern const std::int32_t AmbisonicChannelCounts[kMaxAmbisonicOrder + 1];
// Per ACN channel: 1/√(2l+1) and √(2l+1).
extern const float N3dToSn3dGains[kMaxAmbisonicChannels];
extern const float Sn3dToN3dGains[kMaxAmbisonicChannels];
// Per order: the smallest whole spread (degrees) with a row of spread gains; 361 means none.
extern const float SpreadThresholds[kMaxAmbisonicOrder + 1];
// Per order: index of the order's first row in SpreadGains.
extern const std::int32_t SpreadRowBases[kMaxAmbisonicOrder + 1];

// Write the (N+1)² harmonics of orders 0..N at (x, y, z) into out, in ACN order. The vector is not
// normalised: any other length yields the underlying polynomials' values at that point.
// Audio thread: no allocation, no lock, no wait.
void EvaluateSphericalHarmonicsOrder0(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder1(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder2(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder3(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder4(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder5(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder6(float x, float y, float z, float* out);
void EvaluateSphericalHarmonicsOrder7(float x, float y, float z, float* out);

// Fill out[0 .. (order+1)² - 1] with the channel gains of direction (x, y, z), scaled by the flags
// (normalise and encoding both true: SN3D encoding gains, W = 1) and widened by spreadDegrees.
// A spread that is not finite counts as 0 and one above 360 as 360. An order outside 0..7 writes nothing.
// Audio thread: no allocation, no lock, no wait.
void ComputeSphericalHarmonics(int order, float x, float y, float z, float* out, float spreadDegrees,
                               bool normalise, bool encoding);

}  // namespace vantor
