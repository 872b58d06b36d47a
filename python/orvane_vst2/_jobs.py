"""Render jobs and the pool of open plug-ins that runs them, without Dask: batch.py spreads
them over a cluster, and each of its workers runs them here."""

from __future__ import annotations

import hashlib
import os
import threading
import time
from collections import OrderedDict
from dataclasses import asdict, dataclass, field, fields
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

import json
import numpy as np

from . import _native
from ._plugin import Plugin, render_arguments
from .errors import RenderError, WorkerError

__all__ = ["Job", "Result", "PluginPool", "run_job"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class Job:
    """One render from files to a file, by the rules of ``Plugin.render``.

    plugin: the plug-in DLL. input: an audio file, or None (instruments). output: the file to
    write (type from its extension). parameters: fixed normalised values by index or name.
    state: a state document (a dict, or the path of a JSON file holding one) loaded before the
    render. midi: a Standard MIDI File or a list of (time, message bytes). automation: an
    automation document or its path. sample_rate: the plug-in's rate (default the input's,
    else 48000). The rest are the options of ``Plugin.render``.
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

    def __post_init__(self) -> None:
        if not self.output:
            raise ValueError("a job needs an output file")
        for name in ("plugin", "input", "output"):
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
            output_format=self.output_format, output_rate=self.output_rate)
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
    attempts: int = 0  #: plug-in workers tried: 2 when the first failed and it was retried
    seconds: float = 0.0  #: wall time of the job on its worker
    reused: bool = False  #: ran on a plug-in worker that an earlier job had opened
    worker: str = ""  #: the Dask worker that ran it

    @property
    def ok(self) -> bool:
        return self.error is None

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


@dataclass
class _Entry:
    key: PoolKey
    plugin: Plugin
    baseline: Dict[str, Any] = field(default_factory=dict)  # the state right after opening
    used: bool = False


class PluginPool:
    """Open plug-ins kept between jobs, keyed by (DLL SHA-256, sample rate, block size), so
    that a batch of short renders does not start a worker (and Wine) per job.

    A plug-in taken again is first put back as it was when it opened: its state after the open
    is loaded again and ``settle_blocks`` blocks of silence run through it (output discarded),
    so that smoothing and short internal memory settle at those values. Effects with longer
    memory (reverb tails, delay lines) need more settle blocks, or ``reuse=False``.
    At most ``capacity`` idle plug-ins are kept; the least recently used is closed first.
    Thread-safe.
    """

    def __init__(self, capacity: int = 4, settle_blocks: int = 1, **plugin_options: Any) -> None:
        self.capacity = capacity
        self.settle_blocks = settle_blocks
        self.plugin_options = plugin_options
        self._idle: "OrderedDict[int, _Entry]" = OrderedDict()
        self._lock = threading.Lock()
        self.opened = 0  # plug-in workers started, for reports

    def acquire(self, key: PoolKey, path: str, fresh: bool = False) -> _Entry:
        """An idle plug-in for ``key`` put back to its opening state, or a newly opened one
        (always when ``fresh``). Raises WorkerError when the open fails."""
        entry = None if fresh else self._take(key)
        if entry is not None:
            self._reset(entry)
            return entry
        plugin = Plugin(path, key[1], key[2], **self.plugin_options)
        self.opened += 1
        try:
            return _Entry(key, plugin, plugin.save_state())
        except BaseException:
            self.discard(_Entry(key, plugin))
            raise

    def release(self, entry: _Entry) -> None:
        """Returns a plug-in that is still usable to the pool; closes it otherwise."""
        if not entry.plugin.alive or self.capacity <= 0:
            self.discard(entry)
            return
        entry.used = True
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
        with self._lock:
            entries = list(self._idle.values())
            self._idle.clear()
        for entry in entries:
            self.discard(entry)

    def __len__(self) -> int:
        return len(self._idle)

    def _take(self, key: PoolKey) -> Optional[_Entry]:
        while True:
            with self._lock:
                found = next((k for k, e in reversed(self._idle.items()) if e.key == key), None)
                if found is None:
                    return None
                entry = self._idle.pop(found)
            if entry.plugin.alive:
                return entry
            self.discard(entry)  # ended while idle: try the next one

    def _reset(self, entry: _Entry) -> None:
        plugin = entry.plugin
        plugin.load_state(entry.baseline)
        silence = np.zeros((plugin.inputs, plugin.block_size), dtype=np.float32)
        out = np.empty((plugin.outputs, plugin.block_size), dtype=np.float32)
        for _ in range(self.settle_blocks):
            plugin.process(silence, out)


def run_job(job: Job, pool: PluginPool, index: int = 0, reuse: bool = True) -> Result:
    """Runs one job on a plug-in from ``pool``. A failure of the plug-in's worker is retried
    once on a newly started one; a failure of the job itself (its files, its parameters) is
    not. Never raises for a failed job: the Result carries the error."""
    start = time.monotonic()
    result = Result(index)
    try:
        task = job.task()
        key = (dll_hash(job.plugin), task.plugin_rate, task.block_size)
        state = job.state_document()
    except (RenderError, ValueError, OSError) as error:
        result.error = str(error)
    else:
        _attempt_twice(job, pool, key, task, state, reuse, result)
    result.seconds = time.monotonic() - start
    return result


def _attempt_twice(job, pool, key, task, state, reuse, result) -> None:
    for fresh in (not reuse, True):
        result.attempts += 1
        entry = None
        try:
            entry = pool.acquire(key, job.plugin, fresh=fresh)
            result.reused = entry.used
            if state is not None:
                entry.plugin.load_state(state)
            info = task.run(entry.plugin._native, False)
        except WorkerError as error:
            if entry is not None:
                pool.discard(entry)
            result.error = worker_error_text(error)
            continue
        except (RenderError, ValueError) as error:
            _give_back(pool, entry, reuse)
            result.error = str(error)
            return
        _give_back(pool, entry, reuse)
        result.error = None
        result.output = job.output
        result.duration = info["duration"]
        result.peak = info["peak"]
        return


def _give_back(pool: PluginPool, entry: Optional[_Entry], reuse: bool) -> None:
    if entry is None:
        return
    if reuse:
        pool.release(entry)
    else:
        pool.discard(entry)
