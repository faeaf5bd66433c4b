"""Audio through zuvst.Plugin equals the command line's `zuvst process` on the same input, sample for
sample, and the array rules (types, layouts, streaming) hold."""

import os

import numpy as np
import pytest

import zuvst
from conftest import EQ3, MVERB, TEST_PLUGIN, read_wav, run_cli, signal_of, write_wav

# plug-in, parameters (index, value), numpy type, host sample type, block size
CASES = [
    (TEST_PLUGIN, [(0, 0.25)], np.float32, 32, 256),
    (TEST_PLUGIN, [(0, 0.3)], np.int16, 17, 1000),
    (MVERB, [(7, 0.6)], np.float32, 32, 512),
    (MVERB, [], np.int16, 17, 333),
    (EQ3, [(0, 0.9), (2, 0.2)], np.float32, 32, 512),
    (EQ3, [(1, 0.7)], np.int16, 17, 64),
    (MVERB, [(7, 0.6)], np.float32, 32, None),  # both defaults: one block size
]


@pytest.mark.parametrize("plugin_path,params,dtype,sample_type,block", CASES)
def test_equals_command_line(tmp_path, cli, test_plugin, plugin_path, params, dtype, sample_type, block):
    audio = signal_of(2, 48000 + 77, dtype)
    if dtype == np.int16:
        # The command line writes 16-bit files from doubles through libsndfile, which scales by 32767 where
        # it reads by 32768: above half scale its files come out one step small. Kept below it here.
        audio //= 3
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write_wav(source, audio, 48000)
    args = [plugin_path, str(source), str(target), "--sample-type", str(sample_type), "--quiet"]
    if block is not None:
        args += ["--block", str(block)]
    for index, value in params:
        args += ["--param", "%d=%r" % (index, value)]
    run_cli(cli, "process", *args)
    expected, rate = read_wav(target)
    if dtype == np.int16:
        assert np.abs(expected).max() < 16384

    plugin = zuvst.load(plugin_path)
    for index, value in params:
        plugin.parameters[index] = value
    sized = {} if block is None else {"block_size": block}
    got = plugin(audio, rate, **sized)
    assert got.dtype == np.dtype(dtype) and got.shape == expected.shape
    assert np.array_equal(got, expected)
    # The other layout gives the same samples, in that layout.
    again = plugin(np.ascontiguousarray(audio.T), rate, **sized)
    assert np.array_equal(again, expected.T)
    plugin.close()


def test_types_and_layouts(test_plugin):
    plugin = zuvst.load(test_plugin)  # a gain of 2 × parameter 0: 0.5 passes the input unchanged
    x = signal_of(2, 5000, np.float64)
    for dtype in (np.float32, np.float64, np.int16, np.int32):
        # Plug-ins compute in single precision: doubles come back rounded to it.
        a = x.astype(np.float32).astype(dtype) if dtype in (np.float32, np.float64) else np.round(x * 20000).astype(dtype)
        assert np.array_equal(plugin(a, 44100), a), dtype
        assert np.array_equal(plugin(a.T, 44100), a.T), dtype  # (frames, channels), a strided view
        assert np.array_equal(plugin(a[:, ::-1], 44100), a[:, ::-1]), dtype  # reversed strides
    mono = x[0].astype(np.float32)
    with pytest.warns(UserWarning, match="dropped"):  # the mono input feeds both inputs; one output is kept
        out = plugin(mono, 48000)
    assert out.shape == mono.shape and np.array_equal(out, mono)
    assert plugin(np.zeros((2, 0), np.float32), 48000).shape == (2, 0)
    with pytest.raises(TypeError):
        plugin(np.zeros((2, 10), np.uint8), 48000)
    with pytest.raises(ValueError):
        plugin(np.zeros((3, 10), np.float32), 48000)  # three channels, two main inputs
    with pytest.raises(ValueError):
        plugin(x, 48000, block_size=0)
    with pytest.raises(ValueError):
        plugin(x, 1)


def test_streaming_equals_one_call(test_plugin):
    plugin = zuvst.load(MVERB)
    x = signal_of(2, 20000, np.float32)
    whole = plugin(x, 48000, block_size=500)
    parts = [plugin(x[:, i:i + 5000], 48000, block_size=500, reset=(i == 0)) for i in range(0, 20000, 5000)]
    assert plugin.latency == 0
    assert np.array_equal(np.concatenate(parts, axis=1), whole)
    # A reset starts the reverb afresh: the same call twice gives the same output.
    assert np.array_equal(plugin(x, 48000, block_size=500), whole)


