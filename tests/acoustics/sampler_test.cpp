#include "acoustics/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

using Direction = SamplerBase::Direction;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// π (3 − √5): the golden angle, the part of a full turn left over after 1/φ of it.
const double kGoldenAngle = std::numbers::pi * (3.0 - std::sqrt(5.0));

constexpr double kUnitLengthTolerance = 1e-6;
// One single-precision rounding of a component of size up to 1, with room for the sine and cosine.
constexpr double kFloatRounding = 2e-7;
// Heights and azimuths (as fractions of the full range) recovered from a float direction land within a
// few roundings of the cell they were drawn in; a draw of exactly 1 sits on the far edge.
constexpr double kCellEdgeTolerance = 1e-6;
// Per-bin bound on the departure from the expected count, in standard deviations of a binomial count.
// Stratification only lowers the spread, so the bound is conservative for the stratified sampler.
constexpr double kSigmas = 5.0;
// A draw on a bin edge may be counted on either side of it.
constexpr double kBinEdgeSlack = 2.0;
// Double-precision rounding of a sum of some thousand cell overlaps.
constexpr double kShareRounding = 1e-12;
constexpr int kHeightBands = 7;
constexpr int kAzimuthSectors = 9;
constexpr int kStratifiedUniformityDraws = 200000;
constexpr int kSpiralPickDraws = 100000;
// Coarse uniformity of the stored spiral: a golden-angle sequence puts within a few points of its share
// into each sector, while a wrong turn angle piles the points onto a few meridians.
constexpr double kSpiralBinRelativeSlack = 0.1;

constexpr int kStratifiedType = 0;
constexpr int kSpiralType = 1;

double Length(const Direction& d) {
  return std::sqrt(static_cast<double>(d[0]) * d[0] + static_cast<double>(d[1]) * d[1] +
                   static_cast<double>(d[2]) * d[2]);
}

// Height as a fraction: 0 at z = 1, 1 at z = −1. Equal ranges of it are equal areas (Archimedes).
double HeightFraction(const Direction& d) { return (1.0 - d[2]) / 2.0; }

// Azimuth about z as a fraction of a full turn, in [0, 1).
double AzimuthFraction(const Direction& d) {
  const double turn = std::atan2(static_cast<double>(d[1]), static_cast<double>(d[0])) / kTwoPi;
  return turn < 0.0 ? turn + 1.0 : turn;
}

bool InRange(double value, double lo, double hi, double tolerance) {
  return value >= lo - tolerance && value <= hi + tolerance;
}

// An azimuth fraction inside [lo, hi] up to the tolerance, one full turn either way included.
bool InWedge(double turn, double lo, double hi, double tolerance) {
  return std::ranges::any_of(std::array{-1.0, 0.0, 1.0},
                             [&](double shift) { return InRange(turn + shift, lo, hi, tolerance); });
}

std::size_t BinOf(const Direction& d, int bands, int sectors) {
  const int band = std::min(bands - 1, static_cast<int>(HeightFraction(d) * bands));
  const int sector = std::min(sectors - 1, static_cast<int>(AzimuthFraction(d) * sectors));
  return static_cast<std::size_t>(band * sectors + sector);
}

double Overlap(double lo1, double hi1, double lo2, double hi2) {
  return std::max(0.0, std::min(hi1, hi2) - std::max(lo1, lo2));
}

// Share of a pass that falls into each height × azimuth bin when draw k is uniform over its own cell
// (stratum k mod grid of the height, row k / grid of the azimuth), worked out from the overlap of
// rectangles in (height fraction, azimuth fraction).
std::vector<double> ExpectedStratifiedShares(int count, int grid) {
  std::vector<double> shares(kHeightBands * kAzimuthSectors, 0.0);
  const double width = 1.0 / grid;
  for (int k = 0; k < count; ++k) {
    const double stratum = (k % grid) * width;
    const double row = (k / grid) * width;
    for (int band = 0; band < kHeightBands; ++band) {
      const double height =
          Overlap(stratum, stratum + width, static_cast<double>(band) / kHeightBands,
                  static_cast<double>(band + 1) / kHeightBands);
      for (int sector = 0; sector < kAzimuthSectors; ++sector) {
        const double azimuth = Overlap(row, row + width, static_cast<double>(sector) / kAzimuthSectors,
                                       static_cast<double>(sector + 1) / kAzimuthSectors);
        shares[band * kAzimuthSectors + sector] += height * azimuth / (width * width) / count;
      }
    }
  }
  return shares;
}

