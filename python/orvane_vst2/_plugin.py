"""Plugin: one VST 2 plug-in in a worker process of its own."""

from __future__ import annotations

import json
import math
import numbers
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import (TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Mapping, Optional,
                    Sequence, Tuple, Union)

import numpy as np

from . import _native
from .errors import MidiError

if TYPE_CHECKING:
    from ._server import ServerSession

__all__ = ["Plugin", "Parameter", "Parameters", "packaged_worker", "as_audio"]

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
    """One parameter as the plug-in reports it; ``float(p)`` is its value."""

    index: int
    name: str
    value: float  #: normalised, 0 to 1
    display: str  #: the plug-in's text for the value
    units: str

    @property
    def range(self) -> Tuple[float, float]:
        """The values it takes: VST 2 parameters are normalised to 0..1."""
        return (0.0, 1.0)

    def __float__(self) -> float:
        return float(self.value)

    def __str__(self) -> str:
        return f"{self.display} {self.units}".strip()


def _parameter(row: Tuple[int, str, float, str, str]) -> Parameter:
    return Parameter(*row)


def identifier(name: str) -> str:
    """A parameter name as a Python attribute: lower case, runs of other characters as "_"
    ("Cut-off Hz" -> "cut_off_hz")."""
    text = re.sub(r"\W+", "_", name).strip("_").lower()
    return f"_{text}" if text[:1].isdigit() else text


def _event_text(number: int, event: Any) -> str:
    return f"MIDI event {number} ({event!r})"


def _message_bytes(number: int, event: Any, message: Any, channel_only: bool) -> List[int]:
    """The bytes of a message given as bytes, a sequence of ints or a mido Message."""
    if hasattr(message, "bytes") and callable(message.bytes):  # a mido Message
        values = message.bytes()
    elif isinstance(message, (bytes, bytearray)):
        values = list(message)
    elif isinstance(message, (list, tuple)) and all(
            isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in message):
        values = [int(v) for v in message]
    else:
        raise MidiError(f"{_event_text(number, event)}: a message is bytes, ints or a mido "
                        "Message")
    if not 1 <= len(values) <= 3:
        raise MidiError(f"{_event_text(number, event)}: {len(values)} bytes; a message has 1 "
                        "to 3 (system exclusive is not sent)")
    status, data = values[0], values[1:]
    top = 0xEF if channel_only else 0xFF
    if not 0x80 <= status <= top or any(not 0 <= v <= 127 for v in data):
        raise MidiError(f"{_event_text(number, event)}: needs a status byte 128 to {top} and "
                        "data bytes 0 to 127")
    if channel_only:
        need = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
        if len(data) != need:
            raise MidiError(f"{_event_text(number, event)}: status {status} takes {need} data "
                            f"bytes, not {len(data)}")
    return values


