"""Many renders on a Dask cluster: this machine's processes, or many machines.

    from orvane_vst2.batch import Job, render_many

    jobs = [Job(plugin="gain.dll", input=f"in/{i}.wav", output=f"out/{i}.wav",
                parameters={"Gain": g}) for i, g in enumerate(gains)]
    results = render_many(jobs)                       # a LocalCluster of this machine's cores
    results = render_many(jobs, client=Client("tcp://scheduler:8786"))   # a cluster

Each Dask worker checks once, when it starts, that the worker executable, the Wine loader and
the prefix work (see orvane_vst2.check_setup), and keeps a pool of plug-ins opened ahead of the
jobs (see PluginPool): every job renders on a fresh instance, so its output is the same
whichever worker runs it and in whatever order. Paths in jobs must be valid on every machine
that runs them (a shared file system).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import time
import uuid
from contextlib import ExitStack
from pathlib import Path
from typing import Any, Callable, Iterable, List, Mapping, Optional, Sequence, Union

from ._jobs import REUSE_MODES, Job, PluginPool, Result, reuse_mode, run_job
from ._setup import check_setup
from .errors import SetupError

try:
    from distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError("orvane_vst2.batch needs dask.distributed (Debian: python3-distributed)"
                      ) from missing

__all__ = ["Job", "Result", "PluginPool", "render_many", "check_outputs", "local_cluster",
           "security", "main"]

_PLUGIN_NAME = "orvane-vst2"
# Each run of a job on a Dask worker logs one event here, so that the client counts the runs
# that a lost Dask worker cost.
_START_TOPIC = "orvane-vst2-job-start"

# This process's pool and the outcome of its start-up check, when it is a Dask worker.
_POOL: Optional[PluginPool] = None
_SETUP_ERROR: Optional[str] = None


class WorkerSetup(WorkerPlugin):
    """Checks the worker, the loader and the prefix once as a Dask worker starts, and gives it
    a pool of open plug-ins, closed when the Dask worker stops."""

    name = _PLUGIN_NAME

    def __init__(self, pool_size: int = 8, settle_blocks: int = 1,
                 own_server: Optional[bool] = None) -> None:
        self.pool_size = pool_size
        self.settle_blocks = settle_blocks
        self.own_server = own_server

    async def setup(self, worker) -> None:
        global _POOL, _SETUP_ERROR
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(None, check_setup)
        except SetupError as error:
            _SETUP_ERROR = f"Dask worker {worker.address}: {error}"
            raise SetupError(_SETUP_ERROR) from None
        _SETUP_ERROR = None
        _POOL = await loop.run_in_executor(
            None, lambda: PluginPool(self.pool_size, self.settle_blocks, self.own_server))

    async def teardown(self, worker) -> None:
        global _POOL
        pool, _POOL = _POOL, None
        if pool is not None:
            await asyncio.get_running_loop().run_in_executor(None, pool.close)


def _render_on_worker(job: Job, index: int, reuse: str, batch: str) -> Result:
    worker = get_worker()
    address = worker.address
    worker.log_event(_START_TOPIC, {"batch": batch, "index": index, "worker": address})
    if _POOL is None:
        reason = _SETUP_ERROR or "the Dask worker has no orvane-vst2 set-up"
        return Result(index, error=reason, worker=address)
    result = run_job(job, _POOL, index, reuse)
    result.worker = address
    return result


def _register(client: Client, pool_size: int, settle_blocks: int,
              own_server: Optional[bool] = None) -> None:
    """Registers the set-up on workers that lack it; a worker whose check fails raises
    SetupError here. Workers that join later run it as they start."""
    present = client.run(lambda dask_worker: _PLUGIN_NAME in dask_worker.plugins)
    if present and all(present.values()):
        return
    client.register_worker_plugin(WorkerSetup(pool_size, settle_blocks, own_server),
                                  name=_PLUGIN_NAME)


ProgressFn = Callable[[int, int, Result], None]


def local_cluster(workers: int) -> LocalCluster:
    """A LocalCluster of ``workers`` processes of one thread each that listens on 127.0.0.1
    only: the scheduler, the workers and their HTTP servers (which Dask would otherwise open
    on every interface)."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                        worker_dashboard_address="127.0.0.1:0")


