/*
 * Gives C callers the handle-based interface of the audio engine. Creation builds a context for
 * the chosen mode, registers it and hands out a token instead of a pointer; calls that act on a
 * context turn the token back through WithContext, hold the context for the length of the
 * operation and return a result code. Host records and truth bytes are converted to the engine's
 * form on the way in, and single-property setters funnel into SetSourceProperty. The registry is
 * the state these functions share. A last group of entry points ignores its arguments and returns
 * a fixed code or does nothing.
 */
#include "api/vantor_audio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "acoustics/vantor_context_low_complexity.h"
#include "api/c_boundary.h"
#include "dsp/aligned_allocator.h"
#include "engine/rendering_config.h"
#include "engine/source_config.h"
#include "engine/vantor_context.h"
#include "engine/vantor_context_free_field.h"

extern "C" {

// Works without a handle, so a host can allocate buffers before it creates a context. A block
// obtained here goes back through vantor_audio_aligned_free, not through the C library's free.
VANTOR_API float* vantor_audio_aligned_malloc(size_t count) { return vantor::AlignedAllocatorBase::Allocate(count); }

VANTOR_API void vantor_audio_aligned_free(float* block) { vantor::AlignedAllocatorBase::Deallocate(block); }

}  // extern "C"

// The host's records are the engine's records: same fields, same order, same layout.
#define VANTOR_SAME_FIELD(host, engine, field) \
  static_assert(offsetof(host, field) == offsetof(engine, field), #field " must sit where the host expects it")
// ToEngineRecord and vantor_audio_get_source_config copy whole records with memcpy, so a size or
// offset that drifts apart must stop the build instead of putting values into the wrong fields.
// The size check alone would miss two fields of equal size that swapped places.
static_assert(sizeof(VantorSourceConfig) == sizeof(vantor::SourceConfig));
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, position);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, directivityAlpha);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, useFixedSpread);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, fixedSpread);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, doppler);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, attenuationMode);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, directAttenuation);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, reflectionAttenuation);
VANTOR_SAME_FIELD(VantorSourceConfig, vantor::SourceConfig, maxDistance);
// The same guard for mesh records, which ToEngineRecord copies in one piece as well. A field added
// to one side has to be added to the other at the same place.
static_assert(sizeof(VantorMeshConfig) == sizeof(vantor::MeshConfig));
VANTOR_SAME_FIELD(VantorMeshConfig, vantor::MeshConfig, materialType);
VANTOR_SAME_FIELD(VantorMeshConfig, vantor::MeshConfig, transform);
#undef VANTOR_SAME_FIELD

