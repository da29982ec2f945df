#include "reverb/early_reflection_encoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "ambisonics/ambisonic_tile_accumulator.h"
#include "ambisonics/spherical_harmonics.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr std::uint32_t kGainRampMode = 0;   // 1/2048 per sample
constexpr std::uint32_t kDelayRampMode = 1;  // over 10240 samples
constexpr std::size_t kMaxPathBands = sizeof(SpatialPathResponse::bandGains) / sizeof(float);
constexpr std::uint32_t kSlotFree = 0;
constexpr std::uint32_t kSlotRendered = 1;
constexpr std::uint32_t kSlotCarriedOver = 2;
constexpr std::uint32_t kSlotFading = 3;

std::size_t CheckedBandCount(std::size_t numBands) {
  if (numBands < 1 || numBands > kMaxPathBands) {
    throw std::invalid_argument("EarlyReflectionEncoder renders 1 to 4 bands");
  }
  return numBands;
}

std::size_t CheckedOrder(std::size_t order) {
  if (order > static_cast<std::size_t>(kMaxAmbisonicOrder)) {
    throw std::invalid_argument("EarlyReflectionEncoder order must lie in 0 to 7");
  }
  return order;
}

// Energy to amplitude; a gain that is negative or not a number contributes nothing.
float BandWeight(const SpatialPathResponse& path, std::size_t band) {
  const float scale = path.energyScale, gain = path.bandGains[band];
  return scale > 0.0f && gain > 0.0f ? std::sqrt(scale) * std::sqrt(gain) : 0.0f;
}

bool IsActive(const MultiTapDelayLine& line) { return line.GetState() == kProcessingStateActive; }

// A band read on its own, at full weight, before it is mixed with the others.
constexpr RampSegment kUnitWeight{1.0f, 0.0f, 1.0f, 0};

}  // namespace

EarlyReflectionEncoder::ReflectionSlot::ReflectionSlot(std::size_t numChannels, std::size_t numBands)
    : delayRamp(kDelayRampMode),
      gainRamps(numChannels),
      bandRamps(numBands, LinearRamp(kGainRampMode)) {}

EarlyReflectionEncoder::EarlyReflectionEncoder(std::int32_t sourceId, std::size_t sampleRate, std::size_t numBands,
                                               std::size_t blockSize, std::size_t order, std::size_t numSlots)
    : sourceId_(sourceId),
      sampleRate_(static_cast<float>(sampleRate)),
      numBands_(CheckedBandCount(numBands)),
      order_(CheckedOrder(order)),
      numChannels_((order + 1) * (order + 1)),
      blockSize_(blockSize),
      monoBuffer_(blockSize, 0.0f),
      gainSegments_(numChannels_),
      shBuffer_(numChannels_, 0.0f) {
  slots_.assign(numSlots, ReflectionSlot(numChannels_, numBands_));
}

void EarlyReflectionEncoder::SetPathSwapChain(std::shared_ptr<SpatialPathSwapChain> chain) {
  pathSwapChain_ = std::move(chain);
}

void EarlyReflectionEncoder::Process(std::vector<MultiTapDelayLine>& delayLines, float* bands, std::size_t frames,
                                     const float* listenerMatrix, float* out, bool alreadyAcquired,
                                     AmbisonicTileAccumulator* stage) {
  const bool stageFits = stage != nullptr && stage->Channels() == static_cast<std::int32_t>(numChannels_) &&
                         stage->Frames() == static_cast<std::int32_t>(frames);
  RenderNewestPaths(delayLines, bands, frames, listenerMatrix, alreadyAcquired, stageFits ? stage : nullptr,
                    [out](const SpatialPathResponse&) { return out; });
}

void EarlyReflectionEncoder::ProcessFromShoeboxReflections(std::vector<MultiTapDelayLine>& delayLines, float* bands,
                                                           std::size_t frames, const float* listenerMatrix,
                                                           std::vector<AlignedFloatVector>& wallBuffers,
                                                           bool alreadyAcquired) {
  const std::size_t needed = numChannels_ * frames;
  const std::size_t walls = std::min<std::size_t>(wallBuffers.size(), kShoeboxWallCount);
  RenderNewestPaths(delayLines, bands, frames, listenerMatrix, alreadyAcquired, nullptr,
                    [&wallBuffers, needed, walls](const SpatialPathResponse& path) -> float* {
                      const std::int32_t wall = path.pathId / kWallPathIdStep - 1;
                      if (wall < 0 || static_cast<std::size_t>(wall) >= walls) return nullptr;
                      AlignedFloatVector& buffer = wallBuffers[static_cast<std::size_t>(wall)];
                      return buffer.size() >= needed ? buffer.data() : nullptr;
                    });
}