def _is_time(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def midi_events(midi: Any, channel_only: bool = False) -> List[Tuple[Any, List[int], bool]]:
    """MIDI in any of its forms as (time, bytes, in_seconds) triples, checked: a list of
    (time, message) with the time in the caller's units, (message, seconds) pairs, mido
    Messages whose ``time`` is seconds from the start, or a mido MidiFile (its meta messages
    skipped). Raises MidiError naming the first bad event."""
    if hasattr(midi, "tracks") and hasattr(midi, "ticks_per_beat"):  # a mido MidiFile
        events, now = [], 0.0
        for message in midi:
            now += message.time
            if not message.is_meta:
                events.append(message.copy(time=now))
        midi = events
    out = []
    for number, event in enumerate(midi):
        if hasattr(event, "is_meta"):  # a mido Message (or MetaMessage)
            if event.is_meta:
                continue
            when, message, seconds = event.time, event, True
        elif isinstance(event, (tuple, list)) and len(event) == 2 and _is_time(event[0]):
            when, message, seconds = event[0], event[1], False
        elif isinstance(event, (tuple, list)) and len(event) == 2 and _is_time(event[1]):
            when, message, seconds = event[1], event[0], True
        else:
            raise MidiError(f"{_event_text(number, event)}: an event is (time, message), "
                            "(message, seconds) or a mido Message")
        if not math.isfinite(when) or when < 0:
            raise MidiError(f"{_event_text(number, event)}: its time must be 0 or more")
        out.append((when, _message_bytes(number, event, message, channel_only), seconds))
    return out


def as_audio(audio: Any, name: str = "audio") -> Tuple[np.ndarray, bool]:
    """Audio as float32 (channels, frames), and whether it came as (frames, channels).

    A 1-D array is one channel; a 2-D one is (channels, frames) unless it has more than 64
    rows and more rows than columns. Integer samples are scaled to -1..1 (int16 by 32768, int32 by 2**31, uint8
    around 128). A NaN or an infinity anywhere is a ValueError."""
    array = np.asarray(audio)
    if array.dtype == np.int16 or array.dtype == np.int32:
        array = array.astype(np.float32) / np.float32(-float(np.iinfo(array.dtype).min))
    elif array.dtype == np.uint8:
        array = (array.astype(np.float32) - 128) / np.float32(128)
    elif array.dtype.kind in "iub":
        raise ValueError(f"{name}: samples of type {array.dtype} are not audio; use float, "
                         "int16, int32 or uint8")
    elif array.dtype.kind not in "f":
        raise ValueError(f"{name}: samples of type {array.dtype} are not audio")
    if array.ndim == 1:
        array = array[np.newaxis, :]
    if array.ndim != 2:
        raise ValueError(f"{name} must be 1-D or 2-D (channels, frames)")
    transposed = array.shape[0] > max(64, array.shape[1])
    if transposed:
        array = array.T
    if array.dtype != np.float32:
        array = array.astype(np.float32)
    if not np.isfinite(array).all():
        raise ValueError(f"{name} holds a NaN or an infinity")
    return array, transposed


def _duration(value: Union[None, float, str]) -> Optional[str]:
    """Seconds as a number, or the render rules' text ("2.5s", "96000samples")."""
    if value is None or isinstance(value, str):
        return value
    return repr(float(value))


def _settings(parameters: Optional[Mapping[ParameterKey, float]]) -> list:
    return [f"{key}={float(value)!r}" for key, value in (parameters or {}).items()]


def check_output_numbers(chosen: Optional[Sequence[int]], outputs: int) -> None:
    """Outputs to render, counted from 0, against the plug-in's count of them."""
    for k in chosen or ():
        if not 0 <= int(k) < outputs:
            raise ValueError(f"output {k}: the plug-in has outputs 0 to {outputs - 1}")


def _meter_text(time_signature: Any) -> str:
    """(3, 4) or "3/4" as the render rules' "3/4"."""
    if isinstance(time_signature, str):
        return time_signature
    numerator, denominator = time_signature
    return f"{int(numerator)}/{int(denominator)}"


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, os.PathLike))


