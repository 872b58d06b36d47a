#!/usr/bin/env python3
"""The analysis behind `orvane-vst2 analyze`: reads the recordings the program made in a folder
(measurements.json and planar float32 files), computes every figure into report.json, plots
them as PNG files and writes report.html that shows them with the plug-in's description.

    /usr/bin/python3 analyze.py FOLDER

Needs numpy and matplotlib (Debian's python3-numpy and python3-matplotlib).
"""

import html
import json
import math
import os
import sys

import numpy as np
import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402

HARMONICS = 10        # the 2nd to the 10th count as distortion
FLOOR_DB = -200.0     # what a level of zero is written as


def db(value):
    return 20 * math.log10(value) if value > 0 else FLOOR_DB


def read_planes(folder, recording):
    data = np.fromfile(os.path.join(folder, recording["file"]), dtype="<f4")
    return data.reshape(recording["channels"], recording["frames"]).astype(np.float64)


# -- frequency response ------------------------------------------------------------------------

def response(manifest, folder):
    """Magnitude and phase of every output from the impulse; the phase with the measured latency
    taken out, as a delay is not a phase shift of the plug-in's own."""
    rate = manifest["sample_rate"]
    impulse = manifest["impulse"]
    out = read_planes(folder, impulse["recording"])[:, impulse["at"]:] / impulse["level"]
    peak_channel, peak_at = np.unravel_index(np.argmax(np.abs(out)), out.shape)
    latency = int(peak_at)
    n = out.shape[1]
    spectrum = np.fft.rfft(out, axis=1)
    freqs = np.fft.rfftfreq(n, 1 / rate)
    shift = np.exp(2j * np.pi * freqs * latency / rate)
    magnitude = np.abs(spectrum)
    phase = np.angle(spectrum * shift)
    # The figures at standard frequencies, for report.json.
    points = [f for f in (20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000) if f < rate / 2]
    # At these, the transform of the response is evaluated at the exact frequency, not a bin's.
    frames = np.arange(n)
    channels = []
    for k in range(out.shape[0]):
        exact = {f: complex(np.sum(out[k] * np.exp(-2j * np.pi * f * (frames - latency) / rate)))
                 for f in points}
        channels.append({
            "output": k,
            "magnitude_db": {str(f): round(db(abs(h)), 4) for f, h in exact.items()},
            "phase_degrees": {str(f): round(math.degrees(np.angle(h)), 4) for f, h in exact.items()},
            "peak_db": round(db(float(np.max(np.abs(out[k])))), 4),
        })
    return {
        "method": "impulse",
        "impulse_level": impulse["level"],
        "frames": n,
        "latency_frames": latency,
        "channels": channels,
    }, freqs, magnitude, phase, out, latency


# -- distortion --------------------------------------------------------------------------------

def band_power(power, centre, width=2):
    lo, hi = max(centre - width, 0), min(centre + width + 1, len(power))
    return float(np.sum(power[lo:hi])), (lo, hi)


def distortion(manifest, folder):
    """THD (harmonics 2 to 10) and THD+N (everything but the fundamental and DC) of each tone's
    last frames on the first output. The program chose each frequency as a whole number of
    cycles in those frames, so no window is needed and nothing leaks."""
    rate = manifest["sample_rate"]
    tones = manifest["tones"]
    out = read_planes(folder, tones["recording"])
    n = tones["analysis_frames"]
    results = []
    for tone in tones["list"]:
        end = tone["start"] + tone["frames"]
        part = out[0, end - n:end]
        power = np.abs(np.fft.rfft(part)) ** 2
        bin_width = rate / n
        fundamental_bin = int(round(tone["frequency"] / bin_width))
        fundamental, (f_lo, f_hi) = band_power(power, fundamental_bin)
        harmonics = 0.0
        for h in range(2, HARMONICS + 1):
            b = int(round(h * tone["frequency"] / bin_width))
            if b + 2 >= len(power):
                break
            harmonics += band_power(power, b)[0]
        dc = band_power(power, 0)[0]
        rest = float(np.sum(power)) - fundamental - dc
        # Half the energy of a sine of amplitude A is in the positive bins: n^2 A^2 / 4.
        gain = math.sqrt(4 * fundamental) / n / 10 ** (tone["level_db"] / 20)
        thd = math.sqrt(harmonics / fundamental) if fundamental > 0 else None
        thdn = math.sqrt(max(rest, 0) / fundamental) if fundamental > 0 else None
        results.append({
            "frequency": tone["frequency"],
            "level_db": tone["level_db"],
            "gain_db": round(db(gain), 4),
            "thd_percent": None if thd is None else thd * 100,
            "thd_db": None if thd is None else round(db(thd), 3),
            "thd_n_percent": None if thdn is None else thdn * 100,
            "thd_n_db": None if thdn is None else round(db(thdn), 3),
        })
    return results


