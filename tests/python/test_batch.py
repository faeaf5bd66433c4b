"""Many files and many plug-ins: a batch with crashing and hanging files finishes with a full report; the
scan reports each file as it is done."""

import inspect
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import zuvst
from conftest import BUILD, HANG, KILL, read_wav, run_cli, signal_of, with_trigger, write_wav


def servers_of_this_process():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name == "zuvstserver" and int(fields[1]) == os.getpid() and fields[0] != "Z":
            found.append(int(pid))
    return found


def test_batch_with_crashes_and_hangs_finishes(tmp_path, test_plugin):
    source = tmp_path / "in"
    (source / "sub").mkdir(parents=True)
    good = {}
    bad = {}
    for i in range(14):
        audio = signal_of(2, 12000 + 100 * i, np.float32, seed=i)
        name = ("sub/" if i % 3 == 0 else "") + "f%02d.wav" % i
        if i in (4, 9):
            audio, bad[name] = with_trigger(audio, KILL, 5000), "crashed"
        elif i == 6:
            audio, bad[name] = with_trigger(audio, HANG, 3000), "timeout"
        else:
            good[name] = audio
        write_wav(source / name, audio, 48000)
    (tmp_path / "out").mkdir()
    seen = []
    started = time.monotonic()
    report = zuvst.process_files(test_plugin, [source], tmp_path / "out", jobs=2, retries=1, timeout=1.5,
                                 parameters={"Param 0": 0.25}, progress=seen.append,
                                 report=tmp_path / "report.jsonl")
    assert time.monotonic() - started < 60
    files = {os.path.relpath(f["input"], source): f for f in report["files"]}
    assert len(files) == 14 and report["ok"] == len(good) and report["failed"] == len(bad)
    for name, audio in good.items():
        f = files[name]
        assert f["result"] == "ok" and f["output"] == str(tmp_path / "out" / name)
        out, rate = read_wav(f["output"])
        assert rate == 48000 and np.array_equal(out, audio * np.float32(0.5))
    for name, result in bad.items():
        f = files[name]
        assert f["result"] == result and f["reason"] and f["attempts"] == 2, f
        assert not os.path.exists(f["output"])
    assert len((tmp_path / "report.jsonl").read_text().splitlines()) == 14
    assert seen and seen[-1]["total"] == 14
    time.sleep(1.0)
    assert servers_of_this_process() == []


def test_batch_refuses_what_cannot_start(tmp_path, test_plugin):
    write_wav(tmp_path / "a.wav", signal_of(2, 100, np.float32), 48000)
    with pytest.raises(KeyError):
        zuvst.process_files(test_plugin, tmp_path / "a.wav", tmp_path, parameters={"nope": 0.5}, progress=False)
    with pytest.raises(ValueError, match="cannot be made"):
        zuvst.process_files(test_plugin, tmp_path / "a.wav", tmp_path / "a.wav" / "dir", progress=False)
    with pytest.raises(ValueError, match="is an input"):
        zuvst.process_files(test_plugin, tmp_path / "a.wav", tmp_path / "out", report=tmp_path / "a.wav",
                            progress=False)


def test_report_names_map_back_to_their_files(tmp_path, test_plugin):
    """A missing output folder is made; the report keeps a name that is not UTF-8 as \\udcXX escapes."""
    source = os.path.join(os.fsencode(tmp_path), b"in")
    os.mkdir(source)
    names = {os.path.join(source, b"take-\xff\xfe.wav"), os.path.join(source, "caf\u00e9.wav".encode())}
    for name in names:
        write_wav(name, signal_of(2, 100, np.float32), 48000)
    result = zuvst.process_files(test_plugin, source, tmp_path / "new" / "out", report=tmp_path / "r.jsonl",
                                 progress=False)
    assert result["ok"] == 2
    lines = [json.loads(line) for line in (tmp_path / "r.jsonl").read_text(encoding="utf-8").splitlines()]
    assert {os.fsencode(line["input"]) for line in lines} == names
    assert all(os.path.exists(os.fsencode(line["output"])) for line in lines)


