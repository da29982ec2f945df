#!/usr/bin/env python3
"""Generates the built-in SH-HRIR sets (orders 1 to 7) from the MIT KEMAR measurements.

Method:
1. Targets. Read both ears' responses of the 710 KEMAR directions (SOFA is HDF5), convert them from
   44.1 to 48 kHz and equalise both to a flat diffuse field with one common minimum-phase filter (solid
   angle weighted mean power over the measured sphere, boost limited where KEMAR has no energy). From
   150 Hz up the left ear's responses are kept as measured but for the excess phase that all
   directions share below 1 kHz (the loudspeaker's long bass delay, over 200 samples, which 256 taps
   cannot hold). Below, each direction continues as a rigid-sphere head. Its level's deviation from
   the diffuse-field level is the one measured at 150-200 Hz times f^2 / (f^2 + (40 Hz)^2), normalised
   to 1 there, which falls as f^2 towards DC (the leading low-frequency term of the sphere's response;
   R. O. Duda and W. L. Martens, "Range dependence of the response of a spherical head model",
   J. Acoust. Soc. Am. 104(5), 3048-3058 (1998)), so the ILD falls smoothly to 0 dB at DC. Its delay
   is the sphere's low-frequency arrival, whose ITD is 3 a / c sin(lateral angle) (G. F. Kuhn, "Model
   for the interaural time differences in the azimuthal plane", J. Acoust. Soc. Am. 62(1), 157-167
   (1977); 1.5 times Woodworth's high-frequency a / c (theta + sin theta) near the median plane), the
   radius a fitted to KEMAR's own interaural phase delays at 150-500 Hz (about 98 mm). Model alone
   below 100 Hz, a log-magnitude and phase blend up to 150 Hz. Delay everything so channel 0's main
   peak sits at frame 100, leaving room for the contralateral arrivals.
2. Fit, per order N, the filters of the decoder convention directly: decoded(d) = sum_n sqrt(4 pi)
   Y_n(d) G_n, Y orthonormal real SH without Condon-Shortley phase (ACN; x front, y left, z up). The
   encoder's SN3D 1/sqrt(2l+1) and the loader's sqrt(2l+1) cancel, so stored channel n is
   G_n * 32767 / (sqrt(4 pi) * 0.9898). Below a crossover (1.5 kHz; 1.7 kHz for order 2, 500 Hz for
   order 1, which cannot hold the interaural delay anyway) complex weighted least squares; above it
   magnitude least squares: each bin starts from the previous bin's decoded phase advanced by a fixed
   linear-phase step of 100 frames (keeping the high band compact around the main peak) and refines
   the phase ten times; directions are weighted by (level / mean level)^-0.3 so quiet contralateral
   directions count. Order 2, whose complex fit reaches furthest into the head's shadow, weights its
   complex fit from 400 Hz by (level / mean level)^-1, i.e. minimises the relative error there.
   Tikhonov relative to the normalised Gram matrix: 0.02, 0.015, 0.03 for orders 1, 2, 3.
3. The unmeasured cap below -40 deg is filled with virtual directions (rings -50 to -90 deg). Orders
   1-3 (weight 0.3) hold the -40 deg ring's response at the nearest azimuth, re-timed by a linear
   model of the measured delays and faded towards the ring's mean power at the pole; orders 4-7
   (weight 1) take the decoded order-3 set. Plain least squares on the measured grid alone lets the
   cap blow up by tens of dB at high orders.
4. Scale each bin (zero phase, 1/3-octave smooth) so the decoded power over the measured directions
   equals the target's, which gives every order the same diffuse-field loudness; cut to 256 taps with
   short fades, correct once more and cut again; take the DC the cut leaves out of every channel but 0
   (at DC the head is transparent); quantise to 16 bits keeping each channel's sum (all sets stay
   below half scale).
The right ear is not fitted: the decoder mirrors the left-ear set by negating the channels of
negative m, exact for a left/right-symmetric head.

Data: W. G. Gardner and K. D. Martin, "HRTF measurements of a KEMAR", J. Acoust. Soc. Am. 97(6),
3907-3908 (1995).
Deterministic (no random numbers); about 25 seconds. tools/evaluate_sh_hrir.py reports the quality.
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
COMPLEX_FIT_LIMIT_HZ = {1: 500.0, 2: 1700.0, 3: 1500.0, 4: 1500.0, 5: 1500.0, 6: 1500.0, 7: 1500.0}
RELATIVE_WEIGHTING = 0.3
MAGLS_ITERATIONS = 10
CAP_WEIGHT = {order: 0.3 if order <= 3 else 1.0 for order in ORDERS}
TIKHONOV = {1: 0.02, 2: 0.015, 3: 0.03, 4: 0.0, 5: 0.0, 6: 0.0, 7: 0.0}
# Order 2 holds the complex fit furthest into the head's shadow (for the ITD); there it weights the
# directions by their relative level like the magnitude fit above the crossover does.
SHADOW_FROM_HZ = 400.0
SHADOW_WEIGHTING = {2: 1.0}
CAP_REFERENCE_ORDER = 3
PEAK_FRAME = 100
FADE_IN = 8
FADE_OUT = 48
EQ_MAX_BOOST_DB = 18.0
LF_MODEL_HZ = 100.0
LF_MEASURED_HZ = 150.0
ANCHOR_BAND_HZ = (150.0, 200.0)
ITD_FIT_BAND_HZ = (150.0, 500.0)
BULK_DELAY_BAND_HZ = (500.0, 1000.0)
CAP_DELAY_BAND_HZ = (400.0, 800.0)
SPEED_OF_SOUND = 343.0
FALLOFF_CORNER_HZ = 40.0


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
    """Azimuths, elevations (deg) and the left- and right-ear responses converted to 48 kHz."""
    with h5py.File(sofa_path, "r") as sofa:
        rate = float(sofa["Data.SamplingRate"][0])
        positions = np.array(sofa["SourcePosition"])
        ears = np.array(sofa["Data.IR"][:, :2, :], dtype=np.float64)
        receivers = np.array(sofa["ReceiverPosition"])[:, :, 0]
    if receivers[0, 1] <= 0 or receivers[1, 1] >= 0:
        raise ValueError("receivers 0 and 1 are expected at the left (+y) and right ear")
    if rate != 44100.0:
        raise ValueError("expected 44.1 kHz measurements")
    # 48000 / 44100 = 160 / 147; the polyphase filter is delay-compensated, so arrivals keep their time.
    ears48 = signal.resample_poly(ears, 160, 147, axis=2)
    return positions[:, 0], positions[:, 1], ears48[:, 0], ears48[:, 1]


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


def log_frequency_blend(frequencies, low_hz, high_hz):
    """0 below low_hz, 1 above high_hz, a sin^2 step in log frequency between."""
    position = np.clip((np.log(np.maximum(frequencies, 1e-9)) - math.log(low_hz)) /
                       (math.log(high_hz) - math.log(low_hz)), 0.0, 1.0)
    return np.sin(0.5 * np.pi * position) ** 2


def interaural_phase_delays(left_spectra, right_spectra, frequencies, band_hz):
    """Right-ear minus left-ear phase delay (seconds) per direction and bin of band_hz."""
    band = (frequencies >= band_hz[0]) & (frequencies <= band_hz[1])
    difference = np.angle(left_spectra[:, band] * np.conj(right_spectra[:, band]))
    return difference / (2 * np.pi * frequencies[band][None, :])


def fit_sphere_radius(left, right, directions, fft_size=4096):
    """Radius (m) of the rigid sphere whose low-frequency ITD, 3 a / c sin(lateral angle), best fits the
    measured interaural phase delays; both ears measured, so the loudspeaker's delay cancels."""
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    itd = interaural_phase_delays(np.fft.rfft(left, fft_size, axis=1), np.fft.rfft(right, fft_size, axis=1),
                                  frequencies, ITD_FIT_BAND_HZ)
    lateral = np.repeat(directions[:, 1:2], itd.shape[1], axis=1)
    return SPEED_OF_SOUND / 3.0 * (lateral * itd).sum() / (lateral ** 2).sum()


