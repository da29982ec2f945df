#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "dsp/audio_buffer.h"
#include "dsp/swap_chain.h"
#include "engine/binaural_output_bus.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/vantor_context.h"

namespace vantor {

class Listener;
class SoundSource;
class OmniListener;
class SurroundAmbisonicEncoder;

// What every binaural context renders alike: ambisonic buses kept by order and decoded into one stereo
// block, beds of every preset (each ambisonic order into the bus of its own order, built on a creator
// thread on first use; loudspeaker layouts into the main bus), the head-locked stereo, the listener, the
// bed orientation, the external HRIR set and the binaural fetch.
//
// A derived context builds all of this in its Initialize with InitializeRendering, adds its own
// sources into the buses or into the output, and renders a block in RenderBlock from the helpers
// below: whatever it mixes into a bus's decoder input before RenderBuses is decoded with that bus,
// whatever it adds to the output afterwards is heard as it is; FinishBlock ends every block.
//
// Threads: the listener, bed orientation and HRIR operations on one control thread at a time; bed
// submissions and binaural reads on the audio thread without locks or allocation; Initialize, LoadHrir
// and destruction must not overlap any other call. All of them answer -1 (Failure) until
// InitializeRendering has run, except SetAmbisonicOrientation, which stores the orientation from
// construction on (it holds after initialisation).
class AmbisonicRenderContext : public VantorContext {
 public:
  ~AmbisonicRenderContext() override;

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

  // Reloads every bus the context has, the ones still being built and the ones a derived context
  // made, and remembers the file for the buses built later.
  int LoadHrir(const char* path, bool alreadyN3D) override;

  // Adds one ambisonic channel into the bed input of the bus of that order (order < 0: the main bus)
  // for this block, starting that bus's creator thread on first use. 0; -1 while the bus is not ready;
  // -1005 for an order or channel the bus cannot hold.
  // Audio thread: no allocation, no lock, no wait (apart from starting a new order's creator thread).
  int AccumulateAmbisonicChannel(const float* channel, int acn, int isN3D, float gain, int order);

 protected:
  using BusBank = LockFreeThreadSafeObjectBank<BinauralOutputBus>;

  // One slot per ambisonic order; slot 0 is never rendered.
  static constexpr int kBusCount = 8;

  AmbisonicRenderContext();

  // Builds the bus bank with the main bus of ambisonicOrder in its slot (on the calling thread), the
  // surround encoder, the output, head-locked and padding buffers and a listener at the identity pose.
  // The bed orientation, the head-locked flag and the remembered HRIR file stay as they were. The context
  // is not ready yet: a derived Initialize calls MarkReady once everything of its own is built too, so an
  // Initialize that throws half-way leaves a context that refuses every operation and can be initialised
  // again.
  void InitializeRendering(std::size_t sampleRate, std::size_t framesPerBuffer, int ambisonicOrder);
  void MarkReady() { initialized_ = true; }
  // Builds the bus of order in its slot on the calling thread, with the remembered HRIR file; a slot in
  // use keeps its bus. The bus is taken over by the first render or bed that reaches the slot.
  void CreateBus(int order);

  bool IsReady() const { return initialized_; }
  std::size_t SampleRate() const { return sampleRate_; }
  std::size_t FramesPerBuffer() const { return framesPerBuffer_; }
  int AmbisonicOrder() const { return order_; }

  // 0, -1 before InitializeRendering, -1005 for more frames than a block holds.
  // Audio thread: no allocation, no lock, no wait.
  int CheckBlock(std::size_t frames) const;
  // Every submitted block passes here before anything renders it: the host's channels when frames is a
  // whole block and every sample is finite; otherwise copies, zero-padded to one block and with every
  // sample that is not finite (NaN, infinity) replaced by 0, valid until the next call.
  // Audio thread: no allocation, no lock, no wait.
  const float* const* PrepareBlock(const float* const* channels, int count, std::size_t frames);
  // A mono source submission checked (CheckBlock, then samples) and prepared (PrepareBlock): the block to
  // render, or null with result set to the refusal, or to 0 for no samples, which render nothing (a
  // padded silent block would move the source's delay lines and ramps on by a block).
  // Audio thread: no allocation, no lock, no wait.
  const float* SourceBlock(const float* samples, std::size_t frames, int& result);