def test_scan_yields_every_file_and_shares_the_cache(tmp_path, monkeypatch, test_plugin, cli):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    plugins = os.path.join(BUILD, "tests", "plugins")
    folder = tmp_path / "plugins"
    folder.mkdir()
    os.symlink(test_plugin, folder / "good.so")
    os.symlink(test_plugin, folder / "same.so")  # one file reached twice: probed once
    os.symlink(os.path.join(plugins, "zt_kill_at_name.so"), folder / "falls.so")
    (folder / "text.so").write_text("not a library")
    first = {os.path.basename(r["path"]): r for r in zuvst.scan([folder], jobs=2)}
    assert len(first) == 3 and not any(r["cached"] for r in first.values())
    good = first.get("good.so") or first["same.so"]
    assert good["result"] == "ok" and good["name"] == "Zt Test Effect" and good["canonical_path"] == test_plugin
    assert first["falls.so"]["result"] == "crashed" and first["falls.so"]["server_end"]["state"] == "killed"
    assert first["text.so"]["result"] == "failed" and first["text.so"]["status"] != 0

    # A second scan takes every file from the cache, the crash included; so does the command line's.
    second = {os.path.basename(r["path"]): r for r in zuvst.scan([folder])}
    assert all(r["cached"] for r in second.values())
    for name, r in first.items():
        for key in ("result", "status", "name", "unique_id", "inputs", "server_end"):
            assert second[name][key] == r[key], (name, key)
    lines = run_cli(cli, "scan", str(folder), "--json").stdout.splitlines()
    objects = [json.loads(line) for line in lines if line.startswith("{")]
    assert len(objects) == 3 and all(o["cached"] for o in objects)
    assert {o["result"] for o in objects} == {"ok", "crashed", "failed"}
    again = list(zuvst.scan([folder], rescan=True))
    assert len(again) == 3 and not any(r["cached"] for r in again)
    # A cache that is not one (deep nesting crashed the interpreter) is set aside with a warning and rebuilt.
    cache = tmp_path / "cache" / "zuvst" / "plugins.json"
    cache.write_text("[" * 100000 + "]" * 100000)
    with pytest.warns(UserWarning, match="set aside as .*plugins.json.bad"):
        rebuilt = list(zuvst.scan([folder]))
    assert len(rebuilt) == 3 and not any(r["cached"] for r in rebuilt)
    assert all(r["cached"] for r in zuvst.scan([folder]))


def test_scan_leaves_no_server_when_the_interpreter_ends(tmp_path, test_plugin, cli):
    """An interpreter that ends with a scan under way (a probe hanging in a plug-in, without a limit) ends at
    once and leaves no server; so does a scan left early. The scan's default jobs are the command line's."""
    folder = tmp_path / "plugins"
    folder.mkdir()
    os.symlink(test_plugin, folder / "a_good.so")
    os.symlink(os.path.join(BUILD, "tests", "plugins", "zt_init_hang.so"), folder / "b_hang.so")
    for leave in ("", "it.close()\n"):
        script = ("import sys, zuvst\n"
                  "it = zuvst.scan([sys.argv[1]], jobs=2, timeout=None, cache=False)\n"
                  "print(next(it)['result'], flush=True)\n" + leave)
        child = subprocess.Popen([sys.executable, "-c", script, str(folder)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ok"
        start = time.monotonic()
        assert child.wait(timeout=30) == 0
        assert time.monotonic() - start < 5
        deadline = time.monotonic() + 5
        while servers_started_by(child.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert servers_started_by(child.pid) == []
    default = inspect.signature(zuvst.scan).parameters["jobs"].default
    assert "probes at once (default %d" % default in run_cli(cli, "scan", "--help").stdout


@pytest.mark.parametrize("handler", ["", "signal.signal(signal.SIGINT, lambda *a: None)\n"])
def test_ctrl_c_stops_a_batch_cleanly(tmp_path, test_plugin, handler):
    """Ctrl-C in the middle of a batch: KeyboardInterrupt (also when the program's own handler raises
    nothing), no partial output, no server left."""
    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    target.mkdir()
    for i in range(300):
        write_wav(source / ("f%03d.wav" % i), signal_of(2, 48000, np.float32, seed=i), 48000)
    script = (
        "import signal, sys, zuvst\n" + handler +
        "try:\n"
        "    zuvst.process_files(sys.argv[1], [sys.argv[2]], sys.argv[3], jobs=1, block_size=64, progress=False)\n"
        "except KeyboardInterrupt:\n"
        "    sys.exit(42)\n"
        "sys.exit(0)\n")
    child = subprocess.Popen([sys.executable, "-c", script, test_plugin, str(source), str(target)])
    # Ctrl-C once the batch is under way (the first file in place), however fast the machine is.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and child.poll() is None:
        if any(not name.startswith(".") for name in os.listdir(target)):
            break
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=30) == 42
    written = os.listdir(target)
    assert 0 < len(written) < 300
    for name in written:  # every file there is whole
        out, _ = read_wav(target / name)
        assert out.shape == (2, 48000)
    time.sleep(1.0)
    assert servers_started_by(child.pid) == []


def servers_started_by(host):
    """zuvstserver processes still running that the process `host` started (named in their ready event)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        event = b"KelvadiVstServerEvent_%d" % host
        if state != "Z" and args[0].endswith(b"zuvstserver") and any(
                a == event or a.startswith(event + b"_") for a in args):
            found.append(int(pid))
    return found
