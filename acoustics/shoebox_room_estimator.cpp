#include "acoustics/shoebox_room_estimator.h"

#include <algorithm>
#include <cmath>

namespace vantor {
namespace {

constexpr int kWallCount = ShoeboxRoomProperties::kWallCount;
// A record closer than this to the centroid along a wall's axis does not point at that wall.
constexpr float kMinOutwardCoordinate = 1e-6f;
// Smaller trim fractions keep every record and skip the sort.
constexpr float kMinTrimFraction = 1e-6f;
constexpr float kMaxTrimFraction = 0.5f;
// Extent of a wall that no hit reached: the distance at which a miss is placed.
constexpr float kOpenWallExtent = 1.0f;

int WallAxis(int wall) { return wall / 2; }
float WallSign(int wall) { return wall % 2 == 0 ? 1.0f : -1.0f; }

// What a miss contributes: sound that leaves the room.
constexpr float kOpenAbsorption = 1.0f;
constexpr float kOpenScattering = 0.0f;
constexpr float kOpenTransmission = 1.0f;

// Whether the central projection of room point p onto the plane of wall k of a box of size dims falls
// strictly inside the wall; u is p's outward coordinate for the wall. A NaN fails.
bool ProjectsOntoWall(const float p[3], float u, int wall, const float dims[3]) {
  const int axis = WallAxis(wall);
  const float halfDepth = dims[axis] * 0.5f;
  const std::array<float, 2> tangential = WallTangentialDimensions(wall, dims);
  for (int t = 0; t < 2; ++t) {
    const float q = p[(axis + 1 + t) % 3] * halfDepth / u;
    const float half = tangential[t] / 2.0f;
    if (!(-half < q && q < half)) return false;
  }
  return true;
}

}  // namespace

std::array<float, 2> WallTangentialDimensions(int wall, const float dims[3]) {
  const int axis = WallAxis(wall);
  return {dims[(axis + 1) % 3], dims[(axis + 2) % 3]};
}

// The history starts as the default room, the 1 m cube at the origin.
ShoeboxRoomEstimator::ShoeboxRoomEstimator(std::uint64_t hitCapacity, std::uint64_t historyLength)
    : records_(hitCapacity, Record{{0.0f, 0.0f, 0.0f}, false, nullptr}),
      historyLength_(static_cast<std::int32_t>(static_cast<std::uint32_t>(historyLength))),
      extentHistory_(historyLength_, Extents{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}),
      centreHistory_(historyLength_, Point{0.0f, 0.0f, 0.0f}) {}

void ShoeboxRoomEstimator::Estimate(const std::vector<RayHit>& hits, float trimFraction) {
  if (hits.size() > records_.size()) return;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const RayHit& hit = hits[i];
    records_[i] = Record{{hit.point[0], hit.point[1], hit.point[2]}, hit.hit, hit.material.get()};
  }
  KeepRecords(hits.size(), trimFraction);
  const WallTallies tallies = AssignToWalls();
  Extents extents;
  for (int k = 0; k < kWallCount; ++k) extents[k] = tallies[k].anyHit ? tallies[k].extent : kOpenWallExtent;
  AverageHistory(extents);
  StoreWallMaterials(tallies);
}

// A miss, or a hit without a Material, counts as an open wall.
void ShoeboxRoomEstimator::WallTally::Add(const Record& record, float outward) {
  ++records;
  if (record.hit) {
    anyHit = true;
    extent = std::max(extent, outward);
  }
  if (!record.hit || record.material == nullptr) {
    for (float& sum : absorption) sum += kOpenAbsorption;
    scattering += kOpenScattering;
    transmission += kOpenTransmission;
    return;
  }
  const Material::Bands struck = record.material->GetAbsorption();
  // A Material holds energy fractions only, so the averages stay in [0, 1].
  for (std::size_t b = 0; b < struck.size(); ++b) absorption[b] += struck[b];
  scattering += record.material->GetScattering();
  transmission += record.material->GetTransmission();
}

bool ShoeboxRoomEstimator::CloserToCentroid(const Record& a, const Record& b) const {
  float distanceA = 0.0f;
  float distanceB = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float da = a.point[i] - room_.centre[i];
    const float db = b.point[i] - room_.centre[i];
    distanceA += da * da;
    distanceB += db * db;
  }
  return distanceA < distanceB;
}

