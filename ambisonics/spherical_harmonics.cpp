/*
 * Computes the channel gains of a direction for ambisonic orders 0 to 7. Recurrence coefficients
 * are built at compile time, and one templated evaluator turns them into orthonormal harmonics
 * with plain multiply-adds. ComputeSphericalHarmonics picks the evaluator for the order, rescales
 * its output for encoding or its counterpart, and finally narrows or widens the degrees through
 * the spread table. The only state is constant tables, and these must agree with one another in
 * order, channel count and row layout.
 */
#include "ambisonics/spherical_harmonics.h"

#include <cmath>

namespace vantor {
namespace {

constexpr int kDegrees = kMaxAmbisonicOrder + 1;

// Newton's iteration; std::sqrt is not constexpr, and the recurrence coefficients below are folded at
// compile time so that the evaluators run on plain multiply-adds.
constexpr double ConstexprSqrt(double value) {
  if (value <= 0.0) return 0.0;
  double estimate = value > 1.0 ? value : 1.0;
  // Starting at or above the root, the estimate falls towards it: for 4 it runs 4, 2.5, 2.05,
  // 2.0006. The fixed 64 steps leave ample room for the small arguments used here.
  for (int i = 0; i < 64; ++i) estimate = 0.5 * (estimate + value / estimate);
  return estimate;
}

constexpr double kPi = 3.14159265358979323846;

// Normalised associated Legendre functions divided by (1 - z²)^(m/2), which turns them into polynomials
// in z; the azimuthal part (x + iy)^m carries the missing factor. For each m:
//   Q_m^m     = sectoral[m]                       (√2 for m > 0 included)
//   Q_{m+1}^m = sectoralStep[m] · z · Q_m^m
//   Q_l^m     = a[l][m] · z · Q_{l-1}^m - b[l][m] · Q_{l-2}^m
struct LegendreRecurrence {
  float sectoral[kDegrees] = {};
  float sectoralStep[kDegrees] = {};
  float a[kDegrees][kDegrees] = {};
  float b[kDegrees][kDegrees] = {};
};

// Works in double and rounds to float only when storing, so rounding does not build up from one m
// to the next.
constexpr LegendreRecurrence BuildLegendreRecurrence() {
  LegendreRecurrence r;
  double sectoral = 1.0 / ConstexprSqrt(4.0 * kPi);
  for (int m = 0; m < kDegrees; ++m) {
    if (m > 0) sectoral *= ConstexprSqrt((2.0 * m + 1.0) / (2.0 * m));
    // √2 goes into the stored value only; kept in the running product it would compound with each
    // m. For m = 1 the product is 0.28209 · √1.5 = 0.34549, and 0.48860 is stored.
    r.sectoral[m] = static_cast<float>(m > 0 ? sectoral * ConstexprSqrt(2.0) : sectoral);
    r.sectoralStep[m] = static_cast<float>(ConstexprSqrt(2.0 * m + 3.0));
    // Entries with l below m + 2 stay 0 and are not read, since the evaluator handles the first
    // two degrees of each m separately. For l = 2, m = 0 this gives a = 1.93649 and b = 1.11803.
    for (int l = m + 2; l < kDegrees; ++l) {
      const double l2 = static_cast<double>(l) * l;
      const double m2 = static_cast<double>(m) * m;
      const double a = ConstexprSqrt((4.0 * l2 - 1.0) / (l2 - m2));
      const double previous = (l - 1.0) * (l - 1.0);
      r.a[l][m] = static_cast<float>(a);
      r.b[l][m] = static_cast<float>(a * ConstexprSqrt((previous - m2) / (4.0 * previous - 1.0)));
    }
  }
  return r;
}

constexpr LegendreRecurrence kRecurrence = BuildLegendreRecurrence();

// Degree 2 runs from index 4 (m = −2) to index 8 (m = 2).
constexpr int AcnIndex(int l, int m) { return l * (l + 1) + m; }

template <int Order>
void EvaluateUpToOrder(float x, float y, float z, float* out) {
  float cosine = 1.0f;  // Re (x + iy)^m
  float sine = 0.0f;    // Im (x + iy)^m
  for (int m = 0; m <= Order; ++m) {
    float older = 0.0f;
    float newer = kRecurrence.sectoral[m];
    for (int l = m; l <= Order; ++l) {
      if (l == m + 1) {
        older = newer;
        newer = kRecurrence.sectoralStep[m] * z * older;
      } else if (l > m + 1) {
        const float next = kRecurrence.a[l][m] * z * newer - kRecurrence.b[l][m] * older;
        older = newer;
        newer = next;
      }
      out[AcnIndex(l, m)] = newer * cosine;
      // For m = 0 both indices are the same and sine is 0, so without the test the value just
      // written would be replaced by 0.
      if (m > 0) out[AcnIndex(l, -m)] = newer * sine;
    }
    // One complex multiplication by x + iy raises the power for the next m. The new cosine waits
    // in a temporary because the sine update still needs the old one.
    const float nextCosine = x * cosine - y * sine;
    sine = x * sine + y * cosine;
    cosine = nextCosine;
  }
}

using Evaluator = void (*)(float, float, float, float*);
// Indexed by order, which turns a runtime order into a loop bound fixed at compile time.
constexpr Evaluator kEvaluators[kDegrees] = {
    EvaluateSphericalHarmonicsOrder0, EvaluateSphericalHarmonicsOrder1, EvaluateSphericalHarmonicsOrder2,
    EvaluateSphericalHarmonicsOrder3, EvaluateSphericalHarmonicsOrder4, EvaluateSphericalHarmonicsOrder5,
    EvaluateSphericalHarmonicsOrder6, EvaluateSphericalHarmonicsOrder7};

constexpr float kSqrtFourPi = 3.5449078f;
constexpr float kMaxSpreadDegrees = 360.0f;

// Counts up to the largest degree whose square does not exceed channel: channel 8 gives 2, channel
// 9 gives 3.
int DegreeOf(int channel) {
  int degree = 0;
  while ((degree + 1) * (degree + 1) <= channel) ++degree;
  return degree;
}

// Rows exist for whole spreads up to 360 only; anything unusable falls back to no spread.
float SanitiseSpread(float spreadDegrees) {
  // NaN and both infinities end here. A negative spread passes through, but it lies below every
  // threshold and so has no effect.
  if (!std::isfinite(spreadDegrees)) return 0.0f;
  return spreadDegrees > kMaxSpreadDegrees ? kMaxSpreadDegrees : spreadDegrees;
}

void ApplySpread(int order, float spreadDegrees, float* out) {
  const float spread = SanitiseSpread(spreadDegrees);
  const float threshold = SpreadThresholds[order];
  // Order 0 always leaves here, because its threshold of 361 is above the clamped maximum of 360.
  if (!(spread >= threshold)) return;
  // The fraction is dropped, so a spread of 54.9 uses the row for 54. For order 1 that is row 0,
  // and 360 is row 306.
  const int row = static_cast<int>(std::trunc(spread)) - static_cast<int>(threshold);
  // Each row holds one gain per degree, order + 1 in all. For order 1 the last row starts at 1 +
  // 306 · 2 = 613 and ends at 614, just before order 2 begins at 615.
  const float* gains = SpreadGains + SpreadRowBases[order] + row * (order + 1);
  for (int n = 0; n < AmbisonicChannelCounts[order]; ++n) out[n] *= gains[DegreeOf(n)];
}

}  // namespace

const std::int32_t AmbisonicChannelCounts[kMaxAmbisonicOrder + 1] = {1, 4, 9, 16, 25, 36, 49, 64};

// Channel n has degree l = floor(√n); degree l spans 2l+1 channels.
const float N3dToSn3dGains[kMaxAmbisonicChannels] = {
    1.0f,
    0.577350269f, 0.577350269f, 0.577350269f,
    0.447213595f, 0.447213595f, 0.447213595f, 0.447213595f, 0.447213595f,
    0.377964473f, 0.377964473f, 0.377964473f, 0.377964473f, 0.377964473f, 0.377964473f,
    0.377964473f,
    0.333333333f, 0.333333333f, 0.333333333f, 0.333333333f, 0.333333333f, 0.333333333f,
    0.333333333f, 0.333333333f, 0.333333333f,
    0.301511345f, 0.301511345f, 0.301511345f, 0.301511345f, 0.301511345f, 0.301511345f,
    0.301511345f, 0.301511345f, 0.301511345f, 0.301511345f, 0.301511345f,
    0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f,
    0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f, 0.277350098f,
    0.277350098f,
    0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f,
    0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f, 0.25819889f,
    0.25819889f
};
const float Sn3dToN3dGains[kMaxAmbisonicChannels] = {
    1.0f,
    1.73205081f, 1.73205081f, 1.73205081f,
    2.23606798f, 2.23606798f, 2.23606798f, 2.23606798f, 2.23606798f,
    2.64575131f, 2.64575131f, 2.64575131f, 2.64575131f, 2.64575131f, 2.64575131f, 2.64575131f,
    3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f,
    3.31662479f, 3.31662479f, 3.31662479f, 3.31662479f, 3.31662479f, 3.31662479f, 3.31662479f,
    3.31662479f, 3.31662479f, 3.31662479f, 3.31662479f,
    3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f,
    3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f, 3.60555128f,
    3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f,
    3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f, 3.87298335f,
    3.87298335f
};

const float SpreadThresholds[kMaxAmbisonicOrder + 1] = {361.0f, 54.0f, 40.0f, 31.0f,
                                                        25.0f,  21.0f, 17.0f, 14.0f};
// Each base is the previous one plus that order's rows times its gains per row: order 2 has 321
// rows (40 to 360) of 3 gains, and 615 + 963 = 1578. Changing a threshold shifts every later base
// and needs a matching gain table.
const std::int32_t SpreadRowBases[kMaxAmbisonicOrder + 1] = {0, 1, 615, 1578, 2898, 4578, 6618, 9026};

void EvaluateSphericalHarmonicsOrder0(float x, float y, float z, float* out) { EvaluateUpToOrder<0>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder1(float x, float y, float z, float* out) { EvaluateUpToOrder<1>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder2(float x, float y, float z, float* out) { EvaluateUpToOrder<2>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder3(float x, float y, float z, float* out) { EvaluateUpToOrder<3>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder4(float x, float y, float z, float* out) { EvaluateUpToOrder<4>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder5(float x, float y, float z, float* out) { EvaluateUpToOrder<5>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder6(float x, float y, float z, float* out) { EvaluateUpToOrder<6>(x, y, z, out); }
void EvaluateSphericalHarmonicsOrder7(float x, float y, float z, float* out) { EvaluateUpToOrder<7>(x, y, z, out); }

void ComputeSphericalHarmonics(int order, float x, float y, float z, float* out, float spreadDegrees,
                               bool normalise, bool encoding) {
  // Must precede every table access, since order indexes them all unchecked.
  if (order < 0 || order > kMaxAmbisonicOrder) return;
  kEvaluators[order](x, y, z, out);
  const int channels = AmbisonicChannelCounts[order];
  // √(4π) cancels the 1/√(4π) in the orthonormal harmonics, making W 1. Without encoding,
  // everything is also divided by the channel count, so W of order 1 is 0.25.
  const float scale = encoding ? kSqrtFourPi : kSqrtFourPi / static_cast<float>(channels);
  for (int n = 0; n < channels; ++n) {
    // For order 1 and direction (0, 1, 0), channel 1 is 1.73205 after √(4π). Normalised encoding
    // multiplies by 0.57735 and gives 1; with encoding off, 1.73205 / 4 · 1.73205 gives 0.75.
    const float degreeGain = !normalise ? 1.0f : (encoding ? N3dToSn3dGains[n] : Sn3dToN3dGains[n]);
    out[n] = (out[n] * scale) * degreeGain;
  }
  ApplySpread(order, spreadDegrees, out);
}

}  // namespace vantor
