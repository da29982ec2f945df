// The ZelAudioSpatializer interface: every function forwards to the vantor_audio_ function of the same
// name. Its handle names a heap cell that holds the core context handle; the cells are kept in a
// registry of their own, so an unknown or released handle answers -1006 and is never dereferenced.
#include <memory>

#include "api/c_boundary.h"
#include "api/vantor_audio.h"

namespace {

using vantor::api::kInvalidArgument;
using vantor::api::kNotSupported;

using Cell = ::VantorContext*;

// The registry stores addresses of cells, not core handles, and every function below that takes a
// handle goes through it. Because of constinit the build fails unless the registry can be
// initialized at compile time, so it is ready even for a call made from another file's static
// initializer. kMaxHandles bounds it, and kWrapperHandleTag is the tag for this wrapper's handles.
constinit vantor::HandleRegistry<Cell, vantor::api::kWrapperHandleTag, vantor::api::kMaxHandles> cells;

// Resolves the handle to its cell and runs call on the cell's content. The int it returns is
// either the lookup's error or whatever call returned. It is noexcept, so an exception leaving
// WithHandle would end the process and not unwind into a C caller.
template <typename Call>
int WithCell(ZelAudioSpatializerContext* handle, Call&& call) noexcept {
  // The cell is passed by reference, and its content is the core handle that the lambdas below
  // hand to the core. That content can still be null when the create call behind this handle
  // failed, and the wrapper does not test for it.
  return vantor::api::WithHandle(cells, handle, [&](Cell& context) { return call(context); });
}

// Allocates and registers an empty cell, stores its handle and lets create fill the cell.
template <typename Create>
int CreateInCell(ZelAudioSpatializerContext** out, Create&& create) {
  // The allocation below can throw std::bad_alloc, so it belongs inside the Guarded body along
  // with everything that follows it.
  return vantor::api::Guarded([&] {
    // Tested first, so a null out returns before anything is allocated or registered.
    if (out == nullptr) return kInvalidArgument;
    // The unique_ptr owns the cell until registration has succeeded. The cell starts as null and
    // keeps that value until create writes to it.
    auto cell = std::make_unique<Cell>(nullptr);
    // The registry gets only the raw address here. Ownership stays with the unique_ptr, because
    // Register can still refuse.
    const std::uint64_t token = cells.Register(cell.get());
    // Token 0 means that the cell was not registered. Returning here frees it through the
    // unique_ptr and leaves *out as the caller had it.
    if (token == 0) return vantor::api::kFailure;
    // From here on the registered handle is the way back to the cell, so the local owner must let
    // go. Without the release the cell would be freed on return while the registry still pointed
    // to it. Destroy takes the ownership back.
    Cell* content = cell.release();
    *out = vantor::api::HandleOf<ZelAudioSpatializerContext>(token);
    // The result of create is returned as it is, but *out is already set and the cell registered
    // by then. A failed create therefore leaves a live handle with the caller, and its cell is
    // freed only by passing that handle to ZelAudioSpatializer_Destroy.
    return create(content);
  });
}

// Shared answer of the functions this interface declares but does not provide. The handle is still
// looked up first, so a released handle gives -1006 while a live one gives kNotSupported. The core
// is not called in either case.
int NotOffered(ZelAudioSpatializerContext* handle) {
  return WithCell(handle, [](Cell&) { return kNotSupported; });
}

}  // namespace