  // The derived context's render of one block into outputBuffer, run by both binaural reads before the
  // block is handed to the host. It ends with FinishBlock.
  // Audio thread: no allocation, no lock, no wait.
  virtual void RenderBlock() = 0;
  // Every live bus of order 1 to 7, in increasing order, with one rotation for all (RenderBus).
  // Audio thread: no allocation, no lock, no wait.
  void RenderBuses();
  // The listener pose of the block being rendered and its inverse (world to head).
  struct BlockListenerPose {
    Eigen::Matrix4f pose;
    Eigen::Matrix4f inverse;
  };
  // Taken whole by the first thing in a block that needs it and kept until FinishBlock, so every source
  // and bed of one block hears from the same pose even while the control thread moves the listener.
  // Audio thread: no allocation, no lock, no wait.
  const BlockListenerPose& ListenerPoseOfBlock();
  // Counts the blocks FinishBlock has ended, so per-source state can tell one block from the next.
  std::uint64_t BlockNumber() const { return blockNumber_; }
  // The inverse listener rotation of the block times the bed orientation as it is now.
  // Audio thread: no allocation, no lock, no wait.
  Eigen::Matrix3f CurrentBedRotation();
  // Decodes the bus of order, if it is live, into outputBuffer: its bed input is rotated by
  // bedRotation and added into its decoder input, the stage-0 callbacks see the decoder input when
  // the bus's busUsed flag is set, and the decoder adds the result. A bus not flagged is decoded
  // (silent) only while its tail rings out.
  // Audio thread: no allocation, no lock, no wait.
  void RenderBus(int order, const Eigen::Matrix3f& bedRotation);
  // A source that is not spatialised: its block into both ears at 0.71 times its gain, read anew for
  // every addition so a change lands within the block.
  // Audio thread: no allocation, no lock, no wait.
  void AddNonSpatialisedSource(const SoundSource& source, const float* samples);
  // Adds the head-locked stereo, runs the stage-1 callbacks on the finished block and clears busUsed.
  // Audio thread: no allocation, no lock, no wait.
  void FinishBlock();

  std::shared_ptr<OmniListener> listener;
  std::shared_ptr<BusBank> busBank;
  // Set for an order by whatever adds into that bus during the block (beds, sources, a derived
  // context's own mix), so RenderBus decodes and taps it; FinishBlock clears them. Audio thread only.
  std::bitset<kBusCount> busUsed;
  // The bus of the context's own order, also in busBank at that order.
  std::shared_ptr<BinauralOutputBus> mainBus;
  // The stereo block being rendered (left, right); emptied by the binaural read.
  AudioBuffer outputBuffer;

 private:
  // The most input channels one submission reads: an order-7 bed and its head-locked pair.
  static constexpr std::size_t kMaxInputChannels = 66;

  void SubmitLoudspeakerBed(const float* const* channels, std::uint32_t layout, bool skipLfe);
  void SubmitAmbisonicBed(const float* const* channels, int order, bool headLocked);
  void SubmitFirstOrderFuma(const float* const* channels);
  void SubmitHybridSecondOrder(const float* const* channels, int order);
  void AddHeadLockedPair(const float* left, const float* right);
  void RotateBed(BinauralOutputBus& bus, int order, const Eigen::Matrix3f& bedRotation);
  // Builds a decoder of the bus's order from the file and publishes it in the bus; false (bus
  // unchanged) when the file does not load.
  static bool ReloadDecoder(BinauralOutputBus& bus, const char* path, bool alreadyN3D);

  std::size_t sampleRate_ = 0;
  std::size_t framesPerBuffer_ = 0;
  int order_ = 0;
  std::shared_ptr<SurroundAmbisonicEncoder> surroundEncoder;
  // Newest-wins hand-over of the bed orientation (3×3, column-major) from the control thread to the
  // render, so the render never reads a half-written rotation.
  SwapChain<float> ambisonicOrientation;
  bool hasHeadLockedInput = false;
  AudioBuffer headLockedBuffer;
  // The external SH-HRIR file this context's buses load (empty: the built-in set), published whole, so
  // every bus built later (on a creator thread the audio thread starts) reads the file as the first ones
  // did. Per context, so one context's LoadHrir never changes the buses another context builds.
  LockFreeThreadSafeObject<const HrirFile> hrirFile;
  // Room to pad a short block to a whole one and to silence faulty samples (audio thread only).
  AudioBuffer blockScratch;
  std::array<const float*, kMaxInputChannels> scratchPointers{};
  BlockListenerPose blockPose_;
  bool blockPoseTaken_ = false;
  std::uint64_t blockNumber_ = 0;
  bool initialized_ = false;
};

}  // namespace vantor
