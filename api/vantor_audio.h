/*
 * Public C interface of the Nimbo spatial-audio engine (libNimboSpatializerNative).
 *
 * Engine frame: +z front, +x left, +y up; distances in metres. A vector argument is a pointer to three
 * floats (x, y, z) in that frame; a rotation built from a front and an up vector has the columns
 * side (left), up and front.
 *
 * Threads: each function states which thread may call it. "Any thread" functions keep no shared state.
 * "Control thread" functions of one context are called from one thread at a time; "audio thread"
 * functions of one context are called from one thread (the host's audio callback) and never wait,
 * allocate or lock once the context is warmed up. A context is used from creation to destruction;
 * its destruction must not be called while another call on it is still to be made.
 *
 * Handles: a context handle (and a ZelAudioSpatializer handle) is an opaque token. A handle that no
 * create call returned, or whose context was destroyed, answers -1006 and is never dereferenced.
 * No C++ exception leaves the library: an internal failure answers -1 (or NULL for a pointer).
 *
 * Blocks: every submission and binaural read works on one block of the context's frames per buffer;
 * a frame count above it answers -1005 and changes nothing.
 *
 * Result codes (int):
 *      0  success
 *     -1  generic failure (bank full, bus not ready, an exception inside the engine)
 *  -1001  source or processor not found
 *  -1005  invalid argument
 *  -1006  null, unknown or destroyed context
 *  -1007  scene committed before the context was initialised
 *  -1010  not supported in this mode, or an unrecognised mode
 */
#ifndef VANTOR_AUDIO_H
#define VANTOR_AUDIO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VANTOR_BUILDING_LIBRARY)
#    define VANTOR_API __declspec(dllexport)
#  else
#    define VANTOR_API __declspec(dllimport)
#  endif
#else
#  define VANTOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Allocates room for count floats whose first element lies on a 64-byte boundary; the block is not
 * cleared. Returns NULL when the heap refuses or when the byte size of count would overflow.
 * Any thread. Release the block only with vantor_audio_aligned_free. */
VANTOR_API float* vantor_audio_aligned_malloc(size_t count);

/* Releases a block from vantor_audio_aligned_malloc by its aligned address; NULL does nothing.
 * Any thread. */
VANTOR_API void vantor_audio_aligned_free(float* block);

/* ------------------------------------------------------------------------------------------------
 * Rendering contexts, sources, beds and binaural output
 * ------------------------------------------------------------------------------------------------ */

/* Opaque context handle. */
typedef struct VantorContext VantorContext;

/* A distance law: linear gain of a path of the given length, given the source's distance range. It is
 * called on the audio thread (free field) and must not block. */
typedef float (*VantorAttenuationFunction)(float distance, float minDistance, float maxDistance);

/* A source's configuration. Defaults (what vantor_audio_add_source builds): mode 0, front (0, 0, 1),
 * up (0, 1, 0), directivityAlpha 0, directivityOrder 1, size 0.1, useFixedSpread false,
 * fixedSpread 0, gain 1, roomGain 1, doppler false, attenuationMode 2, no functions,
 * minDistance 0.25, maxDistance 250. */
typedef struct VantorSourceConfig {
  uint32_t mode;            /* 0 spatialised; 1 not spatialised (0.71 x gain into both ears) */
  float position[3];
  float front[3];
  float up[3];
  float directivityAlpha;   /* 0 omni, 0.5 cardioid, 1 figure of eight (clamped to 0..1) */
  float directivityOrder;   /* exponent of the pattern */
  float size;               /* metres; sets the angular spread from the distance */
  bool useFixedSpread;
  float fixedSpread;        /* degrees, used while useFixedSpread is true */
  float gain;
  float roomGain;           /* reflections and reverb send (environmental acoustics only) */
  bool doppler;
  int32_t attenuationMode;  /* 0, 1: none on the direct path; 2: default law; 3: the functions below */
  VantorAttenuationFunction directAttenuation;
  VantorAttenuationFunction reflectionAttenuation;
  float minDistance;
  float maxDistance;
} VantorSourceConfig;

