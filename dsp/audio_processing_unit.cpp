/*
 * Checks the buffer addresses first, then lets the unit's state decide whether the derived class
 * processes the block.
 */
#include "dsp/audio_processing_unit.h"

#include <algorithm>
#include <cstring>

namespace vantor {

bool AudioProcessingUnitNonInPlace::Process(const float* in, float* out) {
  if (in == out) return false;
  switch (GetState()) {
    case kProcessingStateBypass:
      return Bypass(in, out);
    case kProcessingStateActive:
      return ProcessNonInPlace(in, out);
    default:
      return true;
  }
}

bool AudioProcessingUnitNonInPlace::Bypass(const float* in, float* out) {
  // The smaller count keeps the copy inside both buffers: 2 inputs, 6 outputs and blocks of 256
  // copy 512 samples.
  const std::size_t count = std::min(numInputs_, numOutputs_) * blockSize_;
  // The caller may hand overlapping regions; a move keeps the copy well defined.
  if (count > 0) std::memmove(out, in, count * sizeof(float));
  return true;
}

bool AudioProcessingUnitInPlace::Process(const float* in, float* out) {
  if (in != out) return false;
  // Bypass and idle need no separate cases, since both leave the buffer untouched.
  if (GetState() != kProcessingStateActive) return true;
  return ProcessInPlace(out);
}

}  // namespace vantor