def without_common_bass_delay(spectra, weights, fft_size):
    """Removes the excess phase that every direction shares below 1 kHz (the loudspeaker's bass and the
    equaliser's): the phase of the diffuse-field mean beyond its bulk delay. A common phase per bin leaves
    every level and every interaural difference as measured."""
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    omega = 2 * np.pi * frequencies / SAMPLE_RATE
    mean = (weights[:, None] * spectra).sum(0) / weights.sum()
    bulk = phase_delays(mean[None, :], BULK_DELAY_BAND_HZ[0], BULK_DELAY_BAND_HZ[1], fft_size)[0]
    excess = np.angle(mean * np.exp(1j * omega * bulk))
    # Unwrap downwards from the bulk-delay band, where the excess is close to zero.
    top = np.searchsorted(frequencies, BULK_DELAY_BAND_HZ[1])
    excess[:top + 1] = np.unwrap(excess[top::-1])[::-1]
    excess *= 1.0 - log_frequency_blend(frequencies, *BULK_DELAY_BAND_HZ)
    return spectra * np.exp(-1j * excess)[None, :], bulk


def level_falloff(frequencies):
    """Share of the level pattern kept at each frequency: (f / f_c)^2 near DC, the rigid sphere's leading
    low-frequency term, turning towards the full pattern above the corner f_c."""
    squared = np.square(frequencies)
    return squared / (squared + FALLOFF_CORNER_HZ ** 2)


