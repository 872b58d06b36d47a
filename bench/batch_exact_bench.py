"""Exact batches at scale: 200 mixed jobs (2 to 10 s, five third-party plug-ins, five jobs that
fail on purpose) through orvane_vst2.batch.render_many with its defaults, on LocalClusters and
on separately started `dask worker` processes of 1, 2, 4 and 8 workers. Every output is checked
sample for sample against a render of the same job through a newly opened plug-in in this
process; renders per second are given against 1 worker, and beside the same batch with
reuse="approximate" (instances reused between jobs), whose mismatches are counted too.

    PYTHONPATH=build/linux-release/python /usr/bin/python3 bench/batch_exact_bench.py \\
        [--plugins DIR] [--workers 1,2,4,8] [--jobs 200] [--no-commands] [--no-own-server] \\
        [--baseline TREE]

The plug-ins come from --plugins (default: shared/plugins beside the project's folder). The
worker is the Windows build's, started by the Wine loader itself in the project's prefix (made
ready by scripts/wine-run --prepare), as a user's machine starts it, unless ORVANE_VST2_WORKER
and ORVANE_VST2_LAUNCHER say otherwise. Cluster start-up and a warm-up batch (each worker's check
and its first opens) are outside the timed batches. Each Dask worker's pool starts its workers
through a Wine server of its own (orvane_vst2.ServerSession) unless --no-own-server keeps them
all in the main prefix, as ORVANE_VST2_OWN_SERVER=0 does.

--baseline TREE renders the same batches through another tree of this project (built there with
its presets, and its prefix made ready by its scripts/wine-run --prepare) with that package's own
defaults, each cluster size right after this tree's, in a process that runs that tree's package
and worker; a tree from before the exact batches reuses instances by default. Its rows are
"baseline", and "fresh / baseline" the ratio of the two.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import orvane_vst2
from distributed import Client, LocalCluster
from orvane_vst2.batch import Job, render_many

try:
    from orvane_vst2.batch import local_cluster
except ImportError:  # a baseline tree from before the package made its own
    def local_cluster(workers):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            worker_dashboard_address="127.0.0.1:0")

ROOT = Path(__file__).resolve().parents[1]
RATE = 48000
EFFECTS = ["3BandEQ-vst.dll", "MVerb-vst.dll", "ZaMaximX2-vst.dll", "d_states-noui-vst.dll"]
INSTRUMENT = "Nekobi-vst.dll"
LENGTHS = [2, 4, 6, 8, 10]  # seconds


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugins", default=str(ROOT.parent / "shared" / "plugins"))
    parser.add_argument("--windows-build", default=str(ROOT / "build/windows"))
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--no-commands", action="store_true",
                        help="LocalClusters only, no separately started workers")
    parser.add_argument("--no-approximate", action="store_true",
                        help="skip the batches with reuse=\"approximate\"")
    parser.add_argument("--no-own-server", action="store_true",
                        help="every Dask worker's plug-ins in the main prefix, served by its one "
                             "Wine server")
    parser.add_argument("--baseline", metavar="TREE",
                        help="also render each batch through the build of another tree of this "
                             "project, with its package's defaults")
    parser.add_argument("--as-baseline", metavar="FILE", help=argparse.SUPPRESS)
    return parser.parse_args()


def make_inputs(folder):
    rng = np.random.default_rng(1)
    for seconds in LENGTHS:
        t = np.arange(seconds * RATE) / RATE
        tone = 0.3 * np.sin(2 * np.pi * 220 * t * (1 + 0.5 * np.sin(t)))
        audio = np.stack([tone, np.roll(tone, 300)]) + 0.05 * rng.standard_normal((2, t.size))
        orvane_vst2.write_audio(folder / f"in{seconds}.wav", audio.astype(np.float32), RATE)
    orvane_vst2.write_audio(folder / "three.wav", np.zeros((3, RATE), np.float32), RATE)
    (folder / "bad.dll").write_text("not a DLL")


def parameter_counts(plugins):
    counts = {}
    for name in EFFECTS + [INSTRUMENT]:
        with orvane_vst2.Plugin(plugins / name, RATE, 512) as plugin:
            counts[name] = len(plugin.parameters)
    return counts


def make_jobs(folder, plugins, count, seed, counts):
    """`count` jobs, five of which fail: their fields without the output."""
    rng = random.Random(seed)
    plans = []
    for i in range(count - 5):
        seconds = rng.choice(LENGTHS)
        name = rng.choice(EFFECTS + [INSTRUMENT])
        parameters = {rng.randrange(counts[name]): round(rng.random(), 3)
                      for _ in range(2 if counts[name] else 0)}
        plan = dict(plugin=str(plugins / name), parameters=parameters)
        if name == INSTRUMENT:
            notes = []
            for _ in range(rng.randrange(2, 8)):
                start, note = rng.uniform(0, seconds - 1), rng.randrange(36, 72)
                notes += [(start, [0x90, note, 100]), (start + rng.uniform(0.1, 0.9), [0x80, note, 0])]
            plan.update(midi=sorted(notes), length=float(seconds))
        else:
            plan.update(input=str(folder / f"in{seconds}.wav"))
        plans.append(plan)
    eq = str(plugins / EFFECTS[0])
    failing = [dict(plugin=str(folder / "bad.dll"), input=str(folder / "in2.wav")),
               dict(plugin=str(folder / "absent.dll"), input=str(folder / "in2.wav")),
               dict(plugin=eq, input=str(folder / "absent.wav")),
               dict(plugin=eq, input=str(folder / "in2.wav"), parameters={"No such": 0.5}),
               dict(plugin=eq, input=str(folder / "three.wav"))]
    for plan in failing:
        plans.insert(rng.randrange(len(plans) + 1), plan)
    return plans


def digest(audio):
    return hashlib.sha256(np.ascontiguousarray(audio, np.float32).tobytes()).hexdigest()


def reference(plan):
    """The job through a newly opened plug-in: the digest of its audio, or None if it fails."""
    try:
        with orvane_vst2.Plugin(plan["plugin"], RATE, 512) as plugin:
            audio = plugin.render(plan.get("input"), midi=plan.get("midi"),
                                  length=plan.get("length"), parameters=plan.get("parameters"))
        return digest(audio)
    except (orvane_vst2.WorkerError, orvane_vst2.RenderError, ValueError, OSError):
        return None


def jobs_into(plans, folder):
    folder.mkdir(parents=True, exist_ok=True)
    return [Job(output=str(folder / f"job{i}.wav"), **plan) for i, plan in enumerate(plans)]


def check(results, expected, plans):
    """(rendered, mismatches by plug-in): outputs that differ from the fresh render, and jobs
    whose success or failure differs."""
    mismatches = {}
    for result, want, plan in zip(results, expected, plans):
        if (want is None) != (not result.ok) or \
                result.ok and digest(orvane_vst2.read_audio(result.output)[0]) != want:
            name = Path(plan["plugin"]).name.split("-")[0]
            mismatches[name] = mismatches.get(name, 0) + 1
    return sum(r.ok for r in results), mismatches


def batch(client, plans, expected, scratch, reuse):
    """`reuse` None: the package's default."""
    folder = scratch / f"out-{time.monotonic_ns()}"
    jobs = jobs_into(plans, folder)
    start = time.perf_counter()
    results = render_many(jobs, client, **({} if reuse is None else {"reuse": reuse}))
    elapsed = time.perf_counter() - start
    rendered, mismatches = check(results, expected, plans)
    shutil.rmtree(folder)
    return len(jobs) / elapsed, rendered, mismatches, results


