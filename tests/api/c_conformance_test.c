/* Conformance of the two exported interfaces, written in strict C99 against the public header and linked
 * with the shared library, as a host would use them. */
/* nanosleep: a room host spaces its scene updates as a game loop would. */
#define _POSIX_C_SOURCE 199309L

#include "vantor_audio.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The contexts created through the helpers use this block length, and nearly every buffer is sized
   from it, so one block lasts 256 / 48000 s, about 5.33 ms. EarEnergies needs it to be a multiple
   of 16, and ImpulseTailShare counts its time window in these blocks, so changing it moves both. */
#define FRAMES 256
#define RATE 48000
/* A free-field context of this quality has an order-1 main bus, which is why BadInputIsRefused can
   expect a negative bus parameter to fail for second-order input. */
#define QUALITY_ORDER_1 3
#define QUALITY_ORDER_3 5
/* An asynchronous build is polled every millisecond for at most this many times. */
#define ASYNC_POLLS 10000
#define MAX_SOURCES 1000
/* Eight blocks are 2048 frames, about 43 ms, so an energy or a comparison taken over them covers
   the start of the filters as well as their steady state. */
#define SETTLE_BLOCKS 8
/* The two room qualities differ in main bus order: the bed tests rely on order 1 for this one and
   on order 3 for the next. Swapping them would turn the expected refusals of hybrid beds into
   successes. */
#define QUALITY_MONO_ROOM 3
#define QUALITY_FIRST_ORDER_ROOM 5
/* Valid mesh ids run from 0 to 9999, so this number also serves as the first id past the end in
   RoomRefusesBadMeshes. */
#define MESH_BANK 10000
/* The room's worker refits at most every 20 ms; an update every 25 ms asks for a pass each time. */
#define UPDATE_PERIOD_MS 25
/* Forty updates at 25 ms give the worker at least one second to fit the room before its tail is
   measured. */
#define ROOM_UPDATES 40

/* Used as an absolute bound where the expected samples are near 1, and multiplied by the largest
   output sample where two renders are compared and their level is not known beforehand. */
static const float kFloatRounding = 1e-6f;
/* Bound for output that went through the decoder and should be silent. It is compared with a
   sample deviation in one test and with an energy, a sum of squares, in another. */
static const float kDecodedSilence = 1e-9f;

/* A failed check adds one here and the run goes on, so a single run reports as many failures as it
   finds. main turns the count into the exit status. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement, so it can follow a for or an if without
   braces. A check inside a helper reports the helper's line, not that of the test which called it. */
#define EXPECT(condition)                                              \
  do {                                                                 \
    if (!(condition)) {                                                \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* The call is evaluated once, into result_, because most of the calls change the context:
   evaluating it again for the message would submit or remove a second time and report another
   answer than the one that failed. */
#define EXPECT_RESULT(expected, call)                                                          \
  do {                                                                                         \
    const int result_ = (call);                                                                \
    if (result_ != (expected)) {                                                               \
      fprintf(stderr, "%s:%d: %s answered %d, expected %d\n", __FILE__, __LINE__, #call, result_, \
              (int)(expected));                                                                \
      ++failures;                                                                              \
    }                                                                                          \
  } while (0)

/* Shared vectors for poses. The axes follow from how the tests use them: front is +z, up is +y,
   and a source at +x is louder in the left ear. */
static const float kOrigin[3] = {0.0f, 0.0f, 0.0f};
static const float kFront[3] = {0.0f, 0.0f, 1.0f};
static const float kUp[3] = {0.0f, 1.0f, 0.0f};

/* Has the signature of an attenuation callback. The tests check that its address is stored and
   read back, not the value it returns, so the casts to void just keep the unused parameters from
   raising warnings. */
static float ConstantHalf(float distance, float minDistance, float maxDistance) {
  (void)distance;
  (void)minDistance;
  (void)maxDistance;
  return 0.5f;
}

/* Returns an initialised context that the caller must destroy. A leaked one would take a place in
   the bounded registry and make LiveContextsAreBounded fail much later in the run. */
static VantorContext* NewFreeField(int quality) {
  VantorContext* context = NULL;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, 0, quality, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
  return context;
}

/* Writes a whole block, so the target must hold at least FRAMES samples. */
static void Fill(float* block, float value) {
  int i;
  for (i = 0; i < FRAMES; ++i) block[i] = value;
}

/* Largest |left[i] - expectedLeft| and |right[i] - expectedRight| of one planar read. */
static float ReadDeviation(VantorContext* context, float expectedLeft, float expectedRight) {
  /* Reading consumes the block: a second call straight after the first sees the next block, which
     is silent if nothing was submitted in between. The expected values are constants, so this
     helper suits steady inputs and not ramps or sines. */
  float left[FRAMES];
  float right[FRAMES];
  float* ears[2];
  float worst = 0.0f;
  int i;
  ears[0] = left;
  ears[1] = right;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_planar_binaural_buffer(context, ears, FRAMES, false));
  for (i = 0; i < FRAMES; ++i) {
    /* Both ears feed one maximum, so a single wrong sample in either ear, including the first one
       of the block, decides the result. This also rules out a fade at the start of a block. */
    worst = fmaxf(worst, fabsf(left[i] - expectedLeft));
    worst = fmaxf(worst, fabsf(right[i] - expectedRight));
  }
  return worst;
}

/* Energy of each ear over several blocks of a steady source block. */
static void EarEnergies(VantorContext* context, int source, float energy[2]) {
  /* One submission is paired with one read, so the source and the output stay in step. The
     energies are summed from the first block on, not averaged, and thus grow with SETTLE_BLOCKS. */
  float mono[FRAMES];
  float out[2 * FRAMES];
  int block;
  int i;
  /* The caller's array is reset here, so it can be passed again for a second measurement without
     carrying over the first. */
  energy[0] = energy[1] = 0.0f;
  for (block = 0; block < SETTLE_BLOCKS; ++block) {
    /* A square wave with a period of 16 samples, 3000 Hz at 48 kHz. As 256 / 16 = 16 whole periods
       fit in a block, repeating the same block joins without a jump and the signal stays periodic
       over the whole measurement. */
    for (i = 0; i < FRAMES; ++i) mono[i] = (i % 16) < 8 ? 0.5f : -0.5f;
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, source, mono, FRAMES));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
    for (i = 0; i < FRAMES; ++i) {
      energy[0] += out[2 * i] * out[2 * i];
      energy[1] += out[2 * i + 1] * out[2 * i + 1];
    }
  }
}

/* Passes one bad handle through the core functions that look at their context and expects the same
   refusal from them. The handle has to be judged before the other arguments: several calls also
   carry NULL mesh arrays, which must not change the answer. Callers use it with NULL, a destroyed
   handle, a made-up address and a handle of the other interface. */