class Parameters(Sequence[Parameter]):
    """The plug-in's parameters, read from the worker on each access.

    ``params[0]``, ``params[-1]``, ``params["Gain"]`` and ``params.Gain`` (or ``params.gain``,
    the name as an identifier) return a :class:`Parameter`; ``params["Gain"] = 0.5`` and
    ``params.gain = 0.5`` set a normalised value; ``"Gain" in params``; ``list(params)`` reads
    all at once. A name must match exactly one parameter.
    """

    def __init__(self, plugin: Plugin) -> None:
        object.__setattr__(self, "_plugin", plugin)

    def __contains__(self, key: object) -> bool:
        if isinstance(key, Parameter):
            key = key.name
        if not isinstance(key, str):
            return False
        return self._plugin._names.count(key) == 1 or key in self._plugin._identifiers()

    def __getattr__(self, name: str) -> Parameter:
        found = self._plugin._attribute_index(name)
        if found is None:
            raise AttributeError(f"no parameter {name!r}; the parameters are "
                                 f"{', '.join(self._plugin._names)}")
        return self[found]

    def __setattr__(self, name: str, value: float) -> None:
        found = self._plugin._attribute_index(name)
        if found is None:
            raise AttributeError(f"no parameter {name!r}")
        self.set(found, value)

    def __dir__(self):
        return list(super().__dir__()) + list(self._plugin._identifiers())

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
        if isinstance(key, Parameter):
            key = key.index
        if isinstance(key, str):
            found = [i for i, name in enumerate(names) if name == key]
            if not found:
                by_identifier = self._plugin._identifiers().get(key)
                found = [] if by_identifier is None else [by_identifier]
            if len(found) != 1:
                raise KeyError(f"{len(found)} parameters are named {key!r}; the parameters "
                               f"are {', '.join(names)}")
            return found[0]
        if not isinstance(key, numbers.Integral) or isinstance(key, bool):
            raise TypeError(f"a parameter is named by its index or name, not {key!r}")
        index = int(key)
        if index < 0:
            index += len(names)
        if not 0 <= index < len(names):
            raise IndexError(f"no parameter {key} among {len(names)}")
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
        editor: bool = False,
        server: Optional["ServerSession"] = None,
    ) -> None:
        """Starts the worker and opens the plug-in at ``path``.

        ``block_size`` is the largest block the plug-in gets; ``timeout`` bounds each request
        after the open, ``open_timeout`` the open (a first Wine start in a new prefix takes
        several seconds). With ``editor=True`` the worker runs in a Wine session of its own
        whose desktop has a display ($DISPLAY, else an Xvfb started for it and stopped with the
        plug-in), so that :meth:`show_editor` works on a machine without a display. With
        ``server`` (a :class:`ServerSession`) the worker runs in that session's prefix.
        """
        self._path = os.fspath(path)
        self._launch = dict(worker=None if worker is None else os.fspath(worker),
                            launcher=launcher, packaged_worker=packaged_worker(),
                            open_timeout=float(open_timeout), timeout=float(timeout),
                            editor=bool(editor),
                            environment={} if server is None else dict(server.environment))
        self._names: List[str] = []
        self._adopt(self._start(float(sample_rate), int(block_size)))
        self._dirty = False  # audio has run through this instance since it opened

    def _start(self, sample_rate: float, block_size: int) -> "_native.Plugin":
        return _native.Plugin(self._path, sample_rate, block_size, **self._launch)

    def _adopt(self, native: "_native.Plugin") -> None:
        self._native = native
        self._description = json.loads(native.description_json())
        self._names = [p["name"] for p in self._description.get("parameters", [])]
        self._by_identifier = None

    def _identifiers(self) -> Dict[str, int]:
        """Parameter names as identifiers (exact, and in lower case with "_"), each naming
        exactly one parameter."""
        if self._by_identifier is None:
            seen: Dict[str, List[int]] = {}
            for index, name in enumerate(self._names):
                for form in {name, identifier(name)}:
                    if form.isidentifier() and index not in seen.setdefault(form, []):
                        seen[form].append(index)
            self._by_identifier = {form: found[0] for form, found in seen.items()
                                   if len(found) == 1}
        return self._by_identifier

    def _attribute_index(self, name: str) -> Optional[int]:
        if name.startswith("_") and not name[1:2].isdigit():
            return None
        return self._identifiers().get(name)

    def __getattr__(self, name: str) -> Parameter:
        # Only for names that are not the Plugin's own: a parameter by its identifier.
        if name.startswith("__") or "_names" not in self.__dict__:
            raise AttributeError(name)
        found = self._attribute_index(name)
        if found is None:
            raise AttributeError(f"{type(self).__name__} has no attribute or parameter {name!r}")
        return self.parameters[found]

    def __setattr__(self, name: str, value: Any) -> None:
        if "_names" in self.__dict__ and not hasattr(type(self), name) and \
                name not in self.__dict__:
            found = self._attribute_index(name)
            if found is not None:
                self.parameters.set(found, value)
                return
        object.__setattr__(self, name, value)

    def __dir__(self):
        return list(super().__dir__()) + list(self._identifiers())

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
        """(frame, message bytes) the plug-in sent during the last process() call, or during
        the last render (frames of its output, from its first frame after the latency)."""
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
        if block.dtype.kind in "iu":
            block, _ = as_audio(block, "block")
        if block.dtype != np.float32 or (block.ndim == 2 and block.shape[1] > 1
                                         and block.strides[1] != 4):
            block = np.ascontiguousarray(block, dtype=np.float32)
        if block.ndim != 2:
            raise ValueError("block must be 2-D (channels, frames)")
        if out is None:
            out = np.zeros((self.outputs, block.shape[1]), dtype=np.float32)
        elif not isinstance(out, np.ndarray) or out.dtype != np.float32:
            raise ValueError("out must be a float32 numpy array")
        updates = []
        for key, value in (parameters or {}).items():
            if not _is_time(value) or not 0 <= value <= 1:
                raise ValueError(f"parameter {key!r}: {value!r} is not a value from 0 to 1")
            updates.append((self.parameters.index(key), float(value)))
        events = self.midi_frames(midi, block.shape[1])
        self._dirty = True
        self._native.process(block, out, updates, events)
        return out

    def midi_frames(self, midi: Any, frames: int) -> List[Tuple[int, int, int, int]]:
        """MIDI for one process() call as (frame, status, data1, data2), checked: the forms
        of :func:`midi_events`, times as frames except those in seconds (mido Messages,
        (message, seconds) pairs). Raises MidiError naming the first bad event."""
        events = []
        for number, (when, data, seconds) in enumerate(midi_events(midi)):
            if seconds:
                frame = round(when * self.sample_rate)
            elif float(when).is_integer():
                frame = int(when)
            else:
                raise MidiError(f"MIDI event {number}: frame {when!r} is not a whole number")
            if frame >= frames:
                raise MidiError(f"MIDI event {number}: frame {frame} lies past the block's "
                                f"last frame ({frames - 1})")
            data = data + [0] * (3 - len(data))
            events.append((frame, data[0], data[1], data[2]))
        return events

    def __call__(self, audio: Any = None, sample_rate: Optional[float] = None, *,
                 midi: Any = None, duration: Union[None, float, str] = None,
                 reset: bool = True, **options: Any) -> np.ndarray:
        """Processes a whole piece and returns the output: ``plugin(audio, 48000)`` for an
        effect, ``plugin(midi, duration=4.0)`` for an instrument.

        ``audio`` is 1-D (mono) or 2-D, (channels, frames) or (frames, channels) (more than
        64 rows and more rows than columns), float or int16/int32 (scaled to -1..1); the
        output comes in the same layout, float32, at ``sample_rate`` (default the plug-in's;
        another reopens the plug-in at that rate with its state). ``midi`` takes every form
        :meth:`render` takes, and mido messages (``time`` in seconds from the start) or
        (message, seconds) pairs. ``duration`` is the output's length (default: the
        input's, or the MIDI's end plus 2 s).

        With ``reset`` (the default) every call starts from a fresh instance with the
        plug-in's current parameters and state (see :meth:`reset`), so that the same call
        gives the same output; ``reset=False`` carries on from the last call. The other
        options are :meth:`render`'s (``tail``, ``parameters``, ``automation``, ``tempo``,
        ``outputs``, ...); with :attr:`transport` set, its tempo and time signature are the
        render's unless ``tempo`` is given.
        """
        if audio is not None and midi is None and self._looks_like_midi(audio):
            audio, midi = None, audio
        if sample_rate is not None and float(sample_rate) != self.sample_rate:
            self._restart(float(sample_rate))
        elif reset and self._dirty:
            self.reset()
        transposed = False
        if audio is not None and not _is_path(audio):  # a file goes to render() as it is
            audio, transposed = as_audio(audio)
        if duration is not None:
            options["length"] = duration
        transport = self.transport
        if transport is not None and options.get("tempo") is None:
            options["tempo"] = transport["tempo"]
            options.setdefault("time_signature", transport["time_signature"])
        out = self.render(audio, midi=midi, **options)
        return out.T if transposed else out

    def _looks_like_midi(self, value: Any) -> bool:
        if isinstance(value, np.ndarray):
            return False
        if hasattr(value, "tracks") or _is_path(value) and self.inputs == 0:
            return True
        if isinstance(value, (list, tuple)):
            return self.inputs == 0 or bool(value) and hasattr(value[0], "is_meta")
        return False

    def reset(self) -> None:
        """Replaces the plug-in's instance by a fresh one with the same parameters and state,
        so that the next output equals that of a newly opened plug-in (given that state).
        Starts a new worker; the old one is closed."""
        self._restart(self.sample_rate)

    def _restart(self, sample_rate: float) -> None:
        try:
            state = self.save_state() if self._native.alive else None
        except Exception:  # the instance is gone: a fresh one at its defaults
            state = None
        native = self._start(sample_rate, self.block_size)
        try:
            if state is not None and json.loads(native.save_state()) != state:
                native.load_state(json.dumps(state))
            native.set_transport(self._native.transport)
        except BaseException:
            native.close()
            raise
        old = self._native
        self._adopt(native)
        self._dirty = False
        try:
            old.close()
        except Exception:
            pass  # it had failed already; that was reported where it happened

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
        tempo: Optional[float] = None,
        time_signature: Optional[Tuple[int, int]] = None,
        sidechain: Union[None, np.ndarray, PathLike] = None,
        outputs: Optional[Sequence[int]] = None,
        dither: bool = False,
        learn_latency: bool = False,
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

        tempo, time_signature: the transport every block carries, playing from the start:
            ``tempo`` BPM (default: a MIDI file's tempo map, else 120) in ``time_signature``
            ((4, 4)), for tempo-synced plug-ins.
        sidechain: more inputs after the audio's channels (a compressor's key): a file with
            an input file, or an array at the plug-in's rate with an array; silence after its
            end.
        outputs: the plug-in's outputs to return (and write), counted from 0, in that order;
            default every one.
        dither: triangular dither for a 16-bit output file.

        The plug-in's latency is run on and trimmed from the start: the one it reported when
        opened, or with ``learn_latency`` the one in force once it runs (some plug-ins set it
        in their first blocks), learned on a few blocks of silence first, which then have gone
        through the plug-in (as the render command's --latency-compensate).
        What the plug-in sent as MIDI is :attr:`midi_out` afterwards; a plug-in without audio
        outputs renders only that (the result has no rows).

        The plug-in keeps its state from before the call; open a new Plugin (or load a
        state) for a render from a known start.
        """
        task = self._task(audio=audio, midi=midi, automation=automation, tail=tail,
                          length=length, parameters=parameters, midi_time=midi_time,
                          automation_time=automation_time, mix=mix, output=output,
                          output_format=output_format, output_rate=output_rate, tempo=tempo,
                          time_signature=time_signature, sidechain=sidechain,
                          outputs=outputs, dither=dither, learn_latency=learn_latency)
        check_output_numbers(outputs, self.outputs)
        self._dirty = True
        return task.run(self._native, True)["audio"]

    def _task(self, *, audio=None, sidechain=None, **options) -> _native.RenderTask:
        arguments = render_arguments(sidechain=sidechain if _is_path(sidechain) else None,
                                     **options)
        if _is_path(audio):
            arguments["input"] = os.fspath(audio)
        elif audio is not None:
            arguments["audio"], _ = as_audio(audio)
        if _is_path(sidechain) and "input" not in arguments:
            raise ValueError("a sidechain file goes with an input file; with an audio array, "
                             "give the sidechain as an array")
        if sidechain is not None and not _is_path(sidechain):
            if "audio" not in arguments:
                raise ValueError("a sidechain array goes with an audio array; with an input "
                                 "file, give the sidechain as a file")
            side, _ = as_audio(sidechain, "sidechain")
            main = arguments["audio"]
            frames = main.shape[1]
            side = np.pad(side[:, :frames], ((0, 0), (0, max(0, frames - side.shape[1]))))
            arguments["audio"] = np.vstack([main, side])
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

    # -- the editor ---------------------------------------------------------------------------

    def show_editor(self) -> None:
        """Opens the plug-in's editor window (the worker keeps it running); raises
        :class:`~orvane_vst2.WorkerError` with the worker's words when it does not open. Open
        the plug-in with ``editor=True`` where there may be no display."""
        self._native.show_editor()

    def hide_editor(self) -> None:
        """Closes the editor window; the plug-in stays open."""
        self._native.hide_editor()

    @property
    def display(self) -> Optional[str]:
        """The X display the editor shows on (":N"), None without ``editor=True``."""
        return self._native.display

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
    tempo: Optional[float] = None,
    time_signature: Optional[Tuple[int, int]] = None,
    sidechain=None,
    outputs: Optional[Sequence[int]] = None,
    dither: bool = False,
    learn_latency: bool = False,
) -> dict:
    """The native render task's arguments for the options of :meth:`Plugin.render` other
    than the audio (a sidechain here is a file)."""
    chosen = [int(k) for k in (outputs or ())]
    if any(k < 0 for k in chosen) or len(set(chosen)) != len(chosen):
        raise ValueError(f"outputs {list(outputs or ())!r}: each output once, counted from 0")
    arguments: dict = {
        "tempo": None if tempo is None else repr(float(tempo)),
        "time_signature": None if time_signature is None else _meter_text(time_signature),
        "sidechain": None if sidechain is None else os.fspath(sidechain),
        "outputs": chosen,
        "dither": bool(dither),
        "learn_latency": bool(learn_latency),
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
        events = midi_events(midi, channel_only=True)
        if midi_time != "seconds" and any(seconds for _, _, seconds in events):
            raise MidiError(f"MIDI times are in {midi_time}; mido messages and (message, "
                            "seconds) pairs need midi_time=\"seconds\"")
        arguments["midi_list"] = json.dumps(
            {"time": midi_time, "events": [[when, data] for when, data, _ in events]})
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
