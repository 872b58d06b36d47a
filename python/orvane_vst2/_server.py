"""A Wine server of one's own for a program that starts many plug-in workers at once."""

from __future__ import annotations

import os
import sys
from typing import Dict, Optional

from . import _native
from ._plugin import PathLike, packaged_worker

__all__ = ["ServerSession", "own_servers_by_default"]

#: Set to 0 to keep batch pools in the main prefix (see ServerSession).
OWN_SERVER_SETTING = "ORVANE_VST2_OWN_SERVER"


def own_servers_by_default() -> bool:
    """Whether a PluginPool gets a ServerSession of its own when not told: on Linux, unless
    $ORVANE_VST2_OWN_SERVER is 0 (or no, off, false)."""
    setting = os.environ.get(OWN_SERVER_SETTING, "").strip().lower()
    return sys.platform.startswith("linux") and setting not in ("0", "no", "off", "false")


class ServerSession:
    """A light Wine prefix with a Wine server of its own, for the workers of the plug-ins
    opened with it (``Plugin(..., server=session)``).

    Every Wine process of a prefix is started and served by that prefix's one server, a single
    thread: workers that several programs (the Dask workers of a batch) start at once in one
    prefix queue behind each other there. A session takes a free slot beside the main prefix
    (``<prefix>/orvane-servers/N``, held until :meth:`close`), which shares the main prefix's
    drive_c and drives and has copies of its registry, so plug-ins run there as in the main
    prefix; its server starts in the background at once. Registry values a plug-in writes
    stay in the session's prefix (until the main prefix's registry changes and is copied
    again), and never reach the main prefix. When the main prefix is not set up yet or every
    slot is taken, the session is the main prefix itself: ``own`` is False and ``reason`` says
    why. PluginPool, and so every batch, uses one by default on Linux.
    """

    def __init__(self, *, worker: Optional[PathLike] = None,
                 launcher: Optional[str] = None) -> None:
        """Finds the worker and loader as Plugin does (WorkerError when there are none)."""
        self._native = _native.ServerSession(
            worker=None if worker is None else os.fspath(worker), launcher=launcher,
            packaged_worker=packaged_worker())

    @property
    def prefix(self) -> str:
        """The Wine prefix the session's workers run in."""
        return self._native.prefix

    @property
    def own(self) -> bool:
        """Whether that is a prefix of the session's own, not the main one."""
        return self._native.own

    @property
    def reason(self) -> str:
        """Why the session is the main prefix; empty when it has its own."""
        return self._native.reason

    @property
    def environment(self) -> Dict[str, str]:
        """What the session's workers get over the inherited environment."""
        return self._native.environment

    def close(self) -> None:
        """Lets go of the prefix, for another session to take; plug-ins opened with this
        session should be closed first."""
        self._native.close()

    def __enter__(self) -> "ServerSession":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"ServerSession({self.prefix!r}, own={self.own})"