static void EveryCoreFunctionRefuses(VantorContext* handle) {
  VantorSourceConfig record;
  VantorMeshConfig mesh;
  float sample[FRAMES];
  float* ears[2];
  const float* channels[1];
  int id = 0;
  /* The records are zeroed so that the calls receive defined values even though their contents
     must not matter. */
  memset(&record, 0, sizeof record);
  memset(&mesh, 0, sizeof mesh);
  /* Both ears may share one array here, because a refused read writes nothing. */
  ears[0] = ears[1] = sample;
  channels[0] = sample;
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_initialize_context(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_add_source(handle, 0, kOrigin, &id, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_add_source_with_orientation(handle, 0, kOrigin, kFront, kUp, 1.0f, &id, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_add_source_with_config(handle, &record, &id, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_remove_source(handle, 0, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_get_source_config(handle, 0, &record));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_config(handle, 0, &record, 0x3FFFu));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_update_source_mode(handle, 0, 1));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_position(handle, 0, kOrigin));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_size(handle, 0, 1.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_gain(handle, 0, 1.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_doppler_effect(handle, 0, 1));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_range(handle, 0, 1.0f, 2.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_source_attenuation_mode(handle, 0, 2, NULL, NULL));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_listener_position(handle, kOrigin));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_listener_orientation(handle, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_listener_pose(handle, kOrigin, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_ambisonic_orientation(handle, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_source_buffer(handle, 0, sample, FRAMES));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_planar_preset_input_buffer(handle, channels, FRAMES, 1, 0, false));
  /* With order 0 the bed is one channel wide, so the 256 samples of the block would be enough for
     it. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_interleaved_ambisonic_buffer(handle, sample, 0, 0));
  /* Interleaved stereo needs two floats for a frame, so FRAMES / 2 is the longest read that fits
     in this array. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_get_interleaved_binaural_buffer(handle, sample, FRAMES / 2, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_get_planar_binaural_buffer(handle, ears, FRAMES, false));
  /* Null arrays with zero counts would be a poor mesh for a live context; here they show that the
     handle answers first. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_mesh(handle, NULL, 0, NULL, 0, 0, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_mesh_and_material_factor(handle, NULL, 0, NULL, 0, sample, 0.1f, 0.1f, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_submit_mesh_with_config(handle, NULL, 0, NULL, 0, &mesh, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_remove_mesh(handle, 0));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_mesh_enable(handle, 0, true));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_set_mesh_config(handle, 0, &mesh, 0x3Fu));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_commit_scene(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_update_scene(handle));
  /* Destruction comes last so that the calls before it meet the handle in the state the caller
     left it in. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_destroy(handle));
}

/* The counterpart of EveryCoreFunctionRefuses for the wrapper's functions.
   ZelAudioSpatializer_Destroy is left to the callers, and the functions the wrapper does not offer
   are in WrapperNotOffered because their answer depends on the handle in another way. */
static void EveryWrapperFunctionRefuses(ZelAudioSpatializerContext* handle) {
  VantorSourceConfig record;
  VantorMeshConfig mesh;
  float sample[FRAMES];
  float* ears[2];
  const float* channels[1];
  int id = 0;
  memset(&record, 0, sizeof record);
  memset(&mesh, 0, sizeof mesh);
  ears[0] = ears[1] = sample;
  channels[0] = sample;
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_InitializeContext(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_AddSource(handle, 0, kOrigin, &id, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_AddSourceWithConfig(handle, &record, &id, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_AddSourceWithOrientation(handle, 0, kOrigin, kFront, kUp, 1.0f, &id, false));
  /* The wrapper's removal has no asynchronous flag, unlike vantor_audio_remove_source. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_RemoveSource(handle, 0));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_GetSourceConfig(handle, 0, &record));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourceConfig(handle, 0, &record, 0x40u));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_UpdateSourceMode(handle, 0, 1));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourcePosition(handle, 0, kOrigin));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourceSize(handle, 0, 1.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourceGain(handle, 0, 1.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetDopplerEffect(handle, 0, 1));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourceRange(handle, 0, 1.0f, 2.0f));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetSourceAttenuationMode(handle, 0, 2, NULL, NULL));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetListenerPosition(handle, kOrigin));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetListenerOrientation(handle, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetListenerPose(handle, kOrigin, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetAmbisonicOrientation(handle, kFront, kUp));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitSourceBuffer(handle, 0, sample, FRAMES));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitPlanarPresetInputBuffer(handle, channels, FRAMES, 1, 0, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitInterleavedAmbisonicBuffer(handle, sample, 0, 0));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_GetInterleavedBinauralBuffer(handle, sample, FRAMES / 2, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_GetPlanarBinauralBuffer(handle, ears, FRAMES, false));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitMesh(handle, NULL, 0, NULL, 0, 0, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitMeshAndMaterialFactor(handle, NULL, 0, NULL, 0, sample, 0.1f, 0.1f, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SubmitMeshWithConfig(handle, NULL, 0, NULL, 0, &mesh, &id));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_RemoveMesh(handle, 0));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetMeshEnable(handle, 0, true));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_SetMeshConfig(handle, 0, &mesh, 0x3Fu));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_CommitScene(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_UpdateScene(handle));
}

/* The seven functions the wrapper does not offer: -1006 for an unknown handle, -1010 for a live one. */
static void WrapperNotOffered(ZelAudioSpatializerContext* handle, int expected) {
  /* The block stays unfilled, since neither of the two expected answers involves reading or
     writing audio. */
  float sample[FRAMES];
  float* ears[2];
  const float* channels[1];
  ears[0] = ears[1] = sample;
  channels[0] = sample;
  /* These answers depend on whether the handle is known, not on whether a context stands behind
     it: WrapperCellsLiveAndDie gets VANTOR_NOT_SUPPORTED for a handle whose context was not
     created. The core stubs differ, as they answer VANTOR_NOT_SUPPORTED even for NULL. */
  EXPECT_RESULT(expected, ZelAudioSpatializer_GetInterleavedLoudspeakersBuffer(handle, sample, FRAMES / 2, false));
  EXPECT_RESULT(expected, ZelAudioSpatializer_GetPlanarLoudspeakersBuffer(handle, ears, FRAMES, false));
  EXPECT_RESULT(expected, ZelAudioSpatializer_SetLoudspeakerArray(handle, sample, 2));
  EXPECT_RESULT(expected, ZelAudioSpatializer_SetMappingMatrix(handle, sample, 2, 2));
  EXPECT_RESULT(expected, ZelAudioSpatializer_SetPlaybackMode(handle, 1));
  EXPECT_RESULT(expected, ZelAudioSpatializer_SubmitMatrixInputBuffer(handle, channels, FRAMES, 1));
  EXPECT_RESULT(expected, ZelAudioSpatializer_SubmitAmbisonicChannelBuffer(handle, sample, FRAMES, 0, 1, 0));
}

/* Covers the three kinds of handle that name nothing: NULL, one that was valid once, and one that
   was not handed out. The last two can be refused only by looking the pointer up as a value, since
   reading through it would be undefined. */
static void UnknownAndDestroyedHandlesAreRefused(void) {
  /* No context is created between this destruction and the use of the old handle below. A new one
     could be given the same address, and the stale handle would then name something alive. */
  VantorContext* destroyed = NewFreeField(QUALITY_ORDER_1);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(destroyed));
  EveryCoreFunctionRefuses(NULL);
  EveryCoreFunctionRefuses(destroyed);
  EveryCoreFunctionRefuses((VantorContext*)(uintptr_t)0x12345u);
  EveryWrapperFunctionRefuses(NULL);
  EveryWrapperFunctionRefuses((ZelAudioSpatializerContext*)(uintptr_t)0x12345u);
  WrapperNotOffered(NULL, VANTOR_NULL_CONTEXT);
  /* Destroy is tested here because EveryWrapperFunctionRefuses does not include it. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(NULL));
}

/* A handle of one interface means nothing to the other, even when both were the first of their kind
 * (run first, so that the two registries are as fresh as they can be): each interface refuses the
 * other's handle and both contexts live on. */
static void HandlesOfTheOtherInterfaceAreRefused(void) {
  /* The core context is initialised and the wrapper's is not yet, and each state is used as
     evidence further down. */
  VantorContext* core = NewFreeField(QUALITY_ORDER_1);
  ZelAudioSpatializerContext* wrapper = NULL;
  int id = -1;
  EXPECT_RESULT(VANTOR_SUCCESS,
                ZelAudioSpatializer_CreateContextByMode(&wrapper, VANTOR_MODE_FREE_FIELD, QUALITY_ORDER_1, FRAMES, RATE));
  /* This includes an initialisation and a destruction through the wrong interface. Had either
     reached the wrapper's context, the initialisation and destruction expected to succeed at the
     end of this test would fail. */
  EveryCoreFunctionRefuses((VantorContext*)wrapper);
  EveryWrapperFunctionRefuses((ZelAudioSpatializerContext*)core);
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy((ZelAudioSpatializerContext*)core));
  /* Adding a source works only on a living, initialised context, so this shows that the refused
     calls, destruction among them, left the core context alone. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(core, 0, kFront, &id, false));
  /* A second initialisation answers VANTOR_FAILURE, so success here also proves that the
     initialisation attempted through the core interface did not get through. */
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_InitializeContext(wrapper));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(core));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_Destroy(wrapper));
}

/* Each interface holds VANTOR_MAX_CONTEXTS live handles; one more is refused with nothing built, and a
 * freed place serves again. A wrapper handle's context is a core context too. */
static VantorContext* coreContexts[VANTOR_MAX_CONTEXTS];
/* Static storage starts out as NULL, so if a creation fails, the matching destroy call receives
   NULL and not an indeterminate pointer. */
static ZelAudioSpatializerContext* wrapperHandles[VANTOR_MAX_CONTEXTS];

/* Needs both registries to be empty at the start, so the tests that run before it have to destroy
   what they create. It fills the core registry first, then empties it and fills the wrapper's,
   because wrapper contexts take places among the core ones. */
static void LiveContextsAreBounded(void) {
  VantorContext* beyond = NULL;
  ZelAudioSpatializerContext* handle = NULL;
  int i;
  for (i = 0; i < VANTOR_MAX_CONTEXTS; ++i) {
    EXPECT_RESULT(VANTOR_SUCCESS,
                  vantor_audio_create_context_by_mode(&coreContexts[i], VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  }
  /* The registry is full here, and the output pointer must keep the NULL it was given. */
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_create_context_by_mode(&beyond, VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  EXPECT(beyond == NULL);
  /* The wrapper's handle is stored, but its context finds no place among the core ones. */
  EXPECT_RESULT(VANTOR_FAILURE, ZelAudioSpatializer_CreateContextByMode(&handle, VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  EXPECT(handle != NULL);
  /* The answer says that no context stood behind the handle, yet the handle's own place is given
     back. The second half of this test depends on that: otherwise the last of its
     VANTOR_MAX_CONTEXTS wrapper creations would find no place. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(handle));
  /* Freeing any one place is enough for the creation that was just refused to succeed. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(coreContexts[0]));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&beyond, VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(beyond));
  /* Starts at 1 because context 0 was destroyed above and its replacement, held in beyond, has
     gone too. */
  for (i = 1; i < VANTOR_MAX_CONTEXTS; ++i) EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(coreContexts[i]));

  /* The core registry must be empty again by now: with even one core context left alive, the last
     of these creations would be refused for want of a core place and not by the wrapper's own
     limit. */
  for (i = 0; i < VANTOR_MAX_CONTEXTS; ++i) {
    EXPECT_RESULT(VANTOR_SUCCESS,
                  ZelAudioSpatializer_CreateContextByMode(&wrapperHandles[i], VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  }
  /* The variable still holds the value of the destroyed handle, so it is cleared to let the check
     below tell whether the refused call wrote anything. */
  handle = NULL;
  /* Now the handle itself finds no place, so nothing is stored. In the first half a handle was
     stored because just the context behind it was lacking. */
  EXPECT_RESULT(VANTOR_FAILURE, ZelAudioSpatializer_CreateContextByMode(&handle, VANTOR_MODE_FREE_FIELD, 0, FRAMES, RATE));
  EXPECT(handle == NULL);
  for (i = 0; i < VANTOR_MAX_CONTEXTS; ++i) EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_Destroy(wrapperHandles[i]));
}

/* Some core functions answer the same whatever they are given. The loop runs them with NULL and
   with a live context to show that the handle plays no part, and the mesh and scene calls after it
   need the live one. */
static void StubsGiveTheirFixedAnswers(void) {
  VantorContext* live = NewFreeField(QUALITY_ORDER_1);
  VantorContext* handles[2];
  const float triangle[9] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  const uint32_t indices[3] = {0u, 1u, 2u};
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  VantorMeshConfig mesh;
  /* A value that is no valid id, as ids are not negative. If it is still there at the end, the
     refused submissions did not write to the pointer. */
  int meshId = -7;
  float sample[FRAMES];
  float* ears[2];
  const float* channels[1];
  int h;
  handles[0] = NULL;
  handles[1] = live;
  ears[0] = ears[1] = sample;
  channels[0] = sample;
  for (h = 0; h < 2; ++h) {
    /* The first pass uses NULL and the second the live context, with the same answers expected
       from both. */
    VantorContext* handle = handles[h];
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_get_interleaved_loudspeakers_buffer(handle, sample, FRAMES / 2, false));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_get_planar_loudspeakers_buffer(handle, ears, FRAMES, false));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_set_loudspeaker_array(handle, sample, 2));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_set_mapping_matrix(handle, sample, 2, 2));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_set_playback_mode(handle, 1));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_submit_ambisonic_acn_channel_buffer(handle, sample, FRAMES, 0, 1));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_submit_ambisonic_channel_buffer(handle, sample, FRAMES, 0, 1, 0));
    EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_submit_matrix_input_buffer(handle, channels, FRAMES, 1));
    /* The two triangle mesh setters answer VANTOR_FAILURE, not the VANTOR_NOT_SUPPORTED of the
       stubs above, and a host that compares codes would notice if they were made alike. */
    EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_triangle_mesh(handle, sample, 3, NULL, 1, 0));
    EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_triangle_mesh_with_constant_absorption_factor(handle, sample, 3, NULL, 1, 0.5f));
    /* For this group it is enough that the calls link and return, with NULL as well as with a live
       context. No answer is checked. */
    vantor_audio_bake(handle);
    vantor_audio_get_diffuse_sound_mode(handle);
    vantor_audio_reset_diffuse_render_count(handle);
    vantor_audio_set_cpu_load(handle, 0.5f);
    vantor_audio_set_diffuse_ir_update_method(handle, 1);
    vantor_audio_set_diffuse_max_depth(handle, 3);
    vantor_audio_set_diffuse_render_interval(handle, 2);
    vantor_audio_set_diffuse_sound_mode(handle, 1);
    vantor_audio_set_diffuse_spp(handle, 8);
    vantor_audio_set_ir_length(handle, 1.5f);
    vantor_audio_set_specular_max_depth(handle, 3);
    vantor_audio_set_specular_spp(handle, 8);
  }
  /* Takes no context, so it stands outside the loop. The call merely has to return. */
  vantor_audio_sofa_directory("/nowhere");
  /* The free-field context has no meshes or scene; it writes no mesh id. */
  memset(&mesh, 0, sizeof mesh);
  /* The triangle and its indices are well formed, so the free-field mode is the sole reason left
     for refusing them. The same triangle is accepted by a room context in RoomRefusesBadMeshes. */
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_submit_mesh(live, triangle, 3, indices, 1, 0, &meshId));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED,
                vantor_audio_submit_mesh_and_material_factor(live, triangle, 3, indices, 1, absorption, 0.1f, 0.1f, &meshId));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_submit_mesh_with_config(live, triangle, 3, indices, 1, &mesh, &meshId));
  /* One check after the three submissions is enough: a write by any of them would have replaced
     the marker. */
  EXPECT(meshId == -7);
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_set_mesh_config(live, 0, &mesh, 0x3Fu));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_remove_mesh(live, 0));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_commit_scene(live));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_update_scene(live));
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, vantor_audio_set_mesh_enable(live, 0, true));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(live));
}

