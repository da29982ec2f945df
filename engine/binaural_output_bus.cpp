/*
 * Builds one bus's buffers, rotator and first decoder, and decides block by block whether the bus
 * still has sound to decode.
 */
#include "engine/binaural_output_bus.h"

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_rotator.h"

namespace vantor {

namespace {

std::size_t ChannelCount(std::size_t order) { return (order + 1) * (order + 1); }

}  // namespace

BinauralOutputBus::BinauralOutputBus(std::size_t sampleRate, std::size_t framesPerBlock, std::size_t order,
                                     std::shared_ptr<const HrirFile> hrirFile)
    : input(ChannelCount(order), framesPerBlock),
      rotator(std::make_shared<AmbisonicRotator>(static_cast<int>(order))),
      decoderInput(ChannelCount(order), framesPerBlock),
      sampleRate_(sampleRate),
      framesPerBlock_(framesPerBlock),
      order_(order) {
  // A missing record and an empty path are treated alike: the decoder gets a null path, and the
  // scaling flag is true whatever the record says.
  const bool external = hrirFile && !hrirFile->path.empty();
  decoder_.Publish(std::make_shared<AmbisonicBinauralDecoderImpl>(
      sampleRate, framesPerBlock, order, external ? hrirFile->path.c_str() : nullptr,
      external ? hrirFile->alreadyN3D : true));
}

BinauralOutputBus::~BinauralOutputBus() = default;

bool BinauralOutputBus::NeedsDecoding(bool receivedInput, const AmbisonicBinauralDecoderImpl& blockDecoder) {
  if (receivedInput) {
    const std::size_t hrirFrames = blockDecoder.GetHrir().GetLength();
    // Rounded up so that a partly filled last block counts: an HRIR of 300 frames in blocks of 128
    // gives (300 + 127) / 128 = 3 silent blocks. Every block with input restarts the count.
    tailBlocksLeft_ = framesPerBlock_ == 0 ? 0 : (hrirFrames + framesPerBlock_ - 1) / framesPerBlock_;
    return true;
  }
  if (tailBlocksLeft_ == 0) return false;
  --tailBlocksLeft_;
  return true;
}

}  // namespace vantor