def warm_up(client, plans, scratch, size):
    """One job of each kind per worker: each worker's check and first opens."""
    kinds = {}
    for plan in plans:
        kinds.setdefault(plan["plugin"], plan)
    warm = [plan for plan in kinds.values() for _ in range(size)]
    folder = scratch / "warm"
    render_many(jobs_into(warm, folder), client)
    shutil.rmtree(folder)


def run_size(client, size, plans, expected, scratch, approximate):
    warm_up(client, plans, scratch, size)
    rows = {"fresh": batch(client, plans, expected, scratch, "fresh")}
    if approximate:
        rows["approximate"] = batch(client, plans, expected, scratch, "approximate")
    return rows


class Commands:
    """`dask scheduler` and `dask worker --nworkers N` as separate processes on 127.0.0.1."""

    def __init__(self, size, scratch):
        file = scratch / f"scheduler-{size}.json"
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        module = [sys.executable, "-m"]
        self.processes = [subprocess.Popen(module + [
            "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
            "--no-dashboard", "--scheduler-file", str(file)], **quiet)]
        self.processes.append(subprocess.Popen(module + [
            "distributed.cli.dask_worker", "--scheduler-file", str(file), "--nworkers", str(size),
            "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"], **quiet))
        self.client = Client(scheduler_file=str(file), timeout=60)
        self.client.wait_for_workers(size, timeout=120)

    def close(self):
        self.client.close()
        for process in reversed(self.processes):
            process.terminate()
            process.wait(60)


