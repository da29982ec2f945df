#!/usr/bin/env python3
"""Reports the quality of the built-in SH-HRIR sets per order against the equalised KEMAR measurements.

The images are read from the committed source (data/sh_hrir_images.cpp) or from a directory of WAV
files and decoded exactly as the engine does: stored sample * float(1/32767) * sqrt(2l+1) * 0.9898 per
channel, SN3D encoder gains sqrt(4 pi) Y_n / sqrt(2l+1), right ear = left ear with the channels of
negative m negated. Figures, over the 710 measured directions:
- mean octave-band (125 Hz - 16 kHz) magnitude error in dB;
- left louder than right (broadband energy) for every direction at least 10 deg to the left;
- low-frequency ITD error (cross-correlation below 1.5 kHz) against the measurement;
- decoded energy of the unmeasured cap: mean of each ring from -45 to -90 deg against the mean of the
  -40 deg ring (target +-2 dB), and per direction against the -40 deg ring's loudest and quietest;
- diffuse-field level per order (sphere mean of the decoded energy, 200 Hz - 16 kHz).
Usage: evaluate_sh_hrir.py [--sofa PATH] [--source data/sh_hrir_images.cpp | --wav-dir DIR] [--check]
--check makes the exit status 1 when a target is missed; 77 means the inputs are missing.
"""

import argparse
import math
import os
import re
import struct
import sys

# Exit status 77 tells CTest that the inputs are missing (the test is skipped, not failed).
SKIPPED = 77
try:
    import numpy as np

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import generate_sh_hrir as gen
except ImportError as missing:
    print("skipped: %s" % missing)
    sys.exit(SKIPPED)

BAND_CENTRES = [125, 250, 500, 1000, 2000, 4000, 8000, 16000]
BAND_ERROR_TARGET_DB = {1: 1.7, 2: 1.1, 3: 0.8, 4: 0.6, 5: 0.5, 6: 0.4, 7: 0.35}
ITD_TARGET_US = 40.0
ITD_FROM_ORDER = 2
LATERAL_MIN_DEG = 10.0
CAP_TARGET_DB = 2.0
ANALYSIS_FFT = 4096
ITD_LIMIT_HZ = 1500.0
ITD_OVERSAMPLING = 16


def parse_wav(image):
    if image[0:4] != b"RIFF" or image[8:12] != b"WAVE" or image[12:16] != b"fmt " or image[36:40] != b"data":
        raise ValueError("not a canonical WAV image")
    _, tag, channels, rate, _, _, bits = struct.unpack("<IHHIIHH", image[16:36])
    (size,) = struct.unpack("<I", image[40:44])
    if tag != 1 or bits != 16 or rate != gen.SAMPLE_RATE:
        raise ValueError("unexpected format")
    samples = np.frombuffer(image[44:44 + size], dtype="<i2").reshape(-1, channels)
    return samples.T.copy()


def images_from_source(path):
    text = open(path).read()
    images = {}
    for match in re.finditer(r"kShHrirOrder(\d)\[(\d+)\] = \{(.*?)\};", text, re.S):
        data = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})", match.group(3)))
        if len(data) != int(match.group(2)):
            raise ValueError("image %s has the wrong length" % match.group(1))
        images[int(match.group(1))] = data
    return images


def images_from_dir(path):
    return {order: open(os.path.join(path, "ShHrirOrder%d.wav" % order), "rb").read() for order in gen.ORDERS}


def band_energies(responses):
    spectra = np.abs(np.fft.rfft(responses, ANALYSIS_FFT, axis=-1)) ** 2
    frequencies = np.fft.rfftfreq(ANALYSIS_FFT, 1.0 / gen.SAMPLE_RATE)
    bands = []
    for centre in BAND_CENTRES:
        inside = (frequencies >= centre / math.sqrt(2)) & (frequencies < centre * math.sqrt(2))
        bands.append(spectra[..., inside].sum(-1))
    return np.stack(bands, axis=-1)