void ExpectCountsNear(const std::vector<int>& observed, const std::vector<double>& shares, int draws) {
  for (std::size_t bin = 0; bin < observed.size(); ++bin) {
    const double expected = draws * shares[bin];
    const double sigma = std::sqrt(expected * (1.0 - shares[bin]));
    EXPECT_NEAR(observed[bin], expected, kSigmas * sigma + kBinEdgeSlack) << "bin " << bin;
  }
}

TEST(SamplerStratified, GridIsTheSmallestSideWhoseSquareHoldsTheCount) {
  struct Case {
    std::int32_t count;
    std::int32_t grid;
  };
  const Case kCases[] = {{250, 16}, {1000, 32}, {2000, 45}, {1, 1}, {0, 0}};
  for (const Case& c : kCases) EXPECT_EQ(SamplerStratified(c.count).GetGrid(), c.grid) << "count " << c.count;

  for (std::int32_t count = 1; count <= 20000; ++count) {
    const std::int64_t grid = SamplerStratified(count).GetGrid();
    ASSERT_GE(grid * grid, count) << "count " << count;
    ASSERT_LT((grid - 1) * (grid - 1), count) << "count " << count;
  }
}

TEST(SamplerStratified, DirectionsHaveUnitLengthAlsoPastTheCount) {
  for (const std::int32_t count : {1, 250, 2000}) {
    SamplerStratified sampler(count);
    for (int k = 0; k < 2 * count + 16; ++k) {
      const Direction d = sampler.Sample();
      ASSERT_NEAR(Length(d), 1.0, kUnitLengthTolerance) << "count " << count << " draw " << k;
    }
  }
}

// Draw k of every pass lies in cell (row k / grid, stratum k mod grid), so each pass, the first draw in
// cell (0, 0) included, revisits the same cells in the same order; the jitter inside them is new.
TEST(SamplerStratified, EveryPassFillsTheGridRowByRowWithFreshJitter) {
  constexpr int kPasses = 3;
  for (const std::int32_t count : {1, 250, 1000, 2000}) {
    Sampler sampler(kStratifiedType, static_cast<std::uint32_t>(count));
    const std::int32_t grid = dynamic_cast<const SamplerStratified&>(sampler.GetImplementation()).GetGrid();
    const double width = 1.0 / grid;
    std::vector<Direction> previous;
    for (int pass = 0; pass < kPasses; ++pass) {
      std::vector<Direction> directions;
      while (sampler.HasNext()) directions.push_back(sampler.Next());
      for (int k = 0; k < count; ++k) {
        const Direction& d = directions[static_cast<std::size_t>(k)];
        const double stratum = (k % grid) * width;
        const double row = (k / grid) * width;
        ASSERT_TRUE(InRange(HeightFraction(d), stratum, stratum + width, kCellEdgeTolerance))
            << "count " << count << " pass " << pass << " draw " << k;
        // A draw on a pole has no azimuth to check.
        if (d[0] == 0.0f && d[1] == 0.0f) continue;
        ASSERT_TRUE(InWedge(AzimuthFraction(d), row, row + width, kCellEdgeTolerance))
            << "count " << count << " pass " << pass << " draw " << k;
      }
      for (std::size_t k = 0; k < previous.size(); ++k) EXPECT_NE(directions[k], previous[k]) << "draw " << k;
      previous = directions;
      sampler.Reset();
    }
  }
}

