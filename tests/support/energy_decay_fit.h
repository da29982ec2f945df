#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace vantor::testing {

// Eyring's reverberation time of a room of the given volume and surface, its walls absorbing a mean
// share absorption and its air attenuating the intensity by airPerMetre (1/m):
// T = 0.16 V / (4 m V - S ln(1 - a)).
inline double EyringTime(double volume, double surface, double absorption, double airPerMetre) {
  return 0.16 * volume / (4.0 * airPerMetre * volume - surface * std::log(1.0 - absorption));
}

// Reverberation time of an impulse response by Schroeder's backward integration: the energy decay curve
// EDC(t) = sum of h^2 from t to the end, in dB relative to its start, fitted by least squares between
// the first points at which it has fallen by upperDb and by lowerDb, extrapolated to 60 dB. Returns 0
// when the curve never falls as far as lowerDb or leaves fewer than two points to fit. The curve always
// plunges at the very end, where the sum runs out, so the response must run well past the lowerDb point
// (a tail cut 60 dB or more down biases the fit by well under 1 %).
inline double MeasureReverbTime(const std::vector<float>& response, double sampleRate, double upperDb = 5.0,
                                double lowerDb = 35.0) {
  std::vector<double> edc(response.size() + 1, 0.0);
  for (std::size_t i = response.size(); i-- > 0;) edc[i] = edc[i + 1] + double(response[i]) * response[i];
  if (!(edc[0] > 0.0)) return 0.0;
  double sumT = 0.0, sumL = 0.0, sumTT = 0.0, sumTL = 0.0;
  std::size_t count = 0;
  bool reachedLower = false;
  for (std::size_t i = 0; i < response.size(); ++i) {
    const double level = 10.0 * std::log10(edc[i] / edc[0] + 1e-300);
    if (level > -upperDb) continue;
    if (level < -lowerDb) {
      reachedLower = true;
      break;
    }
    const double t = double(i) / sampleRate;
    sumT += t, sumL += level, sumTT += t * t, sumTL += t * level, ++count;
  }
  if (!reachedLower || count < 2) return 0.0;
  const double slope = (count * sumTL - sumT * sumL) / (count * sumTT - sumT * sumT);  // dB per second
  return -60.0 / slope;
}

}  // namespace vantor::testing