namespace {

using vantor::api::kFailure;
using vantor::api::kInvalidArgument;
using vantor::api::kNotSupported;
using vantor::api::kSuccess;

// Inclusive upper limits for context creation: 16384 frames pass and 16385 are refused. Zero is
// refused separately for both values.
constexpr std::size_t kMaxFramesPerBuffer = 16384;
constexpr std::size_t kMaxSampleRate = 768000;

// Initialized at compile time, so the registry is ready before any dynamic initializer runs and
// does not depend on initialization order between source files. The tag sets its handles apart
// from those of the wrapper interface.
constinit vantor::HandleRegistry<vantor::VantorContext, vantor::api::kCoreHandleTag, vantor::api::kMaxHandles> contexts;

template <typename Operation>
int WithContext(::VantorContext* handle, Operation&& operation) noexcept {
  // The lease lives until the operation has returned. A handle that is not live yields
  // kNullContext before the operation runs, so argument checks written inside the lambdas come
  // second: a dead handle combined with a null position answers kNullContext, not
  // kInvalidArgument. An exception thrown by the operation becomes kFailure.
  return vantor::api::WithHandle(contexts, handle, std::forward<Operation>(operation));
}

// Builds the context type for a mode: 0 is free field, 2 is low complexity. Any other mode, 1
// included, gives null, which the caller reports as kNotSupported. Nothing is registered yet, so
// the returned pointer is the sole owner.
std::unique_ptr<vantor::VantorContext> MakeContext(int mode, int quality, std::size_t frames, std::size_t rate) {
  if (mode == 0) {
    // The config is a local whose address is valid just while the constructor runs.
    const vantor::RenderingConfigFreeField config = vantor::MakeRenderingConfigFreeField(quality, frames, rate);
    return std::make_unique<vantor::VantorContextFreeField>(&config);
  }
  if (mode == 2) {
    const vantor::RenderingConfigLowComplexity config = vantor::MakeRenderingConfigLowComplexity(quality, frames, rate);
    return std::make_unique<vantor::VantorContextLowComplexity>(&config);
  }
  return nullptr;
}

// The record's own defaults are the host-visible defaults of an added source.
vantor::SourceConfig DefaultSourceConfig(const float position[3]) {
  vantor::SourceConfig config;
  // Reads exactly three floats, so callers check position for null first.
  std::copy_n(position, 3, config.position);
  return config;
}

// The engine's copy of a host record: the bytes as the host laid them out (the layouts are the same),
// except that each truth value is the host's byte read as a byte, so the engine only ever holds 0 or 1.
static_assert(std::is_trivially_copyable_v<vantor::SourceConfig> && std::is_trivially_copyable_v<vantor::MeshConfig>);

vantor::SourceConfig ToEngineRecord(const VantorSourceConfig& host) {
  vantor::SourceConfig record;
  // Copies the truth bytes as raw memory too. They are not read as bool at this point, since a
  // byte such as 2 is not a valid bool value.
  std::memcpy(static_cast<void*>(&record), &host, sizeof(record));
  // Reads the host's byte again and stores a proper bool over the copied one: 2 becomes true, 0
  // stays false. Every further bool field added to the record needs a line like this.
  record.useFixedSpread = vantor::api::IsTrue(host.useFixedSpread);
  record.doppler = vantor::api::IsTrue(host.doppler);
  return record;
}

vantor::MeshConfig ToEngineRecord(const VantorMeshConfig& host) {
  vantor::MeshConfig record;
  std::memcpy(static_cast<void*>(&record), &host, sizeof(record));
  // The mesh record's truth value gets the same treatment as those of the source record.
  record.enabled = vantor::api::IsTrue(host.enabled);
  return record;
}

// Runs operation on the engine's copy of a host record, or on null for a null record (the operation
// answers it as it answers any null record).
template <typename Host, typename Operation>
int WithEngineRecord(const Host* host, Operation&& operation) {
  // Null is forwarded, not refused, so the engine decides the answer and the order of its own
  // checks is kept.
  if (host == nullptr) return operation(nullptr);
  const auto record = ToEngineRecord(*host);
  // The record lives on this stack frame, so the pointer is good for the duration of the operation
  // and no longer.
  return operation(&record);
}

// Sets one property, named by its code, on one source. The value travels as an untyped pointer, so
// each caller must point it at the type the property expects; a wrong width would not be noticed
// by the compiler. The handle is looked up before value is tested for null.
int SetProperty(::VantorContext* handle, int sourceId, vantor::SourcePropertyCode code, const void* value) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (value == nullptr) return kInvalidArgument;
    const std::uint32_t bits = static_cast<std::uint32_t>(code);
    return context.SetSourceProperty(sourceId, &bits, value);
  });
}

}  // namespace

