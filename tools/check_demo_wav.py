#!/usr/bin/env python3
"""Checks the binaural WAVs that examples/host_demo writes, as CI runs them after the demo.

Each file must be 48 kHz 16-bit stereo PCM of the rendered length (the demo renders whole blocks of 512
frames), never reach full scale (the demo clips there, so an overflow would show as full-scale samples;
a non-finite sample already stops the demo), have no silent block (the wind bed plays throughout) and
be loud enough. And the circling source must be heard going round: it starts in front and turns to the
left (+x) once every 4 s, so the short-time level difference between the left and right ear of its buzz
has to follow the sine of its azimuth. The level is taken at the buzz's third harmonic alone, a frequency
no other source of the demo plays, so the chime's strikes, the wind and the siren do not pull it about.

Usage: check_demo_wav.py [--seconds S] file.wav [file.wav ...]   (S: the demo's render length, 12; at
least one lap, 4)
Python 3 standard library only.
"""

import argparse
import math
import struct
import sys
import wave

SAMPLE_RATE = 48000
BLOCK_FRAMES = 512
FULL_SCALE = 32767
CIRCLE_PERIOD = 4.0
# Short enough to follow a lap (40 windows per lap), long enough to average over the buzz's cycles.
LEVEL_WINDOW_SECONDS = 0.1
# The circler buzzes at 220 Hz with a third harmonic (examples/host_demo.c); at 660 Hz the head shadows
# the far ear by several decibels. A window holds a whole number of cycles of it and of every other tone
# of the demo (the buzz's 220 Hz, the chime's 880 Hz), so they fall out of its single-frequency transform.
CIRCLER_PARTIAL_HZ = 660.0
# The render's RMS lies near -30 dBFS in the free field and -25 dBFS in the room.
MIN_RMS_DBFS = -50.0
# The left/right level difference of the partial follows the circler's azimuth with a correlation of about
# 0.96 in the free field and 0.8 in the room, where each wall's reflection arrives after the direct sound
# and interferes with it, differently at each ear and as the source moves; a mirrored or motionless
# circler gives none or a negative one.
MIN_CIRCLING_CORRELATION = 0.6
# Keeps the logarithm finite in a window where one ear is digital silence.
ENERGY_FLOOR = 1e-9


class CheckFailed(Exception):
    pass


def expected_frames(seconds):
    blocks = math.ceil(seconds * SAMPLE_RATE / BLOCK_FRAMES)
    return blocks * BLOCK_FRAMES


def read_stereo(path):
    """The left and right channels as integer tuples; the format must be the demo's."""
    try:
        with wave.open(path, "rb") as file:
            layout = (file.getnchannels(), file.getsampwidth(), file.getframerate())
            if layout != (2, 2, SAMPLE_RATE):
                raise CheckFailed(f"{layout[0]} channels of {8 * layout[1]} bits at {layout[2]} Hz, "
                                  f"not 2 of 16 at {SAMPLE_RATE}")
            frames = file.getnframes()
            data = file.readframes(frames)
    except (wave.Error, EOFError) as error:
        raise CheckFailed(f"not a PCM WAV file: {error}") from error
    if len(data) != 4 * frames:
        raise CheckFailed(f"the header promises {frames} frames, the data holds {len(data) // 4}")
    samples = struct.unpack(f"<{2 * frames}h", data)
    return samples[0::2], samples[1::2]


def check_length(left, seconds):
    want = expected_frames(seconds)
    if len(left) != want:
        raise CheckFailed(f"{len(left)} frames, expected {want} ({seconds} s in blocks of {BLOCK_FRAMES})")


def check_levels(left, right):
    peak = max(max(map(abs, left)), max(map(abs, right)))
    if peak >= FULL_SCALE:
        raise CheckFailed("samples at full scale: the render overflowed")
    for start in range(0, len(left), BLOCK_FRAMES):
        if not any(left[start:start + BLOCK_FRAMES]) and not any(right[start:start + BLOCK_FRAMES]):
            raise CheckFailed(f"block at {start / SAMPLE_RATE:.3f} s is silent")
    mean_square = (sum(v * v for v in left) + sum(v * v for v in right)) / (2 * len(left))
    rms_dbfs = 10.0 * math.log10(mean_square / FULL_SCALE ** 2 + ENERGY_FLOOR)
    if rms_dbfs < MIN_RMS_DBFS:
        raise CheckFailed(f"RMS {rms_dbfs:.1f} dBFS, below {MIN_RMS_DBFS} dBFS")
    return peak, rms_dbfs


def correlation(xs, ys):
    mean_x = sum(xs) / len(xs)
    mean_y = sum(ys) / len(ys)
    covariance = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys))
    spread_x = math.sqrt(sum((x - mean_x) ** 2 for x in xs))
    spread_y = math.sqrt(sum((y - mean_y) ** 2 for y in ys))
    if spread_x == 0.0 or spread_y == 0.0:
        return 0.0
    return covariance / (spread_x * spread_y)


def partial_energy(samples, frequency):
    """Energy of one frequency in samples (Goertzel's recursion for one bin of the transform)."""
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / SAMPLE_RATE)
    previous = before = 0.0
    for value in samples:
        previous, before = value + coefficient * previous - before, previous
    return previous * previous + before * before - coefficient * previous * before


def check_circling(left, right):
    """Correlation of the left-minus-right level (dB) of the circler's partial per window with the sine of
    its azimuth."""
    window = int(LEVEL_WINDOW_SECONDS * SAMPLE_RATE)
    differences = []
    azimuth_sines = []
    for start in range(0, len(left) - window + 1, window):
        left_energy = partial_energy(left[start:start + window], CIRCLER_PARTIAL_HZ) + ENERGY_FLOOR
        right_energy = partial_energy(right[start:start + window], CIRCLER_PARTIAL_HZ) + ENERGY_FLOOR
        differences.append(10.0 * math.log10(left_energy / right_energy))
        middle = (start + window / 2) / SAMPLE_RATE
        azimuth_sines.append(math.sin(2.0 * math.pi * middle / CIRCLE_PERIOD))
    if len(left) < CIRCLE_PERIOD * SAMPLE_RATE:
        raise CheckFailed(f"shorter than one lap of the circling source ({CIRCLE_PERIOD} s): the passing siren "
                          "would outweigh it")
    found = correlation(differences, azimuth_sines)
    if found < MIN_CIRCLING_CORRELATION:
        raise CheckFailed(f"left/right level follows the circling source with correlation {found:.2f}, "
                          f"below {MIN_CIRCLING_CORRELATION}")
    return found


def check_file(path, seconds):
    left, right = read_stereo(path)
    check_length(left, seconds)
    peak, rms_dbfs = check_levels(left, right)
    circling = check_circling(left, right)
    peak_dbfs = 20.0 * math.log10(peak / FULL_SCALE)
    print(f"check_demo_wav: {path}: {len(left)} frames at {SAMPLE_RATE} Hz, peak {peak_dbfs:.1f} dBFS, "
          f"RMS {rms_dbfs:.1f} dBFS, circling correlation {circling:.2f}: ok")


def main():
    parser = argparse.ArgumentParser(description="Checks the WAV files that host_demo writes.")
    parser.add_argument("--seconds", type=float, default=12.0, help="the length host_demo rendered")
    parser.add_argument("files", nargs="+")
    arguments = parser.parse_args()
    failed = False
    for path in arguments.files:
        try:
            check_file(path, arguments.seconds)
        except (CheckFailed, OSError) as error:
            print(f"check_demo_wav: {path}: {error}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