/* Mask bits of vantor_audio_set_source_config (the fields each applies). */
enum {
  VANTOR_SOURCE_MODE = 0x1,
  VANTOR_SOURCE_POSITION = 0x2,
  VANTOR_SOURCE_ORIENTATION = 0x4,
  VANTOR_SOURCE_DIRECTIVITY = 0x8,
  VANTOR_SOURCE_SIZE = 0x10,
  VANTOR_SOURCE_FIXED_SPREAD = 0x20,
  VANTOR_SOURCE_GAIN = 0x40,
  VANTOR_SOURCE_ROOM_GAIN = 0x80,
  VANTOR_SOURCE_DOPPLER = 0x100,
  VANTOR_SOURCE_ATTENUATION_MODE = 0x200,
  VANTOR_SOURCE_DIRECT_ATTENUATION = 0x400,
  VANTOR_SOURCE_REFLECTION_ATTENUATION = 0x800,
  VANTOR_SOURCE_MIN_DISTANCE = 0x1000,
  VANTOR_SOURCE_MAX_DISTANCE = 0x2000
};

/* A mesh's configuration (environmental acoustics). transform is a column-major 4x4 matrix. */
typedef struct VantorMeshConfig {
  bool enabled;
  int32_t materialType;     /* material preset 0 to 28, or 29 for the values below */
  float absorption[4];      /* bands 1, 2, 4 and 8 kHz */
  float scattering;
  float transmission;
  float transform[16];
} VantorMeshConfig;

/* Bed presets of vantor_audio_submit_planar_preset_input_buffer. */
enum {
  VANTOR_BED_LOUDSPEAKERS = 0,        /* param: loudspeaker mask, one channel per set bit */
  VANTOR_BED_AMBISONIC = 1,           /* param: order 0 to 7; (order + 1)^2 ACN/SN3D channels */
  VANTOR_BED_AMBISONIC_HEADLOCKED = 2, /* as 1, followed by a head-locked left and right channel */
  VANTOR_BED_FUMA_FIRST_ORDER = 3,    /* param 1: W, X, Y, Z */
  VANTOR_BED_HYBRID_SECOND_ORDER = 4  /* param 2: eight channels, then a head-locked pair */
};

/* --- Life cycle (control thread) --- */

/* Builds a context of mode 0 (free field) or 2 (environmental acoustics: room meshes, early reflections
 * and a late reverb that follows the room),
 * quality 0 to 9 (others act as 9), and stores its handle through out. framesPerBuffer must be 1 to
 * 16384 and sampleRate 1 to 768000. Returns 0; -1005 for a null out or a size out of range;
 * -1010 for any other mode. On failure nothing is built and *out is not written. */
VANTOR_API int vantor_audio_create_context_by_mode(VantorContext** out, int mode, int quality,
                                                   size_t framesPerBuffer, size_t sampleRate);
/* vantor_audio_create_context_by_mode with mode 2. */
VANTOR_API int vantor_audio_create_context(VantorContext** out, int quality, size_t framesPerBuffer,
                                           size_t sampleRate);
/* Builds the rendering graph; call once, before anything else. Returns 0; -1 when already initialised;
 * -1006 for an unknown handle. */
VANTOR_API int vantor_audio_initialize_context(VantorContext* context);
/* Destroys the context and joins its threads. Returns 0; -1006 for an unknown or destroyed handle. */
VANTOR_API int vantor_audio_destroy(VantorContext* context);

/* --- Sources (control thread). Every function: -1006 unknown handle, -1 before initialisation,
 *     -1001 unknown source, -1005 null pointer argument. --- */

/* Adds a source with the default configuration at position; writes its id through outSourceId (may be
 * NULL). unused is not read. async builds its processor on a thread of its own. Returns 0, or -1 when
 * the bank of 1000 sources is full. */
VANTOR_API int vantor_audio_add_source(VantorContext* context, int unused, const float position[3],
                                       int* outSourceId, bool async);
/* The same with the host's front, up and size. */
VANTOR_API int vantor_audio_add_source_with_orientation(VantorContext* context, int unused,
                                                        const float position[3], const float front[3],
                                                        const float up[3], float size, int* outSourceId,
                                                        bool async);
/* Adds a source with a whole configuration; -1005 (nothing created) for attenuation mode 3 without a
 * direct function. */
VANTOR_API int vantor_audio_add_source_with_config(VantorContext* context, const VantorSourceConfig* config,
                                                   int* outSourceId, bool async);
