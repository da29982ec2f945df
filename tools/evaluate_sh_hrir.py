#!/usr/bin/env python3
"""Reports the quality of the built-in SH-HRIR sets per order against the KEMAR measurement itself.

The reference is both measured ears, converted to 48 kHz and otherwise unmodified but for one
diffuse-field equalisation common to both (the generator's). The images are read from the committed
source (data/sh_hrir_images.cpp) or from a directory of WAV files and decoded exactly as the engine does:
stored sample * float(1/32767) * sqrt(2l+1) * 0.9898 per channel, SN3D encoder gains sqrt(4 pi) Y_n /
sqrt(2l+1), right ear = left ear with the channels of negative m negated. Figures, over the 710
measured directions and both ears:
- octave-band (125 Hz - 16 kHz) magnitude errors in dB, their mean from 500 Hz up, and from order 3
  the 125 Hz and 250 Hz bands on their own;
- the 125 Hz ILD of the directions within 30 deg of the interaural axis, each within 1 dB of the
  measured one from order 2 on, and the spread (standard deviation) of the 125 Hz level across
  directions and ears, within 0.3 dB of the measured spread;
- the modelled bass below 150 Hz, held to a head's physical facts rather than to the measurement the
  loudspeaker limits there: ILD 0 dB at DC and never falling as the frequency rises, for every
  direction at least 10 deg to the left;
- left louder than right (broadband energy) for every direction at least 10 deg to the left;
- low-frequency ITD error (cross-correlation below 1.5 kHz) against the measurement, and the share of
  the measured ITD the set holds (least-squares gain);
- decoded energy of the unmeasured cap: mean of each ring from -45 to -90 deg against the mean of the
  -40 deg ring (target +-2 dB), and per direction against the -40 deg ring's loudest and quietest;
- diffuse-field level per order (sphere mean of the decoded energy, 200 Hz - 16 kHz).
--baseline reports, per band, how far the error and the decoded band levels moved from another set.
Usage: evaluate_sh_hrir.py [--sofa PATH] [--source data/sh_hrir_images.cpp | --wav-dir DIR]
                           [--baseline OTHER.cpp] [--check]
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
# The mean error is taken over the bands from 500 Hz up; the two lowest bands have their own targets.
MEAN_FROM_HZ = 500
BAND_ERROR_TARGET_DB = {1: 1.6, 2: 1.25, 3: 0.8, 4: 0.6, 5: 0.5, 6: 0.4, 7: 0.36}
LOW_BAND_TARGET_DB = {125: 0.6, 250: 0.4}
LOW_BANDS_FROM_ORDER = 3
ITD_TARGET_US = {2: 40.0, 3: 20.0, 4: 13.0, 5: 11.0, 6: 10.0, 7: 10.0}
LATERAL_MIN_DEG = 10.0
# Directions within 30 deg of the interaural axis, where the bass ILD is largest.
ILD_LATERAL_MIN_DEG = 60.0
ILD_TARGET_DB = 1.0
ILD_FROM_ORDER = 2
SPREAD_TARGET_DB = 0.3
# The modelled bass: ILD 0 dB at DC (to rounding), growing with frequency up to where the measurement
# takes over.
MODEL_DC_ILD_TARGET_DB = 0.01
MODEL_TOP_HZ = gen.LF_MEASURED_HZ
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
    """Both measured ears, unmodified but for the common diffuse-field equalisation."""
    grid = gen.equalised_measurements(sofa)
    grid["mirror"] = mirror_index(grid["azimuth"], grid["elevation"])
    grid["itd"] = interaural_delays(grid["left"], grid["right"])
    grid["bands"] = np.stack([band_energies(grid["left"]), band_energies(grid["right"])])
    return grid


def band_level_figures(bands, grid):
    """ILD at 125 Hz of the directions near the interaural axis, and the spread of the 125 Hz level."""
    lateral = grid["directions"][:, 1] >= math.sin(math.radians(ILD_LATERAL_MIN_DEG))
    level = 10 * np.log10(bands[..., 0])
    return level[0, lateral] - level[1, lateral], level.std()


def model_ild(left, right):
    """ILD (dB) of the directions at least LATERAL_MIN_DEG to the left, per bin from DC to MODEL_TOP_HZ."""
    frequencies = np.fft.rfftfreq(ANALYSIS_FFT, 1.0 / gen.SAMPLE_RATE)
    inside = frequencies <= MODEL_TOP_HZ
    spectra = [np.abs(np.fft.rfft(ear, ANALYSIS_FFT, axis=-1)[:, inside]) for ear in (left, right)]
    return 20 * np.log10(spectra[0] / spectra[1])


def cap_rings_at(elevation):
    count = 1 if elevation == -90.0 else 72
    return gen.unit_vectors(np.arange(count) * 360.0 / count, np.full(count, elevation))


def cap_rings():
    return [(el, cap_rings_at(el)) for el in (-45.0, -50.0, -60.0, -70.0, -80.0, -90.0)]


def band_figures(left, right, grid):
    """Octave-band errors against the measurement, both ears, and the 125 Hz ILD and level spread."""
    bands = np.stack([band_energies(left), band_energies(right)])
    error = np.abs(10 * np.log10(bands / grid["bands"])).reshape(-1, len(BAND_CENTRES))
    ild, spread = band_level_figures(bands, grid)
    measured_ild, measured_spread = band_level_figures(grid["bands"], grid)
    return {
        "bands": bands, "band_error_per_band_db": error.mean(0),
        "band_error_db": error[:, np.array(BAND_CENTRES) >= MEAN_FROM_HZ].mean(),
        "ild125_db": ild.mean(), "measured_ild125_db": measured_ild.mean(),
        "ild125_error_max_db": np.abs(ild - measured_ild).max(),
        "spread125_db": spread, "measured_spread125_db": measured_spread,
    }


def lateral_figures(left, right, grid):
    """The modelled bass's ILD (0 dB at DC, never falling with frequency) and left louder than right,
    over the directions at least LATERAL_MIN_DEG to the left."""
    lateral = grid["directions"][:, 1] >= math.sin(math.radians(LATERAL_MIN_DEG))
    bass_ild = model_ild(left[lateral], right[lateral])
    energy_left, energy_right = (left[lateral] ** 2).sum(1), (right[lateral] ** 2).sum(1)
    return {
        "model_dc_ild_db": np.abs(bass_ild[:, 0]).max(),
        "model_ild_falls": int((np.diff(bass_ild, axis=1) < 0).any(axis=1).sum()),
        "left_louder_failures": int((energy_left <= energy_right).sum()),
        "lateral_directions": int(lateral.sum()),
        "min_ild_db": float((10 * np.log10(energy_left / energy_right)).min()),
    }


def itd_figures(left, right, grid):
    decoded = interaural_delays(left, right)
    error = np.abs(decoded - grid["itd"]) * 1e6
    return {
        "itd_mean_us": error.mean(), "itd_p95_us": np.percentile(error, 95), "itd_max_us": error.max(),
        # How much of the measured ITD the set holds (the least-squares gain; first order falls short).
        "itd_gain": (decoded * grid["itd"]).sum() / (grid["itd"] ** 2).sum(),
    }


def cap_figures(filters, left, grid):
    ring40 = grid["elevation"] == -40.0
    reference = (left[ring40] ** 2).sum(1).mean()
    cap_energies = [(el, (gen.decode(filters, dirs) ** 2).sum(1)) for el, dirs in cap_rings()]
    # Per direction: the cap must stay inside the -40 deg ring's own range (loudest to quietest).
    ring_energy = (gen.decode(filters, cap_rings_at(-40.0)) ** 2).sum(1)
    loudest = max(energy.max() for _, energy in cap_energies)
    quietest = min(energy.min() for _, energy in cap_energies)
    return {
        "cap_db": [(el, 10 * math.log10(energy.mean() / reference)) for el, energy in cap_energies],
        "cap_over_ring_max_db": 10 * math.log10(loudest / ring_energy.max()),
        "cap_under_ring_min_db": 10 * math.log10(quietest / ring_energy.min()),
    }


def evaluate_order(stored, grid):
    filters = gen.stored_to_filters(stored)
    left = gen.decode(filters, grid["directions"])
    right = left[grid["mirror"]]  # the decoder's sign rule is exactly the left/right mirror
    spectra = np.fft.rfft(filters, ANALYSIS_FFT, axis=1)
    frequencies = np.fft.rfftfreq(ANALYSIS_FFT, 1.0 / gen.SAMPLE_RATE)
    band = (frequencies > 200) & (frequencies < 16000)
    report = {"diffuse_db": 10 * math.log10(gen.diffuse_power(spectra)[band].mean())}
    for figures in (band_figures(left, right, grid), lateral_figures(left, right, grid),
                    itd_figures(left, right, grid), cap_figures(filters, left, grid)):
        report.update(figures)
    return report


def missed_targets(order, r):
    missed = []
    if r["band_error_db"] > BAND_ERROR_TARGET_DB[order]:
        missed.append("order %d band error" % order)
    if order >= LOW_BANDS_FROM_ORDER:
        for centre, target in LOW_BAND_TARGET_DB.items():
            if r["band_error_per_band_db"][BAND_CENTRES.index(centre)] > target:
                missed.append("order %d %d Hz band" % (order, centre))
    if order >= ILD_FROM_ORDER and r["ild125_error_max_db"] > ILD_TARGET_DB:
        missed.append("order %d 125 Hz ILD" % order)
    if abs(r["spread125_db"] - r["measured_spread125_db"]) > SPREAD_TARGET_DB:
        missed.append("order %d 125 Hz spread" % order)
    if r["model_dc_ild_db"] > MODEL_DC_ILD_TARGET_DB or r["model_ild_falls"]:
        missed.append("order %d bass ILD" % order)
    if r["left_louder_failures"]:
        missed.append("order %d left/right" % order)
    if order in ITD_TARGET_US and r["itd_mean_us"] > ITD_TARGET_US[order]:
        missed.append("order %d ITD" % order)
    if abs(max(r["cap_db"], key=lambda item: abs(item[1]))[1]) > CAP_TARGET_DB:
        missed.append("order %d cap" % order)
    return missed


def print_order(order, r, stored):
    worst = max(r["cap_db"], key=lambda item: abs(item[1]))
    itd_target = " (target %.0f)" % ITD_TARGET_US[order] if order in ITD_TARGET_US else ""
    print("order %d: band error 500 Hz-16 kHz %.3f dB (target %.2f); ITD error mean/p95/max"
          " %.1f / %.1f / %.1f us%s, decoded/measured ITD %.2f" % (
              order, r["band_error_db"], BAND_ERROR_TARGET_DB[order], r["itd_mean_us"], r["itd_p95_us"],
              r["itd_max_us"], itd_target, r["itd_gain"]))
    bands = zip(BAND_CENTRES, r["band_error_per_band_db"])
    print("   per band: " + " ".join("%d:%.2f" % item for item in bands))
    print("   125 Hz: ILD near the interaural axis %.2f dB (measured %.2f, worst direction %.2f dB off),"
          " level spread %.2f dB (measured %.2f)" % (
              r["ild125_db"], r["measured_ild125_db"], r["ild125_error_max_db"], r["spread125_db"],
              r["measured_spread125_db"]))
    print("   bass: ILD at DC at most %.3f dB, ILD falling somewhere below %.0f Hz for %d directions;"
          " left louder fails %d / %d, min ILD %.2f dB" % (
              r["model_dc_ild_db"], MODEL_TOP_HZ, r["model_ild_falls"], r["left_louder_failures"],
              r["lateral_directions"], r["min_ild_db"]))
    print("   cap: worst ring %+.2f dB (%.0f deg); per direction loudest %+.2f dB over the -40 ring's"
          " loudest, quietest %+.2f dB over its quietest; diffuse %+.2f dB; max |s| %d" % (
              worst[1], worst[0], r["cap_over_ring_max_db"], r["cap_under_ring_min_db"], r["diffuse_db"],
              np.abs(stored).max()))


def print_change(r, baseline):
    """Per band: change of the mean error, and the mean absolute change of the decoded band levels."""
    error_change = r["band_error_per_band_db"] - baseline["band_error_per_band_db"]
    level_change = np.abs(10 * np.log10(r["bands"] / baseline["bands"])).reshape(-1, len(BAND_CENTRES))
    print("   against the baseline, error change / mean level change per band: " +
          " ".join("%d:%+.3f/%.3f" % item for item in zip(BAND_CENTRES, error_change, level_change.mean(0))))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sofa", default=gen.DEFAULT_SOFA)
    parser.add_argument("--source", default=os.path.join(root, "data", "sh_hrir_images.cpp"))
    parser.add_argument("--wav-dir")
    parser.add_argument("--baseline", help="another images source to report the changes against")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(args.sofa):
        print("skipped: %s is not installed" % args.sofa)
        return SKIPPED
    images = images_from_dir(args.wav_dir) if args.wav_dir else images_from_source(args.source)
    baseline = images_from_source(args.baseline) if args.baseline else None
    grid = measured_reference(args.sofa)
    radius = gen.fit_sphere_radius(grid["left"], grid["right"], grid["directions"])
    print("sphere radius fitted to the measured ITD: %.1f mm" % (1000 * radius))
    missed = []
    for order in gen.ORDERS:
        stored = parse_wav(images[order])
        r = evaluate_order(stored, grid)
        print_order(order, r, stored)
        if baseline:
            print_change(r, evaluate_order(parse_wav(baseline[order]), grid))
        missed += missed_targets(order, r)
    print("targets missed: " + (", ".join(missed) if missed else "none"))
    return 1 if (args.check and missed) else 0


if __name__ == "__main__":
    sys.exit(main())