extern "C" {

VANTOR_API int ZelAudioSpatializer_CreateContext(ZelAudioSpatializerContext** out, int quality,
                                                 size_t framesPerBuffer, size_t sampleRate) {
  // The cell's address serves as the core's output parameter, so the core writes its handle
  // straight into the registered cell. Quality, block length and sample rate are passed on
  // unchecked; the wrapper itself tests only out.
  return CreateInCell(out, [&](Cell* cell) {
    return vantor_audio_create_context(cell, quality, framesPerBuffer, sampleRate);
  });
}

// Works like ZelAudioSpatializer_CreateContext with a mode added. Mode and quality are
// neighbouring ints, so swapping them still compiles; mode comes first here and in the core call.
VANTOR_API int ZelAudioSpatializer_CreateContextByMode(ZelAudioSpatializerContext** out, int mode, int quality,
                                                       size_t framesPerBuffer, size_t sampleRate) {
  return CreateInCell(out, [&](Cell* cell) {
    return vantor_audio_create_context_by_mode(cell, mode, quality, framesPerBuffer, sampleRate);
  });
}

// The lambda runs only for a handle that the registry knows, so a second Destroy of the same
// handle does not reach the core or free the cell again.
VANTOR_API int ZelAudioSpatializer_Destroy(ZelAudioSpatializerContext* handle) {
  return vantor::api::DestroyHandle(cells, handle, [](Cell* content) {
    // Takes back the ownership that CreateInCell released. The core call in the return statement
    // reads *cell before this owner is destroyed, so the cell outlives that read and is freed even
    // if the call throws.
    const std::unique_ptr<Cell> cell(content);
    // The core's result is passed to the caller, but the cell is freed whatever it says, so a
    // failure here cannot be retried through the same handle.
    return vantor_audio_destroy(*cell);
  });
}

// The wrapper keeps no record of whether a context has been initialized, so it enforces no order
// between this call and the others.
VANTOR_API int ZelAudioSpatializer_InitializeContext(ZelAudioSpatializerContext* handle) {
  return WithCell(handle, [](Cell& context) { return vantor_audio_initialize_context(context); });
}

// The argument named unused is still handed to the core. The array length in position[3] is not
// enforced by the language, since the parameter is a plain pointer; the caller must supply three
// floats.
VANTOR_API int ZelAudioSpatializer_AddSource(ZelAudioSpatializerContext* handle, int unused,
                                             const float position[3], int* outSourceId, VantorBool async) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_add_source(context, unused, position, outSourceId, async);
  });
}

VANTOR_API int ZelAudioSpatializer_AddSourceWithConfig(ZelAudioSpatializerContext* handle,
                                                       const VantorSourceConfig* config, int* outSourceId,
                                                       VantorBool async) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_add_source_with_config(context, config, outSourceId, async);
  });
}

// Position, front and up have the same type, so the compiler does not notice a mix-up. Their order
// must stay the same as in the core call.
VANTOR_API int ZelAudioSpatializer_AddSourceWithOrientation(ZelAudioSpatializerContext* handle, int unused,
                                                            const float position[3], const float front[3],
                                                            const float up[3], float size, int* outSourceId,
                                                            VantorBool async) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_add_source_with_orientation(context, unused, position, front, up, size, outSourceId, async);
  });
}

// The wrapper always removes asynchronously.
VANTOR_API int ZelAudioSpatializer_RemoveSource(ZelAudioSpatializerContext* handle, int sourceId) {
  // The add functions take an async argument from the caller; here the literal true stands in its
  // place. A successful result therefore does not tell the caller that the removal has finished.
  return WithCell(handle, [&](Cell& context) { return vantor_audio_remove_source(context, sourceId, true); });
}

VANTOR_API int ZelAudioSpatializer_GetSourceConfig(ZelAudioSpatializerContext* handle, int sourceId,
                                                   VantorSourceConfig* out) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_get_source_config(context, sourceId, out); });
}

// The mask is forwarded without being interpreted, and config is not read here.
VANTOR_API int ZelAudioSpatializer_SetSourceConfig(ZelAudioSpatializerContext* handle, int sourceId,
                                                   const VantorSourceConfig* config, uint32_t mask) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_set_source_config(context, sourceId, config, mask);
  });
}

VANTOR_API int ZelAudioSpatializer_UpdateSourceMode(ZelAudioSpatializerContext* handle, int sourceId, int mode) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_update_source_mode(context, sourceId, mode); });
}

VANTOR_API int ZelAudioSpatializer_SetSourcePosition(ZelAudioSpatializerContext* handle, int sourceId,
                                                     const float position[3]) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_set_source_position(context, sourceId, position);
  });
}

VANTOR_API int ZelAudioSpatializer_SetSourceSize(ZelAudioSpatializerContext* handle, int sourceId, float size) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_source_size(context, sourceId, size); });
}

VANTOR_API int ZelAudioSpatializer_SetSourceGain(ZelAudioSpatializerContext* handle, int sourceId, float gain) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_source_gain(context, sourceId, gain); });
}

VANTOR_API int ZelAudioSpatializer_SetDopplerEffect(ZelAudioSpatializerContext* handle, int sourceId, int enable) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_doppler_effect(context, sourceId, enable); });
}

// The wrapper does not check that minDistance is below maxDistance; both values reach the core as
// given.
VANTOR_API int ZelAudioSpatializer_SetSourceRange(ZelAudioSpatializerContext* handle, int sourceId,
                                                  float minDistance, float maxDistance) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_set_source_range(context, sourceId, minDistance, maxDistance);
  });
}