/* Goes through the size limits and the modes, and checks that a refused creation leaves the
   caller's pointer as it was. The accepted creations are destroyed without being initialised,
   which must work too. */
static void CreationChecksItsArguments(void) {
  /* A marker that is neither NULL nor a real context, so a failed creation that stores NULL is
     caught as well as one that stores a context. It is compared and not dereferenced. */
  VantorContext* untouched = (VantorContext*)(uintptr_t)0x5u;
  VantorContext* context = untouched;
  /* The sizes sit right at the limits: 0 and 16385 frames against a largest block of 16384, and
     rates of 0 and 768001 against a largest rate of 768000. Modes 1 and 3 come with good sizes, so
     VANTOR_NOT_SUPPORTED can come from the mode alone, while mode 2 with 0 frames shows that an
     accepted mode still has its sizes checked. */
  struct {
    int mode;
    size_t frames;
    size_t rate;
    int expected;
  } const kCases[] = {
      {0, 0, RATE, VANTOR_INVALID_ARGUMENT},     {0, 16385, RATE, VANTOR_INVALID_ARGUMENT}, {0, FRAMES, 0, VANTOR_INVALID_ARGUMENT},
      {0, FRAMES, 768001, VANTOR_INVALID_ARGUMENT}, {1, FRAMES, RATE, VANTOR_NOT_SUPPORTED}, {3, FRAMES, RATE, VANTOR_NOT_SUPPORTED},
      {2, 0, RATE, VANTOR_INVALID_ARGUMENT},
  };
  size_t i;
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    EXPECT_RESULT(kCases[i].expected,
                  vantor_audio_create_context_by_mode(&context, kCases[i].mode, 3, kCases[i].frames, kCases[i].rate));
    /* Checked in each round, so a write is reported next to the case that caused it. */
    EXPECT(context == untouched);
  }
  /* The plain create function applies the same size checks, here to a rate of 0. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_create_context(&context, 3, FRAMES, 0));
  EXPECT(context == untouched);
  /* The plain create function builds the environmental-acoustics context (mode 2). */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context(&context, 3, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, 2, 3, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
  context = untouched;
  /* Without a place to store the handle, creation is refused in both interfaces, although mode and
     sizes are good. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_create_context_by_mode(NULL, 0, 3, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, ZelAudioSpatializer_CreateContextByMode(NULL, 0, 3, FRAMES, RATE));
  /* The largest accepted sizes build a context. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, 0, 0, 16384, 768000));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
  /* The variable still holds the old pointer after the destruction. A second destroy must
     recognise it as unknown and not release anything twice. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, vantor_audio_destroy(context));
}

/* Shows the free-field rule: before initialisation the calls tried here answer VANTOR_FAILURE. A
   room context answers some of them differently, see RoomNeedsOneInitialization. */
static void InitializationIsNeededOnce(void) {
  VantorContext* context = NULL;
  float out[2 * FRAMES];
  int id = -7;
  /* Created directly, because NewFreeField would already initialise it. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context_by_mode(&context, 0, QUALITY_ORDER_1, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  /* A source refused before initialisation must not hand out an id. */
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_listener_position(context, kOrigin));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  /* The second attempt is made with a source in place, so that a rebuild of the context would show
     as a lost source. */
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_initialize_context(context));
  /* The second initialisation changed nothing: the source is still there. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_gain(context, id, 0.5f));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Reads back the record of a source that was given a position and nothing else. Hosts that add
   sources this way depend on these defaults, so a change to one of them changes how existing
   scenes sound. */
static void DefaultSourceRecord(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  const float position[3] = {1.0f, 2.0f, 3.0f};
  VantorSourceConfig record;
  int id = -1;
  /* 12345 is no known source mode. The addition succeeds all the same, and the mode reads back as
     0, as the first check below expects. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 12345, position, &id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT(record.mode == 0);
  /* A byte comparison: the three floats must come back exactly as given, without a round trip
     through another unit or precision. */
  EXPECT(memcmp(record.position, position, sizeof position) == 0);
  EXPECT(memcmp(record.front, kFront, sizeof kFront) == 0);
  EXPECT(memcmp(record.up, kUp, sizeof kUp) == 0);
  EXPECT(record.directivityAlpha == 0.0f && record.directivityOrder == 1.0f);
  /* Comparing a float with 0.1f is exact here because both sides are the same literal rounded to
     float; a default computed in some other way could differ in the last bit. */
  EXPECT(record.size == 0.1f && !record.useFixedSpread && record.fixedSpread == 0.0f);
  EXPECT(record.gain == 1.0f && record.roomGain == 1.0f && !record.doppler);
  EXPECT(record.attenuationMode == 2 && record.directAttenuation == NULL && record.reflectionAttenuation == NULL);
  EXPECT(record.minDistance == 0.25f && record.maxDistance == 250.0f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Follows one source through its setters and its removal. The calls pass false for the
   asynchronous flag, so each effect is there to be checked in the next line. */
static void SourceResultCodes(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  VantorSourceConfig record;
  float block[FRAMES];
  int id = -1;
  Fill(block, 0.0f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  /* One source exists, so id + 1 has not been handed out. The negative id in the next check is
     another way of naming no source and gets the same answer. */
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_set_source_gain(context, id + 1, 1.0f));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_set_source_range(context, -1, 1.0f, 2.0f));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, id + 1, block, FRAMES));
  /* Attenuation mode 3 calls for a direct function. The next check passes one and leaves the
     reflection function NULL, which is accepted. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_attenuation_mode(context, id, 3, NULL, NULL));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_attenuation_mode(context, id, 3, ConstantHalf, NULL));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT(record.attenuationMode == 3 && record.directAttenuation == ConstantHalf);
  /* The argument is an int and the record holds a flag: 2 must read back as on, just as 1 would. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_doppler_effect(context, id, 2));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT(record.doppler);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_range(context, id, 1.0f, 9.0f));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT(record.minDistance == 1.0f && record.maxDistance == 9.0f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_source(context, id, false));
  /* The id died with the first removal, so removing it again finds no source and must not disturb
     the bank. */
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_remove_source(context, id, false));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, id, block, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Sends one bad argument at a time to a free-field context. The order of checks matters for a host
   that reads the codes, so the cases also pin down which of two faults in one call is reported. */
static void BadInputIsRefused(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  VantorSourceConfig record;
  float block[FRAMES];
  float out[2 * FRAMES];
  float* ears[2];
  const float* channels[10];
  int id = -1;
  int firstId = -1;
  int c;
  Fill(block, 0.0f);
  for (c = 0; c < 10; ++c) channels[c] = block;
  /* The source is added, read and removed at once. This leaves a complete, valid record that can
     be spoiled in one field later on, and an id that is known to be dead. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_source(context, id, false));
  /* id is reused for later sources, so the dead one is kept under its own name. */
  firstId = id;

  /* An unknown id answers first, whatever the block; a live one has its block checked. */
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, firstId, NULL, FRAMES));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, firstId, block, 0));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, firstId, block, FRAMES + 1));
  /* This second source takes firstId + 1 and is removed again after its two checks, which matters
     for the id expected at the end of the test. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_source_buffer(context, id, NULL, FRAMES));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_source_buffer(context, id, block, FRAMES + 1));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_source(context, id, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_interleaved_binaural_buffer(context, NULL, FRAMES, false));
  /* A read may be shorter than the context's block but not longer. FRAMES + 1 is the smallest
     length that has to be refused. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES + 1, false));
  /* One good ear and one NULL ear: both pointers have to be checked before anything is written. */
  ears[0] = block;
  ears[1] = NULL;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_planar_binaural_buffer(context, ears, FRAMES, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_planar_binaural_buffer(context, NULL, FRAMES, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, NULL, FRAMES, 1, 1, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES + 1, 1, 1, false));
  /* Hybrid second order into an order-1 bus (param 1, or a negative param on this order-1 context) has
   * nowhere to put ACN 4 to 8. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 4, 1, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 4, -1, false));
  /* For bed type 1 the parameter is the ambisonic order, and 8 is one above the highest accepted
     order of 7. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 8, false));
  /* Type 2 does not take a negative order. In type 4 a negative parameter stands for the main bus,
     so the two types must not share that check. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 2, -1, false));
  /* Type 3 is the FuMa layout, accepted at order 1 in RoomBedsOfEveryFamily and refused at order 2
     here. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 3, 2, false));
  /* An order-1 bed has four channels, so entry 2 is one that the call needs. The pointer is put
     back after the check so that later cases do not fail because of it. */
  channels[2] = NULL;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 1, false));
  channels[2] = block;
  /* Bed type 5 answers success, in contrast to the refusals around it, so a host that passes it
     gets no error code. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 5, 0, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_interleaved_ambisonic_buffer(context, block, 8, 0));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_interleaved_ambisonic_buffer(context, NULL, 1, 0));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source_with_config(context, NULL, &id, false));
  /* firstId was removed long ago, yet the NULL record is what gets reported. Here the pointer is
     checked before the id, the reverse of vantor_audio_submit_source_buffer above. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_source_config(context, firstId, NULL));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_config(context, firstId, NULL, 0x40u));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source(context, 0, NULL, &id, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_listener_pose(context, kOrigin, NULL, kUp));

  /* Mode 3 without a direct function creates nothing: the next source takes the id it would have, the
   * one after the two removed ones (ids come in order; a freed one waits behind every other free id). */
  record.attenuationMode = 3;
  record.directAttenuation = NULL;
  id = -7;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source_with_config(context, &record, &id, false));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  /* The first source had firstId and the second firstId + 1, and both were removed. If the refused
     record had used up an id, this source would have firstId + 3. */
  EXPECT(id == firstId + 2);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Fills the source bank to its limit and asks for one more. */
