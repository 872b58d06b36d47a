"""Plugin: one VST 2 plug-in in a worker process of its own."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native

__all__ = ["Plugin", "Parameter", "Parameters", "packaged_worker"]

PathLike = Union[str, "os.PathLike[str]"]
#: A MIDI message: its bytes (status first), as bytes or a sequence of ints.
MidiBytes = Union[bytes, bytearray, Sequence[int]]
#: A parameter named by its index or by its exact name.
ParameterKey = Union[int, str]

_WORKER_NAME = "orvane-vst2-worker.exe"


def packaged_worker() -> str:
    """The worker executable installed with this package, or "" when it has none."""
    path = Path(__file__).resolve().parent / "worker" / _WORKER_NAME
    return str(path) if path.is_file() else ""


@dataclass(frozen=True)
class Parameter:
    """One parameter as the plug-in reports it."""

    index: int
    name: str
    value: float  #: normalised, 0 to 1
    display: str  #: the plug-in's text for the value
    units: str


def _parameter(row: Tuple[int, str, float, str, str]) -> Parameter:
    return Parameter(*row)


def _message(data: MidiBytes) -> Tuple[int, int, int]:
    values = list(data)
    if not 1 <= len(values) <= 3:
        raise ValueError(f"a MIDI message has 1 to 3 bytes, not {len(values)}")
    values += [0] * (3 - len(values))
    return values[0], values[1], values[2]


def _duration(value: Union[None, float, str]) -> Optional[str]:
    """Seconds as a number, or the render rules' text ("2.5s", "96000samples")."""
    if value is None or isinstance(value, str):
        return value
    return repr(float(value))


def _settings(parameters: Optional[Mapping[ParameterKey, float]]) -> list:
    return [f"{key}={float(value)!r}" for key, value in (parameters or {}).items()]


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, os.PathLike))


class Parameters(Sequence[Parameter]):
    """The plug-in's parameters, read from the worker on each access.

    ``params[0]`` and ``params["Gain"]`` return a :class:`Parameter`;
    ``params["Gain"] = 0.5`` sets a normalised value; ``list(params)`` reads all at once.
    A name must match exactly one parameter.
    """

    def __init__(self, plugin: Plugin) -> None:
        self._plugin = plugin

    def __len__(self) -> int:
        return len(self._plugin._names)

    def __getitem__(self, key):  # type: ignore[override]
        rows = self._plugin._native.parameters()
        if isinstance(key, slice):
            return [_parameter(row) for row in rows[key]]
        return _parameter(rows[self.index(key)])

    def __setitem__(self, key: ParameterKey, value: float) -> None:
        self.set(key, value)

    def __iter__(self) -> Iterator[Parameter]:
        return iter([_parameter(row) for row in self._plugin._native.parameters()])

    def set(self, key: ParameterKey, value: float) -> float:
        """Sets a parameter and returns the value the plug-in then reports."""
        return self._plugin._native.set_parameter(self.index(key), float(value))

    def index(self, key: ParameterKey) -> int:  # type: ignore[override]
        """The index of a parameter given by index or by name."""
        names = self._plugin._names
        if isinstance(key, str):
            found = [i for i, name in enumerate(names) if name == key]
            if len(found) != 1:
                raise KeyError(f"{len(found)} parameters are named {key!r}")
            return found[0]
        index = int(key)
        if not 0 <= index < len(names):
            raise IndexError(f"no parameter {index} among {len(names)}")
        return index

    @property
    def names(self) -> list:
        return list(self._plugin._names)

    def __repr__(self) -> str:
        return f"<Parameters of {self._plugin.path}: {', '.join(self._plugin._names)}>"