template <typename Destination>
void EarlyReflectionEncoder::RenderNewestPaths(std::vector<MultiTapDelayLine>& delayLines, float* bands,
                                               std::size_t frames, const float* listenerMatrix, bool alreadyAcquired,
                                               AmbisonicTileAccumulator* stage, Destination destinationOf) {
  if (!pathSwapChain_ || frames > blockSize_) return;
  if (!delayLines.empty() && delayLines.size() < numBands_) return;
  if (!alreadyAcquired) pathSwapChain_->AcquireNewest();
  const BandReads reads = ReadsOfBlock(delayLines, bands, frames, listenerMatrix);
  const SpatialPathSet& set = *pathSwapChain_->GetReadSlot();
  const auto entry = set.find(sourceId_);
  if (entry != set.end()) {
    for (const SpatialPathResponse& path : entry->second) {
      if (path.sourceId != sourceId_) continue;
      float* out = destinationOf(path);
      if (out == nullptr) continue;
      ReflectionSlot& slot = FindOrCreateSlot(path.pathId);
      slot.state = kSlotRendered;
      slot.lastPath = path;
      RenderPath(path, false, slot, reads, out, stage);
    }
  }
  SweepSlots(reads, stage, destinationOf);
  firstBlock_ = false;
}

// The lines' state and geometry are the same for every path of the block.
EarlyReflectionEncoder::BandReads EarlyReflectionEncoder::ReadsOfBlock(std::vector<MultiTapDelayLine>& delayLines,
                                                                      float* bands, std::size_t frames,
                                                                      const float* listenerMatrix) const {
  BandReads reads{&delayLines, bands, frames, listenerMatrix, false, false, false, {}};
  reads.delayed = !delayLines.empty() && IsActive(delayLines[0]);
  reads.bundled = reads.delayed && MultiTapDelayLine::BundleOf(delayLines.data(), numBands_, reads.bundle);
  reads.silent = reads.bundled && std::all_of(delayLines.begin(), delayLines.begin() + numBands_,
                                              [](const MultiTapDelayLine& line) { return line.SilentThroughout(); });
  return reads;
}

// The path's mono block goes straight where its gains are added from: the stage's entry, or the
// encoder's own buffer when it is added into out at once. A path that reads silent lines adds nothing
// (its block is 0 exactly): only its ramps move on, as rendering it would move them, so a source that
// plays nothing costs next to nothing.
void EarlyReflectionEncoder::RenderPath(const SpatialPathResponse& path, bool fading, ReflectionSlot& slot,
                                        const BandReads& reads, float* out, AmbisonicTileAccumulator* stage) {
  if (reads.silent) {
    RampSegment delay, weights[kMaxPathBands];
    AdvanceMixRamps(path, fading, reads, slot, delay, weights);
    GainsOf(path, reads.frames, reads.listenerMatrix, slot, gainSegments_.data());
    return;
  }
  AmbisonicTileAccumulator::Entry entry{};
  const bool staged = stage != nullptr && stage->Stage(entry);
  float* mono = staged ? entry.signal : monoBuffer_.data();
  RampSegment* gains = staged ? entry.segments : gainSegments_.data();
  MixBands(path, fading, reads, slot, mono);
  GainsOf(path, reads.frames, reads.listenerMatrix, slot, gains);
  if (!staged) AccumulateRampedChannels(gains, numChannels_, mono, 0, reads.frames, out, reads.frames);
}

// In samples; a path shorter than the direct distance (which the builders never publish) follows at once.
float EarlyReflectionEncoder::DelayOf(const SpatialPathResponse& path) const {
  const float metres = dopplerDelays_ ? path.distance : std::max(path.distance - path.directDistance, 0.0f);
  return metres / kSpeedOfSound * sampleRate_;
}

// The block's segments of the path's delay and of its band weights (0 while the path fades out); returns
// how many bands the path mixes.
std::size_t EarlyReflectionEncoder::AdvanceMixRamps(const SpatialPathResponse& path, bool fading, const BandReads& reads,
                                             ReflectionSlot& slot, RampSegment& delay, RampSegment* weights) {
  const auto count = static_cast<std::int32_t>(reads.frames);
  delay = RampSegment{0.0f, 0.0f, 0.0f, 0};
  if (reads.delayed) {
    LinearRamp& ramp = slot.delayRamp;
    // An uninitialised ramp stands at 0: marking it initialised makes the target a glide from there.
    if (delaysStartAtZero_ && firstBlock_) ramp.initialised = true;
    ramp.SetTarget(DelayOf(path), false);
    delay = ramp.Advance(count);
  }
  const std::size_t mixedBands = path.bandZeroOnly ? 1 : numBands_;
  for (std::size_t b = 0; b < mixedBands; ++b) {
    LinearRamp& weight = slot.bandRamps[b];
    weight.SetTarget(fading ? 0.0f : BandWeight(path, b), false);
    weights[b] = weight.Advance(count);
  }
  return mixedBands;
}

