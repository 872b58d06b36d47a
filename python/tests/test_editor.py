"""The plug-in's editor from Python on a machine without a display: editor=True gives the worker
a Wine session whose desktop has a display of its own, stopped with the plug-in."""

import os

import pytest

import orvane_vst2
from conftest import GAIN, RATE, SINE


def test_an_editor_opens_without_a_display_and_its_x_server_ends_with_the_plugin(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with orvane_vst2.Plugin(GAIN, RATE, 512, editor=True) as gain:
        display = gain.display
        assert display and display.startswith(":")
        socket = f"/tmp/.X11-unix/X{display[1:]}"
        assert os.path.exists(socket)
        gain.show_editor()
        gain.show_editor()  # already open: stays open
        gain.hide_editor()
        gain.show_editor()
        gain.parameters["Gain"] = 0.25  # the plug-in works beside its editor
    assert not os.path.exists(socket)


def test_a_plugin_without_an_editor_says_so_and_stays_usable(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with orvane_vst2.Plugin(SINE, RATE, 512, editor=True) as synth:
        with pytest.raises(orvane_vst2.WorkerError):
            synth.show_editor()
        assert synth.alive
    with orvane_vst2.Plugin(SINE, RATE, 512) as plain:
        assert plain.display is None
