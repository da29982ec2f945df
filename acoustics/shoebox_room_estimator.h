#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "acoustics/material.h"
#include "acoustics/ray_hit.h"
#include "acoustics/shoebox_room_properties.h"
#include "dsp/swap_chain.h"

namespace vantor {

// Mean of the points of [first, last), whatever their hit flags, summed per coordinate in single
// precision; (0, 0, 0) for an empty range.
template <typename Iterator>
std::array<float, 3> ComputeCentroid(Iterator first, Iterator last) {
  std::array<float, 3> sum = {0.0f, 0.0f, 0.0f};
  std::uint64_t count = 0;
  for (Iterator it = first; it != last; ++it, ++count) {
    for (int i = 0; i < 3; ++i) sum[i] += it->point[i];
  }
  if (count == 0) return sum;
  for (float& value : sum) value /= static_cast<float>(count);
  return sum;
}

// The two sizes that span wall `wall` (+x, −x, +y, −y, +z, −z): the next axis after the wall's own,
// then the one after that.
std::array<float, 2> WallTangentialDimensions(int wall, const float dims[3]);

// Fits an axis-aligned box around the listener to the records of one ray cast (hits, and misses placed
// 1 m out along their ray) and smooths it over the last historyLength fits.
//
// Each fit assigns every record to the wall of the previous box that it projects onto, seen from the
// records' centroid. A wall's extent is the farthest hit on it; a wall with no hit gets 1 m. Each past
// fit remembers where every wall stood in the world, and the new walls stand at the mean of those
// positions, so a changed room is adopted gradually (the history starts as the 1 m cube at the origin).
// Each wall's Material is the mean of what its records struck; a miss counts as an open wall
// (absorption 1, scattering 0, transmission 1), and a wall without records absorbs everything and keeps
// its transmission. Materials hold energy fractions only (they clamp what a host gives), so the means
// stay in [0, 1] as the room's reverberation needs.
//
// The room frame stays axis-aligned: the published orientation is always the identity.
//
// Threads: constructed on one thread, then used by one thread alone (the room integrator's worker). It
// reads the struck Materials while the control thread may change them, through their lock-free readers.
class ShoeboxRoomEstimator {
 public:
  // hitCapacity: the most records one fit accepts. historyLength: the number of fits averaged; only its
  // low 32 bits count, as a signed number, and a count below 1 is refused (std::invalid_argument).
  ShoeboxRoomEstimator(std::uint64_t hitCapacity, std::uint64_t historyLength);

  // One fit. trimFraction f in [0, 0.5) first drops the floor(n f) records nearest to the centroid and
  // about as many farthest ones; 0 (or NaN) keeps all, and a value outside is taken as the nearer end.
  // More records than hitCapacity are ignored as a whole: nothing changes. Reads hits during the call
  // only and keeps no reference to what they point to.
  // Room fit: no allocation, no lock.
  void Estimate(const std::vector<RayHit>& hits, float trimFraction);

  // The room of the last fit (the default record before the first): centre, dimensions, identity
  // orientation and the six wall Materials. The worker publishes a copy of it.
  const ShoeboxRoomProperties& GetRoom() const { return room_; }

  std::uint64_t GetHitCapacity() const { return records_.size(); }
  std::int32_t GetHistoryLength() const { return historyLength_; }

 private:
  using Extents = std::array<float, ShoeboxRoomProperties::kWallCount>;
  using Point = std::array<float, 3>;

  // What a fit needs of one ray record: the Material is borrowed from the caller's list for the call.
  struct Record {
    float point[3];
    bool hit;
    const Material* material;
  };
  // Running sums of the records assigned to one wall.
  struct WallTally {
    // outward: the record's distance from the centroid along the wall's outward axis.
    void Add(const Record& record, float outward);

    std::uint64_t records = 0;
    bool anyHit = false;
    float extent = 0.0f;
    float absorption[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float scattering = 0.0f;
    float transmission = 0.0f;
  };
  using WallTallies = std::array<WallTally, ShoeboxRoomProperties::kWallCount>;

  bool CloserToCentroid(const Record& a, const Record& b) const;
  void KeepRecords(std::size_t count, float trimFraction);
  WallTallies AssignToWalls() const;
  void AverageHistory(const Extents& extents);
  void StoreWallMaterials(const WallTallies& tallies);

  std::vector<Record> records_;
  // The records of the current fit that survived the trim.
  std::size_t keptBegin_ = 0;
  std::size_t keptEnd_ = 0;
  ShoeboxRoomProperties room_;
  std::int32_t historyLength_;
  // Slot j of one ring belongs to slot j of the other: both are pushed once per fit.
  RingIndex<Extents> extentHistory_;
  RingIndex<Point> centreHistory_;
};

}  // namespace vantor