// 250 = 15 × 16 + 10: the last azimuth wedge gets only the first ten height strata, which reach down to
// z = 1 − 2 × 10/16.
TEST(SamplerStratified, PartlyFilledLastRowLeavesTheLowerWedgeEmpty) {
  constexpr std::int32_t kCount = 250;
  constexpr int kLastRowDraws = 10;
  constexpr double kLowestZ = 1.0 - 2.0 * 10.0 / 16.0;
  constexpr double kWedgeStart = 15.0 / 16.0;
  constexpr int kPasses = 20;
  Sampler sampler(kStratifiedType, kCount);
  for (int pass = 0; pass < kPasses; ++pass) {
    int surelyInside = 0;
    int possiblyInside = 0;
    while (sampler.HasNext()) {
      const Direction d = sampler.Next();
      if (d[0] == 0.0f && d[1] == 0.0f) continue;
      // An azimuth a rounding either side of 0 may end the last row or start the first.
      const double turn = AzimuthFraction(d);
      const bool onTheSeam = turn < kCellEdgeTolerance || turn > 1.0 - kCellEdgeTolerance;
      if (turn >= kWedgeStart - kCellEdgeTolerance || onTheSeam) ++possiblyInside;
      if (onTheSeam) continue;
      if (turn <= kWedgeStart + kCellEdgeTolerance) continue;
      ++surelyInside;
      EXPECT_GE(d[2], kLowestZ - kCellEdgeTolerance) << "pass " << pass;
    }
    EXPECT_LE(surelyInside, kLastRowDraws) << "pass " << pass;
    EXPECT_GE(possiblyInside, kLastRowDraws) << "pass " << pass;
    sampler.Reset();
  }
}

// Over many passes each bin gets its share of the cells' areas: for a square count that is the bin's
// share of the sphere, for others the partly filled last row shifts it. The bins cut across the cells, so
// the jitter inside each cell is tested too.
TEST(SamplerStratified, ManyPassesSpreadOverTheSphereByArea) {
  for (const std::int32_t count : {1024, 1000, 250}) {
    Sampler sampler(kStratifiedType, static_cast<std::uint32_t>(count));
    const std::int32_t grid = dynamic_cast<const SamplerStratified&>(sampler.GetImplementation()).GetGrid();
    const std::vector<double> shares = ExpectedStratifiedShares(count, grid);
    if (grid * grid == count) {
      for (const double share : shares) EXPECT_NEAR(share, 1.0 / (kHeightBands * kAzimuthSectors), kShareRounding);
    }
    const int passes = kStratifiedUniformityDraws / count;
    std::vector<int> observed(shares.size(), 0);
    for (int pass = 0; pass < passes; ++pass) {
      while (sampler.HasNext()) ++observed[BinOf(sampler.Next(), kHeightBands, kAzimuthSectors)];
      sampler.Reset();
    }
    SCOPED_TRACE(::testing::Message() << "count " << count);
    ExpectCountsNear(observed, shares, passes * count);
  }
}

// Height 2i/(n + 1) − 1 of point i = 1 … n, turned i golden angles about z: the horizontal part is
// √(1 − z²) long.
TEST(SamplerFibonacciSpiral, HoldsTheSpiralOfItsCount) {
  for (const std::int32_t count : {1, 2, 10, 1000}) {
    const SamplerFibonacciSpiral sampler(count);
    const std::vector<Direction>& directions = sampler.GetDirections();
    ASSERT_EQ(directions.size(), static_cast<std::size_t>(count));
    for (std::int32_t i = 1; i <= count; ++i) {
      const Direction& d = directions[static_cast<std::size_t>(i - 1)];
      const double z = 2.0 * i / (count + 1.0) - 1.0;
      const double horizontal = std::sqrt(1.0 - z * z);
      EXPECT_NEAR(d[0], std::cos(i * kGoldenAngle) * horizontal, kFloatRounding) << "count " << count << " i " << i;
      EXPECT_NEAR(d[1], std::sin(i * kGoldenAngle) * horizontal, kFloatRounding) << "count " << count << " i " << i;
      EXPECT_NEAR(d[2], z, kFloatRounding) << "count " << count << " i " << i;
      EXPECT_NEAR(Length(d), 1.0, kUnitLengthTolerance) << "count " << count << " i " << i;
    }
  }
}

