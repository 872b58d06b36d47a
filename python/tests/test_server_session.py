"""Batch pools whose workers start through a Wine server of their own: a light prefix per pool
beside the main one, the same audio as the main prefix gives, the slot held until the pool
closes, and the main prefix itself when it is not set up."""

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import orvane_vst2
from conftest import GAIN, RATE, SINE, sine
from orvane_vst2.batch import Job, PluginPool, run_job

MAIN = Path(os.environ["ORVANE_WINEPREFIX"])
REGISTRY = ("system.reg", "user.reg", "userdef.reg", ".update-timestamp")


def wine_servers(prefix):
    """The processes serving `prefix`: Wine's server works in a folder named for the prefix's
    device and inode."""
    info = os.stat(prefix)
    name = f"server-{info.st_dev:x}-{info.st_ino:x}"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd").endswith("/" + name):
                found.append(int(pid))
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        return f"{pid}: " + open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode()
    except OSError:
        return f"{pid}: gone"


def serving(prefix, deadline=10.0):
    """The one process left serving `prefix`. A server of an earlier session on the same slot
    that is leaving (its persistence ran out, it saves its registry) can still be there for a
    moment beside the one the new session started."""
    end = time.monotonic() + deadline
    while True:
        found = wine_servers(prefix)
        if len(found) == 1 or time.monotonic() > end:
            return found
        time.sleep(0.05)


@pytest.fixture
def fake_main(tmp_path, monkeypatch):
    """A main prefix with Wine's files but no Wine in it; the sessions' idle worker is `cat`,
    which ends when its input does."""
    main = tmp_path / "main"
    (main / "drive_c").mkdir(parents=True)
    (main / "dosdevices").mkdir()
    for name in REGISTRY:
        (main / name).write_text(f"{name} 1\n")
    for name, target in (("c:", "../drive_c"), ("z:", "/"), ("d::", "/dev/null"),
                         ("e:", "../drive_c/e")):
        os.symlink(target, main / "dosdevices" / name)
    monkeypatch.setenv("ORVANE_WINEPREFIX", str(main))
    return main


def session():
    return orvane_vst2.ServerSession(worker="-", launcher="cat")


def test_two_pools_start_their_workers_through_servers_of_their_own(tmp_path):
    pools = [PluginPool(capacity=1), PluginPool(capacity=1)]
    try:
        prefixes = [Path(pool.server.prefix) for pool in pools]
        assert all(pool.server.own for pool in pools)
        assert prefixes[0] != prefixes[1]
        assert {p.parent for p in prefixes} == {MAIN / "orvane-servers"}
        for k, pool in enumerate(pools):
            result = run_job(Job(SINE, None, tmp_path / f"{k}.wav", length=0.1), pool)
            assert result.ok, result.error
        servers = [set(serving(p)) for p in prefixes]
        assert all(servers), [[command_line(pid) for pid in s] for s in servers]
        assert not servers[0] & servers[1]
        assert not set(wine_servers(MAIN)) & (servers[0] | servers[1])
    finally:
        for pool in pools:
            pool.close()


