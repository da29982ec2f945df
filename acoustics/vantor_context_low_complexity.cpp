#include "acoustics/vantor_context_low_complexity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "acoustics/ray_tracer.h"
#include "acoustics/sampler.h"
#include "acoustics/scene.h"
#include "acoustics/shoebox_room_estimator.h"
#include "ambisonics/ambisonic_tile_accumulator.h"
#include "ambisonics/spherical_harmonic_hrir.h"
#include "dsp/logger.h"
#include "dsp/vector_kernels.h"
#include "engine/listener.h"
#include "reverb/early_reflection_encoder.h"
#include "reverb/multiband_feedback_delay_network.h"
#include "reverb/multiband_foa_feedback_delay_network.h"

namespace vantor {
namespace {

constexpr int kFirstOrder = 1;
constexpr std::size_t kFirstOrderChannels = 4;
constexpr std::size_t kStereoChannels = 2;
constexpr std::size_t kReverbBands = 4;
constexpr std::uint32_t kEnvironmentalMode = 2;
// The late reverbs' band filters limit their outputs to [-1, 1]; a source's late send can exceed its own
// level several times over in a small, hard room. Their input is taken this far down (-30 dB) and their
// energy gain raised to match.
constexpr float kLateSendHeadroom = 1.0f / 32.0f;
constexpr int kStratifiedSampler = 0;
// The stage of the main bus's paths holds at most this much, whatever the order and block length.
constexpr std::uint64_t kMostStagedBytes = std::uint64_t{16} << 20;

// The paths the main bus takes in a block: each source's direct path and, without the first-order
// variant, its wall reflections, at most as many as the integrator keeps; a quarter more for paths
// fading out.
std::int32_t StagedPathCapacity(const RenderingConfigLowComplexity& config, std::size_t channels) {
  const std::uint64_t perSource = config.foaReverb != 0 ? 1 : kShoeboxWallCount + 1;
  std::uint64_t paths = config.maxSources * perSource;
  if (config.maxPathResponses > 0) paths = std::min(paths, config.maxPathResponses);
  const std::uint64_t entryBytes = config.framesPerBuffer * sizeof(float) + channels * sizeof(RampSegment);
  const std::uint64_t fit = kMostStagedBytes / std::max<std::uint64_t>(entryBytes, 1);
  return static_cast<std::int32_t>(std::min({paths + paths / 4, fit, std::uint64_t{std::numeric_limits<std::int32_t>::max()}}));
}

// Names the thread that runs a scene update for as long as it runs, however it ends.
class UpdatingThreadMark {
 public:
  explicit UpdatingThreadMark(std::atomic<std::thread::id>& mark) : mark_(mark) {
    mark_.store(std::this_thread::get_id());
  }
  ~UpdatingThreadMark() { mark_.store(std::thread::id{}); }
  UpdatingThreadMark(const UpdatingThreadMark&) = delete;
  UpdatingThreadMark& operator=(const UpdatingThreadMark&) = delete;

 private:
  std::atomic<std::thread::id>& mark_;
};

// The late level is matched at 1 kHz: the octave around it, sampled at this many frequencies.
constexpr double kLateLevelCentre = 1000.0;
constexpr int kLateLevelFrequencies = 16;

// Mean of |H(f)|² of an impulse response over the octave around 1 kHz.
double OctaveEnergy(const AlignedFloatVector& response, double sampleRate) {
  constexpr double kTwoPi = 6.283185307179586;
  double sum = 0.0;
  for (int k = 0; k < kLateLevelFrequencies; ++k) {
    const double f = kLateLevelCentre * std::pow(2.0, (k + 0.5) / kLateLevelFrequencies - 0.5);
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < response.size(); ++n) {
      re += response[n] * std::cos(kTwoPi * f * double(n) / sampleRate);
      im -= response[n] * std::sin(kTwoPi * f * double(n) / sampleRate);
    }
    sum += re * re + im * im;
  }
  return sum / kLateLevelFrequencies;
}

// What one ear gets at 1 kHz, with the built-in SH-HRIRs of the given order, from uncorrelated unit-energy
// signals on every ambisonic channel, each weighted by weight(degree).
template <typename Weight>
double EarEnergy(std::size_t order, std::size_t sampleRate, Weight weight) {
  const DefaultSphericalHarmonicHrir hrir(order, sampleRate);
  if (!hrir.IsLoaded()) return 1.0;
  double sum = 0.0;
  for (std::size_t c = 0; c < hrir.GetNumChannels(); ++c) {
    const auto degree = static_cast<std::size_t>(std::sqrt(static_cast<double>(c)));
    sum += weight(degree) * OctaveEnergy(hrir.GetChannel(c), static_cast<double>(sampleRate));
  }
  return sum;
}

// The energy a diffuse field of unit energy brings to one ear through the main bus: a sound from a random
// direction, encoded at the bus's order and decoded, averaged over directions. A direct sound of unit
// energy reaches an ear at this level on average, so the late field is held to it.
double DiffuseFieldEarEnergy(std::size_t order, std::size_t sampleRate) {
  return EarEnergy(order, sampleRate, [](std::size_t degree) { return 1.0 / double(2 * degree + 1); });
}

// What the first-order reverb's output, of unit energy on each of its four channels, brings to one ear.
double FirstOrderChannelsEarEnergy(std::size_t sampleRate) {
  return EarEnergy(kFirstOrder, sampleRate, [](std::size_t) { return 1.0; });
}

}  // namespace

