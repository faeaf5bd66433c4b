"""Shared pieces of the Python package's tests: where the build put the test plug-in and the command line,
and a small WAV reader and writer (16-bit PCM and 32-bit float) so that the tests need nothing else."""

import os
import struct
import subprocess

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ZUVST_BUILD_DIR", os.path.join(ROOT, "build"))
TEST_PLUGIN = os.path.join(BUILD, "tests", "plugins", "zt_plugin.so")
CLI = os.path.join(BUILD, "bin", "zuvst")
MVERB = "/usr/lib/vst/MVerb-vst.so"
EQ3 = "/usr/lib/vst/3BandEQ-vst.so"

# Triggers the test plug-in reads in its first input: this mark, then what to do.
MARK = 31337.0 / 32768.0
KILL = -31337.0 / 32768.0
HANG = -31338.0 / 32768.0
FAULT = -31339.0 / 32768.0  # a null-pointer write, caught by the guard


@pytest.fixture(scope="session")
def test_plugin():
    assert os.path.exists(TEST_PLUGIN), "build the project first (scripts/build build): " + TEST_PLUGIN
    return TEST_PLUGIN


@pytest.fixture(scope="session")
def cli():
    assert os.path.exists(CLI), "build the project first: " + CLI
    return CLI


def write_wav(path, audio, rate):
    """audio: (channels, frames), int16 or float32."""
    audio = np.asarray(audio)
    channels, frames = audio.shape
    if audio.dtype == np.int16:
        tag, bits = 1, 16
    elif audio.dtype == np.float32:
        tag, bits = 3, 32
    else:
        raise TypeError(audio.dtype)
    data = np.ascontiguousarray(audio.T).astype(audio.dtype.newbyteorder("<")).tobytes()
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """(audio (channels, frames), rate) of a 16-bit PCM or 32-bit float WAV (extensible headers too)."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", path
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        body = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    dtype = {(1, 16): "<i2", (3, 32): "<f4", (1, 32): "<i4"}[(tag, bits)]
    audio = np.frombuffer(data, dtype=dtype).reshape(-1, channels).T
    return np.ascontiguousarray(audio.astype(dtype[1:])), rate


def run_cli(cli, *args):
    result = subprocess.run([cli, *args], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


def signal_of(channels, frames, dtype, seed=7):
    """A noisy sweep, well inside full scale, of the given type."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / 48000.0
    tone = 0.4 * np.sin(2 * np.pi * (200 + 2000 * t) * t)
    audio = np.stack([tone * (0.8 + 0.2 * c) + 0.05 * rng.standard_normal(frames) for c in range(channels)])
    if dtype == np.int16:
        return np.round(audio * 32767).astype(np.int16)
    return audio.astype(dtype)


def with_trigger(audio, what, at):
    """A float32 copy of audio with the test plug-in's trigger in its first channel at frame `at`."""
    audio = np.array(audio, dtype=np.float32)
    audio[0, at] = MARK
    audio[0, at + 1] = what
    return audio