def continue_low_frequencies(left, right, directions, weights):
    """Keeps the left ear's measurement from LF_MEASURED_HZ up and continues each direction below it with
    a rigid-sphere head: the level deviation from the diffuse-field level measured in ANCHOR_BAND_HZ,
    scaled by level_falloff to 0 dB at DC, and the sphere's low-frequency arrival, bulk - 3 a / (2 c)
    sin(lateral angle) at the left ear, a fitted to the measured ITD. Below LF_MODEL_HZ the model alone,
    a log-magnitude and phase blend up to LF_MEASURED_HZ."""
    fft_size = 4096
    frequencies = np.fft.rfftfreq(fft_size, 1.0 / SAMPLE_RATE)
    omega = 2 * np.pi * frequencies / SAMPLE_RATE
    radius = fit_sphere_radius(left, right, directions, fft_size)
    spectra = np.fft.rfft(left, fft_size, axis=1)
    spectra, bulk = without_common_bass_delay(spectra, weights, fft_size)
    anchor = (frequencies >= ANCHOR_BAND_HZ[0]) & (frequencies <= ANCHOR_BAND_HZ[1])
    anchor_hz = math.sqrt(ANCHOR_BAND_HZ[0] * ANCHOR_BAND_HZ[1])
    diffuse_level = 0.5 * np.log(measured_power(spectra[:, anchor], weights).mean())
    deviation = np.log(np.abs(spectra[:, anchor])).mean(1) - diffuse_level
    falloff = np.minimum(level_falloff(frequencies) / level_falloff(anchor_hz), 1.0)
    log_level = diffuse_level + deviation[:, None] * falloff[None, :]
    delay = bulk - 1.5 * radius / SPEED_OF_SOUND * SAMPLE_RATE * directions[:, 1]
    model = np.exp(log_level - 1j * omega[None, :] * delay[:, None])
    ratio = spectra / model
    # Unwrap the ratio's phase downwards from the measured side so the blend never jumps by 2 pi.
    top = np.searchsorted(frequencies, ANCHOR_BAND_HZ[1])
    ratio_phase = np.angle(ratio)
    ratio_phase[:, :top + 1] = np.unwrap(ratio_phase[:, top::-1], axis=1)[:, ::-1]
    log_ratio = np.log(np.maximum(np.abs(ratio), 1e-12)) + 1j * ratio_phase
    blend = log_frequency_blend(frequencies, LF_MODEL_HZ, LF_MEASURED_HZ)
    continued = model * np.exp(blend[None, :] * log_ratio)
    return np.fft.irfft(continued, fft_size, axis=1)[:, :left.shape[1]]


def held_cap_targets(grid, cap, targets):
    """Targets below the measurement for the low orders: each cap direction holds the lowest measured
    ring's response nearest in azimuth, re-timed by a linear fit of the measured arrival delays over
    the direction's components. Without the re-timing the held ring's azimuthal delay pattern would be
    squeezed onto ever smaller rings, which no low order can follow."""
    ring = np.flatnonzero(grid["elevation"] == grid["elevation"].min())
    cap_azimuth = np.degrees(np.arctan2(cap["directions"][:, 1], cap["directions"][:, 0]))
    distance = np.abs((cap_azimuth[:, None] - grid["azimuth"][ring][None, :] + 180.0) % 360.0 - 180.0)
    source = ring[np.argmin(distance, axis=1)]
    delays = phase_delays(targets, CAP_DELAY_BAND_HZ[0], CAP_DELAY_BAND_HZ[1], DESIGN_FFT)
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


def fit_filters(sh, weights, targets, regularisation, delay, crossover_hz, shadow_weighting):
    """Weighted complex LS below the crossover, magnitude LS above; returns filter spectra (K, bins)."""
    frequencies = np.fft.rfftfreq(DESIGN_FFT, 1.0 / SAMPLE_RATE)
    magnitudes = np.abs(targets)
    smoothed = np.array([smooth_octave_fraction(m ** 2, frequencies, 3) for m in magnitudes])
    step = np.angle(np.exp(-2j * np.pi * (frequencies[1] - frequencies[0]) * delay / SAMPLE_RATE))
    spectra = np.zeros((sh.shape[1], len(frequencies)), dtype=complex)
    for k, f in enumerate(frequencies):
        # The error that is heard is relative: where the head shadows the far ear, weight quiet
        # directions up (an exponent of 1 makes the complex fit minimise the relative error).
        level = smoothed[:, k] / np.average(smoothed[:, k], weights=weights)
        if f < crossover_hz:
            exponent = shadow_weighting if f >= SHADOW_FROM_HZ else 0.0
            spectra[:, k] = projector_for(sh, weights * level ** -exponent, regularisation) @ targets[:, k]
            continue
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


