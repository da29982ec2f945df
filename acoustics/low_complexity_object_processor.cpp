#include "acoustics/low_complexity_object_processor.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <bit>
#include <cmath>

#include "acoustics/path_response_builder.h"
#include "dsp/vector_kernels.h"
#include "reverb/artificial_reverb.h"

namespace vantor {
namespace {

constexpr std::uint32_t kSpatialised = static_cast<std::uint32_t>(SourceMode::Spatialised);
constexpr std::size_t kBands = BatchedFilterBank4Bands::kNumBands;
constexpr std::size_t kPropagationDelaySeconds = 3;
// Initial reflection slots of the encoders: the direct path and six walls through one encoder, or the
// direct path alone and the six walls through the other.
constexpr std::size_t kAllPathSlots = 7;
constexpr std::size_t kDirectPathSlots = 1;
constexpr std::size_t kWallSlots = kShoeboxWallCount;
constexpr std::size_t kSendPathsNeeded = 2;
// Before the first room is fitted, a source's lines hold its distance and this much more: the reflections
// of a room of a few metres.
constexpr float kFirstRoomAllowance = 20.0f;  // metres
// Lines grown for a longer path hold half as much again, so a source moving away or a room growing as its
// fit settles grows them only now and then.
constexpr double kGrowthHeadroom = 1.5;

// Samples of delay that hold a path of the given length, at most the longest path the builders publish.
std::uint32_t BandDelayCapacity(double metres, std::size_t sampleRate) {
  const double longest = std::min(std::isfinite(metres) ? std::max(metres, 0.0) : 0.0,
                                  static_cast<double>(kMaxPathLength));
  const double seconds = longest / EarlyReflectionEncoder::kSpeedOfSound;
  return static_cast<std::uint32_t>(std::ceil(seconds * static_cast<double>(sampleRate)));
}

// Every sample exactly 0 (either sign), in one branch-free pass the compiler vectorises.
bool IsSilent(const float* block, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= std::bit_cast<std::uint32_t>(block[i]) & 0x7fffffffu;
  return bits == 0;
}

float DelaySamples(float metres, std::size_t sampleRate) {
  return metres / EarlyReflectionEncoder::kSpeedOfSound * static_cast<float>(sampleRate);
}

}  // namespace

std::size_t CountSourcePaths(const SpatialPathSet& set, std::int32_t id) {
  const auto entry = set.find(id);
  return entry == set.end() ? 0 : entry->second.size();
}

float LongestShoeboxPathLength(const ShoeboxRoomProperties& room, const float listenerPosition[3],
                               const float sourcePosition[3]) {
  using Vector3 = Eigen::Vector3f;
  const Eigen::Map<const Vector3> listener(listenerPosition), source(sourcePosition), centre(room.centre);
  const float* q = room.orientation;
  Eigen::Quaternionf orientation(q[3], q[0], q[1], q[2]);
  if (!(orientation.squaredNorm() > 0.0f)) orientation = Eigen::Quaternionf::Identity();
  const Eigen::Quaternionf toRoom = orientation.normalized().conjugate();
  const Vector3 listenerRoom = toRoom * (listener - centre);
  const Vector3 sourceRoom = toRoom * (source - centre);
  float longest = (source - listener).norm();
  for (std::size_t wall = 0; wall < static_cast<std::size_t>(kShoeboxWallCount); ++wall) {
    const std::array<float, 3> image = MirrorAcrossShoeboxWall(sourceRoom.data(), wall, room.dimensions);
    const float length = (Eigen::Map<const Vector3>(image.data()) - listenerRoom).norm();
    if (length <= kMaxPathLength) longest = std::max(longest, length);
  }
  return std::min(longest, kMaxPathLength);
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

// Off the audio thread: the processor owns whatever lines are still in flight.
LowComplexityObjectProcessor::~LowComplexityObjectProcessor() {
  delete offeredLines_.exchange(nullptr);
  delete retiredLines_.exchange(nullptr);
}

std::unique_ptr<LowComplexityObjectProcessor::BandDelayLines> LowComplexityObjectProcessor::MakeBandDelayLines(
    std::uint32_t capacity, std::size_t frames) {
  auto lines = std::make_unique<BandDelayLines>();
  lines->reserve(kBands);
  for (std::size_t b = 0; b < kBands; ++b) lines->emplace_back(capacity, frames);
  return lines;
}

const std::vector<MultiTapDelayLine>& LowComplexityObjectProcessor::GetBandDelayLines() const {
  static const BandDelayLines kNone;
  return bandDelayLines_ ? *bandDelayLines_ : kNone;
}

void LowComplexityObjectProcessor::BuildSpatialMembers(const LowComplexityProcessorSetup& setup, bool doppler) {
  const std::size_t rate = setup.sampleRate, frames = setup.framesPerBuffer;
  filterBank_ = std::make_shared<BatchedFilterBank4Bands>(rate, frames, kReverbBandCentres);
  bandBuffer_.assign(kBands * frames, 0.0f);
  stagedInput_.assign(frames, 0.0f);
  builtCapacity_ = BandDelayCapacity(static_cast<double>(setup.initialDistance) + kFirstRoomAllowance, rate);
  bandDelayLines_ = MakeBandDelayLines(builtCapacity_, frames);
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
  for (EarlyReflectionEncoder* encoder : {earlyReflectionEncoder_.get(), wallReflectionEncoder_.get()}) {
    if (encoder == nullptr) continue;
    encoder->SetDopplerDelays(doppler);
    if (setup.sourceHeard) encoder->StartDelaysAtZero();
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

void LowComplexityObjectProcessor::FollowLongestPath(float metres) {
  delete retiredLines_.exchange(nullptr, std::memory_order_acq_rel);
  // Never the audio thread's lines themselves: it swaps them under this thread.
  if (!HasSpatialMembers()) return;
  const std::uint32_t needed = BandDelayCapacity(metres, sampleRate_);
  if (needed <= builtCapacity_) return;
  builtCapacity_ = BandDelayCapacity(static_cast<double>(metres) * kGrowthHeadroom, sampleRate_);
  std::unique_ptr<BandDelayLines> lines = MakeBandDelayLines(builtCapacity_, framesPerBuffer_);
  // Lines offered before and not yet adopted come back here and go.
  delete offeredLines_.exchange(lines.release(), std::memory_order_acq_rel);
}

// Between two blocks, so the history moves over whole. The old lines are handed back only once the
// update thread has freed the ones before them: until then the offer waits.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::AdoptOfferedLines() {
  if (retiredLines_.load(std::memory_order_acquire) != nullptr) return;
  BandDelayLines* offered = offeredLines_.exchange(nullptr, std::memory_order_acq_rel);
  if (offered == nullptr) return;
  for (std::size_t b = 0; b < kBands; ++b) (*offered)[b].CarryHistoryFrom((*bandDelayLines_)[b]);
  retiredLines_.store(bandDelayLines_.release(), std::memory_order_release);
  bandDelayLines_.reset(offered);
}

void LowComplexityObjectProcessor::Render(const float* mono, std::size_t frames, const Eigen::Matrix4f& headFromWorld,
                                          LowComplexityRenderTargets& targets) {
  if (StageBlock(mono, frames)) RenderStagedBlock(headFromWorld, targets);
}

bool LowComplexityObjectProcessor::StageBlock(const float* mono, std::size_t frames) {
  if (!HasSpatialMembers() || frames < framesPerBuffer_) return false;
  std::copy_n(mono, framesPerBuffer_, stagedInput_.data());
  stage_ = BlockStage::kStaged;
  return true;
}

// Split whether or not the source has paths now: a path that fades out, or one that appears, reads the
// lines' history, which must hold the source as it played. Consecutive processors of one design share a
// batch; every processor of a context has the same one.
void LowComplexityObjectProcessor::SplitStagedBlocks(const std::shared_ptr<LowComplexityObjectProcessor>* processors,
                                                     std::size_t count) {
  LowComplexityObjectProcessor* batch[BatchedFilterBank4Bands::kMaxBatch];
  std::size_t batched = 0;
  for (std::size_t i = 0; i < count; ++i) {
    LowComplexityObjectProcessor* processor = processors[i].get();
    if (processor->stage_ != BlockStage::kStaged) continue;
    // Marked at once, so a processor listed again in this batch is not split twice.
    processor->stage_ = BlockStage::kSplit;
    if (processor->SilenceIfSilent()) continue;
    if (batched == std::size(batch) ||
        (batched > 0 && !processor->filterBank_->SharesDesignWith(*batch[0]->filterBank_))) {
      SplitBatch(batched, batch);
      batched = 0;
    }
    batch[batched++] = processor;
  }
  if (batched > 0) SplitBatch(batched, batch);
}

// Splits processors of one design side by side, each block straight where its lines take it.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::SplitBatch(std::size_t count, LowComplexityObjectProcessor* const processors[]) {
  constexpr std::size_t kBatch = BatchedFilterBank4Bands::kMaxBatch;
  BatchedFilterBank4Bands* banks[kBatch];
  const float* in[kBatch];
  BatchedFilterBank4Bands::BlockSpans spans[kBatch];
  const BatchedFilterBank4Bands::BlockSpans* out[kBatch];
  for (std::size_t j = 0; j < count; ++j) {
    banks[j] = processors[j]->filterBank_.get();
    in[j] = processors[j]->stagedInput_.data();
    spans[j] = processors[j]->BeginSplitBlock();
    out[j] = &spans[j];
  }
  BatchedFilterBank4Bands::ProcessBatchInto(count, banks, in, out);
}

// The block begins here, before anything goes into the lines: lines offered since the last block are
// adopted first, so the block goes into the lines it reads.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::BeginBlock() {
  AdoptOfferedLines();
  FollowDopplerSwitch();
  stage_ = BlockStage::kSplit;
}

// The lines run whatever the Doppler switch and hold more than a block, so the split goes straight into
// their rings.
// Audio thread: no allocation, no lock, no wait.
BatchedFilterBank4Bands::BlockSpans LowComplexityObjectProcessor::BeginSplitBlock() {
  BeginBlock();
  BatchedFilterBank4Bands::BlockSpans spans;
  BandDelayLines& lines = *bandDelayLines_;
  for (std::size_t b = 0; b < kBands; ++b) {
    const MultiTapDelayLine::WriteSpans claimed = lines[b].ClaimWrite(static_cast<std::int32_t>(framesPerBuffer_));
    spans[b] = {claimed.head, claimed.tail, static_cast<std::size_t>(claimed.headCount)};
  }
  return spans;
}

void LowComplexityObjectProcessor::RenderStagedBlock(const Eigen::Matrix4f& headFromWorld,
                                                     LowComplexityRenderTargets& targets) {
  if (stage_ == BlockStage::kNone) return;
  if (stage_ == BlockStage::kStaged && !SilenceIfSilent()) {
    LowComplexityObjectProcessor* self = this;
    SplitBatch(1, &self);
  }
  stage_ = BlockStage::kNone;
  const std::size_t n = framesPerBuffer_;
  if (!sourceHeard_.load(std::memory_order_relaxed)) sourceHeard_.store(true, std::memory_order_release);
  const std::size_t direct = TakeNewestPaths(pathSwapChain_.get());
  const std::size_t walls = wallReflectionEncoder_ ? TakeNewestPaths(wallPathSwapChain_.get()) : 0;
  const float* matrix = headFromWorld.data();
  BandDelayLines& lines = *bandDelayLines_;
  earlyReflectionEncoder_->Process(lines, bandBuffer_.data(), n, matrix, targets.mainBusInput, true,
                                   targets.mainBusStage);
  if (wallReflectionEncoder_ && targets.wallBuffers != nullptr) {
    wallReflectionEncoder_->ProcessFromShoeboxReflections(lines, bandBuffer_.data(), n, matrix, *targets.wallBuffers,
                                                          true);
  }
  SendToReverb(stagedInput_.data(), direct, walls, targets);
  for (MultiTapDelayLine& line : lines) line.Skip(static_cast<std::int32_t>(n));
}

// A silent block into a bank at rest splits into silence: the lines take it without the bank running,
// which costs nothing once they are silent throughout, so a source that plays nothing costs next to
// nothing whether or not it has paths.
// Audio thread: no allocation, no lock, no wait.
bool LowComplexityObjectProcessor::SilenceIfSilent() {
  if (!IsSilent(stagedInput_.data(), framesPerBuffer_) || !filterBank_->SettleAfterSilence()) return false;
  BeginBlock();
  for (MultiTapDelayLine& line : *bandDelayLines_) line.WriteZeros(static_cast<std::int32_t>(framesPerBuffer_));
  return true;
}

// The lines run whatever the switch; it only moves every path's delay between distance / c and its lag
// behind the direct sound, which the encoders glide. The propagation delay, which stood still while
// bypassed, restarts at 0 under a source already heard; the scene update's next target starts its glide,
// which rises no faster than the signal it reads.
// Audio thread: no allocation, no lock, no wait.
void LowComplexityObjectProcessor::FollowDopplerSwitch() {
  const bool wanted = dopplerRequested_.load(std::memory_order_acquire);
  if (wanted == dopplerApplied_) return;
  dopplerApplied_ = wanted;
  earlyReflectionEncoder_->SetDopplerDelays(wanted);
  if (wallReflectionEncoder_) wallReflectionEncoder_->SetDopplerDelays(wanted);
  if (propagationDelay_) {
    using Line = DelayLine<float, float>;
    propagationDelay_->SetMode(wanted ? Line::kModeDelaying : Line::kModePassThrough);
    if (wanted && sourceHeard_.load(std::memory_order_relaxed)) propagationDelay_->Restart(0.0f);
  }
}

// The first call of a block takes a new publication over; later ones of the same block read the same slot.
std::size_t LowComplexityObjectProcessor::TakeNewestPaths(SpatialPathSwapChain* chain) const {
  if (chain == nullptr) return 0;
  chain->AcquireNewest();
  return CountSourcePaths(*chain->GetReadSlot(), id);
}

// The propagation delay runs whatever the path count, so its contents stay continuous when a second
// path appears. Every record of a source carries its late gain; the first-order variant keeps the direct
// path and the walls in two sets, either of which may be empty.
void LowComplexityObjectProcessor::SendToReverb(const float* mono, std::size_t paths, std::size_t walls,
                                                LowComplexityRenderTargets& targets) {
  const float* input = mono;
  if (propagationDelay_) {
    propagationDelay_->Process(mono, targets.delayedSourceBuffer, static_cast<std::int32_t>(framesPerBuffer_));
    input = targets.delayedSourceBuffer;
  }
  if (paths + walls < kSendPathsNeeded || targets.reverbSend == nullptr) return;
  SpatialPathSwapChain* chain = paths > 0 ? pathSwapChain_.get() : wallPathSwapChain_.get();
  const SpatialPathResponse& first = chain->GetReadSlot()->find(id)->second.front();
  VectorScaleAccumulate(framesPerBuffer_, first.lateGain, input, targets.reverbSend);
}

}  // namespace vantor
