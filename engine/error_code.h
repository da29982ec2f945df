#pragma once

#include <cstdint>

namespace vantor {

// The engine's result codes. Every operation that answers an int answers one of these, and the
// exported C functions hand them to the host unchanged.
enum class ErrorCode : std::int32_t {
  Success = 0,
  // Generic failure: no free source slot, an output bus that is not (yet) available, an HRIR file
  // that did not load into the bus decoders, an exception caught at the C boundary.
  Failure = -1,
  SourceNotFound = -1001,
  InvalidArgument = -1005,
  NullContext = -1006,
  // The environmental-acoustics scene was committed before its scene and ray tracer exist.
  SceneNotReady = -1007,
  // Not offered in the context's mode, a stub of a feature the engine does not have, or an
  // unrecognised mode.
  NotSupported = -1010,
};

constexpr int ToResult(ErrorCode code) { return static_cast<int>(code); }

}  // namespace vantor
