"""A cluster that admits only its own: a TLS scheduler and two workers on 127.0.0.1, started
with the commands the README gives, with certificates from orvane-vst2-certs. Jobs render
through them; a client without a certificate, or with one of another CA, is refused."""

import json
import socket
import ssl
import subprocess
import sys
import time

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, sine
from orvane_vst2.batch import Job, render_many, security
from orvane_vst2.certs import make_certificates

QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dask_command(name, *arguments):
    return [sys.executable, "-m", f"distributed.cli.dask_{name}", *map(str, arguments)]


def tls_arguments(certs, name):
    return ["--tls-ca-file", certs / "ca.pem", "--tls-cert", certs / f"{name}.pem",
            "--tls-key", certs / f"{name}-key.pem"]


def scheduler_address(path, deadline):
    while time.monotonic() < deadline:
        if path.is_file():
            try:
                return json.loads(path.read_text())["address"]
            except (ValueError, KeyError):
                pass
        time.sleep(0.1)
    raise AssertionError("the scheduler did not start")


def test_a_tls_cluster_renders_and_refuses_strangers(tmp_path):
    from distributed import Client
    certs, strangers = tmp_path / "certs", tmp_path / "strangers"
    make_certificates(certs)
    make_certificates(strangers, ["client"])  # a CA of its own
    assert (certs / "client-key.pem").stat().st_mode & 0o077 == 0
    orvane_vst2.write_audio(tmp_path / "in.wav", sine(RATE // 10), RATE)
    file = tmp_path / "scheduler.json"
    processes = [subprocess.Popen(dask_command(
        "scheduler", "--host", "127.0.0.1", "--port", 0, "--protocol", "tls", "--no-dashboard",
        "--scheduler-file", file, *tls_arguments(certs, "scheduler")), **QUIET)]
    try:
        address = scheduler_address(file, time.monotonic() + 60)
        assert address.startswith("tls://127.0.0.1:")
        processes.append(subprocess.Popen(dask_command(
            "worker", address, "--nworkers", 2, "--nthreads", 1, "--host", "127.0.0.1",
            "--no-dashboard", *tls_arguments(certs, "worker")), **QUIET))
        ours = security(str(certs / "ca.pem"), str(certs / "client.pem"),
                        str(certs / "client-key.pem"))
        with Client(address, security=ours, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
            jobs = [Job(GAIN, tmp_path / "in.wav", tmp_path / f"tls{i}.wav") for i in range(4)]
            results = render_many(jobs, client)
        assert all(r.ok for r in results) and len({r.worker for r in results}) == 2
        assert all(r.worker.startswith("tls://127.0.0.1:") for r in results)
        np.testing.assert_array_equal(orvane_vst2.read_audio(results[3].output)[0],
                                      sine(RATE // 10))

        host, port = address[len("tls://"):].rsplit(":", 1)
        # Without a certificate: the scheduler ends the handshake.
        bare = ssl.create_default_context(cafile=str(certs / "ca.pem"))
        bare.check_hostname = False
        with pytest.raises((ssl.SSLError, ConnectionError)):
            with socket.create_connection((host, int(port)), timeout=10) as raw:
                with bare.wrap_socket(raw) as tls:
                    tls.sendall(b"\0" * 16)
                    tls.recv(1)
        # With a certificate of another CA, as a Dask client.
        other = security(str(certs / "ca.pem"), str(strangers / "client.pem"),
                         str(strangers / "client-key.pem"))
        with pytest.raises((OSError, TimeoutError)):
            Client(address, security=other, timeout=5)
        # Plain TCP to the TLS port.
        with pytest.raises((OSError, TimeoutError)):
            Client(address.replace("tls://", "tcp://"), timeout=5)

        # The command, with its TLS options.
        (tmp_path / "jobs.jsonl").write_text(json.dumps(
            {"plugin": str(GAIN), "input": "in.wav", "output": "cli.wav"}) + "\n")
        run = subprocess.run(
            [sys.executable, "-m", "orvane_vst2.batch", str(tmp_path / "jobs.jsonl"), "--quiet",
             "--scheduler", address, "--tls-ca", str(certs / "ca.pem"),
             "--tls-cert", str(certs / "client.pem"), "--tls-key", str(certs / "client-key.pem")],
            capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert (tmp_path / "cli.wav").is_file()
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
