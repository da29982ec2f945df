#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/aligned_allocator.h"
#include "dsp/linear_ramp.h"
#include "dsp/multi_tap_delay_line.h"
#include "reverb/spatial_path_response.h"

namespace vantor {

class AmbisonicTileAccumulator;

// Renders the propagation paths of one source, as the room integrator last published them, into an
// ambisonic block: each path reads the source's bands from the caller's band delay lines at its
// propagation delay (distance / 343 m/s), weights band b by sqrt(energyScale * bandGains[b]), and adds the
// mono sum into every channel with the path's head-relative spherical-harmonic gain (widened by its
// spread) times its attenuation.
//
// Each path keeps a delay ramp, per-band weight ramps and per-channel gain ramps in a reflection slot
// found again by its path id in later blocks. Paths of the encoder's first block sound at once; a path
// that appears later fades in at 1/2048 per sample; a path that disappears fades out as its band weights
// glide to 0 at 1/2048 per sample (rendered from its last record), and only then is its slot freed; a
// path back before that glides up again from where it stands. A band weight that changes glides at the
// same rate, so a jump of a traced gain is heard as a short glide, never as a step. A new path starts at
// its exact delay; a changing delay glides.
//
// Per path and block the ramps hand out closed-form segments, and one fused read of all bands at once
// (MultiTapDelayLine::ReadWeightedSum) mixes them straight into where the encoding takes the path from:
// the caller's stage entry, or the encoder's own block when the path is added into the output at once.
// The lines' state and geometry are looked at once per block for all paths.
//
// Delays: with Doppler delays (the default) a path sounds distance / c after the source emits it; without,
// the direct sound is undelayed and every path follows it by (distance − directDistance) / c, so the room
// is heard at its true lags without latency or a pitch change from distance.
//
// Threads: construction and SetPathSwapChain on the thread that builds the source's processing, before
// the first block; Process and ProcessFromShoeboxReflections on the audio thread, which is the consumer
// of the path-set chain.
class EarlyReflectionEncoder {
 public:
  struct ReflectionSlot {
    ReflectionSlot(std::size_t numChannels, std::size_t numBands);

    std::int32_t pathId = -1;  // -1: free
    // 0 free, 1 rendered in this block, 2 carried over, not yet rendered, 3 fading out (path gone)
    std::uint32_t state = 0;
    LinearRamp delayRamp;      // samples, fixed-duration glide
    FixedRateRampSet gainRamps;         // one per channel, fixed-rate glide
    std::vector<LinearRamp> bandRamps;  // amplitude weight of each band, fixed-rate glide
    SpatialPathResponse lastPath;       // what a fading path is rendered from
  };

  static constexpr float kSpeedOfSound = 343.0f;  // metres per second

  // numBands must lie in 1 to 4 (the bands of a path record) and order in 0 to 7; anything else is
  // refused with std::invalid_argument.
  EarlyReflectionEncoder(std::int32_t sourceId, std::size_t sampleRate, std::size_t numBands, std::size_t blockSize,
                         std::size_t order, std::size_t numSlots);

  void SetPathSwapChain(std::shared_ptr<SpatialPathSwapChain> chain);

  // Doppler delays (distance / c) or delays relative to the direct sound; a switch glides every delay to
  // its new value, rising no faster than kLargestDelayRise.
  // Audio thread: no allocation, no lock, no wait.
  void SetDopplerDelays(bool absolute) { dopplerDelays_ = absolute; }
  bool UsesDopplerDelays() const { return dopplerDelays_; }
  // Before the first block, for a source already heard without these lines: the paths of the first block
  // glide their delays up from 0 instead of starting at them, so none reads history the lines never had.
  void StartDelaysAtZero() { delaysStartAtZero_ = true; }

