/*
 * A host of the spatial-audio engine, written as a game or XR host would: it loads the shared library
 * through its public C header only, builds a small scene and renders it block by block to 48 kHz stereo
 * WAV files, twice: once in the free field, once in a box room whose front wall is a window.
 *
 * The scene: a static chime to the front left, a buzzing source circling the listener (once every 4 s,
 * starting in front and turning to the left), a siren driving past from left to right at 18 m/s with its
 * Doppler shift (about 5 % up while it comes, 5 % down once it has passed), and a first-order ambisonic
 * wind bed all around. In the room the siren drives past outside the window.
 *
 * The free-field file comes out the same on every run, however fast the threads run. The room's varies a
 * little from run to run (some 40 dB below its level): the library draws the rays that fit the room
 * from a generator seeded by the system's random device.
 *
 * Usage: host_demo [output.wav] [seconds]   (defaults: out/host_demo.wav, 12 seconds); the room is
 * written next to it, "_room" added before the extension (out/host_demo_room.wav).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#endif

#include "vantor_audio.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#define MAKE_DIRECTORY(path) _mkdir(path)
#else
#include <sys/stat.h>
#include <time.h>
#define MAKE_DIRECTORY(path) mkdir(path, 0755)
#endif

#define SAMPLE_RATE 48000
#define FRAMES 512
#define QUALITY 5 /* ambisonic order 3 */
#define BED_ORDER 1
#define BED_CHANNELS ((BED_ORDER + 1) * (BED_ORDER + 1))
#define PI 3.14159265358979323846
#define TWO_PI 6.28318530717958647692

/* The circler's lap; tools/check_demo_wav.py checks the left/right swing against it. */
#define CIRCLE_PERIOD 4.0
#define CIRCLE_RADIUS 3.0
/* 65 km/h on a road 4 m in front of the listener, passing them halfway through the render: far out, the
 * siren comes (or goes) at nearly the full 18 m/s, 5 % of the speed of sound, so its pitch sits about 5 %
 * high until it passes and 5 % low after. The road ends 150 m out either way (the Doppler delay holds up
 * to 1 s, 343 m); a longer render parks the siren there until it sets off and once it has gone. */
#define SIREN_SPEED 18.0
#define SIREN_ROAD_Z 4.0f
#define SIREN_ROAD_END 150.0
/* The chime strikes every 1.5 s; each strike rises over 5 ms from a zero crossing and the tail of the
 * last one fades out over its final 100 ms, so neither end of a strike steps. */
#define CHIME_PERIOD 1.5
#define CHIME_ATTACK 0.005
#define CHIME_RELEASE 0.1

#define FREE_FIELD_MODE 0
#define ROOM_MODE 2
/* The room: 8 m wide, 3 m high, 7 m deep, the listener's ears 1.6 m above the floor. The circling
 * source stays 0.5 m clear of the front and back walls; the siren's road runs 0.5 m outside the window. */
static const float kRoomMin[3] = {-4.0f, -1.6f, -3.5f};
static const float kRoomMax[3] = {4.0f, 1.4f, 3.5f};
/* Surfaces take the absorption of a material preset; the host sets how much they scatter and let
 * through. The room rings as its absorption lets it: bare hard walls all round would ring for 1.5 s and
 * drown the circler's swing 3 m away, so the room is furnished, an absorbent ceiling over a carpeted
 * floor (about 0.4 s), and its walls scatter 80 %, as furnished walls do. The window is smooth glass and
 * lets the street in, muffled. */
#define WALL_PRESET 10  /* a hard finish: absorbs 6 to 10 % */
#define CEILING_PRESET 0 /* absorbent tiles: 51 % at 1 kHz, 64 to 66 % above */
#define FLOOR_PRESET 9   /* carpet: 36 % at 1 kHz, falling to 21 % at 8 kHz */
#define WALL_SCATTERING 0.8f
#define GLASS_PRESET 19 /* window glass: absorbs 12 % at 1 kHz, falling to 4 % at 8 kHz */
#define WINDOW_SCATTERING 0.1f
#define WINDOW_TRANSMISSION 0.2f
/* Scene updates every 4 blocks (43 ms), as a game would from its frame loop. The render runs faster
 * than real time, so each update also waits out one pass of the room's worker (passes start at least
 * 20 ms apart); before the first block the room settles over as many passes as its estimate averages,
 * each given twice that time, so that a slow or busy machine (Wine under load) starts from the same
 * settled room. */
