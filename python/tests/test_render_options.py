"""Renders with what the host library offers beyond audio, as the render command has them:
the transport in every block, the plug-in's MIDI out, a latency it sets once it runs, chosen
outputs and a sidechain, through Plugin.render, a call and a batch job."""

import numpy as np
import pytest

import orvane_vst2
from conftest import RATE, WINDOWS_BUILD
from orvane_vst2.batch import Job, PluginPool, run_job

HOST_SERVICES = WINDOWS_BUILD / "tests" / "plugins" / "host_services_plugin.dll"


def services(monkeypatch, options, log=None):
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", options)
    if log is not None:
        monkeypatch.setenv("ORVANE_TEST_PLUGIN_LOG", str(log))
    return orvane_vst2.Plugin(str(HOST_SERVICES), sample_rate=RATE, block_size=64)


def ramp(frames, channels=2):
    return np.tile(np.arange(frames, dtype=np.float32) / frames, (channels, 1))


def times_asked(log):
    return [line for line in log.read_text().splitlines() if line.startswith("time pos=")]


def test_every_block_carries_the_transport_at_the_tempo_asked(monkeypatch, tmp_path):
    log = tmp_path / "log.txt"
    with services(monkeypatch, "time=0xFFFF", log) as plugin:
        log.write_text("")  # the open's question, answered without a transport
        plugin.render(ramp(640), tempo=90, time_signature=(3, 4))
        asked = times_asked(log)
        assert len(asked) == 10  # one block after another, each told where it starts
        assert all("tempo=90.000 " in line and "sig=3/4" in line for line in asked)
        assert asked[0].startswith("time pos=0.0 ") and asked[-1].startswith("time pos=576.0 ")
        plugin.transport = {"tempo": 140, "time_signature": (7, 8)}
        log.write_text("")
        plugin(ramp(128))  # a call renders at the Plugin's transport, on a fresh instance
        asked = times_asked(log)[1:]
        assert len(asked) == 2
        assert all("tempo=140.000 " in line and "sig=7/8" in line for line in asked)
        log.write_text("")
        plugin.render(ramp(128), tempo=None)  # a render without a tempo: 120 in 4/4
        asked = times_asked(log)
        assert len(asked) == 2
        assert all("tempo=120.000 " in line and "sig=4/4" in line for line in asked)


def test_midi_out_and_a_latency_set_once_running_are_trimmed_alike(monkeypatch):
    notes = [(0, b"\x90\x3c\x64"), (100, b"\x80\x3c\x00"), (300, b"\x90\x3e\x64"),
             (350, b"\x80\x3e\x00")]
    with services(monkeypatch, "echo,latency=128@1") as plugin:
        plain = plugin.render(ramp(640), midi=notes, midi_time="samples")
        assert plugin.latency == 128  # set in the first block, after the open's 0
        np.testing.assert_array_equal(plain[0], ramp(640)[0])  # nothing trimmed
        assert plugin.midi_out == [(t, bytes(m)) for t, m in notes]
    with services(monkeypatch, "echo,latency=128@1") as plugin:
        learned = plugin.render(ramp(640), midi=notes, midi_time="samples", learn_latency=True)
        # The output starts 128 frames in, and so does the MIDI sent back.
        np.testing.assert_array_equal(learned[0, :512], ramp(640)[0, 128:])
        assert plugin.midi_out == [(172, b"\x90\x3e\x64"), (222, b"\x80\x3e\x00")]


def test_a_plugin_without_audio_outputs_renders_its_midi(monkeypatch, tmp_path):
    with services(monkeypatch, "echo,inputs=0,outputs=0") as plugin:
        out = plugin.render(None, midi=[(0.001, b"\x90\x40\x40"), (0.002, b"\x80\x40\x00")],
                            length=0.01)
        assert out.shape == (0, 480)
        assert plugin.midi_out == [(48, b"\x90\x40\x40"), (96, b"\x80\x40\x00")]
        with pytest.raises(orvane_vst2.RenderError, match="no audio outputs"):
            plugin.render(None, length=0.01, output=tmp_path / "out.wav")


def test_chosen_outputs_and_a_sidechain_as_array_or_file(monkeypatch, tmp_path):
    main, side = ramp(256), 0.25 * ramp(200, 1)
    expected = np.stack([np.pad(side[0], (0, 56)) + 2 / 64, main[0]])
    with services(monkeypatch, "inputs=3,outputs=4") as plugin:  # output k: input k mod 3 + k/64
        by_arrays = plugin.render(main, sidechain=side, outputs=[2, 0])
        np.testing.assert_array_equal(by_arrays, expected)
        orvane_vst2.write_audio(tmp_path / "main.wav", main, RATE)
        orvane_vst2.write_audio(tmp_path / "side.wav", side, RATE)
        by_files = plugin.render(tmp_path / "main.wav", sidechain=tmp_path / "side.wav",
                                 outputs=[2, 0], output=tmp_path / "out.wav")
        np.testing.assert_array_equal(by_files, expected)
        np.testing.assert_array_equal(orvane_vst2.read_audio(tmp_path / "out.wav")[0], expected)
        with pytest.raises(ValueError, match="outputs 0 to 3"):
            plugin.render(main, sidechain=side, outputs=[4])
        with pytest.raises(ValueError, match="sidechain file goes with an input file"):
            plugin.render(main, sidechain=tmp_path / "side.wav")


def test_a_job_takes_the_render_options_and_fails_at_once_on_a_bad_one(monkeypatch, tmp_path):
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", "inputs=3,outputs=4")
    orvane_vst2.write_audio(tmp_path / "main.wav", ramp(256), RATE)
    orvane_vst2.write_audio(tmp_path / "side.wav", 0.25 * ramp(256, 1), RATE)
    common = dict(input=tmp_path / "main.wav", sidechain=tmp_path / "side.wav", tempo=100)
    pool = PluginPool(capacity=1)
    try:
        good = run_job(Job(str(HOST_SERVICES), output=tmp_path / "a.wav", outputs=[2],
                           **common), pool)
        bad_output = run_job(Job(str(HOST_SERVICES), output=tmp_path / "b.wav", outputs=[9],
                                 **common), pool)
        bad_program = run_job(Job(str(HOST_SERVICES), output=tmp_path / "c.wav",
                                  program="no such program", **common), pool)
    finally:
        pool.close()
    assert good.ok, good.error
    written = orvane_vst2.read_audio(good.output)[0]
    np.testing.assert_array_equal(written, 0.25 * ramp(256, 1) + 2 / 64)
    assert "outputs 0 to 3" in bad_output.error and bad_output.attempts == 1
    assert "no such program" in bad_program.error and bad_program.attempts == 1


def test_a_chains_latency_is_its_plugins_as_they_report_it(monkeypatch):
    with services(monkeypatch, "latency=100@1") as first, \
            services(monkeypatch, "latency=28@1") as second:
        chain = orvane_vst2.Chain([first, second])
        assert chain.latency == 0  # both say 0 when opened
        chain.process(ramp(256))
        assert chain.latency == 128
