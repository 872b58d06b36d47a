"""Many renders on a Dask cluster: this machine's processes, or many machines.

    from orvane_vst2.batch import Job, render_many

    jobs = [Job(plugin="gain.dll", input=f"in/{i}.wav", output=f"out/{i}.wav",
                parameters={"Gain": g}) for i, g in enumerate(gains)]
    results = render_many(jobs)                       # a LocalCluster of this machine's cores
    results = render_many(jobs, client=Client("tcp://scheduler:8786"))   # a cluster

Each Dask worker checks once, when it starts, that the worker executable, the Wine loader and
the prefix work (see orvane_vst2.check_setup), and keeps a small pool of open plug-ins that
later jobs reuse (see PluginPool). Paths in jobs must be valid on every machine that runs them
(a shared file system).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import time
from contextlib import ExitStack
from pathlib import Path
from typing import Any, Callable, Iterable, List, Mapping, Optional, Sequence, Union

from ._jobs import Job, PluginPool, Result, run_job
from ._setup import check_setup
from .errors import SetupError

try:
    from distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError("orvane_vst2.batch needs dask.distributed (Debian: python3-distributed)"
                      ) from missing

__all__ = ["Job", "Result", "PluginPool", "render_many", "main"]

_PLUGIN_NAME = "orvane-vst2"

# This process's pool and the outcome of its start-up check, when it is a Dask worker.
_POOL: Optional[PluginPool] = None
_SETUP_ERROR: Optional[str] = None


class WorkerSetup(WorkerPlugin):
    """Checks the worker, the loader and the prefix once as a Dask worker starts, and gives it
    a pool of open plug-ins, closed when the Dask worker stops."""

    name = _PLUGIN_NAME

    def __init__(self, pool_size: int = 4, settle_blocks: int = 1) -> None:
        self.pool_size = pool_size
        self.settle_blocks = settle_blocks

    async def setup(self, worker) -> None:
        global _POOL, _SETUP_ERROR
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(None, check_setup)
        except SetupError as error:
            _SETUP_ERROR = f"Dask worker {worker.address}: {error}"
            raise SetupError(_SETUP_ERROR) from None
        _SETUP_ERROR = None
        _POOL = PluginPool(self.pool_size, self.settle_blocks)

    async def teardown(self, worker) -> None:
        global _POOL
        pool, _POOL = _POOL, None
        if pool is not None:
            await asyncio.get_running_loop().run_in_executor(None, pool.close)


def _render_on_worker(job: Job, index: int, reuse: bool) -> Result:
    address = get_worker().address
    if _POOL is None:
        reason = _SETUP_ERROR or "the Dask worker has no orvane-vst2 set-up"
        return Result(index, error=reason, worker=address)
    result = run_job(job, _POOL, index, reuse)
    result.worker = address
    return result


def _register(client: Client, pool_size: int, settle_blocks: int) -> None:
    """Registers the set-up on workers that lack it; a worker whose check fails raises
    SetupError here. Workers that join later run it as they start."""
    present = client.run(lambda dask_worker: _PLUGIN_NAME in dask_worker.plugins)
    if present and all(present.values()):
        return
    client.register_worker_plugin(WorkerSetup(pool_size, settle_blocks), name=_PLUGIN_NAME)


ProgressFn = Callable[[int, int, Result], None]


def render_many(
    jobs: Iterable[Union[Job, Mapping[str, Any]]],
    client: Optional[Client] = None,
    workers_per_node: Optional[int] = None,
    *,
    reuse: bool = True,
    pool_size: int = 4,
    settle_blocks: int = 1,
    progress: Optional[ProgressFn] = None,
) -> List[Result]:
    """Runs every job and returns one Result per job, in the jobs' order.

    Without ``client`` a LocalCluster of ``workers_per_node`` processes (default: this
    machine's cores, at most one per job) runs them and is shut down afterwards; with one,
    its cluster does (size it when starting it: ``dask worker --nworkers N``), and
    ``workers_per_node`` must be None. A job that fails never stops the others: its Result's
    ``error`` says why, after one retry on a newly started plug-in worker when the worker
    failed. ``reuse=False`` starts a plug-in worker per job. ``progress(done, total, result)``
    is called as each job ends.
    """
    jobs = [job if isinstance(job, Job) else Job(**job) for job in jobs]
    if not jobs:
        return []
    with ExitStack() as stack:
        if client is None:
            count = workers_per_node or min(len(jobs), os.cpu_count() or 1)
            cluster = stack.enter_context(LocalCluster(
                n_workers=count, threads_per_worker=1, processes=True, dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        elif workers_per_node is not None:
            raise ValueError("workers_per_node sizes a LocalCluster; a given cluster has its own")
        _register(client, pool_size, settle_blocks)
        futures = client.map(_render_on_worker, jobs, range(len(jobs)), [reuse] * len(jobs),
                             pure=False)
        return _gather(futures, progress)


def _gather(futures, progress: Optional[ProgressFn]) -> List[Result]:
    index = {future.key: i for i, future in enumerate(futures)}
    results: List[Optional[Result]] = [None] * len(futures)
    for done, future in enumerate(as_completed(futures), 1):
        i = index[future.key]
        try:
            results[i] = future.result()
        except Exception as error:  # the Dask worker died or the task could not run at all
            results[i] = Result(i, error=f"the job could not run on the cluster: {error!r}")
        finally:
            future.release()
        if progress is not None:
            progress(done, len(futures), results[i])
    return results  # type: ignore[return-value]


# -- orvane-vst2-batch ----------------------------------------------------------------------

_PATH_FIELDS = ("plugin", "input", "output", "midi", "automation", "state")


def read_jobs(path: Union[str, os.PathLike]) -> List[Job]:
    """Jobs from a JSON Lines file: one object per line with Job's fields; blank lines and
    lines starting with # are skipped. Relative paths count from the file's folder."""
    folder = Path(path).resolve().parent
    jobs = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            fields = json.loads(line)
            if not isinstance(fields, dict):
                raise ValueError("a job is a JSON object")
            for name in _PATH_FIELDS:
                if isinstance(fields.get(name), str):
                    fields[name] = str(folder / fields[name])
            jobs.append(Job(**fields))
        except (ValueError, TypeError) as error:
            raise ValueError(f"{path}:{number}: {error}") from None
    return jobs


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="orvane-vst2-batch",
        description="Renders the jobs of a JSON Lines file through VST 2 plug-ins on a Dask "
                    "cluster. Each line is an object with the fields of orvane_vst2.batch.Job: "
                    '{"plugin": "gain.dll", "input": "in.wav", "output": "out.wav", '
                    '"parameters": {"Gain": 0.5}}. Relative paths count from the file\'s folder.')
    parser.add_argument("jobs", help="the jobs file (.jsonl)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler (tcp://host:8786)")
    where.add_argument("--local", metavar="N", type=int,
                       help="a LocalCluster of N worker processes (default: the cores)")
    parser.add_argument("--results", metavar="FILE",
                        help="write one JSON line per job with its result")
    parser.add_argument("--no-reuse", action="store_true",
                        help="start a plug-in worker for every job")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser.parse_args(argv)


