#pragma once

#include <array>

#include "acoustics/shoebox_room_properties.h"

namespace vantor {

// out[b] = in[b] · scalar for the four bands; returns out.
float* ScaleBands(const float in[4], float out[4], float scalar);

// What the late field of a fitted room follows, per band (1, 2, 4 and 8 kHz).
struct ShoeboxLateField {
  std::array<float, 4> reverbTimes = {0.0f, 0.0f, 0.0f, 0.0f};  // seconds to fall 60 dB
  // R = S a / (1 − a) in m², a = ā + 4 m V / S the walls' and the air's absorption: the reverberant
  // energy density at the listener is 16π r² / R times that of the direct sound at r. Infinite when
  // a reaches 1.
  std::array<float, 4> roomConstants = {0.0f, 0.0f, 0.0f, 0.0f};
  float meanFreePath = 0.0f;  // 4 V / S in metres: how far sound travels between two wall hits
};

// The late reverberation of a fitted room by Eyring's formula with air absorption:
// T = 0.16 V / (4 m V − S ln(1 − ā)), ā the area-weighted mean of the walls' absorption. Scattering
// only moves reflected energy between the specular and the diffuse part of the field and removes none,
// so it does not enter; a room of walls that absorb nothing rings as long as its air lets it.
// Centre, orientation and the walls' transmission do not enter either. A mean of 1 gives 0 (no tail).
//
// Wall materials come from the host unchecked. Absorption is read clamped into [0, 1], and a NaN is read
// as the estimator's unknown wall (absorption 1), so every time is finite and at least 0.
//
// Update thread: reads the walls' materials without a lock; allocates nothing.
ShoeboxLateField ComputeShoeboxLateField(const ShoeboxRoomProperties& room);
// The reverberation times alone, written to out[0..3].
void ComputeShoeboxReverbTimes(const ShoeboxRoomProperties& room, float out[4]);

}  // namespace vantor
