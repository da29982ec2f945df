/*
 * Builds the records of one source's sound paths and trims a list of them to the strongest. Direct
 * path and wall reflections take the same steps: a world-frame heading, emitted band energy, air
 * absorption over the path length, a distance law, then MakeRecord. A record's kind is told by its
 * ids: pathId equals sourceId for a direct path and is offset by a wall step for a reflection.
 * SetLateSendGain and RefreshPathAttenuations branch on that. SetLateSendGain also sums gains
 * already in the records, so it has to follow the builders.
 */
#include "acoustics/path_response_builder.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "acoustics/air_absorption.h"

namespace vantor {
namespace {

using Vector3 = Eigen::Vector3f;
using ConstVector3 = Eigen::Map<const Eigen::Vector3f>;

constexpr int kBandCount = 4;
constexpr float kDegreesPerRadian = 57.29578f;
// Keeps a fully scattering wall's specular path audible, if faintly.
constexpr float kSpecularFloor = 0.000001f;
// Spread of a source that surrounds the listener.
constexpr float kSurroundingSpreadDeg = 180.0f;

// Length and unit direction of v; the zero vector stays zero.
struct Heading {
  float length;
  Vector3 direction;
};

// The test keeps 0 / 0 out of the direction. A vector holding a NaN fails it too and comes back
// undivided, with a NaN length that the builders' range tests then reject.
Heading HeadingOf(const Vector3& v) {
  const float length = v.norm();
  return {length, v.squaredNorm() > 0.0f ? Vector3(v / length) : v};
}

// The angle a source of the given size fills seen from the given distance. At distance 0 the source
// surrounds the listener, whatever its size (size 0 would otherwise give 0 / 0).
float SpreadDegrees(float distance, float size) {
  if (distance == 0.0f) return kSurroundingSpreadDeg;
  // At a distance equal to the size, atan(1) is 45 degrees and the spread 90. It narrows towards 0
  // as the distance grows, and a size of 0 gives about 0.
  return 2.0f * (90.0f - std::atan(distance / size) * kDegreesPerRadian);
}

Eigen::Quaternionf RoomOrientation(const ShoeboxRoomProperties& room) {
  // Eigen's constructor takes w first, while the room stores it last, hence index 3 in front.
  return Eigen::Quaternionf(room.orientation[3], room.orientation[0], room.orientation[1], room.orientation[2]);
}

// The source's scalars, read once per build so that every record of the build carries the same.
struct SourceState {
  std::int32_t id;
  float gain;
  float roomGain;
  float minDistance;
  float maxDistance;
};

SourceState ReadSource(const DirectiveSoundSource& source) {
  return {source.GetId(), source.GetGain(), source.GetRoomGain(), source.GetMinDistance(), source.GetMaxDistance()};
}

float DirectAttenuation(const SourceState& state, AttenuationFunction law, float distance) {
  return law(distance, state.minDistance, state.maxDistance) * state.gain;
}

float WallAttenuation(const SourceState& state, AttenuationFunction law, float distance) {
  return law(distance, state.minDistance, state.maxDistance) * (state.gain * state.roomGain);
}

// Leaves directDistance and lateGain alone: the builders write the first right after push_back,
// SetLateSendGain the second.
SpatialPathResponse MakeRecord(const SourceState& state, std::int32_t pathId, const Heading& heading,
                               float sourceSize, const float bandGains[4], float attenuation) {
  SpatialPathResponse record;
  record.sourceId = state.id;
  record.pathId = pathId;
  record.distance = heading.length;
  std::copy(bandGains, bandGains + kBandCount, record.bandGains);
  std::copy(heading.direction.data(), heading.direction.data() + 3, record.direction);
  record.energyScale = 1.0f;
  record.bandZeroOnly = false;
  record.spreadDeg = SpreadDegrees(heading.length, sourceSize);
  record.attenuation = attenuation;
  record.sourceGain = state.gain;
  record.roomGain = state.roomGain;
  return record;
}

enum class WallShare { Specular, Reflected };

// Mirroring is done in the room frame, where the walls are axis-aligned; headings and emission
// directions are rotated back to the world frame.
void AddReflections(const ShoeboxRoomProperties& room, const float listenerPosition[3], const float sourcePosition[3],
                    float sourceSize, float inputGain, const DirectiveSoundSource& source, WallShare share,
                    std::vector<SpatialPathResponse>& out) {
  const SourceState state = ReadSource(source);
  const Eigen::Quaternionf orientation = RoomOrientation(room);
  const Eigen::Quaternionf toRoom = orientation.inverse();
  const ConstVector3 centre(room.centre);
  const ConstVector3 listener(listenerPosition);
  const ConstVector3 sourceWorld(sourcePosition);
  const Vector3 listenerRoom = toRoom * (listener - centre);
  const Vector3 sourceRoom = toRoom * (sourceWorld - centre);
  const float directDistance = (sourceWorld - listener).norm();
  for (std::size_t wall = 0; wall < static_cast<std::size_t>(kShoeboxWallCount); ++wall) {
    const std::array<float, 3> image = MirrorAcrossShoeboxWall(sourceRoom.data(), wall, room.dimensions);
    // A difference of two room-frame points needs the rotation but not the centre. A source beyond
    // a wall mirrors to the near side: with the plane at x = 2, the listener at 0 and the source
    // at 3, the image lies at 1, nearer than the direct 3, so the test below drops that wall.
    const Heading heading = HeadingOf(orientation * (ConstVector3(image.data()) - listenerRoom));
    // Written as the condition to keep, so that a length that is not a number gives no record.
    if (!(directDistance <= heading.length && heading.length <= kMaxPathLength)) continue;

    const std::array<float, 3> point = ShoeboxWallReflectionPoint(listenerRoom.data(), image.data(), room, wall);
    // The wall point is relative to the room's centre, so it is rotated and shifted into the world
    // before the source is subtracted. Emission is thus taken towards the wall, not towards the
    // listener.
    const Vector3 towardsWall = (orientation * ConstVector3(point.data()) + centre) - sourceWorld;
    float gains[kBandCount];
    source.GetEmittedEnergy(gains, towardsWall.data(), false);
    const Material::Bands absorption = room.walls[wall].GetAbsorption();
    const float specular = (1.0f - room.walls[wall].GetScattering()) + kSpecularFloor;
    // With absorption 0.2 and scattering 0.5, a band keeps 0.8 × 0.5 = 0.4 of its energy as
    // Specular and 0.8 as Reflected.
    for (int band = 0; band < kBandCount; ++band) {
      gains[band] *= 1.0f - absorption[band];
      if (share == WallShare::Specular) gains[band] *= specular;
    }
    // The straight line to the image is as long as the bent path by way of the wall, so its length
    // gives the air loss of both legs together.
    ApplyAirAbsorption(gains, heading.length);
    for (float& gain : gains) gain *= inputGain;

    const float attenuation = WallAttenuation(state, source.GetReflectionAttenuation(), heading.length);
    // Counting from wall + 1 keeps wall 0 off the direct path's id: wall 0 gets id + one step,
    // wall 5 gets id + six steps.
    const std::int32_t pathId = state.id + static_cast<std::int32_t>(wall + 1) * kWallPathIdStep;
    out.push_back(MakeRecord(state, pathId, heading, sourceSize, gains, attenuation));
    out.back().directDistance = directDistance;
  }
}

}  // namespace

void AddDirectPathResponse(const float listenerPosition[3], const float sourcePosition[3], float sourceSize,
                           float transmissionGain, const DirectiveSoundSource& source,
                           std::vector<SpatialPathResponse>& out) {
  const ConstVector3 listener(listenerPosition);
  const ConstVector3 sourceWorld(sourcePosition);
  const Heading heading = HeadingOf(sourceWorld - listener);
  // A NaN length makes the comparison false and returns here; testing for too long instead would
  // let it through.
  if (!(kMaxPathLength > heading.length)) return;

  const SourceState state = ReadSource(source);
  // Emission is looked up along the way out from the source, the opposite of heading, which points
  // from the listener to the source.
  const Vector3 towardsListener = listener - sourceWorld;
  float gains[kBandCount];
  source.GetEmittedEnergy(gains, towardsListener.data(), false);
  ApplyAirAbsorption(gains, heading.length);
  for (float& gain : gains) gain *= transmissionGain;
  const float attenuation = DirectAttenuation(state, source.GetDirectAttenuation(), heading.length);
  out.push_back(MakeRecord(state, state.id, heading, sourceSize, gains, attenuation));
  out.back().directDistance = heading.length;
}

void AddShoeboxReflectionResponses(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                                   const float sourcePosition[3], float sourceSize, float inputGain,
                                   const DirectiveSoundSource& source, std::vector<SpatialPathResponse>& out) {
  AddReflections(room, listenerPosition, sourcePosition, sourceSize, inputGain, source, WallShare::Specular, out);
}

void AddShoeboxReflectionResponsesFOA(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                                      const float sourcePosition[3], float sourceSize, float inputGain,
                                      const DirectiveSoundSource& source, std::vector<SpatialPathResponse>& out) {
  AddReflections(room, listenerPosition, sourcePosition, sourceSize, inputGain, source, WallShare::Reflected, out);
}

void SetLateSendGain(const ShoeboxLateField& field, const float listenerPosition[3], const float sourcePosition[3],
                     float transmissionGain, const DirectiveSoundSource& source, SpatialPathResponse* first,
                     SpatialPathResponse* last, SpatialPathResponse* firstWall, SpatialPathResponse* lastWall) {
  constexpr float kDiffuseFieldFactor = 16.0f * 3.14159265f;
  const SourceState state = ReadSource(source);
  const ConstVector3 listener(listenerPosition);
  const ConstVector3 sourceWorld(sourcePosition);
  const float distance = std::max((sourceWorld - listener).norm(), state.minDistance);
  const Vector3 towardsListener = listener - sourceWorld;
  float energy[kBandCount];
  source.GetEmittedEnergy(energy, towardsListener.data(), false);
  ApplyAirAbsorption(energy, distance);
  const float law = DirectAttenuation(state, source.GetDirectAttenuation(), distance);
  // The law is an amplitude factor, so it enters squared to give an energy.
  const float direct = energy[0] * transmissionGain * law * law;
  const float roomConstant = field.roomConstants[0];
  float diffuse = 0.0f;
  // A room constant of 0 or below leaves diffuse at 0, which ends in a lateGain of 0 rather than a
  // division by zero.
  if (roomConstant > 0.0f) {
    diffuse = kDiffuseFieldFactor * distance * distance * direct / roomConstant * (state.roomGain * state.roomGain);
  }
  const std::pair<SpatialPathResponse*, SpatialPathResponse*> spans[2] = {{first, last}, {firstWall, lastWall}};
  float rendered = 0.0f;
  for (const auto& [begin, end] : spans) {
    for (const SpatialPathResponse* path = begin; path != end; ++path) {
      // The direct path is skipped because it is not part of the diffuse field; wall records count
      // with their attenuation squared, again as energy.
      if (path->pathId != path->sourceId) rendered += path->bandGains[0] * path->attenuation * path->attenuation;
    }
  }
  // With diffuse 1 and rendered 0.95 the difference 0.05 is below the floor, so late is 0.1 and
  // the gain about 0.316.
  const float late = std::max(diffuse - rendered, kLateFloor * diffuse);
  // A NaN or infinite result, say from a host law, becomes 0 and never reaches the records.
  const float gain = std::isfinite(late) && late > 0.0f ? std::sqrt(late) : 0.0f;
  for (const auto& [begin, end] : spans) {
    for (SpatialPathResponse* path = begin; path != end; ++path) path->lateGain = gain;
  }
}

std::array<float, 3> MirrorAcrossShoeboxWall(const float p[3], std::size_t k, const float dimensions[3]) {
  std::array<float, 3> image = {p[0], p[1], p[2]};
  if (k >= static_cast<std::size_t>(kShoeboxWallCount)) return image;
  const std::size_t axis = k / 2;
  // The wall plane lies at half the dimension, so mirroring, twice the plane minus p, comes to the
  // full dimension minus p. For a dimension of 4 and p = 1, the + wall gives 3 and the − wall −5.
  image[axis] = (k % 2 == 0 ? dimensions[axis] : -dimensions[axis]) - p[axis];
  return image;
}

std::array<float, 3> ShoeboxWallReflectionPoint(const float listenerRoom[3], const float imageRoom[3],
                                                const ShoeboxRoomProperties& room, std::size_t k) {
  std::array<float, 3> point = {listenerRoom[0], listenerRoom[1], listenerRoom[2]};
  if (k >= static_cast<std::size_t>(kShoeboxWallCount)) return point;
  const std::size_t axis = k / 2;
  const float plane = (k % 2 == 0 ? 0.5f : -0.5f) * room.dimensions[axis];
  const float span = imageRoom[axis] - listenerRoom[axis];
  // Fraction of the way from listener to image at which the plane is met: listener at 0, image at
  // 3 and plane at 2 give 2/3.
  const float t = span != 0.0f ? (plane - listenerRoom[axis]) / span : 0.0f;
  for (std::size_t i = 0; i < 3; ++i) point[i] += t * (imageRoom[i] - listenerRoom[i]);
  // Puts the point exactly on the plane despite rounding, and in the parallel case, where t is 0,
  // moves the listener's position onto it.
  point[axis] = plane;
  return point;
}

float PathResponseKey(const SpatialPathResponse& path) {
  const float* g = path.bandGains;
  // Band gains summing to 2 at distance 2 with scale 1 give 0.25 × 2 / 4 = 0.125. Attenuation is
  // not read, so RefreshPathAttenuations leaves the ranking unchanged.
  const float key = 0.25f * (g[0] + g[1] + g[2] + g[3]) * path.energyScale / (path.distance * path.distance);
  return std::isnan(key) ? -std::numeric_limits<float>::infinity() : key;
}

void SortPathResponses(std::vector<SpatialPathResponse>& paths) {
  std::sort(paths.begin(), paths.end(), [](const SpatialPathResponse& a, const SpatialPathResponse& b) {
    // Both keys are worked out anew at each comparison; KeepStrongestPathResponses avoids that by
    // ranking stored keys.
    return PathResponseKey(a) > PathResponseKey(b);
  });
}

void RefreshPathAttenuations(const DirectiveSoundSource& source, SpatialPathResponse* first, SpatialPathResponse* last) {
  const SourceState state = ReadSource(source);
  for (SpatialPathResponse* path = first; path != last; ++path) {
    // Uses the stored distance and the helpers the builders use. Nothing but attenuation is
    // rewritten, so lateGain keeps the value it got from the earlier attenuations.
    path->attenuation = path->pathId == path->sourceId
                            ? DirectAttenuation(state, source.GetDirectAttenuation(), path->distance)
                            : WallAttenuation(state, source.GetReflectionAttenuation(), path->distance);
  }
}

void KeepStrongestPathResponses(std::vector<SpatialPathResponse>& paths, std::size_t maxCount, PathRanking& ranking) {
  ranking.keys.clear();
  for (const SpatialPathResponse& path : paths) ranking.keys.push_back(PathResponseKey(path));
  // Passing ranking.keys beside ranking is fine because the overload writes ranks and kept, not
  // keys.
  KeepStrongestPathResponses(paths, ranking.keys, maxCount, ranking);
}

namespace {

// Ranks count paths by their keys (the index breaking nothing: the sort is unstable) and appends the
// kept ones, strongest first, to kept; recordAt(i) gives path i.
template <typename RecordAt>
void RankAndKeep(std::size_t count, const std::vector<float>& keys, RecordAt recordAt, std::size_t maxCount,
                 PathRanking& ranking, std::vector<SpatialPathResponse>& kept) {
  auto& ranks = ranking.ranks;
  ranks.clear();
  // Pairs of key and index are moved about instead of whole records. keys must hold at least count
  // entries.
  for (std::size_t i = 0; i < count; ++i) ranks.emplace_back(keys[i], static_cast<std::uint32_t>(i));
  const auto stronger = [](const auto& a, const auto& b) { return a.first > b.first; };
  const std::size_t keep = std::min(maxCount, count);
  const auto cut = ranks.begin() + static_cast<std::ptrdiff_t>(keep);
  // Of 100 paths with maxCount 16, this brings the 16 strongest to the front unsorted, and the
  // sort below orders just those. When everything is kept, cut is the end and there is nothing to
  // partition.
  if (keep < ranks.size()) std::nth_element(ranks.begin(), cut, ranks.end(), stronger);
  std::sort(ranks.begin(), cut, stronger);
  for (auto rank = ranks.begin(); rank != cut; ++rank) kept.push_back(recordAt(rank->second));
}

}  // namespace

void KeepStrongestPathResponses(std::vector<SpatialPathResponse>& paths, const std::vector<float>& keys,
                                std::size_t maxCount, PathRanking& ranking) {
  ranking.kept.clear();
  RankAndKeep(
      paths.size(), keys, [&paths](std::size_t i) -> const SpatialPathResponse& { return paths[i]; }, maxCount,
      ranking, ranking.kept);
  // The records were copied out of paths, so they needed a second vector. Swapping hands over the
  // result and leaves the old storage in ranking.kept for reuse by the next call.
  paths.swap(ranking.kept);
}

void KeepStrongestPathResponses(const std::vector<const SpatialPathResponse*>& paths, const std::vector<float>& keys,
                                std::size_t maxCount, PathRanking& ranking, std::vector<SpatialPathResponse>& kept) {
  // No pointer in paths may refer to a record inside kept, since this destroys those records
  // before they are read.
  kept.clear();
  RankAndKeep(
      paths.size(), keys, [&paths](std::size_t i) -> const SpatialPathResponse& { return *paths[i]; }, maxCount,
      ranking, kept);
}

}  // namespace vantor
