"""The plug-in as a function of arrays: plugin(audio, rate) and plugin(midi, duration=S), its
parameters as attributes and keys, MIDI in every form, integer audio, reset() and Chain."""

import mido
import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, SINE, TEST_PLUGIN, sine

A4 = 69
NOTE = [mido.Message("note_on", note=A4, velocity=100, time=0.1),
        mido.Message("note_off", note=A4, time=0.3)]
NOTE_BYTES = [(0.1, [0x90, A4, 100]), (0.3, [0x80, A4, 0])]


def test_parameters_as_attributes_and_keys(gain):
    p = gain.parameters
    assert "Mix" in p and "mix" in p and "Volume" not in p and 0 not in p
    assert p[-1].name == "Phase" and p[-3].name == "Gain"
    assert (p.Mix.index, gain.mix.index, gain.Mix.value) == (1, 1, 1.0)
    assert (gain.mix.range, gain.mix.display, gain.mix.units) == ((0.0, 1.0), "100", "%")
    gain.mix = 0.25
    p.gain = 0.5
    assert float(gain.mix) == pytest.approx(0.25) and p["Gain"].value == pytest.approx(0.5)
    assert gain.inputs == 2  # the Plugin's own attributes come first
    with pytest.raises(IndexError):
        p[-4]
    with pytest.raises(KeyError, match="Gain, Mix, Phase"):
        p["Volume"]
    with pytest.raises(AttributeError, match="volume"):
        gain.volume
    with pytest.raises(ValueError):
        gain.mix = 1.5
    assert gain.alive