TEST(SamplerFibonacciSpiral, StoredPointsCoverTheSphereEvenly) {
  constexpr std::int32_t kCount = 2000;
  constexpr int kBands = 4;
  constexpr int kSectors = 6;
  const SamplerFibonacciSpiral sampler(kCount);
  std::vector<int> observed(kBands * kSectors, 0);
  for (const Direction& d : sampler.GetDirections()) ++observed[BinOf(d, kBands, kSectors)];
  const double expected = static_cast<double>(kCount) / (kBands * kSectors);
  for (std::size_t bin = 0; bin < observed.size(); ++bin) {
    EXPECT_NEAR(observed[bin], expected, kSpiralBinRelativeSlack * expected) << "bin " << bin;
  }
}

// Every draw is one of the stored points, each as likely as any other, the first and last included.
TEST(SamplerFibonacciSpiral, PicksStoredPointsUniformly) {
  constexpr std::int32_t kCount = 10;
  Sampler sampler(kSpiralType, kCount);
  const std::vector<Direction>& directions =
      dynamic_cast<const SamplerFibonacciSpiral&>(sampler.GetImplementation()).GetDirections();
  std::vector<int> observed(directions.size(), 0);
  for (int draw = 0; draw < kSpiralPickDraws; ++draw) {
    if (!sampler.HasNext()) sampler.Reset();
    const auto found = std::ranges::find(directions, sampler.Next());
    ASSERT_NE(found, directions.end()) << "draw " << draw;
    ++observed[static_cast<std::size_t>(found - directions.begin())];
  }
  ExpectCountsNear(observed, std::vector<double>(directions.size(), 1.0 / kCount), kSpiralPickDraws);
}

TEST(Sampler, TypeZeroIsStratifiedAnyOtherTypeTheSpiral) {
  struct Case {
    int type;
    bool stratified;
  };
  const Case kCases[] = {{0, true}, {1, false}, {-1, false}, {2, false}};
  for (const Case& c : kCases) {
    const Sampler sampler(c.type, 250);
    const SamplerBase& implementation = sampler.GetImplementation();
    EXPECT_EQ(dynamic_cast<const SamplerStratified*>(&implementation) != nullptr, c.stratified) << "type " << c.type;
    EXPECT_EQ(dynamic_cast<const SamplerFibonacciSpiral*>(&implementation) != nullptr, !c.stratified)
        << "type " << c.type;
    EXPECT_EQ(sampler.GetCount(), 250) << "type " << c.type;
  }
}

TEST(Sampler, HasNextHoldsForExactlyCountDrawsInEveryPass) {
  constexpr int kPasses = 3;
  for (const int type : {kStratifiedType, kSpiralType}) {
    for (const std::int32_t count : {0, 1, 250, 1000}) {
      Sampler sampler(type, static_cast<std::uint32_t>(count));
      for (int pass = 0; pass < kPasses; ++pass) {
        int drawn = 0;
        while (sampler.HasNext() && drawn <= count) {
          sampler.Next();
          ++drawn;
        }
        EXPECT_EQ(drawn, count) << "type " << type << " count " << count << " pass " << pass;
        sampler.Reset();
      }
    }
  }
}

// Nothing to draw from: no pass at all, and a stray draw still gives a unit direction rather than a
// division by zero (stratified) or a read past the empty spiral.
TEST(Sampler, CountZeroHasNoPassAndAStrayDrawIsStillAUnitDirection) {
  for (const int type : {kStratifiedType, kSpiralType, -1}) {
    Sampler sampler(type, 0);
    EXPECT_EQ(sampler.GetCount(), 0);
    EXPECT_FALSE(sampler.HasNext()) << "type " << type;
    const Direction d = sampler.Next();
    EXPECT_NEAR(Length(d), 1.0, kUnitLengthTolerance) << "type " << type;
    EXPECT_FALSE(sampler.HasNext()) << "type " << type;
  }
}

TEST(Sampler, DrawsAllocateNothing) {
  constexpr int kDraws = 4096;
  for (const int type : {kStratifiedType, kSpiralType}) {
    Sampler sampler(type, 1000);
    float sum = 0.0f;
    testing::HeapCallCounter counter;
    for (int draw = 0; draw < kDraws; ++draw) {
      if (!sampler.HasNext()) sampler.Reset();
      sum += sampler.Next()[2];
    }
    EXPECT_EQ(counter.Allocations(), 0u) << "type " << type;
    EXPECT_TRUE(std::isfinite(sum));
  }
}

}  // namespace
}  // namespace vantor