extern "C" {

VANTOR_API int vantor_audio_create_context_by_mode(::VantorContext** out, int mode, int quality,
                                                   size_t framesPerBuffer, size_t sampleRate) {
  return vantor::api::Guarded([&] {
    // Everything is checked before a context is built, and *out is written on success alone, so a
    // failed call leaves the host's variable as it was.
    if (out == nullptr || framesPerBuffer == 0 || framesPerBuffer > kMaxFramesPerBuffer || sampleRate == 0 ||
        sampleRate > kMaxSampleRate) {
      return kInvalidArgument;
    }
    // The unique_ptr owns the context until registration has succeeded. If the constructor throws,
    // Guarded turns the exception into kFailure.
    std::unique_ptr<vantor::VantorContext> context = MakeContext(mode, quality, framesPerBuffer, sampleRate);
    if (!context) return kNotSupported;
    // A token of 0 means the registry did not take the context; returning then lets the unique_ptr
    // delete it.
    const std::uint64_t token = contexts.Register(context.get());
    if (token == 0) return kFailure;
    // Ownership is given up only after a valid token exists. From here on the object is deleted by
    // vantor_audio_destroy, and the host holds the token, not an address it could dereference.
    context.release();
    *out = vantor::api::HandleOf<::VantorContext>(token);
    return kSuccess;
  });
}

VANTOR_API int vantor_audio_create_context(::VantorContext** out, int quality, size_t framesPerBuffer,
                                           size_t sampleRate) {
  // Mode 2 makes low complexity the default kind of context.
  return vantor_audio_create_context_by_mode(out, 2, quality, framesPerBuffer, sampleRate);
}

VANTOR_API int vantor_audio_initialize_context(::VantorContext* handle) {
  // A separate step after creation; the engine's result is returned unchanged.
  return WithContext(handle, [](vantor::VantorContext& context) { return context.Initialize(); });
}

VANTOR_API int vantor_audio_destroy(::VantorContext* handle) {
  // The handle leaves the registry before the object is deleted, so later calls can no longer find
  // it. Destroying the same handle twice therefore deletes once, and the second call answers
  // kNullContext.
  return vantor::api::DestroyHandle(contexts, handle, [](vantor::VantorContext* context) {
    delete context;
    return kSuccess;
  });
}

// The unnamed int parameter is accepted and ignored. The source starts with the engine's default
// settings at the given position.
VANTOR_API int vantor_audio_add_source(::VantorContext* handle, int, const float position[3], int* outSourceId,
                                       VantorBool async) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (position == nullptr) return kInvalidArgument;
    const vantor::SourceConfig config = DefaultSourceConfig(position);
    return context.AddSource(&config, outSourceId, vantor::api::IsTrue(async));
  });
}

VANTOR_API int vantor_audio_add_source_with_orientation(::VantorContext* handle, int, const float position[3],
                                                        const float front[3], const float up[3], float size,
                                                        int* outSourceId, VantorBool async) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // All three vectors are required, as three floats are copied from each. Use the plain add
    // function to keep the default orientation and size.
    if (!vantor::api::AllPresent(position, front, up)) return kInvalidArgument;
    vantor::SourceConfig config = DefaultSourceConfig(position);
    std::copy_n(front, 3, config.front);
    std::copy_n(up, 3, config.up);
    config.size = size;
    return context.AddSource(&config, outSourceId, vantor::api::IsTrue(async));
  });
}

VANTOR_API int vantor_audio_add_source_with_config(::VantorContext* handle, const VantorSourceConfig* config,
                                                   int* outSourceId, VantorBool async) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (config == nullptr) return kInvalidArgument;
    // The engine is given the converted copy, so the host's record is left unmodified.
    const vantor::SourceConfig record = ToEngineRecord(*config);
    return context.AddSource(&record, outSourceId, vantor::api::IsTrue(async));
  });
}

VANTOR_API int vantor_audio_remove_source(::VantorContext* handle, int sourceId, VantorBool async) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return context.RemoveSource(sourceId, vantor::api::IsTrue(async));
  });
}

VANTOR_API int vantor_audio_get_source_config(::VantorContext* handle, int sourceId, VantorSourceConfig* out) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (out == nullptr) return kInvalidArgument;
    // The engine fills a local record, and the host's memory is overwritten only when the lookup
    // succeeded. Copying sizeof(*out) bytes is right because both records are asserted to have the
    // same size.
    vantor::SourceConfig record;
    const int result = context.GetSourceConfig(sourceId, &record);
    if (result == kSuccess) std::memcpy(out, &record, sizeof(*out));
    return result;
  });
}

VANTOR_API int vantor_audio_set_source_config(::VantorContext* handle, int sourceId,
                                              const VantorSourceConfig* config, uint32_t mask) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (config == nullptr) return kInvalidArgument;
    // The whole record is copied whatever the mask says, so the host must supply a complete
    // VantorSourceConfig even to change a single field. The mask then goes to the engine as it
    // came.
    const vantor::SourceConfig record = ToEngineRecord(*config);
    return context.SetSourceConfig(sourceId, &record, mask);
  });
}