#define BLOCKS_PER_UPDATE 4
#define WORKER_PASS_MS 21
#define SETTLE_UPDATES 60
#define SETTLE_PASS_MS (2 * WORKER_PASS_MS)
/* The bed's bus: polled every millisecond for up to 10 s; built, it has rung out once this many blocks
 * in a row come out as exact zeros. */
#define BED_BUS_POLLS 10000
#define BED_BUS_QUIET_BLOCKS 8
#define BED_BUS_FLUSH_LIMIT 1000

static const char* const kDefaultOutput = "out/host_demo.wav";

typedef struct Scene {
  VantorContext* context;
  int chime;
  int circler;
  int siren;
} Scene;

/* Peak and mean square of everything written to one file, before the 16-bit clip. */
typedef struct Levels {
  float peak;
  double sumOfSquares;
  size_t samples;
} Levels;

typedef struct Signals {
  double buzzPhase;
  double sirenPhase;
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

/* A 16-bit file cannot hold a non-finite sample (it would come out as silence or full scale), so the
 * host refuses one here, where the engine's floats still are. */
static void write_block(FILE* file, const float* interleaved, size_t samples, Levels* levels) {
  size_t i;
  for (i = 0; i < samples; ++i) {
    float value = interleaved[i];
    if (!isfinite(value)) {
      fprintf(stderr, "host_demo: the engine wrote a non-finite sample after %lu samples\n",
              (unsigned long)(levels->samples + i));
      exit(1);
    }
    if (fabsf(value) > levels->peak) levels->peak = fabsf(value);
    levels->sumOfSquares += (double)value * value;
    if (value > 1.0f) value = 1.0f;
    if (value < -1.0f) value = -1.0f;
    put_u16(file, (unsigned)(uint16_t)(int16_t)lrintf(value * 32767.0f));
  }
  levels->samples += samples;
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

/* A raised-cosine step from 0 to 1 over length seconds. */
static double smooth_step(double time, double length) {
  return time < length ? 0.5 - 0.5 * cos(PI * time / length) : 1.0;
}

static double chime_envelope(double sinceStrike) {
  return smooth_step(sinceStrike, CHIME_ATTACK) * exp(-3.0 * sinceStrike) *
         smooth_step(CHIME_PERIOD - sinceStrike, CHIME_RELEASE);
}

/* Each strike starts its sine afresh at phase 0, so it rises from a zero crossing. */
static void make_chime(float* out, double seconds) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    const double sinceStrike = fmod(seconds + (double)i / SAMPLE_RATE, CHIME_PERIOD);
    out[i] = (float)(0.5 * chime_envelope(sinceStrike) * sin(TWO_PI * 880.0 * sinceStrike));
  }
}

static void make_buzz(Signals* signals, float* out) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    signals->buzzPhase += TWO_PI * 220.0 / SAMPLE_RATE;
    out[i] = (float)(0.25 * (sin(signals->buzzPhase) + 0.5 * sin(3.0 * signals->buzzPhase)));
  }
}