  // Adds the source's paths into out (numChannels planar blocks of frames samples, channel ch at
  // out + ch * frames); never clears it. delayLines is empty (no propagation delay: the bands are mixed
  // as they are) or holds one line per band with this block already written; bands holds numBands blocks
  // of frames samples and is used as scratch. listenerMatrix is the column-major world-to-head transform.
  // alreadyAcquired: the caller has taken the newest set from the chain in this block.
  //
  // With a stage of numChannels channels and frames frames, each path is staged there (its mono block
  // and its gain segments) while the stage has room, for its owner to add into out later with the
  // stage's other entries; the rest go into out at once.
  //
  // Renders nothing and changes no state without a chain, when frames exceeds blockSize, or when a
  // non-empty delayLines has fewer lines than bands. The one allocation is a new reflection slot, when a
  // block brings more paths than the encoder has ever held.
  // Audio thread: no allocation, no lock, no wait.
  void Process(std::vector<MultiTapDelayLine>& delayLines, float* bands, std::size_t frames,
               const float* listenerMatrix, float* out, bool alreadyAcquired,
               AmbisonicTileAccumulator* stage = nullptr);

  // The same for a chain of wall reflections: the reflection off wall w (path id source id +
  // (w + 1) * kWallPathIdStep) is added into wallBuffers[w]. A record that names no wall of
  // wallBuffers, or whose buffer is shorter than numChannels * frames, is skipped.
  // Audio thread: no allocation, no lock, no wait.
  void ProcessFromShoeboxReflections(std::vector<MultiTapDelayLine>& delayLines, float* bands, std::size_t frames,
                                     const float* listenerMatrix, std::vector<AlignedFloatVector>& wallBuffers,
                                     bool alreadyAcquired);

  const std::vector<ReflectionSlot>& Slots() const { return slots_; }
  bool IsFirstBlock() const { return firstBlock_; }
  std::size_t NumChannels() const { return numChannels_; }

 private:
  // What every path of the source reads in this block, worked out once for all of them.
  struct BandReads {
    std::vector<MultiTapDelayLine>* lines;
    float* bands;
    std::size_t frames;
    const float* listenerMatrix;
    bool delayed;  // the lines run, and so do the paths' delay ramps
    bool bundled;  // every band in one fused read
    bool silent;   // every line silent throughout: each path reads exact silence and adds nothing
    MultiTapDelayLine::Bundle bundle;
  };

  template <typename Destination>
  void RenderNewestPaths(std::vector<MultiTapDelayLine>& delayLines, float* bands, std::size_t frames,
                         const float* listenerMatrix, bool alreadyAcquired, AmbisonicTileAccumulator* stage,
                         Destination destinationOf);
  BandReads ReadsOfBlock(std::vector<MultiTapDelayLine>& delayLines, float* bands, std::size_t frames,
                         const float* listenerMatrix) const;
  void RenderPath(const SpatialPathResponse& path, bool fading, ReflectionSlot& slot, const BandReads& reads,
                  float* out, AmbisonicTileAccumulator* stage);
  float DelayOf(const SpatialPathResponse& path) const;
  std::size_t AdvanceMixRamps(const SpatialPathResponse& path, bool fading, const BandReads& reads,
                              ReflectionSlot& slot, RampSegment& delay, RampSegment* weights);
  void MixBands(const SpatialPathResponse& path, bool fading, const BandReads& reads, ReflectionSlot& slot,
                float* mono);
  void GainsOf(const SpatialPathResponse& path, std::size_t n, const float* listenerMatrix, ReflectionSlot& slot,
               RampSegment* gains);
  ReflectionSlot& FindOrCreateSlot(std::int32_t pathId);
  template <typename Destination>
  void SweepSlots(const BandReads& reads, AmbisonicTileAccumulator* stage, Destination destinationOf);
  static void FreeSlot(ReflectionSlot& slot);

  std::vector<ReflectionSlot> slots_;
  std::int32_t sourceId_;
  float sampleRate_;
  std::size_t numBands_;
  std::size_t order_;
  std::size_t numChannels_;
  std::size_t blockSize_;
  std::shared_ptr<SpatialPathSwapChain> pathSwapChain_;
  AlignedFloatVector monoBuffer_;          // the mixed bands of a path that is not staged
  std::vector<RampSegment> gainSegments_;  // the block's share of each channel's gain ramp, likewise
  std::vector<float> shBuffer_;
  bool firstBlock_ = true;
  bool dopplerDelays_ = true;
  bool delaysStartAtZero_ = false;
};

}  // namespace vantor
