#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dsp/swap_chain.h"

namespace vantor {

// One way the sound of one source reaches the listener: the direct path or a first-order reflection off
// one of the six walls of the fitted room. A plain value record, written by the room integrator on the
// scene-update thread and rendered by the early-reflection encoder on the audio thread.
struct SpatialPathResponse {
  std::int32_t sourceId = 0;
  // sourceId for the direct path, sourceId + (wall + 1) * kWallPathIdStep for the reflection off wall
  // 0 to 5; the renderer keeps a path's delay and panning state under this id from block to block.
  std::int32_t pathId = 0;
  float distance = 0.0f;  // metres along the path
  // Metres from the source to the listener when the record was built, also when the direct path is
  // blocked: without Doppler every path sounds (distance − directDistance) / c after the direct sound.
  float directDistance = 0.0f;
  // Energy gains in the order of the four bands (1, 2, 4 and 8 kHz).
  float bandGains[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Unit vector in world orientation from the listener towards the source or the reflection; zero when
  // the path has no length.
  float direction[3] = {0.0f, 0.0f, 0.0f};
  float energyScale = 1.0f;  // energy factor over all bands
  bool bandZeroOnly = false;  // render the lowest band only
  float spreadDeg = 0.0f;     // the source's angular spread seen along the path, degrees
  float attenuation = 0.0f;   // linear amplitude factor: distance attenuation times the source's gains
  float sourceGain = 0.0f;    // the source's gain when the record was built
  float roomGain = 0.0f;      // the source's room gain when the record was built
  // Amplitude at which the source's block enters the late reverb, the same in every record of a source:
  // the diffuse field the source raises in the room, less what its rendered reflections already carry.
  float lateGain = 0.0f;
};

// Source ids stay below this step, so the path ids of different sources never collide and the wall of
// a reflection is pathId / kWallPathIdStep - 1.
inline constexpr std::int32_t kWallPathIdStep = 1000000;
inline constexpr int kShoeboxWallCount = 6;

// The newest paths of every source, keyed by source id; a source without paths has no entry.
using SpatialPathSet = std::unordered_map<std::int32_t, std::vector<SpatialPathResponse>>;

// One path set per slot, depth 2: the room integrator's render step publishes, the audio thread takes.
// The producer clears every vector and refills it in place, so buckets and vectors keep their capacity.
using SpatialPathSwapChain = SwapChain<SpatialPathSet>;
inline constexpr std::int32_t kPathSetsPerSlot = 1;
inline constexpr std::uint32_t kPathSwapChainDepth = 2;

// Producer side of the path-set chain (the scene-update thread): groups the records by their source into
// the producer's slot, reusing the vectors of sources that are still present, and drops the sources left
// without paths, so that a source without paths has no entry.
inline void PublishPathSet(SpatialPathSwapChain& chain, const std::vector<SpatialPathResponse>& paths) {
  SpatialPathSet& set = *chain.BeginPublish();
  for (auto& entry : set) entry.second.clear();
  for (const SpatialPathResponse& path : paths) set[path.sourceId].push_back(path);
  std::erase_if(set, [](const auto& entry) { return entry.second.empty(); });
  chain.EndPublish();
}

}  // namespace vantor