VANTOR_API int vantor_audio_remove_source(VantorContext* context, int sourceId, bool async);
/* Copies the source's stored configuration into *out. */
VANTOR_API int vantor_audio_get_source_config(VantorContext* context, int sourceId, VantorSourceConfig* out);
/* Applies the masked fields (VANTOR_SOURCE_ bits) to the source, then stores the whole record. */
VANTOR_API int vantor_audio_set_source_config(VantorContext* context, int sourceId,
                                              const VantorSourceConfig* config, uint32_t mask);
VANTOR_API int vantor_audio_update_source_mode(VantorContext* context, int sourceId, int mode);
VANTOR_API int vantor_audio_set_source_position(VantorContext* context, int sourceId, const float position[3]);
VANTOR_API int vantor_audio_set_source_size(VantorContext* context, int sourceId, float size);
VANTOR_API int vantor_audio_set_source_gain(VantorContext* context, int sourceId, float gain);
/* Non-zero enable switches the source's Doppler delay on. */
VANTOR_API int vantor_audio_set_doppler_effect(VantorContext* context, int sourceId, int enable);
VANTOR_API int vantor_audio_set_source_range(VantorContext* context, int sourceId, float minDistance,
                                             float maxDistance);
/* Stores both functions, then applies the mode; mode 3 with a NULL direct function answers -1005. */
VANTOR_API int vantor_audio_set_source_attenuation_mode(VantorContext* context, int sourceId,
                                                        int attenuationMode,
                                                        VantorAttenuationFunction direct,
                                                        VantorAttenuationFunction reflection);

/* --- Listener and bed orientation (control thread). 0; -1006; -1 before initialisation;
 *     -1005 for a null vector. --- */

VANTOR_API int vantor_audio_set_listener_position(VantorContext* context, const float position[3]);
VANTOR_API int vantor_audio_set_listener_orientation(VantorContext* context, const float front[3],
                                                     const float up[3]);
VANTOR_API int vantor_audio_set_listener_pose(VantorContext* context, const float position[3],
                                              const float front[3], const float up[3]);
/* Orientation of every ambisonic and loudspeaker bed, applied before the listener's rotation. */
VANTOR_API int vantor_audio_set_ambisonic_orientation(VantorContext* context, const float front[3],
                                                      const float up[3]);

/* --- Inputs and output (audio thread). 0; -1006; -1 before initialisation; -1005 for a null sample
 *     or channel pointer or frames above the frames per buffer. --- */

/* One mono block of a source; -1001 for an unknown source (or one still being built). */
VANTOR_API int vantor_audio_submit_source_buffer(VantorContext* context, int sourceId, const float* mono,
                                                 size_t frames);
/* One planar bed (VANTOR_BED_ presets). Unknown presets add nothing and answer 0. skipLfe keeps a
 * layout's LFE channel out of the head-locked stereo. The first bed of an order other than the
 * context's own starts building that order's bus; its beds are dropped until the bus is ready. */
VANTOR_API int vantor_audio_submit_planar_preset_input_buffer(VantorContext* context,
                                                              const float* const* channels, size_t frames,
                                                              int preset, int param, bool skipLfe);
/* Deprecated: one interleaved ambisonic block of the context's frames per buffer, (order + 1)^2
 * channels per frame in ACN order, N3D when isN3D is non-zero. -1005 for an order outside 0 to 7. */
VANTOR_API int vantor_audio_submit_interleaved_ambisonic_buffer(VantorContext* context,
                                                                const float* interleaved, int order,
                                                                int isN3D);
/* Renders one block and writes (or, with accumulate, adds) frames stereo frames, left then right. */
VANTOR_API int vantor_audio_get_interleaved_binaural_buffer(VantorContext* context, float* out, size_t frames,
                                                            bool accumulate);
/* The same into two channels: out[0] left, out[1] right. */
VANTOR_API int vantor_audio_get_planar_binaural_buffer(VantorContext* context, float* const* out,
                                                       size_t frames, bool accumulate);

