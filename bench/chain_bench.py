"""A chain of plug-ins against its slowest member: seconds of audio through 3BandEQ, ZaMaximX2
and MVerb one after another with Plugin.process, and through orvane_vst2.Chain, which runs
each in its own worker with the audio pipelined across them.

    PYTHONPATH=build/linux-release/python /usr/bin/python3 bench/chain_bench.py \\
        [--plugins DIR] [--seconds 60] [--repeat 5]

Each figure is the best of --repeat runs (the machine is shared); each run starts from fresh
instances (Plugin.reset) so that every run does the same work.
"""

import argparse
import os
import time
from pathlib import Path

import numpy as np

import orvane_vst2

ROOT = Path(__file__).resolve().parents[1]
RATE = 48000
NAMES = ["3BandEQ-vst.dll", "ZaMaximX2-vst.dll", "MVerb-vst.dll"]


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugins", default=str(ROOT.parent / "shared" / "plugins"))
    parser.add_argument("--windows-build", default=str(ROOT / "build/windows"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--repeat", type=int, default=5)
    return parser.parse_args()


def best(repeat, plugins, run):
    times = []
    for _ in range(repeat):
        for plugin in plugins:
            plugin.reset()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    args = arguments()
    os.environ.setdefault("ORVANE_VST2_WORKER",
                          str(Path(args.windows_build) / "orvane-vst2-worker.exe"))
    os.environ.setdefault("ORVANE_VST2_LAUNCHER", str(ROOT / "scripts/wine-run"))
    rng = np.random.default_rng(3)
    audio = (0.2 * rng.standard_normal((2, round(args.seconds * RATE)))).astype(np.float32)
    print(f"cores (nproc): {os.cpu_count()}; load average: {os.getloadavg()[0]:.1f}; "
          f"{args.seconds:g} s of stereo at {RATE} Hz, blocks of 512")
    plugins = [orvane_vst2.Plugin(Path(args.plugins) / name, RATE, 512) for name in NAMES]
    try:
        alone = [best(args.repeat, [p], lambda p=p: p.process(audio)) for p in plugins]
        for name, seconds in zip(NAMES, alone):
            print(f"  {name:20s} alone      {seconds:7.3f} s")

        def in_turn():
            out = audio
            for plugin in plugins:
                out = plugin.process(out)

        chain = orvane_vst2.Chain(plugins)
        turn = best(args.repeat, plugins, in_turn)
        piped = best(args.repeat, plugins, lambda: chain.process(audio))
        slowest = max(alone)
        print(f"  one after another          {turn:7.3f} s  ({turn / slowest:.2f} x the slowest)")
        print(f"  Chain                      {piped:7.3f} s  ({piped / slowest:.2f} x the slowest, "
              f"{piped / turn:.2f} x one after another)")
    finally:
        for plugin in plugins:
            plugin.close()
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
