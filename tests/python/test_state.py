"""Parameters by name and index, programs, presets in files and bytes, pickling and fork."""

import os
import pickle

import numpy as np
import pytest

import zuvst
from conftest import EQ3, MVERB, signal_of


def test_parameters_by_name_and_index(test_plugin):
    plugin = zuvst.load(test_plugin)
    params = plugin.parameters
    assert list(params)[:3] == ["Param 0", "Param 1", "Param 2"] and len(params) == 8
    params["Param 0"] = 0.25
    p = params[0]
    assert (p.index, p.name, p.value, p.display, p.label) == (0, "Param 0", 0.25, "0.250", "dB")
    assert params[-1].name == "Param 7"
    x = signal_of(2, 4096, np.float32)
    assert np.array_equal(plugin(x, 48000), x * np.float32(0.5))
    for bad in (-0.01, 1.5, float("nan")):
        with pytest.raises(ValueError):
            params["Param 1"] = bad
    assert params["Param 1"].value == 0.5  # unchanged by the refused values
    with pytest.raises(KeyError):
        params["no such"]
    with pytest.raises(IndexError):
        params[8]

    eq = zuvst.load(EQ3)
    names = list(eq.parameters)
    assert "Low" in names and "Master" in names
    eq.parameters["Low"].value = 0.75
    assert abs(eq.parameters["Low"].value - 0.75) < 1e-6
    assert eq.parameters.values_dict()["Low"] == eq.parameters["Low"].value


def test_parameters_in_units(test_plugin):
    units = zuvst.load(os.path.join(os.path.dirname(test_plugin), "zt_units.so"))
    gain = units.parameters["gain"]  # the command line's matching: no case, spaces, _ or -
    assert gain.name == "Gain" and gain.range == ("-60.0 dB", "0.0 dB") and gain.steps is None
    gain.set("-20 dB")
    assert gain.display == "-20.0" and abs(gain.value - 40 / 60) < 1e-6
    units.parameters["MODE"] = "hard"
    units.parameters["Steps"].set(3)  # outside 0..1: in units
    units.parameters["Out Gain"].set(0.25)  # from 0 to 1: the value itself
    shown = [p.display for p in units.parameters.values()][:4]
    assert shown == ["-20.0", "Hard", "3", "6.00"]
    with pytest.raises(ValueError, match="nearest it shows are 2 and 3"):
        units.parameters["Steps"].set("2.5")
    with pytest.raises(ValueError, match='it shows "Soft", "Medium" and "Hard"'):
        units.parameters["Mode"].set("Loud")
    assert units.parameters["Steps"].display == "3" and units.parameters["Mode"].display == "Hard"
    with pytest.raises(KeyError, match='could be any of "Out Gain"'):
        units.parameters["outgain"]
    with pytest.raises(KeyError, match='close names: "Gain"'):
        units.parameters["Gian"]
    assert "out_gain" not in units.parameters and "steps" in units.parameters
    # Text settings are state: carried by reload and by pickling as the same displays.
    units.reload()
    assert [p.display for p in units.parameters.values()][:4] == shown
    assert [p.display for p in pickle.loads(pickle.dumps(units)).parameters.values()][:4] == shown

    zam = "/usr/lib/vst/ZamComp-vst.so"
    if os.path.exists(zam):
        comp = zuvst.load(zam)
        comp.parameters["threshold"].set("-20dB")
        comp.parameters["Attack"].set("25 ms")
        assert (comp.parameters["Threshold"].display, comp.parameters["Attack"].display) == ("-20.000000", "25.000000")


def test_programs(test_plugin):
    plugin = zuvst.load(test_plugin)
    assert plugin.programs == ["Program 0", "Program 1", "Program 2", "Program 3"]
    plugin.program = 2
    assert plugin.program == 2 and plugin.program_name == "Program 2"
    plugin.program_name = "Mine"
    assert plugin.programs[2] == "Mine"
    with pytest.raises(IndexError):
        plugin.program = 4
    info = plugin.info
    assert (info["name"], info["vendor"], info["inputs"], info["outputs"]) == ("Zt Test Effect", "Zuvst Tests", 2, 2)