/* --- Meshes and scene (environmental acoustics; a free-field context answers -1010). Control thread;
 *     commit and update on the scene-update thread (by default the control thread). ---
 * Vertices are three floats x, y, z per vertex in metres, indices three per triangle, each below
 * vertexCount; both arrays are copied during the call. A submit writes the new mesh id through outMeshId
 * and answers 0; -1005 for null arrays with non-zero counts, an index at or beyond vertexCount, a null
 * outMeshId or record, or (submit_mesh) a material type outside 0 to 28; -1 when 10000 meshes exist.
 * remove, set_mesh_enable and set_mesh_config answer -1005 for an id that names no mesh. Geometry changes
 * (additions, removals, enable, transform) take effect at the next commit; material values at once.
 * update_scene runs the room model: it traces each source's direct path through the committed scene,
 * refits the room around the listener, moves the early reflections and the late reverb with it, and
 * answers -1 once the room's worker has stopped on a failure. Every function answers -1 before
 * initialisation, except commit_scene, which answers -1007. */

VANTOR_API int vantor_audio_submit_mesh(VantorContext* context, const float* vertices, uint32_t vertexCount,
                                        const uint32_t* indices, uint32_t triangleCount, int materialType,
                                        int* outMeshId);
VANTOR_API int vantor_audio_submit_mesh_and_material_factor(VantorContext* context, const float* vertices,
                                                            uint32_t vertexCount, const uint32_t* indices,
                                                            uint32_t triangleCount, const float absorption[4],
                                                            float scattering, float transmission,
                                                            int* outMeshId);
VANTOR_API int vantor_audio_submit_mesh_with_config(VantorContext* context, const float* vertices,
                                                    uint32_t vertexCount, const uint32_t* indices,
                                                    uint32_t triangleCount, const VantorMeshConfig* config,
                                                    int* outMeshId);
VANTOR_API int vantor_audio_remove_mesh(VantorContext* context, int meshId);
VANTOR_API int vantor_audio_set_mesh_enable(VantorContext* context, int meshId, bool enable);
VANTOR_API int vantor_audio_set_mesh_config(VantorContext* context, int meshId, const VantorMeshConfig* config,
                                            uint32_t mask);
VANTOR_API int vantor_audio_commit_scene(VantorContext* context);
VANTOR_API int vantor_audio_update_scene(VantorContext* context);

/* --- Without a context. Any thread; they keep no state. --- */

/* The version numbers through each pointer that is not NULL (0, 8, 2), and the version text: a
 * three-line banner followed by "VERSION: 0.8.2", 174 characters, no final newline. The text is built
 * once; the pointer stays valid and unchanged until the library is unloaded. */
VANTOR_API const char* vantor_get_version(int* major, int* minor, int* patch);

/* Composes a pose given in its parent's frame (local position, front, up) with the parent's pose
 * (world position, front, up) and writes the world position, and the world front and up when those
 * pointers are not NULL. Parallel front and up vectors fall back to the identity rotation. Returns 0;
 * -1005 (nothing written) when an input or worldPosition is NULL. */
VANTOR_API int vantor_audio_get_world_pose(const float* localPosition, const float* localFront,
                                           const float* localUp, const float* parentPosition,
                                           const float* parentFront, const float* parentUp,
                                           float* worldPosition, float* worldFront, float* worldUp);

/* Listener pose in the engine frame from a Unity scene (left-handed: x right, y up, z forward): the
 * listener's orientation relative to the frame that looks from the listener towards the screen; the
 * position written is the origin. Returns 0; -1005 (nothing written) when the listener's front and up
 * or the screen's front and up are parallel, when screen and listener share a position, or when an
 * output pointer is NULL. */
VANTOR_API int vantor_utils_listener_pose_from_unity_scene(
    float screenPositionX, float screenPositionY, float screenPositionZ, float screenFrontX, float screenFrontY,
    float screenFrontZ, float screenUpX, float screenUpY, float screenUpZ, float listenerPositionX,
    float listenerPositionY, float listenerPositionZ, float listenerFrontX, float listenerFrontY,
    float listenerFrontZ, float listenerUpX, float listenerUpY, float listenerUpZ, float* positionX,
    float* positionY, float* positionZ, float* frontX, float* frontY, float* frontZ, float* upX, float* upY,
    float* upZ);