def _summary(results: List[Result], seconds: float) -> str:
    failed = [r for r in results if not r.ok]
    retried = sum(1 for r in results if r.attempts > 1)
    lines = [f"{len(results)} jobs: {len(results) - len(failed)} rendered, {len(failed)} failed, "
             f"{retried} retried, in {seconds:.1f} s ({len(results) / max(seconds, 1e-9):.1f} "
             "jobs/s)"]
    lines += [f"  job {r.index + 1}: {r.error}" for r in failed]
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The orvane-vst2-batch command: 0 when every job rendered, 1 when any failed, 2 when
    the jobs file or the set-up is unusable."""
    args = _arguments(argv)
    try:
        jobs = read_jobs(args.jobs)
    except (OSError, ValueError) as error:
        print(f"orvane-vst2-batch: {error}", file=sys.stderr)
        return 2
    from tqdm import tqdm

    start = time.monotonic()
    with ExitStack() as stack:
        bar = stack.enter_context(tqdm(total=len(jobs), unit="job", disable=args.quiet,
                                       file=sys.stderr))
        client = stack.enter_context(Client(args.scheduler)) if args.scheduler else None
        try:
            results = render_many(jobs, client, args.local, reuse=not args.no_reuse,
                                  progress=lambda done, total, result: bar.update(1))
        except SetupError as error:
            print(f"orvane-vst2-batch: {error}", file=sys.stderr)
            return 2
    if args.results:
        with open(args.results, "w") as file:
            for result in results:
                file.write(json.dumps(result.to_dict()) + "\n")
    print(_summary(results, time.monotonic() - start))
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    # Run as `python -m orvane_vst2.batch`: the functions sent to the cluster must be the
    # importable module's, not this __main__ copy's.
    from orvane_vst2.batch import main as _main

    sys.exit(_main())
