#include "acoustics/low_complexity_object_processor.h"

#include <cmath>

#include "acoustics/path_response_builder.h"
#include "dsp/vector_kernels.h"
#include "reverb/artificial_reverb.h"

namespace vantor {
namespace {

constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::size_t kBands = FilterBank4Bands::kNumBands;
constexpr std::size_t kPropagationDelaySeconds = 3;
// Initial reflection slots of the encoders: the direct path and six walls through one encoder, or the
// direct path alone and the six walls through the other.
constexpr std::size_t kAllPathSlots = 7;
constexpr std::size_t kDirectPathSlots = 1;
constexpr std::size_t kWallSlots = kShoeboxWallCount;
constexpr std::size_t kSendPathsNeeded = 2;
// How fast a Doppler delay switched on under a source already heard grows from 0, in samples of delay per
// sample: half the signal's own speed, so each tap plays on (an octave down at most) and reaches a path of
// d samples after 2d samples.
constexpr float kGlideUpRate = 0.5f;

// The longest path the builders publish, so that no path reads samples its line has already overwritten.
std::uint32_t BandDelayCapacity(std::size_t sampleRate) {
  const double seconds = static_cast<double>(kMaxPathLength) / EarlyReflectionEncoder::kSpeedOfSound;
  return static_cast<std::uint32_t>(std::ceil(seconds * static_cast<double>(sampleRate)));
}

float DelaySamples(float metres, std::size_t sampleRate) {
  return metres / EarlyReflectionEncoder::kSpeedOfSound * static_cast<float>(sampleRate);
}

}  // namespace

std::size_t CountSourcePaths(const SpatialPathSet& set, std::int32_t id) {
  const auto entry = set.find(id);
  return entry == set.end() ? 0 : entry->second.size();
}

LowComplexityObjectProcessor::LowComplexityObjectProcessor(const LowComplexityProcessorSetup& setup, int id,
                                                           const SourceConfig& config)
    : id(id),
      source(setup.source),
      sourceConfig_(config),
      sampleRate_(setup.sampleRate),
      framesPerBuffer_(setup.framesPerBuffer),
      mode_(config.mode),
      dopplerRequested_(config.doppler),
      dopplerApplied_(config.doppler),
      sourceHeard_(setup.sourceHeard) {
  if (config.mode == kSpatialised) BuildSpatialMembers(setup, config.doppler);
}

LowComplexityObjectProcessor::~LowComplexityObjectProcessor() = default;

void LowComplexityObjectProcessor::BuildSpatialMembers(const LowComplexityProcessorSetup& setup, bool doppler) {
  const std::size_t rate = setup.sampleRate, frames = setup.framesPerBuffer;
  filterBank_ = std::make_shared<FilterBank4Bands>(rate, frames, kReverbBandCentres);
  bandBuffer_.assign(kBands * frames, 0.0f);
  if (doppler) {
    bandDelayLines_.reserve(kBands);
    for (std::size_t b = 0; b < kBands; ++b) bandDelayLines_.emplace_back(BandDelayCapacity(rate), frames);
  }
  pathSwapChain_ = setup.pathChain;
  const bool foa = setup.foaReverb != 0;
  earlyReflectionEncoder_ = std::make_shared<EarlyReflectionEncoder>(
      id, rate, kBands, frames, setup.ambisonicOrder, foa ? kDirectPathSlots : kAllPathSlots);
  earlyReflectionEncoder_->SetPathSwapChain(pathSwapChain_);
  if (foa) {
    wallPathSwapChain_ = setup.wallPathChain;
    wallReflectionEncoder_ =
        std::make_shared<EarlyReflectionEncoder>(id, rate, kBands, frames, setup.foaReverb, kWallSlots);
    wallReflectionEncoder_->SetPathSwapChain(wallPathSwapChain_);
  } else if (doppler) {
    const auto longest = static_cast<float>(kPropagationDelaySeconds * rate);
    const float initial = setup.sourceHeard ? 0.0f : DelaySamples(setup.initialDistance, rate);
    propagationDelay_ = std::make_shared<DelayLine<float, float>>(longest, initial);
  }
  if (setup.sourceHeard) {
    for (MultiTapDelayLine& line : bandDelayLines_) line.GlideUpFromNoDelay(kGlideUpRate);
  }
}

void LowComplexityObjectProcessor::StoreConfig(const SourceConfig& newConfig, bool applyDoppler) {
  sourceConfig_ = newConfig;
  if (applyDoppler) dopplerRequested_.store(newConfig.doppler, std::memory_order_release);
  mode_.store(newConfig.mode, std::memory_order_release);
}

void LowComplexityObjectProcessor::SetPropagationDistance(float metres) {
  if (propagationDelay_) propagationDelay_->SetDelay(DelaySamples(metres, sampleRate_));
}

void LowComplexityObjectProcessor::Render(const float* mono, std::size_t frames, const Eigen::Matrix4f& headFromWorld,
                                          LowComplexityRenderTargets& targets) {
  if (!HasSpatialMembers() || frames < framesPerBuffer_) return;
  const std::size_t n = framesPerBuffer_;
  FollowDopplerSwitch();
  if (!sourceHeard_.load(std::memory_order_relaxed)) sourceHeard_.store(true, std::memory_order_release);
  const std::size_t direct = TakeNewestPaths(pathSwapChain_.get());
  const std::size_t walls = wallReflectionEncoder_ ? TakeNewestPaths(wallPathSwapChain_.get()) : 0;
  FeedBands(mono, direct + walls > 0);
  const float* matrix = headFromWorld.data();
  earlyReflectionEncoder_->Process(bandDelayLines_, bandBuffer_.data(), n, matrix, targets.mainBusInput, true);
  if (wallReflectionEncoder_) {
    if (targets.wallBuffers != nullptr) {
      wallReflectionEncoder_->ProcessFromShoeboxReflections(bandDelayLines_, bandBuffer_.data(), n, matrix,
                                                            *targets.wallBuffers, true);
    }
  } else {
    SendToReverb(mono, direct, targets);
  }
  for (MultiTapDelayLine& line : bandDelayLines_) line.Skip(static_cast<std::int32_t>(n));
}

// Only a source's first block starts at the true delay. Switched on under a source already heard
// (undelayed while Doppler was off), the lines take up from where they froze at the switch-off and glide
// up from no delay, so the source neither falls silent nor replays what the lines held from before.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::FollowDopplerSwitch() {
  const bool wanted = dopplerRequested_.load(std::memory_order_acquire);
  if (wanted == dopplerApplied_) return;
  dopplerApplied_ = wanted;
  const std::int32_t state = wanted ? kProcessingStateActive : kProcessingStateBypass;
  for (MultiTapDelayLine& line : bandDelayLines_) line.SetState(state);
  if (propagationDelay_) {
    using Line = DelayLine<float, float>;
    propagationDelay_->SetMode(wanted ? Line::kModeDelaying : Line::kModePassThrough);
  }
  if (wanted && sourceHeard_.load(std::memory_order_relaxed)) GlideDopplerUpFromNoDelay();
}