/* Material presets 0 to 28 (bands 1, 2, 4 and 8 kHz). Return 0 for a preset; -1005 otherwise: for 29
 * (custom) and negative types after writing the fallback (absorption 1 in every band, transmission
 * 0.01), for 30 and above and for a NULL out without writing anything. */
VANTOR_API int vantor_audio_get_absorption_factor(int materialType, float out[4]);
VANTOR_API int vantor_audio_get_transmission_factor(int materialType, float* out);
/* Writes 0.1, the scattering of every preset, whatever the type; 0, or -1005 for a NULL out. */
VANTOR_API int vantor_audio_get_scattering_factor(int materialType, float* out);

/* --- Features this engine does not offer. Any thread; they read no argument and touch no context. --- */

/* Answer -1010. */
VANTOR_API int vantor_audio_get_interleaved_loudspeakers_buffer(VantorContext* context, float* out,
                                                                size_t frames, bool accumulate);
VANTOR_API int vantor_audio_get_planar_loudspeakers_buffer(VantorContext* context, float* const* out,
                                                           size_t frames, bool accumulate);
VANTOR_API int vantor_audio_set_loudspeaker_array(VantorContext* context, const float* directions,
                                                  size_t count);
VANTOR_API int vantor_audio_set_mapping_matrix(VantorContext* context, const float* matrix, size_t rows,
                                               size_t columns);
VANTOR_API int vantor_audio_set_playback_mode(VantorContext* context, int mode);
VANTOR_API int vantor_audio_submit_ambisonic_acn_channel_buffer(VantorContext* context, const float* samples,
                                                                size_t frames, int acn, int order);
VANTOR_API int vantor_audio_submit_ambisonic_channel_buffer(VantorContext* context, const float* samples,
                                                            size_t frames, int channel, int order, int isN3D);
VANTOR_API int vantor_audio_submit_matrix_input_buffer(VantorContext* context, const float* const* channels,
                                                       size_t frames, size_t channelCount);
/* Answer -1. */
VANTOR_API int vantor_audio_set_triangle_mesh(VantorContext* context, const float* vertices,
                                              uint32_t vertexCount, const uint32_t* indices,
                                              uint32_t triangleCount, int materialType);
VANTOR_API int vantor_audio_set_triangle_mesh_with_constant_absorption_factor(
    VantorContext* context, const float* vertices, uint32_t vertexCount, const uint32_t* indices,
    uint32_t triangleCount, float absorption);
/* Do nothing. */
VANTOR_API void vantor_audio_bake(VantorContext* context);
VANTOR_API void vantor_audio_get_diffuse_sound_mode(VantorContext* context);
VANTOR_API void vantor_audio_reset_diffuse_render_count(VantorContext* context);
VANTOR_API void vantor_audio_set_cpu_load(VantorContext* context, float load);
VANTOR_API void vantor_audio_set_diffuse_ir_update_method(VantorContext* context, int method);
VANTOR_API void vantor_audio_set_diffuse_max_depth(VantorContext* context, int depth);
VANTOR_API void vantor_audio_set_diffuse_render_interval(VantorContext* context, int interval);
VANTOR_API void vantor_audio_set_diffuse_sound_mode(VantorContext* context, int mode);
VANTOR_API void vantor_audio_set_diffuse_spp(VantorContext* context, int samplesPerPixel);
VANTOR_API void vantor_audio_set_ir_length(VantorContext* context, float seconds);
VANTOR_API void vantor_audio_set_specular_max_depth(VantorContext* context, int depth);
VANTOR_API void vantor_audio_set_specular_spp(VantorContext* context, int samplesPerPixel);
VANTOR_API void vantor_audio_sofa_directory(const char* directory);

/* ------------------------------------------------------------------------------------------------
 * ZelAudioSpatializer interface: the same operations on a handle of its own. Each function has the
 * thread rule and the results of the vantor_audio_ function it forwards to; an unknown or destroyed
 * handle answers -1006.
 * ------------------------------------------------------------------------------------------------ */

typedef struct ZelAudioSpatializerContext ZelAudioSpatializerContext;

/* Control thread. Allocate a handle, store it through out (-1005 for a null out: nothing allocated)
 * and create the context into it. The handle is stored even when creation fails (for example mode 1:
 * -1010); release it with ZelAudioSpatializer_Destroy. */
