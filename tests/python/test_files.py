"""Audio files and resampling from Python: the engine's formats round trip, a stream is the file read whole,
the encoding options reach the encoder, and resampling keeps length and signal."""

import os
import subprocess

import numpy as np
import pytest

import zuvst

from conftest import read_wav

RATE = 48000


def tone(seconds=1.0, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.25 * np.sin(2 * np.pi * 660 * t)])


# name, write options, largest error allowed (full scale 1), exact length
FORMATS = [
    ("f.wav", {}, 0, True),                   # float32 array: float WAV, exact
    ("p16.wav", {"bits": 16, "dither": False}, 2 ** -15, True),
    ("p24.wav", {"bits": 24}, 2 ** -23, True),
    ("p8.wav", {"bits": 8}, 1.5 * 2 ** -7, True),  # unsigned in WAV; dithered from float
    ("l.flac", {}, 2 ** -23, True),           # FLAC holds no float: 24-bit
    ("v.ogg", {}, 0.05, False),
    ("o.opus", {"bitrate": 128}, 0.05, False),
    ("m.mp3", {}, 0.05, False),
]


@pytest.mark.parametrize("name,options,tolerance,exact", FORMATS)
def test_round_trip_over_the_formats(tmp_path, name, options, tolerance, exact):
    audio = tone().astype(np.float32)
    path = tmp_path / name
    zuvst.write(path, audio, RATE, metadata={"title": "Round trip", "artist": "zuvst"}, **options)
    back, rate = zuvst.read(path)
    assert rate == RATE and back.shape[0] == 2 and back.dtype == np.float32
    if exact:
        assert back.shape == audio.shape
    # Lossy codecs: compared away from the edges, where their filters start and stop.
    n = min(back.shape[1], audio.shape[1])
    middle = slice(n // 10, n - n // 10) if not exact else slice(0, n)
    assert np.max(np.abs(back[:, middle] - audio[:, middle])) <= tolerance
    with zuvst.stream(path, block=1000) as s:
        assert s.metadata["title"] == "Round trip" and s.metadata["artist"] == "zuvst"
        blocks = list(s)
    assert all(b.shape == (2, 1000) for b in blocks[:-1])
    assert np.array_equal(np.concatenate(blocks, axis=1), back)
    assert not [f for f in os.listdir(tmp_path) if "zuvst-tmp" in f]


def test_layouts_dtypes_and_integer_arrays(tmp_path):
    audio = tone()
    ints = np.round(audio * 32767).astype(np.int16)
    zuvst.write(tmp_path / "i.wav", ints.T, RATE)  # (frames, channels), by the layout rule
    back, _ = read_wav(str(tmp_path / "i.wav"))
    assert back.dtype == np.int16 and np.array_equal(back, ints)  # int16 in: 16-bit out, no dither
    frames_first, _ = zuvst.read(tmp_path / "i.wav", layout="frames-first", dtype=np.float64)
    assert frames_first.shape == (RATE, 2) and np.array_equal(frames_first, ints.T / 32768.0)
    zuvst.write(tmp_path / "mono.flac", audio[0], RATE)
    mono, _ = zuvst.read(tmp_path / "mono.flac")
    assert mono.shape == (1, RATE)


def test_dither_on_16_bits_is_tpdf_of_one_step(tmp_path):
    audio = tone()
    errors = {}
    for dither in ("auto", False):
        zuvst.write(tmp_path / "d.wav", audio, RATE, bits=16, dither=dither)
        back, _ = zuvst.read(tmp_path / "d.wav", dtype=np.float64)
        errors[dither] = (back - audio) * 32768
    assert np.max(np.abs(errors["auto"])) <= 1.5 and abs(np.mean(errors["auto"])) < 0.02
    assert 0.45 < np.std(errors["auto"]) < 0.55  # TPDF of +-1 step with the rounding: sqrt(1/6 + 1/12)
    assert np.std(errors[False]) < 0.3
    for name in ("one.wav", "two.wav"):
        zuvst.write(tmp_path / name, audio, RATE, bits=16)
    assert (tmp_path / "one.wav").read_bytes() == (tmp_path / "two.wav").read_bytes()  # reproducible noise


def test_bitrate_and_quality_reach_the_encoder(tmp_path):
    audio = tone(4.0)
    size = {}
    for label, options in [("mp3 64", {"bitrate": 64}), ("mp3 256", {"bitrate": 256}), ("mp3", {}),
                           ("opus 32", {"bitrate": 32}), ("opus 192", {"bitrate": 192})]:
        path = tmp_path / ("x." + label.split()[0])
        zuvst.write(path, audio, RATE, **options)
        size[label] = path.stat().st_size * 8 / 4.0 / 1000  # kb/s
    assert 60 <= size["mp3 64"] <= 70 and 250 <= size["mp3 256"] <= 265 and 185 <= size["mp3"] <= 200
    assert size["opus 32"] < size["opus 192"] / 3


@pytest.mark.parametrize("path,options,words", [
    ("x.wav", {"bitrate": 128}, "bitrate= applies to MP3, Ogg Vorbis and Opus outputs only"),
    ("x.ogg", {"bitrate": 128}, "Ogg Vorbis takes quality= (0 to 10), not bitrate="),
    ("x.mp3", {"bitrate": 128, "quality": 5}, "give bitrate= or quality=, not both"),
    ("x.mp3", {"bitrate": 400}, "MP3 at 48000 Hz with 2 channel(s) takes 32 to 320 kb/s"),
    ("x.opus", {}, None),
    ("x.xyz", {}, "no audio format of that name"),
])
def test_bad_values_say_why_and_leave_nothing(tmp_path, path, options, words):
    if words is None:  # Opus cannot store 44.1 kHz
        with pytest.raises(OSError, match="cannot store 44100 Hz"):
            zuvst.write(tmp_path / path, tone(0.1, 44100), 44100)
    else:
        with pytest.raises(OSError, match=words.replace("(", r"\(").replace(")", r"\)")):
            zuvst.write(tmp_path / path, tone(0.1), RATE, **options)
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match="quality runs from 0 to 10"):
        zuvst.write(tmp_path / "x.ogg", tone(0.1), RATE, quality=11)
    with pytest.raises(OSError, match="file not found"):
        zuvst.read(tmp_path / "none.wav")


