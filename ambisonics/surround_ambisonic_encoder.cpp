/*
 * Turns a loudspeaker bed into ambisonics with gains fixed at construction. The constructor fills
 * one flat table, a row of gains per speaker bit plus a last row for the front direction, and the
 * later calls just read it. Process walks the set bits of the layout mask in step with the input
 * index and hands each channel to EncodeChannel, which scales it by its row into the output. The
 * low-frequency channel skips that path and reaches a stereo pair through
 * RouteLowFrequencyEffects. Both paths add to what the buffers already hold, so the caller clears
 * them when it wants a fresh block.
 */
#include "ambisonics/surround_ambisonic_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "ambisonics/spherical_harmonics.h"
#include "dsp/vector_kernels.h"

namespace vantor {
namespace {

constexpr float kPi = 3.14159265358979323846f;

struct SpeakerAngles {
  float azimuth;
  float elevation;
};

// Azimuth positive toward the left, elevation upward, from the radian constants ±π/6, ±π/4, ±π/2, ±3π/4.
// Slot b belongs to bit 1 << b.
constexpr SpeakerAngles kSpeakerAngles[] = {
    {kPi / 6.0f, 0.0f},                // 0x1
    {-kPi / 6.0f, 0.0f},               // 0x2
    {0.0f, 0.0f},                      // 0x4
    {0.0f, 0.0f},                      // 0x8, the LFE
    {3.0f * kPi / 4.0f, 0.0f},         // 0x10
    {-3.0f * kPi / 4.0f, 0.0f},        // 0x20
    {kPi / 2.0f, 0.0f},                // 0x40
    {-kPi / 2.0f, 0.0f},               // 0x80
    {kPi / 4.0f, kPi / 4.0f},          // 0x100
    {-kPi / 4.0f, kPi / 4.0f},         // 0x200
    {3.0f * kPi / 4.0f, kPi / 4.0f},   // 0x400
    {-3.0f * kPi / 4.0f, kPi / 4.0f},  // 0x800
    {kPi / 2.0f, 0.0f},                // 0x1000
    {kPi / 2.0f, kPi / 4.0f},          // 0x2000
    {-kPi / 2.0f, kPi / 4.0f},         // 0x4000
};

struct Layout {
  std::uint32_t mask;
  int lowFrequencyInput;  // input index of the LFE, or -1
};

// The index equals the number of set bits below 0x8: 0xb has 0x1 and 0x2 there, hence 2, while 0xf
// also has 0x4, hence 3. A new row must keep to this, because Process counts the bits itself and
// RouteLowFrequencyEffects trusts the index given here.
constexpr Layout kLayouts[] = {
    {0x3, -1}, {0x4, -1},  {0x7, -1}, {0xb, 2},   {0xf, 3},   {0x33, -1},   {0x37, -1},  {0x3f, 3},   {0xc7, -1},
    {0xcf, 3}, {0xf7, -1}, {0xff, 3}, {0xf3f, 3}, {0xfff, 3}, {0x1007, -1}, {0x603f, 3}, {0x60ff, 3},
};

const Layout* FindLayout(std::uint32_t mask) {
  const auto it = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                               [mask](const Layout& layout) { return layout.mask == mask; });
  return it == std::end(kLayouts) ? nullptr : it;
}

// Slot of a single channel bit in the angle table, or -1 for any other value.
int SpeakerSlot(std::uint32_t channelBit) {
  if (!std::has_single_bit(channelBit)) return -1;
  const int slot = std::countr_zero(channelBit);
  // Bit 0x40 gives slot 6; 0x8000 is a single bit too, but its slot 15 lies past the 15 table
  // entries and becomes -1.
  return slot < static_cast<int>(std::size(kSpeakerAngles)) ? slot : -1;
}

}  // namespace

SurroundAmbisonicEncoder::SurroundAmbisonicEncoder(int order, std::uint32_t frames)
    : order_(order), numFrames_(frames) {
  // Checked before order indexes AmbisonicChannelCounts below.
  if (order < 0 || order > kMaxAmbisonicOrder) {
    throw std::invalid_argument("SurroundAmbisonicEncoder: order must lie in 0..7");
  }
  numChannels_ = AmbisonicChannelCounts[order];
  // Sized for all 16 rows up front, since AddSpeaker writes through a raw pointer into it; order 1
  // with 4 channels takes 64 floats.
  speakerCoefficients_.assign(static_cast<std::size_t>(kSpeakerBitCount + 1) * numChannels_, 0.0f);
  for (int slot = 0; slot < kSpeakerBitCount; ++slot) AddSpeaker(slot, 1u << slot);
  // Bit 0 has no slot, so SpeakerDirection answers with front and that fills the fallback row.
  AddSpeaker(kSpeakerBitCount, 0);
}