static void make_siren(Signals* signals, float* out, double seconds) {
  size_t i;
  for (i = 0; i < FRAMES; ++i) {
    const double t = seconds + (double)i / SAMPLE_RATE;
    const double frequency = 700.0 + 250.0 * sin(TWO_PI * 0.5 * t);
    signals->sirenPhase += TWO_PI * frequency / SAMPLE_RATE;
    out[i] = (float)(0.6 * sin(signals->sirenPhase));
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

static void sleep_milliseconds(unsigned milliseconds) {
#if defined(_WIN32)
  Sleep(milliseconds);
#else
  struct timespec pause;
  pause.tv_sec = (time_t)(milliseconds / 1000u);
  pause.tv_nsec = (long)(milliseconds % 1000u) * 1000000L;
  nanosleep(&pause, NULL);
#endif
}

/* ---- The bed's bus. */

static int is_silent(const float* interleaved) {
  size_t i;
  for (i = 0; i < 2 * FRAMES; ++i) {
    if (interleaved[i] != 0.0f) return 0;
  }
  return 1;
}

/* One bed block with pulse on W (NULL: silence) and one binaural read; whether the read was silent. A
 * bed that the library refuses with VANTOR_FAILURE while its bus is being built counts as dropped. */
static int render_bed_probe(VantorContext* context, const float* pulse) {
  static const float silence[FRAMES];
  const float* bed[BED_CHANNELS];
  float interleaved[2 * FRAMES];
  int c;
  int result;
  for (c = 0; c < BED_CHANNELS; ++c) bed[c] = silence;
  if (pulse != NULL) bed[0] = pulse;
  result = vantor_audio_submit_planar_preset_input_buffer(context, bed, FRAMES, VANTOR_BED_AMBISONIC, BED_ORDER,
                                                          false);
  if (result != VANTOR_FAILURE) check("submit probe bed", result);
  check("read probe", vantor_audio_get_interleaved_binaural_buffer(context, interleaved, FRAMES, false));
  return is_silent(interleaved);
}

/* The first bed of an order other than the context's starts building that order's bus on a thread of
 * its own, and the library drops such beds until the bus is ready: how much of the wind a render lost
 * would depend on how fast that thread ran. So before the scene starts the host feeds a click into the
 * bed until it comes out, then silence until the click has rung out of the bus, leaving the context as
 * quiet as it was created, its bus built. */
static void wait_for_bed_bus(VantorContext* context) {
  float pulse[FRAMES];
  int poll;
  int block;
  int quiet = 0;
  memset(pulse, 0, sizeof pulse);
  pulse[0] = 1.0f;
  for (poll = 0; render_bed_probe(context, pulse); ++poll) {
    if (poll == BED_BUS_POLLS) fail("waiting for the bed's bus", -1);
    sleep_milliseconds(1);
  }
  for (block = 0; quiet < BED_BUS_QUIET_BLOCKS; ++block) {
    if (block == BED_BUS_FLUSH_LIMIT) fail("waiting for the bed's bus to ring out", -1);
    quiet = render_bed_probe(context, NULL) ? quiet + 1 : 0;
  }
}

/* ---- Room. */

/* The wall across axis at its far (side > 0) or near end of the room, as two triangles whose normal
 * (p1 - p0) x (p2 - p0) faces into the room: the room model counts only surfaces facing the listener. */
static void make_wall(int axis, int side, float vertices[12], uint32_t indices[6]) {
  static const uint32_t facingAlong[6] = {0, 1, 2, 0, 2, 3};
  static const uint32_t facingAgainst[6] = {0, 2, 1, 0, 3, 2};
  const int u = (axis + 1) % 3;
  const int v = (axis + 2) % 3;
  int corner;
  for (corner = 0; corner < 4; ++corner) {
    float* vertex = vertices + 3 * corner;
    vertex[axis] = side > 0 ? kRoomMax[axis] : kRoomMin[axis];
    vertex[u] = (corner == 1 || corner == 2) ? kRoomMax[u] : kRoomMin[u];
    vertex[v] = corner >= 2 ? kRoomMax[v] : kRoomMin[v];
  }
  /* The corners run counter-clockwise seen from the +axis side: the near wall keeps their order. */
  memcpy(indices, side > 0 ? facingAgainst : facingAlong, sizeof facingAlong);
}

/* One wall as a mesh of its own, absorbing as preset does. */
static void submit_wall(VantorContext* context, int axis, int side, int preset, float scattering,
                        float transmission) {
  float vertices[12];
  uint32_t indices[6];
  float absorption[4];
  int mesh;
  make_wall(axis, side, vertices, indices);
  check("read preset", vantor_audio_get_absorption_factor(preset, absorption));
  check("submit wall", vantor_audio_submit_mesh_and_material_factor(context, vertices, 4, indices, 2, absorption,
                                                                    scattering, transmission, &mesh));
}

/* Five walls of one finish and a window in front (+z), committed once: the geometry does not move. */
static void build_room(VantorContext* context) {
  int axis;
  int side;
  for (axis = 0; axis < 3; ++axis) {
    for (side = -1; side <= 1; side += 2) {
      if (axis == 2 && side > 0) {
        submit_wall(context, axis, side, GLASS_PRESET, WINDOW_SCATTERING, WINDOW_TRANSMISSION);
      } else if (axis == 1) {
        submit_wall(context, axis, side, side > 0 ? CEILING_PRESET : FLOOR_PRESET, WALL_SCATTERING, 0.0f);
      } else {
        submit_wall(context, axis, side, WALL_PRESET, WALL_SCATTERING, 0.0f);
      }
    }
  }
  check("commit", vantor_audio_commit_scene(context));
}

/* One scene update, then the given time for the room's worker to run a pass on it. */
static void update_room(VantorContext* context, unsigned pass_ms) {
  check("update scene", vantor_audio_update_scene(context));
  sleep_milliseconds(pass_ms);
}

/* ---- Scene. */

static void circler_position(double seconds, float position[3]) {
  const double angle = TWO_PI * seconds / CIRCLE_PERIOD;
  position[0] = (float)(CIRCLE_RADIUS * sin(angle));
  position[1] = 0.0f;
  position[2] = (float)(CIRCLE_RADIUS * cos(angle));
}

static void siren_position(double seconds, double duration, float position[3]) {
  double x = SIREN_SPEED * (0.5 * duration - seconds);
  if (x > SIREN_ROAD_END) x = SIREN_ROAD_END;
  if (x < -SIREN_ROAD_END) x = -SIREN_ROAD_END;
  position[0] = (float)x;
  position[1] = 0.0f;
  position[2] = SIREN_ROAD_Z;
}

static void move_sources(const Scene* scene, double seconds, double duration) {
  float position[3];
  circler_position(seconds, position);
  check("move circler", vantor_audio_set_source_position(scene->context, scene->circler, position));
  siren_position(seconds, duration, position);
  check("move siren", vantor_audio_set_source_position(scene->context, scene->siren, position));
}

static Scene build_scene(int mode, double duration) {
  Scene scene;
  const float chimePosition[3] = {1.5f, 0.5f, 2.0f};
  float position[3];
  VantorSourceConfig siren;

  check("create", vantor_audio_create_context_by_mode(&scene.context, mode, QUALITY, FRAMES, SAMPLE_RATE));
  check("initialize", vantor_audio_initialize_context(scene.context));
  wait_for_bed_bus(scene.context);
  check("add chime", vantor_audio_add_source(scene.context, 0, chimePosition, &scene.chime, false));
  circler_position(0.0, position);
  check("add circler", vantor_audio_add_source(scene.context, 0, position, &scene.circler, false));

  siren_position(0.0, duration, position);
  check("add siren", vantor_audio_add_source(scene.context, 0, position, &scene.siren, false));
  check("read siren", vantor_audio_get_source_config(scene.context, scene.siren, &siren));
  siren.doppler = true;
  siren.size = 0.5f;
  check("configure siren",
        vantor_audio_set_source_config(scene.context, scene.siren, &siren, VANTOR_SOURCE_DOPPLER | VANTOR_SOURCE_SIZE));
  if (mode == ROOM_MODE) {
    int update;
    build_room(scene.context);
    for (update = 0; update < SETTLE_UPDATES; ++update) update_room(scene.context, SETTLE_PASS_MS);
  }
  return scene;
}

static void render_block(const Scene* scene, Signals* signals, double seconds, float* interleaved) {
  float mono[FRAMES];
  float bedStorage[BED_CHANNELS][FRAMES];
  float* bed[BED_CHANNELS];
  int c;
  for (c = 0; c < BED_CHANNELS; ++c) bed[c] = bedStorage[c];

  make_chime(mono, seconds);
  check("submit chime", vantor_audio_submit_source_buffer(scene->context, scene->chime, mono, FRAMES));
  make_buzz(signals, mono);
  check("submit circler", vantor_audio_submit_source_buffer(scene->context, scene->circler, mono, FRAMES));
  make_siren(signals, mono, seconds);
  check("submit siren", vantor_audio_submit_source_buffer(scene->context, scene->siren, mono, FRAMES));
  /* The order-1 bus was built before the first block (wait_for_bed_bus). */
  make_wind(signals, bed, seconds);
  check("submit bed", vantor_audio_submit_planar_preset_input_buffer(scene->context, (const float* const*)bed,
                                                                   FRAMES, VANTOR_BED_AMBISONIC, BED_ORDER, false));
  check("read", vantor_audio_get_interleaved_binaural_buffer(scene->context, interleaved, FRAMES, false));
}

/* ---- Files. */

/* out/host_demo.wav -> out/host_demo_room.wav; a name without an extension gets _room appended. */
static int room_path_from(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  const char* dot = strrchr(path, '.');
  const size_t stem = (dot != NULL && (slash == NULL || dot > slash)) ? (size_t)(dot - path) : strlen(path);
  const int written = snprintf(out, size, "%.*s_room%s", (int)stem, path, path + stem);
  return written > 0 && (size_t)written < size;
}

static void report_levels(const char* path, uint32_t frames, const Levels* levels) {
  const double rms = sqrt(levels->sumOfSquares / (double)(levels->samples > 0 ? levels->samples : 1));
  printf("host_demo: wrote %u frames of 48 kHz stereo to %s (peak %.1f dBFS, RMS %.1f dBFS)\n", (unsigned)frames,
         path, 20.0 * log10(levels->peak > 0.0f ? levels->peak : 1e-10), 20.0 * log10(rms > 0.0 ? rms : 1e-10));
}

/* Renders the whole scene through a context of mode into path; 0 on success. */
static int render_file(const char* path, int mode, uint32_t blocks) {
  const double duration = (double)blocks * FRAMES / SAMPLE_RATE;
  float interleaved[2 * FRAMES];
  Signals signals;
  Levels levels;
  Scene scene;
  FILE* file;
  uint32_t block;

  memset(&signals, 0, sizeof signals);
  signals.noise = 12345u;
  memset(&levels, 0, sizeof levels);
  make_parent_directory(path);
  file = fopen(path, "wb");
  if (file == NULL) {
    fprintf(stderr, "host_demo: cannot open %s for writing\n", path);
    return 1;
  }
  write_wav_header(file, blocks * FRAMES);
  scene = build_scene(mode, duration);

  for (block = 0; block < blocks; ++block) {
    const double seconds = (double)block * FRAMES / SAMPLE_RATE;
    move_sources(&scene, seconds, duration);
    if (mode == ROOM_MODE && block % BLOCKS_PER_UPDATE == 0) update_room(scene.context, WORKER_PASS_MS);
    render_block(&scene, &signals, seconds, interleaved);
    write_block(file, interleaved, 2 * FRAMES, &levels);
    if (block % 94 == 0 || block + 1 == blocks) {
      fprintf(stderr, "\rhost_demo: %s: rendered %5.1f of %5.1f s", path, seconds + (double)FRAMES / SAMPLE_RATE,
              duration);
    }
  }
  fprintf(stderr, "\n");

  check("destroy", vantor_audio_destroy(scene.context));
  if (fclose(file) != 0) {
    fprintf(stderr, "host_demo: writing %s failed\n", path);
    return 1;
  }
  report_levels(path, blocks * FRAMES, &levels);
  return 0;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : kDefaultOutput;
  const double duration = argc > 2 ? atof(argv[2]) : 12.0;
  const uint32_t blocks = (uint32_t)ceil((duration > 0.0 ? duration : 12.0) * SAMPLE_RATE / FRAMES);
  char roomPath[1024];

  if (!room_path_from(path, roomPath, sizeof roomPath)) {
    fprintf(stderr, "host_demo: the path %s is too long\n", path);
    return 1;
  }
  if (render_file(path, FREE_FIELD_MODE, blocks) != 0) return 1;
  return render_file(roomPath, ROOM_MODE, blocks);
}