@pytest.mark.parametrize("rate_in,rate_out", [(48000, 44100), (44100, 96000), (48000, 16000)])
def test_resample_keeps_length_and_signal(rate_in, rate_out):
    seconds = 0.5
    audio = tone(seconds, rate_in)
    out = zuvst.resample(audio, rate_in, rate_out)
    assert out.shape == (2, round(seconds * rate_out))
    expected = tone(seconds, rate_out)
    n = out.shape[1]
    middle = slice(n // 10, n - n // 10)  # away from the edges, where the filter sees silence beyond
    assert np.max(np.abs(out[:, middle] - expected[:, middle])) < 1e-3
    assert zuvst.resample(audio[0], rate_in, rate_out).shape == (n,)


def test_process_files_takes_the_encoding(tmp_path, test_plugin):
    zuvst.write(tmp_path / "in.wav", tone(4.0), RATE)
    out = tmp_path / "out"
    report = zuvst.process_files(test_plugin, [str(tmp_path / "in.wav")], str(out), progress=False, format="mp3",
                                 bitrate=96)
    assert report["ok"] == 1
    assert 90 <= (out / "in.mp3").stat().st_size * 8 / 4.0 / 1000 <= 105
    report = zuvst.process_files(test_plugin, [str(tmp_path / "in.wav")], str(out), progress=False, bitrate=96)
    assert report["failed"] == 1
    assert "bitrate= applies to MP3, Ogg Vorbis and Opus outputs only" in report["files"][0]["reason"]
    with pytest.raises(ValueError, match="dither is 'auto', True or False"):
        zuvst.process_files(test_plugin, [str(tmp_path / "in.wav")], str(out), progress=False, dither="yes")


def test_rate_runs_the_plugin_as_the_command_lines(tmp_path, test_plugin, cli):
    audio = tone(0.5).astype(np.float32)
    zuvst.write(tmp_path / "in.wav", audio, RATE)
    subprocess.run([cli, "process", test_plugin, str(tmp_path / "in.wav"), str(tmp_path / "out.wav"), "--quiet",
                    "--rate", "96000"], check=True)
    expected, _ = zuvst.read(tmp_path / "out.wav")
    with zuvst.load(test_plugin) as plugin:
        out = plugin(audio, RATE, rate=96000)
        assert "96000" in plugin.last_summary
        with pytest.raises(ValueError, match="rate is from"):
            plugin(audio, RATE, rate=96000, reset=False)
    assert out.shape == audio.shape and np.array_equal(out, expected)


def test_process_file_is_the_command_lines(tmp_path, test_plugin, cli):
    zuvst.write(tmp_path / "in.wav", tone(0.5).astype(np.float32), RATE, metadata={"title": "Kept"})
    subprocess.run([cli, "process", test_plugin, str(tmp_path / "in.wav"), str(tmp_path / "cli.flac"), "--quiet",
                    "--param", "0=0.25"], check=True)
    with zuvst.load(test_plugin) as plugin:
        plugin.parameters[0] = 0.25
        summary = plugin.process_file(tmp_path / "in.wav", tmp_path / "py.flac")
        assert "py.flac" in summary
        with pytest.raises(OSError, match="bitrate= applies to MP3"):
            plugin.process_file(tmp_path / "in.wav", tmp_path / "bad.wav", bitrate=128)
        with pytest.raises(OSError, match="file not found"):
            plugin.process_file(tmp_path / "none.wav", tmp_path / "bad.wav")
    assert np.array_equal(zuvst.read(tmp_path / "py.flac")[0], zuvst.read(tmp_path / "cli.flac")[0])
    assert zuvst.stream(tmp_path / "py.flac").metadata["title"] == "Kept"
    assert sorted(os.listdir(tmp_path)) == ["cli.flac", "in.wav", "py.flac"]