static void BankHoldsAThousandSources(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  int id = -1;
  int added = 0;
  int i;
  /* Each comparison gives 0 or 1, so added counts the successes. A broken bank then produces one
     failed check below and not a thousand messages. */
  for (i = 0; i < MAX_SOURCES; ++i) added += vantor_audio_add_source(context, 0, kFront, &id, false) == VANTOR_SUCCESS;
  EXPECT(added == MAX_SOURCES);
  id = -7;
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_add_source(context, 0, kFront, &id, false));
  /* The marker put into id before the refused call must survive it. */
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Mode 1 takes a source past the spatial decoder, so the output is a plain scaling of the input
   and can be compared sample by sample: 0.71 times the gain. */
static void NonSpatialisedSourceReachesBothEars(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  float block[FRAMES];
  int id = -1;
  Fill(block, 1.0f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kFront, &id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_source_mode(context, id, 1));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, block, FRAMES));
  EXPECT(ReadDeviation(context, 0.71f, 0.71f) <= kFloatRounding);
  /* The new gain of 0.5 gives 0.71 x 0.5 = 0.355 from the first sample of the next block, so no
     ramp between the gains is allowed here. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_gain(context, id, 0.5f));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, block, FRAMES));
  EXPECT(ReadDeviation(context, 0.355f, 0.355f) <= kFloatRounding);
  /* Two reads in a row: the second is silent. */
  EXPECT(ReadDeviation(context, 0.0f, 0.0f) == 0.0f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* A 5.1 layout whose only signal is the LFE: 0.7071 into both ears; then a head-locked pair submitted
 * in the same block adds to it. */
static void LfeAndHeadLockedPairsMeetInTheHeadLockedStereo(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  /* Six channel pointers are set up for each bed. The layout uses them as loudspeaker channels;
     bed uses four ambisonic channels followed by the left and right of the head-locked pair. */
  float silence[FRAMES];
  float one[FRAMES];
  float left[FRAMES];
  float right[FRAMES];
  const float* layout[6];
  const float* bed[6];
  int c;
  Fill(silence, 0.0f);
  Fill(one, 1.0f);
  Fill(left, 0.25f);
  Fill(right, -0.5f);
  for (c = 0; c < 6; ++c) layout[c] = silence;
  /* Channel 3 is the LFE. The other five stay silent, so whatever is heard comes from this one. */
  layout[3] = one;
  for (c = 0; c < 4; ++c) bed[c] = silence;
  bed[4] = left;
  bed[5] = right;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, layout, FRAMES, 0, 0x3F, false));
  /* Type 0 is a loudspeaker layout, and its parameter 0x3F has six bits set for the six channels.
     Reading right after the submission keeps this block apart from the next cases. */
  EXPECT(ReadDeviation(context, 0.7071f, 0.7071f) <= kFloatRounding);
  /* The same layout with the last argument true has to leave both ears silent, so that flag keeps
     the LFE out of the head-locked stereo. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, layout, FRAMES, 0, 0x3F, true));
  EXPECT(ReadDeviation(context, 0.0f, 0.0f) <= kDecodedSilence);
  /* Two submissions before a single read: the results add up to 0.9571 in the left ear and 0.2071
     in the right. The unequal pair would also reveal swapped ears. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, layout, FRAMES, 0, 0x3F, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, bed, FRAMES, 2, 1, false));
  EXPECT(ReadDeviation(context, 0.7071f + 0.25f, 0.7071f - 0.5f) <= kFloatRounding);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Two questions about a spatialised source: whether the nearer ear is clearly louder, and whether
   directivity can silence it. */
static void SpatialisedSourcesFollowDirectionAndDirectivity(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  /* At +x with the default listener looking along +z, the source lies straight to the left. */
  const float left[3] = {2.0f, 0.0f, 0.0f};
  const float ahead[3] = {0.0f, 0.0f, 2.0f};
  VantorSourceConfig record;
  float energy[2];
  int id = -1;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, left, &id, false));
  EarEnergies(context, id, energy);
  /* A factor of two in energy is about 3 dB, a loose bound that a correct render passes and a
     centred or mirrored one does not. */
  EXPECT(energy[0] > 2.0f * energy[1]);
  /* The context is replaced and not reused, so that no filter tail of the first source can reach
     the silence measured next. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));

  /* A cardioid ahead of the listener that faces away from it is silent. */
  context = NewFreeField(QUALITY_ORDER_1);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, ahead, &id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  /* With alpha 0.5 the pattern is 0.5 + 0.5 x cos(angle). The source stands at z = 2 with its
     default front along +z, so the listener at the origin is directly behind it: the cosine is -1
     and the gain 0.5 - 0.5 = 0. */
  record.directivityAlpha = 0.5f;
  record.directivityOrder = 1.0f;
  /* The mask names the fields to take from the record. 0x8 has to cover the directivity, otherwise
     the source would stay audible and the check below would fail. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_config(context, id, &record, 0x8u));
  EarEnergies(context, id, energy);
  EXPECT(energy[0] <= kDecodedSilence && energy[1] <= kDecodedSilence);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* The decoder is linear: an N3D bed renders exactly as the same bed scaled to SN3D by 1/sqrt(3) on the
 * first-order channels. */
static void InterleavedN3dBedsAreScaledToSn3d(void) {
  /* Two separate contexts get the two forms of one bed, so neither render can leave history in the
     other. */
  VantorContext* n3d = NewFreeField(QUALITY_ORDER_1);
  VantorContext* sn3d = NewFreeField(QUALITY_ORDER_1);
  /* The ratio between the two normalisations at order 1. At order 0 they agree, which is why the
     omnidirectional channel is exempt from the scaling below. */
  const float kFirstOrderN3dToSn3d = 0.57735026f;
  float asN3d[4 * FRAMES];
  float asSn3d[4 * FRAMES];
  float outN3d[2 * FRAMES];
  float outSn3d[2 * FRAMES];
  float worst = 0.0f;
  float largest = 0.0f;
  int i;
  for (i = 0; i < 4 * FRAMES; ++i) {
    /* Samples are interleaved by frame, four channels each, so i % 4 is the channel. Signal goes
       into channel 1 alone, a first-order channel: without the conversion its level would be wrong
       by sqrt(3). */
    const float sample = (i % 4) == 1 ? (float)sin(0.1 * i) : 0.0f;
    asN3d[i] = sample;
    asSn3d[i] = (i % 4) == 0 ? sample : sample * kFirstOrderN3dToSn3d;
  }
  /* The last argument states the normalisation: 1 for N3D, 0 for SN3D. The order comes before it. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_interleaved_ambisonic_buffer(n3d, asN3d, 1, 1));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_interleaved_ambisonic_buffer(sn3d, asSn3d, 1, 0));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(n3d, outN3d, FRAMES, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(sn3d, outSn3d, FRAMES, false));
  for (i = 0; i < 2 * FRAMES; ++i) {
    worst = fmaxf(worst, fabsf(outN3d[i] - outSn3d[i]));
    largest = fmaxf(largest, fabsf(outSn3d[i]));
  }
  /* Without this check two silent outputs would count as equal and the comparison would prove
     nothing. */
  EXPECT(largest > 0.0f);
  EXPECT(worst <= kFloatRounding);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(n3d));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(sn3d));
}

/* A wrapper handle has a life of its own, apart from the context behind it. The test first follows
   a handle whose context could not be built, then an ordinary one, and ends with the plain create
   function. */
static void WrapperCellsLiveAndDie(void) {
  ZelAudioSpatializerContext* handle = NULL;
  float block[FRAMES];
  float out[2 * FRAMES];
  int id = -1;
  Fill(block, 0.25f);
  /* Mode 1 is not supported, but the wrapper still stores a handle, so the host has something to
     destroy even after a failed creation. The core function leaves the pointer untouched in this
     case. */
  EXPECT_RESULT(VANTOR_NOT_SUPPORTED, ZelAudioSpatializer_CreateContextByMode(&handle, 1, 3, FRAMES, RATE));
  EXPECT(handle != NULL);
  /* The handle is known, but there is no context to initialise, hence the same answer as for an
     unknown handle. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_InitializeContext(handle));
  WrapperNotOffered(handle, VANTOR_NOT_SUPPORTED);
  /* Answers VANTOR_NULL_CONTEXT for want of a context and still retires the handle. The evidence
     is two lines down: the functions that are not offered now treat it as unknown. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(handle));
  WrapperNotOffered(handle, VANTOR_NULL_CONTEXT);

  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_CreateContextByMode(&handle, 0, QUALITY_ORDER_1, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_InitializeContext(handle));
  /* As with the core interface, an unknown source mode is accepted. The mode is then set
     explicitly, since the expected level holds for sources that are not spatialised. */
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_AddSource(handle, 99, kFront, &id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_UpdateSourceMode(handle, id, 1));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_SubmitSourceBuffer(handle, id, block, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_GetInterleavedBinauralBuffer(handle, out, FRAMES, false));
  /* 0.71 x 0.25 = 0.1775 in the first frame of each ear, enough to show that the wrapper passes
     audio through to its context. */
  EXPECT(fabsf(out[0] - 0.71f * 0.25f) <= kFloatRounding && fabsf(out[1] - 0.71f * 0.25f) <= kFloatRounding);
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_RemoveSource(handle, id));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, ZelAudioSpatializer_SubmitSourceBuffer(handle, id, block, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_Destroy(handle));
  /* The handle is gone together with its context, so this destroy and the initialisation after it
     are refused. */
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_InitializeContext(handle));

  /* This context is destroyed before it was initialised, which must succeed. */
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_CreateContext(&handle, 3, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, ZelAudioSpatializer_Destroy(handle));
  EXPECT_RESULT(VANTOR_NULL_CONTEXT, ZelAudioSpatializer_Destroy(handle));
  /* The three output pointers may be NULL, and the call still returns a usable pointer. */
  EXPECT(ZelAudioSpatializer_GetVersion(NULL, NULL, NULL) != NULL);
}

/* ---- Environmental acoustics (mode 2) ---------------------------------------------------------- */