VANTOR_API int vantor_audio_update_source_mode(::VantorContext* handle, int sourceId, int mode) {
  // The property value is handed over by address, so the int is first stored in a type of fixed
  // width.
  const std::int32_t value = mode;
  return SetProperty(handle, sourceId, vantor::SourcePropertyCode::Mode, &value);
}

VANTOR_API int vantor_audio_set_source_position(::VantorContext* handle, int sourceId, const float position[3]) {
  // A null position is caught by SetProperty, after the handle lookup.
  return SetProperty(handle, sourceId, vantor::SourcePropertyCode::Position, position);
}

VANTOR_API int vantor_audio_set_source_size(::VantorContext* handle, int sourceId, float size) {
  // Taking the address of the parameter is enough, since SetProperty finishes its engine call
  // before this function returns.
  return SetProperty(handle, sourceId, vantor::SourcePropertyCode::Size, &size);
}

VANTOR_API int vantor_audio_set_source_gain(::VantorContext* handle, int sourceId, float gain) {
  return SetProperty(handle, sourceId, vantor::SourcePropertyCode::Gain, &gain);
}

VANTOR_API int vantor_audio_set_doppler_effect(::VantorContext* handle, int sourceId, int enable) {
  // Narrowed to a bool before its address is taken: any non-zero int, such as 2 or -1, enables the
  // effect, and the pointer refers to a real bool instead of the bytes of an int.
  const bool value = enable != 0;
  return SetProperty(handle, sourceId, vantor::SourcePropertyCode::Doppler, &value);
}

VANTOR_API int vantor_audio_set_source_range(::VantorContext* handle, int sourceId, float minDistance,
                                             float maxDistance) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    const std::uint32_t minimum = static_cast<std::uint32_t>(vantor::SourcePropertyCode::MinDistance);
    const std::uint32_t maximum = static_cast<std::uint32_t>(vantor::SourcePropertyCode::MaxDistance);
    // Two engine calls under one lease, the minimum first. If the minimum is refused, the maximum
    // is not tried and that error is returned; if the maximum is refused, the minimum has already
    // been set.
    const int result = context.SetSourceProperty(sourceId, &minimum, &minDistance);
    return result != kSuccess ? result : context.SetSourceProperty(sourceId, &maximum, &maxDistance);
  });
}

VANTOR_API int vantor_audio_set_source_attenuation_mode(::VantorContext* handle, int sourceId,
                                                        int attenuationMode, VantorAttenuationFunction direct,
                                                        VantorAttenuationFunction reflection) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // The values pass as const void*, so the function pointers are stored in an array and their
    // addresses are handed over. A null function is thus still a non-null value pointer, and it
    // reaches the engine.
    const vantor::AttenuationFunction functions[2] = {direct, reflection};
    const std::int32_t mode = attenuationMode;
    // The functions come before the mode, so the mode changes only once both are in place. The
    // first refusal ends the loop: if the reflection function fails, the direct one is already set
    // and the mode is unchanged.
    const std::pair<vantor::SourcePropertyCode, const void*> steps[] = {
        {vantor::SourcePropertyCode::DirectAttenuation, &functions[0]},
        {vantor::SourcePropertyCode::ReflectionAttenuation, &functions[1]},
        {vantor::SourcePropertyCode::AttenuationMode, &mode}};
    int result = kSuccess;
    for (const auto& [code, value] : steps) {
      const std::uint32_t bits = static_cast<std::uint32_t>(code);
      result = context.SetSourceProperty(sourceId, &bits, value);
      if (result != kSuccess) break;
    }
    return result;
  });
}

VANTOR_API int vantor_audio_set_listener_position(::VantorContext* handle, const float position[3]) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // The conditional returns the error without calling the engine, so a null position leaves the
    // listener where it was.
    return position == nullptr ? kInvalidArgument : context.SetListenerPosition(position);
  });
}

VANTOR_API int vantor_audio_set_listener_orientation(::VantorContext* handle, const float front[3],
                                                     const float up[3]) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return !vantor::api::AllPresent(front, up) ? kInvalidArgument : context.SetListenerOrientation(front, up);
  });
}

