#pragma once

#include "acoustics/shoebox_room_properties.h"

namespace vantor {

// out[b] = in[b] · scalar for the four bands; returns out.
float* ScaleBands(const float in[4], float out[4], float scalar);

// The late reverberation time of each band (seconds, bands 1, 2, 4 and 8 kHz) of a fitted room, by
// Eyring's formula with air absorption: T = 0.16 V / (4 m V − S ln(1 − ā)). Only the diffusely
// reflected share of each wall's energy stays in the room, so a wall's coefficient is
// 1 − scattering · (1 − absorption); ā is their area-weighted mean. Centre, orientation and the walls'
// transmission do not enter. A mean of 1 gives 0 (no tail).
//
// Wall materials come from the host unchecked. Absorption and scattering are read clamped into [0, 1],
// and a NaN is read as the estimator's unknown wall (absorption 1, scattering 0), so every time is
// finite and at least 0.
//
// Update thread: reads the walls' materials without a lock; allocates nothing.
void ComputeShoeboxReverbTimes(const ShoeboxRoomProperties& room, float out[4]);

}  // namespace vantor
