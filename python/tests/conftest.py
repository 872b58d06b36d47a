"""Shared pieces of the package's tests: they drive the worker of the project's Windows build
under Wine through scripts/wine-run (the project's test prefix), with the example and test
plug-ins of that build."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
WINDOWS_BUILD = Path(os.environ.get("ORVANE_WINDOWS_BUILD_DIR", ROOT / "build" / "windows"))
NATIVE_BUILD = Path(os.environ.get("ORVANE_NATIVE_BUILD_DIR", ROOT / "build" / "linux-release"))
EXAMPLES = WINDOWS_BUILD / "examples" / "plugins"
GAIN = EXAMPLES / "orvane_gain.dll"
SINE = EXAMPLES / "orvane_sine.dll"
TEST_PLUGIN = WINDOWS_BUILD / "tests" / "plugins" / "test_plugin.dll"
FAKE_WORKER = Path(__file__).resolve().parent / "fake_worker.py"
RATE = 48000

# Set before any worker or Dask process starts, so that both inherit them.
os.environ.setdefault("ORVANE_VST2_WORKER", str(WINDOWS_BUILD / "orvane-vst2-worker.exe"))
os.environ.setdefault("ORVANE_VST2_LAUNCHER", str(ROOT / "scripts" / "wine-run"))
# The prefix wine-run uses, for the package too (it keeps batch pools' prefixes beside it).
os.environ.setdefault("ORVANE_WINEPREFIX", str(ROOT / "build" / "wine-prefix"))


def pytest_sessionstart(session):
    missing = [p for p in (Path(os.environ["ORVANE_VST2_WORKER"]), GAIN, SINE, TEST_PLUGIN)
               if not p.is_file()]
    if missing:
        pytest.exit(f"build the windows preset first; missing: {', '.join(map(str, missing))}",
                    returncode=1)


def fake_launcher(mode: str) -> dict:
    """Plugin arguments that start tests/fake_worker.py in `mode` instead of the worker."""
    return {"worker": str(FAKE_WORKER), "launcher": f"{sys.executable} {FAKE_WORKER} {mode}"}


def sine(frames: int, channels: int = 2, frequency: float = 441.0) -> np.ndarray:
    """A float32 sine of 0.5 peak, the second channel a quarter period behind."""
    t = np.arange(frames) / RATE
    rows = [0.5 * np.sin(2 * np.pi * frequency * t - k * np.pi / 2) for k in range(channels)]
    return np.asarray(rows, dtype=np.float32)


@pytest.fixture
def gain():
    import orvane_vst2
    with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
        yield plugin


@pytest.fixture
def synth():
    import orvane_vst2
    with orvane_vst2.Plugin(SINE, RATE, 512) as plugin:
        yield plugin
