"""The exceptions of orvane_vst2.

Every failure of the worker process is a :class:`WorkerError`. After any of them but a
``"usage"`` one the worker has stopped (an error reply is the worker's last), and the
:class:`~orvane_vst2.Plugin` answers every further call with a ``"usage"`` WorkerError.
"""

from __future__ import annotations

from typing import Optional

__all__ = ["WorkerError", "WorkerTimeout", "PluginCrashed", "RenderError", "MidiError",
           "SetupError"]


class WorkerError(Exception):
    """The worker refused a request, ended, broke the protocol or could not be started.

    Attributes:
        message: the worker's own error text for a refusal (exactly as it sent it); otherwise
            what went wrong.
        operation: the request concerned ("open", "process", "save_state", ...); empty when
            the worker could not be started.
        kind: "launch", "refused", "timed_out", "ended", "protocol" or "usage".
        exit_code: the worker's exit code once it has ended with one, else None.
        signal: the signal that ended the worker, else None.
        stderr: the tail of what the worker wrote to its standard error.
    """

    def __init__(
        self,
        text: str,
        *,
        message: str = "",
        operation: str = "",
        kind: str = "refused",
        exit_code: Optional[int] = None,
        signal: Optional[int] = None,
        stderr: str = "",
    ) -> None:
        super().__init__(text)
        self.message = message or text
        self.operation = operation
        self.kind = kind
        self.exit_code = exit_code
        self.signal = signal
        self.stderr = stderr

    def __reduce__(self):
        # Keeps the attributes when the error crosses to another process (a Dask client).
        return (
            _rebuild,
            (type(self), str(self), self.message, self.operation, self.kind, self.exit_code,
             self.signal, self.stderr),
        )


def _rebuild(cls, text, message, operation, kind, exit_code, signal, stderr):
    return cls(text, message=message, operation=operation, kind=kind, exit_code=exit_code,
               signal=signal, stderr=stderr)


class WorkerTimeout(WorkerError):
    """The worker did not answer before the deadline and was killed."""


class PluginCrashed(WorkerError):
    """The plug-in raised an exception that the worker caught and reported.

    Its ``message`` starts with "VST2 plug-in crashed with exception 0x".
    """


class RenderError(Exception):
    """A render could not be planned or its files read or written: a bad input file, MIDI or
    automation document, an unknown parameter name, a channel layout that does not fit the
    plug-in, an output that cannot be written. The plug-in and its worker are unaffected."""


class MidiError(RenderError, ValueError):
    """A MIDI event that cannot be sent: its text names the event (its position in the list
    given) and what is wrong with it. Raised before anything reaches the worker."""


class SetupError(Exception):
    """The worker executable, the Wine loader or the Wine prefix is not usable on this machine."""