def connect(kind, size, scratch):
    """A client of `size` workers, and what closes them."""
    if kind == "local":
        cluster = local_cluster(size)
        client = Client(cluster)
        return client, [client.close, cluster.close]
    commands = Commands(size, scratch)
    return commands.client, [commands.close]


def baseline_batch(tree, kind, size, plans, expected, scratch):
    """The batch through the other tree's package and worker, run by this file in a process of
    that tree's: (renders/s, rendered, mismatches by plug-in, jobs on a reused instance)."""
    tree = Path(tree).resolve()
    prefix = str(tree / "build/wine-prefix")
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
    environment.update(WINEPREFIX=prefix, ORVANE_WINEPREFIX=prefix)
    subprocess.run([str(tree / "scripts/wine-run"), "--prepare"], check=True, env=environment)
    environment.update(PYTHONPATH=str(tree / "build/linux-release/python"),
                       ORVANE_VST2_WORKER=str(tree / "build/windows/orvane-vst2-worker.exe"),
                       ORVANE_VST2_LAUNCHER=os.environ["ORVANE_VST2_LAUNCHER"])
    task = scratch / "baseline.json"
    task.write_text(json.dumps(dict(kind=kind, size=size, plans=plans, expected=expected,
                                    scratch=str(scratch))))
    done = subprocess.run([sys.executable, __file__, "--as-baseline", str(task)], check=True,
                          env=environment, stdout=subprocess.PIPE, text=True)
    rate, rendered, mismatches, reused = json.loads(done.stdout.splitlines()[-1])
    return rate, rendered, mismatches, reused


def run_as_baseline(file):
    task = json.loads(Path(file).read_text())
    scratch = Path(task["scratch"])
    client, closing = connect(task["kind"], task["size"], scratch)
    try:
        warm_up(client, task["plans"], scratch, task["size"])
        rate, rendered, mismatches, results = batch(client, task["plans"], task["expected"],
                                                     scratch, None)
    finally:
        for close in closing:
            close()
    reused = sum(bool(getattr(r, "reused", False)) for r in results)
    print(json.dumps([rate, rendered, mismatches, reused]))


