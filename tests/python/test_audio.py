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


KARS = "/usr/lib/vst/Kars-vst.so"
NEKOBI = "/usr/lib/vst/Nekobi-vst.so"


def midi_file(path, events, ppqn=96):
    """A type-0 standard MIDI file of (ticks, bytes) events in order, 120 bpm."""
    track, now = b"", 0
    for ticks, message in list(events) + [(events[-1][0], b"\xff\x2f\x00")]:
        delta, groups = ticks - now, []
        now = ticks
        while True:
            groups.insert(0, delta & 0x7F)
            delta >>= 7
            if not delta:
                break
        track += bytes([g | 0x80 for g in groups[:-1]] + groups[-1:]) + bytes(message)
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") +
                ppqn.to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track)
    return path


# A note from 0.25 s (frame 12000 at 48 kHz) to 0.625 s, as a file and as messages.
NOTE = [(48, b"\x90\x3c\x64"), (120, b"\x80\x3c\x00")]


@pytest.mark.parametrize("plugin_path", [KARS, NEKOBI])
@pytest.mark.parametrize("as_file", [True, False])
def test_render_plays_notes_at_their_frames(tmp_path, plugin_path, as_file):
    midi = midi_file(tmp_path / "note.mid", NOTE) if as_file else [(t / 192.0, m) for t, m in NOTE]
    with zuvst.load(plugin_path) as plugin:
        out = plugin.render(midi, 48000, seconds=1.0)
        default = plugin.render(midi, 48000, layout="frames-first")
        outputs = plugin.info["outputs"]
    assert out.dtype == np.float32 and out.shape == (outputs, 48000)  # the plug-in's outputs
    assert default.shape == (int(0.625 * 48000) + 2 * 48000, outputs)  # the MIDI and 2 s of tail
    sounding = np.flatnonzero(np.any(out != 0, axis=0))
    assert 12000 <= sounding[0] < 12064
    assert np.max(np.abs(out)) > 0.01
    assert np.flatnonzero(np.any(default != 0, axis=1))[0] == sounding[0]  # (Kars plucks noise: not equal)


def test_render_refuses_bad_midi_in_words(tmp_path, test_plugin):
    good = midi_file(tmp_path / "good.mid", NOTE).read_bytes()
    (tmp_path / "cut.mid").write_bytes(good[:-5])
    (tmp_path / "text.mid").write_bytes(b"no MIDI here")
    with zuvst.load(KARS) as plugin:
        for midi, error, words in [
            (tmp_path / "cut.mid", ValueError, "not a standard MIDI file"),
            (tmp_path / "text.mid", ValueError, "not a standard MIDI file"),
            ([(0.0, b"\x3c\x64")], ValueError, "status byte"),
            ([(0.0, b"\xf0\x01")], ValueError, "F0 to F7"),
            ([(0.0, "not bytes")], TypeError, "(seconds, bytes)"),
            ([0.5], TypeError, "(seconds, bytes)"),
            ([(0.0, b"\x90\x3c\x64")] * 4097, ValueError, "fall in one block of 1024 frames: choose a smaller block="),
        ]:
            with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
                plugin.render(midi, 48000)
        assert plugin.render([(0.0, b"\x90\x3c\x64")], 48000, seconds=0.1).shape == (1, 4800)  # still usable
        assert plugin.render([(0.0, b"\x90\x3c\x64")], 48000, tail_seconds=0.5).shape == (1, 24000)
    with zuvst.load(test_plugin) as effect:  # two inputs, no synth flag: audio is needed
        with pytest.raises(ValueError, match="is no instrument"):
            effect.render([(0.0, b"\x90\x3c\x64")], 48000)


