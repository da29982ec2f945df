#!/usr/bin/env python3
"""Generates the built-in SH-HRIR sets (orders 1 to 7) from the MIT KEMAR measurements.

Method:
1. Targets. Read the left-ear responses of the 710 KEMAR directions (SOFA is HDF5), convert them from
   44.1 to 48 kHz, and replace the loudspeaker-limited bass below 150 Hz by each response's own level
   and delay (blended up to 400 Hz; the measured bass carries over 200 samples of excess group delay
   that 256 taps cannot hold). Equalise to a flat diffuse field with one minimum-phase filter (solid
   angle weighted mean power over the measured sphere, boost limited where KEMAR has no energy) and
   delay everything so channel 0's main peak sits at frame 100, leaving room for the contralateral
   arrivals.
2. Fit, per order N, the filters of the decoder convention directly: decoded(d) = sum_n sqrt(4 pi)
   Y_n(d) G_n, Y orthonormal real SH without Condon-Shortley phase (ACN; x front, y left, z up). The
   encoder's SN3D 1/sqrt(2l+1) and the loader's sqrt(2l+1) cancel, so stored channel n is
   G_n * 32767 / (sqrt(4 pi) * 0.9898). Below a crossover (1.5 kHz; 1.7 kHz for order 2, 600 Hz for
   order 1, which cannot hold the interaural delay anyway) complex weighted least squares; above it
   magnitude least squares: each bin starts from the previous bin's decoded phase advanced by a fixed
   linear-phase step of 100 frames (keeping the high band compact around the main peak) and refines
   the phase ten times; directions are weighted by (level / mean level)^-0.3 so quiet contralateral
   directions count. Orders 1-3: Tikhonov 0.03 relative to the normalised Gram matrix.
3. The unmeasured cap below -40 deg is filled with virtual directions (rings -50 to -90 deg). Orders
   1-3 (weight 0.3) hold the -40 deg ring's response at the nearest azimuth, re-timed by a linear
   model of the measured delays and faded towards the ring's mean power at the pole; orders 4-7
   (weight 1) take the decoded order-3 set. Plain least squares on the measured grid alone lets the
   cap blow up by tens of dB at high orders.
4. Scale each bin (zero phase, 1/3-octave smooth) so the decoded power over the measured directions
   equals the target's, which gives every order the same diffuse-field loudness; cut to 256 taps with
   short fades, correct once more and cut again; quantise to 16 bits (all sets stay below half scale).
The right ear is not fitted: the decoder mirrors the left-ear set by negating the channels of
negative m, exact for a left/right-symmetric head.

Deterministic (no random numbers); about 20 seconds. tools/evaluate_sh_hrir.py reports the quality.
Usage: generate_sh_hrir.py [--sofa PATH] [--source data/sh_hrir_images.cpp] [--wav-dir DIR]
"""

import argparse
import math
import os
import struct
import sys

import h5py
import numpy as np
from scipy import signal, special

DEFAULT_SOFA = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
SAMPLE_RATE = 48000
TAPS = 256
DESIGN_FFT = 512
ORDERS = range(1, 8)
LOADER_TRIM = 0.9898
SQRT_4PI = math.sqrt(4.0 * math.pi)
COMPLEX_FIT_LIMIT_HZ = {1: 600.0, 2: 1700.0, 3: 1500.0, 4: 1500.0, 5: 1500.0, 6: 1500.0, 7: 1500.0}
RELATIVE_WEIGHTING = 0.3
MAGLS_ITERATIONS = 10
CAP_WEIGHT = {order: 0.3 if order <= 3 else 1.0 for order in ORDERS}
TIKHONOV = {order: 0.03 if order <= 3 else 0.0 for order in ORDERS}
CAP_REFERENCE_ORDER = 3
PEAK_FRAME = 100
FADE_IN = 8
FADE_OUT = 48
EQ_MAX_BOOST_DB = 18.0
LF_MODEL_HZ = 150.0
LF_MEASURED_HZ = 400.0


