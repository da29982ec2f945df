/*
 * Checks the harmonic evaluators of orders 0 to 7, the gain computation built on them and the
 * table of spread gains. Expected values come from a separate double-precision path: a Legendre
 * recurrence feeds the reference harmonics, the quadrature nodes and the max-rE weights, so a
 * mistake in the tested float code is not repeated in its own check. Evaluate and Compute hand the
 * tests a full-size buffer prefilled with a sentinel, which also reveals stray writes. The later
 * tests read the spread table directly through SpreadRow and check its layout, cut-offs, energy
 * and direction.
 */
#include "ambisonics/spherical_harmonics.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vantor {
namespace {

constexpr float kFloatRounding = 2e-6f;
// A few roundings more, for values carried through the scaling and spread steps.
constexpr float kScaledRounding = 8e-6f;
constexpr double kReferenceTolerance = 1e-5;
constexpr double kOrthonormalityTolerance = 1e-5;
// The generated table against the rows and end values the design fixes: orders 1 to 6 and order 7.
constexpr double kSpreadTableTolerance = 0.014;
constexpr double kSpreadTableToleranceOrder7 = 0.11;
constexpr double kDirectionToleranceDegrees = 0.05;
// The band is lopsided on purpose: a spread row may carry up to 0.28 % more energy than the
// unspread weights, but may fall below them by no more than rounding.
constexpr double kEnergyLowerRatio = 1.0 - 1e-6;
constexpr double kEnergyUpperRatio = 1.0028;
constexpr double kStatedEnergyRounding = 1e-4;
// Degree 1 of a fully spread source fades but never reaches 0.
constexpr float kDegreeOneAtFullSpreadLow = 0.0000012f;
constexpr float kDegreeOneAtFullSpreadHigh = 0.0000023f;
constexpr float kNearlySilent = 1e-4f;
// Exactly representable in a float and far beyond the size of any harmonic or gain here, so
// comparing with == tells an untouched slot from a written one.
constexpr float kSentinel = -1234.5f;
constexpr double kPi = 3.14159265358979323846;

using Evaluator = void (*)(float, float, float, float*);
// Indexed by order, so an entry's position must equal the order in its name.
constexpr Evaluator kEvaluators[] = {
    EvaluateSphericalHarmonicsOrder0, EvaluateSphericalHarmonicsOrder1, EvaluateSphericalHarmonicsOrder2,
    EvaluateSphericalHarmonicsOrder3, EvaluateSphericalHarmonicsOrder4, EvaluateSphericalHarmonicsOrder5,
    EvaluateSphericalHarmonicsOrder6, EvaluateSphericalHarmonicsOrder7};

int ChannelCount(int order) { return (order + 1) * (order + 1); }
// Degree l occupies channels l*l to l*l + 2l, so the floored root gives the degree: channel 8
// gives 2, channel 9 gives 3. The offset m inside the degree is then n - l * (l + 1), which runs
// from -l to l.
int DegreeOf(int channel) { return static_cast<int>(std::floor(std::sqrt(static_cast<double>(channel)))); }

// ---- An independent evaluation: textbook associated Legendre functions and trigonometry. ----

double Factorial(int n) {
  double result = 1.0;
  for (int k = 2; k <= n; ++k) result *= k;
  return result;
}

// P_l^m(x) without the Condon-Shortley phase.
double AssociatedLegendre(int l, int m, double x) {
  // Climbs in degree at fixed m. It starts from P_m^m, the product of the odd numbers up to 2m - 1
  // times root^m, takes P_{m+1}^m from it, and reaches l by the three-term recurrence. Needs 0 <=
  // m <= l. For l = 2, m = 0, x = 0: pmm = 1, pm1 = 0, and the one pass gives (0 - 1 * 1) / 2 =
  // -0.5.
  double pmm = 1.0;
  // The clamp keeps the root real if rounding pushes x * x slightly above 1.
  const double root = std::sqrt(std::max(0.0, 1.0 - x * x));
  for (int k = 1; k <= m; ++k) pmm *= (2.0 * k - 1.0) * root;
  if (l == m) return pmm;
  double pm1 = x * (2.0 * m + 1.0) * pmm;
  // When l is m + 1 the loop does not run and pm1 is already the answer.
  for (int k = m + 2; k <= l; ++k) {
    const double next = (x * (2.0 * k - 1.0) * pm1 - (k + m - 1.0) * pmm) / (k - m);
    pmm = pm1;
    pm1 = next;
  }
  return pm1;
}

double Legendre(int l, double x) { return AssociatedLegendre(l, 0, x); }

// Orthonormal real harmonic of a unit vector with z as the polar axis: z is the cosine handed to
// the Legendre function, and the azimuth comes from x and y. Positive m takes the cosine, negative
// m the sine of |m|. At the poles the azimuth has no meaning, but the Legendre factor is 0 there
// for every m other than 0.
double ReferenceHarmonic(int l, int m, double x, double y, double z) {
  const int am = std::abs(m);
  const double k = std::sqrt((2.0 * l + 1.0) / (4.0 * kPi) * Factorial(l - am) / Factorial(l + am));
  const double phi = std::atan2(y, x);
  const double azimuthal = m > 0 ? std::sqrt(2.0) * std::cos(m * phi)
                           : m < 0 ? std::sqrt(2.0) * std::sin(am * phi)
                                   : 1.0;
  return k * AssociatedLegendre(l, am, z) * azimuthal;
}

// Three independent normal values have a density that depends on their length alone, so dividing
// by the length spreads the directions evenly over the sphere, with no crowding at the poles.
std::array<float, 3> RandomDirection(std::mt19937& random) {
  std::normal_distribution<double> normal;
  const double x = normal(random), y = normal(random), z = normal(random);
  const double length = std::sqrt(x * x + y * y + z * z);
  return {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

// The buffer has room for the highest order whatever order is asked for, so channels past the
// order's own still hold the sentinel and can be inspected.
std::vector<float> Evaluate(int order, float x, float y, float z) {
  std::vector<float> out(kMaxAmbisonicChannels, kSentinel);
  kEvaluators[order](x, y, z, out.data());
  return out;
}

// The defaults give plain SN3D encoding gains without spread, in which channel 0 is 1 for every
// direction.
std::vector<float> Compute(int order, std::array<float, 3> d, float spread = 0.0f, bool normalise = true,
                           bool encoding = true) {
  std::vector<float> out(kMaxAmbisonicChannels, kSentinel);
  ComputeSphericalHarmonics(order, d[0], d[1], d[2], out.data(), spread, normalise, encoding);
  return out;
}

TEST(SphericalHarmonicsTest, EvaluatorsAgreeWithPlainLegendreEvaluationAtRandomDirections) {
  // The fixed seed repeats the same directions in each run, so a failure can be reproduced.
  std::mt19937 random(20261227);
  for (int order = 0; order <= kMaxAmbisonicOrder; ++order) {
    for (int trial = 0; trial < 200; ++trial) {
      const auto d = RandomDirection(random);
      const auto out = Evaluate(order, d[0], d[1], d[2]);
      for (int n = 0; n < ChannelCount(order); ++n) {
        const int l = DegreeOf(n);
        EXPECT_NEAR(out[n], ReferenceHarmonic(l, n - l * (l + 1), d[0], d[1], d[2]), kReferenceTolerance)
            << "order " << order << " channel " << n;
      }
    }
  }
}

TEST(SphericalHarmonicsTest, EvaluatorsWriteExactlyTheirOwnChannels) {
  for (int order = 0; order <= kMaxAmbisonicOrder; ++order) {
    const auto out = Evaluate(order, 0.48f, 0.6f, 0.64f);
    for (int n = 0; n < kMaxAmbisonicChannels; ++n) {
      // Compares two truths, so it fails both when an own channel was left unwritten and when a
      // channel beyond the order was touched. For order 1, channels 0 to 3 must differ from the
      // sentinel and channel 4 onwards must equal it.
      EXPECT_EQ(out[n] == kSentinel, n >= ChannelCount(order)) << "order " << order << " channel " << n;
    }
  }
}

TEST(SphericalHarmonicsTest, MatchesTheClosedFormsOfDegreesZeroToTwo) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 50; ++trial) {
    const auto [x, y, z] = RandomDirection(random);
    const auto out = Evaluate(2, x, y, z);
    // Within a degree the channels run from m = -l to l, which is why degree 1 comes out as y, z,
    // x and not x, y, z.
    const float expected[] = {0.28209479f,          0.48860252f * y,         0.48860252f * z,
                              0.48860252f * x,      1.0925485f * x * y,      1.0925485f * y * z,
                              0.9461747f * z * z - 0.31539157f, 1.0925485f * x * z,
                              0.54627424f * (x * x - y * y)};
    for (int n = 0; n < 9; ++n) EXPECT_NEAR(out[n], expected[n], kFloatRounding) << "channel " << n;
  }
}

// Finds the roots of P_count by Newton's method from a cosine estimate close to each root, and
// returns them in descending order with their weights. The weights belong to the interval -1 to 1
// and add up to 2.
std::vector<double> GaussLegendreNodes(int count, std::vector<double>& weights) {
  std::vector<double> nodes(count);
  weights.assign(count, 0.0);
  for (int i = 0; i < count; ++i) {
    double x = std::cos(kPi * (i + 0.75) / (count + 0.5));
    for (int iteration = 0; iteration < 100; ++iteration) {
      // P_n' expressed through P_n and P_{n-1}. It divides by x * x - 1, which is never 0 at the
      // nodes because all roots of a Legendre polynomial lie strictly inside -1 to 1.
      const double derivative = count * (x * Legendre(count, x) - Legendre(count - 1, x)) / (x * x - 1.0);
      x -= Legendre(count, x) / derivative;
    }
    // Computed afresh because the last step moved x, and the weight needs the slope at the final
    // node.
    const double derivative = count * (x * Legendre(count, x) - Legendre(count - 1, x)) / (x * x - 1.0);
    nodes[i] = x;
    weights[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
  }
  return nodes;
}

TEST(SphericalHarmonicsTest, OrderSevenHarmonicsAreOrthonormalOverTheSphere) {
  // Products up to degree 14: 16 Gauss-Legendre nodes in z and 32 azimuths integrate them exactly.
  constexpr int kZNodes = 16;
  constexpr int kAzimuths = 32;
  std::vector<double> weights;
  const auto nodes = GaussLegendreNodes(kZNodes, weights);
  std::vector<double> gram(kMaxAmbisonicChannels * kMaxAmbisonicChannels, 0.0);
  for (int i = 0; i < kZNodes; ++i) {
    const double ring = std::sqrt(1.0 - nodes[i] * nodes[i]);
    for (int j = 0; j < kAzimuths; ++j) {
      const double phi = 2.0 * kPi * j / kAzimuths;
      const auto y = Evaluate(7, static_cast<float>(ring * std::cos(phi)), static_cast<float>(ring * std::sin(phi)),
                              static_cast<float>(nodes[i]));
      // Over all points these weights add up to 2 * 2 pi = 4 pi, the area of the unit sphere.
      // Channel 0 is the constant 0.28209, so its diagonal entry becomes 0.28209 * 0.28209 * 4 pi
      // = 1.
      const double weight = weights[i] * 2.0 * kPi / kAzimuths;
      for (int a = 0; a < kMaxAmbisonicChannels; ++a) {
        for (int b = 0; b < kMaxAmbisonicChannels; ++b) gram[a * kMaxAmbisonicChannels + b] += weight * y[a] * y[b];
      }
    }
  }
  for (int a = 0; a < kMaxAmbisonicChannels; ++a) {
    for (int b = 0; b < kMaxAmbisonicChannels; ++b) {
      EXPECT_NEAR(gram[a * kMaxAmbisonicChannels + b], a == b ? 1.0 : 0.0, kOrthonormalityTolerance)
          << "channels " << a << ", " << b;
    }
  }
}

// An empty expected list stands for the zero-vector case, whose values the test computes from the
// Legendre polynomials.
struct Sn3dCase {
  int order;
  std::array<float, 3> direction;
  std::vector<float> expected;
};

TEST(SphericalHarmonicsTest, Sn3dGainsAtTellingDirections) {
  const Sn3dCase kCases[] = {
      {0, {0.6f, 0.0f, 0.8f}, {1}},
      {1, {1, 0, 0}, {1, 0, 0, 1}},
      {1, {0, 1, 0}, {1, 1, 0, 0}},
      {1, {0, 0, 1}, {1, 0, 1, 0}},
      {3, {0, 0, 1}, {1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      // The zero vector is not normalised: m = 0 channels give P_l(0), the others vanish.
      {7, {0, 0, 0}, {}},
  };
  for (const auto& c : kCases) {
    const auto out = Compute(c.order, c.direction);
    for (int n = 0; n < ChannelCount(c.order); ++n) {
      const int l = DegreeOf(n);
      // With the list empty, only the channel in the middle of each degree, n = l * (l + 1), can
      // be non-zero. Channel 6 is the middle of degree 2 and must hold P_2(0) = -0.5, while its
      // neighbours 5 and 7 must be 0.
      const float expected = !c.expected.empty()      ? c.expected[n]
                             : n == l * (l + 1)       ? static_cast<float>(Legendre(l, 0.0))
                                                      : 0.0f;
      EXPECT_NEAR(out[n], expected, kFloatRounding) << "order " << c.order << " channel " << n;
    }
  }
}

TEST(SphericalHarmonicsTest, FlagsScaleTheOrthonormalValuesAsDocumented) {
  struct FlagCase {
    bool normalise;
    bool encoding;
  };
  const FlagCase kCases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  const std::array<float, 3> d = {0.36f, -0.48f, 0.8f};
  for (int order : {1, 4, 7}) {
    const auto raw = Evaluate(order, d[0], d[1], d[2]);
    for (const auto& c : kCases) {
      const auto out = Compute(order, d, 0.0f, c.normalise, c.encoding);
      // Encoding scales by sqrt(4 pi), which turns the orthonormal 0.28209 of channel 0 into 1.
      // Decoding divides by the channel count as well, so at order 1 the same channel gives 0.25.
      const double scale = std::sqrt(4.0 * kPi) / (c.encoding ? 1.0 : ChannelCount(order));
      for (int n = 0; n < ChannelCount(order); ++n) {
        const double degree = 2.0 * DegreeOf(n) + 1.0;
        // Normalising works in opposite directions: encoding divides each degree by sqrt(2l + 1),
        // decoding multiplies by it. Degree 0 is unaffected either way.
        const double factor = !c.normalise ? 1.0 : (c.encoding ? 1.0 / std::sqrt(degree) : std::sqrt(degree));
        EXPECT_NEAR(out[n], raw[n] * scale * factor, kScaledRounding)
            << "order " << order << " normalise " << c.normalise << " encoding " << c.encoding;
      }
    }
  }
}

TEST(SphericalHarmonicsTest, OrderOutsideTheTablesWritesNothing) {
  for (int order : {-1, 8, 1000}) {
    std::vector<float> out(kMaxAmbisonicChannels, kSentinel);
    // Asks for spread too, so a bad order must stop both the harmonics and the spread scaling,
    // which would otherwise index the tables by that order.
    ComputeSphericalHarmonics(order, 1, 0, 0, out.data(), 90.0f, true, true);
    for (float value : out) EXPECT_EQ(value, kSentinel) << "order " << order;
  }
}

TEST(SphericalHarmonicsTest, ConversionTablesFollowTheDegree) {
  for (int order = 0; order <= kMaxAmbisonicOrder; ++order) {
    EXPECT_EQ(AmbisonicChannelCounts[order], ChannelCount(order));
  }
  for (int n = 0; n < kMaxAmbisonicChannels; ++n) {
    const double degree = 2.0 * DegreeOf(n) + 1.0;
    EXPECT_NEAR(N3dToSn3dGains[n], 1.0 / std::sqrt(degree), kFloatRounding);
    // These gains grow to sqrt(15), about 3.87, at degree 7, so their float rounding is larger
    // than that of the reciprocals above.
    EXPECT_NEAR(Sn3dToN3dGains[n], std::sqrt(degree), kScaledRounding);
  }
}

// ---- Spread ----

const float* SpreadRow(int order, int spread) {
  return SpreadGains + SpreadRowBases[order] + (spread - static_cast<int>(SpreadThresholds[order])) * (order + 1);
}

// Divides the gains with spread by those without, which leaves the factor the spread applied to
// each channel. A channel that is 0 without spread has no such factor and reports 0, so the
// direction passed in should leave no channel at 0.
std::vector<float> SpreadOf(int order, const std::array<float, 3>& d, float spread) {
  const auto plain = Compute(order, d);
  const auto spreadOut = Compute(order, d, spread);
  std::vector<float> ratio(ChannelCount(order));
  for (int n = 0; n < ChannelCount(order); ++n) ratio[n] = plain[n] == 0.0f ? 0.0f : spreadOut[n] / plain[n];
  return ratio;
}

TEST(SphericalHarmonicsTest, SpreadScalesEachDegreeByItsRowAndDropsTheFraction) {
  const std::array<float, 3> d = {0.6f, 0.48f, 0.64f};
  struct SpreadCase {
    int order;
    float spread;
    int row;  // whole degrees of the row expected, or -1 for no spread at all
  };
  const SpreadCase kCases[] = {
      {1, 53.9f, -1}, {1, 54.0f, 54}, {1, 54.9f, 54}, {3, 90.5f, 90}, {7, 13.99f, -1}, {7, 14.0f, 14},
      {7, 359.9f, 359}, {2, -10.0f, -1},
      // Unusable spreads: not finite counts as none, beyond 360 as 360.
      {4, std::numeric_limits<float>::quiet_NaN(), -1}, {4, std::numeric_limits<float>::infinity(), -1},
      {4, 400.0f, 360}, {5, 1e30f, 360},
  };
  for (const auto& c : kCases) {
    const auto ratio = SpreadOf(c.order, d, c.spread);
    for (int n = 0; n < ChannelCount(c.order); ++n) {
      // All channels of a degree share one gain: channels 4 to 8 are all compared with entry 2 of
      // the row.
      const float expected = c.row < 0 ? 1.0f : SpreadRow(c.order, c.row)[DegreeOf(n)];
      EXPECT_NEAR(ratio[n], expected, kScaledRounding) << "order " << c.order << " spread " << c.spread;
    }
  }
}

TEST(SphericalHarmonicsTest, FullSpreadIsNearlyOmnidirectional) {
  const auto out = Compute(7, {0.0f, 0.6f, 0.8f}, 360.0f);
  // Channel 0 is 1 without spread, so with spread it shows the degree 0 gain of the row itself.
  EXPECT_NEAR(out[0], 4.449014, kSpreadTableToleranceOrder7);
  for (int n = 1; n < kMaxAmbisonicChannels; ++n) EXPECT_LT(std::fabs(out[n]), kNearlySilent) << "channel " << n;
}

// ---- Properties of the spread table ----

// Largest root of P_n, by bisection between the largest root of P_{n-1} (or 0) and 1.
double LargestLegendreRoot(int n) {
  // The largest root rises with n and no other root of P_n lies above the largest of P_{n-1}, so
  // the bracket holds exactly one root. P_n is positive from there up to 1, which tells the
  // bisection which end to move. For n = 1 the bracket starts at -0.5 to keep the root 0 inside
  // it.
  double low = n == 1 ? -0.5 : LargestLegendreRoot(n - 1), high = 1.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (low + high);
    (Legendre(n, mid) > 0.0 ? high : low) = mid;
  }
  return 0.5 * (low + high);
}

// Weight l is P_l at the largest root of P_{order+1}. For order 1 the root is 0.57735, so the
// weights are 1 and 0.57735.
std::vector<double> MaxReWeights(int order) {
  const double root = LargestLegendreRoot(order + 1);
  std::vector<double> w;
  for (int l = 0; l <= order; ++l) w.push_back(Legendre(l, root));
  return w;
}

double MaxReAngleDegrees(int order) { return std::acos(LargestLegendreRoot(order + 1)) * 180.0 / kPi; }

// The angle whose cosine is the ratio of weighted degree 1 to weighted degree 0. For order 1 at
// spread 54 that is 0.57735 * 0.998083 / 1.001915 = 0.5751, or about 54.89 degrees. Needs order 1
// or higher and a spread that has a row.
double DirectionDegrees(int order, int spread) {
  const auto w = MaxReWeights(order);
  const float* g = SpreadRow(order, spread);
  return std::acos(w[1] * g[1] / (w[0] * g[0])) * 180.0 / kPi;
}

bool HasRow(int order, int spread) { return spread >= SpreadThresholds[order] && spread <= 360; }

TEST(SpreadTableTest, RowsLieBackToBackPerOrder) {
  EXPECT_EQ(SpreadRowBases[0], 0);
  EXPECT_EQ(SpreadGains[0], 1.0f);
  int next = 1;
  for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
    EXPECT_EQ(SpreadRowBases[order], next) << "order " << order;
    // Order 1 has 361 - 54 = 307 rows of two gains, so order 2 must start at 1 + 614 = 615.
    next += (361 - static_cast<int>(SpreadThresholds[order])) * (order + 1);
  }
  EXPECT_EQ(static_cast<std::size_t>(next), kSpreadGainCount);
}

TEST(SpreadTableTest, DegreesAreCutExactlyFromTheLowerOrdersThreshold) {
  for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
    for (int s = static_cast<int>(SpreadThresholds[order]); s <= 360; ++s) {
      const float* g = SpreadRow(order, s);
      EXPECT_GT(g[0], 0.0f);
      EXPECT_GT(g[1], 0.0f) << "degree 1 never reaches 0; order " << order << " spread " << s;
      for (int l = 2; l <= order; ++l) {
        // Degree l is cut once the spread reaches the threshold of order l - 1, the point from
        // which that lower order has rows of its own. Order 2 still has a degree 2 gain of about
        // 0.075 at spread 53 and exactly 0 at 54.
        if (s >= SpreadThresholds[l - 1]) {
          EXPECT_EQ(g[l], 0.0f) << "order " << order << " spread " << s << " degree " << l;
        } else {
          EXPECT_GT(g[l], 0.0f) << "order " << order << " spread " << s << " degree " << l;
        }
      }
    }
    const float degreeOneAtFullSpread = SpreadRow(order, 360)[1];
    EXPECT_GE(degreeOneAtFullSpread, kDegreeOneAtFullSpreadLow) << "order " << order;
    EXPECT_LE(degreeOneAtFullSpread, kDegreeOneAtFullSpreadHigh) << "order " << order;
  }
}

TEST(SpreadTableTest, EveryRowKeepsTheMaxReEnergy) {
  const double kStatedEnergy[] = {1.0, 2.0, 3.6, 5.7495, 8.4414, 11.6737, 15.4458, 19.7573};
  for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
    const auto w = MaxReWeights(order);
    double unspread = 0.0;
    // Each degree counts 2l + 1 times, once per channel. For order 1 this is 1 + 3 * 0.57735^2 =
    // 2, the stated value.
    for (int l = 0; l <= order; ++l) unspread += (2 * l + 1) * w[l] * w[l];
    EXPECT_NEAR(unspread, kStatedEnergy[order], kStatedEnergyRounding);
    for (int s = static_cast<int>(SpreadThresholds[order]); s <= 360; ++s) {
      const float* g = SpreadRow(order, s);
      double energy = 0.0;
      // As degrees fade, degree 0 has to grow to hold the sum. At order 1 and spread 360 it stands
      // almost alone: 1.414447^2 is 2.00066, a ratio of 1.00033.
      for (int l = 0; l <= order; ++l) energy += (2 * l + 1) * std::pow(w[l] * g[l], 2);
      EXPECT_GE(energy / unspread, kEnergyLowerRatio) << "order " << order << " spread " << s;
      EXPECT_LE(energy / unspread, kEnergyUpperRatio) << "order " << order << " spread " << s;
    }
  }
}