def main():
    args = arguments()
    if args.as_baseline:
        run_as_baseline(args.as_baseline)
        return
    os.environ.setdefault("ORVANE_VST2_WORKER",
                          str(Path(args.windows_build) / "orvane-vst2-worker.exe"))
    if "ORVANE_VST2_LAUNCHER" not in os.environ:
        # scripts/wine-run costs a shell and a server check per start, which a user's
        # launcher does not; it only makes the prefix and its server ready here.
        subprocess.run([str(ROOT / "scripts/wine-run"), "--prepare"], check=True)
        os.environ.setdefault("ORVANE_WINEPREFIX", str(ROOT / "build/wine-prefix"))
        os.environ.setdefault("WINEDEBUG", "-all")
        os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        os.environ["ORVANE_VST2_LAUNCHER"] = shutil.which("wine64") or "/usr/lib/wine/wine64"
    if args.no_own_server:
        os.environ["ORVANE_VST2_OWN_SERVER"] = "0"  # inherited by every Dask worker
    plugins = Path(args.plugins)
    sizes = [int(n) for n in args.workers.split(",")]
    print(f"cores (nproc): {os.cpu_count()}; load average: {os.getloadavg()[0]:.1f}; "
          f"{args.jobs} jobs (5 failing) of {LENGTHS[0]}-{LENGTHS[-1]} s through "
          f"{', '.join(EFFECTS + [INSTRUMENT])}; a Wine server per Dask worker: "
          f"{'no' if args.no_own_server else 'yes'}")
    with tempfile.TemporaryDirectory(prefix="orvane-exact-bench-") as scratch_name:
        scratch = Path(scratch_name)
        make_inputs(scratch)
        plans = make_jobs(scratch, plugins, args.jobs, args.seed, parameter_counts(plugins))
        start = time.perf_counter()
        with ThreadPoolExecutor(8) as pool:
            expected = list(pool.map(reference, plans))
        print(f"fresh single-process references: {sum(e is not None for e in expected)} "
              f"rendered, {sum(e is None for e in expected)} failed, in "
              f"{time.perf_counter() - start:.1f} s")
        kinds_of = {}
        for plan in plans:
            name = Path(plan["plugin"]).name.split("-")[0]
            kinds_of[name] = kinds_of.get(name, 0) + 1
        print("jobs per plug-in: " + ", ".join(f"{k} {n}" for k, n in sorted(kinds_of.items())))
        print("cluster    workers  reuse        renders/s  vs 1 worker  rendered  mismatches  "
              "(by plug-in)")
        base = {}
        kinds = [("local", None)] + ([] if args.no_commands else [("commands", None)])
        for kind, _ in kinds:
            for size in sizes:
                client, closing = connect(kind, size, scratch)
                try:
                    rows = run_size(client, size, plans, expected, scratch,
                                    not args.no_approximate)
                finally:
                    for close in closing:
                        close()
                for reuse, (rate, rendered, mismatches, _) in rows.items():
                    base.setdefault((kind, reuse), rate)
                    by_plugin = ", ".join(f"{k} {n}" for k, n in sorted(mismatches.items()))
                    print(f"{kind:9s}  {size:7d}  {reuse:11s}  {rate:9.1f}  "
                          f"{rate / base[(kind, reuse)]:11.2f}  {rendered:8d}  "
                          f"{sum(mismatches.values()):10d}  {by_plugin}", flush=True)
                if len(rows) == 2:
                    print(f"{kind:9s}  {size:7d}  fresh / approximate: "
                          f"{rows['fresh'][0] / rows['approximate'][0]:.2f}", flush=True)
                if args.baseline:
                    rate, rendered, mismatches, reused = baseline_batch(
                        args.baseline, kind, size, plans, expected, scratch)
                    base.setdefault((kind, "baseline"), rate)
                    by_plugin = ", ".join(f"{k} {n}" for k, n in sorted(mismatches.items()))
                    print(f"{kind:9s}  {size:7d}  {'baseline':11s}  {rate:9.1f}  "
                          f"{rate / base[(kind, 'baseline')]:11.2f}  {rendered:8d}  "
                          f"{sum(mismatches.values()):10d}  {by_plugin} ({reused} jobs on a "
                          f"reused instance)", flush=True)
                    print(f"{kind:9s}  {size:7d}  fresh / baseline: "
                          f"{rows['fresh'][0] / rate:.2f}", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
