#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/audio_buffer.h"
#include "dsp/lock_free_thread_safe_object.h"

namespace vantor {

class AmbisonicRotator;
class AmbisonicBinauralDecoderImpl;

// The external SH-HRIR file a context's buses load: its path (empty: the built-in set) and whether it is
// read as already scaled. Published whole, so a bus built on a creator thread reads one consistent record.
struct HrirFile {
  std::string path;
  bool alreadyN3D = true;
};

// One ambisonic bus of order N (1 to 7) and what turns it into headphone audio: a bed input that is
// rotated with the head, the decoder input that the binaural decoder reads, and the decoder. Contexts
// keep their buses in an object bank indexed by order and work on the fields directly.
//
// The decoder sits in a publication slot: loading another HRIR set builds a new decoder aside and
// publishes it, and the audio thread takes whichever is current at the start of a block, so a decoder
// is never rebuilt under a running block and the audio thread never frees one.
//
// Threads: built on a control or creator thread, then its buffers are used only by the audio thread;
// ReplaceDecoder and ReleaseRetiredDecoders on one control thread at a time.
class BinauralOutputBus {
 public:
  // A null or empty file (or one that does not load) leaves the decoder with the built-in set of this
  // order.
  BinauralOutputBus(std::size_t sampleRate, std::size_t framesPerBlock, std::size_t order,
                    std::shared_ptr<const HrirFile> hrirFile = nullptr);
  ~BinauralOutputBus();
  BinauralOutputBus(const BinauralOutputBus&) = delete;
  BinauralOutputBus& operator=(const BinauralOutputBus&) = delete;

  // Called once per block by the render with the block's decoder. A bus that received input is decoded;
  // one that did not is still decoded (silent input) for as many blocks as its HRIR is long, so its tail
  // rings out and its convolution history holds no stale input when input returns. Answers whether to
  // decode.
  // Audio thread: no allocation, no lock, no wait.
  bool NeedsDecoding(bool receivedInput, const AmbisonicBinauralDecoderImpl& blockDecoder);

  // The decoder to use for one block.
  // Audio thread: no allocation, no lock, no wait.
  std::shared_ptr<AmbisonicBinauralDecoderImpl> Decoder() const { return decoder_.Acquire(); }
  // Makes decoder the bus's decoder from the next block on; the old one is freed here once no block
  // holds it any more (or by ReleaseRetiredDecoders).
  void ReplaceDecoder(std::shared_ptr<AmbisonicBinauralDecoderImpl> decoder) { decoder_.Publish(std::move(decoder)); }
  void ReleaseRetiredDecoders() { decoder_.ReleaseRetired(); }

  std::size_t SampleRate() const { return sampleRate_; }
  std::size_t FramesPerBlock() const { return framesPerBlock_; }
  std::size_t Order() const { return order_; }

  AudioBuffer input;
  std::uint8_t hasInput = 0;
  std::shared_ptr<AmbisonicRotator> rotator;
  AudioBuffer decoderInput;

 private:
  LockFreeThreadSafeObject<AmbisonicBinauralDecoderImpl> decoder_;
  std::size_t sampleRate_;
  std::size_t framesPerBlock_;
  std::size_t order_;
  // Silent blocks still to decode after the last block with input.
  std::size_t tailBlocksLeft_ = 0;
};

}  // namespace vantor