TEST(SpreadTableTest, DirectionDependsOnTheSpreadAlone) {
  const std::array<std::pair<int, double>, 30> kTheta = {{
      {14, 16.53}, {16, 18.04}, {18, 19.54}, {20, 21.00}, {22, 22.56}, {25, 25.10}, {30, 29.67}, {35, 34.59},
      {40, 39.87}, {45, 45.33}, {50, 50.73}, {54, 54.88}, {60, 60.68}, {65, 65.05}, {70, 68.97}, {75, 72.43},
      {80, 75.45}, {90, 80.24}, {100, 83.61}, {110, 85.90}, {120, 87.40}, {135, 88.70}, {150, 89.36},
      {165, 89.69}, {180, 89.85}, {210, 89.96}, {240, 89.99}, {270, 90.00}, {300, 90.00}, {360, 90.00},
  }};
  for (const auto& [spread, theta] : kTheta) {
    for (int order = 1; order <= kMaxAmbisonicOrder; ++order) {
      if (!HasRow(order, spread)) continue;
      EXPECT_NEAR(DirectionDegrees(order, spread), theta, kDirectionToleranceDegrees)
          << "order " << order << " spread " << spread;
    }
  }
  for (int s = 14; s <= 360; ++s) {
    // Order 7 serves as the reference because its rows start at 14, so it has one for every spread
    // in the loop.
    const double reference = DirectionDegrees(7, s);
    for (int order = 1; order < kMaxAmbisonicOrder; ++order) {
      if (HasRow(order, s)) {
        EXPECT_NEAR(DirectionDegrees(order, s), reference, kDirectionToleranceDegrees);
      }
    }
  }
}

