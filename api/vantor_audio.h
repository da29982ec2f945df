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
 * allocate or lock once the context is warmed up (below). A context is used from creation to
 * destruction; its destruction must not be called while another call on it is still to be made, nor
 * from inside a host function that the engine calls (an attenuation function): that call answers
 * VANTOR_FAILURE and destroys nothing.
 *
 * Threads the library starts. Free field: none that lasts; an add or remove with async true runs on a
 * creator thread of its own that ends with its build or release (a later add or remove joins it, and in
 * environmental acoustics vantor_audio_update_scene too), and the first bed of an ambisonic order other
 * than the context's builds that order's bus on a thread of its own that ends once the bus is built.
 * Environmental acoustics adds, per context, one room worker (from the first vantor_audio_update_scene
 * to destruction), and for the whole process the pool Embree builds the scene's acceleration structures
 * with: at most VANTOR_EMBREE_BUILD_THREADS threads including the one that calls
 * vantor_audio_commit_scene, so VANTOR_EMBREE_BUILD_THREADS - 1 pool threads (fewer on a machine with
 * fewer hardware threads), started by the first commit that needs them and kept until the process ends,
 * however many contexts come and go. With Debian's Embree the pool is Intel TBB's: the library sets TBB's
 * process-wide parallelism to VANTOR_EMBREE_BUILD_THREADS when it initialises its first environmental-
 * acoustics context and keeps it so, which also bounds a host's own TBB work in the same process. Two
 * contexts of mode 2, after a commit and an update each: 2 workers and at most 3 pool threads.
 *
 * The scene-update thread: vantor_audio_commit_scene and vantor_audio_update_scene may be called from a
 * thread of their own (one at a time), at the same time as the control thread's source, listener and
 * mesh functions: a source function may wait for a running update's step over the sources (a fraction
 * of a millisecond for a few sources), and a mesh change lands whole in the commit before or after it.
 * Without such a thread, call them from the control thread.
 *
 * Units: positions, sizes and distances (minDistance, maxDistance, size, the vertices of a mesh) in
 * metres; fixedSpread in degrees; gain and roomGain are linear amplitude factors on the source's signal
 * (1 leaves it as it is, 0.5 is about -6 dB; gain scales every path, roomGain in addition the
 * reflections and the late reverb's send); an attenuation function returns such a factor; absorption,
 * scattering and transmission are fractions of energy (VantorMeshConfig); frequencies in Hz.
 *
 * Handles: a context handle (and a ZelAudioSpatializer handle) is an opaque token. A handle that no
 * create call of the same interface returned, or whose context was destroyed, answers
 * VANTOR_NULL_CONTEXT and is never dereferenced; a handle of one interface passed to the other is such
 * a handle. Each interface holds at most VANTOR_MAX_CONTEXTS live handles at once (a ZelAudioSpatializer
 * handle counts once there and, while it holds a context, once among the core contexts too); a create
 * call beyond that answers VANTOR_FAILURE. No C++ exception leaves the library: an internal failure
 * (memory exhausted, a thread that cannot start) answers VANTOR_FAILURE (or NULL for a pointer).
 *
 * Truth values (VantorBool): one byte, C's bool; the library reads the byte itself, so any non-zero
 * byte counts as true, and every record it writes back holds 0 or 1.
 *
 * Quality (the quality argument of the create functions) picks the ambisonic order of the context's
 * main bus and, for environmental acoustics, the room model's effort. It is not monotonic in order:
 * 0, 1 and 2 are a coarse low, medium and high scale, 3 to 9 step the order from 1 to 7. Any other
 * value, negative ones included, acts as 9.
 *
 *   quality  order  first-order  rays per  history   paths kept   (the last four: environmental
 *                   room reverb  pass      (passes)  per source    acoustics only)
 *      0       1        no          250      200         100
 *      1       3        yes        1000       50        1000
 *      2       5        yes        2000       25        2000
 *      3       1        no          250      200         100
 *      4       2        no          250      200         100
 *      5       3        yes        1000       50        1000
 *      6       4        yes        1000       50        1000
 *      7       5        yes        2000       25        2000
 *      8       6        yes        2000       25        2000
 *      9       7        yes        2000       25        2000
 *
 * "First-order room reverb": the six wall reflections are rendered at first order, partly through a
 * first-order reverb, instead of in the main bus. Each pass traces one ray per direction from the
 * listener, bouncing once; the fitted room is the average of the last "history" passes; "paths kept" is
 * the most propagation paths (direct and reflected) rendered per source. Higher orders sound sharper and
 * cost more: the decoder's work grows with (order + 1)^2.
 *
 * Settling: no call tells whether the room fit has settled, but its pace is fixed. A worker pass starts
 * once a vantor_audio_update_scene has asked for one since the previous pass, and no sooner than 20 ms
 * after the previous pass started; a new room (the first, or another one the listener walks into) is
 * taken up over the "history" passes, so it settles after about history x max(20 ms, the host's update
 * interval). Measured (an 8 m x 3 m x 7 m box
 * of one preset, the listener off centre, updates every 16.7 ms; the fitted size within 1 % of the box,
 * within 5 % in brackets): qualities 0, 3 and 4 (200 passes): 4.2 s (4.0 s); 1, 5 and 6 (50 passes):
 * 1.0 s (0.95 s); 2, 7, 8 and 9 (25 passes): 0.5 s (0.5 s). With updates every 33 ms: 6.9 s, 1.6 s and
 * 0.8 s. Until then the reflections and the late reverb move from the old room towards the new one.
 *
 * Sample rates: any rate from 1 to 768000 Hz. The built-in HRIR sets (measured at 48000 Hz) are
 * resampled to the context's rate whenever a bus is built: the main bus at initialisation, a bed
 * order's bus on its own thread.
 *
 * Blocks: every context works in blocks of its frames per buffer (framesPerBuffer at creation). A
 * submission or binaural read with exactly that many frames is the normal case. A shorter one is
 * zero-padded to a whole block: it is a block of its own, not part of one, so two half-length calls
 * make two blocks. More frames than a block answer VANTOR_INVALID_ARGUMENT and change nothing; a submission
 * of 0 frames answers VANTOR_SUCCESS and adds nothing. A block begins with the first submission after
 * the previous binaural read and ends with the next binaural read, which renders the whole block and
 * hands back its first frames frames.
 *
 * Submission: a source's or bed's samples are read and copied during the call; the host may reuse its
 * buffer at once. Two submissions of the same source (or two beds) within one block add up. A source
 * with no submission in a block adds nothing new, but what it already put into the renderer (the HRIR
 * and reverb tails, a Doppler delay's content) keeps ringing out in the following blocks.
 *
 * Source ids: small non-negative integers below 1000, unique among a context's live sources. Free ids
 * wait in a queue (at first 0, 1, 2, ... in order) and a removed source's id joins its back, so it is
 * handed out again only after every id that was free before it: a late submission for a removed source
 * does not reach the next source added. With async true, add returns at once with the new id while
 * the source's processor is built on a thread of its own: until it is published, every function on that
 * id answers VANTOR_SOURCE_NOT_FOUND (remove included). A host knows the source is ready when
 * vantor_audio_get_source_config on it answers VANTOR_SUCCESS. Should the build fail (memory, a thread
 * that cannot start), the source never becomes ready: every call on it answers VANTOR_SOURCE_NOT_FOUND
 * except remove, which frees its id and answers VANTOR_SUCCESS; the next add frees such an id by itself,
 * and from then on remove answers VANTOR_SOURCE_NOT_FOUND too.
 *
 * Warmed up: the audio-thread functions of a context allocate nothing, take no lock and never wait once
 * (1) one block with every kind of submission the host makes and a binaural read has run, and (2) the
 * bus of every bed order other than the context's own has been built. Before that: the first bed of a
 * new order starts the thread that builds its bus (a thread start, which allocates); in environmental
 * acoustics a source's renderer grows when it first gets more paths to render than it had; and a
 * thread's first call into the library may allocate that thread's small per-thread record (where the
 * platform builds thread-local storage lazily: a library loaded with dlopen, or a MinGW build). Sources
 * added, moved or changed on the control thread keep a warmed-up audio thread clean: everything they
 * need is built on the control thread (or the creator thread of an async add).
 *
 * Result codes (int), as named below: every function answers one of them (a few return a pointer or
 * nothing). Beside each function: which of them it can answer besides VANTOR_SUCCESS.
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

/* Result codes. */
#define VANTOR_SUCCESS 0
/* Generic failure: the source bank (1000 sources) or the mesh store is full, the context is not
 * initialised (or initialised twice), a destruction from inside a host function, too many contexts, or
 * a failure inside the engine (memory exhausted, a thread that cannot start, an exception thrown by a
 * host function). */
#define VANTOR_FAILURE (-1)
/* No source of that id, or its asynchronous build has not been published yet. */
#define VANTOR_SOURCE_NOT_FOUND (-1001)
/* An argument the function refuses: a NULL pointer, a frame count above the block, a value out of
 * range, a position or direction that is not finite. */
#define VANTOR_INVALID_ARGUMENT (-1005)
/* A NULL, unknown or destroyed handle, or a handle of the other interface. */
#define VANTOR_NULL_CONTEXT (-1006)
/* vantor_audio_commit_scene before the context was initialised. */
#define VANTOR_SCENE_NOT_READY (-1007)
/* Not supported in this mode, not offered by this engine, or an unrecognised mode at creation. */
#define VANTOR_NOT_SUPPORTED (-1010)

/* Rendering modes of vantor_audio_create_context_by_mode. */
#define VANTOR_MODE_FREE_FIELD 0
#define VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS 2

/* The most live handles each interface holds at once. */
#define VANTOR_MAX_CONTEXTS 4096

/* One byte of truth: 0 false, any other byte true (see the file's head). The library itself reads the
 * byte as a byte, whatever a host's language stores for true. */
#if defined(VANTOR_BUILDING_LIBRARY) && defined(__cplusplus)
typedef unsigned char VantorBool;
#else
typedef bool VantorBool;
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
 * called inside the source's submission on the audio thread (free field) or inside
 * vantor_audio_update_scene (environmental acoustics); it must not block, and must not destroy the
 * context that calls it (that destruction answers VANTOR_FAILURE). It may call its context's other
 * functions, which never wait for the call that runs the law: a vantor_audio_update_scene from inside
 * the update running the law answers VANTOR_SUCCESS at once and updates nothing (the running update
 * goes on). In free field such calls come from the audio thread and count as the control thread's. */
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
  VantorBool useFixedSpread;
  float fixedSpread;        /* degrees, used while useFixedSpread is true */
  float gain;
  float roomGain;           /* reflections and reverb send (environmental acoustics only) */
  VantorBool doppler;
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

/* A mesh's configuration (environmental acoustics).
 *
 * A mesh has one material, shared by all its triangles: give surfaces of different materials meshes of
 * their own. The material is three kinds of energy fraction, each in [0, 1]:
 *   absorption[b]  the part of the energy arriving at the surface that a reflection takes away, in the
 *                  band b: bands centred at 1000, 2000, 4000 and 8000 Hz, in this order. A reflection
 *                  keeps 1 - absorption: 0 reflects everything, 1 nothing.
 *   scattering     the part of the reflected energy that leaves diffusely instead of mirror-like, for
 *                  all bands. The late reverb is fed by what the walls scatter, so walls that scatter
 *                  little (the presets' 0.1) make a room that hardly rings; furnished rooms scatter
 *                  0.5 to 0.9.
 *   transmission   the part of the energy that passes through the surface, for all bands. A source's
 *                  direct path keeps (1 - scattering) x transmission of its energy at each surface it
 *                  crosses, so a wall of transmission 0 (most presets) silences a source behind it
 *                  except for its reflections.
 * A value outside [0, 1] is held to the nearer end (scattering 3 acts as 1, absorption -0.2 as 0), so a
 * surface can never add energy; a NaN counts as the value that carries nothing on: absorption 1,
 * scattering 0, transmission 0. Nothing is refused: the function answers as for values in range.
 *
 * materialType 0 to 28 takes a preset's three values (the table below) and ignores the record's own;
 * 29 takes the record's absorption, scattering and transmission. transform is a column-major 4x4
 * affine matrix from the mesh's coordinates to the engine frame (elements 12, 13, 14 the translation);
 * the identity keeps the vertices where they are. */
typedef struct VantorMeshConfig {
  VantorBool enabled;       /* the mesh takes part in ray tracing (from the next commit) */
  int32_t materialType;     /* material preset 0 to 28, or 29 for the values below */
  float absorption[4];      /* bands 1, 2, 4 and 8 kHz; energy fractions */
  float scattering;         /* energy fraction */
  float transmission;       /* energy fraction */
  float transform[16];
} VantorMeshConfig;

/* Mask bits of vantor_audio_set_mesh_config (the submit functions apply them all). A bit that is not set,
 * or a material bit without VANTOR_MESH_MATERIAL, changes nothing, and the call still answers
 * VANTOR_SUCCESS: set scattering with VANTOR_MESH_MATERIAL | VANTOR_MESH_SCATTERING. Material values act
 * on the next ray at once; VANTOR_MESH_ENABLED and VANTOR_MESH_TRANSFORM take effect at the next
 * vantor_audio_commit_scene. Other bits are ignored. */
enum {
  VANTOR_MESH_ENABLED = 0x1,       /* enabled */
  VANTOR_MESH_MATERIAL = 0x2,      /* lets the next three bits through; alone it does nothing */
  VANTOR_MESH_ABSORPTION = 0x4,    /* with VANTOR_MESH_MATERIAL: the four absorptions of materialType */
  VANTOR_MESH_SCATTERING = 0x8,    /* with VANTOR_MESH_MATERIAL: the scattering of materialType */
  VANTOR_MESH_TRANSMISSION = 0x10, /* with VANTOR_MESH_MATERIAL: the transmission of materialType */
  VANTOR_MESH_TRANSFORM = 0x20,    /* transform */
  VANTOR_MESH_ALL = 0x3F
};

/* Material presets (materialType 0 to 28; vantor_audio_get_absorption_factor and its siblings answer
 * the exact values). The names say what kind of surface absorbs this way; they are a guide chosen from
 * each preset's curve, not a measurement of that material. Presets 11, 12, 15 and 22 let sound through.
 *
 *   type  name           absorption: 1 kHz  2 kHz  4 kHz  8 kHz  scattering  transmission
 *      0  acoustic-tile              0.512  0.639  0.660  0.501         0.1           0.0
 *      1  brick                      0.025  0.028  0.051  0.070         0.1           0.0
 *      2  concrete                   0.024  0.017  0.022  0.030         0.1           0.0
 *      3  carpet-thin                0.012  0.095  0.417  0.649         0.1           0.0
 *      4  carpet                     0.022  0.141  0.474  0.629         0.1           0.0
 *      5  carpet-thick               0.089  0.470  0.706  0.730         0.1           0.0
 *      6  marble                     0.010  0.010  0.017  0.020         0.1           0.0
 *      7  glazed-tile                0.010  0.017  0.020  0.020         0.1           0.0
 *      8  plaster                    0.011  0.036  0.078  0.100         0.1           0.0
 *      9  gravel                     0.365  0.348  0.329  0.211         0.1           0.0
 *     10  wood-floor                 0.097  0.060  0.082  0.080         0.1           0.0
 *     11  curtain                    0.314  0.454  0.690  0.601         0.1           0.2
 *     12  heavy-curtain              0.482  0.496  0.421  0.310         0.1           0.2
 *     13  wood-panel                 0.344  0.199  0.081  0.077         0.1           0.0
 *     14  heavy-glass                0.173  0.050  0.025  0.020         0.1           0.0
 *     15  foliage                    0.119  0.493  0.868  0.990         0.1           0.4
 *     16  upholstery                 0.271  0.627  0.745  0.800         0.1           0.0
 *     17  plywood                    0.279  0.072  0.066  0.090         0.1           0.0
 *     18  metal                      0.024  0.021  0.039  0.050         0.1           0.0
 *     19  window-glass               0.118  0.075  0.049  0.040         0.1           0.0
 *     20  fabric-panel               0.156  0.365  0.583  0.600         0.1           0.0
 *     21  open-air                   1.000  1.000  1.000  1.000         0.1           0.0
 *     22  foam                       0.468  0.845  0.949  0.950         0.1           0.2
 *     23  wood-door                  0.207  0.160  0.074  0.020         0.1           0.0
 *     24  stone                      0.029  0.028  0.022  0.030         0.1           0.0
 *     25  thin-panel                 0.408  0.142  0.083  0.060         0.1           0.0
 *     26  wood                       0.187  0.105  0.059  0.050         0.1           0.0
 *     27  parquet                    0.148  0.101  0.065  0.070         0.1           0.0
 *     28  linoleum                   0.040  0.059  0.062  0.070         0.1           0.0
 */

/* Threads a build of the scene's acceleration structures uses at most, the committing thread included
 * (see "Threads the library starts" at the head of this file). */
#define VANTOR_EMBREE_BUILD_THREADS 4

/* Bed presets of vantor_audio_submit_planar_preset_input_buffer. */
enum {
  VANTOR_BED_LOUDSPEAKERS = 0,        /* param: loudspeaker mask, one channel per set bit */
  VANTOR_BED_AMBISONIC = 1,           /* param: order 0 to 7; (order + 1)^2 ACN/SN3D channels */
  VANTOR_BED_AMBISONIC_HEADLOCKED = 2, /* as 1, followed by a head-locked left and right channel */
  VANTOR_BED_FUMA_FIRST_ORDER = 3,    /* param 1: W, X, Y, Z */
  VANTOR_BED_HYBRID_SECOND_ORDER = 4  /* param 2: eight channels, then a head-locked pair */
};

/* --- Life cycle (control thread) --- */

/* Builds a context of mode VANTOR_MODE_FREE_FIELD (direct sound only) or
 * VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS (room meshes, early reflections and a late reverb that follows the
 * room) at a quality (the table at the head of this file), and stores its handle through out. The
 * context is not initialised yet. framesPerBuffer (the block) must be 1 to 16384 and sampleRate 1 to
 * 768000 Hz.
 * VANTOR_INVALID_ARGUMENT: a NULL out, or a block or rate out of range. VANTOR_NOT_SUPPORTED: any other
 * mode. VANTOR_FAILURE: VANTOR_MAX_CONTEXTS contexts are live, or building failed. On failure nothing is
 * built and *out is not written. */
VANTOR_API int vantor_audio_create_context_by_mode(VantorContext** out, int mode, int quality,
                                                   size_t framesPerBuffer, size_t sampleRate);
/* vantor_audio_create_context_by_mode with VANTOR_MODE_ENVIRONMENTAL_ACOUSTICS. */
VANTOR_API int vantor_audio_create_context(VantorContext** out, int quality, size_t framesPerBuffer,
                                           size_t sampleRate);
/* Builds the rendering graph (buses, source bank, and in environmental acoustics the scene and the room
 * model); call once, before anything else. VANTOR_FAILURE: already initialised, or building failed (the
 * context then refuses everything and may be initialised again). VANTOR_NULL_CONTEXT. */
VANTOR_API int vantor_audio_initialize_context(VantorContext* context);
/* Destroys the context and joins its threads; the handle is dead afterwards. VANTOR_NULL_CONTEXT: an
 * unknown or destroyed handle. VANTOR_FAILURE: called from inside a host function that a call on this
 * same context is running (nothing is destroyed). */
VANTOR_API int vantor_audio_destroy(VantorContext* context);

/* --- Sources (control thread). Every function can answer: VANTOR_NULL_CONTEXT; VANTOR_FAILURE before
 *     initialisation (in environmental acoustics only the adds: there the functions on a source id answer
 *     VANTOR_SOURCE_NOT_FOUND, as no source exists yet); VANTOR_SOURCE_NOT_FOUND for an id of no live
 *     source or of one whose asynchronous build is not published yet (see "Source ids" at the head of
 *     this file); VANTOR_INVALID_ARGUMENT for a NULL pointer argument.
 *     Values: a position, front or up that is not finite, and a front of no length, are refused with
 *     VANTOR_INVALID_ARGUMENT (nothing changed). The rest are stored as given (get_source_config reads
 *     them back) and heard within their range: an up along the front (or of no length) as the world axis
 *     least along the front, so the source still faces its front; a size below 0 as 0 (a point); a
 *     minDistance below 0 as 0 and a maxDistance below minDistance as minDistance, so the laws always get
 *     an ordered range, whichever end the host set first. --- */

/* Adds a source with the default configuration at position and writes its id through outSourceId (may
 * be NULL). unused is not read. With async the source's processor is built on a thread of its own.
 * VANTOR_FAILURE: the bank of 1000 sources is full, or the build (or its thread) failed.
 * VANTOR_INVALID_ARGUMENT: a position that is not finite. */
VANTOR_API int vantor_audio_add_source(VantorContext* context, int unused, const float position[3],
                                       int* outSourceId, VantorBool async);
/* The same with the host's front, up and size (VANTOR_INVALID_ARGUMENT for a front or up that is not
 * finite, or a front of no length). */
VANTOR_API int vantor_audio_add_source_with_orientation(VantorContext* context, int unused,
                                                        const float position[3], const float front[3],
                                                        const float up[3], float size, int* outSourceId,
                                                        VantorBool async);
/* Adds a source with a whole configuration. VANTOR_INVALID_ARGUMENT (nothing created): a pose that is
 * not finite, a front of no length, or attenuation mode 3 without a direct function. */
VANTOR_API int vantor_audio_add_source_with_config(VantorContext* context, const VantorSourceConfig* config,
                                                   int* outSourceId, VantorBool async);
/* Removes the source; with async its processor is released on a thread of its own. The id is free for a
 * later add (after the ids freed before it). */
VANTOR_API int vantor_audio_remove_source(VantorContext* context, int sourceId, VantorBool async);
/* Copies the source's stored configuration into *out (truth values 0 or 1); *out is not written on
 * failure. */
VANTOR_API int vantor_audio_get_source_config(VantorContext* context, int sourceId, VantorSourceConfig* out);
/* Applies the masked fields (VANTOR_SOURCE_ bits) to the live source in this order: pose (position or
 * orientation: both rebuild it from position, front and up), size, directivity, gain, room gain,
 * attenuation mode (taking the record's functions where their bits are set), minimum and maximum
 * distance; then stores the whole record as the source's configuration (mode, fixed spread and Doppler
 * take effect from it). A refusal can leave part of the change behind:
 * VANTOR_INVALID_ARGUMENT with nothing changed: the pose is masked and not finite.
 * VANTOR_INVALID_ARGUMENT after a partial change: attenuation mode 3 with VANTOR_SOURCE_DIRECT_ATTENUATION
 *   set and a NULL direct function; the fields before it in the order above are applied, the rest are
 *   not and the record is not stored (vantor_audio_get_source_config still answers the old one).
 * VANTOR_SOURCE_NOT_FOUND after a partial change: a source whose asynchronous build is not published
 *   yet; the masked fields reach the live source (and hold once it is published), the record is not
 *   stored. */
VANTOR_API int vantor_audio_set_source_config(VantorContext* context, int sourceId,
                                              const VantorSourceConfig* config, uint32_t mask);
/* 0 spatialised; 1 not spatialised (mixed into both ears at 0.71 x gain). Any other value is stored and
 * the source renders nothing. */
VANTOR_API int vantor_audio_update_source_mode(VantorContext* context, int sourceId, int mode);
/* VANTOR_INVALID_ARGUMENT (nothing changed): a position that is not finite. */
VANTOR_API int vantor_audio_set_source_position(VantorContext* context, int sourceId, const float position[3]);
VANTOR_API int vantor_audio_set_source_size(VantorContext* context, int sourceId, float size);
VANTOR_API int vantor_audio_set_source_gain(VantorContext* context, int sourceId, float gain);
/* Non-zero enable switches the source's Doppler delay on. */
VANTOR_API int vantor_audio_set_doppler_effect(VantorContext* context, int sourceId, int enable);
/* Sets the minimum, then (only when that succeeded) the maximum distance; a range out of order is
 * heard in order (above). */
VANTOR_API int vantor_audio_set_source_range(VantorContext* context, int sourceId, float minDistance,
                                             float maxDistance);
/* Stores both functions, then applies the mode; mode 3 with a NULL direct function answers
 * VANTOR_INVALID_ARGUMENT (the stored record keeps the functions and the mode, while the source goes on
 * with the laws it had). */
VANTOR_API int vantor_audio_set_source_attenuation_mode(VantorContext* context, int sourceId,
                                                        int attenuationMode,
                                                        VantorAttenuationFunction direct,
                                                        VantorAttenuationFunction reflection);

/* --- Listener and bed orientation (control thread). VANTOR_NULL_CONTEXT; VANTOR_FAILURE before
 *     initialisation (not the bed orientation, below); VANTOR_INVALID_ARGUMENT (nothing changed) for a NULL vector or one that is not
 *     finite. --- */

VANTOR_API int vantor_audio_set_listener_position(VantorContext* context, const float position[3]);
VANTOR_API int vantor_audio_set_listener_orientation(VantorContext* context, const float front[3],
                                                     const float up[3]);
VANTOR_API int vantor_audio_set_listener_pose(VantorContext* context, const float position[3],
                                              const float front[3], const float up[3]);
/* Orientation of every ambisonic and loudspeaker bed, applied before the listener's rotation. Also
 * before initialisation: it answers VANTOR_SUCCESS and the orientation holds once initialised. */
VANTOR_API int vantor_audio_set_ambisonic_orientation(VantorContext* context, const float front[3],
                                                      const float up[3]);

/* --- Inputs and output (audio thread; "Blocks" and "Submission" at the head of this file). Every
 *     function can answer: VANTOR_NULL_CONTEXT; VANTOR_FAILURE before initialisation;
 *     VANTOR_INVALID_ARGUMENT for a NULL sample or channel pointer or more frames than a block. --- */

/* One mono block of a source. VANTOR_SOURCE_NOT_FOUND: no such source, or one still being built; this
 * answer comes first, before the samples and the frame count are looked at (and in environmental
 * acoustics before initialisation too). */
VANTOR_API int vantor_audio_submit_source_buffer(VantorContext* context, int sourceId, const float* mono,
                                                 size_t frames);
/* One planar bed (VANTOR_BED_ presets). VANTOR_INVALID_ARGUMENT (nothing added): an ambisonic order
 * outside 0 to 7 (presets 1 and 2), param other than 1 (preset 3), a preset-4 set into a first-order bus
 * (param 1, or a negative param on a context of order 1), or a NULL among the channels the preset
 * reads. Preset 4 goes into the bus of order param (2 to 7; only param 2 reads the head-locked pair),
 * a negative param into the main bus; param 0 or above 7 adds nothing and answers VANTOR_SUCCESS. A loudspeaker mask that is not one of the supported layouts, an unknown
 * preset and an order-0 bed add nothing and answer VANTOR_SUCCESS. skipLfe keeps a layout's LFE channel
 * out of the head-locked stereo. A bed of an order other than the context's own goes to that order's
 * bus; the first one starts building the bus on a thread of its own, and until it is built (typically a
 * few blocks) such beds are dropped while still answering VANTOR_SUCCESS. */
VANTOR_API int vantor_audio_submit_planar_preset_input_buffer(VantorContext* context,
                                                              const float* const* channels, size_t frames,
                                                              int preset, int param, VantorBool skipLfe);
/* Deprecated: one interleaved ambisonic block of exactly the context's frames per buffer,
 * (order + 1)^2 channels per frame in ACN order, N3D when isN3D is non-zero; otherwise as preset 1.
 * VANTOR_INVALID_ARGUMENT: a NULL block or an order outside 0 to 7. */
VANTOR_API int vantor_audio_submit_interleaved_ambisonic_buffer(VantorContext* context,
                                                                const float* interleaved, int order,
                                                                int isN3D);
/* Renders the block and writes (or, with accumulate, adds) its first frames stereo frames, left then
 * right. */
VANTOR_API int vantor_audio_get_interleaved_binaural_buffer(VantorContext* context, float* out, size_t frames,
                                                            VantorBool accumulate);
/* The same into two channels: out[0] left, out[1] right. */
VANTOR_API int vantor_audio_get_planar_binaural_buffer(VantorContext* context, float* const* out,
                                                       size_t frames, VantorBool accumulate);

/* --- Meshes and scene (environmental acoustics; a free-field context answers VANTOR_NOT_SUPPORTED).
 *     Control thread; commit and update on the scene-update thread (by default the control thread). ---
 * Vertices are three floats x, y, z per vertex in metres, indices three per triangle, each below
 * vertexCount; both arrays are copied during the call. A submit writes the new mesh id through outMeshId
 * and answers VANTOR_SUCCESS; VANTOR_INVALID_ARGUMENT for null arrays with non-zero counts, an index at
 * or beyond vertexCount, a null outMeshId or record, or a material type outside 0 to 28 (submit_mesh) or outside 0 to 29 (a
 * record of submit_mesh_with_config, or of set_mesh_config with the material bit);
 * VANTOR_FAILURE when 10000 meshes exist. remove, set_mesh_enable and set_mesh_config answer
 * VANTOR_INVALID_ARGUMENT for an id that names no mesh. Geometry changes (additions, removals, enable,
 * transform) take effect at the next commit; material values at once. update_scene runs the room
 * model: it traces each source's direct path through the committed scene, refits the room around the
 * listener, moves the early reflections and the late reverb with it, and answers VANTOR_SUCCESS (a
 * room worker that stopped on a failure is started again by the next update). Every function answers VANTOR_FAILURE before
 * initialisation, except commit_scene, which answers VANTOR_SCENE_NOT_READY. */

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
VANTOR_API int vantor_audio_set_mesh_enable(VantorContext* context, int meshId, VantorBool enable);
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
 * VANTOR_INVALID_ARGUMENT (nothing written) when an input or worldPosition is NULL. */
VANTOR_API int vantor_audio_get_world_pose(const float* localPosition, const float* localFront,
                                           const float* localUp, const float* parentPosition,
                                           const float* parentFront, const float* parentUp,
                                           float* worldPosition, float* worldFront, float* worldUp);

/* Listener pose in the engine frame from a Unity scene (left-handed: x right, y up, z forward): the
 * listener's orientation relative to the frame that looks from the listener towards the screen; the position
 * written is the origin. Returns 0; VANTOR_INVALID_ARGUMENT (nothing written) when the listener's front and
 * up or the screen's front and up are parallel, when screen and listener share a position, or when an output
 * pointer is NULL. */
VANTOR_API int vantor_utils_listener_pose_from_unity_scene(
    float screenPositionX, float screenPositionY, float screenPositionZ, float screenFrontX, float screenFrontY,
    float screenFrontZ, float screenUpX, float screenUpY, float screenUpZ, float listenerPositionX,
    float listenerPositionY, float listenerPositionZ, float listenerFrontX, float listenerFrontY,
    float listenerFrontZ, float listenerUpX, float listenerUpY, float listenerUpZ, float* positionX,
    float* positionY, float* positionZ, float* frontX, float* frontY, float* frontZ, float* upX, float* upY,
    float* upZ);

/* Material presets 0 to 28 (bands 1, 2, 4 and 8 kHz). Return 0 for a preset; VANTOR_INVALID_ARGUMENT
 * otherwise: for 29 (custom) and negative types after writing the fallback (absorption 1 in every band,
 * transmission 0.01), for 30 and above and for a NULL out without writing anything. */
VANTOR_API int vantor_audio_get_absorption_factor(int materialType, float out[4]);
VANTOR_API int vantor_audio_get_transmission_factor(int materialType, float* out);
/* Writes 0.1, the scattering of every preset, whatever the type; 0, or VANTOR_INVALID_ARGUMENT for a NULL
 * out. */
VANTOR_API int vantor_audio_get_scattering_factor(int materialType, float* out);

/* --- Features this engine does not offer. Any thread; they read no argument and touch no context. --- */

/* Answer VANTOR_NOT_SUPPORTED. */
VANTOR_API int vantor_audio_get_interleaved_loudspeakers_buffer(VantorContext* context, float* out,
                                                                size_t frames, VantorBool accumulate);
VANTOR_API int vantor_audio_get_planar_loudspeakers_buffer(VantorContext* context, float* const* out,
                                                           size_t frames, VantorBool accumulate);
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
/* Answer VANTOR_FAILURE. */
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
 * handle answers VANTOR_NULL_CONTEXT.
 * ------------------------------------------------------------------------------------------------ */

typedef struct ZelAudioSpatializerContext ZelAudioSpatializerContext;

/* Control thread. Allocate a handle, store it through out and create the context into it. The handle
 * is stored even when creation fails (for example mode 1: VANTOR_NOT_SUPPORTED); release it with
 * ZelAudioSpatializer_Destroy. Nothing is allocated or stored for a NULL out (VANTOR_INVALID_ARGUMENT)
 * or while VANTOR_MAX_CONTEXTS handles are live (VANTOR_FAILURE). */
VANTOR_API int ZelAudioSpatializer_CreateContext(ZelAudioSpatializerContext** out, int quality,
                                                 size_t framesPerBuffer, size_t sampleRate);
VANTOR_API int ZelAudioSpatializer_CreateContextByMode(ZelAudioSpatializerContext** out, int mode, int quality,
                                                       size_t framesPerBuffer, size_t sampleRate);
/* Releases the handle and destroys its context: VANTOR_SUCCESS, or VANTOR_NULL_CONTEXT when it held
 * none (the handle is released either way) or is unknown. VANTOR_FAILURE (nothing released): called
 * from inside a host function that a call on this same handle is running. */
VANTOR_API int ZelAudioSpatializer_Destroy(ZelAudioSpatializerContext* handle);
VANTOR_API int ZelAudioSpatializer_InitializeContext(ZelAudioSpatializerContext* handle);

VANTOR_API int ZelAudioSpatializer_AddSource(ZelAudioSpatializerContext* handle, int unused,
                                             const float position[3], int* outSourceId, VantorBool async);
VANTOR_API int ZelAudioSpatializer_AddSourceWithConfig(ZelAudioSpatializerContext* handle,
                                                       const VantorSourceConfig* config, int* outSourceId,
                                                       VantorBool async);
VANTOR_API int ZelAudioSpatializer_AddSourceWithOrientation(ZelAudioSpatializerContext* handle, int unused,
                                                            const float position[3], const float front[3],
                                                            const float up[3], float size, int* outSourceId,
                                                            VantorBool async);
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
                                                                 int preset, int param, VantorBool skipLfe);
VANTOR_API int ZelAudioSpatializer_SubmitInterleavedAmbisonicBuffer(ZelAudioSpatializerContext* handle,
                                                                    const float* interleaved, int order,
                                                                    int isN3D);
VANTOR_API int ZelAudioSpatializer_GetInterleavedBinauralBuffer(ZelAudioSpatializerContext* handle, float* out,
                                                                size_t frames, VantorBool accumulate);
VANTOR_API int ZelAudioSpatializer_GetPlanarBinauralBuffer(ZelAudioSpatializerContext* handle,
                                                           float* const* out, size_t frames, VantorBool accumulate);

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
VANTOR_API int ZelAudioSpatializer_SetMeshEnable(ZelAudioSpatializerContext* handle, int meshId, VantorBool enable);
VANTOR_API int ZelAudioSpatializer_SetMeshConfig(ZelAudioSpatializerContext* handle, int meshId,
                                                 const VantorMeshConfig* config, uint32_t mask);
VANTOR_API int ZelAudioSpatializer_CommitScene(ZelAudioSpatializerContext* handle);
VANTOR_API int ZelAudioSpatializer_UpdateScene(ZelAudioSpatializerContext* handle);

/* Not offered: VANTOR_NULL_CONTEXT for an unknown handle, VANTOR_NOT_SUPPORTED otherwise. */
VANTOR_API int ZelAudioSpatializer_GetInterleavedLoudspeakersBuffer(ZelAudioSpatializerContext* handle,
                                                                    float* out, size_t frames, VantorBool accumulate);
VANTOR_API int ZelAudioSpatializer_GetPlanarLoudspeakersBuffer(ZelAudioSpatializerContext* handle,
                                                               float* const* out, size_t frames,
                                                               VantorBool accumulate);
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
