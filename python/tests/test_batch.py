"""Batch rendering: the pool that keeps plug-ins open between jobs, and render_many over a
two-worker LocalCluster with jobs that fail, checked against renders of new plug-ins."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, sine
from orvane_vst2.batch import Job, PluginPool, render_many, run_job

GAINS = [0.2, 0.5, 0.7, 0.9]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("batch")
    orvane_vst2.write_audio(path / "in.wav", sine(RATE // 5), RATE)
    (path / "bad.dll").write_text("not a DLL")
    return path


def fresh_render(folder, state=None, **options):
    with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
        if state is not None:
            plugin.load_state(state)
        return plugin.render(folder / "in.wav", **options)


def output_of(result):
    audio, rate, _ = orvane_vst2.read_audio(result.output)
    assert rate == RATE
    return audio


def worker_pids():
    """The worker processes started by this process."""
    pids = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except (OSError, ValueError):
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == os.getpid() and b"orvane-vst2-worker.exe" in cmdline:
            pids.append(int(entry.name))
    return pids


def test_a_reused_plugin_starts_from_its_opening_state(folder):
    pool = PluginPool(capacity=2)
    try:
        loud = run_job(Job(GAIN, folder / "in.wav", folder / "a.wav",
                           parameters={"Gain": 0.2, "Phase": 1.0}), pool, reuse="approximate")
        plain = run_job(Job(GAIN, folder / "in.wav", folder / "b.wav"), pool, reuse="approximate")
        assert (loud.error, plain.error, loud.reused, plain.reused) == (None, None, False, True)
        assert pool.opened == 1
        np.testing.assert_array_equal(output_of(plain), fresh_render(folder))
    finally:
        pool.close()


def test_a_plugin_that_ended_while_idle_is_replaced(folder):
    pool = PluginPool(capacity=2)
    try:
        before = set(worker_pids())
        assert run_job(Job(GAIN, folder / "in.wav", folder / "c.wav"), pool, reuse="approximate").ok
        [pid] = set(worker_pids()) - before
        os.kill(pid, signal.SIGKILL)
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        after = run_job(Job(GAIN, folder / "in.wav", folder / "d.wav"), pool, reuse="approximate")
        assert (after.error, after.attempts, after.reused, pool.opened) == (None, 1, False, 2)
    finally:
        pool.close()


def batch_jobs(folder, state):
    jobs = [Job(GAIN, folder / "in.wav", folder / f"out{i}.wav",
                parameters={"Gain": GAINS[i % len(GAINS)]}) for i in range(40)]
    jobs[13] = Job(folder / "bad.dll", folder / "in.wav", folder / "bad.wav")
    jobs[21] = Job(GAIN, folder / "in.wav", folder / "unknown.wav", parameters={"Drive": 0.5})
    jobs[30] = Job(GAIN, folder / "in.wav", folder / "state.wav", state=state, tail=0.01)
    return jobs


def test_render_many_on_a_local_cluster(folder):
    with orvane_vst2.Plugin(GAIN, RATE, 512) as plugin:
        plugin.parameters["Mix"] = 0.5
        state = plugin.save_state()
    with pytest.raises(orvane_vst2.WorkerError) as refusal:
        orvane_vst2.Plugin(folder / "bad.dll")
    seen = []
    results = render_many(batch_jobs(folder, state), workers_per_node=2,
                          progress=lambda done, total, r: seen.append((done, total)))

    assert [r.index for r in results] == list(range(40))
    assert seen[-1] == (40, 40)
    assert len({r.worker for r in results}) == 2
    bad, unknown = results[13], results[21]
    # The worker's refusal to open it would be the same again: not retried.
    assert (bad.error, bad.attempts, bad.output) == (refusal.value.message, 1, None)
    assert "Drive" in unknown.error and unknown.attempts == 1
    assert not (folder / "bad.wav").exists() and not (folder / "unknown.wav").exists()
    good = [r for r in results if r.index not in (13, 21)]
    assert all(r.ok and r.attempts == 1 for r in good)
    # A worker opens its first instance for its first job; later ones were opened ahead.
    assert not any(r.reused for r in good)
    assert sum(r.instance == "warm" for r in good) >= len(good) - 4

    expected = {g: fresh_render(folder, parameters={"Gain": g}) for g in GAINS}
    for r in good:
        want = fresh_render(folder, state, tail=0.01) if r.index == 30 else \
            expected[GAINS[r.index % len(GAINS)]]
        got = output_of(r)
        np.testing.assert_array_equal(got, want)
        assert (r.duration, r.peak) == (pytest.approx(got.shape[1] / RATE), np.abs(got).max())


def test_the_command_reports_every_job(folder, tmp_path):
    lines = [{"plugin": str(GAIN), "input": "in.wav", "output": f"cli{i}.wav"} for i in range(3)]
    lines.insert(1, {"plugin": "bad.dll", "input": "in.wav", "output": "cli-bad.wav"})
    jobs = folder / "jobs.jsonl"
    jobs.write_text("# three jobs and a bad one\n" + "\n".join(map(json.dumps, lines)) + "\n")
    results = tmp_path / "results.jsonl"
    run = subprocess.run([sys.executable, "-m", "orvane_vst2.batch", str(jobs), "--local", "2",
                          "--results", str(results), "--quiet"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stderr
    assert run.stdout.startswith("4 jobs: 3 rendered, 1 failed, 0 retried")
    assert "job 2: " in run.stdout
    records = [json.loads(line) for line in results.read_text().splitlines()]
    assert [r["error"] is None for r in records] == [True, False, True, True]
    assert all((folder / f"cli{i}.wav").is_file() for i in range(3))


def test_the_command_refuses_a_bad_jobs_file(tmp_path):
    jobs = tmp_path / "jobs.jsonl"
    jobs.write_text('{"plugin": "x.dll", "output": "y.wav", "gain": 2}\n')
    run = subprocess.run([sys.executable, "-m", "orvane_vst2.batch", str(jobs)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "jobs.jsonl:1" in run.stderr and "gain" in run.stderr


def test_render_many_on_a_cluster_of_dask_commands(folder, tmp_path):
    """The standard `dask scheduler` and `dask worker` commands, as on many machines."""
    from distributed import Client
    address = tmp_path / "scheduler.json"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    scheduler = subprocess.Popen(["dask", "scheduler", "--scheduler-file", str(address),
                                  "--host", "127.0.0.1", "--port", "0", "--no-dashboard"], **quiet)
    worker = subprocess.Popen(["dask", "worker", "--scheduler-file", str(address),
                               "--nworkers", "2", "--nthreads", "1", "--no-dashboard"], **quiet)
    try:
        with Client(scheduler_file=str(address), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            jobs = [Job(GAIN, folder / "in.wav", folder / f"remote{i}.wav") for i in range(6)]
            results = render_many(jobs, client)
            again = render_many(jobs[:2], client)  # the set-up and the pools stay
        assert all(r.ok for r in results + again)
        assert len({r.worker for r in results}) == 2
        assert all(r.instance == "warm" for r in again)
        np.testing.assert_array_equal(output_of(results[5]), fresh_render(folder))
    finally:
        for process in (worker, scheduler):
            process.terminate()
            process.wait(30)


def test_a_dask_worker_without_a_usable_worker_says_so(folder, monkeypatch):
    monkeypatch.setenv("ORVANE_VST2_WORKER", str(folder / "absent" / "orvane-vst2-worker.exe"))
    with pytest.raises(orvane_vst2.SetupError, match="Dask worker tcp://.*: worker executable not found: .*absent"):
        render_many([Job(GAIN, folder / "in.wav", folder / "never.wav")], workers_per_node=1)
    assert not (folder / "never.wav").exists()
