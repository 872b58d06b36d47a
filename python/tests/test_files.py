"""The same render gives the same file, byte for byte, whatever the moment it was written."""

import time

import pytest

import orvane_vst2
from conftest import GAIN, RATE, sine

FORMATS = [("wav", "float"), ("wav", "16"), ("aiff", "24"), ("flac", "24")]


def test_two_renders_of_one_job_give_identical_files(tmp_path):
    orvane_vst2.write_audio(tmp_path / "in.wav", sine(RATE // 10), RATE)

    def render(tag):
        with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
            for kind, sample_format in FORMATS:
                plugin.render(tmp_path / "in.wav", parameters={"Gain": 0.6},
                              output=tmp_path / f"{tag}-{sample_format}.{kind}",
                              output_format=sample_format)
                orvane_vst2.write_audio(tmp_path / f"{tag}-plain-{sample_format}.{kind}",
                                        sine(1000), RATE, format=sample_format)

    render("first")
    time.sleep(1.1)  # a time stamp in seconds would differ now
    render("second")
    for first in sorted(tmp_path.glob("first-*")):
        second = tmp_path / first.name.replace("first-", "second-")
        assert first.read_bytes() == second.read_bytes(), first.name
    assert b"PEAK" not in (tmp_path / "first-float.wav").read_bytes()
