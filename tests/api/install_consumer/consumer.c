/* Renders one silent block through an installed library: the header, the library and its package work. */
#include <vantor_audio.h>

#include <stdio.h>

int main(void) {
  VantorContext* context = NULL;
  float out[2 * 64];
  int ok = vantor_audio_create_context_by_mode(&context, 0, 3, 64, 48000) == 0 &&
           vantor_audio_initialize_context(context) == 0 &&
           vantor_audio_get_interleaved_binaural_buffer(context, out, 64, false) == 0 &&
           vantor_audio_destroy(context) == 0;
  printf("consumer: %s\n", ok ? "rendered a block" : "failed");
  return ok ? 0 : 1;
}