class Plugin:
    """A 64-bit Windows VST 2 plug-in, run in a worker process of its own (through Wine).

    Use it as a context manager, or call :meth:`close`::

        with orvane_vst2.Plugin("gain.dll", sample_rate=48000) as plugin:
            plugin.parameters["Gain"] = 0.6
            out = plugin.process(block)          # float32 (channels, frames)
            song = plugin.render(None, midi="song.mid")

    The worker executable comes from ``worker`` or $ORVANE_VST2_WORKER, else the one installed
    with this package; the launcher (the Wine loader) from ``launcher`` or $ORVANE_VST2_LAUNCHER,
    else wine64; the Wine prefix from $ORVANE_WINEPREFIX, else $WINEPREFIX, else ~/.wine.

    Calls release the GIL while they wait for the worker, so threads that drive different
    plug-ins run in parallel; one Plugin used from several threads serves them in turn.
    Failures raise :class:`~orvane_vst2.WorkerError` (or its subclasses). A request the worker
    refuses (a state of another plug-in, say) leaves the plug-in as it was and usable; after a
    crash, a timeout or the worker's end the plug-in must be opened again.
    """

    def __init__(
        self,
        path: PathLike,
        sample_rate: float = 48000,
        block_size: int = 512,
        *,
        worker: Optional[PathLike] = None,
        launcher: Optional[str] = None,
        timeout: float = 20.0,
        open_timeout: float = 120.0,
    ) -> None:
        """Starts the worker and opens the plug-in at ``path``.

        ``block_size`` is the largest block the plug-in gets; ``timeout`` bounds each request
        after the open, ``open_timeout`` the open (a first Wine start in a new prefix takes
        several seconds).
        """
        self._path = os.fspath(path)
        self._native = _native.Plugin(
            self._path,
            float(sample_rate),
            int(block_size),
            worker=None if worker is None else os.fspath(worker),
            launcher=launcher,
            packaged_worker=packaged_worker(),
            open_timeout=float(open_timeout),
            timeout=float(timeout),
        )
        self._description = json.loads(self._native.description_json())
        self._names = [p["name"] for p in self._description.get("parameters", [])]

    # -- the open plug-in ---------------------------------------------------------------------

    @property
    def path(self) -> str:
        return self._path

    @property
    def description(self) -> dict:
        """The worker's description of the plug-in: the keys of its "open" reply
        (unique_id, plugin_version, inputs, outputs, is_instrument, latency_frames,
        state_kind, sample_rate, block_size, binary_sha256, parameters, ...)."""
        return json.loads(json.dumps(self._description))

    @property
    def name(self) -> str:
        """The plug-in's own name for itself; also ``vendor`` and ``product``."""
        return str(self._description.get("name", ""))

    @property
    def vendor(self) -> str:
        return str(self._description.get("vendor", ""))

    @property
    def product(self) -> str:
        return str(self._description.get("product", ""))

    @property
    def programs(self) -> list:
        """The names of the plug-in's programs, in order."""
        return list(self._description.get("program_names", []))

    @property
    def program(self) -> Optional[int]:
        """The current program (None without programs); set it by index or by name:
        ``plugin.program = "Bass"``."""
        return self._native.program

    @program.setter
    def program(self, key: Union[int, str]) -> None:
        names = self.programs
        if isinstance(key, str):
            if names.count(key) != 1:
                raise KeyError(f"{names.count(key)} programs are named {key!r}")
            key = names.index(key)
        self._native.select_program(int(key))

    @property
    def inputs(self) -> int:
        return int(self._description["inputs"])

    @property
    def outputs(self) -> int:
        return int(self._description["outputs"])

    @property
    def sample_rate(self) -> float:
        return float(self._description["sample_rate"])

    @property
    def block_size(self) -> int:
        return int(self._description["block_size"])

    @property
    def parameters(self) -> Parameters:
        """The parameters, by index or name: ``plugin.parameters["Mix"] = 0.25``."""
        return Parameters(self)

    @property
    def alive(self) -> bool:
        """Whether the worker still runs (False once closed or after a failure)."""
        return self._native.alive

    @property
    def error_output(self) -> str:
        """The tail of the worker's standard error (plug-in output goes there too)."""
        return self._native.error_output

    # -- what the plug-in reports -------------------------------------------------------------

    @property
    def transport(self) -> Optional[dict]:
        """The transport process() runs at, for tempo-synced plug-ins: a dict of ``tempo``
        (BPM), ``time_signature`` ((4, 4)), ``position`` (the sample of the next frame) and
        ``playing``, or None (the plug-in gets no time). The position moves on by every
        frame processed while it plays. Assign a dict (missing keys take those defaults) or None.
        """
        now = self._native.transport
        if now is None:
            return None
        tempo, numerator, denominator, position, playing = now
        return {"tempo": tempo, "time_signature": (numerator, denominator),
                "position": position, "playing": playing}

    @transport.setter
    def transport(self, value: Optional[Mapping[str, Any]]) -> None:
        if value is None:
            self._native.set_transport(None)
            return
        numerator, denominator = value.get("time_signature", (4, 4))
        self._native.set_transport((float(value.get("tempo", 120.0)), int(numerator),
                                    int(denominator), float(value.get("position", 0)),
                                    bool(value.get("playing", True))))

    @property
    def latency(self) -> int:
        """The plug-in's latency in frames as last reported (some set it once they run)."""
        return self._native.latency

    @property
    def midi_out(self) -> list:
        """(frame, message bytes) the plug-in sent during the last process() call."""
        return [(frame, bytes(message)) for frame, *message in self._native.midi_out]

    def parameter_changes(self) -> list:
        """(kind, index, value) of the changes the plug-in made to its parameters itself since
        the last call, in order: kind "begin" and "end" frame a gesture, "value" carries one."""
        return self._native.parameter_changes()

    # -- audio --------------------------------------------------------------------------------

    def process(
        self,
        block: np.ndarray,
        out: Optional[np.ndarray] = None,
        *,
        parameters: Optional[Mapping[ParameterKey, float]] = None,
        midi: Iterable[Tuple[int, MidiBytes]] = (),
    ) -> np.ndarray:
        """Runs audio through the plug-in: ``block`` is float32 of shape (inputs, frames)
        (an instrument without inputs takes shape (0, frames)); the result has shape
        (outputs, frames).

        Longer arrays than the block size are sent in blocks, two in flight. ``parameters``
        (normalised values by index or name) apply before the first frame; ``midi`` is a list
        of (frame, message bytes) counted from the first frame. The plug-in keeps its state
        from call to call, as in a host's stream.

        The input's rows are read where they are when each lies contiguous (any C-ordered
        float32 array, or a row slice of one); anything else is copied once. With ``out`` (a
        writable float32 array of shape (outputs, frames) with contiguous rows) the output is
        written there and ``out`` returned; otherwise a new array is.
        """
        block = np.asarray(block)
        if block.dtype != np.float32 or (block.ndim == 2 and block.shape[1] > 1
                                         and block.strides[1] != 4):
            block = np.ascontiguousarray(block, dtype=np.float32)
        if block.ndim != 2:
            raise ValueError("block must be 2-D (channels, frames)")
        if out is None:
            out = np.empty((self.outputs, block.shape[1]), dtype=np.float32)
        elif not isinstance(out, np.ndarray) or out.dtype != np.float32:
            raise ValueError("out must be a float32 numpy array")
        updates = [(self.parameters.index(key), float(value))
                   for key, value in (parameters or {}).items()]
        events = [(int(frame), *_message(data)) for frame, data in midi]
        self._native.process(block, out, updates, events)
        return out

    def render(
        self,
        audio: Union[None, np.ndarray, PathLike] = None,
        midi: Union[None, PathLike, Iterable[Tuple[float, MidiBytes]]] = None,
        automation: Union[None, PathLike, Mapping[str, Any]] = None,
        *,
        tail: Union[None, float, str] = None,
        length: Union[None, float, str] = None,
        parameters: Optional[Mapping[ParameterKey, float]] = None,
        midi_time: str = "seconds",
        automation_time: str = "seconds",
        mix: bool = False,
        output: Optional[PathLike] = None,
        output_format: Optional[str] = None,
        output_rate: Optional[int] = None,
    ) -> np.ndarray:
        """Renders a whole piece by the rules of the ``orvane-vst2 render`` command and returns
        the output, float32 of shape (outputs, frames) at the plug-in's sample rate.

        audio: float32 (channels, frames) at the plug-in's rate, or an audio file (WAV, AIFF,
            FLAC; converted to the plug-in's rate), or None (silence; instruments only).
            A mono input feeds both inputs of a stereo plug-in; more channels than inputs need
            ``mix=True``.
        midi: a Standard MIDI File, or a list of (time, message bytes) with times in
            ``midi_time`` units ("seconds" or "samples"). Notes still on at the end get
            note-offs.
        automation: an automation document (a path, or a dict ``{"time": ..., "parameters":
            {...}}``), or just its parameters: ``{"Gain": [(0.0, 0.5), (1.5, 1.0)]}`` with
            times in ``automation_time`` units. Values are linear between key frames and
            sampled at each block's first frame.
        parameters: fixed normalised values by index or name, set before the first block.
        length: the whole output (seconds, or "96000samples"); else the input's length plus
            ``tail`` (default 0), else the MIDI's end plus ``tail`` (default 2 s). The
            plug-in's latency is run on and trimmed from the start.
        output: also write the result to this file (type from its extension), in
            ``output_format`` ("16", "24", "32" or "float"; default the input file's, else
            float) at ``output_rate`` (default the input file's rate, else the plug-in's).

        The plug-in keeps its state from before the call; open a new Plugin (or load a
        state) for a render from a known start.
        """
        task = self._task(audio=audio, midi=midi, automation=automation, tail=tail,
                          length=length, parameters=parameters, midi_time=midi_time,
                          automation_time=automation_time, mix=mix, output=output,
                          output_format=output_format, output_rate=output_rate)
        return task.run(self._native, True)["audio"]

    def _task(self, *, audio=None, **options) -> _native.RenderTask:
        arguments = render_arguments(**options)
        if _is_path(audio):
            arguments["input"] = os.fspath(audio)
        elif audio is not None:
            arguments["audio"] = np.asarray(audio, dtype=np.float32)
        return _native.RenderTask(sample_rate=int(self.sample_rate), block_size=self.block_size,
                                  **arguments)

    # -- state --------------------------------------------------------------------------------

    def save_state(self) -> dict:
        """The plug-in's state document (a JSON object bound to the DLL's SHA-256)."""
        return json.loads(self._native.save_state())

    def load_state(self, document: Union[Mapping[str, Any], str]) -> list:
        """Loads a state document (a dict, or its JSON text) and returns the parameters."""
        text = document if isinstance(document, str) else json.dumps(document)
        return [_parameter(row) for row in self._native.load_state(text)]

    def load_preset(self, path, *, ignore_id: bool = False) -> list:
        """Loads a preset file (.fxp, .fxb) or a state document; see orvane_vst2.load_preset."""
        from ._preset import load_preset
        return load_preset(self, path, ignore_id=ignore_id)

    def save_preset(self, path, format: Optional[str] = None) -> None:
        """Saves the state as an .fxp, .fxb or JSON file; see orvane_vst2.save_preset."""
        from ._preset import save_preset
        save_preset(self, path, format)

    # -- the end ------------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the plug-in and waits for the worker to exit. Closing twice does nothing."""
        self._native.close()

    def __enter__(self) -> Plugin:
        return self

    def __exit__(self, kind, value, traceback) -> None:
        try:
            self.close()
        except Exception:
            if kind is None:  # the body's own exception comes first
                raise

    def __repr__(self) -> str:
        state = "open" if self._native.alive else "ended"
        return (f"<orvane_vst2.Plugin {self._path!r} {self.inputs} in, {self.outputs} out, "
                f"{self.sample_rate:g} Hz, {state}>")