static const float kBedGain = 1.4142129f;
static const float kLfeGain = 0.7071f;
/* The late tail's share of one impulse's whole response (see ImpulseTailShare). Without a room nothing
 * reaches it once the source's band filters have rung out (none was measured); a room whose walls absorb
 * 5 % leaves about a fifth of the response there, even while the worker is still growing the fit. */
static const double kNoRoomTailShare = 1e-12;
/* Far below the fifth of the response that is expected, so the check does not depend on how far
   the worker has come, and nine powers of ten above the bound for no room. */
static const double kRoomTailShare = 1e-3;

/* The room counterpart of NewFreeField: the plain create function yields mode 2. The caller owns
   the context and must destroy it. */
static VantorContext* NewRoom(int quality) {
  VantorContext* context = NULL;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context(&context, quality, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
  return context;
}

static void SleepMilliseconds(long milliseconds) {
  /* The time is split because tv_nsec has to stay below one thousand million: 25 ms becomes 0 s
     and 25000000 ns, 1500 ms would become 1 s and 500000000 ns. */
  struct timespec pause;
  pause.tv_sec = milliseconds / 1000;
  pause.tv_nsec = (milliseconds % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

/* Deterministic noise in [-0.5, 0.5). */
static void FillNoise(float* block, unsigned seed) {
  int i;
  for (i = 0; i < FRAMES; ++i) {
    /* A linear congruential step on unsigned arithmetic, which wraps without undefined behaviour.
       The same seed gives the same block in each run, so a failure can be repeated. */
    seed = seed * 1103515245u + 12345u;
    /* Bits 8 to 23 are used because the lowest bits of such a generator repeat after very few
       steps. The 16-bit value divided by 65536 lies in [0, 1), and taking off 0.5 centres it. */
    block[i] = (float)((seed >> 8) & 0xFFFFu) / 65536.0f - 0.5f;
  }
}

/* Rises from 1/256 - 0.5, about -0.496, to 0.5. No two frames are equal, so a shifted, swapped or
   repeated frame shows up, which a constant block would hide. */
static void FillRamp(float* block) {
  int i;
  for (i = 0; i < FRAMES; ++i) block[i] = (float)(i + 1) / FRAMES - 0.5f;
}

/* Takes a number of frames, so it reads twice as many floats. The sum is in double, where the
   square of even the smallest float does not vanish: a result of exactly 0.0 means that each
   sample was zero. */
static double InterleavedEnergy(const float* out, int frames) {
  double energy = 0.0;
  int i;
  for (i = 0; i < 2 * frames; ++i) energy += (double)out[i] * out[i];
  return energy;
}

/* Two submissions of a source within one block add up: not spatialised, the ears carry 0.71 x (a + b);
 * spatialised, the block submitted twice sounds exactly as the doubled block submitted once. */
static void TwoSubmissionsInOneBlockAdd(void) {
  VantorContext* twice = NewFreeField(QUALITY_ORDER_3);
  VantorContext* doubled = NewFreeField(QUALITY_ORDER_3);
  const float aside[3] = {1.5f, 0.5f, 1.0f};
  float block[FRAMES];
  float doubledBlock[FRAMES];
  float outTwice[2 * FRAMES];
  float outDoubled[2 * FRAMES];
  float worst = 0.0f;
  int idTwice = -1;
  int idDoubled = -1;
  int i;
  int b;
  /* Noise covers a wide band, so the two renders are compared over the whole range of the filters
     and not at one frequency. */
  FillNoise(block, 7u);
  /* Doubling a float is exact, so the input itself adds no rounding difference between the two
     contexts. */
  for (i = 0; i < FRAMES; ++i) doubledBlock[i] = 2.0f * block[i];
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(twice, 0, aside, &idTwice, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(doubled, 0, aside, &idDoubled, false));
  for (b = 0; b < SETTLE_BLOCKS; ++b) {
    /* Both submissions have to come before the read, which closes the block. With a read in
       between they would belong to two blocks and would not add. */
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(twice, idTwice, block, FRAMES));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(twice, idTwice, block, FRAMES));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(doubled, idDoubled, doubledBlock, FRAMES));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(twice, outTwice, FRAMES, false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(doubled, outDoubled, FRAMES, false));
    /* The maximum runs over all eight blocks, so a difference that appears only while the filters
       start up is caught too. */
    for (i = 0; i < 2 * FRAMES; ++i) worst = fmaxf(worst, fabsf(outTwice[i] - outDoubled[i]));
  }
  EXPECT(worst <= kFloatRounding);
  /* outDoubled holds the last block. It must carry sound, or the equality above would also hold
     for a source that was not rendered at all. */
  EXPECT(InterleavedEnergy(outDoubled, FRAMES) > 0.0);

  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(twice));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(doubled));

  /* The variables are free for use again since both contexts were destroyed. A new source in mode
     1 makes the sum directly readable: 0.25 + 0.5 = 0.75, times 0.71 gives 0.5325. */
  twice = NewFreeField(QUALITY_ORDER_1);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(twice, 0, kFront, &idTwice, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_source_mode(twice, idTwice, 1));
  Fill(block, 0.25f);
  Fill(doubledBlock, 0.5f);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(twice, idTwice, block, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(twice, idTwice, doubledBlock, FRAMES));
  EXPECT(ReadDeviation(twice, 0.71f * 0.75f, 0.71f * 0.75f) <= kFloatRounding);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(twice));
}

/* An asynchronously added source answers VANTOR_SOURCE_NOT_FOUND until it is published, and a host
 * learns that it is ready when its configuration can be read. */
static void AnAsynchronousSourceIsReadyOnceItsConfigurationReads(void) {
  VantorContext* context = NewFreeField(QUALITY_ORDER_1);
  VantorSourceConfig record;
  float block[FRAMES];
  int id = -1;
  /* Starting from the "not found" answer lets the loop run its first round. */
  int result = VANTOR_SOURCE_NOT_FOUND;
  int polls = 0;
  Fill(block, 0.25f);
  /* The last argument asks for an asynchronous build. The id is written before the call returns,
     although the source may not be usable yet, so the host can poll for it. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kFront, &id, true));
  EXPECT(id >= 0);
  /* Ends as soon as the answer is anything other than "not found", or after 10000 polls, ten
     seconds or more of sleeping. On a timeout result still holds the old answer and the check
     after the loop fails, so a stuck build cannot hang the test. */
  while (result == VANTOR_SOURCE_NOT_FOUND && polls < ASYNC_POLLS) {
    result = vantor_audio_get_source_config(context, id, &record);
    /* Sleeps only while the source is missing, so a finished build costs no extra wait. */
    if (result == VANTOR_SOURCE_NOT_FOUND) SleepMilliseconds(1);
    ++polls;
  }
  EXPECT(result == VANTOR_SUCCESS);
  /* Once the configuration reads, audio, setters and removal have to work straight away, without a
     further wait. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, block, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_gain(context, id, 0.5f));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_source(context, id, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* One block of the source, then the binaural read; the energy of both ears. */
static double SourceBlockEnergy(VantorContext* context, int source, const float* mono) {
  /* One submission and one read keep the caller's block count equal to the time that has passed in
     the context. */
  float out[2 * FRAMES];
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, source, mono, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  return InterleavedEnergy(out, FRAMES);
}

/* The share of an impulse's response that falls between 0.1 s and 0.33 s after it: the late tail. */
static double ImpulseTailShare(VantorContext* context, int source) {
  /* In blocks of 256 frames at 48 kHz: 19 blocks are 0.101 s and 62 blocks are 0.331 s. With
     another block length or rate these two counts have to be worked out again. */
  enum { kTailStart = 19, kTailEnd = 62 };
  float impulse[FRAMES];
  float silence[FRAMES];
  double total = 0.0;
  double tail = 0.0;
  int block;
  Fill(impulse, 0.0f);
  Fill(silence, 0.0f);
  /* A single sample of 1 in the first frame, sent in the first block alone. The silent blocks
     after it keep the source running while its response rings out. */
  impulse[0] = 1.0f;
  for (block = 0; block < kTailEnd; ++block) {
    /* The energy is taken for each block, including those before the tail, since the result is a
       ratio to the whole response. This makes it independent of the source's distance and gain. */
    const double energy = SourceBlockEnergy(context, source, block == 0 ? impulse : silence);
    total += energy;
    if (block >= kTailStart) tail += energy;
  }
  /* A silent source would give no tail and thus pass the test for an empty space for the wrong
     reason. The check reports it, and the guard in the return keeps the division from being 0 / 0. */
  EXPECT(total > 0.0);
  return total > 0.0 ? tail / total : 0.0;
}

/* Corner k of an axis-aligned box has bit i set for the high side of axis i. */
static void BoxVertices(const float low[3], const float high[3], float vertices[24]) {
  /* Corner 5 is binary 101: bits 0 and 2 are set, so it takes the high x, the low y and the high
     z. kInwardBoxIndices relies on this numbering, so changing it would turn or break the faces. */
  int k;
  int i;
  for (k = 0; k < 8; ++k) {
    for (i = 0; i < 3; ++i) vertices[3 * k + i] = ((k >> i) & 1) ? high[i] : low[i];
  }
}

/* Every face wound towards the inside, so a listener in the box sees the fronts of its walls. */
static const uint32_t kInwardBoxIndices[36] = {0, 2, 4, 2, 6, 4, 1, 5, 3, 5, 7, 3, 0, 4, 1, 4, 5, 1,
                                               2, 3, 6, 3, 7, 6, 0, 1, 2, 1, 3, 2, 4, 6, 5, 6, 7, 5};

/* Without any scene the source is silent until its direct path has been clear in two scene updates;
 * from the second on it sounds. */
static void RoomSourceSoundsFromTheSecondClearUpdate(void) {
  /* Noise goes in at each step, so the output shows whether the source may sound and not whether
     it had input. */
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  const float ahead[3] = {0.0f, 0.0f, 2.0f};
  float noise[FRAMES];
  int id = -1;
  FillNoise(noise, 1u);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, ahead, &id, false));
  /* No update has run yet, and the comparison is with exactly 0.0: the source must be held back
     completely, not just turned down. */
  EXPECT(SourceBlockEnergy(context, id, noise) == 0.0);
  /* Commits a scene without meshes, so nothing can stand between source and listener. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_scene(context));
  /* One clear update is not enough. This check separates the required two from a source that opens
     at the first. */
  EXPECT(SourceBlockEnergy(context, id, noise) == 0.0);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_scene(context));
  EXPECT(SourceBlockEnergy(context, id, noise) > 0.0);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Without walls the late reverb stays silent: an impulse leaves no tail. Once a room is there and the
 * worker has fitted it, the same impulse rings on. */
