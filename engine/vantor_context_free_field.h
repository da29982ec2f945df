#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <Eigen/Core>

#include "dsp/audio_buffer.h"
#include "dsp/swap_chain.h"
#include "engine/binaural_output_bus.h"
#include "engine/free_field_object_processor.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/vantor_context.h"

namespace vantor {

class DirectiveSoundSource;
class Listener;
class OmniListener;
class SurroundAmbisonicEncoder;

// The direct-path law of attenuation modes 0 and 1: 1 at every distance.
float ConstantAttenuation(float distance, float minDistance, float maxDistance);

// The full 4×4 inverse of the listener's current pose (world to head), written into out.
// Audio thread: no allocation, no lock, no wait.
Eigen::Matrix4f& GetInverseListenerPose(const Listener& listener, Eigen::Matrix4f& out);

// Sets a source's two distance laws by attenuation mode; in mode 3 the host's functions are taken only
// where takeDirect and takeReflection say, and a missing direct function answers -1005.
int ApplyAttenuationMode(DirectiveSoundSource& source, std::int32_t mode, AttenuationFunction direct,
                         AttenuationFunction reflection, bool takeDirect, bool takeReflection);

// Free-field rendering (mode 0, "FreeField"): direct sound only. Spatialised sources are encoded,
// already relative to the head, into the main bus (the bus of the context's order); beds go into the
// bed input of the bus of their own order and are rotated with the head; every bus that received
// anything is decoded binaurally into one stereo block, to which non-spatialised sources and the
// head-locked stereo are added.
//
// Threads: sources, listener and bed orientation are set on one control thread at a time; submissions
// and binaural reads run on the audio thread without locks or allocation; Initialize, LoadHrir and
// destruction must not overlap any other call. Every operation other than destruction, GetName,
// GetRenderingConfig and the callback operations answers -1 (Failure) before Initialize.
class VantorContextFreeField : public VantorContext {
 public:
  using ObjectProcessor = FreeFieldObjectProcessor;

  explicit VantorContextFreeField(const RenderingConfigFreeField* config);
  ~VantorContextFreeField() override;

  std::string GetName() override;
  const RenderingConfigFreeField* GetRenderingConfig() override;
  int Initialize() override;

  int AddSource(const SourceConfig* config, int* outSourceId, bool async) override;
  int SetSourceConfig(int sourceId, const SourceConfig* config, std::uint32_t mask) override;
  int SetSourceProperty(int sourceId, const std::uint32_t* propertyCode, const void* value) override;
  int GetSourceConfig(int sourceId, SourceConfig* out) override;
  int RemoveSource(int sourceId, bool async) override;
  int SubmitSourceBuffer(int sourceId, const float* samples, std::size_t frames) override;

  int SetAmbisonicOrientation(const float front[3], const float up[3]) override;
  int SubmitPlanarPresetInputBuffer(const float* const* channels, std::size_t frames, int preset, int param,
                                    bool skipLfe) override;
  int SetAmbisonicBedOrientation(const float front[3], const float up[3]) override;
  int SubmitInterleavedAmbisonicBuffer(const float* const* channels, std::size_t frames, int preset,
                                       int param) override;

  int SetListenerPosition(const float position[3]) override;
  int SetListenerOrientation(const float front[3], const float up[3]) override;
  int SetListenerPose(const float position[3], const float front[3], const float up[3]) override;

  int GetInterleavedBinauralBuffer(float* out, std::size_t frames, bool accumulate) override;
  int GetPlanarBinauralBuffer(float* const out[2], std::size_t frames, bool accumulate) override;

  int LoadHrir(const char* path, bool alreadyN3D) override;

  // Adds one ambisonic channel into the bed input of the bus of that order (order < 0: the main bus),
  // starting that bus's creator thread on first use. 0; -1 while the bus is not ready; -1005 for an
  // order or channel the bus cannot hold.
  // Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
  int AccumulateAmbisonicChannel(const float* channel, int acn, int isN3D, float gain, int order);

 private:
  using SourceMap = std::unordered_map<int, std::shared_ptr<DirectiveSoundSource>>;
  using ProcessorBank = LockFreeThreadSafeObjectBank<ObjectProcessor>;
  using BusBank = LockFreeThreadSafeObjectBank<BinauralOutputBus>;

  // The most input channels one submission reads: an order-7 bed and its head-locked pair.
  static constexpr std::size_t kMaxInputChannels = 66;

  bool IsReady() const { return initialized_; }
  // 0, -1 before Initialize, -1005 for more frames than a block holds.
  int CheckBlock(std::size_t frames) const;
  const float* const* PadToBlock(const float* const* channels, int count, std::size_t frames);

  std::shared_ptr<DirectiveSoundSource> FindSource(int sourceId) const;
  int ApplySourceConfig(DirectiveSoundSource& source, const SourceConfig& record, std::uint32_t mask);
  int ApplySourceProperty(ObjectProcessor& processor, SourcePropertyCode code, const void* value);
  int CreateProcessor(int id, const SourceConfig& record, std::shared_ptr<DirectiveSoundSource> source, bool async);
  void EncodeSpatialisedSource(ObjectProcessor& processor, const float* samples);
  void AddNonSpatialisedSource(const DirectiveSoundSource& source, const float* samples);

  void SubmitLoudspeakerBed(const float* const* channels, std::uint32_t layout, bool skipLfe);
  void SubmitAmbisonicBed(const float* const* channels, int order, bool headLocked);
  void SubmitFirstOrderFuma(const float* const* channels);
  void SubmitHybridSecondOrder(const float* const* channels);
  void AddHeadLockedPair(const float* left, const float* right);

  void Render();
  Eigen::Matrix3f CurrentBedRotation();
  void RenderBus(int order, const Eigen::Matrix3f& bedRotation);
  void RotateBed(BinauralOutputBus& bus, int order, const Eigen::Matrix3f& bedRotation);

  std::shared_ptr<RenderingConfigFreeField> config;
  std::shared_ptr<OmniListener> listener;
  // Control thread only; the audio thread reaches a source through its processor.
  SourceMap sources;
  std::shared_ptr<ProcessorBank> objectBank;
  std::shared_ptr<SurroundAmbisonicEncoder> surroundEncoder;
  std::shared_ptr<BusBank> busBank;
  std::bitset<8> busUsed;
  std::shared_ptr<BinauralOutputBus> mainBus;
  // Newest-wins hand-over of the bed orientation (3×3, column-major) from the control thread to the
  // render, so the render never reads a half-written rotation.
  SwapChain<float> ambisonicOrientation;
  AudioBuffer outputBuffer;
  bool hasHeadLockedInput = false;
  AudioBuffer headLockedBuffer;
  // The external SH-HRIR file this context's buses load (empty: the built-in set) and whether it was
  // loaded as already scaled, so every bus built later reads the file as the first ones did. Per
  // context, so one context's LoadHrir never changes the buses another context builds.
  std::string hrirPath;
  bool hrirAlreadyN3D = true;
  // Room to zero-pad a short block to a whole one (audio thread only).
  AudioBuffer blockScratch;
  std::array<const float*, kMaxInputChannels> scratchPointers{};
  bool initialized_ = false;
};

}  // namespace vantor
