/*
 * Decays four band gains exponentially, so successive calls act as one over the summed distance.
 */
#include "acoustics/air_absorption.h"

#include <cmath>

namespace vantor {

float* ApplyAirAbsorption(float gains[4], float distance) {
  for (std::size_t band = 0; band < kAirAbsorptionPerMetre.size(); ++band) {
    // At 100 m, band 3 keeps exp(-2.947), about 0.05.
    gains[band] *= std::exp(-distance * kAirAbsorptionPerMetre[band]);
  }
  return gains;
}

}  // namespace vantor
