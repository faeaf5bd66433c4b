"""Audio files and resampling: the engine's libsndfile and libsoxr paths, the command line's formats."""

import numpy as np

from . import _zuvst
from ._batch import _encoding
from ._plugin import _fspath, _layout

_LAYOUTS = ("channels-first", "frames-first")
_BITS = {8: _zuvst.SF_FORMAT_PCM_S8, 16: _zuvst.SF_FORMAT_PCM_16, 24: _zuvst.SF_FORMAT_PCM_24,
         32: _zuvst.SF_FORMAT_PCM_32, "float": _zuvst.SF_FORMAT_FLOAT, "double": _zuvst.SF_FORMAT_DOUBLE}


def _arrange(frames_first, layout, dtype):
    """(frames, channels) doubles in the asked layout and type."""
    if layout not in _LAYOUTS:
        raise ValueError("layout is 'channels-first' or 'frames-first'")
    out = frames_first if layout == "frames-first" else frames_first.T
    return np.ascontiguousarray(out, dtype=dtype)


class Stream:
    """An audio file read block by block (``zuvst.stream``); iterate it for arrays of ``block`` frames (the
    last may be shorter). ``sample_rate``, ``channels``, ``frames`` (-1 when a stream does not say) and
    ``metadata`` (title, artist, ...) are known once it is open. Closes at the end, on ``close()`` or at the
    end of a ``with`` block."""

    def __init__(self, path, block=65536, layout="channels-first", dtype=np.float32):
        if int(block) < 1:
            raise ValueError("block is at least 1 frame")
        if layout not in _LAYOUTS:
            raise ValueError("layout is 'channels-first' or 'frames-first'")
        self._reader = _zuvst.Reader(_fspath(path))
        self._block, self._layout, self._dtype = int(block), layout, dtype
        self.sample_rate = self._reader.rate
        self.channels = self._reader.channels
        self.frames = self._reader.frames
        self.metadata = self._reader.metadata

    def __iter__(self):
        try:
            while True:
                data = self._reader.read(self._block)
                if len(data):
                    yield _arrange(data, self._layout, self._dtype)
                if len(data) < self._block:
                    return
        finally:
            self.close()

    def close(self):
        self._reader.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stream(path, block=65536, layout="channels-first", dtype=np.float32):
    """Read an audio file of any length in blocks of ``block`` frames: ``for chunk in zuvst.stream(path):``.
    See ``zuvst.Stream``."""
    return Stream(path, block, layout, dtype)


def read(path, layout="channels-first", dtype=np.float32, accept_truncated=False):
    """Read a whole audio file (any format libsndfile reads, as ``zuvst process`` does): returns (audio,
    sample_rate), audio (channels, frames) by default (``layout="frames-first"`` for (frames, channels)), at
    libsndfile's scale (an integer sample over 2^(bits-1)), ``dtype`` float32 unless asked. A file whose
    header announces more audio than it holds raises OSError unless ``accept_truncated``. Use
    ``zuvst.stream`` for files larger than memory and for the metadata."""
    reader = _zuvst.Reader(_fspath(path))
    try:
        data = reader.read(-1)
        cut = reader.cut_short()
        if cut and not accept_truncated:
            raise OSError("reading %s failed: %s (accept_truncated=True keeps what is there)" % (path, cut))
        return _arrange(data, layout, dtype), reader.rate
    finally:
        reader.close()


def write(path, audio, sample_rate, format=None, bits=None, bitrate=None, quality=None, dither="auto",
          metadata=None, layout=None):
    """Write audio to a file the way ``zuvst process`` does: the format from ``format`` (wav, aiff, flac, ogg,
    opus, mp3, caf, au, w64, rf64) or the name; the file is written beside its target and renamed over it
    only when whole (a failure leaves what was there). ``audio``: 1-D (mono) or 2-D by the package's layout
    rule (``layout=`` says it outright), at libsndfile's scale (1.0 full scale).

    ``bits``: 8, 16, 24, 32, "float" or "double"; by default the array's own (int16: 16, int32: 32, float32:
    float, float64: double) where the format holds it, else 24-bit, 16-bit or the format's only one.
    ``bitrate`` (kb/s: MP3 constant, default 192; Opus) or ``quality`` (0 to 10, 10 the best: MP3 variable,
    Ogg Vorbis, default 4, Opus). ``dither``: "auto" (TPDF when writing 16 or 8 bits from more), True, False.
    ``metadata``: {"title", "artist", "album", "comment", "date", "genre", "tracknumber", "copyright",
    "license", "software": text}, e.g. ``zuvst.stream(source).metadata``. Integer arrays are scaled by
    their type's full scale. Raises OSError with the reason."""
    audio = np.asarray(audio)
    view, _, _ = _layout(audio, layout)  # view: (channels, frames)
    input_format = {np.dtype(np.int16): _zuvst.SF_FORMAT_PCM_16, np.dtype(np.int32): _zuvst.SF_FORMAT_PCM_32,
                    np.dtype(np.int8): _zuvst.SF_FORMAT_PCM_S8, np.dtype(np.float64): _zuvst.SF_FORMAT_DOUBLE
                    }.get(audio.dtype, _zuvst.SF_FORMAT_FLOAT)
    data = view.T.astype(np.float64)
    if audio.dtype.kind == "i":
        data /= float(2 ** (8 * audio.dtype.itemsize - 1))
    if bits is not None and bits not in _BITS:
        raise ValueError("bits is 8, 16, 24, 32, 'float' or 'double'")
    bitrate, quality, dither = _encoding({"bitrate": bitrate, "quality": quality, "dither": dither})
    if int(sample_rate) != sample_rate or sample_rate <= 0:
        raise ValueError("sample_rate is a whole number of Hz above 0")
    _zuvst.write_file(_fspath(path), data, int(sample_rate), str(format or ""), input_format,
                      _BITS[bits] if bits is not None else 0, bitrate, quality, dither, dict(metadata or {}))


def resample(audio, sr_in, sr_out, layout=None):
    """``audio`` at ``sr_in`` Hz resampled to ``sr_out`` with libsoxr at its high quality (the engine's, as
    ``--rate``/``--out-rate``): the whole signal, no delay added, about len * sr_out / sr_in frames. 1-D or
    2-D by the layout rule; the result has the input's layout, float64."""
    audio = np.asarray(audio)
    view, channels_first, one_d = _layout(audio, layout)
    out = _zuvst.resample(view.T, float(sr_in), float(sr_out))
    if one_d:
        return out[:, 0].copy()
    return np.ascontiguousarray(out.T) if channels_first else out