def interaural_delays(left, right):
    """Lag (seconds) of the cross-correlation peak of the low-passed ears; positive when left leads."""
    size = ANALYSIS_FFT
    frequencies = np.fft.rfftfreq(size, 1.0 / gen.SAMPLE_RATE)
    lowpass = np.where(frequencies < ITD_LIMIT_HZ, 1.0, 0.0)
    lowpass = np.convolve(lowpass, np.hanning(9) / np.hanning(9).sum(), mode="same")
    cross = np.fft.rfft(right, size, axis=-1) * np.conj(np.fft.rfft(left, size, axis=-1)) * lowpass
    correlation = np.fft.irfft(cross, size * ITD_OVERSAMPLING, axis=-1)
    lags = np.argmax(correlation, axis=-1)
    lags = np.where(lags > size * ITD_OVERSAMPLING // 2, lags - size * ITD_OVERSAMPLING, lags)
    return lags / (gen.SAMPLE_RATE * ITD_OVERSAMPLING)


def mirror_index(azimuth, elevation):
    """Index of the direction mirrored left/right (azimuth -> -azimuth) in the measured grid."""
    keys = {(round(a % 360, 3), round(e, 3)): i for i, (a, e) in enumerate(zip(azimuth, elevation))}
    return np.array([keys[(round((-a) % 360, 3) if e < 90 else round(a % 360, 3), round(e, 3))]
                     for a, e in zip(azimuth, elevation)])


def measured_reference(sofa):
    grid = gen.build_targets(sofa)
    mirror = mirror_index(grid["azimuth"], grid["elevation"])
    grid["mirror"] = mirror
    grid["itd"] = interaural_delays(grid["responses"], grid["responses"][mirror])
    grid["bands"] = band_energies(grid["responses"])
    return grid


def cap_rings_at(elevation):
    count = 1 if elevation == -90.0 else 72
    return gen.unit_vectors(np.arange(count) * 360.0 / count, np.full(count, elevation))


def cap_rings():
    return [(el, cap_rings_at(el)) for el in (-45.0, -50.0, -60.0, -70.0, -80.0, -90.0)]


def evaluate_order(stored, grid):
    filters = gen.stored_to_filters(stored)
    left = gen.decode(filters, grid["directions"])
    right = left[grid["mirror"]]  # the decoder's sign rule is exactly the left/right mirror
    report = {}
    error = np.abs(10 * np.log10(band_energies(left) / grid["bands"]))
    report["band_error_db"] = error.mean()
    report["band_error_per_band_db"] = error.mean(0)
    lateral = grid["directions"][:, 1] >= math.sin(math.radians(LATERAL_MIN_DEG))
    energy_left, energy_right = (left ** 2).sum(1), (right ** 2).sum(1)
    report["left_louder_failures"] = int((energy_left[lateral] <= energy_right[lateral]).sum())
    report["lateral_directions"] = int(lateral.sum())
    report["min_ild_db"] = float((10 * np.log10(energy_left[lateral] / energy_right[lateral])).min())
    itd_error = np.abs(interaural_delays(left, right) - grid["itd"]) * 1e6
    report["itd_mean_us"], report["itd_max_us"] = itd_error.mean(), itd_error.max()
    report["itd_p95_us"] = np.percentile(itd_error, 95)
    ring40 = grid["elevation"] == -40.0
    reference = (left[ring40] ** 2).sum(1).mean()
    cap_energies = [(el, (gen.decode(filters, dirs) ** 2).sum(1)) for el, dirs in cap_rings()]
    report["cap_db"] = [(el, 10 * math.log10(energy.mean() / reference)) for el, energy in cap_energies]
    # Per direction: the cap must stay inside the -40 deg ring's own range (loudest to quietest).
    ring_energy = (gen.decode(filters, cap_rings_at(-40.0)) ** 2).sum(1)
    loudest = max(energy.max() for _, energy in cap_energies)
    quietest = min(energy.min() for _, energy in cap_energies)
    report["cap_over_ring_max_db"] = 10 * math.log10(loudest / ring_energy.max())
    report["cap_under_ring_min_db"] = 10 * math.log10(quietest / ring_energy.min())
    spectra = np.fft.rfft(filters, ANALYSIS_FFT, axis=1)
    frequencies = np.fft.rfftfreq(ANALYSIS_FFT, 1.0 / gen.SAMPLE_RATE)
    band = (frequencies > 200) & (frequencies < 16000)
    report["diffuse_db"] = 10 * math.log10(gen.diffuse_power(spectra)[band].mean())
    return report


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sofa", default=gen.DEFAULT_SOFA)
    parser.add_argument("--source", default=os.path.join(root, "data", "sh_hrir_images.cpp"))
    parser.add_argument("--wav-dir")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(args.sofa):
        print("skipped: %s is not installed" % args.sofa)
        return SKIPPED
    images = images_from_dir(args.wav_dir) if args.wav_dir else images_from_source(args.source)
    grid = measured_reference(args.sofa)
    missed = []
    print("order  band err dB (target)  left>right fails  min ILD dB  ITD err us mean/p95/max  "
          "cap dB worst (ring)  diffuse dB  max |s|")
    for order in gen.ORDERS:
        stored = parse_wav(images[order])
        r = evaluate_order(stored, grid)
        worst = max(r["cap_db"], key=lambda item: abs(item[1]))
        row = "%5d  %11.3f (%4.2f)  %9d / %3d  %10.2f  %8.1f / %5.1f / %5.1f  %+10.2f (%4.0f)  %+10.2f  %7d"
        print(row % (
            order, r["band_error_db"], BAND_ERROR_TARGET_DB[order], r["left_louder_failures"],
            r["lateral_directions"], r["min_ild_db"], r["itd_mean_us"], r["itd_p95_us"], r["itd_max_us"],
            worst[1], worst[0], r["diffuse_db"], np.abs(stored).max()))
        print("       per band: " + " ".join("%d:%.2f" % (c, e) for c, e in
                                            zip(BAND_CENTRES, r["band_error_per_band_db"])) +
              "; cap per direction: loudest %+.2f dB over the -40 ring's loudest, quietest %+.2f dB over"
              " its quietest" % (r["cap_over_ring_max_db"], r["cap_under_ring_min_db"]))
        if r["band_error_db"] > BAND_ERROR_TARGET_DB[order]:
            missed.append("order %d band error" % order)
        if r["left_louder_failures"]:
            missed.append("order %d left/right" % order)
        if order >= ITD_FROM_ORDER and r["itd_mean_us"] > ITD_TARGET_US:
            missed.append("order %d ITD" % order)
        if abs(worst[1]) > CAP_TARGET_DB:
            missed.append("order %d cap" % order)
    print("targets missed: " + (", ".join(missed) if missed else "none"))
    return 1 if (args.check and missed) else 0


if __name__ == "__main__":
    sys.exit(main())
