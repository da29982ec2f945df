#include "engine/binaural_output_bus.h"

#include "ambisonics/ambisonic_binaural_decoder_impl.h"
#include "ambisonics/ambisonic_rotator.h"

namespace vantor {

namespace {

std::size_t ChannelCount(std::size_t order) { return (order + 1) * (order + 1); }

}  // namespace

BinauralOutputBus::BinauralOutputBus(std::size_t sampleRate, std::size_t framesPerBlock, std::size_t order,
                                     const std::string& hrirPath, bool hrirAlreadyN3D)
    : input(ChannelCount(order), framesPerBlock),
      rotator(std::make_shared<AmbisonicRotator>(static_cast<int>(order))),
      decoderInput(ChannelCount(order), framesPerBlock),
      decoder(std::make_shared<AmbisonicBinauralDecoderImpl>(sampleRate, framesPerBlock, order,
                                                             hrirPath.empty() ? nullptr : hrirPath.c_str(),
                                                             hrirAlreadyN3D)),
      framesPerBlock_(framesPerBlock) {}

BinauralOutputBus::~BinauralOutputBus() = default;

bool BinauralOutputBus::NeedsDecoding(bool receivedInput) {
  if (receivedInput) {
    const std::size_t hrirFrames = decoder->GetHrir().GetLength();
    tailBlocksLeft_ = framesPerBlock_ == 0 ? 0 : (hrirFrames + framesPerBlock_ - 1) / framesPerBlock_;
    return true;
  }
  if (tailBlocksLeft_ == 0) return false;
  --tailBlocksLeft_;
  return true;
}

}  // namespace vantor