// The two callbacks share one type, so a swap compiles: direct comes before reflection. They are
// only passed along here, not called.
VANTOR_API int ZelAudioSpatializer_SetSourceAttenuationMode(ZelAudioSpatializerContext* handle, int sourceId,
                                                            int attenuationMode, VantorAttenuationFunction direct,
                                                            VantorAttenuationFunction reflection) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_set_source_attenuation_mode(context, sourceId, attenuationMode, direct, reflection);
  });
}

VANTOR_API int ZelAudioSpatializer_SetListenerPosition(ZelAudioSpatializerContext* handle,
                                                       const float position[3]) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_listener_position(context, position); });
}

VANTOR_API int ZelAudioSpatializer_SetListenerOrientation(ZelAudioSpatializerContext* handle,
                                                          const float front[3], const float up[3]) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_listener_orientation(context, front, up); });
}

// Position and orientation travel in one core call. With the two separate setters, another thread
// can run between the calls.
VANTOR_API int ZelAudioSpatializer_SetListenerPose(ZelAudioSpatializerContext* handle, const float position[3],
                                                   const float front[3], const float up[3]) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_set_listener_pose(context, position, front, up);
  });
}

VANTOR_API int ZelAudioSpatializer_SetAmbisonicOrientation(ZelAudioSpatializerContext* handle,
                                                           const float front[3], const float up[3]) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_ambisonic_orientation(context, front, up); });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int ZelAudioSpatializer_SubmitSourceBuffer(ZelAudioSpatializerContext* handle, int sourceId,
                                                      const float* mono, size_t frames) {
  // The lambda's type is a template parameter of WithCell, so its captures stay on the stack.
  // Wrapping it in std::function could allocate, which this path must not do.
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_source_buffer(context, sourceId, mono, frames);
  });
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new bed order's creator thread).
VANTOR_API int ZelAudioSpatializer_SubmitPlanarPresetInputBuffer(ZelAudioSpatializerContext* handle,
                                                                 const float* const* channels, size_t frames,
                                                                 int preset, int param, VantorBool skipLfe) {
  // No channel count is passed, so the length of the channels array cannot be checked here.
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_planar_preset_input_buffer(context, channels, frames, preset, param, skipLfe);
  });
}

// Audio thread: no allocation, no lock, no wait (apart from starting a new bed order's creator thread).
VANTOR_API int ZelAudioSpatializer_SubmitInterleavedAmbisonicBuffer(ZelAudioSpatializerContext* handle,
                                                                    const float* interleaved, int order,
                                                                    int isN3D) {
  // Unlike the other submit functions this one takes no frame count, so the caller must know the
  // block length the core expects. A full set of order N has (N + 1)² channels, so order 3 means
  // 16 interleaved samples per frame.
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_interleaved_ambisonic_buffer(context, interleaved, order, isN3D);
  });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int ZelAudioSpatializer_GetInterleavedBinauralBuffer(ZelAudioSpatializerContext* handle, float* out,
                                                                size_t frames, VantorBool accumulate) {
  // Two ears are interleaved, so out must hold 2 × frames floats: 1024 for a block of 512 frames.
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_get_interleaved_binaural_buffer(context, out, frames, accumulate);
  });
}

// Audio thread: no allocation, no lock, no wait.
VANTOR_API int ZelAudioSpatializer_GetPlanarBinauralBuffer(ZelAudioSpatializerContext* handle, float* const* out,
                                                           size_t frames, VantorBool accumulate) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_get_planar_binaural_buffer(context, out, frames, accumulate);
  });
}

VANTOR_API int ZelAudioSpatializer_SubmitMesh(ZelAudioSpatializerContext* handle, const float* vertices,
                                              uint32_t vertexCount, const uint32_t* indices,
                                              uint32_t triangleCount, int materialType, int* outMeshId) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_mesh(context, vertices, vertexCount, indices, triangleCount, materialType, outMeshId);
  });
}

// The material is given by numbers here, where ZelAudioSpatializer_SubmitMesh takes a type. The
// shapes match the factor getters at the end: four absorption values, one scattering and one
// transmission value. Scattering precedes transmission, and both are plain floats.
VANTOR_API int ZelAudioSpatializer_SubmitMeshAndMaterialFactor(ZelAudioSpatializerContext* handle,
                                                               const float* vertices, uint32_t vertexCount,
                                                               const uint32_t* indices, uint32_t triangleCount,
                                                               const float absorption[4], float scattering,
                                                               float transmission, int* outMeshId) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_mesh_and_material_factor(context, vertices, vertexCount, indices, triangleCount,
                                                        absorption, scattering, transmission, outMeshId);
  });
}

