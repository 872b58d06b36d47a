"""The render command as a user runs it: whole-command time of `orvane-vst2 render` against the
plug-in's own processing (the replies' process_seconds summed) plus the worker's start, both
from the same run's summary line; the peak memory of the command and its worker together over a
long 24-bit file, sampled through the render; and the time to the first progress output on a
terminal.

    /usr/bin/python3 bench/render_command_bench.py [--scale X] [--repeat N]

The plug-in is MVerb from the folder of third-party plug-ins ($ORVANE_PLUGINS_DIR, else
../shared/plugins beside the repository); the memory run uses the example gain plug-in, whose
processing costs nothing, so that the figure is the tool's and the worker's own. The worker of
the Windows build runs through scripts/wine-run unless ORVANE_VST2_WORKER and
ORVANE_VST2_LAUNCHER say otherwise.
"""

import argparse
import os
import pty
import re
import select
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
RATE = 48000
SUMMARY = re.compile(r"rendered in ([\d.]+) s .*worker start ([\d.]+) s, plug-in ([\d.]+) s\)")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows-build", default=str(ROOT / "build/windows"))
    parser.add_argument("--cli", default=str(ROOT / "build/linux-release/orvane-vst2"))
    parser.add_argument("--plugins", default=os.environ.get(
        "ORVANE_PLUGINS_DIR", str(ROOT.parent / "shared/plugins")))
    parser.add_argument("--seconds", type=float, default=300.0, help="length of the timed input")
    parser.add_argument("--hours", type=float, default=3.0, help="length of the memory input")
    parser.add_argument("--sizes", default="512,64")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="scales the lengths")
    return parser.parse_args()


def environment(windows_build):
    env = dict(os.environ)
    env.setdefault("ORVANE_VST2_WORKER", str(Path(windows_build) / "orvane-vst2-worker.exe"))
    env.setdefault("ORVANE_VST2_LAUNCHER", str(ROOT / "scripts/wine-run"))
    return env