VANTOR_API int vantor_audio_set_listener_pose(::VantorContext* handle, const float position[3],
                                              const float front[3], const float up[3]) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // A null in any of the three vectors refuses the whole pose; no part of it is applied.
    return !vantor::api::AllPresent(position, front, up) ? kInvalidArgument
                                                         : context.SetListenerPose(position, front, up);
  });
}

VANTOR_API int vantor_audio_set_ambisonic_orientation(::VantorContext* handle, const float front[3],
                                                      const float up[3]) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return !vantor::api::AllPresent(front, up) ? kInvalidArgument : context.SetAmbisonicOrientation(front, up);
  });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int vantor_audio_submit_source_buffer(::VantorContext* handle, int sourceId, const float* mono,
                                                 size_t frames) {
  // The operation refuses NULL samples itself, once it has found the source: an unknown id answers first.
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return context.SubmitSourceBuffer(sourceId, mono, frames);
  });
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new bed order's creator thread).
VANTOR_API int vantor_audio_submit_planar_preset_input_buffer(::VantorContext* handle, const float* const* channels,
                                                              size_t frames, int preset, int param,
                                                              VantorBool skipLfe) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // Only the outer array is checked here. The channel pointers, frame count, preset and param go
    // to the engine, whose answer is returned.
    return channels == nullptr ? kInvalidArgument
                               : context.SubmitPlanarPresetInputBuffer(channels, frames, preset, param,
                                                                       vantor::api::IsTrue(skipLfe));
  });
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new bed order's creator thread).
VANTOR_API int vantor_audio_submit_interleaved_ambisonic_buffer(::VantorContext* handle, const float* interleaved,
                                                                int order, int isN3D) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // There is no frame count among the arguments, and isN3D is passed on as an int without going
    // through IsTrue.
    return context.SubmitInterleavedAmbisonicFrames(interleaved, order, isN3D);
  });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int vantor_audio_get_interleaved_binaural_buffer(::VantorContext* handle, float* out, size_t frames,
                                                            VantorBool accumulate) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    if (out == nullptr) return kInvalidArgument;
    // With accumulate the host asks for the result to be added to what out holds; any non-zero
    // byte counts as true.
    return context.GetInterleavedBinauralBuffer(out, frames, vantor::api::IsTrue(accumulate));
  });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int vantor_audio_get_planar_binaural_buffer(::VantorContext* handle, float* const* out, size_t frames,
                                                       VantorBool accumulate) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // out is tested first, because the check on out[0] and out[1] has to read through it. Both
    // ears are required.
    if (out == nullptr || !vantor::api::AllPresent(out[0], out[1])) return kInvalidArgument;
    float* const ears[2] = {out[0], out[1]};
    return context.GetPlanarBinauralBuffer(ears, frames, vantor::api::IsTrue(accumulate));
  });
}

VANTOR_API int vantor_audio_submit_mesh(::VantorContext* handle, const float* vertices, uint32_t vertexCount,
                                        const uint32_t* indices, uint32_t triangleCount, int materialType,
                                        int* outMeshId) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // The arguments are passed on as they are and the engine's code is returned, including its
    // answer to null arrays.
    return context.SubmitMesh(vertices, vertexCount, indices, triangleCount, materialType, outMeshId);
  });
}

VANTOR_API int vantor_audio_submit_mesh_and_material_factor(::VantorContext* handle, const float* vertices,
                                                            uint32_t vertexCount, const uint32_t* indices,
                                                            uint32_t triangleCount, const float absorption[4],
                                                            float scattering, float transmission, int* outMeshId) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return context.SubmitMeshAndMaterialFactor(vertices, vertexCount, indices, triangleCount, absorption, scattering,
                                               transmission, outMeshId);
  });
}

VANTOR_API int vantor_audio_submit_mesh_with_config(::VantorContext* handle, const float* vertices,
                                                    uint32_t vertexCount, const uint32_t* indices,
                                                    uint32_t triangleCount, const VantorMeshConfig* config,
                                                    int* outMeshId) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // Unlike the source functions, which refuse a null config themselves, this one lets null reach
    // the engine through WithEngineRecord.
    return WithEngineRecord(config, [&](const vantor::MeshConfig* record) {
      return context.SubmitMeshWithConfig(vertices, vertexCount, indices, triangleCount, record, outMeshId);
    });
  });
}