VANTOR_API int ZelAudioSpatializer_CreateContext(ZelAudioSpatializerContext** out, int quality,
                                                 size_t framesPerBuffer, size_t sampleRate);
VANTOR_API int ZelAudioSpatializer_CreateContextByMode(ZelAudioSpatializerContext** out, int mode, int quality,
                                                       size_t framesPerBuffer, size_t sampleRate);
/* Releases the handle and destroys its context: 0, or -1006 when it held none (the handle is released
 * either way) or is unknown. */
VANTOR_API int ZelAudioSpatializer_Destroy(ZelAudioSpatializerContext* handle);
VANTOR_API int ZelAudioSpatializer_InitializeContext(ZelAudioSpatializerContext* handle);

VANTOR_API int ZelAudioSpatializer_AddSource(ZelAudioSpatializerContext* handle, int unused,
                                             const float position[3], int* outSourceId, bool async);
VANTOR_API int ZelAudioSpatializer_AddSourceWithConfig(ZelAudioSpatializerContext* handle,
                                                       const VantorSourceConfig* config, int* outSourceId,
                                                       bool async);
VANTOR_API int ZelAudioSpatializer_AddSourceWithOrientation(ZelAudioSpatializerContext* handle, int unused,
                                                            const float position[3], const float front[3],
                                                            const float up[3], float size, int* outSourceId,
                                                            bool async);
/* Always removes asynchronously. */
VANTOR_API int ZelAudioSpatializer_RemoveSource(ZelAudioSpatializerContext* handle, int sourceId);
VANTOR_API int ZelAudioSpatializer_GetSourceConfig(ZelAudioSpatializerContext* handle, int sourceId,
                                                   VantorSourceConfig* out);
VANTOR_API int ZelAudioSpatializer_SetSourceConfig(ZelAudioSpatializerContext* handle, int sourceId,
                                                   const VantorSourceConfig* config, uint32_t mask);
VANTOR_API int ZelAudioSpatializer_UpdateSourceMode(ZelAudioSpatializerContext* handle, int sourceId, int mode);
VANTOR_API int ZelAudioSpatializer_SetSourcePosition(ZelAudioSpatializerContext* handle, int sourceId,
                                                     const float position[3]);
VANTOR_API int ZelAudioSpatializer_SetSourceSize(ZelAudioSpatializerContext* handle, int sourceId, float size);
VANTOR_API int ZelAudioSpatializer_SetSourceGain(ZelAudioSpatializerContext* handle, int sourceId, float gain);
VANTOR_API int ZelAudioSpatializer_SetDopplerEffect(ZelAudioSpatializerContext* handle, int sourceId, int enable);
VANTOR_API int ZelAudioSpatializer_SetSourceRange(ZelAudioSpatializerContext* handle, int sourceId,
                                                  float minDistance, float maxDistance);
VANTOR_API int ZelAudioSpatializer_SetSourceAttenuationMode(ZelAudioSpatializerContext* handle, int sourceId,
                                                            int attenuationMode,
                                                            VantorAttenuationFunction direct,
                                                            VantorAttenuationFunction reflection);

VANTOR_API int ZelAudioSpatializer_SetListenerPosition(ZelAudioSpatializerContext* handle,
                                                       const float position[3]);
VANTOR_API int ZelAudioSpatializer_SetListenerOrientation(ZelAudioSpatializerContext* handle,
                                                          const float front[3], const float up[3]);
VANTOR_API int ZelAudioSpatializer_SetListenerPose(ZelAudioSpatializerContext* handle, const float position[3],
                                                   const float front[3], const float up[3]);
VANTOR_API int ZelAudioSpatializer_SetAmbisonicOrientation(ZelAudioSpatializerContext* handle,
                                                           const float front[3], const float up[3]);

VANTOR_API int ZelAudioSpatializer_SubmitSourceBuffer(ZelAudioSpatializerContext* handle, int sourceId,
                                                      const float* mono, size_t frames);
VANTOR_API int ZelAudioSpatializer_SubmitPlanarPresetInputBuffer(ZelAudioSpatializerContext* handle,
                                                                 const float* const* channels, size_t frames,
                                                                 int preset, int param, bool skipLfe);
