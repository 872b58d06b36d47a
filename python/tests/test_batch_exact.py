"""Batches whose every output equals a fresh render of its job: the pool that opens fresh
instances ahead of need, reuse only when asked, the jobs a retry cannot help, outputs that
collide, Dask workers lost mid-batch, and the command's set-up errors."""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import orvane_vst2
from conftest import EXAMPLES, GAIN, RATE, SINE, TEST_PLUGIN, sine
from orvane_vst2.batch import Job, PluginPool, local_cluster, render_many, run_job

MISBEHAVING = TEST_PLUGIN.parent / "misbehaving_plugin.dll"
# A note released at 0.04 s, its release (200 ms) still sounding when the render ends.
HELD = dict(midi=[(0.0, [0x90, 69, 100]), (0.04, [0xB0, 1, 0])], length=0.05)
SILENT = dict(length=0.2)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("exact")
    orvane_vst2.write_audio(path / "in.wav", sine(RATE // 5), RATE)
    orvane_vst2.write_audio(path / "three.wav", sine(RATE // 5, channels=3), RATE)
    (path / "bad.dll").write_text("not a DLL")
    return path


def fresh(job):
    """The job rendered through a newly opened plug-in in this process."""
    with orvane_vst2.Plugin(job.plugin, RATE, job.block_size) as plugin:
        options = {k: getattr(job, k) for k in ("midi", "length", "parameters")}
        return plugin.render(job.input, **options)


def output_of(result):
    return orvane_vst2.read_audio(result.output)[0]


def test_jobs_run_on_fresh_instances_unless_reuse_is_asked_for(folder):
    """A reused synth still rings with the last job's note; a fresh one is silent."""
    def jobs(tag):
        return [Job(SINE, None, folder / f"{tag}{i}.wav", **(HELD if i % 2 == 0 else SILENT))
                for i in range(6)]
    pool = PluginPool(capacity=2)
    try:
        exact = [run_job(job, pool) for job in jobs("exact")]
        approximate = [run_job(job, pool, reuse="approximate") for job in jobs("approximate")]
    finally:
        pool.close()
    assert all(r.ok and r.exact and not r.reused for r in exact)
    assert [r.instance for r in exact[1:]] == ["warm"] * 5  # opened while the last one ran
    assert not any(output_of(r).any() for r in exact[1::2])
    assert all(r.reused and not r.exact for r in approximate[1:])
    assert all(output_of(r).any() for r in approximate[1::2])  # the note's tail leaked in


def test_the_pool_keeps_fresh_instances_of_every_kind_in_the_mix(folder):
    """One process, six kinds of plug-in instance in turn: after the first round each job
    finds its kind opened ahead."""
    kinds = [(GAIN, 256), (GAIN, 512), (GAIN, 1024), (SINE, 256), (SINE, 512), (SINE, 1024)]
    jobs = [Job(plugin, folder / "in.wav" if plugin == GAIN else None, folder / f"mix{i}.wav",
                block_size=size, length=0.1) for i, (plugin, size) in enumerate(kinds * 3)]
    pool = PluginPool(capacity=8)
    try:
        results = [run_job(job, pool) for job in jobs]
    finally:
        pool.close()
    assert all(r.ok for r in results)
    assert [r.instance for r in results[6:]] == ["warm"] * 12


@pytest.mark.parametrize("name, job, attempts, text", [
    ("missing DLL", lambda f: Job(f / "absent.dll", f / "in.wav", f / "x1.wav"), 0, "absent"),
    ("not a DLL", lambda f: Job(f / "bad.dll", f / "in.wav", f / "x2.wav"), 1, ""),
    ("layout the worker refuses", lambda f: Job(TEST_PLUGIN, f / "in.wav", f / "x3.wav"), 1,
     "Unsupported"),
    ("layout the plug-in cannot take", lambda f: Job(GAIN, f / "three.wav", f / "x4.wav"), 1,
     "channel"),
    ("unknown parameter", lambda f: Job(GAIN, f / "in.wav", f / "x5.wav",
                                        parameters={"Drive": 1}), 1, "Drive"),
    ("a crash", lambda f: Job(MISBEHAVING, f / "in.wav", f / "x6.wav"), 2, "crashed"),
])
def test_only_failures_a_retry_can_change_are_retried(folder, monkeypatch, name, job, attempts,
                                                      text):
    monkeypatch.setenv("ORVANE_TEST_PLUGIN", "inputs=-1")
    monkeypatch.setenv("ORVANE_MISBEHAVING_PLUGIN", "crash=process")
    pool = PluginPool()
    try:
        result = run_job(job(folder), pool)
    finally:
        pool.close()
    assert not result.ok and result.attempts == attempts and text in result.error
    assert result.output is None


def test_a_batch_is_exact_on_any_worker_in_any_order(folder, capfd):
    jobs = []
    for i in range(24):
        kind = i % 4
        output = folder / f"sub{i % 3}" / "deeper" / f"job{i}.wav"  # folders made as needed
        if kind < 2:
            jobs.append(Job(GAIN, folder / "in.wav", output, parameters={"Gain": 0.3 + 0.2 * kind}))
        else:
            jobs.append(Job(SINE, None, output, **(HELD if kind == 2 else SILENT)))
    random.Random(7).shuffle(jobs)
    results = render_many(jobs, workers_per_node=2, progress=True)
    assert "24/24" in capfd.readouterr().err  # the progress bar
    assert all(r.ok and r.exact and r.attempts == 1 for r in results)
    assert len({r.worker for r in results}) == 2
    references = {}
    for job, result in zip(jobs, results):
        key = (job.plugin, repr(job.parameters), repr(job.midi), job.length)
        if key not in references:
            references[key] = fresh(job)
        np.testing.assert_array_equal(output_of(result), references[key])


def test_jobs_writing_one_file_are_refused_before_anything_runs(folder, tmp_path):
    jobs = [Job(GAIN, folder / "in.wav", tmp_path / "a.wav"),
            Job(GAIN, folder / "in.wav", tmp_path / "b.wav"),
            Job(GAIN, folder / "in.wav", tmp_path / "sub" / ".." / "a.wav")]
    with pytest.raises(ValueError, match="jobs 1 and 3 both write"):
        render_many(jobs, workers_per_node=1)
    lines = [f'{{"plugin": "{GAIN}", "input": "{folder / "in.wav"}", "output": "same.wav"}}'] * 2
    (tmp_path / "jobs.jsonl").write_text("\n".join(lines) + "\n")
    run = subprocess.run([sys.executable, "-m", "orvane_vst2.batch", str(tmp_path / "jobs.jsonl")],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr.count("\n")) == (2, 1) and "both write" in run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["jobs.jsonl"]


@pytest.mark.parametrize("options, environment, text", [
    (["--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "2"], {},
     "cannot reach the scheduler tcp://127.0.0.1:9"),
    (["--local", "1"], {"ORVANE_VST2_WORKER": "/nonexistent/orvane-vst2-worker.exe"},
     "Dask worker tcp://127.0.0.1:"),
    (["--scheduler", "tls://127.0.0.1:9", "--tls-ca", "absent.pem", "--tls-cert", "c.pem",
      "--tls-key", "k.pem"], {}, "TLS file not found: absent.pem"),
    (["--scheduler", "tls://127.0.0.1:9"], {}, "the scheduler tls://127.0.0.1:9 takes TLS"),
])
def test_set_up_errors_are_one_line_and_exit_2(folder, tmp_path, options, environment, text):
    (tmp_path / "jobs.jsonl").write_text(
        f'{{"plugin": "{GAIN}", "input": "{folder / "in.wav"}", "output": "o.wav"}}\n')
    run = subprocess.run([sys.executable, "-m", "orvane_vst2.batch", str(tmp_path / "jobs.jsonl"),
                          "--quiet", *options], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, **environment))
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith(f"orvane-vst2-batch: {text}"), run.stderr
    assert "Traceback" not in run.stderr and run.stderr.count("\n") == 1


def listening_addresses(root):
    """The addresses that `root` and its descendants listen on (TCP, from /proc)."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    pids, inodes = [root], set()
    for pid in pids:
        pids += children.get(pid, [])
        try:
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                target = os.readlink(fd)
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue
    addresses = []
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # listening
                addresses.append((table, fields[1].split(":")[0]))
    return addresses


def test_a_local_cluster_listens_on_127_0_0_1_only():
    from distributed import Client
    with local_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        addresses = listening_addresses(os.getpid())
    assert len(addresses) >= 3  # the scheduler and two workers at least
    assert set(addresses) == {("tcp", "0100007F")}  # 127.0.0.1, nothing on IPv6


def test_a_job_rerun_after_its_dask_worker_was_lost_counts_the_runs(folder, monkeypatch):
    from distributed import Client
    monkeypatch.setenv("ORVANE_MISBEHAVING_PLUGIN", "sleep=20")  # 100 blocks: 2 s
    slow = Job(MISBEHAVING, folder / "in.wav", folder / "slow.wav", block_size=96)
    quick = [Job(GAIN, folder / "in.wav", folder / f"quick{i}.wav") for i in range(3)]
    with local_cluster(2) as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        done = []
        runner = threading.Thread(target=lambda: done.append(render_many([slow] + quick, client)))
        runner.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            started = [m for _, m in client.get_events("orvane-vst2-job-start") if m["index"] == 0]
            if started:
                break
            time.sleep(0.05)
        time.sleep(0.5)  # into the render
        os.kill(pids[started[0]["worker"]], signal.SIGKILL)
        runner.join(120)
    [results] = done
    assert all(r.ok for r in results), [r.error for r in results]
    assert results[0].attempts == 2 and results[0].worker != started[0]["worker"]
    assert [r.attempts for r in results[1:]] == [1, 1, 1]
    np.testing.assert_array_equal(output_of(results[0]), orvane_vst2.read_audio(folder / "in.wav")[0])
