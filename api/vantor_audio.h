/*
 * Public C interface of the Nimbo spatial-audio engine (libNimboSpatializerNative).
 *
 * Engine frame: +z front, +x left, +y up; distances in metres.
 *
 * Threads: each function states which thread may call it. "Any thread" functions keep no shared state.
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

#include <stddef.h>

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

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_AUDIO_H */
