#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "acoustics/shoebox_room_properties.h"
#include "dsp/aligned_allocator.h"
#include "dsp/delay_line.h"
#include "dsp/filter_bank.h"
#include "dsp/multi_tap_delay_line.h"
#include "engine/source_config.h"
#include "reverb/early_reflection_encoder.h"
#include "reverb/spatial_path_response.h"

namespace vantor {

class DirectiveSoundSource;

// What a source processor takes from its context, gathered on the control thread. A plain value: an
// asynchronous creation copies it into the creator thread, which therefore never reads the context.
struct LowComplexityProcessorSetup {
  std::size_t sampleRate = 0;
  std::size_t framesPerBuffer = 0;
  std::size_t ambisonicOrder = 1;
  // Non-zero: the wall reflections come through wallPathChain and are rendered at this order into the
  // wall buffers, and there is no reverb send.
  std::size_t foaReverb = 0;
  std::shared_ptr<SpatialPathSwapChain> pathChain;
  std::shared_ptr<SpatialPathSwapChain> wallPathChain;
  float initialDistance = 0.0f;  // metres from the listener to the source: the propagation delay's start
  // The processor takes the place of one whose source has already been heard: its Doppler delays then
  // start at 0, as the source was heard, and glide up to the distance instead of starting there (which
  // would silence the source for as long as sound takes to travel it).
  bool sourceHeard = false;
  // The live source, which the audio thread then reaches through the processor's publication rather than
  // through the control thread's table.
  std::shared_ptr<DirectiveSoundSource> source;
};

// The context's accumulation buffers that one source block adds into; nothing is ever overwritten.
struct LowComplexityRenderTargets {
  float* mainBusInput = nullptr;  // (N+1)² channels × F, channel-major
  // Where the paths bound for mainBusInput wait, while it has room, to be added into it in one tiled
  // pass at the end of the block (the context's AccumulateInto); none: they are added at once.
  AmbisonicTileAccumulator* mainBusStage = nullptr;
  std::vector<AlignedFloatVector>* wallBuffers = nullptr;  // with foaReverb: six walls of 4 × F
  float* reverbSend = nullptr;           // F: the late reverb's send
  float* delayedSourceBuffer = nullptr;  // without foaReverb: F of scratch
};

// The number of records of source id in a path set; 0 when the set has no entry for it.
// Audio thread: no allocation, no lock, no wait.
std::size_t CountSourcePaths(const SpatialPathSet& set, std::int32_t id);

// The longest path the room integrator can publish for a source at sourcePosition in room: its direct
// path or its longest image-source reflection, at most the builders' longest path (686 m).
float LongestShoeboxPathLength(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                               const float sourcePosition[3]);

// The per-source half of the low-complexity context: the source's stored configuration and everything the
// audio thread needs to render one of its blocks along the paths the room integrator published: the band
// split, the band delay lines, the early-reflection encoders and the propagation delay of the reverb send.
//
// Every spatialised source has band delay lines, whatever its Doppler flag: with Doppler each path sounds
// distance / c late, without it the direct sound is undelayed and each reflection follows it by its extra
// path. The lines hold the longest path the fitted room can give the source: the scene update builds
// longer ones when it needs them and offers them to the audio thread, which adopts them between two
// blocks with their history and hands the old ones back to be freed by the next scene update.
//
// Members are built by the constructor only, from the mode and Doppler flag it is given, and never added,
// dropped or resized later: a source built in another mode has no spatial members and a spatial render
// leaves it silent; HasSpatialMembers tells the context when to build a new processor instead.
//
// Threads: construction on the control thread or a creator thread. StoreConfig and GetSourceConfig on the
// control thread, SetPropagationDistance and FollowLongestPath on the update thread; they hand the audio
// thread what it needs through atomics only (the stored record itself is never read there). Render and
// Mode on the audio thread.
class LowComplexityObjectProcessor {
 public:
  LowComplexityObjectProcessor(const LowComplexityProcessorSetup& setup, int id, const SourceConfig& config);
  ~LowComplexityObjectProcessor();
  LowComplexityObjectProcessor(const LowComplexityObjectProcessor&) = delete;
  LowComplexityObjectProcessor& operator=(const LowComplexityObjectProcessor&) = delete;

