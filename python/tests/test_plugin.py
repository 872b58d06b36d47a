"""The Plugin against the example plug-ins: what it describes, its parameters and state, and
audio through process() matching the render engine's file render sample for sample."""

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, SINE, sine

DESCRIPTION_KEYS = {"architecture", "binary_sha256", "block_size", "inputs", "is_instrument",
                    "latency_frames", "native_editor_supported", "outputs", "parameters",
                    "plugin_version", "programs", "sample_rate", "startup_seconds",
                    "state_kind", "unique_id"}


@pytest.mark.parametrize("path, inputs, instrument, names", [
    (GAIN, 2, False, ["Gain", "Mix", "Phase"]),
    (SINE, 0, True, ["Volume", "Attack", "Release"]),
])
def test_description_is_the_open_reply(path, inputs, instrument, names):
    with orvane_vst2.Plugin(path, 44100, 256) as plugin:
        d = plugin.description
        assert DESCRIPTION_KEYS <= d.keys()
        assert (d["inputs"], d["outputs"], d["is_instrument"]) == (inputs, 2, instrument)
        assert (d["sample_rate"], d["block_size"]) == (44100, 256)
        assert [p["name"] for p in d["parameters"]] == names
        assert plugin.parameters.names == names
        assert plugin.alive
    assert not plugin.alive


def test_parameters_by_index_and_name(gain):
    assert [p.index for p in gain.parameters] == [0, 1, 2]
    mix = gain.parameters["Mix"]
    assert (mix.index, mix.value, mix.display, mix.units) == (1, 1.0, "100", "%")
    gain.parameters["Gain"] = 0.75
    gain.parameters[2] = 1.0
    assert gain.parameters.set(1, 0.25) == pytest.approx(0.25)
    got = list(gain.parameters)
    assert [p.value for p in got] == pytest.approx([0.75, 0.25, 1.0])
    assert got[2].display == "Inverted"
    with pytest.raises(KeyError):
        gain.parameters["Volume"]
    with pytest.raises(IndexError):
        gain.parameters[3] = 0.5
    with pytest.raises(ValueError):
        gain.parameters["Gain"] = 1.5  # refused before it reaches the worker
    assert gain.alive


def test_state_round_trip(gain):
    gain.parameters["Gain"] = 0.25
    gain.parameters["Phase"] = 1.0
    document = gain.save_state()
    assert document["binary_sha256"] == gain.description["binary_sha256"]
    gain.parameters["Gain"] = 0.9
    gain.parameters["Phase"] = 0.0
    restored = gain.load_state(document)
    assert [p.value for p in restored] == pytest.approx([0.25, 1.0, 1.0])
    assert gain.parameters["Phase"].display == "Inverted"


def rendered_file(tmp_path, audio, **options):
    """The render engine's whole path through a new plug-in: WAV in, render, WAV out."""
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    orvane_vst2.write_audio(source, audio, RATE)
    with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
        plugin.render(source, output=target, **options)
    out, rate, kind = orvane_vst2.read_audio(target)
    assert (rate, kind) == (RATE, "float")
    return out


def test_process_matches_the_file_render(tmp_path):
    audio = sine(RATE // 4 + 100)  # not a whole number of blocks
    reference = rendered_file(tmp_path, audio, parameters={"Gain": 0.7})
    with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
        out = plugin.process(audio, parameters={"Gain": 0.7})
    np.testing.assert_array_equal(out, reference)
    # After the first block's ramp the gain is the parameter's: -60 dB + 0.7 × 72 dB.
    np.testing.assert_allclose(out[:, 512:], audio[:, 512:] * 10 ** (-9.6 / 20), rtol=1e-5)


@pytest.mark.parametrize("layout", ["interleaved view", "float64", "row slice"])
def test_process_reads_any_layout_and_writes_into_out(gain, layout):
    audio = sine(3000)
    interleaved = np.ascontiguousarray(audio.T)
    block = {"interleaved view": interleaved.T, "float64": audio.astype(np.float64),
             "row slice": np.vstack([audio, audio])[1:3]}[layout]
    expected = audio if layout != "row slice" else np.vstack([audio[1], audio[0]])
    out = np.full((2, 3000), np.nan, dtype=np.float32)
    assert gain.process(block, out) is out
    np.testing.assert_array_equal(out, expected)  # 0 dB, full mix: the input itself


def test_process_refuses_what_the_worker_would(gain):
    with pytest.raises(ValueError, match="channels"):
        gain.process(np.zeros((1, 64), np.float32))
    with pytest.raises(ValueError, match="NaN"):
        gain.process(np.full((2, 64), np.nan, np.float32))
    with pytest.raises(ValueError, match="contiguous"):
        gain.process(sine(64), np.zeros((64, 2), np.float32).T)
    with pytest.raises(ValueError, match="past"):
        gain.process(sine(64), midi=[(64, b"\x90\x40\x40")])
    assert gain.alive  # nothing of it reached the worker


def test_threads_share_one_plugin_in_turn(gain):
    from concurrent.futures import ThreadPoolExecutor
    blocks = [sine(2048, frequency=100.0 * (k + 1)) for k in range(8)]
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(gain.process, blocks))
    for block, out in zip(blocks, outs):
        np.testing.assert_array_equal(out, block)
