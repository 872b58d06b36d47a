"""Failures as exceptions: what the worker said, for which request, how it ended and what it
wrote to standard error; real refusals of the worker, and crafted ones from a stand-in."""

import threading

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, TEST_PLUGIN, fake_launcher, sine
from orvane_vst2 import PluginCrashed, WorkerError, WorkerTimeout


def test_a_file_that_is_no_plugin_is_refused_with_the_workers_text(tmp_path):
    bad = tmp_path / "not a plugin.dll"
    bad.write_text("text, not a DLL")
    with pytest.raises(WorkerError) as caught:
        orvane_vst2.Plugin(bad)
    error = caught.value
    assert type(error) is WorkerError
    assert (error.kind, error.operation, error.exit_code) == ("refused", "open", 1)
    assert error.message and error.message in str(error)
    assert error.message in error.stderr  # the worker's one line on standard error


def test_a_missing_worker_is_a_launch_failure(tmp_path):
    with pytest.raises(WorkerError) as caught:
        orvane_vst2.Plugin(GAIN, worker=tmp_path / "absent.exe")
    assert caught.value.kind == "launch" and "absent.exe" in caught.value.message


@pytest.mark.parametrize("mode, kind, exit_code, cls", [
    ("crash", "refused", 1, PluginCrashed),
    ("gone", "ended", 3, WorkerError),
    ("hang", "timed_out", None, WorkerTimeout),
])
def test_failures_of_a_stand_in_worker(mode, kind, exit_code, cls):
    with pytest.raises(WorkerError) as caught:
        orvane_vst2.Plugin(GAIN, open_timeout=1, **fake_launcher(mode))
    error = caught.value
    assert type(error) is cls
    assert (error.kind, error.operation, error.exit_code) == (kind, "open", exit_code)
    if mode == "crash":
        assert error.message.startswith("VST2 plug-in crashed with exception 0x")
        assert "fake worker: VST2 plug-in crashed" in error.stderr
    if mode == "gone":
        assert "gone without a reply" in error.stderr
    if mode == "hang":
        assert error.signal == 9  # killed at the deadline


def test_errors_survive_pickling():
    import pickle
    error = PluginCrashed("open refused: x", message="x", operation="open", exit_code=1,
                          stderr="tail")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is PluginCrashed
    assert (str(copy), copy.message, copy.exit_code, copy.stderr) == \
        ("open refused: x", "x", 1, "tail")


def test_the_gil_is_released_while_the_worker_is_awaited(tmp_path):
    go = tmp_path / "go"
    caught = []

    def open_plugin():
        try:
            orvane_vst2.Plugin(GAIN, **fake_launcher(f"wait:{go}"))
        except WorkerError as error:
            caught.append(error)

    thread = threading.Thread(target=open_plugin)
    thread.start()
    # Runs only while the other thread waits without the GIL; the stand-in replies "no go"
    # after 20 s if this never happens.
    go.write_text("")
    thread.join(30)
    assert [type(e) for e in caught] == [PluginCrashed]


def test_a_refused_block_stops_the_worker(monkeypatch):
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", "write=nan")
    with orvane_vst2.Plugin(TEST_PLUGIN, RATE, 512) as plugin:
        with pytest.raises(WorkerError) as caught:
            plugin.process(sine(512))
        assert (caught.value.message, caught.value.operation) == ("Non-finite plug-in audio",
                                                                  "process")
        assert not plugin.alive
        with pytest.raises(WorkerError) as again:
            plugin.parameters[0]
        assert again.value.kind == "usage" and "stopped" in again.value.message


def test_render_errors_leave_the_plugin_usable(gain, tmp_path):
    cases = [
        (dict(parameters={"Volume": 0.5}), "Volume"),
        (dict(midi=[(0.0, [0xF0, 1, 2])]), "MIDI"),
        (dict(automation={"Gain": [(1.0, 0.5), (0.5, 0.7)]}), "automation"),
        (dict(tail="soon"), "soon"),
    ]
    for options, text in cases:
        with pytest.raises(orvane_vst2.RenderError, match=text):
            gain.render(sine(1000), **options)
    with pytest.raises(orvane_vst2.RenderError):
        gain.render(tmp_path / "absent.wav")
    assert gain.render(sine(1000)).shape == (2, 1000)