  // Control thread.
  const SourceConfig& GetSourceConfig() const { return sourceConfig_; }
  // Control thread: replaces the stored record and publishes its mode; with applyDoppler also its Doppler
  // flag, which the band delay lines and the propagation delay follow from the next rendered block on.
  void StoreConfig(const SourceConfig& newConfig, bool applyDoppler);

  // Control thread: the Doppler state last handed to the audio thread (at construction or by StoreConfig).
  bool DopplerRequested() const { return dopplerRequested_.load(std::memory_order_acquire); }
  // Control thread: whether the source has been heard through this processor (a block rendered, or the
  // processor took over from one that had), which a replacement carries on as setup.sourceHeard.
  bool SourceHeard() const { return sourceHeard_.load(std::memory_order_acquire); }

  // Update thread: moves the propagation delay's target to metres / 343 m/s, clamped by the line to what
  // it holds (3 s); nothing for a processor without one.
  void SetPropagationDistance(float metres);
  bool HasPropagationDelay() const { return propagationDelay_ != nullptr; }
  // Update thread: frees the lines the audio thread has given back, and offers it longer ones (with
  // headroom) when a path of this many metres would not fit the lines built so far.
  void FollowLongestPath(float metres);
  // Update thread: the delay in samples that the lines built last hold.
  std::uint32_t BuiltBandDelayCapacity() const { return builtCapacity_; }
  // Built in spatialised mode: the only processors that Render draws.
  bool HasSpatialMembers() const { return filterBank_ != nullptr; }

  // The stored mode, as the audio thread chooses the source's route by it.
  // Audio thread: no allocation, no lock, no wait.
  std::uint32_t Mode() const { return mode_.load(std::memory_order_acquire); }

  // Adds one block of mono (framesPerBuffer samples) into targets along the source's newest paths:
  // every path into mainBusInput; with foaReverb the wall reflections into their wall buffers; for two or
  // more paths, the block (without foaReverb through the propagation delay while that is on) into
  // reverbSend at the paths' late gain. Longer blocks render their first framesPerBuffer
  // samples; a shorter block renders nothing and advances nothing, as the band split takes whole blocks.
  // The three steps below in one: the block staged, split alone, rendered.
  // Audio thread: no allocation, no lock, no wait.
  void Render(const float* mono, std::size_t frames, const Eigen::Matrix4f& headFromWorld,
              LowComplexityRenderTargets& targets);

  // A block in three steps, so that a context splits the blocks of many sources side by side. StageBlock
  // copies the block in (false, nothing staged, where Render would render nothing); SplitStagedBlocks
  // splits every staged block of the list, up to BatchedFilterBank4Bands::kMaxBatch at a time (a
  // processor listed twice is split once), straight into its band delay lines, having first adopted the
  // lines offered since the last block, and gives the lines a silent block into a bank at rest as silence
  // without running the bank; RenderStagedBlock renders the staged block after its split (splitting it
  // alone if no batch did) and leaves nothing staged.
  // Audio thread: no allocation, no lock, no wait.
  bool StageBlock(const float* mono, std::size_t frames);
  bool HasStagedBlock() const { return stage_ != BlockStage::kNone; }
  // Audio thread: no allocation, no lock, no wait.
  static void SplitStagedBlocks(const std::shared_ptr<LowComplexityObjectProcessor>* processors, std::size_t count);
  // Audio thread: no allocation, no lock, no wait.
  void RenderStagedBlock(const Eigen::Matrix4f& headFromWorld, LowComplexityRenderTargets& targets);