// Reads each band at the path's delay and sums the bands into mono, each weighted by its ramp toward the
// path's band weight; the delay and the weights come as closed-form segments, so one fused read does all
// bands, gliding or settled. Lines that cannot be read together are read one by one into the band
// blocks, which are then mixed as undelayed bands are.
void EarlyReflectionEncoder::MixBands(const SpatialPathResponse& path, bool fading, const BandReads& reads,
                                      ReflectionSlot& slot, float* mono) {
  const std::size_t n = reads.frames;
  RampSegment delay, weights[kMaxPathBands];
  const std::size_t mixedBands = AdvanceMixRamps(path, fading, reads, slot, delay, weights);
  if (reads.bundled) {
    MultiTapDelayLine::Bundle bundle = reads.bundle;
    bundle.count = mixedBands;
    MultiTapDelayLine::ReadWeightedSum(bundle, delay, weights, mono, n);
    return;
  }
  std::fill_n(mono, n, 0.0f);
  for (std::size_t b = 0; b < mixedBands; ++b) {
    float* block = reads.bands + b * n;
    MultiTapDelayLine* line = reads.delayed ? &(*reads.lines)[b] : nullptr;
    MultiTapDelayLine::Bundle single;
    if (line != nullptr && IsActive(*line)) {
      if (MultiTapDelayLine::BundleOf(line, 1, single)) {
        MultiTapDelayLine::ReadWeightedSum(single, delay, &kUnitWeight, block, n);
      } else {
        line->ReadFractional(block, n, delay.target);
      }
    }
    AccumulateRampedChannels(&weights[b], 1, block, 0, n, mono, n);
  }
}

void EarlyReflectionEncoder::GainsOf(const SpatialPathResponse& path, std::size_t n, const float* listenerMatrix,
                                     ReflectionSlot& slot, RampSegment* gains) {
  const float* m = listenerMatrix;
  const float* d = path.direction;
  float head[3];
  for (int i = 0; i < 3; ++i) head[i] = m[i] * d[0] + m[4 + i] * d[1] + m[8 + i] * d[2];
  // Engine frame (+x left, +y up, +z front) to the harmonics' frame (x front, y left, z up).
  ComputeSphericalHarmonics(static_cast<int>(order_), head[2], head[0], head[1], shBuffer_.data(), path.spreadDeg,
                            true, true);
  // Gains of the first block stand at once; a later path's glide up from 0.
  slot.gainRamps.Advance(shBuffer_.data(), path.attenuation, static_cast<std::int32_t>(n), gains, !firstBlock_);
}

EarlyReflectionEncoder::ReflectionSlot& EarlyReflectionEncoder::FindOrCreateSlot(std::int32_t pathId) {
  for (ReflectionSlot& slot : slots_) {
    if (slot.pathId == pathId) return slot;
  }
  for (ReflectionSlot& slot : slots_) {
    if (slot.pathId == -1) {
      slot.pathId = pathId;
      slot.state = kSlotCarriedOver;
      return slot;
    }
  }
  ReflectionSlot& slot = slots_.emplace_back(numChannels_, numBands_);
  slot.pathId = pathId;
  slot.state = kSlotCarriedOver;
  return slot;
}

// A slot not rendered in this block belongs to a path that has gone: it fades out from its last record
// and is freed, its ramps at rest, once every band weight has reached 0, so the path fades in afresh if it
// returns later. A fade-out renders the lines' newest signal, so it allocates nothing either.
template <typename Destination>
void EarlyReflectionEncoder::SweepSlots(const BandReads& reads, AmbisonicTileAccumulator* stage,
                                        Destination destinationOf) {
  for (ReflectionSlot& slot : slots_) {
    if (slot.state == kSlotRendered) {
      slot.state = kSlotCarriedOver;
      continue;
    }
    if (slot.state != kSlotCarriedOver && slot.state != kSlotFading) continue;
    slot.state = kSlotFading;
    float* out = destinationOf(slot.lastPath);
    if (out != nullptr) RenderPath(slot.lastPath, true, slot, reads, out, stage);
    const std::size_t mixed = slot.lastPath.bandZeroOnly ? 1 : numBands_;
    const bool silent = out == nullptr || std::all_of(slot.bandRamps.begin(), slot.bandRamps.begin() + mixed,
                                                      [](const LinearRamp& ramp) {
                                                        return ramp.remaining < 1 && ramp.target == 0.0f;
                                                      });
    if (silent) FreeSlot(slot);
  }
}

void EarlyReflectionEncoder::FreeSlot(ReflectionSlot& slot) {
  slot.pathId = -1;
  slot.state = kSlotFree;
  slot.delayRamp.Reset(0.0f);
  slot.gainRamps.Reset();
  for (LinearRamp& ramp : slot.bandRamps) ramp.Reset(0.0f);
}

}  // namespace vantor
