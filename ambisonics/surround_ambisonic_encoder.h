#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor {

// Loudspeaker channels of a layout mask, one bit each. In a layout, input channel k carries the
// loudspeaker of the k-th set bit in increasing bit order, the low-frequency-effects bit included.
enum SpeakerChannelMask : std::uint32_t {
  kSpeakerFrontLeft = 0x1,              // +30°
  kSpeakerFrontRight = 0x2,             // −30°
  kSpeakerFrontCenter = 0x4,            // 0°
  kSpeakerLowFrequency = 0x8,           // never encoded; routed to the head-locked pair
  kSpeakerBackLeft = 0x10,              // +135°
  kSpeakerBackRight = 0x20,             // −135°
  kSpeakerSideLeft = 0x40,              // +90°
  kSpeakerSideRight = 0x80,             // −90°
  kSpeakerTopFrontLeft = 0x100,         // +45°, up 45°
  kSpeakerTopFrontRight = 0x200,        // −45°, up 45°
  kSpeakerTopBackLeft = 0x400,          // +135°, up 45°
  kSpeakerTopBackRight = 0x800,         // −135°, up 45°
  kSpeakerLeftSurroundDirect = 0x1000,  // +90°
  kSpeakerTopSideLeft = 0x2000,         // +90°, up 45°
  kSpeakerTopSideRight = 0x4000,        // −90°, up 45°
};

// Encodes a loudspeaker bed of one of 17 layouts into ambisonics of the encoder's order (ACN, SN3D) by
// placing every loudspeaker channel as a point source at its fixed direction; the LFE channel is sent to a
// stereo pair instead. Gains are computed once at construction, so every call is allocation free.
// All operations: audio thread of the owning context.
class SurroundAmbisonicEncoder {
 public:
  static constexpr float kLowFrequencyGain = 0.7071f;

  // order 0..7 (std::invalid_argument otherwise); frames is the block length the owner will use.
  SurroundAmbisonicEncoder(int order, std::uint32_t frames);

  // Adds every non-LFE channel of the layout into out (numChannels × frames, channel c at out + c·frames).
  // An unsupported layout adds nothing.
  // Audio thread: no allocation, no lock, no wait.
  void Process(const float* const* in, float* out, std::uint32_t frames, std::uint32_t layout) const;
  // Adds 0.7071 × the layout's LFE channel into stereo[0] and stereo[1]; nothing for other layouts.
  // Audio thread: no allocation, no lock, no wait.
  void RouteLowFrequencyEffects(const float* const* in, float* const stereo[2], std::int32_t frames,
                                std::uint32_t layout) const;
  // Adds one loudspeaker channel into out when layout contains channelBit.
  // Audio thread: no allocation, no lock, no wait.
  void EncodeChannel(const float* in, float* out, std::int32_t frames, std::uint32_t layout,
                     std::uint32_t channelBit) const;
  // Audio thread: no allocation, no lock, no wait.
  static void MixIntoStereo(const float* in, float* const stereo[2], std::int32_t frames);
  // Unit vector in the ambisonic frame (x front, y left, z up); front for a value that is not a channel bit.
  static std::array<float, 3> SpeakerDirection(std::uint32_t channelBit);
  static bool IsSupportedLayout(std::uint32_t layout);

  int Order() const { return order_; }
  int NumChannels() const { return numChannels_; }
  std::uint32_t NumFrames() const { return numFrames_; }
  // The SN3D gains of channelBit, numChannels values.
  const float* SpeakerCoefficients(std::uint32_t channelBit) const;

 private:
  static constexpr int kSpeakerBitCount = 15;

  void AddSpeaker(int slot, std::uint32_t channelBit);

  int order_;
  int numChannels_;
  std::uint32_t numFrames_;
  // Slot b holds bit 1 << b; the last slot holds the front direction every other value maps to.
  std::vector<float> speakerCoefficients_;
};

}  // namespace vantor
