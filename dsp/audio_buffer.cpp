/*
 * Keeps the sample storage and the channel pointers in step: construction and both moves finish by
 * rebuilding the pointers from data.
 */
#include "dsp/audio_buffer.h"

#include <algorithm>
#include <utility>

#include "dsp/vector_kernels.h"

namespace vantor {

AudioBuffer::AudioBuffer(std::size_t channels, std::size_t frames) : numChannels(channels), numFrames(frames) {
  if (channels * frames != 0) data.assign(channels * frames, 0.0f);
  UpdateChannelPointers();
}

AudioBuffer::AudioBuffer(AudioBuffer&& other) noexcept
    : numChannels(other.numChannels), numFrames(other.numFrames), data(std::move(other.data)) {
  UpdateChannelPointers();
  // The moved-from buffer keeps its counts but its data is now empty, so its pointers turn null
  // instead of aliasing the storage taken over here.
  other.UpdateChannelPointers();
}

AudioBuffer& AudioBuffer::operator=(AudioBuffer&& other) noexcept {
  if (this != &other) {
    numChannels = other.numChannels;
    numFrames = other.numFrames;
    data = std::move(other.data);
    UpdateChannelPointers();
    other.UpdateChannelPointers();
  }
  return *this;
}

AudioBuffer& AudioBuffer::Add(const AudioBuffer& other) {
  VectorAdd(data.size(), other.data.data(), data.data(), data.data());
  return *this;
}

void AudioBuffer::Clear() { std::fill(data.begin(), data.end(), 0.0f); }

void AudioBuffer::UpdateChannelPointers() {
  channelPointers.clear();
  channelPointers.reserve(numChannels);
  float* base = data.empty() ? nullptr : data.data();
  // Two channels of 256 frames give base and base + 256; without storage each channel still gets
  // an entry, a null one.
  for (std::size_t c = 0; c < numChannels; ++c) channelPointers.push_back(base ? base + c * numFrames : nullptr);
}

}  // namespace vantor