VantorContextLowComplexity::VantorContextLowComplexity(const RenderingConfigLowComplexity* record)
    : wallScatterings(WallScatterings{}) {
  if (record != nullptr && record->mode == kEnvironmentalMode) {
    config = std::make_shared<RenderingConfigLowComplexity>(*record);
  } else {
    Logger::Write("Fatal Error: Illegal RenderingConfig.");
  }
}

// Members go in the reverse of their declaration: the integrator stops and joins its worker before the
// scene it traces and the source table it walks; the object bank joins its creator threads, which hold
// copies of what they build from and nothing of the context.
VantorContextLowComplexity::~VantorContextLowComplexity() = default;

std::string VantorContextLowComplexity::GetName() { return "EnvironmentalAcoustics-LC"; }

const RenderingConfigLowComplexity* VantorContextLowComplexity::GetRenderingConfig() { return config.get(); }

int VantorContextLowComplexity::Initialize() {
  if (!config || IsReady()) return ToResult(ErrorCode::Failure);
  const std::size_t frames = config->framesPerBuffer;
  const int order = static_cast<int>(config->ambisonicOrder);
  InitializeRendering(config->sampleRate, frames, order);
  if (FoaVariant()) CreateBus(kFirstOrder);
  objectBank = std::make_shared<ProcessorBank>(config->maxSources);
  if (FoaVariant()) {
    wallBuffers.assign(kShoeboxWallCount, AlignedFloatVector(kFirstOrderChannels * frames, 0.0f));
    foaSpecularBuffer.assign(kFirstOrderChannels * frames, 0.0f);
    foaDiffuseBuffer.assign(kFirstOrderChannels * frames, 0.0f);
  }
  scene = std::make_shared<Scene>();
  rayTracer = std::make_shared<RayTracer>();
  sampler = std::make_shared<Sampler>(kStratifiedSampler, config->raysPerPass);
  const std::uint64_t hitCapacity = std::uint64_t{config->bounces} * config->raysPerPass;
  roomEstimator = std::make_shared<ShoeboxRoomEstimator>(hitCapacity, config->estimatorHistory);
  integrator = std::make_shared<ShoeboxApproximativeIntegrator>(listener, rayTracer, config->bounces, sampler,
                                                                roomEstimator, renderSources, config->maxPathResponses,
                                                                FoaVariant());
  const auto rate = static_cast<std::uint32_t>(config->sampleRate);
  reverbSend.assign(frames, 0.0f);
  const double diffuseEar = DiffuseFieldEarEnergy(static_cast<std::size_t>(order), config->sampleRate);
  lateEarEnergy = static_cast<float>(FoaVariant() ? diffuseEar / FirstOrderChannelsEarEnergy(config->sampleRate)
                                                  : diffuseEar);
  if (FoaVariant()) {
    reverb = std::make_shared<MultibandFOAFeedbackDelayNetwork>(rate, frames, kReverbBands, nullptr);
    reverbOutput.assign(kFirstOrderChannels * frames, 0.0f);
  } else {
    reverb = std::make_shared<MultibandFeedbackDelayNetwork>(rate, frames, kReverbBands, nullptr);
    delayedSourceBuffer.assign(frames, 0.0f);
    reverbOutput.assign(kStereoChannels * frames, 0.0f);
  }
  const std::size_t channels = static_cast<std::size_t>((order + 1) * (order + 1));
  stagedPaths = std::make_unique<AmbisonicTileAccumulator>(static_cast<std::int32_t>(channels),
                                                           static_cast<std::int32_t>(frames),
                                                           StagedPathCapacity(*config, channels));
  renderTargets.mainBusInput = mainBus->decoderInput.data.data();
  renderTargets.mainBusStage = stagedPaths.get();
  renderTargets.wallBuffers = FoaVariant() ? &wallBuffers : nullptr;
  renderTargets.reverbSend = reverbSend.data();
  renderTargets.delayedSourceBuffer = FoaVariant() ? nullptr : delayedSourceBuffer.data();
  pendingSources.reserve(std::max<std::size_t>(config->maxSources, 1));
  MarkReady();
  return ToResult(ErrorCode::Success);
}