def render_arguments(
    *,
    midi=None,
    automation=None,
    tail=None,
    length=None,
    parameters=None,
    midi_time: str = "seconds",
    automation_time: str = "seconds",
    mix: bool = False,
    output=None,
    output_format: Optional[str] = None,
    output_rate: Optional[int] = None,
) -> dict:
    """The native render task's arguments for the options of :meth:`Plugin.render` other
    than the audio."""
    arguments: dict = {
        "parameters": _settings(parameters),
        "tail": _duration(tail),
        "length": _duration(length),
        "mix": bool(mix),
        "output_format": None if output_format is None else str(output_format),
        "output_rate": None if output_rate is None else int(output_rate),
    }
    if output is not None:
        arguments["output"] = os.fspath(output)
    if _is_path(midi):
        arguments["midi_file"] = os.fspath(midi)
    elif midi is not None:
        events = [[time, list(data)] for time, data in midi]
        arguments["midi_list"] = json.dumps({"time": midi_time, "events": events})
    if _is_path(automation):
        arguments["automation_file"] = os.fspath(automation)
    elif automation is not None:
        document = dict(automation)
        if "parameters" not in document:
            document = {"time": automation_time, "parameters": document}
        document["parameters"] = {str(key): [list(k) for k in keys]
                                  for key, keys in document["parameters"].items()}
        arguments["automation"] = json.dumps(document)
    return arguments
