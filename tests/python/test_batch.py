"""Many files and many plug-ins: a batch with crashing and hanging files finishes with a full report; the
scan reports each file as it is done."""

import os
import time

import numpy as np
import pytest

import zuvst
from conftest import BUILD, HANG, KILL, read_wav, signal_of, with_trigger, write_wav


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
    with pytest.raises(ValueError):
        zuvst.process_files(test_plugin, tmp_path / "a.wav", tmp_path / "missing" / "dir", progress=False)


def test_scan_yields_every_file(tmp_path, test_plugin):
    plugins = os.path.join(BUILD, "tests", "plugins")
    os.symlink(test_plugin, tmp_path / "good.so")
    os.symlink(os.path.join(plugins, "zt_kill_at_name.so"), tmp_path / "falls.so")
    (tmp_path / "text.so").write_text("not a library")
    results = {os.path.basename(r["path"]): r for r in zuvst.scan([tmp_path], jobs=2)}
    assert results["good.so"]["result"] == "ok" and results["good.so"]["name"] == "Zt Test Effect"
    assert results["falls.so"]["result"] == "crashed"
    assert results["falls.so"]["server_end"]["state"] == "killed"
    assert results["text.so"]["result"] == "failed" and results["text.so"]["status"] != 0