def real_sh(order, directions):
    """Orthonormal real SH without Condon-Shortley phase, ACN order; directions: (D, 3) unit vectors."""
    x, y, z = directions[:, 0], directions[:, 1], directions[:, 2]
    azimuth = np.arctan2(y, x)
    z = np.clip(z, -1.0, 1.0)
    out = np.zeros((len(directions), (order + 1) ** 2))
    for l in range(order + 1):
        for m in range(-l, l + 1):
            am = abs(m)
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - am) / math.factorial(l + am))
            # scipy's associated Legendre function carries the Condon-Shortley phase; remove it.
            legendre = (-1.0) ** am * special.lpmv(am, l, z)
            if m > 0:
                azimuthal = math.sqrt(2.0) * np.cos(am * azimuth)
            elif m < 0:
                azimuthal = math.sqrt(2.0) * np.sin(am * azimuth)
            else:
                azimuthal = 1.0
            out[:, l * (l + 1) + m] = norm * legendre * azimuthal
    return out


def unit_vectors(azimuth_deg, elevation_deg):
    az, el = np.radians(azimuth_deg), np.radians(elevation_deg)
    return np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el)], axis=1)


def ring_weights(elevations_deg, ring_spacing_deg=10.0):
    """Solid angle per direction of a grid of elevation rings, each direction a ring's equal share."""
    weights = np.zeros(len(elevations_deg))
    for el in np.unique(elevations_deg):
        low = max(el - ring_spacing_deg / 2, -90.0)
        high = min(el + ring_spacing_deg / 2, 90.0)
        members = elevations_deg == el
        area = 2 * math.pi * (math.sin(math.radians(high)) - math.sin(math.radians(low)))
        weights[members] = area / members.sum()
    return weights


def load_measurements(sofa_path):
    with h5py.File(sofa_path, "r") as sofa:
        rate = float(sofa["Data.SamplingRate"][0])
        positions = np.array(sofa["SourcePosition"])
        left = np.array(sofa["Data.IR"][:, 0, :], dtype=np.float64)
        receivers = np.array(sofa["ReceiverPosition"])[:, :, 0]
    if receivers[0, 1] <= 0:
        raise ValueError("receiver 0 is expected at the left ear (+y)")
    if rate != 44100.0:
        raise ValueError("expected 44.1 kHz measurements")
    # 48000 / 44100 = 160 / 147; the polyphase filter is delay-compensated, so arrivals keep their time.
    left48 = signal.resample_poly(left, 160, 147, axis=1)
    return positions[:, 0], positions[:, 1], left48


