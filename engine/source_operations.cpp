/*
 * Carries host settings into a live source, either as a whole record under a bit mask or as one
 * property at a time. Poses are checked for finite vectors and a front with length before they
 * reach the source, and an up that gives no plane is replaced. The single-property path also
 * updates the stored record, because later calls build on it: a new orientation uses its position,
 * and the host attenuation mode uses its functions.
 */
#include "engine/source_operations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/error_code.h"
#include "engine/pose.h"
#include "engine/sound_source.h"

namespace vantor {
namespace {

bool Has(std::uint32_t mask, SourcePropertyCode code) { return (mask & ToMask(code)) != 0; }

template <typename T>
T ValueAs(const void* value) {
  // Copying the bytes reads the value without assuming that the host's pointer is aligned for T or
  // points at an object of that type.
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

std::array<float, 3> Vector(const float* values) { return {values[0], values[1], values[2]}; }

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Below this squared sine between front and up the two give no plane to build a pose on.
constexpr float kParallelSquaredSine = 1e-12f;

// A pose that is not finite would reach every distance, direction and ray of the source, and a front of
// no length gives it no direction to face.
bool IsUsablePose(const float position[3], const float front[3], const float up[3]) {
  // The up may have zero length here, because UpAcross supplies another one.
  return IsFiniteVector(position) && IsFiniteVector(front) && IsFiniteVector(up) && Dot(front, front) > 0.0f;
}

// The up a pose is built with: the host's, unless it lies along the front (or has no length); then the
// world axis least along the front, so the source keeps facing where the host said. The up only turns
// the source about its front, which no path hears.
std::array<float, 3> UpAcross(const float front[3], const float up[3]) {
  const float across[3] = {front[1] * up[2] - front[2] * up[1], front[2] * up[0] - front[0] * up[2],
                           front[0] * up[1] - front[1] * up[0]};
  // The squared cross product equals |front|²·|up|²·sin², so scaling the threshold by both lengths
  // leaves a test of the angle alone. The comparison is strict so that a zero up, where both sides
  // are 0, also goes on to the replacement.
  if (Dot(across, across) > kParallelSquaredSine * Dot(front, front) * Dot(up, up)) return Vector(up);
  int axis = 0;
  for (int k = 1; k < 3; ++k) {
    // The smallest component is at most 1/√3 of the front's length, so the chosen axis is well
    // away from parallel. Ties keep the earlier axis: front (0, 0, 1) with up (0, 0, 2) gets the
    // up (1, 0, 0).
    if (std::fabs(front[k]) < std::fabs(front[axis])) axis = k;
  }
  std::array<float, 3> replacement = {0.0f, 0.0f, 0.0f};
  replacement[static_cast<std::size_t>(axis)] = 1.0f;
  return replacement;
}

// Position and axes go to the source in a single pose write, so a reader does not see the new
// place with the old orientation.
void PlaceSource(DirectiveSoundSource& source, const float position[3], const float front[3], const float up[3]) {
  source.SetOrientation(Vector(position), Vector(front), UpAcross(front, up));
}

}  // namespace

float ConstantAttenuation(float, float, float) { return 1.0f; }

// Chooses the two distance laws of an attenuation mode. Mode 3 takes the host's functions, and refuses
// a missing direct-path function; an unknown mode leaves both as they are.
int ApplyAttenuationMode(DirectiveSoundSource& source, std::int32_t mode, AttenuationFunction direct,
                         AttenuationFunction reflection, bool takeDirect, bool takeReflection) {
  // The enum has a fixed underlying type, so casting any int32 is well defined. A value without a
  // case leaves the switch and reaches the final return.
  switch (static_cast<AttenuationMode>(mode)) {
    case AttenuationMode::LegacyConstant:
    case AttenuationMode::Constant:
      source.SetDirectAttenuation(ConstantAttenuation);
      source.SetReflectionAttenuation(DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
    case AttenuationMode::Default:
      source.SetDirectAttenuation(DefaultDistanceAttenuation);
      source.SetReflectionAttenuation(DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
    case AttenuationMode::Host:
      if (takeDirect) {
        // Refused before either setter runs, so both laws stay as they were.
        if (direct == nullptr) return ToResult(ErrorCode::InvalidArgument);
        source.SetDirectAttenuation(direct);
      }
      // A null reflection function is accepted and means the default law, unlike a null direct
      // one. With neither take flag set, mode 3 changes nothing.
      if (takeReflection) source.SetReflectionAttenuation(reflection != nullptr ? reflection : DefaultDistanceAttenuation);
      return ToResult(ErrorCode::Success);
  }
  return ToResult(ErrorCode::Success);
}

// Tests the same conditions on which ApplySourceConfig refuses under the full mask, so a record
// that passes is then applied completely. It needs no source and can run before one exists.
int CheckNewSourceRecord(const SourceConfig* record) {
  if (record == nullptr || !IsUsablePose(record->position, record->front, record->up)) {
    return ToResult(ErrorCode::InvalidArgument);
  }
  const bool host = record->attenuationMode == static_cast<std::int32_t>(AttenuationMode::Host);
  if (host && record->directAttenuation == nullptr) return ToResult(ErrorCode::InvalidArgument);
  return ToResult(ErrorCode::Success);
}

// Applies the masked fields in a fixed order and stops at the first refusal. The bits for mode,
// fixed spread and Doppler have no branch because the source holds no such values. The attenuation
// function bits act only together with the attenuation mode bit.
int ApplySourceConfig(DirectiveSoundSource& source, const SourceConfig& record, std::uint32_t mask) {
  using Code = SourcePropertyCode;
  // Either bit rebuilds the whole pose from the record, so its position, front and up must all be
  // usable even when only one of the two bits is set.
  if (Has(mask, Code::Position) || Has(mask, Code::Orientation)) {
    if (!IsUsablePose(record.position, record.front, record.up)) return ToResult(ErrorCode::InvalidArgument);
    PlaceSource(source, record.position, record.front, record.up);
  }
  if (Has(mask, Code::Size)) source.SetSize(record.size);
  if (Has(mask, Code::Directivity)) {
    source.SetDirectivityAlpha(record.directivityAlpha);
    source.SetDirectivityOrder(record.directivityOrder);
  }
  if (Has(mask, Code::Gain)) source.SetGain(record.gain);
  if (Has(mask, Code::RoomGain)) source.SetRoomGain(record.roomGain);
  if (Has(mask, Code::AttenuationMode)) {
    const int result = ApplyAttenuationMode(source, record.attenuationMode, record.directAttenuation,
                                            record.reflectionAttenuation, Has(mask, Code::DirectAttenuation),
                                            Has(mask, Code::ReflectionAttenuation));
    // Returning here leaves the earlier fields applied and the distance limits untouched.
    if (result != ToResult(ErrorCode::Success)) return result;
  }
  if (Has(mask, Code::MinDistance)) source.SetMinDistance(record.minDistance);
  if (Has(mask, Code::MaxDistance)) source.SetMaxDistance(record.maxDistance);
  return ToResult(ErrorCode::Success);
}

// Updates one field of the record and, where the source has a counterpart, the source too. The
// caller must pass a value of the type and length that the code implies, since the pointer carries
// neither.
int ApplySourceProperty(SourceConfig& record, DirectiveSoundSource& source, SourcePropertyCode code,
                        const void* value, LiveDirectivity directivity) {
  using Code = SourcePropertyCode;
  const float* floats = static_cast<const float*>(value);
  switch (code) {
    case Code::Mode:
      record.mode = ValueAs<std::uint32_t>(value);
      break;
    case Code::Position:
      if (!IsFiniteVector(floats)) return ToResult(ErrorCode::InvalidArgument);
      std::copy_n(floats, 3, record.position);
      // Writes the position alone, so the source keeps its axes and no up has to be chosen again.
      source.SetPosition(floats[0], floats[1], floats[2]);
      break;
    case Code::Orientation:
      // The six floats are the front followed by the up. They are tested before the copy, so a
      // refused orientation leaves the record unchanged.
      if (!IsUsablePose(record.position, floats, floats + 3)) return ToResult(ErrorCode::InvalidArgument);
      std::copy_n(floats, 3, record.front);
      std::copy_n(floats + 3, 3, record.up);
      PlaceSource(source, record.position, record.front, record.up);
      break;
    case Code::Directivity:
      record.directivityAlpha = floats[0];
      record.directivityOrder = floats[1];
      // The record has the new pattern at this point; in this mode the source keeps the one it
      // had.
      if (directivity == LiveDirectivity::FromRecordOnly) break;
      source.SetDirectivityAlpha(floats[0]);
      source.SetDirectivityOrder(floats[1]);
      break;
    case Code::Size:
      record.size = floats[0];
      source.SetSize(floats[0]);
      break;
    case Code::FixedSpread:
      record.fixedSpread = floats[0];
      record.useFixedSpread = true;
      break;
    case Code::Gain:
      record.gain = floats[0];
      source.SetGain(floats[0]);
      break;
    case Code::RoomGain:
      record.roomGain = floats[0];
      source.SetRoomGain(floats[0]);
      break;
    case Code::Doppler:
      record.doppler = ValueAs<bool>(value);
      break;
    case Code::AttenuationMode:
      record.attenuationMode = ValueAs<std::int32_t>(value);
      // Both take flags are set, so mode 3 installs the functions the record holds at this moment.
      // A host therefore sends its direct function first and the mode second, and sends the mode
      // again after replacing a function.
      return ApplyAttenuationMode(source, record.attenuationMode, record.directAttenuation,
                                  record.reflectionAttenuation, true, true);
    case Code::DirectAttenuation:
      record.directAttenuation = ValueAs<AttenuationFunction>(value);
      break;
    case Code::ReflectionAttenuation:
      record.reflectionAttenuation = ValueAs<AttenuationFunction>(value);
      break;
    case Code::MinDistance:
      // Stored without comparing it to the maximum, because the source's getters order the range.
      // With a minimum of 5 and a maximum of 2, the maximum reads as 5 until a larger one arrives.
      record.minDistance = floats[0];
      source.SetMinDistance(floats[0]);
      break;
    case Code::MaxDistance:
      record.maxDistance = floats[0];
      source.SetMaxDistance(floats[0]);
      break;
  }
  return ToResult(ErrorCode::Success);
}

}  // namespace vantor