def write_wav(path, frames, bits, seed=1):
    """Stereo noise at -6 dBFS, written a chunk at a time (a canonical WAV header)."""
    width = 4 if bits == 32 else bits // 8
    fmt = 3 if bits == 32 else 1
    data = frames * 2 * width
    header = b"RIFF" + (36 + data).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    header += fmt.to_bytes(2, "little") + (2).to_bytes(2, "little") + RATE.to_bytes(4, "little")
    header += (RATE * 2 * width).to_bytes(4, "little") + (2 * width).to_bytes(2, "little")
    header += (width * 8).to_bytes(2, "little") + b"data" + data.to_bytes(4, "little")
    random = np.random.default_rng(seed)
    block = random.uniform(-0.5, 0.5, size=(RATE * 10, 2))
    if bits == 32:
        chunk = block.astype("<f4").tobytes()
    else:
        ints = (block * 8388607).astype("<i4")
        chunk = np.frombuffer(ints.tobytes(), dtype=np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with open(path, "wb") as out:
        out.write(header)
        left = frames
        while left > 0:
            n = min(left, RATE * 10)
            out.write(chunk[: n * 2 * width])
            left -= n


def own_cpu_seconds(pid):
    """User and system time of the process itself, its children aside."""
    try:
        fields = (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_render(cli, env, args):
    start = time.perf_counter()
    process = subprocess.Popen([cli, "render", *args], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    cpu = 0.0
    while process.poll() is None:
        cpu = own_cpu_seconds(process.pid) or cpu
        time.sleep(0.02)
    out, err = process.communicate()
    whole = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit(f"render failed ({process.returncode}):\n{err}")
    match = SUMMARY.search(out)
    if not match:
        raise SystemExit(f"no summary line in:\n{out}")
    loop, worker_start, plugin = (float(x) for x in match.groups())
    return whole, loop, worker_start, plugin, cpu


def speed(cli, env, plugin, folder, seconds, sizes, repeat):
    source = folder / "speed.wav"
    write_wav(source, int(seconds * RATE), 32)
    print(f"MVerb, {seconds:.0f} s stereo 32-bit float, whole command against the plug-in's own "
          "processing + the worker's start (same run)")
    # One untimed render first: a prefix being made or a cold page cache is not the tool's cost.
    timed_render(cli, env, [str(plugin), "-i", str(source), "-o", str(folder / "out.wav"),
                            "--length", "1"])
    print("(tool CPU: the command's own processor time, its worker aside, sampled to its end)")
    print("block  run  whole s  loop s  worker start s  plug-in s  floor s  whole/floor  target"
          "  tool CPU s")
    for size in sizes:
        target = 1.10 if size >= 512 else 2.0
        ratios = []
        for run in range(repeat):
            whole, loop, start, own, cpu = timed_render(
                cli, env, [str(plugin), "-i", str(source), "-o", str(folder / "out.wav"),
                           "--block-size", str(size)])
            floor = own + start
            ratios.append(whole / floor)
            print(f"{size:5d}  {run + 1:3d}  {whole:7.2f}  {loop:6.2f}  {start:14.2f}  "
                  f"{own:9.2f}  {floor:7.2f}  {whole / floor:11.2f}  <= {target:.2f}  {cpu:10.2f}")
        print(f"{size:5d}  median whole/floor {statistics.median(ratios):.2f} (best "
              f"{min(ratios):.2f}), target <= {target:.2f}: "
              f"{'met' if statistics.median(ratios) <= target else 'missed'}")
    source.unlink()


def tree_rss_kib(root):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry.name))
        except OSError:
            continue
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            for line in (Path("/proc") / str(pid) / "status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory(cli, env, gain, folder, hours):
    source = folder / "long.wav"
    frames = int(hours * 3600 * RATE)
    write_wav(source, frames, 24)
    print(f"\nPeak memory of the command and its worker, {hours:g} h stereo 24-bit "
          f"({source.stat().st_size / 2**30:.2f} GiB), example gain plug-in, 24-bit output")
    start = time.perf_counter()
    process = subprocess.Popen([cli, "render", str(gain), "-i", str(source), "-o",
                                str(folder / "long-out.wav"), "-q"], env=env)
    samples = []
    while process.poll() is None:
        samples.append((time.perf_counter() - start, tree_rss_kib(process.pid)))
        time.sleep(0.2)
    elapsed = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit(f"the long render failed ({process.returncode})")
    (folder / "long-out.wav").unlink()
    source.unlink()
    samples = [s for s in samples if s[1] > 0]
    peak = max(kib for _, kib in samples)
    print(f"{elapsed:.1f} s; {len(samples)} samples; peak {peak / 1024:.1f} MiB (target <= 150 MiB:"
          f" {'met' if peak / 1024 <= 150 else 'missed'})")
    print("  at   MiB")
    for fraction in (0.1, 0.25, 0.5, 0.75, 0.9, 1.0):
        at, kib = samples[min(len(samples) - 1, int(fraction * (len(samples) - 1)))]
        print(f"  {at:5.1f} s  {kib / 1024:6.1f}")


def first_progress(cli, env, plugin, folder, seconds):
    """Seconds from the start to the first output on a terminal, and from the worker being up
    (the summary's worker start) to the first bar of the render itself."""
    source = folder / "progress.wav"
    write_wav(source, int(seconds * RATE), 32)
    args = [cli, "render", str(plugin), "-i", str(source), "-o", str(folder / "out.wav")]
    start = time.perf_counter()
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(cli, args, env)
    output, first_any, first_bar = b"", None, None
    while True:
        ready, _, _ = select.select([terminal], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            break
        if not chunk:
            break
        now = time.perf_counter() - start
        output += chunk
        if first_any is None:
            first_any = now
        if first_bar is None and b"real time" in output:
            first_bar = now
    os.waitpid(pid, 0)
    match = SUMMARY.search(output.decode(errors="replace"))
    worker_start = float(match.group(2)) if match else float("nan")
    print(f"\nFirst progress output on a terminal (MVerb, {seconds:.0f} s): the first line at "
          f"{first_any:.3f} s after the start; the worker up at {worker_start:.3f} s; the render's "
          f"first bar at {first_bar:.3f} s, {first_bar - worker_start:.3f} s after the worker was "
          f"up (target < 0.5 s)")
    source.unlink()


def main():
    args = arguments()
    env = environment(args.windows_build)
    mverb = Path(args.plugins) / "MVerb-vst.dll"
    gain = Path(args.windows_build) / "examples/plugins/orvane_gain.dll"
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as scratch:
        folder = Path(scratch)
        if mverb.exists():
            speed(args.cli, env, mverb, folder, args.seconds * args.scale,
                  [int(s) for s in args.sizes.split(",")], args.repeat)
            first_progress(args.cli, env, mverb, folder, 60 * args.scale)
        else:
            print(f"no {mverb}: the timed runs are skipped")
        memory(args.cli, env, gain, folder, args.hours * args.scale)


if __name__ == "__main__":
    main()
