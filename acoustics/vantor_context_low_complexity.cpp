#include "acoustics/vantor_context_low_complexity.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "acoustics/ray_tracer.h"
#include "acoustics/sampler.h"
#include "acoustics/scene.h"
#include "acoustics/shoebox_room_estimator.h"
#include "dsp/logger.h"
#include "dsp/vector_kernels.h"
#include "engine/listener.h"
#include "reverb/multiband_feedback_delay_network.h"
#include "reverb/multiband_foa_feedback_delay_network.h"

namespace vantor {
namespace {

constexpr int kFirstOrder = 1;
constexpr std::size_t kFirstOrderChannels = 4;
constexpr std::size_t kStereoChannels = 2;
constexpr std::size_t kReverbBands = 4;
constexpr float kMonoReverbSendGain = 0.045f;
constexpr std::uint32_t kEnvironmentalMode = 2;
constexpr int kStratifiedSampler = 0;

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
  if (FoaVariant()) {
    reverb = std::make_shared<MultibandFOAFeedbackDelayNetwork>(rate, frames, kReverbBands, nullptr);
    reverbOutput.assign(kFirstOrderChannels * frames, 0.0f);
  } else {
    reverb = std::make_shared<MultibandFeedbackDelayNetwork>(rate, frames, kReverbBands, nullptr);
    delayedSourceBuffer.assign(frames, 0.0f);
    reverbSend.assign(frames, 0.0f);
    reverbOutput.assign(kStereoChannels * frames, 0.0f);
  }
  renderTargets.mainBusInput = mainBus->decoderInput.data.data();
  renderTargets.wallBuffers = FoaVariant() ? &wallBuffers : nullptr;
  renderTargets.reverbSend = FoaVariant() ? nullptr : reverbSend.data();
  renderTargets.delayedSourceBuffer = FoaVariant() ? nullptr : delayedSourceBuffer.data();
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
    renderSources = sources;
  }
  integrator->Render(*scene);
  FollowSourceDistances();
  renderSources.clear();
  {
    // The bank's managing side (its slot threads and retired processors) belongs to whichever thread
    // holds the mutex: source operations may run on another thread meanwhile.
    const std::lock_guard lock(sourcesMutex);
    objectBank->ReleaseRetired();
  }
  PublishWallScatterings();
  reverb->SetReverbTimes(integrator->GetReverbTimes());
  scene->ReleaseRetiredMeshes();
  return ToResult(ErrorCode::Success);
}

// Keeps each source's band delay lines long enough for the paths the room just adopted can give it, and
// each Doppler source's reverb send delayed by its present distance.
void VantorContextLowComplexity::FollowSourceDistances() {
  float listenerPosition[3];
  listener->GetPosition(listenerPosition);
  const ShoeboxRoomProperties& room = *integrator->GetRoomPropertiesSwapChain()->GetReadSlot();
  for (const auto& [id, source] : renderSources) {
    const std::shared_ptr<ObjectProcessor> processor = ProcessorBank::Get(objectBank, id);
    if (!processor) continue;
    float position[3];
    source->GetPosition(position);
    const float dx = position[0] - listenerPosition[0];
    const float dy = position[1] - listenerPosition[1];
    const float dz = position[2] - listenerPosition[2];
    processor->SetPropagationDistance(std::sqrt(dx * dx + dy * dy + dz * dz));
    processor->FollowLongestPath(LongestShoeboxPathLength(room, listenerPosition, position));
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

int VantorContextLowComplexity::GetNumPathResponses() {
  if (!IsReady()) return ToResult(ErrorCode::Failure);
  return integrator->CountPathResponses();
}

// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::RenderBlock() {
  if (FoaVariant()) MixWallsIntoFirstOrderBus();
  RenderBuses();
  if (!FoaVariant()) AddMonoReverb();
  FinishBlock();
}

// Each wall's reflections split by its scattering: the specular share straight into the order-1 bus,
// the diffuse share through the first-order reverb into the same bus.
// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::MixWallsIntoFirstOrderBus() {
  const std::size_t samples = kFirstOrderChannels * FramesPerBuffer();
  std::fill(foaSpecularBuffer.begin(), foaSpecularBuffer.end(), 0.0f);
  std::fill(foaDiffuseBuffer.begin(), foaDiffuseBuffer.end(), 0.0f);
  const WallScatterings scatterings = wallScatterings.Read();
  for (std::size_t wall = 0; wall < wallBuffers.size(); ++wall) {
    const float scattering = scatterings[wall];
    VectorScaleAccumulate(samples, 1.0f - scattering, wallBuffers[wall].data(), foaSpecularBuffer.data());
    VectorScaleAccumulate(samples, scattering, wallBuffers[wall].data(), foaDiffuseBuffer.data());
    std::fill(wallBuffers[wall].begin(), wallBuffers[wall].end(), 0.0f);
  }
  const std::shared_ptr<BinauralOutputBus> bus = busBank->Slot(kFirstOrder).Acquire();
  if (!bus) return;
  float* input = bus->decoderInput.data.data();
  VectorAdd(samples, foaSpecularBuffer.data(), input, input);
  reverb->ProcessFOA(foaDiffuseBuffer.data(), FramesPerBuffer(), reverbOutput.data());
  VectorAdd(samples, reverbOutput.data(), input, input);
  busUsed.set(kFirstOrder);
}

// The mono send, scaled, through the stereo reverb into the ears, after decoding: only the stage-1
// callbacks see it.
// Audio thread: no allocation, no lock, no wait.
void VantorContextLowComplexity::AddMonoReverb() {
  const std::size_t frames = FramesPerBuffer();
  VectorScale(frames, kMonoReverbSendGain, reverbSend.data(), reverbSend.data());
  float* left = reverbOutput.data();
  float* right = reverbOutput.data() + frames;
  reverb->Process(reverbSend.data(), frames, left, right);
  VectorAdd(frames, left, outputBuffer.channelPointers[0], outputBuffer.channelPointers[0]);
  VectorAdd(frames, right, outputBuffer.channelPointers[1], outputBuffer.channelPointers[1]);
  std::fill(reverbSend.begin(), reverbSend.end(), 0.0f);
}

}  // namespace vantor