static void RoomReverbWaitsForARoom(void) {
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  /* The box measures 6 by 4 by 5. Listener and source both lie inside it, so the direct path stays
     clear after the walls have been added. */
  const float low[3] = {-3.0f, -2.0f, -2.5f};
  const float high[3] = {3.0f, 2.0f, 2.5f};
  const float absorption[4] = {0.05f, 0.05f, 0.05f, 0.05f};
  const float listener[3] = {0.4f, 0.1f, -0.3f};
  const float position[3] = {-1.2f, 0.3f, 1.4f};
  float box[24];
  double share;
  int id = -1;
  int meshId = -1;
  int update;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_listener_position(context, listener));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, position, &id, false));
  /* At least two updates are needed before the source sounds at all, and without sound
     ImpulseTailShare could not form a share. The pauses also give the worker time, so that a tail
     which does not need a room would have its chance to appear. */
  for (update = 0; update < 3; ++update) {
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_scene(context));
    SleepMilliseconds(UPDATE_PERIOD_MS);
  }
  /* Measured before the mesh is submitted, with the same context, listener and source as the
     second measurement, so the room is what differs between the two. */
  share = ImpulseTailShare(context, id);
  EXPECT(share < kNoRoomTailShare);

  /* The first triangle of the index table joins corners 0, 2 and 4. These lie on the low x side,
     and the edges along +y and +z give a normal along +x, towards the listener inside. */
  BoxVertices(low, high, box);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_mesh_and_material_factor(context, box, 8, kInwardBoxIndices, 12,
                                                                       absorption, 1.0f, 0.0f, &meshId));
  /* The mesh is submitted before the commit and the commit comes before the updates, so the
     updates that follow already work on the room. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
  for (update = 0; update < ROOM_UPDATES; ++update) {
    /* The update starts the work and the pause leaves the worker time to do it. Without the pause
       the loop would finish long before the fit has grown. */
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_scene(context));
    SleepMilliseconds(UPDATE_PERIOD_MS);
  }
  /* No updates run while the impulse is measured, so the tail comes from what the worker has
     delivered up to this point. */
  share = ImpulseTailShare(context, id);
  EXPECT(share > kRoomTailShare);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* A source that is not spatialised needs no scene update: 0.71 x gain x input in both ears, in both
 * variants. */
static void RoomNonSpatialisedSourceReachesBothEars(void) {
  /* Both room variants are tried, as the requirement must not depend on how the reverb is built. */
  const int qualities[2] = {QUALITY_MONO_ROOM, QUALITY_FIRST_ORDER_ROOM};
  float ramp[FRAMES];
  float left[FRAMES];
  float right[FRAMES];
  float* ears[2];
  int q;
  int i;
  FillRamp(ramp);
  ears[0] = left;
  ears[1] = right;
  for (q = 0; q < 2; ++q) {
    /* A new context for each quality, in which no scene is committed and no update is run before
       the source plays. */
    VantorContext* context = NewRoom(qualities[q]);
    float worst = 0.0f;
    int id = -1;
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kFront, &id, false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_source_mode(context, id, 1));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_gain(context, id, 0.5f));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, FRAMES));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_planar_binaural_buffer(context, ears, FRAMES, false));
    for (i = 0; i < FRAMES; ++i) {
      /* The expected factor is 0.71 x 0.5 = 0.355 on a ramp, so frame order and level are checked
         together. */
      worst = fmaxf(worst, fabsf(left[i] - 0.71f * 0.5f * ramp[i]));
      worst = fmaxf(worst, fabsf(right[i] - 0.71f * 0.5f * ramp[i]));
    }
    EXPECT(worst <= kFloatRounding);
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
  }
}

/* Accumulate adds the block to the host's buffer, overwrite replaces it; a read of fewer frames gives the
 * block's first frames, writes nothing beyond them and drops the rest; a short submission is padded
 * with silence. */
static void RoomFetchAccumulatesOverwritesAndShortens(void) {
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  /* The prefill is the host's own signal that must survive accumulation. The sentinel lies outside
     what these renders can give, as 0.71 x 0.5 = 0.355 is the largest output, so a sample that
     still holds it was not written. */
  const float kPrefill = 1.0f;
  const float kSentinel = -3.0f;
  float ramp[FRAMES];
  float out[2 * FRAMES];
  float worst = 0.0f;
  int untouched = 1;
  int id = -1;
  int i;
  FillRamp(ramp);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kFront, &id, false));
  /* Sources that are not spatialised have no filter tail, so blocks can be compared one by one
     without anything left over from the one before. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_source_mode(context, id, 1));

  for (i = 0; i < 2 * FRAMES; ++i) out[i] = kPrefill;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, FRAMES));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, true));
  /* i / 2 is the frame, so both ears are compared with the same ramp sample. For frame 0 the
     result is 1 + 0.71 x (-0.496), about 0.648. */
  for (i = 0; i < 2 * FRAMES; ++i) worst = fmaxf(worst, fabsf(out[i] - (kPrefill + 0.71f * ramp[i / 2])));
  EXPECT(worst <= kFloatRounding);

  worst = 0.0f;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, FRAMES));
  /* The buffer still holds the accumulated block. If the read added to it or left samples alone,
     the old content would show here. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  for (i = 0; i < 2 * FRAMES; ++i) worst = fmaxf(worst, fabsf(out[i] - 0.71f * ramp[i / 2]));
  EXPECT(worst <= kFloatRounding);

  worst = 0.0f;
  for (i = 0; i < 2 * FRAMES; ++i) out[i] = kSentinel;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, FRAMES));
  /* Reads 128 frames, which is 256 floats: the first half of the array. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES / 2, false));
  /* i counts floats, so running up to FRAMES covers FRAMES / 2 frames of two ears. The loop after
     it checks the other half for the sentinel. */
  for (i = 0; i < FRAMES; ++i) worst = fmaxf(worst, fabsf(out[i] - 0.71f * ramp[i / 2]));
  for (i = FRAMES; i < 2 * FRAMES; ++i) untouched &= out[i] == kSentinel;
  EXPECT(worst <= kFloatRounding);
  EXPECT(untouched);
  /* The unread 128 frames must not turn up in the next block. The silence has to be exact, as
     nothing was submitted for it. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  EXPECT(InterleavedEnergy(out, FRAMES) == 0.0);

  worst = 0.0f;
  /* Half a block of input followed by a whole read: the output follows the ramp for 128 frames and
     is zero for the other 128. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, FRAMES / 2));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  for (i = 0; i < 2 * FRAMES; ++i) worst = fmaxf(worst, fabsf(out[i] - (i < FRAMES ? 0.71f * ramp[i / 2] : 0.0f)));
  EXPECT(worst <= kFloatRounding);
  /* A submission of zero frames is valid for a live source and counts as silence. It must not
     bring back the previous block. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_source_buffer(context, id, ramp, 0));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  EXPECT(InterleavedEnergy(out, FRAMES) == 0.0);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* One case per bed family, where the room context's own render meets the shared bed code. */
/* Hybrid second order on an order-3 context: param 3 (and a negative param, the main bus of order 3)
 * fills the same ACN channels of the order-3 bus as an order-3 ACN bed carrying them would, and leaves
 * the head-locked pair alone. */
static void HybridBedsOfHigherOrders(void) {
  /* Entry k is the ACN channel that hybrid channel k lands on: the third and fourth inputs go to
     ACN 3 and 2, and the fifth to ACN 8. ACN 6 has no input and stays silent in the reference bed. */
  static const int kHybridAcn[8] = {0, 1, 3, 2, 8, 4, 5, 7};
  /* Gain and sign for each hybrid channel, in hybrid order and not in ACN order, so the two tables
     have to be kept in step. */
  static const float kHybridGain[8] = {2.046228f, -2.0466509f, 2.0466509f, 2.0466509f,
                                       -1.585331f, -1.585331f, -1.585331f, 1.585331f};
  /* Both values have to select the same order-3 bus in this context, so they share one reference. */
  const int params[2] = {3, -1};
  float silence[FRAMES];
  float pair[FRAMES];
  float input[8][FRAMES];
  float scaled[8][FRAMES];
  float outHybrid[2 * FRAMES];
  float outAcn[2 * FRAMES];
  const float* hybrid[10];
  const float* acnBed[16];
  float worst = 0.0f;
  float largest = 0.0f;
  int p;
  int k;
  int i;
  Fill(silence, 0.0f);
  Fill(pair, 0.5f);
  for (k = 0; k < 8; ++k) {
    for (i = 0; i < FRAMES; ++i) {
      /* Each channel has a frequency of its own, so two channels that are swapped cannot cancel
         out or look alike. */
      input[k][i] = (float)sin(0.03 * (k + 1) * i);
      /* The ACN path applies the bed gain to its input, so it is divided out here. For channel 0
         that is 2.046228 / 1.4142129, about 1.4469, which the bed gain brings back to 2.046228. */
      scaled[k][i] = input[k][i] * kHybridGain[k] / kBedGain;
    }
    hybrid[k] = input[k];
  }
  /* The pair is loud on purpose, and the reference bed has nothing that corresponds to it. If it
     reached the ears, the outputs would differ by far more than the tolerance. */
  hybrid[8] = pair;
  hybrid[9] = pair;
  /* An order-3 bed has (3 + 1) squared = 16 channels. They all begin as silence, and the eight in
     use are replaced in the next loop. */
  for (k = 0; k < 16; ++k) acnBed[k] = silence;
  for (k = 0; k < 8; ++k) acnBed[kHybridAcn[k]] = scaled[k];
  for (p = 0; p < 2; ++p) {
    /* New contexts in each round keep the filter tail of the first parameter out of the second
       comparison. */
    VantorContext* withHybrid = NewRoom(QUALITY_FIRST_ORDER_ROOM);
    VantorContext* withAcn = NewRoom(QUALITY_FIRST_ORDER_ROOM);
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(withHybrid, hybrid, FRAMES, 4, params[p], false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(withAcn, acnBed, FRAMES, 1, 3, false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(withHybrid, outHybrid, FRAMES, false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(withAcn, outAcn, FRAMES, false));
    for (i = 0; i < 2 * FRAMES; ++i) {
      worst = fmaxf(worst, fabsf(outHybrid[i] - outAcn[i]));
      largest = fmaxf(largest, fabsf(outAcn[i]));
    }
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(withHybrid));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(withAcn));
  }
  /* worst and largest cover both rounds, so one pair of checks after the loop judges them
     together, and the bound scales with the loudest reference sample. */
  EXPECT(largest > 0.0f);
  EXPECT(worst <= kFloatRounding * largest);
}

/* Sends one bed of each layout family through room contexts. The order-1 context takes the cases
   about levels and refusals; the two order-3 contexts compare FuMa with ACN. */
