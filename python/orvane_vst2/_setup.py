"""Finding the worker, the Wine loader and the prefix, and checking them once."""

from __future__ import annotations

import contextlib
import fcntl
import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

from . import _native
from ._plugin import packaged_worker
from .errors import SetupError, WorkerError

__all__ = ["Launch", "find_launch", "check_setup"]

# Opened by the check to learn that the worker runs; no such file exists.
_ABSENT_PLUGIN = "Z:\\nonexistent\\orvane-vst2-setup-check.dll"


@dataclass(frozen=True)
class Launch:
    """How a worker is started on this machine."""

    worker: str  #: the worker executable
    launcher: List[str]  #: placed before it: the Wine loader and its arguments
    environment: Dict[str, str] = field(default_factory=dict)  #: added to the inherited one

    @property
    def wine_prefix(self) -> str:
        """The Wine prefix the worker runs in."""
        return self.environment.get("WINEPREFIX") or os.environ.get("WINEPREFIX") or \
            os.path.expanduser("~/.wine")


def find_launch(worker: Optional[str] = None, launcher: Optional[str] = None) -> Launch:
    """The worker and launcher a :class:`~orvane_vst2.Plugin` would use, found as the
    ``orvane-vst2`` command finds them: ``worker`` or $ORVANE_VST2_WORKER, else beside the
    program or in its installed layout, else the worker installed with this package;
    ``launcher`` or $ORVANE_VST2_LAUNCHER, else wine64. Raises SetupError when one is missing."""
    try:
        found, loader, environment = _native.find_launch(worker, launcher, packaged_worker())
    except WorkerError as error:
        raise SetupError(str(error)) from None
    return Launch(found, list(loader), dict(environment))


def _lock(prefix: str):
    """Serialises the first starts in a new prefix: a process started while Wine still sets it
    up can fail to load kernel32.dll. A prefix that is set up needs no lock."""
    if (Path(prefix) / "system.reg").is_file():
        return contextlib.nullcontext()
    parent = Path(prefix).parent
    parent.mkdir(parents=True, exist_ok=True)
    handle = open(parent / f".{Path(prefix).name}.orvane-check.lock", "a+")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def check_setup(worker: Optional[str] = None, launcher: Optional[str] = None,
                timeout: float = 180.0) -> dict:
    """Starts the worker once and has it refuse a plug-in that does not exist, which proves
    that the executable, the loader and the Wine prefix work. Returns what was used and how
    long the start took; raises SetupError with the reason (and the worker's standard error)
    otherwise. A new prefix is created here, one start at a time."""
    launch = find_launch(worker, launcher)
    if not Path(launch.worker).is_file():
        raise SetupError(f"worker executable not found: {launch.worker}")
    start = time.monotonic()
    with _lock(launch.wine_prefix):
        try:
            _native.Plugin(_ABSENT_PLUGIN, 48000.0, 512, worker=launch.worker,
                           launcher=launcher, open_timeout=timeout)
        except WorkerError as error:
            if error.kind != "refused":
                detail = f"\n{error.stderr}" if error.stderr else ""
                raise SetupError(
                    f"the worker {launch.worker} does not start through "
                    f"{' '.join(launch.launcher)} in the Wine prefix {launch.wine_prefix}: "
                    f"{error}{detail}") from None
        else:
            raise SetupError(f"the worker opened {_ABSENT_PLUGIN}, which should not exist")
    return {"worker": launch.worker, "launcher": launch.launcher,
            "wine_prefix": launch.wine_prefix, "seconds": time.monotonic() - start}
