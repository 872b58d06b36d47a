"""Names and programs of the plug-in, and requests the worker refuses without stopping."""

import numpy as np
import pytest

import orvane_vst2
from conftest import RATE, TEST_PLUGIN, sine
from orvane_vst2 import WorkerError


@pytest.fixture
def programs(monkeypatch):
    # Selecting program p sets every parameter to p / 8; the gain is twice parameter 0.
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", "programs=3,params=1,program_params")
    with orvane_vst2.Plugin(TEST_PLUGIN, RATE, 64) as plugin:
        yield plugin


def test_names_and_programs_are_described_and_selectable(programs):
    assert (programs.name, programs.vendor, programs.product) == (
        "Orvane Test", "Orvane Tests", "Test Plug-in")
    assert programs.description["vendor_version"] == 1234
    assert programs.programs == ["Program 0", "Program 1", "Program 2"]
    assert programs.program == 0
    programs.program = "Program 2"
    assert programs.program == 2
    assert programs.parameters[0].value == 0.25
    programs.program = 1
    out = programs.process(np.full((2, 64), 0.5, np.float32))
    assert np.all(out == 0.125)
    with pytest.raises(IndexError):
        programs.program = 3
    with pytest.raises(KeyError):
        programs.program = "Program 9"


def test_a_refused_request_leaves_the_plugin_usable(programs):
    state = programs.save_state()
    state["binary_sha256"] = "0" * 64
    with pytest.raises(WorkerError) as caught:
        programs.load_state(state)
    assert caught.value.message == "State is incompatible with this VST2 DLL"
    assert programs.alive
    assert programs.process(sine(64)).shape == (2, 64)
    with pytest.raises(ValueError):
        programs.parameters[0] = 1.5
    assert programs.parameters.set(0, 0.5) == 0.5