def check_outputs(jobs: Sequence[Job]) -> None:
    """Raises ValueError when two jobs would write the same file."""
    seen: dict = {}
    for index, job in enumerate(jobs):
        path = os.path.realpath(os.path.abspath(job.output))
        if path in seen:
            raise ValueError(f"jobs {seen[path] + 1} and {index + 1} both write {job.output}")
        seen[path] = index


def render_many(
    jobs: Iterable[Union[Job, Mapping[str, Any]]],
    client: Optional[Client] = None,
    workers_per_node: Optional[int] = None,
    *,
    reuse: Union[bool, str] = "fresh",
    pool_size: int = 8,
    settle_blocks: int = 1,
    progress: Union[None, bool, ProgressFn] = None,
    own_server: Optional[bool] = None,
) -> List[Result]:
    """Runs every job and returns one Result per job, in the jobs' order.

    Without ``client`` a LocalCluster of ``workers_per_node`` processes (default: this
    machine's cores, at most one per job) on 127.0.0.1 runs them and is shut down afterwards;
    with one, its cluster does (size it when starting it: ``dask worker --nworkers N``), and
    ``workers_per_node`` must be None. Jobs that write the same file are refused (ValueError)
    before anything runs; output folders are created.

    Every job renders on a fresh plug-in instance (``reuse="fresh"``), opened ahead of need by
    its Dask worker's pool of at most ``pool_size`` instances, so that its output is the same
    sample for sample whichever worker runs it. ``reuse="approximate"`` runs jobs on instances
    earlier jobs used, put back to their opening state with ``settle_blocks`` blocks of
    silence: faster, not exact (Result.reused says which jobs). ``reuse="cold"`` (or False)
    starts a plug-in worker per job with nothing opened ahead. Each pool starts its workers
    through a Wine server of its own (see PluginPool; ``own_server=False`` keeps them in the
    main prefix).

    A job that fails never stops the others: its Result's ``error`` says why, after one retry
    on a newly started plug-in worker when the worker failed. ``progress(done, total,
    result)`` is called as each job ends; ``progress=True`` shows a progress bar on standard
    error.
    """
    jobs = [job if isinstance(job, Job) else Job(**job) for job in jobs]
    mode = reuse_mode(reuse)
    check_outputs(jobs)
    if not jobs:
        return []
    with ExitStack() as stack:
        if progress is True:
            from tqdm import tqdm
            bar = stack.enter_context(tqdm(total=len(jobs), unit="job", file=sys.stderr))
            progress = lambda done, total, result: bar.update(1)  # noqa: E731
        if client is None:
            count = workers_per_node or min(len(jobs), os.cpu_count() or 1)
            cluster = stack.enter_context(local_cluster(count))
            client = stack.enter_context(Client(cluster))
        elif workers_per_node is not None:
            raise ValueError("workers_per_node sizes a LocalCluster; a given cluster has its own")
        _register(client, pool_size, settle_blocks, own_server)
        batch = uuid.uuid4().hex
        futures = client.map(_render_on_worker, jobs, range(len(jobs)), [mode] * len(jobs),
                             [batch] * len(jobs), pure=False)
        results = _gather(futures, progress or None)
        _count_lost_runs(client, batch, results)
        return results


def _count_lost_runs(client: Client, batch: str, results: List[Result]) -> None:
    """Adds to each job's attempts the runs that ended with their Dask worker."""
    runs: dict = {}
    for _, message in client.get_events(_START_TOPIC):
        if isinstance(message, dict) and message.get("batch") == batch:
            runs[message["index"]] = runs.get(message["index"], 0) + 1
    for result in results:
        lost = runs.get(result.index, 1) - 1
        if lost > 0:
            result.attempts += lost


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

