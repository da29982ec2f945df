#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "acoustics/shoebox_reverb_times.h"
#include "acoustics/shoebox_room_properties.h"
#include "engine/sound_source.h"
#include "reverb/spatial_path_response.h"

namespace vantor {

// Two seconds of sound at 343 m/s: a direct path must be shorter, a reflection at most this long.
inline constexpr float kMaxPathLength = 686.0f;

// The builders of the room integrator's path responses: the direct path of a source and its six
// first-order image-source reflections off the walls of the fitted shoebox. Each appends to the caller's
// vector and removes nothing; band gains are energies, attenuation is a linear amplitude factor.
//
// Update thread (the room integrator's render step): the source's gains are read atomically and its
// attenuation functions (host functions in attenuation mode 3) are called on this thread. Nothing is
// allocated unless out grows.

// Appends the direct path unless it is 686 m or longer (or not a number). transmissionGain weakens the
// band energies for the surfaces the path passes through.
void AddDirectPathResponse(const float listenerPosition[3], const float sourcePosition[3], float sourceSize,
                           float transmissionGain, const DirectiveSoundSource& source,
                           std::vector<SpatialPathResponse>& out);

// Appends, in wall order, each wall's reflection whose length lies between the direct distance and 686 m.
// A wall passes (1 − absorption) of the energy and only its specular share, 1 − scattering (plus 1e-6,
// so a fully scattering wall still yields a faint path); the diffuse share belongs to the late reverb.
void AddShoeboxReflectionResponses(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                                   const float sourcePosition[3], float sourceSize, float inputGain,
                                   const DirectiveSoundSource& source, std::vector<SpatialPathResponse>& out);

// As AddShoeboxReflectionResponses, but each wall passes its whole reflected energy (1 − absorption): the
// first-order renderer splits every wall's signal into its specular and diffuse parts itself.
void AddShoeboxReflectionResponsesFOA(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                                      const float sourcePosition[3], float sourceSize, float inputGain,
                                      const DirectiveSoundSource& source, std::vector<SpatialPathResponse>& out);

// Sets lateGain in the records [first, last) and [firstWall, lastWall) of one source (the first-order
// variant keeps its walls in a list of their own): the diffuse-field energy that the source
// raises at the listener, 16π r² / R times that of its direct sound at r as the direct path renders it
// (its distance law and gain; r at least the law's minimum distance, where the law stops growing) with
// transmissionGain for the surfaces on the way, at 1 kHz, times the room gain squared; less the energy of
// the reflections among the records, which belong to the same field and are rendered on their own;
// never below kLateFloor of the diffuse field, so a listener next to a wall keeps a tail. The square
// root of it, as an amplitude.
inline constexpr float kLateFloor = 0.1f;
void SetLateSendGain(const ShoeboxLateField& field, const float listenerPosition[3], const float sourcePosition[3],
                     float transmissionGain, const DirectiveSoundSource& source, SpatialPathResponse* first,
                     SpatialPathResponse* last, SpatialPathResponse* firstWall, SpatialPathResponse* lastWall);

// The image of room-frame point p across wall k (+x, −x, +y, −y, +z, −z) of a box of the given
// dimensions centred on the room-frame origin; p itself for k > 5.
std::array<float, 3> MirrorAcrossShoeboxWall(const float p[3], std::size_t k, const float dimensions[3]);

// Where the path from the listener to the image source crosses the plane of wall k (room frame), the
// point the source's emission is aimed at. When the path runs parallel to the wall, the listener's foot
// on the wall plane. The listener itself for k > 5.
std::array<float, 3> ShoeboxWallReflectionPoint(const float listenerRoom[3], const float imageRoom[3],
                                                const ShoeboxRoomProperties& room, std::size_t k);

// The strength by which paths are ranked: 0.25 · (sum of the band gains) · energyScale / distance². A path
// of length 0 that carries energy ranks first (+∞). One whose strength is undefined (no length and no
// energy, 0 / 0, or a NaN anywhere) ranks last (−∞), so that ranking is a strict weak order.
float PathResponseKey(const SpatialPathResponse& path);

// Strongest path first (unstable: equal keys end in any order), in place and allocating nothing.
void SortPathResponses(std::vector<SpatialPathResponse>& paths);

// Working storage of KeepStrongestPathResponses, kept by the caller so that calls allocate nothing once
// it has grown to the largest set.
struct PathRanking {
  std::vector<std::pair<float, std::uint32_t>> ranks;  // key, index
  std::vector<SpatialPathResponse> kept;
  std::vector<float> keys;
};

// The maxCount strongest paths in the order SortPathResponses gives, the rest dropped. Each key is
// computed once, and the paths past the cut are partitioned off before the kept ones are sorted.
void KeepStrongestPathResponses(std::vector<SpatialPathResponse>& paths, std::size_t maxCount, PathRanking& ranking);
// The same with the keys already known: keys[i] is PathResponseKey(paths[i]).
void KeepStrongestPathResponses(std::vector<SpatialPathResponse>& paths, const std::vector<float>& keys,
                                std::size_t maxCount, PathRanking& ranking);
// The same over records held elsewhere (*paths[i], key keys[i]), in the same order as if they stood in
// one list; kept receives the kept records.
void KeepStrongestPathResponses(const std::vector<const SpatialPathResponse*>& paths, const std::vector<float>& keys,
                                std::size_t maxCount, PathRanking& ranking, std::vector<SpatialPathResponse>& kept);

// Rewrites the attenuation of the records [first, last) of one source from its distance laws, as the
// builders wrote it: the direct law times the gain for the direct path, the reflection law times gain
// and room gain for a wall. Each law is called once per record, in record order, with the record's
// distance: the records of a source whose other inputs have not changed follow host laws whose answers
// may.
void RefreshPathAttenuations(const DirectiveSoundSource& source, SpatialPathResponse* first, SpatialPathResponse* last);

}  // namespace vantor
