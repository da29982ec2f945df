#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/audio_buffer.h"

namespace vantor {

class AmbisonicRotator;
class AmbisonicBinauralDecoderImpl;

// One ambisonic bus of order N (1 to 7) and what turns it into headphone audio: a bed input that is
// rotated with the head, the decoder input that the binaural decoder reads, and the decoder. Contexts
// keep their buses in an object bank indexed by order and work on the fields directly.
//
// Threads: built on a control or creator thread, then used only by the audio thread.
class BinauralOutputBus {
 public:
  // hrirPath names the external SH-HRIR file of the owning context, read with the scaling flag it was
  // first loaded with (hrirAlreadyN3D); empty (or a file that does not load) leaves the decoder with
  // the built-in set of this order.
  BinauralOutputBus(std::size_t sampleRate, std::size_t framesPerBlock, std::size_t order,
                    const std::string& hrirPath = std::string(), bool hrirAlreadyN3D = true);
  ~BinauralOutputBus();
  BinauralOutputBus(const BinauralOutputBus&) = delete;
  BinauralOutputBus& operator=(const BinauralOutputBus&) = delete;

  // Called once per block by the render. A bus that received input is decoded; one that did not is
  // still decoded (silent input) for as many blocks as its HRIR is long, so its tail rings out and its
  // convolution history holds no stale input when input returns. Answers whether to decode.
  // Audio thread: no allocation, no lock, no wait.
  bool NeedsDecoding(bool receivedInput);

  AudioBuffer input;
  std::uint8_t hasInput = 0;
  std::shared_ptr<AmbisonicRotator> rotator;
  AudioBuffer decoderInput;
  std::shared_ptr<AmbisonicBinauralDecoderImpl> decoder;

 private:
  std::size_t framesPerBlock_;
  // Silent blocks still to decode after the last block with input.
  std::size_t tailBlocksLeft_ = 0;
};

}  // namespace vantor
