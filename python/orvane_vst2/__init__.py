"""orvane_vst2: 64-bit Windows VST 2 plug-ins from Python, each in a worker process of its own
(through Wine on Linux).

    import numpy as np, orvane_vst2

    with orvane_vst2.Plugin("orvane_gain.dll", sample_rate=48000, block_size=512) as gain:
        gain.parameters["Gain"] = 0.75
        out = gain.process(np.zeros((2, 4800), np.float32))
        song = gain.render("input.wav", tail=1.0)
        out = gain(audio, 48000)               # a whole piece from a fresh start
        gain.mix = 0.5; gain.parameters["Mix"].display

    chain = orvane_vst2.Chain([eq, compressor, reverb])   # each in its own worker, pipelined

    from orvane_vst2.batch import Job, render_many      # many renders on a Dask cluster

The worker executable, the Wine loader and the prefix are found as the orvane-vst2 command
finds them (see find_launch); check_setup tries them once.
"""

from ._chain import Chain
from ._plugin import Parameter, Parameters, Plugin, midi_events, packaged_worker
from ._preset import load_preset, save_preset
from ._server import ServerSession
from ._native import read_audio as _read_audio, write_audio as _write_audio
from ._setup import Launch, check_setup, find_launch
from .errors import (MidiError, PluginCrashed, RenderError, SetupError, WorkerError,
                     WorkerTimeout)

__version__ = "0.1.0"

__all__ = [
    "Plugin", "Parameter", "Parameters", "read_audio", "write_audio", "find_launch",
    "check_setup", "Launch", "packaged_worker", "WorkerError", "WorkerTimeout",
    "PluginCrashed", "RenderError", "SetupError", "Chain", "MidiError", "midi_events",
    "load_preset", "save_preset", "ServerSession",
]


def read_audio(path):
    """Reads a WAV, AIFF or FLAC file: (float32 array of shape (channels, frames), sample
    rate, sample format "16", "24", "32" or "float"). Integers are scaled to -1..1."""
    import os
    return _read_audio(os.fspath(path))


def write_audio(path, audio, sample_rate, *, type=None, format=None):
    """Writes float32 (channels, frames) audio as WAV, AIFF or FLAC (``type``, else from the
    extension) in ``format`` ("16", "24", "32", "float"; default float, FLAC 24-bit).
    Integers clip at full scale; the file replaces ``path`` only once it is complete."""
    import os
    import numpy as np
    _write_audio(os.fspath(path), np.asarray(audio, dtype=np.float32), int(sample_rate),
                 type, format)