// The render step runs the host's distance laws. It walks a copy of the source table, taken under the
// table's mutex and released before any law runs, so a law that calls a source operation of this
// context finds the mutex free; a law that calls UpdateScene itself gets its answer at once (the
// update is already running on its thread), while an update from another thread waits for this one.
int VantorContextLowComplexity::UpdateScene() {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  if (updatingThread.load() == std::this_thread::get_id()) return ToResult(ErrorCode::Success);
  const std::lock_guard update(updateMutex);
  const UpdatingThreadMark mark(updatingThread);
  {
    const std::lock_guard lock(sourcesMutex);
    // A source whose creator thread failed is gone: its id and slot are free again.
    objectBank->FreeFailedCreations([this](int failed) { sources.erase(failed); });
    if (renderSources != sources) renderSources = sources;
  }
  integrator->Render(*scene);
  FollowSourceDistances();
  {
    // The bank's managing side (its slot threads and retired processors) belongs to whichever thread
    // holds the mutex: source operations may run on another thread meanwhile.
    const std::lock_guard lock(sourcesMutex);
    objectBank->ReleaseRetired();
  }
  PublishWallScatterings();
  PublishLateField();
  scene->ReleaseRetiredMeshes();
  return ToResult(ErrorCode::Success);
}

// Keeps each source's band delay lines long enough for the paths the room just adopted can give it, and
// each Doppler source's reverb send delayed by its present distance. The longest path is found again
// only for a source whose position, the listener's or the room changed.
void VantorContextLowComplexity::FollowSourceDistances() {
  std::array<float, 3> listenerPosition;
  listener->GetPosition(listenerPosition.data());
  const ShoeboxRoomProperties& room = *integrator->GetRoomPropertiesSwapChain()->GetReadSlot();
  const std::uint64_t roomEpoch = integrator->GetRoomEpoch();
  for (const auto& [id, source] : renderSources) {
    const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, id);
    if (!processor) continue;
    std::array<float, 3> position;
    source->GetPosition(position.data());
    const float dx = position[0] - listenerPosition[0];
    const float dy = position[1] - listenerPosition[1];
    const float dz = position[2] - listenerPosition[2];
    processor->SetPropagationDistance(std::sqrt(dx * dx + dy * dy + dz * dz));
    FollowedPath& followed = followedPaths[id];
    const auto sameBits = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
      return std::memcmp(a.data(), b.data(), sizeof(a)) == 0;
    };
    if (!followed.found || followed.roomEpoch != roomEpoch || !sameBits(followed.position, position) ||
        !sameBits(followed.listener, listenerPosition)) {
      followed = {true, position, listenerPosition, roomEpoch,
                  LongestShoeboxPathLength(room, listenerPosition.data(), position.data())};
    }
    processor->FollowLongestPath(followed.longest);
  }
  if (followedPaths.size() != renderSources.size()) {
    std::erase_if(followedPaths, [this](const auto& entry) { return !renderSources.contains(entry.first); });
  }
}

// The render step has just adopted the newest room on this thread; the audio thread mixes the walls by
// the scatterings of that room.
void VantorContextLowComplexity::PublishWallScatterings() {
  if (!FoaVariant()) return;
  const ShoeboxRoomProperties& room = *integrator->GetRoomPropertiesSwapChain()->GetReadSlot();
  WallScatterings scatterings;
  for (std::size_t wall = 0; wall < scatterings.size(); ++wall) {
    scatterings[wall] = std::clamp(room.walls[wall].GetScattering(), 0.0f, 1.0f);
  }
  wallScatterings.Write(scatterings);
}

