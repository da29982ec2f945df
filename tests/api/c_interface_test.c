/* Compiled as strict C99 against the public header and linked with the shared library. */
#include "vantor_audio.h"

#include <stdint.h>
#include <stdio.h>

/* Checks aligned allocation through the C interface. A failed EXPECT prints its place and adds to
   failures without stopping the run, and main turns any failure into exit code 1. */
static int failures = 0;

#define EXPECT(condition)                                              \
  do {                                                                 \
    if (!(condition)) {                                                \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static void aligned_blocks_round_trip(void) {
  size_t count;
  /* Counts run 0, 7, up to 63, so an empty request must also yield a non-null, 64-byte aligned
     block. */
  for (count = 0; count < 70; count += 7) {
    float* block = vantor_audio_aligned_malloc(count);
    EXPECT(block != NULL);
    EXPECT(((uintptr_t)block % 64u) == 0);
    vantor_audio_aligned_free(block);
  }
  /* A size no allocator can satisfy must be refused. */
  EXPECT(vantor_audio_aligned_malloc(SIZE_MAX / 2) == NULL);
  vantor_audio_aligned_free(NULL);
}

int main(void) {
  aligned_blocks_round_trip();
  if (failures == 0) printf("c_interface_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
