#pragma once

#include <cstddef>
#include <vector>

#include "dsp/aligned_allocator.h"

namespace vantor {

// A block of numChannels × numFrames samples, channel-major in one 64-byte aligned allocation, with a
// pointer to the first sample of every channel. Users read the fields directly, either through the
// channel pointers or as one contiguous run in data. The storage is sized once at construction; the
// engine never resizes a buffer in place, it builds a new one and moves it in.
class AudioBuffer {
 public:
  AudioBuffer() : AudioBuffer(0, 0) {}
  AudioBuffer(std::size_t channels, std::size_t frames);
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  AudioBuffer(AudioBuffer&& other) noexcept;
  AudioBuffer& operator=(AudioBuffer&& other) noexcept;
  ~AudioBuffer() = default;

  // this[i] = other[i] + this[i] over this buffer's sample count; other must hold at least as many.
  // Audio thread: no allocation, no lock, no wait.
  AudioBuffer& Add(const AudioBuffer& other);
  // Audio thread: no allocation, no lock, no wait.
  void Clear();
  void UpdateChannelPointers();

  std::size_t numChannels = 0;
  std::size_t numFrames = 0;
  AlignedFloatVector data;
  std::vector<float*> channelPointers;
};

}  // namespace vantor