static void RoomBedsOfEveryFamily(void) {
  VantorContext* mono = NewRoom(QUALITY_MONO_ROOM);
  VantorContext* fuma = NewRoom(QUALITY_FIRST_ORDER_ROOM);
  VantorContext* acn = NewRoom(QUALITY_FIRST_ORDER_ROOM);
  float silence[FRAMES];
  float one[FRAMES];
  float left[FRAMES];
  float right[FRAMES];
  float w[FRAMES];
  float x[FRAMES];
  float y[FRAMES];
  float z[FRAMES];
  float scaled[3][FRAMES];
  float outFuma[2 * FRAMES];
  float outAcn[2 * FRAMES];
  const float* channels[10];
  float worst = 0.0f;
  float largest = 0.0f;
  int c;
  int i;
  Fill(silence, 0.0f);
  Fill(one, 1.0f);
  Fill(left, 0.25f);
  Fill(right, -0.5f);

  /* Loudspeakers: a 5.1 layout's LFE alone, 0.7071 into both ears; the room's late reverb adds nothing. */
  for (c = 0; c < 6; ++c) channels[c] = c == 3 ? one : silence;
  /* No update is run and no mesh is submitted, so the level can be checked directly, as in the
     free field. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 0, 0x3F, false));
  EXPECT(ReadDeviation(mono, kLfeGain, kLfeGain) <= kFloatRounding);

  /* Ambisonic with a head-locked pair: two beds in one block add their pairs. */
  for (c = 0; c < 4; ++c) channels[c] = silence;
  /* Channels 4 and 5 follow the four ambisonic channels of an order-1 bed and hold the head-locked
     pair. */
  channels[4] = left;
  channels[5] = right;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 2, 1, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 2, 1, false));
  /* Two equal beds before one read: 2 x 0.25 = 0.5 on the left and 2 x -0.5 = -1 on the right. */
  EXPECT(ReadDeviation(mono, 0.5f, -1.0f) <= kFloatRounding);

  /* Hybrid second order: param 2 carries a head-locked pair, which reaches the ears; an order-1 bus
   * (param 1, or a negative param into this order-1 main bus) cannot hold it. */
  for (c = 0; c < 8; ++c) channels[c] = silence;
  channels[8] = left;
  channels[9] = right;
  /* The eight hybrid channels are silent, so the pair alone determines the output and can be
     compared with constants. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 4, 2, false));
  EXPECT(ReadDeviation(mono, 0.25f, -0.5f) <= kFloatRounding);
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 4, 1, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 4, -1, false));
  /* Order 0 or above 7 names no bus: dropped, answered 0. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 4, 0, false));
  /* Order 8 answers success for a hybrid bed but VANTOR_INVALID_ARGUMENT for an ACN bed of type 1. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(mono, channels, FRAMES, 4, 8, false));
  /* Reads once after the two refused and the two dropped beds: none of them may have left its
     head-locked pair in the block. */
  EXPECT(ReadDeviation(mono, 0.0f, 0.0f) <= kFloatRounding);

  HybridBedsOfHigherOrders();

  /* First order: the first-order variant builds its order-1 bus at initialisation, so a first-order bed
   * on an order-3 context sounds from its first block; FuMa (W, X, Y, Z) renders as the ACN bed
   * (W, Y, Z, X) with the bed gain taken off Y, Z and X. */
  for (i = 0; i < FRAMES; ++i) {
    /* The four channels differ in frequency, level and phase, so an exchange of any two of them
       changes the output. */
    w[i] = (float)sin(0.05 * i);
    x[i] = 0.5f * (float)sin(0.11 * i);
    y[i] = -0.3f * (float)cos(0.07 * i);
    z[i] = 0.2f * (float)sin(0.13 * i + 1.0);
    /* Stored in the order Y, Z, X, which is the order in which the ACN bed takes them. W needs no
       scaled copy and is used as it is by both beds. */
    scaled[0][i] = y[i] / kBedGain;
    scaled[1][i] = z[i] / kBedGain;
    scaled[2][i] = x[i] / kBedGain;
  }
  channels[0] = w;
  channels[1] = x;
  channels[2] = y;
  channels[3] = z;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(fuma, channels, FRAMES, 3, 1, false));
  /* Entry 0 still points to w. The pointer array is changed before the FuMa context is read, so
     the submission must not depend on the array after it has returned. */
  channels[1] = scaled[0];
  channels[2] = scaled[1];
  channels[3] = scaled[2];
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(acn, channels, FRAMES, 1, 1, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(fuma, outFuma, FRAMES, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(acn, outAcn, FRAMES, false));
  for (i = 0; i < 2 * FRAMES; ++i) {
    worst = fmaxf(worst, fabsf(outFuma[i] - outAcn[i]));
    largest = fmaxf(largest, fabsf(outAcn[i]));
  }
  EXPECT(largest > 0.0f);
  /* The bound is relative to the loudest sample, as the level of a decoded bed is not known
     beforehand. */
  EXPECT(worst <= kFloatRounding * largest);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(mono));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(fuma));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(acn));
}

/* A quarter turn from +z to +x. It stays at right angles to kUp, so the two vectors describe a
   proper orientation. */
static const float kTurnedFront[3] = {1.0f, 0.0f, 0.0f};

/* Renders one first-order bed (W and Y) of a fresh block into context and into two new contexts, one
 * whose bed orientation is set to kTurnedFront after initialisation and one left at the identity:
 * context's output is the first's, and differs from the second's. */
static void ExpectTurnedBeds(VantorContext* context) {
  /* Two references are needed: equality with the turned one shows that the orientation was kept,
     and the difference from the unturned one shows that it has any effect on this bed. The context
     passed in must have the same quality and nothing else sounding. */
  VantorContext* turnedAfter = NewRoom(QUALITY_MONO_ROOM);
  VantorContext* unturned = NewRoom(QUALITY_MONO_ROOM);
  VantorContext* all[3];
  float w[FRAMES];
  float y[FRAMES];
  float silence[FRAMES];
  float out[3][2 * FRAMES];
  const float* channels[4];
  float worstTurned = 0.0f;
  float worstUnturned = 0.0f;
  float largest = 0.0f;
  int k;
  int i;
  /* The order fixes the meaning of out below: 0 is the context under test, 1 the turned reference
     and 2 the unturned one. */
  all[0] = context;
  all[1] = turnedAfter;
  all[2] = unturned;
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_ambisonic_orientation(turnedAfter, kTurnedFront, kUp));
  Fill(silence, 0.0f);
  for (i = 0; i < FRAMES; ++i) {
    w[i] = (float)sin(0.05 * i);
    /* Y follows W at 0.7 of its level, so the sound comes from one side. A bed with W alone would
       sound the same in each orientation and could not reveal a turn. */
    y[i] = 0.7f * (float)sin(0.05 * i);
  }
  channels[0] = w;
  channels[1] = y;
  channels[2] = silence;
  channels[3] = silence;
  /* The three contexts receive the same bed and are each read once, so they are all in their first
     block of audio. */
  for (k = 0; k < 3; ++k) {
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(all[k], channels, FRAMES, 1, 1, false));
    EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_interleaved_binaural_buffer(all[k], out[k], FRAMES, false));
  }
  for (i = 0; i < 2 * FRAMES; ++i) {
    worstTurned = fmaxf(worstTurned, fabsf(out[0][i] - out[1][i]));
    worstUnturned = fmaxf(worstUnturned, fabsf(out[0][i] - out[2][i]));
    largest = fmaxf(largest, fabsf(out[1][i]));
  }
  EXPECT(largest > 0.0f);
  EXPECT(worstTurned <= kFloatRounding * largest);
  /* Uses the same bound as the equality check, from the other side: the turn has to change the
     output by more than rounding could. */
  EXPECT(worstUnturned > kFloatRounding * largest);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(turnedAfter));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(unturned));
}

/* Before initialisation the calls on a source id answer -1001 (there is no source yet), the bed
 * orientation is stored and answers 0 (it holds after initialisation), the commit answers -1007 and
 * every other call -1; a second initialisation answers -1 and keeps what the first built. */
static void RoomNeedsOneInitialization(void) {
  VantorContext* context = NULL;
  VantorSourceConfig record;
  VantorMeshConfig mesh;
  float box[24];
  float block[FRAMES];
  float out[2 * FRAMES];
  float* ears[2];
  const float* channels[4];
  const float low[3] = {-1.0f, -1.0f, -1.0f};
  const float high[3] = {1.0f, 1.0f, 1.0f};
  int id = -7;
  int c;
  memset(&mesh, 0, sizeof mesh);
  Fill(block, 0.0f);
  BoxVertices(low, high, box);
  /* One array serves as the interleaved output and, cut in half, as the two planar ears. */
  ears[0] = out;
  ears[1] = out + FRAMES;
  for (c = 0; c < 4; ++c) channels[c] = block;
  /* Created without NewRoom, which would initialise it and leave nothing to test. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_create_context(&context, QUALITY_MONO_ROOM, FRAMES, RATE));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_get_source_config(context, 0, &record));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_set_source_gain(context, 0, 0.5f));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_set_source_config(context, 0, &record, 0x40u));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_remove_source(context, 0, false));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, 0, block, FRAMES));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_listener_position(context, kOrigin));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_listener_pose(context, kOrigin, kFront, kUp));
  /* The one setter among these calls that succeeds. Its effect is checked at the end by
     ExpectTurnedBeds, after initialisation has built the rest of the context. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_ambisonic_orientation(context, kTurnedFront, kUp));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 1, false));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES, false));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_get_planar_binaural_buffer(context, ears, FRAMES, false));
  /* The mesh itself is good, so the missing initialisation is what is being answered. */
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_submit_mesh(context, box, 8, kInwardBoxIndices, 12, 0, &id));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_submit_mesh_with_config(context, box, 8, kInwardBoxIndices, 12, &mesh, &id));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_remove_mesh(context, 0));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_mesh_enable(context, 0, true));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_set_mesh_config(context, 0, &mesh, 0x3Fu));
  EXPECT_RESULT(VANTOR_SCENE_NOT_READY, vantor_audio_commit_scene(context));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_update_scene(context));

  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_initialize_context(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, kOrigin, &id, false));
  /* A gain other than the default of 1 marks the source: if the second initialisation rebuilt it
     or reset its record, 0.5 would not read back. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_source_gain(context, id, 0.5f));
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_initialize_context(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT(record.gain == 0.5f);
  /* The same commit was refused with VANTOR_SCENE_NOT_READY before the initialisation. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
  /* The source added above receives no audio, so the bed is the only thing heard and the
     comparison with contexts without a source is fair. */
  ExpectTurnedBeds(context);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