@pytest.mark.parametrize("plugin_path", [TEST_PLUGIN, MVERB, EQ3])
@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.float64])
def test_direct_loop_equals_engine(plugin_path, dtype):
    """Channels straight through take a plain loop; naming the channels (in_channels) takes the engine's
    general path. Both give the same samples, tail included."""
    plugin = zuvst.load(plugin_path)
    x = signal_of(2, 30011, dtype)
    for tail in (False, True):
        direct = plugin(x, 44100, block_size=700, tail=tail)
        general = plugin(x, 44100, block_size=700, tail=tail, in_channels=[1, 2])
        assert direct.shape == general.shape and np.array_equal(direct, general), tail
    swapped = plugin(x, 44100, in_channels=[2, 1])  # the engine's channel map: the file's right feeds input 1
    assert np.array_equal(swapped, plugin(x[::-1], 44100))


@pytest.mark.parametrize("general", [False, True])
def test_warnings_a_user_needs(test_plugin, general):
    """By both paths: a tail asked of a plug-in that reports none says so and names tail_seconds, which then
    gives the tail; NaN in the input and the output; an integer output that clipped."""
    plugin = zuvst.load(test_plugin)
    route = {"in_channels": [1, 2]} if general else {}
    x = signal_of(2, 4800, np.float32)
    with pytest.warns(UserWarning, match="reports no tail.*tail_seconds"):
        assert plugin(x, 48000, tail=True, **route).shape == x.shape
    assert plugin(x, 48000, tail_seconds=0.5, **route).shape == (2, 4800 + 24000)
    x[1, 10] = np.nan
    with pytest.warns(UserWarning, match="1 input sample.* NaN or infinite"):
        plugin(x, 48000, **route)
    if general:
        plugin.parameters[0] = 1.0  # gain 2
        with pytest.warns(UserWarning, match="clipped"):
            plugin(signal_of(2, 4800, np.int16), 48000, **route)


def test_errors_speak_python(test_plugin):
    plugin = zuvst.load(test_plugin)
    with pytest.raises(ValueError) as caught:
        plugin(signal_of(3, 1000, np.float32), 48000)
    assert "in_channels=[1, 2]" in str(caught.value) and "--" not in str(caught.value)
    plugin.close()
    with pytest.raises(zuvst.PluginError, match="the plug-in was closed"):
        plugin(signal_of(2, 1000, np.float32), 48000)
    with pytest.raises(zuvst.PluginError, match="the plug-in was closed"):
        plugin.parameters[0].value


def test_delay_is_compensated():
    """LSP's limiter reports its look-ahead only once it has processed: the click still lands where it was,
    by both paths, and the raw stream keeps the delay."""
    limiter = "/usr/lib/vst/lsp-plugins/limiter-stereo.so"
    plugin = zuvst.load(limiter)
    x = np.zeros((2, 48000), np.float32)
    x[:, 24000] = 0.5
    direct = plugin(x, 48000)
    general = plugin(x, 48000, in_channels=[1, 2])
    assert plugin.latency > 0
    assert np.argmax(np.abs(direct[0])) == 24000 and np.array_equal(direct, general)
    raw = plugin(x, 48000, reset=False)
    assert np.argmax(np.abs(raw[0])) == 24000 + plugin.latency


def test_windows_plugin_sounds_as_its_linux_build(test_plugin):
    """The test plug-in built for Windows runs in the Windows server (under Wine), in process it is refused."""
    dll = os.path.join(os.path.dirname(test_plugin), "zt_plugin.dll")
    if not os.path.exists(dll):
        pytest.skip("the test plug-in was not built for Windows (mingw-w64)")
    x = signal_of(2, 3000, np.float32)
    outputs = []
    for path in (test_plugin, dll):
        plugin = zuvst.load(path)
        plugin.parameters[0] = 0.3
        outputs.append(plugin(x, 48000))
        plugin.close()
    assert np.array_equal(outputs[0], outputs[1])
    with pytest.raises(ValueError, match="Windows server only"):
        zuvst.load(dll, in_process=True)