VANTOR_API int ZelAudioSpatializer_SubmitMeshWithConfig(ZelAudioSpatializerContext* handle, const float* vertices,
                                                        uint32_t vertexCount, const uint32_t* indices,
                                                        uint32_t triangleCount, const VantorMeshConfig* config,
                                                        int* outMeshId) {
  return WithCell(handle, [&](Cell& context) {
    return vantor_audio_submit_mesh_with_config(context, vertices, vertexCount, indices, triangleCount, config,
                                                outMeshId);
  });
}

VANTOR_API int ZelAudioSpatializer_RemoveMesh(ZelAudioSpatializerContext* handle, int meshId) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_remove_mesh(context, meshId); });
}

VANTOR_API int ZelAudioSpatializer_SetMeshEnable(ZelAudioSpatializerContext* handle, int meshId, VantorBool enable) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_mesh_enable(context, meshId, enable); });
}

VANTOR_API int ZelAudioSpatializer_SetMeshConfig(ZelAudioSpatializerContext* handle, int meshId,
                                                 const VantorMeshConfig* config, uint32_t mask) {
  return WithCell(handle, [&](Cell& context) { return vantor_audio_set_mesh_config(context, meshId, config, mask); });
}

// None of the mesh functions above calls this on its own, so the caller decides when to commit.
VANTOR_API int ZelAudioSpatializer_CommitScene(ZelAudioSpatializerContext* handle) {
  return WithCell(handle, [](Cell& context) { return vantor_audio_commit_scene(context); });
}

VANTOR_API int ZelAudioSpatializer_UpdateScene(ZelAudioSpatializerContext* handle) {
  return WithCell(handle, [](Cell& context) { return vantor_audio_update_scene(context); });
}

// The buffer parameters are unnamed because they are ignored. The output buffer is not written,
// not even with silence, so a caller must look at the result before using it.
VANTOR_API int ZelAudioSpatializer_GetInterleavedLoudspeakersBuffer(ZelAudioSpatializerContext* handle, float*,
                                                                    size_t, VantorBool) {
  return NotOffered(handle);
}

VANTOR_API int ZelAudioSpatializer_GetPlanarLoudspeakersBuffer(ZelAudioSpatializerContext* handle, float* const*,
                                                               size_t, VantorBool) {
  return NotOffered(handle);
}

VANTOR_API int ZelAudioSpatializer_SetLoudspeakerArray(ZelAudioSpatializerContext* handle, const float*, size_t) {
  return NotOffered(handle);
}

VANTOR_API int ZelAudioSpatializer_SetMappingMatrix(ZelAudioSpatializerContext* handle, const float*, size_t,
                                                    size_t) {
  return NotOffered(handle);
}

// Nothing is stored, so a caller that ignores the result sees no change in playback.
VANTOR_API int ZelAudioSpatializer_SetPlaybackMode(ZelAudioSpatializerContext* handle, int) {
  return NotOffered(handle);
}

VANTOR_API int ZelAudioSpatializer_SubmitMatrixInputBuffer(ZelAudioSpatializerContext* handle, const float* const*,
                                                           size_t, size_t) {
  return NotOffered(handle);
}

VANTOR_API int ZelAudioSpatializer_SubmitAmbisonicChannelBuffer(ZelAudioSpatializerContext* handle, const float*,
                                                                size_t, int, int, int) {
  return NotOffered(handle);
}

// Needs no context, so it works before the first create and after the last destroy. Give the block
// back through ZelAudioSpatializer_AlignedFree, not through free or delete.
VANTOR_API float* ZelAudioSpatializer_AlignedMalloc(size_t count) { return vantor_audio_aligned_malloc(count); }

VANTOR_API void ZelAudioSpatializer_AlignedFree(float* block) { vantor_audio_aligned_free(block); }

// The factor getters take no handle, so they skip the registry and can be used before a context
// exists. Here out must have room for four floats; the other two write through a pointer to a
// single one.
VANTOR_API int ZelAudioSpatializer_GetAbsorptionFactor(int materialType, float out[4]) {
  return vantor_audio_get_absorption_factor(materialType, out);
}

VANTOR_API int ZelAudioSpatializer_GetScatteringFactor(int materialType, float* out) {
  return vantor_audio_get_scattering_factor(materialType, out);
}

VANTOR_API int ZelAudioSpatializer_GetTransmissionFactor(int materialType, float* out) {
  return vantor_audio_get_transmission_factor(materialType, out);
}

// The core function behind this one is vantor_get_version, without the audio part that the other
// forwarded names carry.
VANTOR_API const char* ZelAudioSpatializer_GetVersion(int* major, int* minor, int* patch) {
  return vantor_get_version(major, minor, patch);
}

}  // extern "C"