static void RoomRefusesBadSourceAndBedInput(void) {
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  /* Not-a-number sits in the middle component and infinity in the first component of the next
     vector, so checking one component or one kind of bad value would not be enough. */
  const float nanPosition[3] = {0.0f, NAN, 1.0f};
  const float farAway[3] = {INFINITY, 0.0f, 0.0f};
  const float position[3] = {1.0f, 0.0f, 2.0f};
  VantorSourceConfig record;
  float block[FRAMES];
  float out[2 * FRAMES];
  float* ears[2];
  const float* channels[4];
  int id = -7;
  int c;
  Fill(block, 0.0f);
  for (c = 0; c < 4; ++c) channels[c] = block;

  /* Refused records create nothing: the first good source takes the first id. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source(context, 0, nanPosition, &id, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source(context, 0, NULL, &id, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source_with_config(context, NULL, &id, false));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, position, &id, false));
  /* Taken from a good source, so the record is valid in every field except those spoiled below. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_source(context, id, false));
  record.attenuationMode = 3;
  record.directAttenuation = NULL;
  id = -7;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_add_source_with_config(context, &record, &id, false));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_add_source(context, 0, position, &id, false));
  /* Two additions succeeded and the refused ones used no id, so this source is number 1. An id
     lost to a refused record would make it 2 or more. */
  EXPECT(id == 1); /* the removed source's id 0 waits behind every other free id */

  /* A position that is not finite is refused and the source stays where it was. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_position(context, id, farAway));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_position(context, id, nanPosition));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_position(context, id, NULL));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  /* One bad field and one good one in the same call. The mask selects both, 0x2 for the position
     and 0x40 for the gain. */
  record.position[1] = NAN;
  record.gain = 0.25f;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_source_config(context, id, &record, 0x2u | 0x40u));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_get_source_config(context, id, &record));
  /* The update is all or nothing: the gain is still 1, not the 0.25 that was valid by itself. If
     fields were stored as they were checked, a refused call could leave a half-changed source. */
  EXPECT(memcmp(record.position, position, sizeof position) == 0);
  EXPECT(record.gain == 1.0f);
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_listener_position(context, nanPosition));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_listener_pose(context, farAway, kFront, kUp));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_source_config(context, id, NULL));
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_get_source_config(context, id + 1, &record));

  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_source_buffer(context, id, NULL, FRAMES));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_source_buffer(context, id, block, FRAMES + 1));
  /* The block is good and the id unknown. In the two checks above it is the other way round, so
     each answer has one possible cause. */
  EXPECT_RESULT(VANTOR_SOURCE_NOT_FOUND, vantor_audio_submit_source_buffer(context, id + 1, block, FRAMES));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_interleaved_binaural_buffer(context, NULL, FRAMES, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_interleaved_binaural_buffer(context, out, FRAMES + 1, false));
  ears[0] = out;
  ears[1] = NULL;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_get_planar_binaural_buffer(context, ears, FRAMES, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, NULL, FRAMES, 1, 1, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES + 1, 1, 1, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 8, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 3, 2, false));
  /* Entry 3 is the last of the four channels of an order-1 bed, so a check that stops one channel
     early would miss it. */
  channels[3] = NULL;
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 1, false));
  /* With parameter 0 the call succeeds although entry 3 is still NULL, so that channel is not
     demanded. The same holds for type 5 after it. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 1, 0, false));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_planar_preset_input_buffer(context, channels, FRAMES, 5, 0, false));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_interleaved_ambisonic_buffer(context, NULL, 1, 0));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Mesh arrays and ids are checked before anything is recorded, so the commit never meets an id that
 * names no mesh. */
static void RoomRefusesBadMeshes(void) {
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  const float triangle[9] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  const uint32_t indices[3] = {0u, 1u, 2u};
  /* Three vertices have the indices 0 to 2, so 3 is the first index out of range. */
  const uint32_t beyond[3] = {0u, 1u, 3u};
  const float absorption[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  /* Once mesh 0 has been recorded these name nothing: 1 is the next id not yet given out, -1 is
     negative, MESH_BANK is one past the last id and 12345 lies well beyond it. */
  const int noMesh[4] = {1, -1, MESH_BANK, 12345};
  VantorMeshConfig mesh;
  int id = -7;
  int k;
  memset(&mesh, 0, sizeof mesh);
  mesh.enabled = true;
  /* vantor_audio_submit_mesh refuses material 29 below, while a configuration that carries it is
     accepted for an existing mesh, so the two calls do not share one range. */
  mesh.materialType = 29;
  /* Entries 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix. The rest was zeroed, which makes
     this the identity. */
  mesh.transform[0] = mesh.transform[5] = mesh.transform[10] = mesh.transform[15] = 1.0f;
  /* Each call in this group has one fault, so a refusal can be traced to a single check: vertices,
     indices, index range, material, id pointer, configuration and absorption factors. */
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh(context, NULL, 3, indices, 1, 0, &id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh(context, triangle, 3, NULL, 1, 0, &id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh(context, triangle, 3, beyond, 1, 0, &id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh(context, triangle, 3, indices, 1, 29, &id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh(context, triangle, 3, indices, 1, 0, NULL));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh_with_config(context, triangle, 3, indices, 1, NULL, &id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_submit_mesh_and_material_factor(context, triangle, 3, indices, 1, NULL,
                                                                               0.1f, 0.1f, &id));
  EXPECT(id == -7);
  /* Nothing was recorded: the first good mesh takes the first id. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_mesh_and_material_factor(context, triangle, 3, indices, 1, absorption,
                                                                       0.1f, 0.1f, &id));
  /* One refused mesh that still took an id would move this one to 1. */
  EXPECT(id == 0);
  for (k = 0; k < 4; ++k) {
    /* Removal, enabling and configuration each have to check the id themselves, as they can be
       called in any order. */
    EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_remove_mesh(context, noMesh[k]));
    EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_mesh_enable(context, noMesh[k], false));
    EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_mesh_config(context, noMesh[k], &mesh, 0x3Fu));
  }
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_set_mesh_config(context, id, NULL, 0x3Fu));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_set_mesh_config(context, id, &mesh, 0x3Fu));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
  /* The removal takes effect for later calls at once: the second one is refused although no commit
     has run in between. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_mesh(context, id));
  EXPECT_RESULT(VANTOR_INVALID_ARGUMENT, vantor_audio_remove_mesh(context, id));
  /* Commits the removal, leaving a scene without meshes, and then updates it. Both must work on an
     empty scene as well as on a filled one. */
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_commit_scene(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_update_scene(context));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* 10000 meshes fill the bank; the next submission answers -1 and records nothing, and a removal frees
 * its id for the next one. */
static void RoomMeshBankHoldsTenThousand(void) {
  VantorContext* context = NewRoom(QUALITY_MONO_ROOM);
  const float triangle[9] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  const uint32_t indices[3] = {0u, 1u, 2u};
  /* An id from the middle of the bank, so a bank that merely counts meshes or reuses the last
     place would hand out a different one. */
  const int kFreed = 1234;
  int id = -1;
  int added = 0;
  int i;
  /* Counts the successes, so that a failing bank reports once below and not for each mesh. */
  for (i = 0; i < MESH_BANK; ++i) added += vantor_audio_submit_mesh(context, triangle, 3, indices, 1, 0, &id) == VANTOR_SUCCESS;
  EXPECT(added == MESH_BANK);
  id = -7;
  /* The mesh is as good as the ones before it, so only the full bank can be the reason, and the id
     marker must stay. */
  EXPECT_RESULT(VANTOR_FAILURE, vantor_audio_submit_mesh(context, triangle, 3, indices, 1, 0, &id));
  EXPECT(id == -7);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_remove_mesh(context, kFreed));
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_submit_mesh(context, triangle, 3, indices, 1, 0, &id));
  /* With 9999 meshes alive, 1234 is the single free id. The removal needs no commit before its id
     can be given out again. */
  EXPECT(id == kFreed);
  EXPECT_RESULT(VANTOR_SUCCESS, vantor_audio_destroy(context));
}

/* Aligned blocks for the host: every address on a 64-byte boundary, overflowing sizes refused. */
static void AlignedBlocksRoundTrip(void) {
  size_t count;
  /* Tries the sizes 0, 7, 14 and so on up to 63, most of them not multiples of the alignment. Size
     0 is included and must also return an aligned block that can be freed. */
  for (count = 0; count < 70; count += 7) {
    float* block = vantor_audio_aligned_malloc(count);
    EXPECT(block != NULL);
    EXPECT(((uintptr_t)block % 64u) == 0);
    /* Blocks from vantor_audio_aligned_malloc go back through its own counterpart, not through
       free, whose contract covers pointers from the standard allocator. */
    vantor_audio_aligned_free(block);
  }
  /* Half the address space cannot be served, and multiplied by the size of a float it would wrap
     around to a small number. The answer has to be NULL and not a block that is too short. */
  EXPECT(vantor_audio_aligned_malloc(SIZE_MAX / 2) == NULL);
  /* Freeing NULL must do nothing, as with the standard free. */
  vantor_audio_aligned_free(NULL);
}

/* The tests share the process-wide registries, so their order and their clean-up matter. The
   handle test runs first while the registries are fresh, and LiveContextsAreBounded needs the
   tests before it to have left no context alive. */
int main(void) {
  HandlesOfTheOtherInterfaceAreRefused();
  AlignedBlocksRoundTrip();
  UnknownAndDestroyedHandlesAreRefused();
  StubsGiveTheirFixedAnswers();
  CreationChecksItsArguments();
  InitializationIsNeededOnce();
  DefaultSourceRecord();
  SourceResultCodes();
  BadInputIsRefused();
  BankHoldsAThousandSources();
  NonSpatialisedSourceReachesBothEars();
  TwoSubmissionsInOneBlockAdd();
  AnAsynchronousSourceIsReadyOnceItsConfigurationReads();
  LfeAndHeadLockedPairsMeetInTheHeadLockedStereo();
  SpatialisedSourcesFollowDirectionAndDirectivity();
  InterleavedN3dBedsAreScaledToSn3d();
  WrapperCellsLiveAndDie();
  LiveContextsAreBounded();
  RoomSourceSoundsFromTheSecondClearUpdate();
  RoomReverbWaitsForARoom();
  RoomNonSpatialisedSourceReachesBothEars();
  RoomFetchAccumulatesOverwritesAndShortens();
  RoomBedsOfEveryFamily();
  RoomNeedsOneInitialization();
  RoomRefusesBadSourceAndBedInput();
  RoomRefusesBadMeshes();
  RoomMeshBankHoldsTenThousand();
  if (failures == 0) printf("c_conformance_test: all checks passed\n");
  /* A non-zero status tells the test runner that something failed. The details are on stderr, one
     line for each failed check. */
  return failures == 0 ? 0 : 1;
}
