#pragma once

#include <array>

namespace vantor {

// Fraction of sound energy the air takes per metre of travel, in the order of the four bands (1, 2, 4
// and 8 kHz). Paths lose exp(−distance · m) of their energy on the way; the late reverberation loses it
// along the mean free path of the room.
inline constexpr std::array<float, 4> kAirAbsorptionPerMetre = {0.00107f, 0.00258f, 0.00831f, 0.02947f};

// gains[b] *= exp(−distance · m_b) in place; returns gains.
float* ApplyAirAbsorption(float gains[4], float distance);

}  // namespace vantor
