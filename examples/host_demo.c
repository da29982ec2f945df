/*
 * A host of the spatial-audio engine, written as a game or XR host would: it loads the shared library
 * through its public C header only, builds a small free-field scene and renders it block by block to a
 * 48 kHz stereo WAV file.
 *
 * The scene: a static chime to the front left, a buzzing source circling the listener, a siren passing
 * by from left to right with its Doppler shift, and a first-order ambisonic wind bed all around.
 *
 * Usage: host_demo [output.wav] [seconds]   (defaults: out/host_demo.wav, 12 seconds)
 */
#include "vantor_audio.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <direct.h>
#define MAKE_DIRECTORY(path) _mkdir(path)
#else
#include <sys/stat.h>
#define MAKE_DIRECTORY(path) mkdir(path, 0755)
#endif

#define SAMPLE_RATE 48000
#define FRAMES 512
#define QUALITY 5 /* ambisonic order 3 */
#define BED_ORDER 1
#define BED_CHANNELS ((BED_ORDER + 1) * (BED_ORDER + 1))
#define TWO_PI 6.28318530717958647692

static const char* const kDefaultOutput = "out/host_demo.wav";

typedef struct Scene {
  VantorContext* context;
  int chime;
  int circler;
  int siren;
} Scene;

typedef struct Signals {
  double phase[4];
  uint32_t noise;
} Signals;

static void fail(const char* what, int result) {
  fprintf(stderr, "host_demo: %s failed with %d\n", what, result);
  exit(1);
}

static void check(const char* what, int result) {
  if (result != 0) fail(what, result);
}

/* ---- WAV output: 16-bit PCM, little-endian, written field by field so the file is right on any host. */

static void put_u16(FILE* file, unsigned value) {
  fputc((int)(value & 0xFFu), file);
  fputc((int)((value >> 8) & 0xFFu), file);
}

static void put_u32(FILE* file, uint32_t value) {
  put_u16(file, (unsigned)(value & 0xFFFFu));
  put_u16(file, (unsigned)(value >> 16));
}

static void write_wav_header(FILE* file, uint32_t frames) {
  const uint32_t dataBytes = frames * 2u * 2u;
  fwrite("RIFF", 1, 4, file);
  put_u32(file, 36u + dataBytes);
  fwrite("WAVEfmt ", 1, 8, file);
  put_u32(file, 16u);
  put_u16(file, 1u);
  put_u16(file, 2u);
  put_u32(file, SAMPLE_RATE);
  put_u32(file, SAMPLE_RATE * 4u);
  put_u16(file, 4u);
  put_u16(file, 16u);
  fwrite("data", 1, 4, file);
  put_u32(file, dataBytes);
}

static void write_block(FILE* file, const float* interleaved, size_t samples) {
  size_t i;
  for (i = 0; i < samples; ++i) {
    float value = interleaved[i];
    if (value > 1.0f) value = 1.0f;
    if (value < -1.0f) value = -1.0f;
    put_u16(file, (unsigned)(uint16_t)(int16_t)lrintf(value * 32767.0f));
  }
}

/* Creates the parent directory of path when it has one; an existing directory is fine. */
static void make_parent_directory(const char* path) {
  char directory[1024];
  const char* slash = strrchr(path, '/');
  size_t length;
  if (slash == NULL || slash == path) return;
  length = (size_t)(slash - path);
  if (length >= sizeof directory) return;
  memcpy(directory, path, length);
  directory[length] = '\0';
  if (MAKE_DIRECTORY(directory) != 0 && errno != EEXIST) {
    fprintf(stderr, "host_demo: cannot create directory %s\n", directory);
  }
}

/* ---- Source signals. */

static float white_noise(Signals* signals) {
  signals->noise = signals->noise * 1664525u + 1013904223u;
  return (float)((double)(signals->noise >> 8) / 8388608.0 - 1.0);
}

static void make_chime(Signals* signals, float* out, double seconds) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    const double t = seconds + (double)i / SAMPLE_RATE;
    const double envelope = exp(-3.0 * fmod(t, 1.5));
    signals->phase[0] += TWO_PI * 880.0 / SAMPLE_RATE;
    out[i] = (float)(0.5 * envelope * sin(signals->phase[0]));
  }
}

static void make_buzz(Signals* signals, float* out) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    signals->phase[1] += TWO_PI * 220.0 / SAMPLE_RATE;
    out[i] = (float)(0.25 * (sin(signals->phase[1]) + 0.5 * sin(3.0 * signals->phase[1])));
  }
}

static void make_siren(Signals* signals, float* out, double seconds) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    const double t = seconds + (double)i / SAMPLE_RATE;
    const double frequency = 700.0 + 250.0 * sin(TWO_PI * 0.5 * t);
    signals->phase[2] += TWO_PI * frequency / SAMPLE_RATE;
    out[i] = (float)(0.6 * sin(signals->phase[2]));
  }
}

/* A slowly swelling wind: noise on W, a little of it on the first-order channels so it has a direction
 * that drifts. */
static void make_wind(Signals* signals, float* channels[BED_CHANNELS], double seconds) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    const double t = seconds + (double)i / SAMPLE_RATE;
    const float swell = (float)(0.04 * (1.2 + sin(TWO_PI * 0.13 * t)));
    const float w = swell * white_noise(signals);
    channels[0][i] = w;
    channels[1][i] = 0.5f * w * (float)sin(TWO_PI * 0.05 * t);
    channels[2][i] = 0.0f;
    channels[3][i] = 0.5f * w * (float)cos(TWO_PI * 0.05 * t);
  }
}