// The reverb carries each band's late field at the level of the 1 kHz band's diffuse field, which the
// sources' sends are scaled to, times the band's share of it (R at 1 kHz over R in the band); its late
// field starts one mean free path after the direct sound, when the first reflections are over.
void VantorContextLowComplexity::PublishLateField() {
  const ShoeboxLateField& field = integrator->GetLateField();
  std::array<float, kReverbBands> energyGains;
  for (std::size_t b = 0; b < kReverbBands; ++b) {
    const float share = field.roomConstants[b] > 0.0f ? field.roomConstants[0] / field.roomConstants[b] : 0.0f;
    energyGains[b] = std::isfinite(share) ? share * lateEarEnergy / (kLateSendHeadroom * kLateSendHeadroom) : 0.0f;
  }
  const float firstPass = field.meanFreePath / EarlyReflectionEncoder::kSpeedOfSound;
  reverb->SetLateField(field.reverbTimes.data(), energyGains.data(), firstPass);
}

int VantorContextLowComplexity::GetNumPathResponses() {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  return integrator->CountPathResponses();
}

// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::RenderBlock() {
  RenderPendingSources();
  stagedPaths->AccumulateInto(mainBus->decoderInput.data.data());
  if (FoaVariant()) MixWallsIntoFirstOrderBus();
  RenderBuses();
  if (!FoaVariant()) AddMonoReverb();
  FinishBlock();
}

// The pose is the block's, which the first submission took.
// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::RenderPendingSources() {
  if (pendingSources.empty()) return;
  ObjectProcessor::SplitStagedBlocks(pendingSources.data(), pendingSources.size());
  const Eigen::Matrix4f& headFromWorld = ListenerPoseOfBlock().inverse;
  for (const std::shared_ptr<ObjectProcessor>& processor : pendingSources) {
    processor->RenderStagedBlock(headFromWorld, renderTargets);
  }
  pendingSources.clear();
}

// Each wall's reflected energy split by its scattering s: √(1 − s) of the amplitude straight into the
// order-1 bus, √s through the first-order reverb into the same bus. What a wall scatters leaves it in
// every direction, so only its omnidirectional channel enters the reverb, as the sources' late sends do:
// the reverb's input carries the energy that was scattered, and the late field is even around the
// listener.
//
// Only the diffuse sum's omnidirectional channel is ever written: its other three stay the zeros they
// were made with, and only the first is cleared and scaled.
// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::MixWallsIntoFirstOrderBus() {
  const std::size_t frames = FramesPerBuffer();
  const std::size_t samples = kFirstOrderChannels * frames;
  std::fill_n(foaDiffuseBuffer.begin(), frames, 0.0f);
  const WallScatterings scatterings = wallScatterings.Read();
  for (std::size_t wall = 0; wall < wallBuffers.size(); ++wall) {
    const float scattering = scatterings[wall];
    const float specular = std::sqrt(1.0f - scattering);
    // The first wall writes the specular sum, which saves clearing it.
    if (wall == 0) {
      VectorScale(samples, specular, wallBuffers[wall].data(), foaSpecularBuffer.data());
    } else {
      VectorScaleAccumulate(samples, specular, wallBuffers[wall].data(), foaSpecularBuffer.data());
    }
    VectorScaleAccumulate(frames, std::sqrt(scattering), wallBuffers[wall].data(), foaDiffuseBuffer.data());
    std::fill(wallBuffers[wall].begin(), wallBuffers[wall].end(), 0.0f);
  }
  VectorAdd(frames, reverbSend.data(), foaDiffuseBuffer.data(), foaDiffuseBuffer.data());
  std::fill(reverbSend.begin(), reverbSend.end(), 0.0f);
  const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(kFirstOrder).Acquire();
  if (!bus) return;
  float* input = bus->decoderInput.data.data();
  VectorAdd(samples, foaSpecularBuffer.data(), input, input);
  VectorScale(frames, kLateSendHeadroom, foaDiffuseBuffer.data(), foaDiffuseBuffer.data());
  reverb->ProcessFOA(foaDiffuseBuffer.data(), FramesPerBuffer(), reverbOutput.data());
  VectorAdd(samples, reverbOutput.data(), input, input);
  busUsed.set(kFirstOrder);
}

// The mono send through the stereo reverb into the ears, after decoding: only the stage-1 callbacks see
// it.
// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::AddMonoReverb() {
  const std::size_t frames = FramesPerBuffer();
  VectorScale(frames, kLateSendHeadroom, reverbSend.data(), reverbSend.data());
  float* left = reverbOutput.data();
  float* right = reverbOutput.data() + frames;
  reverb->Process(reverbSend.data(), frames, left, right);
  VectorAdd(frames, left, outputBuffer.channelPointers[0], outputBuffer.channelPointers[0]);
  VectorAdd(frames, right, outputBuffer.channelPointers[1], outputBuffer.channelPointers[1]);
  std::fill(reverbSend.begin(), reverbSend.end(), 0.0f);
}

}  // namespace vantor