def minimum_phase_spectrum(magnitude, fft_size):
    """Minimum-phase spectrum with the given magnitude on the rfft grid of fft_size (homomorphic)."""
    cepstrum = np.fft.irfft(np.log(np.maximum(magnitude, 1e-9)), fft_size)
    fold = np.zeros(fft_size)
    fold[0] = cepstrum[0]
    fold[1:fft_size // 2] = 2 * cepstrum[1:fft_size // 2]
    fold[fft_size // 2] = cepstrum[fft_size // 2]
    return np.exp(np.fft.rfft(fold))


def smooth_octave_fraction(values, frequencies, fraction):
    """Smooths a power spectrum over a band of +-1/(2 fraction) octave around each bin."""
    out = np.empty_like(values)
    for k, f in enumerate(frequencies):
        if f <= 0:
            out[k] = values[k]
            continue
        band = (frequencies >= f * 2 ** (-0.5 / fraction)) & (frequencies <= f * 2 ** (0.5 / fraction))
        out[k] = values[band].mean()
    return out


def equalise_diffuse_field(responses, weights):
    """Divides out the diffuse-field power with one minimum-phase filter; returns the equalised set."""
    fft_size = 4096
    spectra = np.fft.rfft(responses, fft_size, axis=1)
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    power = (weights[:, None] * np.abs(spectra) ** 2).sum(0) / weights.sum()
    power = smooth_octave_fraction(power, frequencies, 6)
    reference = np.median(power[(frequencies > 200) & (frequencies < 8000)])
    # Where KEMAR has no energy (below ~60 Hz, above ~20 kHz) limit the boost instead of inverting.
    floor = reference * 10 ** (-EQ_MAX_BOOST_DB / 10)
    gain = 1.0 / np.sqrt(np.maximum(power, floor))
    eq = np.fft.irfft(minimum_phase_spectrum(gain, fft_size), fft_size)[:1024]
    eq *= np.hanning(2048)[1024:]
    equalised = signal.fftconvolve(responses, eq[None, :], axes=1)
    # Renormalise exactly: the cut equaliser's small deviations must not shift the overall level.
    check = np.fft.rfft(equalised, fft_size, axis=1)
    power = (weights[:, None] * np.abs(check) ** 2).sum(0) / weights.sum()
    band = (frequencies > 200) & (frequencies < 16000)
    return equalised / math.sqrt(power[band].mean())


def phase_delays(spectra, low_hz, high_hz, fft_size):
    """Per-response delay in samples, the slope of the unwrapped phase over low_hz to high_hz."""
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    band = (frequencies >= low_hz) & (frequencies <= high_hz)
    omega = 2 * np.pi * frequencies[band] / SAMPLE_RATE
    return -np.polyfit(omega, np.unwrap(np.angle(spectra[:, band]), axis=1).T, 1)[0]


def extend_low_frequencies(responses):
    """Replaces the loudspeaker-limited bass of each response by the head's own low-frequency limit, a
    pure delay at the response's own level: below LF_MODEL_HZ the model, above LF_MEASURED_HZ the
    measurement unchanged, a log-magnitude and phase blend between. Without this the measurement's
    excess group delay below 200 Hz (over 200 samples) cannot fit into 256 taps."""
    fft_size = 4096
    spectra = np.fft.rfft(responses, fft_size, axis=1)
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    omega = 2 * np.pi * frequencies / SAMPLE_RATE
    # Level and delay of the head alone, from the octave above the blend.
    fit_band = (frequencies >= LF_MEASURED_HZ) & (frequencies <= 2 * LF_MEASURED_HZ)
    level = np.exp(np.log(np.abs(spectra[:, fit_band])).mean(1))
    delay = phase_delays(spectra, LF_MEASURED_HZ, 2 * LF_MEASURED_HZ, fft_size)
    model = level[:, None] * np.exp(-1j * omega[None, :] * delay[:, None])
    blend = np.clip((np.log(frequencies + 1e-9) - math.log(LF_MODEL_HZ)) /
                    (math.log(LF_MEASURED_HZ) - math.log(LF_MODEL_HZ)), 0.0, 1.0)
    blend = np.sin(0.5 * np.pi * blend) ** 2
    ratio = spectra / model
    # Unwrap the ratio's phase downwards from the measured side so the blend never jumps by 2 pi.
    top = np.searchsorted(frequencies, 2 * LF_MEASURED_HZ)
    ratio_phase = np.angle(ratio)
    ratio_phase[:, :top + 1] = np.unwrap(ratio_phase[:, top::-1], axis=1)[:, ::-1]
    log_ratio = np.log(np.maximum(np.abs(ratio), 1e-9)) + 1j * ratio_phase
    extended = model * np.exp(blend[None, :] * log_ratio)
    return np.fft.irfft(extended, fft_size, axis=1)[:, :responses.shape[1]]


def held_cap_targets(grid, cap, targets):
    """Targets below the measurement for the low orders: each cap direction holds the lowest measured
    ring's response nearest in azimuth, re-timed by a linear fit of the measured arrival delays over
    the direction's components. Without the re-timing the held ring's azimuthal delay pattern would be
    squeezed onto ever smaller rings, which no low order can follow."""
    ring = np.flatnonzero(grid["elevation"] == grid["elevation"].min())
    cap_azimuth = np.degrees(np.arctan2(cap["directions"][:, 1], cap["directions"][:, 0]))
    distance = np.abs((cap_azimuth[:, None] - grid["azimuth"][ring][None, :] + 180.0) % 360.0 - 180.0)
    source = ring[np.argmin(distance, axis=1)]
    delays = phase_delays(targets, LF_MEASURED_HZ, 2 * LF_MEASURED_HZ, DESIGN_FFT)
    basis = np.hstack([np.ones((len(delays), 1)), grid["directions"]])
    model = np.linalg.lstsq(basis, delays, rcond=None)[0][1:]
    shift = (cap["directions"] - grid["directions"][source]) @ model
    frequencies = np.fft.rfftfreq(DESIGN_FFT, 1.0 / SAMPLE_RATE)
    held = targets[source] * np.exp(-2j * np.pi * frequencies[None, :] * shift[:, None] / SAMPLE_RATE)
    # Towards the pole the ring's azimuthal contrast must fade: at the pole every azimuth is the same
    # direction. Blend each bin's power linearly towards the ring's mean power.
    elevation = np.degrees(np.arcsin(np.clip(cap["directions"][:, 2], -1.0, 1.0)))
    keep = (elevation + 90.0) / (grid["elevation"].min() + 90.0)
    ring_power = np.abs(targets[ring]) ** 2
    own = np.abs(held) ** 2
    blended = keep[:, None] * own + (1.0 - keep[:, None]) * ring_power.mean(0)[None, :]
    return held * np.sqrt(blended / np.maximum(own, 1e-20))


def cap_directions():
    """Virtual directions below the lowest measured ring, spaced like the measured grid."""
    azimuths, elevations = [], []
    for el in (-50.0, -60.0, -70.0, -80.0):
        count = int(round(56 * math.cos(math.radians(el)) / math.cos(math.radians(-40.0))))
        azimuths += list(np.arange(count) * 360.0 / count)
        elevations += [el] * count
    azimuths.append(0.0)
    elevations.append(-90.0)
    return np.array(azimuths), np.array(elevations)


def projector_for(sh, weights, regularisation):
    """Weighted least-squares solver (K, D), Tikhonov relative to the normalised Gram matrix."""
    channels = sh.shape[1]
    gram = sh.T @ (weights[:, None] * sh)
    system = gram + regularisation * (np.trace(gram) / channels) * np.eye(channels)
    return np.linalg.solve(system, (sh * weights[:, None]).T)


def fit_filters(sh, weights, targets, regularisation, delay, crossover_hz):
    """Weighted complex LS below the crossover, magnitude LS above; returns filter spectra (K, bins)."""
    frequencies = np.fft.rfftfreq(DESIGN_FFT, 1.0 / SAMPLE_RATE)
    magnitudes = np.abs(targets)
    smoothed = np.array([smooth_octave_fraction(m ** 2, frequencies, 3) for m in magnitudes])
    step = np.angle(np.exp(-2j * np.pi * (frequencies[1] - frequencies[0]) * delay / SAMPLE_RATE))
    spectra = np.zeros((sh.shape[1], len(frequencies)), dtype=complex)
    plain = projector_for(sh, weights, regularisation)
    for k, f in enumerate(frequencies):
        if f < crossover_hz:
            spectra[:, k] = plain @ targets[:, k]
            continue
        # Above the crossover the error that is heard is relative: weight quiet directions up.
        level = smoothed[:, k] / np.average(smoothed[:, k], weights=weights)
        projector = projector_for(sh, weights * level ** -RELATIVE_WEIGHTING, regularisation)
        phase = np.angle(sh @ spectra[:, k - 1]) + step
        for _ in range(MAGLS_ITERATIONS):
            spectra[:, k] = projector @ (magnitudes[:, k] * np.exp(1j * phase))
            phase = np.angle(sh @ spectra[:, k])
    spectra[:, -1] = spectra[:, -1].real  # the Nyquist bin of a real filter is real
    return spectra


def diffuse_power(spectra):
    # With orthonormal SH the sphere mean of |sum sqrt(4 pi) Y_n G_n|^2 is sum |G_n|^2.
    return (np.abs(spectra) ** 2).sum(0)


def measured_power(responses_or_spectra, weights):
    """Quadrature-weighted mean power over the measured directions, per bin."""
    return (weights[:, None] * np.abs(responses_or_spectra) ** 2).sum(0) / weights.sum()


def correct_diffuse_field(spectra, decoder, weights, target_power):
    """Scales every bin (zero phase, smoothed) so the decoded power over the measured directions equals
    the measurement's: the unmeasured cap cannot bias the correction."""
    frequencies = np.fft.rfftfreq(DESIGN_FFT, 1.0 / SAMPLE_RATE)
    decoded = smooth_octave_fraction(measured_power(decoder @ spectra, weights), frequencies, 3)
    wanted = smooth_octave_fraction(target_power, frequencies, 3)
    return spectra * np.sqrt(wanted / np.maximum(decoded, 1e-12))[None, :]


def cut_to_taps(spectra):
    filters = np.fft.irfft(spectra, DESIGN_FFT, axis=1)[:, :TAPS]
    window = np.ones(TAPS)
    window[:FADE_IN] = np.sin(np.linspace(0, np.pi / 2, FADE_IN, endpoint=False)) ** 2
    window[TAPS - FADE_OUT:] = np.cos(np.linspace(0, np.pi / 2, FADE_OUT)) ** 2
    return filters * window[None, :]


def design_order(order, grid, cap, targets, cap_targets, delay):
    measured = SQRT_4PI * real_sh(order, grid["directions"])
    target_power = measured_power(targets, grid["weights"])
    decoder = np.vstack([measured, SQRT_4PI * real_sh(order, cap["directions"])])
    weights = np.concatenate([grid["weights"], CAP_WEIGHT[order] * cap["weights"]])
    spectra = fit_filters(decoder, weights, np.vstack([targets, cap_targets]), TIKHONOV[order], delay,
                          COMPLEX_FIT_LIMIT_HZ[order])
    spectra = correct_diffuse_field(spectra, measured, grid["weights"], target_power)
    filters = cut_to_taps(spectra)
    # The cut and fades move the diffuse field a little; correct once more on the final filters.
    spectra = correct_diffuse_field(np.fft.rfft(filters, DESIGN_FFT, axis=1), measured, grid["weights"],
                                    target_power)
    return cut_to_taps(spectra)


def decode(filters, directions):
    """Left-ear responses that the engine produces for each direction from these filters."""
    order = int(round(math.sqrt(filters.shape[0]))) - 1
    return SQRT_4PI * real_sh(order, directions) @ filters


def build_targets(sofa_path):
    azimuth, elevation, left = load_measurements(sofa_path)
    directions = unit_vectors(azimuth, elevation)
    weights = ring_weights(elevation)
    equalised = equalise_diffuse_field(extend_low_frequencies(left), weights)
    # Place channel 0 (the direction average) so its main peak sits near PEAK_FRAME.
    omni = (weights[:, None] * equalised).sum(0) / weights.sum()
    shift = PEAK_FRAME - int(np.argmax(np.abs(omni)))
    delayed = np.zeros((len(equalised), DESIGN_FFT))
    length = min(equalised.shape[1], DESIGN_FFT - shift)
    delayed[:, shift:shift + length] = equalised[:, :length]
    return {
        "azimuth": azimuth, "elevation": elevation, "directions": directions, "weights": weights,
        "responses": delayed,
    }


def quantise(filters):
    scale = 32767.0 / (SQRT_4PI * LOADER_TRIM)
    stored = np.round(filters * scale)
    if np.abs(stored).max() > 32767:
        raise ValueError("order %d clips" % (int(math.sqrt(filters.shape[0])) - 1))
    return stored.astype(np.int16)


def stored_to_filters(stored):
    """The filters the loader and encoder make of stored samples (loader scale in single precision)."""
    step = float(np.float32(1.0 / 32767.0))
    return stored.astype(np.float64) * step * LOADER_TRIM * SQRT_4PI


def wav_image(stored):
    channels, frames = stored.shape
    data = stored.T.astype("<i2").tobytes()  # interleaved frame by frame
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, SAMPLE_RATE, SAMPLE_RATE * 2 * channels,
                                    2 * channels, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def generate(sofa_path):
    """Returns {order: int16 array (channels, TAPS)} for orders 1 to 7."""
    grid = build_targets(sofa_path)
    cap_az, cap_el = cap_directions()
    cap = {"directions": unit_vectors(cap_az, cap_el),
           "weights": ring_weights(cap_el)}
    targets = np.fft.rfft(grid["responses"], DESIGN_FFT, axis=1)
    delay = PEAK_FRAME
    sets = {}
    cap_targets = held_cap_targets(grid, cap, targets)
    for order in ORDERS:
        filters = design_order(order, grid, cap, targets, cap_targets, delay)
        sets[order] = quantise(filters)
        if order == CAP_REFERENCE_ORDER:
            reference = stored_to_filters(sets[order])
            cap_targets = np.fft.rfft(decode(reference, cap["directions"]), DESIGN_FFT, axis=1)
    return sets


def write_source(images, path):
    lines = [
        "// Generated by tools/generate_sh_hrir.py; do not edit. Complete 16-bit PCM WAV images, 48000 Hz,",
        "// 256 frames, (N+1)^2 channels in ACN order, left ear, SN3D-scaled.",
        "// Derived from the KEMAR measurements by Bill Gardner and Keith Martin, MIT Media Lab (W. G. Gardner",
        "// and K. D. Martin, \"HRTF measurements of a KEMAR\", J. Acoust. Soc. Am. 97(6), 1995). The data is",
        "// Copyright 1994 by the MIT Media Laboratory, provided free with no restrictions on use, provided",
        "// the authors are cited when the data is used in any research or commercial application.",
        '#include "data/sh_hrir_images.h"',
        "",
        "namespace vantor {",
        "namespace {",
        "",
    ]
    for order, image in images.items():
        lines.append("constexpr unsigned char kShHrirOrder%d[%d] = {" % (order, len(image)))
        for start in range(0, len(image), 20):
            lines.append("    " + ",".join("0x%02x" % b for b in image[start:start + 20]) + ",")
        lines.append("};")
        lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const std::array<std::span<const unsigned char>, kShHrirMaxOrder> kShHrirImages = {")
    for order in images:
        lines.append("    std::span<const unsigned char>(kShHrirOrder%d)," % order)
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace vantor")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sofa", default=DEFAULT_SOFA)
    parser.add_argument("--source", help="write the images as a C++ source file")
    parser.add_argument("--wav-dir", help="write ShHrirOrder<N>.wav files into this directory")
    args = parser.parse_args()
    sets = generate(args.sofa)
    images = {order: wav_image(stored) for order, stored in sets.items()}
    if args.source:
        write_source(images, args.source)
    if args.wav_dir:
        os.makedirs(args.wav_dir, exist_ok=True)
        for order, image in images.items():
            with open(os.path.join(args.wav_dir, "ShHrirOrder%d.wav" % order), "wb") as out:
                out.write(image)
    for order, stored in sets.items():
        peak = int(np.argmax(np.abs(stored[0])))
        print("order %d: max |sample| %d, channel 0 peak at frame %d" % (order, np.abs(stored).max(), peak))
    return 0


if __name__ == "__main__":
    sys.exit(main())