// The propagation delay restarts empty at 0; the scene update's next target starts its glide.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::GlideDopplerUpFromNoDelay() {
  for (MultiTapDelayLine& line : bandDelayLines_) line.GlideUpFromNoDelay(kGlideUpRate);
  if (propagationDelay_) propagationDelay_->Restart(0.0f);
}

// The first call of a block takes a new publication over; later ones of the same block read the same slot.
std::size_t LowComplexityObjectProcessor::TakeNewestPaths(SpatialPathSwapChain* chain) const {
  if (chain == nullptr) return 0;
  chain->AcquireNewest();
  return CountSourcePaths(*chain->GetReadSlot(), id);
}

// A source without paths is not heard, so its block is not split; its lines still move on by one block
// of silence, keeping every path's delay counted from the same read position.
void LowComplexityObjectProcessor::FeedBands(const float* mono, bool split) {
  const auto n = static_cast<std::int32_t>(framesPerBuffer_);
  if (split) filterBank_->Process(mono, bandBuffer_.data());
  for (std::size_t b = 0; b < bandDelayLines_.size(); ++b) {
    if (split) {
      bandDelayLines_[b].Write(bandBuffer_.data() + b * framesPerBuffer_, n);
    } else {
      bandDelayLines_[b].WriteZeros(n);
    }
  }
}

// The propagation delay runs whatever the path count, so its contents stay continuous when a second
// path appears.
void LowComplexityObjectProcessor::SendToReverb(const float* mono, std::size_t paths,
                                                LowComplexityRenderTargets& targets) {
  const float* input = mono;
  if (propagationDelay_) {
    propagationDelay_->Process(mono, targets.delayedSourceBuffer, static_cast<std::int32_t>(framesPerBuffer_));
    input = targets.delayedSourceBuffer;
  }
  if (paths < kSendPathsNeeded) return;
  const SpatialPathResponse& first = pathSwapChain_->GetReadSlot()->find(id)->second.front();
  VectorScaleAccumulate(framesPerBuffer_, first.roomGain * first.sourceGain, input, targets.reverbSend);
}

}  // namespace vantor
