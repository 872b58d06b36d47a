"""Presets from Python: every format round-trips into a fresh plug-in that then processes the
same samples; a preset of another plug-in is refused with both IDs."""

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, SINE, sine


@pytest.mark.parametrize("name", ["gain.fxp", "gain.fxb", "gain.json"])
def test_every_format_gives_the_same_output(tmp_path, name):
    block = sine(512)
    with orvane_vst2.Plugin(GAIN, RATE, 512) as first:
        first.parameters["Gain"] = 0.3
        first.parameters["Phase"] = 1.0
        first.save_preset(tmp_path / name)
        expected = first.process(block)
    assert (tmp_path / name).read_bytes().startswith(b"CcnK") == (not name.endswith(".json"))
    with orvane_vst2.Plugin(GAIN, RATE, 512) as second:
        parameters = orvane_vst2.load_preset(second, tmp_path / name)
        assert [p.value for p in parameters][0] == pytest.approx(0.3)
        np.testing.assert_array_equal(second.process(block), expected)


def test_a_preset_of_another_plugin_is_refused_unless_ignored(tmp_path):
    with orvane_vst2.Plugin(GAIN, RATE, 512) as gain:
        orvane_vst2.save_preset(gain, tmp_path / "gain.preset", "fxp")
    with orvane_vst2.Plugin(SINE, RATE, 512) as synth:
        with pytest.raises(ValueError, match=r"gain.preset: the preset is for the plug-in with unique ID"):
            synth.load_preset(tmp_path / "gain.preset")
        # Both have three parameters: with the ID ignored the values load.
        assert len(synth.load_preset(tmp_path / "gain.preset", ignore_id=True)) == 3
    with pytest.raises(ValueError, match="fxp, fxb or json"):
        orvane_vst2.save_preset(None, tmp_path / "x", "wav")