  // Read-only views of the members, for the context's bookkeeping and for tests (control thread).
  const BatchedFilterBank4Bands* GetFilterBank() const { return filterBank_.get(); }
  const std::vector<float>& GetBandBuffer() const { return bandBuffer_; }
  const SpatialPathSwapChain* GetPathSwapChain() const { return pathSwapChain_.get(); }
  const std::vector<MultiTapDelayLine>& GetBandDelayLines() const;
  const EarlyReflectionEncoder* GetEarlyReflectionEncoder() const { return earlyReflectionEncoder_.get(); }
  const DelayLine<float, float>* GetPropagationDelay() const { return propagationDelay_.get(); }
  const SpatialPathSwapChain* GetWallPathSwapChain() const { return wallPathSwapChain_.get(); }
  const EarlyReflectionEncoder* GetWallReflectionEncoder() const { return wallReflectionEncoder_.get(); }

  const int id;
  const std::shared_ptr<DirectiveSoundSource> source;

 private:
  void BuildSpatialMembers(const LowComplexityProcessorSetup& setup, bool doppler);
  using BandDelayLines = std::vector<MultiTapDelayLine>;
  static std::unique_ptr<BandDelayLines> MakeBandDelayLines(std::uint32_t capacity, std::size_t frames);
  void AdoptOfferedLines();
  void FollowDopplerSwitch();
  void BeginBlock();
  BatchedFilterBank4Bands::BlockSpans BeginSplitBlock();
  bool SilenceIfSilent();
  static void SplitBatch(std::size_t count, LowComplexityObjectProcessor* const processors[]);
  std::size_t TakeNewestPaths(SpatialPathSwapChain* chain) const;
  void SendToReverb(const float* mono, std::size_t paths, std::size_t walls, LowComplexityRenderTargets& targets);

  // kStaged: the block waits for its split; kSplit: its bands are in the band lines' rings.
  enum class BlockStage : std::uint8_t { kNone, kStaged, kSplit };

  // Destroyed in reverse order, the encoders before the chains they read.
  SourceConfig sourceConfig_;
  std::shared_ptr<BatchedFilterBank4Bands> filterBank_;
  // Four bands of one block, band b at b × framesPerBuffer: the encoders' scratch for lines they cannot
  // read in one fused pass.
  std::vector<float> bandBuffer_;
  AlignedFloatVector stagedInput_;  // the staged block, until it is rendered
  std::shared_ptr<SpatialPathSwapChain> pathSwapChain_;
  std::unique_ptr<BandDelayLines> bandDelayLines_;  // audio thread's; empty for a source not spatialised
  std::shared_ptr<EarlyReflectionEncoder> earlyReflectionEncoder_;
  std::shared_ptr<DelayLine<float, float>> propagationDelay_;
  std::shared_ptr<SpatialPathSwapChain> wallPathSwapChain_;
  std::shared_ptr<EarlyReflectionEncoder> wallReflectionEncoder_;

  std::size_t sampleRate_;
  std::size_t framesPerBuffer_;
  std::atomic<std::uint32_t> mode_;
  // Written by StoreConfig; the render applies it to the lines before a block touches them, so a switch
  // never falls between a block's write and its skip (which would shift the line's read position).
  std::atomic<bool> dopplerRequested_;
  bool dopplerApplied_;  // audio thread only
  BlockStage stage_ = BlockStage::kNone;  // audio thread only
  // Written by the audio thread at the first rendered block.
  std::atomic<bool> sourceHeard_;
  // Longer lines from the update thread, and lines the audio thread has stopped using; each owned by
  // whichever side holds the pointer, and by the processor at its end.
  std::atomic<BandDelayLines*> offeredLines_{nullptr};
  std::atomic<BandDelayLines*> retiredLines_{nullptr};
  std::uint32_t builtCapacity_ = 0;  // update thread (and construction)
};

}  // namespace vantor
