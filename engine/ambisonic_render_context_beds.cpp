#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ambisonics/spherical_harmonics.h"
#include "ambisonics/surround_ambisonic_encoder.h"
#include "dsp/vector_kernels.h"
#include "engine/ambisonic_render_context.h"

// Beds, alike in every binaural context: loudspeaker layouts into the main bus, ambisonic beds into the
// bus of their own order, head-locked pairs and a layout's LFE into the head-locked stereo. All on the
// audio thread.
namespace vantor {

namespace {

enum PlanarInputPreset : int {
  kLoudspeakerLayout = 0,
  kAmbisonic = 1,
  kAmbisonicWithHeadLocked = 2,
  kFirstOrderFuma = 3,
  kHybridSecondOrder = 4,
};

// Every ambisonic bed channel is lifted by this gain (presets 1 and 2, and W of preset 3).
constexpr float kBedGain = 1.4142129f;
constexpr int kHybridOrder = 2;
constexpr int kHybridChannels = 8;
constexpr int kFumaChannels = 4;

struct HybridChannel {
  int acn;
  float gain;
};

// Input channel k of the hybrid second-order set goes to ACN kHybridRouting[k].acn; ACN 6 gets nothing.
constexpr HybridChannel kHybridRouting[kHybridChannels] = {
    {0, 2.046228f},   {1, -2.0466509f}, {3, 2.0466509f}, {2, 2.0466509f},
    {8, -1.585331f},  {4, -1.585331f},  {5, -1.585331f}, {7, 1.585331f},
};

int ChannelCount(int order) { return (order + 1) * (order + 1); }

bool AllChannelsPresent(const float* const* channels, int count) {
  return std::all_of(channels, channels + count, [](const float* channel) { return channel != nullptr; });
}

// How many input channels a preset reads, or -1 when the preset and parameter are refused. Unknown
// presets read nothing.
int ChannelsRead(int preset, int param) {
  const bool validOrder = param >= 0 && param <= kMaxAmbisonicOrder;
  switch (preset) {
    case kLoudspeakerLayout:
      return SurroundAmbisonicEncoder::IsSupportedLayout(static_cast<std::uint32_t>(param))
                 ? std::popcount(static_cast<std::uint32_t>(param))
                 : 0;
    case kAmbisonic:
      return validOrder ? ChannelCount(param) : -1;
    case kAmbisonicWithHeadLocked:
      return validOrder ? ChannelCount(param) + 2 : -1;
    case kFirstOrderFuma:
      return param == 1 ? kFumaChannels : -1;
    case kHybridSecondOrder:
      // Into the bus of order param (param 2 with its head-locked pair), a negative param into the main
      // bus; an order-1 bus holds no ACN 4 to 8, and order 0 or above 7 names no bus (dropped).
      if (param == kHybridOrder) return kHybridChannels + 2;
      if (param == 1) return -1;
      return param < 0 || (param > 0 && param <= kMaxAmbisonicOrder) ? kHybridChannels : 0;
    default:
      return 0;
  }
}

}  // namespace

// Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
int AmbisonicRenderContext::SubmitPlanarPresetInputBuffer(const float* const* channels, std::size_t frames,
                                                          int preset, int param, bool skipLfe) {
  const int refusal = CheckBlock(frames);
  if (refusal != ToResult(ErrorCode::Success)) return refusal;
  const int count = ChannelsRead(preset, param);
  const bool hybridIntoFirstOrderMainBus = preset == kHybridSecondOrder && param < 0 && order_ < kHybridOrder;
  if (count < 0 || hybridIntoFirstOrderMainBus ||
      (count > 0 && (channels == nullptr || !AllChannelsPresent(channels, count)))) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  if (count == 0 && preset != kLoudspeakerLayout) return ToResult(ErrorCode::Success);
  const float* const* block = PrepareBlock(channels, count, frames);
  switch (preset) {
    case kLoudspeakerLayout:
      SubmitLoudspeakerBed(block, static_cast<std::uint32_t>(param), skipLfe);
      break;
    case kAmbisonic:
    case kAmbisonicWithHeadLocked:
      SubmitAmbisonicBed(block, param, preset == kAmbisonicWithHeadLocked);
      break;
    case kFirstOrderFuma:
      SubmitFirstOrderFuma(block);
      break;
    case kHybridSecondOrder:
      SubmitHybridSecondOrder(block, param);
      break;
  }
  return ToResult(ErrorCode::Success);
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
int AmbisonicRenderContext::SubmitInterleavedAmbisonicBuffer(const float* const* channels, std::size_t frames,
                                                             int preset, int param) {
  return SubmitPlanarPresetInputBuffer(channels, frames, preset, param, true);
}

// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::SubmitLoudspeakerBed(const float* const* channels, std::uint32_t layout,
                                                  bool skipLfe) {
  busUsed.set(static_cast<std::size_t>(order_));
  if (!mainBus) return;
  const auto frames = static_cast<std::uint32_t>(framesPerBuffer_);
  surroundEncoder->Process(channels, mainBus->input.data.data(), frames, layout);
  if (!skipLfe && (layout & kSpeakerLowFrequency) != 0) {
    hasHeadLockedInput = true;
    surroundEncoder->RouteLowFrequencyEffects(channels, headLockedBuffer.channelPointers.data(),
                                              static_cast<std::int32_t>(frames), layout);
  }
  mainBus->hasInput = 1;
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
void AmbisonicRenderContext::SubmitAmbisonicBed(const float* const* channels, int order, bool headLocked) {
  busUsed.set(static_cast<std::size_t>(order));
  const int count = ChannelCount(order);
  for (int acn = 0; acn < count; ++acn) AccumulateAmbisonicChannel(channels[acn], acn, 0, kBedGain, order);
  if (headLocked) AddHeadLockedPair(channels[count], channels[count + 1]);
}

// FuMa W, X, Y, Z into ACN W, Y, Z, X; only W carries the bed gain.
// Audio thread: no allocation, no lock, no wait (apart from starting the order-1 creator thread).
void AmbisonicRenderContext::SubmitFirstOrderFuma(const float* const* channels) {
  constexpr int kFirstOrder = 1;
  busUsed.set(kFirstOrder);
  AccumulateAmbisonicChannel(channels[0], 0, 0, kBedGain, kFirstOrder);
  AccumulateAmbisonicChannel(channels[2], 1, 0, 1.0f, kFirstOrder);
  AccumulateAmbisonicChannel(channels[3], 2, 0, 1.0f, kFirstOrder);
  AccumulateAmbisonicChannel(channels[1], 3, 0, 1.0f, kFirstOrder);
}

// Order is the receiving bus's (negative: the main bus); only an order-2 set carries a head-locked pair.
// Audio thread: no allocation, no lock, no wait (apart from starting the receiving bus's creator thread).
void AmbisonicRenderContext::SubmitHybridSecondOrder(const float* const* channels, int order) {
  busUsed.set(static_cast<std::size_t>(order < 0 ? order_ : order));
  for (int k = 0; k < kHybridChannels; ++k) {
    AccumulateAmbisonicChannel(channels[k], kHybridRouting[k].acn, 0, kHybridRouting[k].gain, order);
  }
  if (order == kHybridOrder) AddHeadLockedPair(channels[kHybridChannels], channels[kHybridChannels + 1]);
}

// Added, not copied, so a layout's LFE routed here in the same block stays.
// Audio thread: no allocation, no lock, no wait.
void AmbisonicRenderContext::AddHeadLockedPair(const float* left, const float* right) {
  hasHeadLockedInput = true;
  const std::size_t frames = framesPerBuffer_;
  VectorAdd(frames, left, headLockedBuffer.channelPointers[0], headLockedBuffer.channelPointers[0]);
  VectorAdd(frames, right, headLockedBuffer.channelPointers[1], headLockedBuffer.channelPointers[1]);
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
int AmbisonicRenderContext::AccumulateAmbisonicChannel(const float* channel, int acn, int isN3D, float gain,
                                                       int order) {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (channel == nullptr || acn < 0) return ToResult(ErrorCode::InvalidArgument);
  std::shared_ptr<BinauralOutputBus> bus;
  if (order < 0) {
    bus = mainBus;
  } else {
    if (order == 0 || order > kMaxAmbisonicOrder) return ToResult(ErrorCode::InvalidArgument);
    // A bus whose creator failed (no memory for it) frees its order, so this bed tries again.
    if (!busBank->Contains(order) || busBank->FreeFailedCreation(order)) {
      busBank->CreateBusAsync(order, sampleRate_, framesPerBuffer_, static_cast<std::size_t>(order),
                              hrirFile.Acquire());
    }
    bus = busBank->Slot(order).Acquire();
  }
  if (!bus) return ToResult(ErrorCode::Failure);
  if (static_cast<std::size_t>(acn) >= bus->input.numChannels) return ToResult(ErrorCode::InvalidArgument);
  const float weight = isN3D == 1 ? gain * N3dToSn3dGains[acn] : gain;
  bus->hasInput = 1;
  // Flagged here too, so a channel added outside a bed preset is decoded in this block instead of
  // waiting in the bed input for the next flagged one.
  busUsed.set(static_cast<std::size_t>(order < 0 ? order_ : order));
  VectorScaleAccumulate(framesPerBuffer_, weight, channel, bus->input.channelPointers[acn]);
  return ToResult(ErrorCode::Success);
}

// A block shorter than the context's is zero-padded to a whole block in the context's scratch, so every
// stage downstream works on full blocks and reads nothing past the host's samples. A sample that is not
// finite counts as silence: past this point every recursive state (band splits, reverbs) would keep it
// for good. Only a short or faulty block is copied; a whole finite one costs one scan.
// Audio thread: no allocation, no lock, no wait.
const float* const* AmbisonicRenderContext::PrepareBlock(const float* const* channels, int count,
                                                         std::size_t frames) {
  const int prepared = std::min(count, static_cast<int>(blockScratch.numChannels));
  bool finite = true;
  for (int c = 0; c < prepared && finite; ++c) finite = VectorAllFinite(frames, channels[c]);
  if (frames == framesPerBuffer_ && finite) return channels;
  for (int c = 0; c < prepared; ++c) {
    float* scratch = blockScratch.channelPointers[static_cast<std::size_t>(c)];
    if (finite) {
      std::copy_n(channels[c], frames, scratch);
    } else {
      std::transform(channels[c], channels[c] + frames, scratch,
                     [](float sample) { return std::isfinite(sample) ? sample : 0.0f; });
    }
    std::fill(scratch + frames, scratch + framesPerBuffer_, 0.0f);
    scratchPointers[static_cast<std::size_t>(c)] = scratch;
  }
  return scratchPointers.data();
}

}  // namespace vantor