_PATH_FIELDS = ("plugin", "input", "output", "midi", "automation", "state", "sidechain")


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
                       help="a running Dask scheduler (tls://host:8786, or tcp:// on a trusted "
                            "network)")
    where.add_argument("--local", metavar="N", type=int,
                       help="a LocalCluster of N worker processes on 127.0.0.1 (default: the "
                            "cores)")
    parser.add_argument("--results", metavar="FILE",
                        help="write one JSON line per job with its result")
    parser.add_argument("--reuse", choices=REUSE_MODES, default="fresh",
                        help="fresh: every job on a newly opened plug-in, opened ahead of need "
                             "(exact, the default); approximate: on plug-ins earlier jobs used, "
                             "put back to their opening state (faster, not exact); cold: a "
                             "plug-in worker started per job")
    parser.add_argument("--no-reuse", dest="reuse", action="store_const", const="cold",
                        help="the same as --reuse cold")
    tls = parser.add_argument_group("TLS (for a tls:// scheduler; see orvane-vst2-certs)")
    tls.add_argument("--tls-ca", metavar="PEM", help="the cluster's CA certificate")
    tls.add_argument("--tls-cert", metavar="PEM", help="this client's certificate")
    tls.add_argument("--tls-key", metavar="PEM", help="this client's private key")
    parser.add_argument("--connect-timeout", metavar="S", type=float, default=30.0,
                        help="how long to try to reach the scheduler (30)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    given = [args.tls_ca, args.tls_cert, args.tls_key]
    if any(given) and not all(given):
        parser.error("--tls-ca, --tls-cert and --tls-key go together")
    if any(given) and not args.scheduler:
        parser.error("--tls-ca, --tls-cert and --tls-key need --scheduler")
    return args


def security(ca: str, cert: str, key: str):
    """Dask's TLS security for a client or worker of a cluster whose CA is ``ca``: it shows
    ``cert`` and ``key`` and accepts only peers with certificates of that CA."""
    from distributed.security import Security
    for path in (ca, cert, key):
        if not Path(path).is_file():
            raise SetupError(f"TLS file not found: {path}")
    return Security(tls_ca_file=ca, tls_client_cert=cert, tls_client_key=key,
                    require_encryption=True)


def _connect(args: argparse.Namespace) -> Client:
    options: dict = {"timeout": args.connect_timeout}
    if args.tls_ca:
        options["security"] = security(args.tls_ca, args.tls_cert, args.tls_key)
    elif args.scheduler.startswith("tls://"):
        from distributed.security import Security
        if not Security().tls_ca_file:  # nor from Dask's configuration
            raise SetupError(f"the scheduler {args.scheduler} takes TLS: give --tls-ca, "
                             "--tls-cert and --tls-key (see orvane-vst2-certs)")
    try:
        return Client(args.scheduler, **options)
    except (OSError, TimeoutError, ValueError) as error:
        # Dask's text names the address and what failed; its traceback says nothing more.
        raise SetupError(f"cannot reach the scheduler {args.scheduler}: "
                         f"{str(error).splitlines()[0] if str(error) else type(error).__name__}"
                         ) from None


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
    the jobs file or the set-up is unusable (one line on standard error)."""
    args = _arguments(argv)
    try:
        jobs = read_jobs(args.jobs)
        check_outputs(jobs)
    except (OSError, ValueError) as error:
        print(f"orvane-vst2-batch: {error}", file=sys.stderr)
        return 2
    from tqdm import tqdm

    start = time.monotonic()
    try:
        with ExitStack() as stack:
            client = stack.enter_context(_connect(args)) if args.scheduler else None
            bar = stack.enter_context(tqdm(total=len(jobs), unit="job", disable=args.quiet,
                                           file=sys.stderr))
            results = render_many(jobs, client, args.local, reuse=args.reuse,
                                  progress=lambda done, total, result: bar.update(1))
    except SetupError as error:
        print(f"orvane-vst2-batch: {str(error).splitlines()[0]}", file=sys.stderr)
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
