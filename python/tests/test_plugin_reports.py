"""What the plug-in tells the host: its MIDI, its latency, its own parameter changes, and the
transport it is given, through the host services test plug-in and, when they are beside the
checkout, third-party DLLs."""

import os

import numpy as np
import pytest

import orvane_vst2
from conftest import ROOT, RATE, WINDOWS_BUILD

HOST_SERVICES = WINDOWS_BUILD / "tests" / "plugins" / "host_services_plugin.dll"
SHARED_PLUGINS = ROOT.parent / "shared" / "plugins"


def services(monkeypatch, options: str) -> orvane_vst2.Plugin:
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", options)
    return orvane_vst2.Plugin(str(HOST_SERVICES), sample_rate=RATE, block_size=64)


def test_midi_latency_and_parameter_changes_come_back(monkeypatch):
    with services(monkeypatch, "echo,latency=480@2,automate=1") as plugin:
        assert plugin.latency == 0
        silence = np.zeros((2, 128), dtype=np.float32)
        plugin.process(silence, midi=[(5, b"\x90\x3c\x64"), (70, b"\x80\x3c\x00")])
        # Each block's events come back at their frames of the call.
        assert plugin.midi_out == [(5, b"\x90\x3c\x64"), (70, b"\x80\x3c\x00")]
        assert plugin.latency == 480
        changes = plugin.parameter_changes()
        assert [kind for kind, _, _ in changes] == ["begin", "value", "end"] * 2
        assert changes[1] == ("value", 1, pytest.approx(0.001))
        assert plugin.parameter_changes() == []


@pytest.mark.skipif(not (SHARED_PLUGINS / "d_metronome-noui-vst.dll").is_file(),
                    reason="the shared plug-ins are not beside the checkout")
def test_a_metronome_clicks_on_the_transports_beats():
    with orvane_vst2.Plugin(str(SHARED_PLUGINS / "d_metronome-noui-vst.dll"), sample_rate=RATE,
                            block_size=480) as metronome:
        assert metronome.transport is None
        silent = metronome.process(np.zeros((0, 4800), dtype=np.float32))
        assert not np.any(silent)  # no time, no clicks
        metronome.transport = {"tempo": 120, "position": 0}
        out = metronome.process(np.zeros((0, 48000), dtype=np.float32))[0]
        loud = np.flatnonzero(np.abs(out) > 1e-4)
        onsets = [int(loud[0])] + [int(b) for a, b in zip(loud, loud[1:]) if b - a > 2400]
        assert onsets == [0, 24000]
        assert metronome.transport["position"] == 48000
