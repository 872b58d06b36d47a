"""Chain: plug-ins in series, each in its own worker, with the blocks pipelined across them."""

from __future__ import annotations

import math
import queue
import threading
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from ._plugin import Plugin, as_audio

__all__ = ["Chain"]

# Frames handed from one plug-in to the next at a time, at least: long enough that each hand-
# over costs little against the blocks, short enough that the pipeline fills at once.
_CHUNK_FRAMES = 4096


class Chain:
    """Plug-ins in series: the output of each is the input of the next.

        with Plugin("eq.dll") as eq, Plugin("comp.dll") as comp, Plugin("verb.dll") as verb:
            chain = orvane_vst2.Chain([eq, comp, verb])
            out = chain(audio)                  # or chain.process(block)

    Each plug-in runs in its own worker, and while one works on a stretch of audio the one
    before it works on the next, so a chain takes about as long as its slowest plug-in. The
    output equals running the whole input through each plug-in in turn with
    :meth:`Plugin.process`. The plug-ins must share a sample rate, and each one's outputs
    must match the next one's inputs; the first may be an instrument (``chain(midi,
    duration=4.0)``). Latency is not compensated: :attr:`latency` says how late the output
    comes. The Chain does not own the plug-ins: close them yourself.
    """

    def __init__(self, plugins: Sequence[Plugin]) -> None:
        self.plugins: List[Plugin] = list(plugins)
        if not self.plugins:
            raise ValueError("a chain needs at least one plug-in")
        for before, after in zip(self.plugins, self.plugins[1:]):
            if before.outputs != after.inputs:
                raise ValueError(f"{before.path} has {before.outputs} outputs and "
                                 f"{after.path} {after.inputs} inputs")
            if before.sample_rate != after.sample_rate:
                raise ValueError(f"{before.path} runs at {before.sample_rate:g} Hz and "
                                 f"{after.path} at {after.sample_rate:g} Hz")
        sizes = [p.block_size for p in self.plugins]
        common = math.lcm(*sizes)
        # A multiple of every block size, so that each plug-in sees the block boundaries a
        # whole-array process() gives it.
        self._chunk = common * max(1, -(-_CHUNK_FRAMES // common))

    @property
    def inputs(self) -> int:
        return self.plugins[0].inputs

    @property
    def outputs(self) -> int:
        return self.plugins[-1].outputs

    @property
    def latency(self) -> int:
        """Frames the output comes late by: the plug-ins' latencies as last reported, summed."""
        return sum(p.latency for p in self.plugins)

    @property
    def sample_rate(self) -> float:
        return self.plugins[0].sample_rate

    def reset(self) -> None:
        """Gives every plug-in a fresh instance with its parameters and state."""
        for plugin in self.plugins:
            plugin.reset()

    def __call__(self, audio: Any = None, *, midi: Any = None,
                 duration: Optional[float] = None, reset: bool = True) -> np.ndarray:
        """The whole input through the chain: audio as :meth:`Plugin.__call__` takes it
        (the output in the same layout), or MIDI and ``duration`` (seconds) for an
        instrument first. With ``reset`` every plug-in that has run starts fresh first."""
        if reset:
            for plugin in self.plugins:
                if plugin._dirty:
                    plugin.reset()
        if audio is not None and midi is None and not isinstance(audio, np.ndarray) and \
                self.inputs == 0:
            audio, midi = None, audio
        transposed = False
        if audio is None:
            if duration is None:
                raise ValueError("an instrument's chain needs duration= (seconds)")
            block = np.zeros((0, round(float(duration) * self.sample_rate)), np.float32)
        else:
            block, transposed = as_audio(audio)
        out = self.process(block, midi=() if midi is None else midi)
        return out.T if transposed else out

    def process(self, block: np.ndarray, *, midi: Any = ()) -> np.ndarray:
        """Runs float32 (inputs, frames) through every plug-in and returns (outputs,
        frames); ``midi`` (the forms of :meth:`Plugin.process`) goes to the first."""
        block = np.asarray(block)
        if block.ndim != 2 or block.shape[0] != self.inputs:
            raise ValueError(f"the chain takes ({self.inputs}, frames) audio")
        frames = block.shape[1]
        events = self.plugins[0].midi_frames(midi, frames) if frames else []
        if block.dtype.kind != "f" or not np.isfinite(block).all():
            block, _ = as_audio(block)  # scales integers; refuses a NaN before anything runs
        out = np.zeros((self.outputs, frames), np.float32)
        if frames == 0:
            return out
        stages = _Pipeline(self.plugins, out)
        for start in range(0, frames, self._chunk):
            end = min(frames, start + self._chunk)
            chunk_midi = [(f - start, s, a, b) for f, s, a, b in events if start <= f < end]
            if not stages.feed(start, block[:, start:end], chunk_midi):
                break
        stages.finish()
        return out


class _Pipeline:
    """One thread per plug-in, queues between them; the first failure stops the rest and is
    raised by finish()."""

    def __init__(self, plugins: Sequence[Plugin], out: np.ndarray) -> None:
        self._plugins = plugins
        self._out = out
        self._queues: List["queue.Queue"] = [queue.Queue(maxsize=2) for _ in plugins]
        self._failure: Optional[BaseException] = None
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._stage, args=(k,), daemon=True,
                                          name=f"orvane-chain-{k}") for k in range(len(plugins))]
        for thread in self._threads:
            thread.start()

    def feed(self, start: int, audio: np.ndarray, midi: list) -> bool:
        self._queues[0].put((start, audio, midi))
        return self._failure is None

    def finish(self) -> None:
        self._queues[0].put(None)
        for thread in self._threads:
            thread.join()
        if self._failure is not None:
            raise self._failure

    def _stage(self, k: int) -> None:
        plugin, inbox = self._plugins[k], self._queues[k]
        last = k + 1 == len(self._plugins)
        while True:
            item = inbox.get()
            if item is None:
                break
            if self._failure is not None:
                continue  # drain, so that the stage before never blocks
            start, audio, midi = item
            try:
                result = plugin.process(audio, midi=_as_events(midi))
            except BaseException as error:  # raised again in the calling thread
                with self._lock:
                    self._failure = self._failure or error
                continue
            if last:
                self._out[:, start:start + result.shape[1]] = result
            else:
                self._queues[k + 1].put((start, result, []))
        if not last:
            self._queues[k + 1].put(None)


def _as_events(midi: list) -> Union[list, tuple]:
    return [(frame, [status, data1, data2]) for frame, status, data1, data2 in midi]
