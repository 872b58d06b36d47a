"""MIDI into the example synth: from a list in seconds or samples and from a Standard MIDI
File, through render() and through process()."""

import struct

import numpy as np
import pytest

from conftest import RATE

NOTE_ON, NOTE_OFF = 0.1, 0.3  # seconds
A4 = 69


def smf(tmp_path):
    """A type 0 file at 480 ticks per quarter and the default 120 per minute: a tick is
    1/960 s, so the note lies at ticks 96 and 288."""
    events = bytes([0x60, 0x90, A4, 100]) + bytes([0x81, 0x40, 0x80, A4, 0]) + \
        bytes([0x00, 0xFF, 0x2F, 0x00])
    data = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + \
        b"MTrk" + struct.pack(">I", len(events)) + events
    path = tmp_path / "note.mid"
    path.write_bytes(data)
    return path


SOURCES = {
    "seconds": lambda tmp: dict(midi=[(NOTE_ON, [0x90, A4, 100]), (NOTE_OFF, bytes([0x80, A4, 0]))]),
    "samples": lambda tmp: dict(midi=[(4800, b"\x90\x45\x64"), (14400, b"\x80\x45\x00")],
                                midi_time="samples"),
    "file": lambda tmp: dict(midi=smf(tmp)),
}


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    import orvane_vst2
    from conftest import SINE
    with orvane_vst2.Plugin(SINE, RATE, 512) as synth:
        return synth.render(None, **SOURCES["seconds"](tmp_path_factory.mktemp("midi")))


def test_a_note_starts_on_its_sample_and_sounds_at_its_pitch(reference):
    assert reference.shape == (2, round((NOTE_OFF + 2.0) * RATE))  # the MIDI's end + 2 s tail
    start = round(NOTE_ON * RATE)
    assert not reference[:, :start].any()
    assert reference[0, start] != 0
    held = reference[0, start + 2400:round(NOTE_OFF * RATE)]  # past the attack
    crossings = np.count_nonzero(np.diff(np.signbit(held)))
    assert crossings == pytest.approx(2 * 440 * len(held) / RATE, abs=2)
    assert not reference[:, -RATE:].any()  # released long before the end


@pytest.mark.parametrize("source", ["samples", "file"])
def test_every_midi_source_renders_alike(synth, reference, tmp_path, source):
    np.testing.assert_array_equal(synth.render(None, **SOURCES[source](tmp_path)), reference)


def test_process_places_events_across_blocks(synth):
    out = synth.process(np.zeros((0, 2048), np.float32), midi=[(700, [0x90, A4, 100]),
                                                                (1500, [0x80, A4, 0])])
    assert not out[:, :700].any() and out[0, 700] != 0
    # The release of 100 ms has begun at 1500: the envelope falls from there.
    assert np.abs(out[0, 1600:2048]).max() < np.abs(out[0, 1000:1500]).max()
