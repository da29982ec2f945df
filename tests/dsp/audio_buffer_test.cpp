/*
 * Checks that an audio buffer keeps its samples in one aligned block with a pointer to the start
 * of each channel, and that the two stay consistent through clearing, adding and move assignment.
 * Shapes without samples and the absence of heap calls in Add and Clear are covered too.
 */
#include "dsp/audio_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/heap_call_counter.h"

namespace vantor {
namespace {

TEST(AudioBuffer, ChannelsAreZeroedContiguousAndAligned) {
  AudioBuffer buffer(4, 256);
  ASSERT_EQ(buffer.data.size(), 1024u);
  for (float s : buffer.data) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data.data()) % 64, 0u);
  ASSERT_EQ(buffer.channelPointers.size(), 4u);
  // Channel 3 starts after three channels of 256 frames, 3 × 256 = 768.
  EXPECT_EQ(buffer.channelPointers[3], buffer.channelPointers[0] + 768);
}

TEST(AudioBuffer, EmptyShapes) {
  struct Case { std::size_t channels, frames, pointers; };
  // Two channels of zero frames still have two pointers, both null, while zero channels have none
  // whatever the frame count.
  for (const Case c : {Case{2, 0, 2}, Case{0, 512, 0}, Case{0, 0, 0}}) {
    AudioBuffer buffer(c.channels, c.frames);
    EXPECT_TRUE(buffer.data.empty());
    ASSERT_EQ(buffer.channelPointers.size(), c.pointers);
    for (float* p : buffer.channelPointers) EXPECT_EQ(p, nullptr);
    buffer.Add(buffer);
    buffer.Clear();
  }
}

TEST(AudioBuffer, AddingToItselfDoublesAndClearKeepsShape) {
  AudioBuffer buffer(2, 5);
  for (std::size_t i = 0; i < buffer.data.size(); ++i) buffer.data[i] = static_cast<float>(i) - 3.0f;
  // Source and destination are the same memory here, so each sample must be read before it is
  // overwritten: sample 0 goes from -3 to -6.
  buffer.Add(buffer);
  for (std::size_t i = 0; i < buffer.data.size(); ++i) EXPECT_EQ(buffer.data[i], 2.0f * (static_cast<float>(i) - 3.0f));
  buffer.Clear();
  for (float s : buffer.data) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(buffer.channelPointers[1], buffer.data.data() + 5);
}

TEST(AudioBuffer, MoveAssignmentRepointsChannelsIntoNewStorage) {
  AudioBuffer destination(1, 8);
  // The shapes differ so that pointers or counts left from the 1 × 8 buffer would show; channel 2
  // must now start at sample 32.
  destination = AudioBuffer(3, 16);
  EXPECT_EQ(destination.numChannels, 3u);
  EXPECT_EQ(destination.numFrames, 16u);
  ASSERT_EQ(destination.channelPointers.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(destination.channelPointers[c], destination.data.data() + 16 * c);
}

TEST(AudioBuffer, AddAndClearDoNotAllocate) {
  AudioBuffer a(16, 512), b(16, 512);
  // Counting starts after both buffers exist, because building them allocates.
  testing::HeapCallCounter counter;
  a.Add(b);
  a.Clear();
  EXPECT_EQ(counter.Allocations(), 0u);
  EXPECT_EQ(counter.LockAcquisitions(), 0u);
}

}  // namespace
}  // namespace vantor
