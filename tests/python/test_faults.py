"""A plug-in that crashes or hangs costs an exception, never the interpreter; reload() brings it back with
its state; the interpreter lock is free while a call waits; Ctrl-C stops a long call."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import zuvst
from conftest import FAULT, HANG, KILL, MVERB as MVERB_PATH, signal_of, with_trigger


def test_crash_raises_and_reload_restores(test_plugin):
    plugin = zuvst.load(test_plugin)
    neighbour = zuvst.load(test_plugin)  # a server of its own: untouched by the crash
    plugin.parameters[0] = 0.25
    plugin.program = 3
    x = signal_of(2, 8192, np.float32)
    assert np.array_equal(plugin(x, 48000), x * np.float32(0.5))
    plugin.parameters[1] = 0.75  # after the last call: kept by the journal
    with pytest.raises(zuvst.PluginCrashed) as caught:
        plugin(with_trigger(x, KILL, 3000), 48000)
    e = caught.value
    assert e.server_end["state"] == "killed" and e.server_end["code"] == signal.SIGKILL
    assert e.path == test_plugin and "killed by signal 9" in str(e)
    with pytest.raises(zuvst.PluginCrashed):
        plugin.parameters[0].value  # the server is gone: every call says so at once
    plugin.reload()
    assert plugin.parameters[0].value == 0.25 and plugin.parameters[1].value == 0.75 and plugin.program == 3
    assert np.array_equal(plugin(x, 48000), x * np.float32(0.5))
    assert np.array_equal(neighbour(x, 48000), x)


@pytest.mark.parametrize("route", [{}, {"in_channels": [1, 2]}, {"reset": False}])
def test_fault_in_a_block_is_an_error(test_plugin, route):
    """A fault the guard caught in the plug-in's block is a failure, by every path, not a result."""
    plugin = zuvst.load(test_plugin)
    x = signal_of(2, 8192, np.float32)
    with pytest.raises(zuvst.PluginError) as caught:
        plugin(with_trigger(x, FAULT, 3000), 48000, **route)
    assert caught.value.status == 0x8004E017 and "crashed inside a call" in str(caught.value)
    assert str(caught.value).count("failed") == 1, str(caught.value)
    assert np.array_equal(plugin(x, 48000), x)  # the server lives on


def test_hang_raises_timeout_within_limit(test_plugin):
    plugin = zuvst.load(test_plugin, timeout=1.5)
    plugin.parameters[0] = 0.25
    x = signal_of(2, 8192, np.float32)
    started = time.monotonic()
    with pytest.raises(zuvst.PluginTimeout) as caught:
        plugin(with_trigger(x, HANG, 5000), 48000)
    elapsed = time.monotonic() - started
    assert elapsed < 1.5 + 1.0, elapsed
    assert caught.value.path == test_plugin and caught.value.status == 0x8001011F
    assert caught.value.server_end["state"] != "running"  # the hung server was ended
    plugin.reload()
    assert np.array_equal(plugin(x, 48000), x * np.float32(0.5))


def test_lock_released_while_waiting(test_plugin):
    plugin = zuvst.load(test_plugin, timeout=1.0)
    x = with_trigger(signal_of(2, 4096, np.float32), HANG, 100)
    counted = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counted.append(n)

    worker = threading.Thread(target=count)
    worker.start()
    time.sleep(0.05)
    try:
        with pytest.raises(zuvst.PluginTimeout):
            plugin(x, 48000)
    finally:
        stop.set()
        worker.join()
    # A thread holding the lock in the call would have left the counter near zero for the whole second.
    assert counted[0] > 100000


def test_ctrl_c_stops_a_long_call(test_plugin):
    plugin = zuvst.load(test_plugin)
    x = np.zeros((2, 48000 * 600), np.float32)  # ten minutes in blocks of 64: far longer than the test
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        plugin(x, 48000, block_size=64)
    assert time.monotonic() - started < 5
    y = signal_of(2, 1000, np.float32)
    assert np.array_equal(plugin(y, 48000), y)  # usable afterwards


def test_threads_share_a_plugin_and_run_several(test_plugin):
    """Calls on one Plugin from several threads are serialised; plug-ins in their own servers run at once."""
    one = zuvst.load(MVERB_PATH)
    x = signal_of(2, 20000, np.float32)
    expected = one(x, 48000)
    others = [zuvst.load(MVERB_PATH) for _ in range(2)]
    results, errors = [], []

    def work(plugin):
        try:
            for _ in range(4):
                results.append(np.array_equal(plugin(x, 48000), expected))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(p,)) for p in [one, one, one] + others]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20 and all(results)