VANTOR_API int vantor_audio_remove_mesh(::VantorContext* handle, int meshId) {
  return WithContext(handle, [&](vantor::VantorContext& context) { return context.RemoveMesh(meshId); });
}

VANTOR_API int vantor_audio_set_mesh_enable(::VantorContext* handle, int meshId, VantorBool enable) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    return context.SetMeshEnable(meshId, vantor::api::IsTrue(enable));
  });
}

VANTOR_API int vantor_audio_set_mesh_config(::VantorContext* handle, int meshId, const VantorMeshConfig* config,
                                            uint32_t mask) {
  return WithContext(handle, [&](vantor::VantorContext& context) {
    // As with sources, the full record is read whatever the mask selects, so a partly filled
    // structure must still have its full size.
    return WithEngineRecord(config, [&](const vantor::MeshConfig* record) {
      return context.SetMeshConfig(meshId, record, mask);
    });
  });
}

VANTOR_API int vantor_audio_commit_scene(::VantorContext* handle) {
  return WithContext(handle, [](vantor::VantorContext& context) { return context.CommitScene(); });
}

VANTOR_API int vantor_audio_update_scene(::VantorContext* handle) {
  return WithContext(handle, [](vantor::VantorContext& context) { return context.UpdateScene(); });
}

// Answers kNotSupported without looking at the handle, so even a dead one does not yield
// kNullContext, and the output buffer is left untouched. The functions below that return this code
// behave alike.
VANTOR_API int vantor_audio_get_interleaved_loudspeakers_buffer(::VantorContext*, float*, size_t, VantorBool) {
  return kNotSupported;
}
VANTOR_API int vantor_audio_get_planar_loudspeakers_buffer(::VantorContext*, float* const*, size_t, VantorBool) {
  return kNotSupported;
}
VANTOR_API int vantor_audio_set_loudspeaker_array(::VantorContext*, const float*, size_t) { return kNotSupported; }
VANTOR_API int vantor_audio_set_mapping_matrix(::VantorContext*, const float*, size_t, size_t) {
  return kNotSupported;
}
VANTOR_API int vantor_audio_set_playback_mode(::VantorContext*, int) { return kNotSupported; }
VANTOR_API int vantor_audio_submit_ambisonic_acn_channel_buffer(::VantorContext*, const float*, size_t, int, int) {
  return kNotSupported;
}
VANTOR_API int vantor_audio_submit_ambisonic_channel_buffer(::VantorContext*, const float*, size_t, int, int, int) {
  return kNotSupported;
}
VANTOR_API int vantor_audio_submit_matrix_input_buffer(::VantorContext*, const float* const*, size_t, size_t) {
  return kNotSupported;
}
// This call and the next return kFailure where their neighbours return kNotSupported, so a host
// that tells the two codes apart sees a difference.
VANTOR_API int vantor_audio_set_triangle_mesh(::VantorContext*, const float*, uint32_t, const uint32_t*, uint32_t,
                                              int) {
  return kFailure;
}
VANTOR_API int vantor_audio_set_triangle_mesh_with_constant_absorption_factor(::VantorContext*, const float*,
                                                                              uint32_t, const uint32_t*, uint32_t,
                                                                              float) {
  return kFailure;
}
// The void functions from here on have no effect and read none of their arguments, so a host may
// call them at any time and with any handle value.
VANTOR_API void vantor_audio_bake(::VantorContext*) {}
VANTOR_API void vantor_audio_get_diffuse_sound_mode(::VantorContext*) {}
VANTOR_API void vantor_audio_reset_diffuse_render_count(::VantorContext*) {}
VANTOR_API void vantor_audio_set_cpu_load(::VantorContext*, float) {}
VANTOR_API void vantor_audio_set_diffuse_ir_update_method(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_diffuse_max_depth(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_diffuse_render_interval(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_diffuse_sound_mode(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_diffuse_spp(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_ir_length(::VantorContext*, float) {}
VANTOR_API void vantor_audio_set_specular_max_depth(::VantorContext*, int) {}
VANTOR_API void vantor_audio_set_specular_spp(::VantorContext*, int) {}
VANTOR_API void vantor_audio_sofa_directory(const char*) {}

}  // extern "C"