/* ---- Scene. */

static Scene build_scene(void) {
  Scene scene;
  const float chimePosition[3] = {1.5f, 0.5f, 2.0f};
  const float circlerPosition[3] = {0.0f, 0.0f, 3.0f};
  VantorSourceConfig siren;

  check("create", vantor_audio_create_context_by_mode(&scene.context, 0, QUALITY, FRAMES, SAMPLE_RATE));
  check("initialize", vantor_audio_initialize_context(scene.context));
  check("add chime", vantor_audio_add_source(scene.context, 0, chimePosition, &scene.chime, false));
  check("add circler", vantor_audio_add_source(scene.context, 0, circlerPosition, &scene.circler, false));

  /* The siren starts 30 m to the left, 4 m in front, and drives past with its Doppler shift on. */
  check("add siren", vantor_audio_add_source(scene.context, 0, circlerPosition, &scene.siren, false));
  check("read siren", vantor_audio_get_source_config(scene.context, scene.siren, &siren));
  siren.position[0] = 30.0f;
  siren.position[2] = 4.0f;
  siren.doppler = true;
  siren.size = 0.5f;
  check("configure siren", vantor_audio_set_source_config(scene.context, scene.siren, &siren,
                                                          VANTOR_SOURCE_POSITION | VANTOR_SOURCE_DOPPLER |
                                                              VANTOR_SOURCE_SIZE));
  return scene;
}

static void move_sources(const Scene* scene, double seconds, double duration) {
  const double angle = TWO_PI * seconds / 4.0;
  const float circlerPosition[3] = {(float)(3.0 * sin(angle)), 0.0f, (float)(3.0 * cos(angle))};
  const double speed = 60.0 / duration; /* 30 m left to 30 m right over the render */
  const float sirenPosition[3] = {(float)(30.0 - speed * seconds), 0.0f, 4.0f};
  check("move circler", vantor_audio_set_source_position(scene->context, scene->circler, circlerPosition));
  check("move siren", vantor_audio_set_source_position(scene->context, scene->siren, sirenPosition));
}

static void render_block(const Scene* scene, Signals* signals, double seconds, float* interleaved) {
  float mono[FRAMES];
  float bedStorage[BED_CHANNELS][FRAMES];
  float* bed[BED_CHANNELS];
  int c;
  for (c = 0; c < BED_CHANNELS; ++c) bed[c] = bedStorage[c];

  make_chime(signals, mono, seconds);
  check("submit chime", vantor_audio_submit_source_buffer(scene->context, scene->chime, mono, FRAMES));
  make_buzz(signals, mono);
  check("submit circler", vantor_audio_submit_source_buffer(scene->context, scene->circler, mono, FRAMES));
  make_siren(signals, mono, seconds);
  check("submit siren", vantor_audio_submit_source_buffer(scene->context, scene->siren, mono, FRAMES));
  /* The order-1 bus is built on a thread of its own when the first bed arrives; until it is ready its
   * beds are dropped, which the call reports as success. */
  make_wind(signals, bed, seconds);
  check("submit bed", vantor_audio_submit_planar_preset_input_buffer(scene->context, (const float* const*)bed,
                                                                   FRAMES, VANTOR_BED_AMBISONIC, BED_ORDER, false));
  check("read", vantor_audio_get_interleaved_binaural_buffer(scene->context, interleaved, FRAMES, false));
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : kDefaultOutput;
  const double duration = argc > 2 ? atof(argv[2]) : 12.0;
  const uint32_t blocks = (uint32_t)ceil((duration > 0.0 ? duration : 12.0) * SAMPLE_RATE / FRAMES);
  float interleaved[2 * FRAMES];
  Signals signals;
  Scene scene;
  FILE* file;
  uint32_t block;

  memset(&signals, 0, sizeof signals);
  signals.noise = 12345u;
  make_parent_directory(path);
  file = fopen(path, "wb");
  if (file == NULL) {
    fprintf(stderr, "host_demo: cannot open %s for writing\n", path);
    return 1;
  }
  write_wav_header(file, blocks * FRAMES);
  scene = build_scene();

  for (block = 0; block < blocks; ++block) {
    const double seconds = (double)block * FRAMES / SAMPLE_RATE;
    move_sources(&scene, seconds, (double)blocks * FRAMES / SAMPLE_RATE);
    render_block(&scene, &signals, seconds, interleaved);
    write_block(file, interleaved, 2 * FRAMES);
    if (block % 94 == 0 || block + 1 == blocks) {
      fprintf(stderr, "\rhost_demo: rendered %5.1f of %5.1f s", seconds + (double)FRAMES / SAMPLE_RATE,
              (double)blocks * FRAMES / SAMPLE_RATE);
    }
  }
  fprintf(stderr, "\n");

  check("destroy", vantor_audio_destroy(scene.context));
  if (fclose(file) != 0) {
    fprintf(stderr, "host_demo: writing %s failed\n", path);
    return 1;
  }
  printf("host_demo: wrote %u frames of 48 kHz stereo to %s\n", (unsigned)(blocks * FRAMES), path);
  return 0;
}
