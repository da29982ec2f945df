#pragma once

#include <cstdint>

namespace vantor {

// Gain factor for a path of the given length, handed the source's own distance range.
using AttenuationFunction = float (*)(float distance, float minDistance, float maxDistance);

// How a source's block is rendered.
enum class SourceMode : std::uint32_t {
  Spatialised = 0,
  // Mixed into both ears at 0.71 times the source's gain, with no distance or room processing.
  NotSpatialised = 1,
};

// Which attenuation functions a source uses once the mode is applied. Values outside the table are
// stored in the record and leave the source's functions as they were.
enum class AttenuationMode : std::int32_t {
  // Direct path constant 1, reflections the default distance law; 0 and 1 behave the same.
  LegacyConstant = 0,
  Constant = 1,
  // The default distance law for both.
  Default = 2,
  // The record's host functions; a null direct-path function is refused.
  Host = 3,
};

// The host-visible record of one source. Crosses the C boundary by pointer: field order, types and
// natural alignment are part of the interface. Engine frame: metres, +z front, +x left, +y up.
struct SourceConfig {
  std::uint32_t mode = 0;                    // SourceMode
  float position[3] = {0.0f, 0.0f, 0.0f};
  float front[3] = {0.0f, 0.0f, 1.0f};
  float up[3] = {0.0f, 1.0f, 0.0f};
  float directivityAlpha = 0.0f;             // weight of the cosine term, used clamped to 0..1
  float directivityOrder = 1.0f;             // exponent of the pattern
  float size = 0.1f;                         // metres; sets the spread from the distance
  bool useFixedSpread = false;
  float fixedSpread = 0.0f;                  // degrees, used while useFixedSpread is true
  float gain = 1.0f;
  float roomGain = 1.0f;                     // reflections and reverb send (environmental acoustics)
  bool doppler = false;
  std::int32_t attenuationMode = 2;          // AttenuationMode
  AttenuationFunction directAttenuation = nullptr;
  AttenuationFunction reflectionAttenuation = nullptr;
  float minDistance = 0.25f;
  float maxDistance = 250.0f;
};

// One-bit codes naming a field (or a pair) of SourceConfig: a property code with a pointer to the new
// value, or ORed together as the mask of a whole-record update.
enum class SourcePropertyCode : std::uint32_t {
  Mode = 0x1,                   // int32
  Position = 0x2,               // 3 floats
  Orientation = 0x4,            // 6 floats: front then up
  Directivity = 0x8,            // 2 floats: alpha then order
  Size = 0x10,                  // float
  FixedSpread = 0x20,           // float; also sets useFixedSpread
  Gain = 0x40,                  // float
  RoomGain = 0x80,              // float
  Doppler = 0x100,              // one-byte bool
  AttenuationMode = 0x200,      // int32, stored and applied
  DirectAttenuation = 0x400,    // AttenuationFunction, used once mode 3 is next applied
  ReflectionAttenuation = 0x800,  // AttenuationFunction, likewise
  MinDistance = 0x1000,         // float
  MaxDistance = 0x2000,         // float
};

constexpr std::uint32_t ToMask(SourcePropertyCode code) { return static_cast<std::uint32_t>(code); }

// Every code at once: the mask with which a new source's record is applied.
inline constexpr std::uint32_t kAllSourceProperties = 0x3FFF;

// True for exactly the fourteen single-bit codes; anything else changes nothing and answers 0.
constexpr bool IsSourcePropertyCode(std::uint32_t code) {
  return code != 0 && (code & (code - 1)) == 0 && (code & kAllSourceProperties) != 0;
}

}  // namespace vantor
