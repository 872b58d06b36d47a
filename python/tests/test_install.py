"""The package as pip installs it offline into a virtual environment of Debian's Python: its
files, its command and the worker bundled with it."""

import os
import subprocess
import sys

from conftest import GAIN, NATIVE_BUILD, ROOT

PROGRAM = """
import orvane_vst2
launch = orvane_vst2.find_launch()
assert launch.worker == orvane_vst2.packaged_worker(), launch
with orvane_vst2.Plugin(r"{gain}") as plugin:
    print(orvane_vst2.__file__, plugin.parameters.names)
"""


def test_pip_installs_the_package_offline(tmp_path):
    venv = tmp_path / "venv"
    # Debian's pip installs into it (--python): a pip of its own would only take longer.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ORVANE_VST2_WORKER")}
    pip = subprocess.run(
        ["/usr/bin/python3", "-m", "pip", "--python", str(venv / "bin" / "python"), "install",
         "--no-build-isolation", "--no-index", str(ROOT / "python")],
        env=dict(env, ORVANE_VST2_CMAKE_BUILD_DIR=str(NATIVE_BUILD)), capture_output=True,
        text=True, timeout=240)
    assert pip.returncode == 0, pip.stdout + pip.stderr

    run = subprocess.run([str(venv / "bin" / "python"), "-c", PROGRAM.format(gain=GAIN)],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(str(venv)) and "['Gain', 'Mix', 'Phase']" in run.stdout
    command = subprocess.run([str(venv / "bin" / "orvane-vst2-batch"), "--help"], env=env,
                             capture_output=True, text=True, timeout=60)
    assert command.returncode == 0 and "--scheduler" in command.stdout and "--tls-ca" in command.stdout
    # The README's cluster commands, from the environment that has the package.
    for program in ([str(venv / "bin" / "orvane-vst2-certs"), "--help"],
                    [str(venv / "bin" / "python"), "-m", "distributed.cli.dask_worker", "--help"],
                    [str(venv / "bin" / "python"), "-m", "distributed.cli.dask_scheduler", "--help"]):
        run = subprocess.run(program, env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