def test_calling_gives_the_same_output_every_time(gain, tmp_path):
    audio = sine(RATE // 10)
    with orvane_vst2.Plugin(GAIN, RATE, 512) as fresh:
        fresh.gain = 0.4
        expected = fresh.process(audio)
    gain.gain = 0.4
    first = gain(audio)
    again = gain(audio)  # a fresh instance with Gain 0.4, not the first call's continuation
    np.testing.assert_array_equal(first, expected)
    np.testing.assert_array_equal(again, expected)
    np.testing.assert_array_equal(gain(audio.T), expected.T)  # (frames, channels) in and out
    scaled = gain((audio * 32767).astype(np.int16))
    np.testing.assert_array_equal(scaled, gain((audio * 32767).astype(np.int16) / 32768))
    assert gain.parameters["Gain"].value == pytest.approx(0.4)
    orvane_vst2.write_audio(tmp_path / "in.wav", audio, RATE)
    np.testing.assert_array_equal(gain(tmp_path / "in.wav"), expected)  # a file, as render()


def test_calling_at_another_rate_reopens_the_plugin(gain):
    gain.mix = 0.5
    out = gain(sine(4410), 44100)
    assert gain.sample_rate == 44100 and out.shape == (2, 4410)
    assert gain.mix.value == pytest.approx(0.5)


def test_reset_gives_a_fresh_instance_with_the_same_state(gain):
    audio = sine(2048)
    gain.gain = 0.3
    gain.process(audio)  # its smoothing has moved on from the open
    state = gain.save_state()
    gain.reset()
    with orvane_vst2.Plugin(GAIN, RATE, 512) as fresh:
        fresh.load_state(state)
        np.testing.assert_array_equal(gain.process(audio), fresh.process(audio))
    assert gain.save_state() == state


@pytest.mark.parametrize("form", ["mido", "message, seconds", "midi file"])
def test_an_instrument_takes_midi_in_every_form(synth, tmp_path, form):
    reference = synth.render(None, midi=NOTE_BYTES, length=1.0)
    if form == "mido":
        midi = NOTE
    elif form == "message, seconds":
        midi = [(bytes(m.bytes()), m.time) for m in NOTE]
    else:
        midi = mido.MidiFile(ticks_per_beat=480)  # 120 per minute: a tick is 1/960 s
        midi.tracks.append(mido.MidiTrack([
            mido.Message("note_on", note=A4, velocity=100, time=96),
            mido.Message("note_off", note=A4, time=192)]))
    np.testing.assert_array_equal(synth(midi, duration=1.0), reference)


def test_process_takes_mido_messages_in_seconds(synth):
    silence = np.zeros((0, RATE // 2), np.float32)
    frames = synth.process(silence, midi=[(4800, [0x90, A4, 100]), (14400, [0x80, A4, 0])])
    synth.reset()
    np.testing.assert_array_equal(synth.process(silence, midi=NOTE), frames)


@pytest.mark.parametrize("midi, text", [
    ([(-5, b"\x90\x40\x40")], "event 0 .*0 or more"),
    ([(0, b"\x90\x40\x40"), (10, b"\x90\x40")], "event 1 .*status 144 takes 2"),
    ([(0, [0x40, 1, 2])], "event 0 .*status byte"),
    ([mido.Message("sysex", data=[1, 2, 3])], "event 0 .*system exclusive"),
    ([(0, "note")], "event 0 .*bytes"),
    ([(float("nan"), b"\x90\x40\x40")], "event 0"),
])
def test_bad_midi_is_a_value_error_naming_the_event(synth, midi, text):
    for call in (lambda: synth.render(None, midi=midi, length=0.1),
                 lambda: synth(midi, duration=0.1)):
        with pytest.raises(ValueError, match=text) as caught:
            call()
        assert "array(" not in str(caught.value)  # no buffer printed
    with pytest.raises(ValueError, match="event"):
        synth.process(np.zeros((0, 64), np.float32), midi=[(-1, b"\x90\x40\x40")])
    assert synth.alive


def test_a_nan_anywhere_in_the_input_is_a_value_error(gain, tmp_path):
    audio = sine(1000)
    audio[1, 777] = np.nan
    source = tmp_path / "nan.wav"
    orvane_vst2.write_audio(source, audio, RATE)
    for call in (lambda: gain(audio), lambda: gain.render(audio), lambda: gain.render(source),
                 lambda: gain.process(audio)):
        with pytest.raises(ValueError, match="NaN"):
            call()
    assert gain.alive and gain(sine(1000)).shape == (2, 1000)


def test_a_chain_equals_its_plugins_in_turn():
    audio = sine(RATE // 2 + 77)
    with orvane_vst2.Plugin(GAIN) as a, orvane_vst2.Plugin(GAIN) as b, \
            orvane_vst2.Plugin(GAIN) as c:
        a.gain, b.phase, c.mix = 0.6, 1.0, 0.5
        chain = orvane_vst2.Chain([a, b, c])
        got = chain(audio)
        for plugin in (a, b, c):
            plugin.reset()
        expected = c.process(b.process(a.process(audio)))
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(chain(audio), expected)  # reset before the call


def test_a_chain_starting_with_an_instrument():
    with orvane_vst2.Plugin(SINE) as synth, orvane_vst2.Plugin(GAIN) as gain:
        gain.phase = 1.0
        out = orvane_vst2.Chain([synth, gain])(NOTE, duration=0.5)
        synth.reset()
        gain.reset()
        alone = synth.process(np.zeros((0, RATE // 2), np.float32), midi=NOTE)
        np.testing.assert_array_equal(out, gain.process(alone))


def test_a_chain_refuses_misfits_and_reports_a_failed_stage(monkeypatch):
    with orvane_vst2.Plugin(GAIN) as gain, orvane_vst2.Plugin(GAIN, 44100) as other:
        with pytest.raises(ValueError, match="Hz"):
            orvane_vst2.Chain([gain, other])
        monkeypatch.setenv("ORVANE_TEST_PLUGIN", "write=nan")
        with orvane_vst2.Plugin(TEST_PLUGIN, RATE, 512) as broken:
            with pytest.raises(orvane_vst2.WorkerError):
                orvane_vst2.Chain([gain, broken, gain]).process(sine(RATE))
