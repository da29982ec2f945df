#pragma once

#include <cstddef>

namespace vantor {

inline constexpr std::size_t kSpreadGainCount = 11802;

// Rows of N+1 per-degree gains for each ambisonic order N and whole spread from the order's threshold
// to 360 degrees (the thresholds and row bases live with the spherical harmonics that read the rows).
extern const float SpreadGains[kSpreadGainCount];

}  // namespace vantor
