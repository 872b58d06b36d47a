"""Batch throughput of orvane_vst2.batch: renders per second of 2-second stereo jobs through the
example gain plug-in on LocalClusters of 1, 2, 4 and 8 worker processes, against linear
scaling from one; and the cost per job of starting a plug-in worker (Wine, the worker, the
plug-in's open) against taking one from the pool.

    PYTHONPATH=build/linux-release/python /usr/bin/python3 bench/batch_bench.py [--scale X]

Runs the worker of the Windows build through scripts/wine-run unless ORVANE_VST2_WORKER and
ORVANE_VST2_LAUNCHER say otherwise. Cluster start-up and the first job of each worker (its
plug-in's open) are outside the timed batches.
"""

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import orvane_vst2
from distributed import Client, LocalCluster
from orvane_vst2.batch import Job, PluginPool, render_many, run_job

ROOT = Path(__file__).resolve().parents[1]

RATE = 48000


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows-build", default=str(ROOT / "build/windows"))
    parser.add_argument("--workers", default="1,2,4,8", help="cluster sizes (comma-separated)")
    parser.add_argument("--jobs-per-worker", type=int, default=24)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each job's audio")
    parser.add_argument("--repeat", type=int, default=3, help="timed batches per cluster size")
    parser.add_argument("--scale", type=float, default=1.0, help="scales the job counts")
    parser.add_argument("--reuse", default="fresh", choices=["fresh", "approximate", "cold"],
                        help="how the scaling batches get their plug-ins (fresh)")
    return parser.parse_args()


def make_jobs(folder, plugin, count, tag):
    return [Job(plugin, folder / "in.wav", folder / f"{tag}-{i}.wav",
                parameters={"Gain": 0.5 + 0.4 * (i % 7) / 7}) for i in range(count)]


def timed(jobs, client, reuse="fresh"):
    start = time.perf_counter()
    results = render_many(jobs, client, reuse=reuse)
    elapsed = time.perf_counter() - start
    failed = [r.error for r in results if not r.ok]
    if failed:
        raise SystemExit(f"{len(failed)} jobs failed, first: {failed[0]}")
    return elapsed, results


def scaling(folder, plugin, sizes, per_worker, repeat, reuse):
    """Renders per second, the best of `repeat` batches (and their median): on a shared
    machine the best batch is the one least disturbed by other work."""
    print("workers  jobs  renders/s best (median)  speed-up  of linear  job on worker (median)")
    base = None
    for size in sizes:
        with LocalCluster(n_workers=size, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            timed(make_jobs(folder, plugin, 2 * size, f"warm{size}"), client, reuse)
            jobs = make_jobs(folder, plugin, per_worker * size, f"n{size}")
            runs = [timed(jobs, client, reuse) for _ in range(repeat)]
        rates = [len(jobs) / elapsed for elapsed, _ in runs]
        best = max(rates)
        base = base or best
        on_worker = statistics.median(r.seconds for _, results in runs for r in results)
        print(f"{size:7d}  {len(jobs):4d}  {best:9.1f} ({statistics.median(rates):6.1f})  "
              f"{best / base:13.2f}  {best / base / size:9.2f}  {on_worker * 1000:.1f} ms")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def worker_pid():
    """The one worker process this process has started."""
    for entry in Path("/proc").iterdir():
        try:
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            if parent == os.getpid() and b"orvane-vst2-worker" in (entry / "cmdline").read_bytes():
                return int(entry.name)
        except (OSError, ValueError):
            continue
    raise SystemExit("no worker process found")


def overhead(folder, plugin, count):
    """Per job, in this process (no Dask): the processor time a reused plug-in's job takes on
    each side of the pipes (what bounds the throughput of a machine), and jobs on a reused
    plug-in (reuse="approximate"), on fresh ones opened ahead (the default) and on a new
    worker started for each."""
    pool = PluginPool(capacity=1)
    jobs = make_jobs(folder, plugin, count, "overhead")
    try:
        run_job(jobs[0], pool, reuse="approximate")  # opens the reused one
        pid, own = worker_pid(), time.process_time()
        worker = cpu_seconds(pid)
        pooled = [run_job(job, pool, reuse="approximate").seconds for job in jobs]
        own, worker = time.process_time() - own, cpu_seconds(pid) - worker
        cold = [run_job(job, pool, reuse="cold").seconds for job in jobs]
    finally:
        pool.close()
    ahead = PluginPool()
    try:
        ahead_start = time.perf_counter()
        warm = [run_job(job, ahead).seconds for job in jobs]
        ahead_rate = count / (time.perf_counter() - ahead_start)
    finally:
        ahead.close()
    p, f, w = statistics.median(pooled), statistics.median(cold), statistics.median(warm)
    print(f"processor time per job on a reused plug-in: {own / count * 1000:.1f} ms here, "
          f"{worker / count * 1000:.1f} ms in the worker")
    print(f"per job, median of {count}: reused {p * 1000:.1f} ms, fresh opened ahead "
          f"{w * 1000:.1f} ms ({ahead_rate:.1f} jobs/s one after another), new worker each "
          f"{f * 1000:.1f} ms; a worker start costs {(f - p) * 1000:.1f} ms, {f / p:.1f} x the "
          "reused job")


def main():
    args = arguments()
    # Before any cluster starts: its worker processes inherit the environment.
    os.environ.setdefault("ORVANE_VST2_WORKER",
                          str(Path(args.windows_build) / "orvane-vst2-worker.exe"))
    os.environ.setdefault("ORVANE_VST2_LAUNCHER", str(ROOT / "scripts/wine-run"))
    plugin = Path(args.windows_build) / "examples/plugins/orvane_gain.dll"
    sizes = [int(n) for n in args.workers.split(",")]
    per_worker = max(2, round(args.jobs_per_worker * args.scale))
    print(f"cores (nproc): {os.cpu_count()}; load average: {os.getloadavg()[0]:.1f}; jobs of "
          f"{args.seconds:g} s stereo at {RATE} Hz, blocks of 512, through {plugin.name}")
    with tempfile.TemporaryDirectory(prefix="orvane-batch-bench-") as scratch:
        folder = Path(scratch)
        t = np.arange(round(args.seconds * RATE)) / RATE
        audio = np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 660 * t)]) * 0.5
        orvane_vst2.write_audio(folder / "in.wav", audio.astype(np.float32), RATE)
        print(f"reuse: {args.reuse}")
        scaling(folder, plugin, sizes, per_worker, args.repeat, args.reuse)
        overhead(folder, plugin, max(4, round(20 * args.scale)))
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