def test_effect_takes_midi_with_its_audio(test_plugin):
    x = signal_of(2, 4800, np.float32)
    with zuvst.load(test_plugin) as effect:
        plain = effect(x, 48000)
        with_midi = effect(x, 48000, midi=[(0.01, b"\x90\x3c\x64"), (0.05, bytes([0x80, 60, 0]))])
        with pytest.raises(ValueError, match="reset=True"):
            effect(x, 48000, reset=False, midi=[(0.0, b"\x90\x3c\x64")])
    np.testing.assert_array_equal(plain, with_midi)  # the gain ignores notes; they went with the blocks
    assert "2 MIDI event(s)" in effect.last_summary


def test_chain_is_its_plugins_one_after_another(tmp_path, cli, test_plugin):
    """zuvst.Chain: the samples of its plug-ins called one after another and of the command line's chain,
    its delays summed and removed once, a crash naming the plug-in that crashed, pickled as its plug-ins."""
    from conftest import KILL, with_trigger
    import pickle

    audio = signal_of(2, 30000, np.float32)
    reverb, eq = zuvst.load(MVERB), zuvst.load(EQ3)
    eq.parameters[0] = 0.9
    chain = zuvst.Chain([reverb, eq])
    assert len(chain) == 2 and chain[0] is reverb and list(chain) == [reverb, eq]
    got = chain(audio, 48000)
    assert np.array_equal(got, eq(reverb(audio, 48000), 48000))
    assert "link 2" in chain.last_summary
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    write_wav(source, audio, 48000)
    run_cli(cli, "process", MVERB, str(source), str(target), "--sample-type", "32", "--quiet", "--then", EQ3,
            "--param", "0=0.9")
    assert np.array_equal(got, read_wav(target)[0])
    again = pickle.loads(pickle.dumps(chain))
    assert np.array_equal(again(audio, 48000), got)

    # Two look-ahead limiters: their delays add up and are removed once, the click stays where it was.
    limiter = "/usr/lib/vst/lsp-plugins/limiter-stereo.so"
    limiters = zuvst.Chain([zuvst.load(limiter), zuvst.load(limiter)])
    click = np.zeros((2, 48000), np.float32)
    click[:, 24000] = 0.5
    out = limiters(click, 48000)
    assert limiters.latency == 2 * limiters[0].latency > 0
    assert np.argmax(np.abs(out[0])) == 24000

    # A mono plug-in: channels="auto" runs it once per channel (each instance with the parameters set on
    # the object), as the command line does; "mix" through one instance.
    zam = zuvst.load("/usr/lib/vst/ZamEQ2-vst.so")
    zam.parameters[10] = 0.6
    with pytest.raises(ValueError, match='channels="auto"'):
        zam(audio, 48000)
    each = zam(audio, 48000, channels="auto")
    assert "each: 2 instance(s)" in zam.last_summary
    assert np.array_equal(each[1], zam(audio[1], 48000)) and not np.array_equal(each[1], audio[1])
    run_cli(cli, "process", "/usr/lib/vst/ZamEQ2-vst.so", str(source), str(target), "--sample-type", "32",
            "--quiet", "--param", "10=0.6", "--channels", "each")
    assert np.array_equal(each, read_wav(target)[0])
    assert zam(audio, 48000, channels="mix").shape == audio.shape and "mix: 2" in zam.last_summary
    assert zuvst.Chain([reverb, zam])(audio, 48000, channels="auto").shape == audio.shape

    mono = zuvst.load(test_plugin)
    with pytest.raises(ValueError):
        zuvst.Chain([mono, mono])
    first = zuvst.load(test_plugin)
    first.parameters[0] = 1.0  # a gain of 2: the halved trigger reaches the second plug-in whole
    crashing = zuvst.Chain([first, mono])
    with pytest.raises(zuvst.PluginCrashed) as caught:
        crashing(with_trigger(audio, KILL, 3000) * 0.5, 48000)
    assert caught.value.path == test_plugin
    assert mono.reload() is mono and np.array_equal(crashing(audio * 0.5, 48000), audio)
    assert np.array_equal(crashing(audio * 0.5, 48000, reset=False), audio)  # a stream, link by link
    for plugin in [*chain, *again, *limiters, zam, *crashing]:
        plugin.close()