# -- plots -------------------------------------------------------------------------------------

def style(ax, title, xlabel, ylabel):
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)


def plot_response(folder, rate, freqs, magnitude, phase):
    keep = (freqs >= 10) & (freqs <= rate / 2)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 7), sharex=True)
    for k in range(magnitude.shape[0]):
        top.semilogx(freqs[keep], 20 * np.log10(np.maximum(magnitude[k][keep], 1e-10)), label=f"output {k + 1}")
        bottom.semilogx(freqs[keep], np.degrees(phase[k][keep]), label=f"output {k + 1}")
    style(top, "Magnitude response", "", "magnitude (dB)")
    style(bottom, "Phase response (latency removed)", "frequency (Hz)", "phase (degrees)")
    lo, hi = top.get_ylim()
    if hi - lo < 12:
        mid = (hi + lo) / 2
        top.set_ylim(mid - 6, mid + 6)
    bottom.set_ylim(-185, 185)
    bottom.set_yticks(range(-180, 181, 90))
    top.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "frequency_response.png"), dpi=100)
    plt.close(fig)


def plot_impulse(folder, rate, out, latency):
    shown = min(out.shape[1], max(2048, latency + 1024))
    t = np.arange(shown) / rate * 1000
    fig, ax = plt.subplots(figsize=(9, 4))
    for k in range(out.shape[0]):
        ax.plot(t, out[k, :shown], label=f"output {k + 1}", linewidth=0.8)
    ax.axvline(latency / rate * 1000, color="grey", linestyle="--", label=f"peak at {latency} frames")
    style(ax, "Impulse response (normalised to the impulse)", "time after the impulse (ms)", "amplitude")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "impulse_response.png"), dpi=100)
    plt.close(fig)


def plot_distortion(folder, results):
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for f in sorted({r["frequency"] for r in results}):
        rows = [r for r in results if r["frequency"] == f and r["thd_n_percent"] is not None]
        levels = [r["level_db"] for r in rows]
        ax.semilogy(levels, [max(r["thd_percent"], 1e-7) for r in rows], marker="o", label=f"THD {f:g} Hz")
        ax.semilogy(levels, [max(r["thd_n_percent"], 1e-7) for r in rows], marker="x", linestyle="--", label=f"THD+N {f:g} Hz")
    style(ax, "Harmonic distortion against level", "input level (dBFS)", "distortion (%)")
    ax.legend(fontsize="small", ncol=2)
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "distortion.png"), dpi=100)
    plt.close(fig)


def plot_latency(folder, rate, out, latency, reported):
    around = slice(max(0, min(latency, reported) - 64), max(latency, reported) + 64)
    t = np.arange(out.shape[1])[around]
    fig, ax = plt.subplots(figsize=(9, 3.5))
    ax.plot(t, np.abs(out[0, around]), label="|output 1|")
    ax.axvline(latency, color="tab:red", linestyle="--", label=f"measured {latency} frames")
    ax.axvline(reported, color="tab:green", linestyle=":", label=f"reported {reported} frames")
    style(ax, "Latency: the impulse's peak against the reported latency", "frames after the impulse", "magnitude")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "latency.png"), dpi=100)
    plt.close(fig)


# -- the report --------------------------------------------------------------------------------

PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>
body {{ font-family: sans-serif; margin: 2em auto; max-width: 960px; color: #222; }}
table {{ border-collapse: collapse; margin: 1em 0; }}
td, th {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; }}
img {{ max-width: 100%; border: 1px solid #ddd; margin: 0.5em 0 1.5em; }}
</style></head><body>
<h1>{title}</h1>
{body}
</body></html>
"""


def table(rows, header=None):
    out = ["<table>"]
    if header:
        out.append("<tr>" + "".join(f"<th>{html.escape(str(h))}</th>" for h in header) + "</tr>")
    for row in rows:
        out.append("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


def plugin_report(folder, manifest):
    rate = manifest["sample_rate"]
    measured, freqs, magnitude, phase, out, latency = response(manifest, folder)
    reported = manifest["reported_latency"]
    tones = distortion(manifest, folder)
    report = {
        "plugin": manifest["plugin"],
        "description": manifest["description"],
        "settings": manifest["settings"],
        "sample_rate": rate,
        "block_size": manifest["block_size"],
        "frequency_response": measured,
        "latency": {"reported_frames": reported, "measured_frames": latency,
                    "difference_frames": latency - reported},
        "distortion": tones,
        "plots": ["frequency_response.png", "impulse_response.png", "distortion.png", "latency.png"],
    }
    plot_response(folder, rate, freqs, magnitude, phase)
    plot_impulse(folder, rate, out, latency)
    plot_distortion(folder, tones)
    plot_latency(folder, rate, out, latency, reported)

    d = manifest["description"]
    name = os.path.basename(manifest["plugin"])
    about = [("file", manifest["plugin"]), ("SHA-256", d.get("binary_sha256", "")),
             ("unique ID", d.get("unique_id", "")), ("version", d.get("plugin_version", "")),
             ("inputs / outputs", f"{d.get('inputs')} / {d.get('outputs')}"),
             ("parameters", len(d.get("parameters", []))),
             ("sample rate, block size", f"{rate:g} Hz, {manifest['block_size']} frames"),
             ("settings", json.dumps(manifest["settings"]))]
    first = measured["channels"][0]
    figures = [(f, first["magnitude_db"][f], first["phase_degrees"][f]) for f in first["magnitude_db"]]
    body = [
        "<h2>The plug-in</h2>", table(about),
        "<h2>Latency</h2>",
        f"<p>Reported {reported} frames, measured {latency} frames from an impulse "
        f"({latency - reported:+d}).</p>",
        '<img src="latency.png" alt="latency">',
        "<h2>Frequency and phase response</h2>",
        f"<p>From an impulse of {measured['impulse_level']} ({db(measured['impulse_level']):.1f} dBFS), "
        f"{measured['frames']} frames; the phase with the measured latency removed.</p>",
        '<img src="frequency_response.png" alt="frequency response">',
        table(figures, ["frequency (Hz)", "magnitude (dB), output 1", "phase (degrees), output 1"]),
        "<h2>Impulse response</h2>", '<img src="impulse_response.png" alt="impulse response">',
        "<h2>Harmonic distortion</h2>", '<img src="distortion.png" alt="distortion">',
        table([(t["frequency"], t["level_db"], t["gain_db"], f"{t['thd_percent']:.3g}",
                f"{t['thd_n_percent']:.3g}") for t in tones],
              ["frequency (Hz)", "level (dBFS)", "gain (dB)", "THD (%)", "THD+N (%)"]),
    ]
    return report, f"Analysis of {name}", "\n".join(body)


def null_report(folder, manifest):
    a_file, b_file = manifest["files"]
    a, b = read_planes(folder, a_file), read_planes(folder, b_file)
    channels = min(a.shape[0], b.shape[0])
    frames = min(a.shape[1], b.shape[1])
    difference = a[:channels, :frames] - b[:channels, :frames]
    rms = lambda x: float(np.sqrt(np.mean(x ** 2))) if x.size else 0.0  # noqa: E731
    # Where B lines up best with A, within a second.
    search = min(frames, int(a_file["sample_rate"]))
    corr = np.correlate(a[0, :frames], b[0, :search], mode="full") if frames else np.zeros(1)
    offset = int(np.argmax(np.abs(corr))) - (search - 1) if frames else 0
    report = {
        "a": a_file["path"], "b": b_file["path"],
        "sample_rates": [a_file["sample_rate"], b_file["sample_rate"]],
        "channels": [int(a.shape[0]), int(b.shape[0])],
        "frames": [int(a.shape[1]), int(b.shape[1])],
        "compared_frames": frames,
        "difference_peak_db": round(db(float(np.max(np.abs(difference))) if difference.size else 0), 4),
        "difference_rms_db": round(db(rms(difference)), 4),
        "a_rms_db": round(db(rms(a[:channels, :frames])), 4),
        "null_depth_db": round(db(rms(difference)) - db(rms(a[:channels, :frames])), 4),
        "identical": bool(difference.size and not np.any(difference)),
        "best_offset_frames": offset,
        "plots": ["null.png"],
    }
    t = np.arange(frames) / a_file["sample_rate"]
    fig, ax = plt.subplots(figsize=(9, 4))
    for k in range(channels):
        ax.plot(t, difference[k], linewidth=0.6, label=f"channel {k + 1}")
    style(ax, "Null test: A − B", "time (s)", "difference (full scale 1)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "null.png"), dpi=100)
    plt.close(fig)
    rows = [("A", report["a"]), ("B", report["b"]), ("frames compared", frames),
            ("peak of the difference", f"{report['difference_peak_db']} dBFS"),
            ("RMS of the difference", f"{report['difference_rms_db']} dBFS"),
            ("null depth (difference against A)", f"{report['null_depth_db']} dB"),
            ("identical", report["identical"]), ("best alignment of B", f"{offset} frames")]
    body = table(rows) + '\n<img src="null.png" alt="null test">'
    return report, "Null test", body


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = argv[1]
    with open(os.path.join(folder, "measurements.json")) as f:
        manifest = json.load(f)
    make = null_report if manifest["kind"] == "null" else plugin_report
    report, title, body = make(folder, manifest)
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    with open(os.path.join(folder, "report.html"), "w") as f:
        f.write(PAGE.format(title=html.escape(title), body=body))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
