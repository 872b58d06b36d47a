"""Render jobs and the pool of open plug-ins that runs them, without Dask: batch.py spreads
them over a cluster, and each of its workers runs them here."""

from __future__ import annotations

import hashlib
import math
import os
import threading
import time
from collections import OrderedDict, deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass, field, fields
from pathlib import Path
from typing import Any, Deque, Dict, List, Mapping, Optional, Tuple, Union

import json
import numpy as np

from . import _native
from ._plugin import Plugin, check_output_numbers, render_arguments
from ._server import ServerSession, own_servers_by_default
from .errors import PluginCrashed, RenderError, WorkerError

__all__ = ["Job", "Result", "PluginPool", "run_job", "REUSE_MODES"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class Job:
    """One render from files to a file, by the rules of ``Plugin.render``.

    plugin: the plug-in DLL. input: an audio file, or None (instruments). output: the file to
    write (type from its extension). parameters: fixed normalised values by index or name.
    state: a state document (a dict, or the path of a JSON file holding one) loaded before the
    render. midi: a Standard MIDI File or a list of (time, message bytes). automation: an
    automation document or its path. sample_rate: the plug-in's rate (default the input's,
    else 48000). program: a program selected before the state loads (index or name).
    sidechain: a file of more inputs. The rest are the options of ``Plugin.render``
    (``tempo``, ``time_signature``, ``outputs``, ...).
    """

    plugin: str
    input: Optional[str] = None
    output: Optional[str] = None
    parameters: Optional[Dict[Union[int, str], float]] = None
    state: Union[None, Dict[str, Any], str] = None
    midi: Union[None, str, List[Any]] = None
    automation: Union[None, str, Dict[str, Any]] = None
    tail: Union[None, float, str] = None
    length: Union[None, float, str] = None
    sample_rate: Optional[int] = None
    block_size: int = 512
    output_format: Optional[str] = None
    output_rate: Optional[int] = None
    mix: bool = False
    midi_time: str = "seconds"
    automation_time: str = "seconds"
    program: Union[None, int, str] = None
    tempo: Optional[float] = None
    time_signature: Union[None, str, Tuple[int, int]] = None
    sidechain: Optional[str] = None
    outputs: Optional[List[int]] = None
    dither: bool = False
    learn_latency: bool = False

    def __post_init__(self) -> None:
        if not self.output:
            raise ValueError("a job needs an output file")
        for name in ("plugin", "input", "output", "sidechain"):
            value = getattr(self, name)
            if value is not None:
                setattr(self, name, os.fspath(value))

    def task(self) -> _native.RenderTask:
        """Loads the sources: fails here on a bad input, MIDI or automation, before any
        plug-in opens."""
        arguments = render_arguments(
            midi=self.midi, automation=self.automation, tail=self.tail, length=self.length,
            parameters=self.parameters, midi_time=self.midi_time,
            automation_time=self.automation_time, mix=self.mix, output=self.output,
            output_format=self.output_format, output_rate=self.output_rate, tempo=self.tempo,
            time_signature=self.time_signature, sidechain=self.sidechain, outputs=self.outputs,
            dither=self.dither, learn_latency=self.learn_latency)
        return _native.RenderTask(input=self.input, sample_rate=self.sample_rate,
                                  block_size=int(self.block_size), **arguments)

    def state_document(self) -> Optional[Dict[str, Any]]:
        if self.state is None or isinstance(self.state, dict):
            return self.state
        try:
            return json.loads(Path(self.state).read_text())
        except (OSError, ValueError) as error:
            raise RenderError(f"state {self.state}: {error}") from None

    @classmethod
    def names(cls) -> List[str]:
        return [f.name for f in fields(cls)]


@dataclass
class Result:
    """What became of one job. ``error`` is None on success, else the failure's text: the
    worker's own for a refusal, such as a plug-in it could not load."""

    index: int
    output: Optional[str] = None  #: the file written; None when the job failed
    duration: float = 0.0  #: seconds of audio rendered
    peak: float = 0.0  #: the largest absolute sample rendered
    error: Optional[str] = None
    #: runs of the job: 2 when its plug-in's worker failed and it was tried again, and one
    #: more for each time the Dask worker running it was lost and the job ran again elsewhere
    attempts: int = 0
    seconds: float = 0.0  #: wall time of the job on its worker
    #: ran on a plug-in instance an earlier job had used (reuse="approximate"): not exact
    reused: bool = False
    #: "warm" a fresh instance opened ahead of need, "started" a fresh one opened for the job,
    #: "reused" one an earlier job used; "" when none was opened
    instance: str = ""
    worker: str = ""  #: the Dask worker that ran it

    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def exact(self) -> bool:
        """Whether the output is that of a fresh instance, sample for sample."""
        return self.ok and self.instance != "reused"

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


def worker_error_text(error: WorkerError) -> str:
    """The worker's own text when it refused; the whole account otherwise."""
    return error.message if error.kind == "refused" else str(error)


_HASHES: Dict[Tuple[str, int, int], str] = {}
_HASHES_LOCK = threading.Lock()


def dll_hash(path: str) -> str:
    """SHA-256 of a file, remembered while its size and modification time stay."""
    real = os.path.realpath(path)
    stat = os.stat(real)
    key = (real, stat.st_size, stat.st_mtime_ns)
    with _HASHES_LOCK:
        if key in _HASHES:
            return _HASHES[key]
    digest = hashlib.sha256()
    with open(real, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    with _HASHES_LOCK:
        _HASHES[key] = digest.hexdigest()
    return _HASHES[key]


PoolKey = Tuple[str, int, int]  # (DLL SHA-256, sample rate, block size)

#: How a job gets its plug-in: "fresh" (default) a newly opened instance, taken from the
#: instances the pool opened ahead of need when one is ready; "approximate" an instance an
#: earlier job used, put back to its opening state (fast, not exact); "cold" an instance
#: started for the job alone, with nothing opened ahead.
REUSE_MODES = ("fresh", "approximate", "cold")


def reuse_mode(reuse: Union[bool, str]) -> str:
    """The mode for a ``reuse`` argument: True is "fresh", False is "cold"."""
    if reuse is True:
        return "fresh"
    if reuse is False:
        return "cold"
    if reuse not in REUSE_MODES:
        raise ValueError(f"reuse is one of {', '.join(REUSE_MODES)}, not {reuse!r}")
    return reuse


@dataclass
class _Entry:
    key: PoolKey
    plugin: Plugin
    #: the state right after opening, taken before the first job that may be reused after
    baseline: Optional[Dict[str, Any]] = None
    used: bool = False
    warm: bool = False  # opened ahead of need


class _Timing:
    """Smoothed seconds of an open and of a job, per key: how many opens must run ahead so
    that the next job finds its instance ready (see PluginPool._targets)."""

    def __init__(self) -> None:
        self.open = 0.0
        self.job = 0.0

    @staticmethod
    def _mix(old: float, new: float) -> float:
        return new if old == 0 else 0.7 * old + 0.3 * new

    def opened(self, seconds: float) -> None:
        self.open = self._mix(self.open, seconds)

    def ran(self, seconds: float) -> None:
        self.job = self._mix(self.job, max(seconds, 1e-3))


class PluginPool:
    """The plug-ins of one process's jobs, keyed by (DLL SHA-256, sample rate, block size).

    By default every job gets a newly opened instance, so that its output equals a render
    through a fresh plug-in sample for sample. The pool keeps that from costing a worker
    start per job: while a job renders, instances for the next jobs are started and opened
    in the background, as many per key as the recent jobs' mix of keys and the measured open
    and job times call for, ``capacity`` at most in all. A used instance is closed (in the
    background too), never handed out again.

    With ``reuse="approximate"`` a used instance is taken again: its state after the open is
    loaded again and ``settle_blocks`` blocks of silence run through it. That is faster still,
    but not exact: a plug-in's memory (reverb tails, smoothing, a state load that re-sets
    filters) carries over. At most ``capacity`` used instances are kept, the least recently
    used closed first. Thread-safe.

    With ``own_server`` (default on Linux, unless $ORVANE_VST2_OWN_SERVER is 0) the pool's
    workers run in a :class:`ServerSession` of its own, held until :meth:`close`: pools in
    different processes then start their workers through different Wine servers instead of
    queueing at the main prefix's one (``server`` is that session, None without).
    """

    def __init__(self, capacity: int = 8, settle_blocks: int = 1,
                 own_server: Optional[bool] = None, **plugin_options: Any) -> None:
        self.capacity = capacity
        self.settle_blocks = settle_blocks
        self.server: Optional[ServerSession] = None
        if own_server is None:
            own_server = own_servers_by_default()
        if own_server and not plugin_options.get("editor") and "server" not in plugin_options:
            try:
                self.server = ServerSession(worker=plugin_options.get("worker"),
                                            launcher=plugin_options.get("launcher"))
            except WorkerError:
                pass  # no worker or loader: each job's open says so
            else:
                plugin_options = dict(plugin_options, server=self.server)
        self.plugin_options = plugin_options
        self._idle: "OrderedDict[int, _Entry]" = OrderedDict()  # used, for "approximate"
        self._warm: Dict[PoolKey, List[_Entry]] = {}  # fresh, opened ahead
        self._opening: Dict[PoolKey, int] = {}
        self._paths: Dict[PoolKey, str] = {}
        self._timing: Dict[PoolKey, _Timing] = {}
        self._broken: set = set()  # keys whose last open failed: none are opened ahead
        self._recent: Deque[PoolKey] = deque(maxlen=64)
        self._lock = threading.Condition()
        self._openers = ThreadPoolExecutor(max(1, capacity), "orvane-open")
        self._closer = ThreadPoolExecutor(1, "orvane-close")
        self._closed = False
        self.opened = 0  # plug-in workers started, for reports

    # -- taking and giving back -----------------------------------------------------------

    def acquire(self, key: PoolKey, path: str, fresh: bool = False,
                reuse: Union[bool, str] = "fresh") -> _Entry:
        """An instance for ``key``: by ``reuse`` (see the class), or a newly started one when
        ``fresh``. Raises WorkerError when the open fails."""
        mode = "cold" if fresh else reuse_mode(reuse)
        with self._lock:
            self._paths[key] = path
            self._recent.append(key)
        entry = None
        if mode == "approximate":
            entry = self._take_used(key)
            if entry is not None:
                self._reset(entry)
        if entry is None and mode != "cold":
            entry = self._take_warm(key)
        if entry is None:
            entry = self._open(key, path)
        if mode == "approximate" and entry.baseline is None:
            try:
                entry.baseline = entry.plugin.save_state()
            except BaseException:
                self.discard(entry)
                raise
        if mode == "fresh":
            self._replenish()
        return entry

    def release(self, entry: _Entry, reuse: Union[bool, str] = "fresh",
                seconds: Optional[float] = None) -> None:
        """Gives back an instance after a job (that took ``seconds``): kept for the next
        job with ``reuse="approximate"`` when it is still usable, closed otherwise."""
        if seconds is not None:
            with self._lock:
                self._timing.setdefault(entry.key, _Timing()).ran(seconds)
        entry.used = True
        if reuse_mode(reuse) != "approximate" or not entry.plugin.alive or self.capacity <= 0:
            self._discard_later(entry)
            return
        evicted = []
        with self._lock:
            self._idle[id(entry)] = entry
            while len(self._idle) > self.capacity:
                evicted.append(self._idle.popitem(last=False)[1])
        for old in evicted:
            self.discard(old)

    @staticmethod
    def discard(entry: _Entry) -> None:
        try:
            entry.plugin.close()
        except WorkerError:
            pass  # it had failed already; the failure was reported where it happened

    def close(self) -> None:
        """Closes every instance, and waits for the opens and closes under way."""
        with self._lock:
            self._closed = True
            entries = list(self._idle.values()) + [e for es in self._warm.values() for e in es]
            self._idle.clear()
            self._warm.clear()
            self._lock.notify_all()
        self._openers.shutdown(wait=True, cancel_futures=True)
        self._closer.shutdown(wait=True)
        for entry in entries + self._drain_warm():
            self.discard(entry)
        if self.server is not None:
            self.server.close()

    def __len__(self) -> int:
        """Instances kept: used ones, and fresh ones opened ahead."""
        with self._lock:
            return len(self._idle) + sum(len(es) for es in self._warm.values())

    def warm(self, key: PoolKey) -> int:
        """Fresh instances of ``key`` ready now."""
        with self._lock:
            return len(self._warm.get(key, ()))

    # -- inside ---------------------------------------------------------------------------

    def _open(self, key: PoolKey, path: str, warm: bool = False) -> _Entry:
        start = time.monotonic()
        try:
            plugin = Plugin(path, key[1], key[2], **self.plugin_options)
        except WorkerError:
            with self._lock:
                self._broken.add(key)
            raise
        entry = _Entry(key, plugin, warm=warm)
        with self._lock:
            self.opened += 1
            self._broken.discard(key)
            self._timing.setdefault(key, _Timing()).opened(time.monotonic() - start)
        return entry

    def _take_used(self, key: PoolKey) -> Optional[_Entry]:
        while True:
            with self._lock:
                found = next((k for k, e in reversed(self._idle.items()) if e.key == key), None)
                if found is None:
                    return None
                entry = self._idle.pop(found)
            if entry.plugin.alive:
                return entry
            self.discard(entry)  # ended while idle: try the next one

    def _take_warm(self, key: PoolKey) -> Optional[_Entry]:
        """A ready fresh instance, waiting for one whose open is under way (it started
        earlier, so it is ready sooner than a new open would be)."""
        while True:
            with self._lock:
                while not self._warm.get(key) and self._opening.get(key, 0) > 0:
                    self._lock.wait()
                if not self._warm.get(key):
                    return None
                entry = self._warm[key].pop(0)
            if entry.plugin.alive:
                return entry
            self.discard(entry)

    def _targets(self) -> Dict[PoolKey, int]:
        """Fresh instances wanted per key: for each key among the recent jobs (the most
        frequent first) one, then as many as the jobs of that key that arrive while one of its
        opens runs, plus one for a run of them; ``capacity`` in all."""
        counts: Dict[PoolKey, int] = {}
        for key in self._recent:
            if key not in self._broken:
                counts[key] = counts.get(key, 0) + 1
        total = sum(counts.values())
        timings = {key: self._timing.get(key, _Timing()) for key in counts}
        timed = [(t.job, counts[k]) for k, t in timings.items() if t.job > 0]
        job = sum(s * n for s, n in timed) / sum(n for _, n in timed) if timed else 0.0
        ranked = sorted(counts, key=lambda k: -counts[k])[:max(0, self.capacity)]
        targets = {key: 1 for key in ranked}
        budget = self.capacity - len(targets)
        for key in ranked:
            if budget <= 0 or job == 0 or timings[key].open == 0:
                continue
            arriving = timings[key].open / job * counts[key] / total
            extra = min(budget, math.ceil(arriving))
            targets[key] += extra
            budget -= extra
        return targets

    def _replenish(self) -> None:
        surplus = []
        with self._lock:
            if self._closed:
                return
            targets = self._targets()
            for key, want in targets.items():
                for _ in range(want - len(self._warm.get(key, ())) - self._opening.get(key, 0)):
                    self._opening[key] = self._opening.get(key, 0) + 1
                    self._openers.submit(self._open_ahead, key, self._paths[key])
            for key, entries in self._warm.items():
                while len(entries) > targets.get(key, 0):
                    surplus.append(entries.pop())
        for entry in surplus:
            self._discard_later(entry)

    def _open_ahead(self, key: PoolKey, path: str) -> None:
        try:
            entry = self._open(key, path, warm=True)
        except Exception:  # the job that needs it opens one itself and reports the failure
            entry = None
        with self._lock:
            self._opening[key] -= 1
            if entry is not None and not self._closed:
                self._warm.setdefault(key, []).append(entry)
                entry = None
            self._lock.notify_all()
        if entry is not None:
            self.discard(entry)

    def _drain_warm(self) -> List[_Entry]:
        with self._lock:
            entries = [e for es in self._warm.values() for e in es]
            self._warm.clear()
        return entries

    def _discard_later(self, entry: _Entry) -> None:
        try:
            self._closer.submit(self.discard, entry)
        except RuntimeError:  # the pool is closing
            self.discard(entry)

    def _reset(self, entry: _Entry) -> None:
        plugin = entry.plugin
        plugin.load_state(entry.baseline)
        silence = np.zeros((plugin.inputs, plugin.block_size), dtype=np.float32)
        out = np.empty((plugin.outputs, plugin.block_size), dtype=np.float32)
        for _ in range(self.settle_blocks):
            plugin.process(silence, out)


def run_job(job: Job, pool: PluginPool, index: int = 0,
            reuse: Union[bool, str] = "fresh") -> Result:
    """Runs one job on a plug-in from ``pool`` (``reuse``: see PluginPool). A failure of the
    plug-in's worker (a crash, a timeout, an end) is retried once on a newly started one; a
    failure that a retry cannot change is not: the job's own files and parameters, or a
    plug-in the worker refuses to open. Never raises for a failed job: the Result carries
    the error."""
    start = time.monotonic()
    result = Result(index)
    mode = reuse_mode(reuse)
    try:
        task = job.task()
        key = (dll_hash(job.plugin), task.plugin_rate, task.block_size)
        state = job.state_document()
        if job.output:
            Path(job.output).parent.mkdir(parents=True, exist_ok=True)
    except (RenderError, ValueError, OSError) as error:
        result.error = str(error)
    else:
        _attempt_twice(job, pool, key, task, state, mode, result)
    result.seconds = time.monotonic() - start
    return result


def _final(error: WorkerError) -> bool:
    """Whether a retry would meet the same failure: the worker refused to open the plug-in
    (not a file it can load, a layout it cannot host) without the plug-in crashing."""
    return error.kind == "refused" and error.operation == "open" and \
        not isinstance(error, PluginCrashed)


def _attempt_twice(job, pool, key, task, state, mode, result) -> None:
    for fresh in (mode == "cold", True):
        result.attempts += 1
        entry = None
        try:
            entry = pool.acquire(key, job.plugin, fresh=fresh, reuse=mode)
            result.reused = entry.used
            result.instance = "reused" if entry.used else "warm" if entry.warm else "started"
            check_output_numbers(job.outputs, entry.plugin.outputs)
            if job.program is not None:
                entry.plugin.program = job.program
            if state is not None:
                entry.plugin.load_state(state)
            began = time.monotonic()
            info = task.run(entry.plugin._native, False)
        except WorkerError as error:
            if entry is not None:
                pool.discard(entry)
            result.error = worker_error_text(error)
            if _final(error):
                return
            continue
        except (RenderError, ValueError, KeyError) as error:
            if entry is not None:
                pool.release(entry, mode)
            result.error = error.args[0] if isinstance(error, KeyError) else str(error)
            return
        pool.release(entry, mode, time.monotonic() - began)
        result.error = None
        result.output = job.output
        result.duration = info["duration"]
        result.peak = info["peak"]
        return
