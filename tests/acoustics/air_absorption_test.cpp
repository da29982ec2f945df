#include "acoustics/air_absorption.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor {
namespace {

constexpr double kFloatRelative = 1e-6;
constexpr double kQuotedTolerance = 1e-5;  // factors quoted to five decimals
constexpr double kAirPerMetre[4] = {0.00107, 0.00258, 0.00831, 0.02947};

// Energy decays exponentially with the distance travelled, at the band's rate per metre.
TEST(ApplyAirAbsorption, ScalesEachBandByItsExponentialDecayInPlace) {
  struct Case {
    float distance;
    double quoted[4];  // the factors the room-acoustics model quotes
  };
  const Case kCases[] = {{10.0f, {0.98936, 0.97453, 0.92026, 0.74475}},
                         {100.0f, {0.89853, 0.77260, 0.43561, 0.05250}}};
  const float kGains[4] = {1.0f, 0.5f, 2.0f, 0.25f};
  for (const Case& c : kCases) {
    float gains[4] = {kGains[0], kGains[1], kGains[2], kGains[3]};
    EXPECT_EQ(ApplyAirAbsorption(gains, c.distance), gains);
    for (int b = 0; b < 4; ++b) {
      const double factor = std::exp(-static_cast<double>(c.distance) * kAirPerMetre[b]);
      EXPECT_NEAR(gains[b], kGains[b] * factor, kFloatRelative * kGains[b]) << c.distance << " m, band " << b;
      EXPECT_NEAR(gains[b] / kGains[b], c.quoted[b], kQuotedTolerance) << c.distance << " m, band " << b;
    }
  }
}

}  // namespace
}  // namespace vantor