// Sets the centre to the centroid of the kept records, [keptBegin_, keptEnd_).
void ShoeboxRoomEstimator::KeepRecords(std::size_t count, float trimFraction) {
  // Outside [0, 0.5] the kept range would turn negative; NaN keeps everything.
  trimFraction = std::fmin(std::fmax(trimFraction, 0.0f), kMaxTrimFraction);
  const auto first = records_.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  std::array<float, 3> centroid = ComputeCentroid(first, last);
  std::copy(centroid.begin(), centroid.end(), room_.centre);
  const bool trim = trimFraction > kMinTrimFraction;
  if (trim) std::sort(first, last, [this](const Record& a, const Record& b) { return CloserToCentroid(a, b); });
  const float n = static_cast<float>(count);
  keptBegin_ = static_cast<std::size_t>(std::floor(n * trimFraction));
  keptEnd_ = static_cast<std::size_t>(std::floor((1.0f - trimFraction) * n));
  if (!trim) return;
  centroid = ComputeCentroid(first + static_cast<std::ptrdiff_t>(keptBegin_),
                             first + static_cast<std::ptrdiff_t>(keptEnd_));
  std::copy(centroid.begin(), centroid.end(), room_.centre);
}

// Every kept record, taken relative to the centroid, counts for each wall of the previous box that its
// central projection lands on (at most one while the box has positive size).
ShoeboxRoomEstimator::WallTallies ShoeboxRoomEstimator::AssignToWalls() const {
  WallTallies tallies;
  for (std::size_t i = keptBegin_; i < keptEnd_; ++i) {
    const Record& record = records_[i];
    float p[3];
    for (int j = 0; j < 3; ++j) p[j] = record.point[j] - room_.centre[j];
    for (int k = 0; k < kWallCount; ++k) {
      const float u = WallSign(k) * p[WallAxis(k)];
      if (u < kMinOutwardCoordinate) continue;
      if (!ProjectsOntoWall(p, u, k, room_.dimensions)) continue;
      tallies[k].Add(record, u);
    }
  }
  return tallies;
}

// Each history slot holds where the walls stood (its centroid plus its extents); the new walls stand at
// the mean of those positions, expressed here relative to the current centroid.
void ShoeboxRoomEstimator::AverageHistory(const Extents& extents) {
  const Point centroid = {room_.centre[0], room_.centre[1], room_.centre[2]};
  extentHistory_.Push(extents);
  centreHistory_.Push(centroid);
  Extents mean = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (std::int32_t j = 0; j < historyLength_; ++j) {
    const Extents& pastExtents = extentHistory_.At(-j);
    const Point& pastCentre = centreHistory_.At(-j);
    for (int k = 0; k < kWallCount; ++k) {
      const int axis = WallAxis(k);
      mean[k] += pastExtents[k] - WallSign(k) * (centroid[axis] - pastCentre[axis]);
    }
  }
  if (historyLength_ > 1) {
    for (float& value : mean) value /= static_cast<float>(historyLength_);
  }
  for (int axis = 0; axis < 3; ++axis) {
    const float positive = mean[2 * axis];
    const float negative = mean[2 * axis + 1];
    room_.dimensions[axis] = negative + positive;
    room_.centre[axis] = centroid[axis] + (positive - negative) * 0.5f;
  }
}

void ShoeboxRoomEstimator::StoreWallMaterials(const WallTallies& tallies) {
  for (int k = 0; k < kWallCount; ++k) {
    const WallTally& tally = tallies[k];
    Material& wall = room_.walls[k];
    // Nothing seen: an open wall, whose transmission stays as it was.
    if (tally.records == 0) {
      const float open[4] = {kOpenAbsorption, kOpenAbsorption, kOpenAbsorption, kOpenAbsorption};
      wall.SetAbsorption(open);
      wall.SetScattering(kOpenScattering);
      continue;
    }
    const float count = static_cast<float>(tally.records);
    float absorption[4];
    for (int b = 0; b < 4; ++b) absorption[b] = tally.absorption[b] / count;
    wall.SetAbsorption(absorption);
    wall.SetScattering(tally.scattering / count);
    wall.SetTransmission(tally.transmission / count);
  }
}

}  // namespace vantor