@pytest.mark.parametrize("bank", [False, True])
def test_preset_round_trip(tmp_path, bank):
    x = signal_of(2, 24000, np.float32)
    a = zuvst.load(MVERB)
    for name, value in (("Decay", 0.8), ("Mix", 0.35), ("Size", 0.9)):
        a.parameters[name] = value
    expected = a(x, 48000)
    data = a.preset_bytes(bank=bank)
    assert data[:4] == b"CcnK"
    target = tmp_path / ("p.fxb" if bank else "p.fxp")
    a.save_preset(target, bank=bank)
    assert target.read_bytes() == data
    outputs = []
    for source in (None, target, os.fsencode(target), str(target)):
        b = zuvst.load(MVERB)
        if source is None:
            b.load_preset_bytes(data)
        else:
            b.load_preset(source)  # a bank is told from a program by its header
        assert b.parameters.values_dict() == a.parameters.values_dict()
        outputs.append(b(x, 48000))
    # Values that came through a preset may differ from the directly set ones in the last bit inside the
    # plug-in, so the outputs are compared among the loads and, closely, with the original.
    assert all(np.array_equal(o, outputs[0]) for o in outputs)
    assert np.allclose(outputs[0], expected, atol=1e-4)


def test_pickle_and_fork(test_plugin):
    plugin = zuvst.load(test_plugin)
    plugin.parameters[0] = 0.125
    plugin.program = 1
    x = signal_of(2, 4096, np.float32)
    expected = x * np.float32(0.25)
    copy = pickle.loads(pickle.dumps(plugin))
    assert copy.server_pid != plugin.server_pid
    assert copy.parameters[0].value == 0.125 and copy.program == 1
    assert np.array_equal(copy(x, 48000), expected)

    parent_server = plugin.server_pid
    pid = os.fork()
    if pid == 0:  # the child: a server of its own, the parent's state
        code = 1
        try:
            ok = np.array_equal(plugin(x, 48000), expected) and plugin.server_pid not in (0, parent_server)
            code = 0 if ok else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert plugin.server_pid == parent_server
    assert np.array_equal(plugin(x, 48000), expected)  # the parent's connection is untouched


def test_paths_of_any_bytes(tmp_path, test_plugin):
    odd = os.path.join(os.fsencode(tmp_path), b"plug-\xff\xfe.so")  # not UTF-8
    os.symlink(test_plugin, odd)
    plugin = zuvst.load(odd)
    assert plugin.path == odd and plugin.info["name"] == "Zt Test Effect"
    assert zuvst.probe(odd)["result"] == "ok"
    assert zuvst.probe(tmp_path / "missing.so")["result"] == "failed"
    with pytest.raises(zuvst.PluginError) as caught:
        zuvst.load(tmp_path / "missing.so")
    assert caught.value.status != 0 and "missing.so" in str(caught.value)


def test_a_bare_file_name_is_that_file(tmp_path, monkeypatch, test_plugin):
    """A bare name is the file in the current directory (its server has another), never a search of the
    loader's path; a directory says it is one."""
    os.symlink(test_plugin, tmp_path / "gain.so")
    monkeypatch.chdir(tmp_path)
    shared = zuvst.load("gain.so", shared=True)
    assert zuvst.probe("gain.so")["result"] == "ok" and shared.info["name"] == "Zt Test Effect"
    shared.close()
    folder = zuvst.probe(str(tmp_path))
    assert folder["result"] == "failed" and folder["status"] == 0x8007010B and "folder" in folder["words"]


def test_where_the_plugin_runs(test_plugin):
    x = signal_of(2, 3000, np.float32)
    private = [zuvst.load(test_plugin) for _ in range(2)]
    shared = [zuvst.load(test_plugin, shared=True) for _ in range(2)]
    inside = zuvst.load(test_plugin, in_process=True)
    assert private[0].server_pid != private[1].server_pid and 0 not in (private[0].server_pid, private[1].server_pid)
    assert shared[0].server_pid == shared[1].server_pid != 0
    assert shared[0].server_pid not in (private[0].server_pid, private[1].server_pid)
    assert inside.server_pid == 0
    for plugin in private + shared + [inside]:
        assert np.array_equal(plugin(x, 48000), x)
        plugin.close()
    with pytest.raises(zuvst.PluginError):
        private[0](x, 48000)  # closed