@pytest.mark.parametrize("plugin, options", [
    (GAIN, dict(parameters={"Gain": 0.3})),
    (SINE, dict(midi=[(0.0, [0x90, 69, 100]), (0.04, [0x80, 69, 0])], length=0.1)),
])
def test_a_job_through_its_own_server_equals_a_fresh_render_in_the_main_prefix(
        tmp_path, plugin, options):
    source = None
    if plugin == GAIN:
        source = tmp_path / "in.wav"
        orvane_vst2.write_audio(source, sine(RATE // 5), RATE)
    job = Job(plugin, source, tmp_path / "out.wav", **options)
    pool = PluginPool(capacity=1, own_server=True)
    try:
        assert pool.server.own
        result = run_job(job, pool)
    finally:
        pool.close()
    assert result.ok, result.error
    with orvane_vst2.Plugin(plugin, RATE, job.block_size) as fresh:
        expected = fresh.render(None if source is None else str(source), **options)
    np.testing.assert_array_equal(orvane_vst2.read_audio(result.output)[0], expected)


def test_a_light_prefix_mirrors_the_main_prefix_and_takes_its_newer_registry(fake_main):
    with session() as first:
        light = Path(first.prefix)
        assert first.own and first.environment["WINEPREFIX"] == str(light)
        assert os.readlink(light / "drive_c") == str(fake_main / "drive_c")
        drives = {n: os.readlink(light / "dosdevices" / n) for n in os.listdir(light / "dosdevices")}
        assert drives == {"c:": "../drive_c", "z:": "/", "d::": "/dev/null",
                          "e:": str(fake_main / "drive_c" / "e")}
        assert all((light / n).read_text() == f"{n} 1\n" for n in REGISTRY)
        (light / "user.reg").write_text("written in the light prefix\n")  # by its server
    with session() as again:  # the main prefix unchanged: what the light one wrote stays
        assert again.prefix == str(light)
        assert (light / "user.reg").read_text() == "written in the light prefix\n"
    assert (fake_main / "user.reg").read_text() == "user.reg 1\n"
    time.sleep(0.01)
    (fake_main / "system.reg").write_text("system.reg 2\n")  # a Wine update of the main prefix
    os.unlink(fake_main / "dosdevices" / "d::")
    with session() as updated:
        assert updated.prefix == str(light)
        assert (light / "system.reg").read_text() == "system.reg 2\n"
        assert (light / "user.reg").read_text() == "user.reg 1\n"
        assert sorted(os.listdir(light / "dosdevices")) == ["c:", "e:", "z:"]


def test_the_slot_is_held_until_close_against_other_processes(fake_main):
    held = "import fcntl, sys; f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)"
    first, second = session(), session()
    assert first.prefix != second.prefix
    lock = first.prefix + ".lock"
    assert subprocess.run([sys.executable, "-c", held, lock]).returncode != 0
    first.close()
    assert subprocess.run([sys.executable, "-c", held, lock]).returncode == 0
    with session() as third:
        assert third.prefix == first.prefix
    second.close()


@pytest.mark.parametrize("present", [(), ("system.reg", "drive_c"), (".update-timestamp",)])
def test_a_main_prefix_that_is_not_set_up_is_used_itself(tmp_path, monkeypatch, present):
    main = tmp_path / "new"
    main.mkdir()
    for name in present:
        (main / name).mkdir() if name == "drive_c" else (main / name).write_text("")
    monkeypatch.setenv("ORVANE_WINEPREFIX", str(main))
    with session() as fallback:
        assert not fallback.own and "not set up" in fallback.reason
        assert fallback.prefix == str(main)
        assert fallback.environment["WINEPREFIX"] == str(main)
    pool = PluginPool(capacity=1, worker="-", launcher="cat")
    try:
        assert pool.server is not None and not pool.server.own
    finally:
        pool.close()
    assert not (main / "orvane-servers").exists()


def test_pools_keep_to_the_main_prefix_when_told(monkeypatch):
    for setting, option in (("1", False), ("0", None)):
        monkeypatch.setenv("ORVANE_VST2_OWN_SERVER", setting)
        pool = PluginPool(capacity=1, own_server=option)
        assert pool.server is None
        pool.close()


def server_prefix():
    from orvane_vst2 import batch
    return batch._POOL.server.prefix if batch._POOL.server else None


def test_each_dask_worker_of_a_batch_has_a_server_of_its_own(tmp_path):
    from distributed import Client
    from orvane_vst2.batch import local_cluster, render_many
    jobs = [Job(SINE, None, tmp_path / f"{i}.wav", length=0.1) for i in range(4)]
    with local_cluster(2) as cluster, Client(cluster) as client:
        assert all(r.ok for r in render_many(jobs, client))
        prefixes = set(client.run(server_prefix).values())
    assert len(prefixes) == 2 and {Path(p).parent for p in prefixes} == {MAIN / "orvane-servers"}
    with local_cluster(1) as cluster, Client(cluster) as client:
        render_many(jobs[:1], client, own_server=False)
        assert list(client.run(server_prefix).values()) == [None]