def cut_window():
    window = np.ones(TAPS)
    window[:FADE_IN] = np.sin(np.linspace(0, np.pi / 2, FADE_IN, endpoint=False)) ** 2
    window[TAPS - FADE_OUT:] = np.cos(np.linspace(0, np.pi / 2, FADE_OUT)) ** 2
    return window


def cut_to_taps(spectra):
    return np.fft.irfft(spectra, DESIGN_FFT, axis=1)[:, :TAPS] * cut_window()[None, :]


def without_directional_dc(filters):
    """At DC a head is transparent: every direction hears the same, so no channel but 0 may pass DC.
    256 taps cannot follow the bass level pattern's fall to DC, so the cut leaves a little; remove it
    with the cut window's own shape, the narrowest low-frequency correction 256 taps allow."""
    window = cut_window()
    corrected = filters.copy()
    corrected[1:] -= filters[1:].sum(1, keepdims=True) * (window / window.sum())[None, :]
    return corrected


def design_order(order, grid, cap, targets, cap_targets, delay):
    measured = SQRT_4PI * real_sh(order, grid["directions"])
    target_power = measured_power(targets, grid["weights"])
    decoder = np.vstack([measured, SQRT_4PI * real_sh(order, cap["directions"])])
    weights = np.concatenate([grid["weights"], CAP_WEIGHT[order] * cap["weights"]])
    spectra = fit_filters(decoder, weights, np.vstack([targets, cap_targets]), TIKHONOV[order], delay,
                          COMPLEX_FIT_LIMIT_HZ[order], SHADOW_WEIGHTING.get(order, 0.0))
    spectra = correct_diffuse_field(spectra, measured, grid["weights"], target_power)
    filters = cut_to_taps(spectra)
    # The cut and fades move the diffuse field a little; correct once more on the final filters.
    spectra = correct_diffuse_field(np.fft.rfft(filters, DESIGN_FFT, axis=1), measured, grid["weights"],
                                    target_power)
    return without_directional_dc(cut_to_taps(spectra))


def decode(filters, directions):
    """Left-ear responses that the engine produces for each direction from these filters."""
    order = int(round(math.sqrt(filters.shape[0]))) - 1
    return SQRT_4PI * real_sh(order, directions) @ filters


def equalised_measurements(sofa_path):
    """Both measured ears, unmodified but for one diffuse-field equalisation common to both."""
    azimuth, elevation, left, right = load_measurements(sofa_path)
    weights = ring_weights(elevation)
    both = equalise_diffuse_field(np.vstack([left, right]), np.concatenate([weights, weights]))
    return {
        "azimuth": azimuth, "elevation": elevation, "directions": unit_vectors(azimuth, elevation),
        "weights": weights, "left": both[:len(left)], "right": both[len(left):],
    }


def build_targets(sofa_path):
    grid = equalised_measurements(sofa_path)
    continued = continue_low_frequencies(grid["left"], grid["right"], grid["directions"], grid["weights"])
    # Place channel 0 (the direction average) so its main peak sits near PEAK_FRAME.
    omni = (grid["weights"][:, None] * continued).sum(0) / grid["weights"].sum()
    shift = PEAK_FRAME - int(np.argmax(np.abs(omni)))
    delayed = np.zeros((len(continued), DESIGN_FFT))
    length = min(continued.shape[1], DESIGN_FFT - shift)
    delayed[:, shift:shift + length] = continued[:, :length]
    grid["responses"] = delayed
    return grid


def round_keeping_sums(values):
    """Rounds each row so that its integer sum is its rounded sum: the samples nearest to rounding the
    other way take the difference. Plain rounding would leave channels above 0 a few steps of DC, which
    at order 7 add up to about 0.1 dB of ILD at DC."""
    rounded = np.round(values)
    for row, exact, out in zip(values, np.round(values.sum(1)), rounded):
        surplus = int(round(out.sum() - exact))
        if surplus:
            remainder = (row - out) * np.sign(surplus)
            out[np.argsort(remainder)[:abs(surplus)]] -= np.sign(surplus)
    return rounded


def quantise(filters):
    scale = 32767.0 / (SQRT_4PI * LOADER_TRIM)
    stored = round_keeping_sums(filters * scale)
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
        "// and K. D. Martin, \"HRTF measurements of a KEMAR\", J. Acoust. Soc. Am. 97(6), 3907-3908 (1995)).",
        "// The data is Copyright 1994 by the MIT Media Laboratory, provided free with no restrictions on use,",
        "// provided the authors are cited when the data is used in any research or commercial application.",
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