VANTOR_API int ZelAudioSpatializer_SubmitInterleavedAmbisonicBuffer(ZelAudioSpatializerContext* handle,
                                                                    const float* interleaved, int order,
                                                                    int isN3D);
VANTOR_API int ZelAudioSpatializer_GetInterleavedBinauralBuffer(ZelAudioSpatializerContext* handle, float* out,
                                                                size_t frames, bool accumulate);
VANTOR_API int ZelAudioSpatializer_GetPlanarBinauralBuffer(ZelAudioSpatializerContext* handle,
                                                           float* const* out, size_t frames, bool accumulate);

VANTOR_API int ZelAudioSpatializer_SubmitMesh(ZelAudioSpatializerContext* handle, const float* vertices,
                                              uint32_t vertexCount, const uint32_t* indices,
                                              uint32_t triangleCount, int materialType, int* outMeshId);
VANTOR_API int ZelAudioSpatializer_SubmitMeshAndMaterialFactor(ZelAudioSpatializerContext* handle,
                                                               const float* vertices, uint32_t vertexCount,
                                                               const uint32_t* indices, uint32_t triangleCount,
                                                               const float absorption[4], float scattering,
                                                               float transmission, int* outMeshId);
VANTOR_API int ZelAudioSpatializer_SubmitMeshWithConfig(ZelAudioSpatializerContext* handle, const float* vertices,
                                                        uint32_t vertexCount, const uint32_t* indices,
                                                        uint32_t triangleCount, const VantorMeshConfig* config,
                                                        int* outMeshId);
VANTOR_API int ZelAudioSpatializer_RemoveMesh(ZelAudioSpatializerContext* handle, int meshId);
VANTOR_API int ZelAudioSpatializer_SetMeshEnable(ZelAudioSpatializerContext* handle, int meshId, bool enable);
VANTOR_API int ZelAudioSpatializer_SetMeshConfig(ZelAudioSpatializerContext* handle, int meshId,
                                                 const VantorMeshConfig* config, uint32_t mask);
VANTOR_API int ZelAudioSpatializer_CommitScene(ZelAudioSpatializerContext* handle);
VANTOR_API int ZelAudioSpatializer_UpdateScene(ZelAudioSpatializerContext* handle);

/* Not offered: -1006 for an unknown handle, -1010 otherwise. */
VANTOR_API int ZelAudioSpatializer_GetInterleavedLoudspeakersBuffer(ZelAudioSpatializerContext* handle,
                                                                    float* out, size_t frames, bool accumulate);
VANTOR_API int ZelAudioSpatializer_GetPlanarLoudspeakersBuffer(ZelAudioSpatializerContext* handle,
                                                               float* const* out, size_t frames,
                                                               bool accumulate);
VANTOR_API int ZelAudioSpatializer_SetLoudspeakerArray(ZelAudioSpatializerContext* handle,
                                                       const float* directions, size_t count);
VANTOR_API int ZelAudioSpatializer_SetMappingMatrix(ZelAudioSpatializerContext* handle, const float* matrix,
                                                    size_t rows, size_t columns);
VANTOR_API int ZelAudioSpatializer_SetPlaybackMode(ZelAudioSpatializerContext* handle, int mode);
VANTOR_API int ZelAudioSpatializer_SubmitMatrixInputBuffer(ZelAudioSpatializerContext* handle,
                                                           const float* const* channels, size_t frames,
                                                           size_t channelCount);
VANTOR_API int ZelAudioSpatializer_SubmitAmbisonicChannelBuffer(ZelAudioSpatializerContext* handle,
                                                                const float* samples, size_t frames, int channel,
                                                                int order, int isN3D);

/* Without a handle; any thread. */
VANTOR_API float* ZelAudioSpatializer_AlignedMalloc(size_t count);
VANTOR_API void ZelAudioSpatializer_AlignedFree(float* block);
VANTOR_API int ZelAudioSpatializer_GetAbsorptionFactor(int materialType, float out[4]);
VANTOR_API int ZelAudioSpatializer_GetScatteringFactor(int materialType, float* out);
VANTOR_API int ZelAudioSpatializer_GetTransmissionFactor(int materialType, float* out);
VANTOR_API const char* ZelAudioSpatializer_GetVersion(int* major, int* minor, int* patch);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_AUDIO_H */