bool SurroundAmbisonicEncoder::IsSupportedLayout(std::uint32_t layout) { return FindLayout(layout) != nullptr; }

std::array<float, 3> SurroundAmbisonicEncoder::SpeakerDirection(std::uint32_t channelBit) {
  const int slot = SpeakerSlot(channelBit);
  if (slot < 0) return {1.0f, 0.0f, 0.0f};
  const SpeakerAngles& angles = kSpeakerAngles[slot];
  // For 0x100, both angles are 45°: horizontal is 0.7071, giving (0.5, 0.5, 0.7071), which has
  // length 1.
  const float horizontal = std::cos(angles.elevation);
  return {horizontal * std::cos(angles.azimuth), horizontal * std::sin(angles.azimuth),
          std::sin(angles.elevation)};
}

// The directions are already in the ambisonic frame: no axis exchange.
void SurroundAmbisonicEncoder::AddSpeaker(int slot, std::uint32_t channelBit) {
  const std::array<float, 3> d = SpeakerDirection(channelBit);
  float* gains = speakerCoefficients_.data() + static_cast<std::size_t>(slot) * numChannels_;
  ComputeSphericalHarmonics(order_, d[0], d[1], d[2], gains, 0.0f, true, true);
}

const float* SurroundAmbisonicEncoder::SpeakerCoefficients(std::uint32_t channelBit) const {
  const int slot = SpeakerSlot(channelBit);
  return speakerCoefficients_.data() + static_cast<std::size_t>(slot < 0 ? kSpeakerBitCount : slot) * numChannels_;
}

void SurroundAmbisonicEncoder::Process(const float* const* in, float* out, std::uint32_t frames,
                                       std::uint32_t layout) const {
  if (FindLayout(layout) == nullptr) return;
  int input = 0;
  // The increment also runs on continue, so the skipped LFE still uses up its input: in 0xcf it is
  // in[3], and 0x40 then reads in[4].
  for (std::uint32_t remaining = layout; remaining != 0; remaining &= remaining - 1, ++input) {
    // Isolates the lowest set bit: 0xc yields 0x4.
    const std::uint32_t bit = remaining & (~remaining + 1);
    if (bit == kSpeakerLowFrequency) continue;
    EncodeChannel(in[input], out, static_cast<std::int32_t>(frames), layout, bit);
  }
}

void SurroundAmbisonicEncoder::EncodeChannel(const float* in, float* out, std::int32_t frames,
                                             std::uint32_t layout, std::uint32_t channelBit) const {
  if ((layout & channelBit) == 0 || frames <= 0) return;
  const auto n = static_cast<std::size_t>(frames);
  const float* gains = SpeakerCoefficients(channelBit);
  // Channels are spaced by this call's frames, not by numFrames_: with 256 frames, channel 2
  // starts at out + 512.
  for (int c = 0; c < numChannels_; ++c) VectorScaleAccumulate(n, gains[c], in, out + c * n);
}

void SurroundAmbisonicEncoder::RouteLowFrequencyEffects(const float* const* in, float* const stereo[2],
                                                        std::int32_t frames, std::uint32_t layout) const {
  const Layout* found = FindLayout(layout);
  if (found == nullptr || found->lowFrequencyInput < 0) return;
  MixIntoStereo(in[found->lowFrequencyInput], stereo, frames);
}

void SurroundAmbisonicEncoder::MixIntoStereo(const float* in, float* const stereo[2], std::int32_t frames) {
  if (frames <= 0) return;
  const auto n = static_cast<std::size_t>(frames);
  // Each side gets about 1/√2 of the signal, so the two together carry roughly the input's power.
  VectorScaleAccumulate(n, kLowFrequencyGain, in, stereo[0]);
  VectorScaleAccumulate(n, kLowFrequencyGain, in, stereo[1]);
}

}  // namespace vantor