TEST(SpreadTableTest, ThresholdIsWhereTheDirectionReachesTheMaxReAngle) {
  for (int order = 1; order < kMaxAmbisonicOrder; ++order) {
    const int threshold = static_cast<int>(SpreadThresholds[order]);
    EXPECT_GE(DirectionDegrees(order, threshold), MaxReAngleDegrees(order)) << "order " << order;
    // An order has no row below its own threshold, so the next order, which points the same way at
    // equal spread, stands in one degree lower. For order 1 the max-rE angle is 54.74: spread 54
    // gives about 54.89, and order 2 at spread 53 gives about 53.9.
    EXPECT_LT(DirectionDegrees(order + 1, threshold - 1), MaxReAngleDegrees(order)) << "order " << order;
  }
  // Order 7 has no higher order to stand in for it, so only its first row is checked.
  EXPECT_GT(DirectionDegrees(7, 14), MaxReAngleDegrees(7));
}

TEST(SpreadTableTest, TellingRowsAreMet) {
  struct Row {
    int order;
    int spread;
    std::vector<double> gains;
  };
  const Row kRows[] = {
      {1, 54, {1.001915, 0.998083}},
      {1, 90, {1.357159, 0.398342}},
      {1, 180, {1.414432, 0.006553}},
      {1, 360, {1.414447, 0.000001}},
      {2, 40, {1.014720, 1.004684, 0.970660}},
      {2, 53, {1.327998, 1.010354, 0.075451}},
      {2, 54, {1.345580, 0.998642, 0}},
      {2, 90, {1.822675, 0.398566, 0}},
      {3, 31, {1.003264, 1.002133, 0.999114, 0.990279}},
      {3, 45, {1.439431, 1.174663, 0.574462, 0}},
      {3, 360, {2.401132, 0, 0, 0}},
      {4, 360, {2.909268, 0, 0, 0, 0}},
      {5, 360, {3.420784, 0, 0, 0, 0, 0}},
      {6, 360, {3.934272, 0, 0, 0, 0, 0, 0}},
      {7, 14, {1.031750, 1.030017, 1.023127, 1.013721, 0.997132, 0.970736, 0.919761, 0.755419}},
      {7, 24, {1.485488, 1.410606, 1.256550, 1.013423, 0.656243, 0.121235, 0, 0}},
      {7, 60, {3.392810, 1.730158, 0, 0, 0, 0, 0, 0}},
      {7, 360, {4.449014, 0.000002, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : kRows) {
    const double tolerance = row.order == 7 ? kSpreadTableToleranceOrder7 : kSpreadTableTolerance;
    const float* g = SpreadRow(row.order, row.spread);
    for (int l = 0; l <= row.order; ++l) {
      // The zeros are held here only to the tolerance; that cut degrees are exactly 0 is checked
      // by the cut-off test above.
      EXPECT_NEAR(g[l], row.gains[l], tolerance)
          << "order " << row.order << " spread " << row.spread << " degree " << l;
    }
  }
}

}  // namespace
}  // namespace vantor
