"""Plug-ins from Python: loading, parameters, programs, presets and audio through numpy arrays."""

import contextlib
import os
import warnings as _warnings
import shutil
import tempfile
import threading
import weakref
from collections.abc import Mapping

import numpy as np

from . import _errors, _zuvst
from ._errors import PluginCrashed, PluginError, PluginTimeout

_zuvst._set_error_factory(_errors.make)

_IN_PROCESS, _SHARED, _PRIVATE = 0, 1, 2

# numpy type -> (host sample type, bytes)
_SAMPLE_TYPES = {
    np.dtype(np.float32): 32,
    np.dtype(np.float64): 33,
    np.dtype(np.int16): 17,
    np.dtype(np.int32): 19,
}
# The scale libsndfile reads integer files at, and the command line with it.
_SCALES = {np.dtype(np.float32): 1.0, np.dtype(np.float64): 1.0, np.dtype(np.int16): 32768.0,
           np.dtype(np.int32): 2147483648.0}
_MAX_CHANNELS = 256
_MAX_BLOCK = 65536
_MIN_RATE, _MAX_RATE = 8000, 384000

_PARAM_OPS = ("set_param", "set_param_text")  # journal entries that set one parameter
_live = weakref.WeakSet()  # plug-ins of this process, for the fork hook


def _fspath(path):
    """A path as bytes: str, bytes and os.PathLike are taken, any bytes (as the command line)."""
    if isinstance(path, (str, bytes)) or hasattr(path, "__fspath__"):
        return os.fsencode(path)
    raise TypeError("a path must be str, bytes or os.PathLike, not %s" % type(path).__name__)


def _plugin_path(path):
    """A plug-in's path as bytes, absolute: its server has a current directory of its own."""
    return os.path.join(os.getcwdb(), _fspath(path))


def _midi_arguments(midi):
    """MIDI for the engine: (path bytes, []) for a standard MIDI file, or (b"", [(seconds, bytes), ...])."""
    if midi is None:
        return b"", []
    if isinstance(midi, (str, bytes, os.PathLike)):
        return _fspath(midi), []
    messages = []
    for item in midi:
        try:
            seconds, message = item
            messages.append((float(seconds), bytes(message)))
        except (TypeError, ValueError):
            raise TypeError("MIDI messages are (seconds, bytes) pairs, not %r" % (item,)) from None
    return b"", messages


@contextlib.contextmanager
def _loadable(path):
    """The plug-in's path as text the library takes. The interfaces carry UTF-16, so a file name that is
    not UTF-8 is reached through a link with a UTF-8 name in a private directory, removed after the load."""
    try:
        yield path.decode("utf-8")
        return
    except UnicodeDecodeError:
        pass
    directory = tempfile.mkdtemp(prefix="zuvst-")
    try:
        link = os.path.join(directory, "plugin.so")
        os.symlink(os.path.abspath(path), os.fsencode(link))
        yield link
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _limit_ms(timeout):
    if timeout is None:
        return _zuvst.NO_LIMIT
    timeout = float(timeout)
    if not timeout > 0:
        raise ValueError("timeout must be a positive number of seconds or None")
    return max(1, min(int(round(timeout * 1000)), _zuvst.NO_LIMIT - 1))


def _unique_id(value):
    if value is None:
        return 0
    if isinstance(value, (bytes, str)):
        raw = value.encode("latin-1") if isinstance(value, str) else value
        if len(raw) != 4:
            raise ValueError("a unique ID given as text has four characters")
        value = int.from_bytes(raw, "big")
    value = int(value)
    if not -(2 ** 31) <= value < 2 ** 32:
        raise ValueError("a unique ID is a 32-bit number")
    return value - 2 ** 32 if value >= 2 ** 31 else value


def _check_value(value):
    value = float(value)
    if not 0.0 <= value <= 1.0:  # NaN fails this too
        raise ValueError("a parameter value is from 0 to 1, not %r" % value)
    return value


def load(path, unique_id=None, in_process=False, shared=False, timeout=10.0):
    """Load a VST 2 plug-in and return a :class:`Plugin`.

    By default the plug-in runs in a server process of its own, so a plug-in that crashes raises
    :class:`PluginCrashed` and one that hangs :class:`PluginTimeout`; the interpreter lives on either way.

    Arguments:
      path: the plug-in's ``.so`` file (str, bytes or os.PathLike; any bytes).
      unique_id: the sub-plug-in of a shell plug-in (an int, or four characters such as ``"ZtS1"``).
      in_process: load into this process instead: no server, no protection. A plug-in that crashes then
        ends the interpreter, and ``timeout`` cannot stop a hang.
      shared: put the plug-in in a server shared with the other ``shared=True`` plug-ins of this process
        (one crash or time-out then takes all of them down).
      timeout: seconds allowed for the load and for every later call of this plug-in, each block of audio
        included; past it the call raises :class:`PluginTimeout` and the plug-in's server is ended. ``None``
        waits as long as the plug-in takes.

    Raises :class:`PluginError` (file missing, not a plug-in, refused), :class:`PluginCrashed` or
    :class:`PluginTimeout`.
    """
    return Plugin(path, unique_id=unique_id, in_process=in_process, shared=shared, timeout=timeout)


def probe(path, timeout=5.0, unique_id=None):
    """Probe a plug-in file in a server of its own and return what it says, never raising for what the
    plug-in does.

    Returns a dict: ``path``; ``result`` one of ``"ok"``, ``"failed"``, ``"crashed"``, ``"timeout"``;
    ``status`` and ``words``; ``server_end`` (how the server ended when it was lost); ``name``,
    ``vendor``, ``product``, ``unique_id``, ``version``, ``vendor_version``, ``programs``, ``params``,
    ``inputs``, ``outputs``, ``initial_delay``, ``flags``. ``timeout`` (seconds, or None) limits the
    plug-in's load inside the server.
    """
    return _probe(path, timeout, unique_id, 0)


def _probe(path, timeout, unique_id, group):
    """probe() as one of a group (a scan's), whose probes _zuvst.end_probes(group) gives up."""
    raw = _plugin_path(path)
    with _loadable(raw) as text:
        result = _zuvst.probe(text, _unique_id(unique_id), _limit_ms(timeout), False, group)
    result["path"] = path if isinstance(path, (str, bytes)) else os.fspath(path)
    return result


def _value_text(value):
    """A value for Parameter.set as the text --param takes."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError("a parameter value is a number or a text, not %s" % type(value).__name__)
    return repr(float(value))


class Parameter:
    """One parameter of a plug-in: ``index``, ``name``, ``value`` (0 to 1; setting it checks the range),
    ``display`` (the plug-in's text for the value), ``label`` (its unit), ``range`` (the displays at 0 and
    at 1), ``steps`` and ``properties`` (a dict, or None when the plug-in gives none). ``set("-20 dB")``
    sets it in the plug-in's units."""

    __slots__ = ("_plugin", "index", "name")

    def __init__(self, plugin, index, name):
        self._plugin = plugin
        self.index = index
        self.name = name

    @property
    def value(self):
        return self._plugin._call(lambda e: e.get_param(self.index))

    @value.setter
    def value(self, value):
        self._plugin._set_param(self.index, _check_value(value))

    @property
    def display(self):
        return self._plugin._call(lambda e: e.param_text(self.index, 1))

    @property
    def label(self):
        return self._plugin._call(lambda e: e.param_text(self.index, 2))

    @property
    def properties(self):
        return self._plugin._call(lambda e: e.param_props(self.index))

    def set(self, value):
        """Set the value as ``zuvst process --param`` does: a number from 0 to 1 is the 0..1 value itself; a
        number with a unit (``"-20 dB"``, ``"-20dB"``), with a sign (``"+1"``) or outside 0..1 (``-20``) is in
        the plug-in's units, as is a text it shows (``"Soft"``, any case). The plug-in's own parser is asked
        first, else its display is searched over 0..1. A value it cannot show raises ValueError naming the
        nearest it can show (or its range), the parameter left as it was."""
        self._plugin._set_param_text(self.index, _value_text(value))

    @property
    def range(self):
        """(lowest, highest): the displays at 0 and at 1, with the label (``("-60.0 dB", "0.0 dB")``). Read
        by setting the parameter to 0 and 1 and back."""
        return self._plugin._call(lambda e: e.param_range(self.index))[:2]

    @property
    def steps(self):
        """The number of values where the plug-in says (a switch: 2), else None."""
        return self._plugin._call(lambda e: e.param_range(self.index))[2]

    def __float__(self):
        return float(self.value)

    def __repr__(self):
        try:
            return "<Parameter %d %r = %.6g (%s %s)>" % (self.index, self.name, self.value, self.display, self.label)
        except PluginError:
            return "<Parameter %d %r>" % (self.index, self.name)


class Parameters(Mapping):
    """The parameters of a plug-in, by name (``plugin.parameters["Gain"]``) and by index
    (``plugin.parameters[0]``). Names are matched as the command line's ``--param``: the exact name, else
    without case, spaces, ``_`` and ``-`` (``"out gain"`` finds ``"Out_Gain"``); a name matching several is
    refused, and an unknown one raises KeyError listing close names. Assigning a number sets the value:
    ``plugin.parameters["Gain"] = 0.5``; assigning a text sets it in the plug-in's units
    (``plugin.parameters["Gain"] = "-20 dB"``, see :meth:`Parameter.set`). Iterating gives the names in
    index order; when two parameters share a name, the name finds the first."""

    def __init__(self, plugin):
        self._plugin = plugin

    def _names(self):
        return self._plugin._param_names()

    def _find(self, key):
        names = self._names()
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            index = int(key)
            if index < 0:
                index += len(names)
            if not 0 <= index < len(names):
                raise IndexError("the plug-in has %d parameters" % len(names))
            return index, names[index]
        if not isinstance(key, str):
            raise KeyError(key)
        index = _zuvst.find_param(names, key)
        return index, names[index]

    def __getitem__(self, key):
        index, name = self._find(key)
        return Parameter(self._plugin, index, name)

    def __setitem__(self, key, value):
        index, _ = self._find(key)
        if isinstance(value, str):
            self._plugin._set_param_text(index, value)
        else:
            self._plugin._set_param(index, _check_value(value))

    def __iter__(self):
        return iter(self._names())

    def __len__(self):
        return len(self._names())

    def __contains__(self, key):
        try:
            self._find(key)
        except (KeyError, IndexError):
            return False
        return True

    def values_dict(self):
        """{name: value} of every parameter, read in one call."""
        return {row[0]: row[3] for row in self.table()}

    def table(self):
        """[(name, display, label, value)] of every parameter in index order, read in one call."""
        return [tuple(r) for r in self._plugin._call(lambda e: e.param_list(self._plugin._count("params")))]

    def __repr__(self):
        return "<Parameters %s>" % ", ".join("%r: %.4g" % (r[0], r[3]) for r in self.table())


def _layout(audio, layout):
    """(array, channels-first?) for a 1-D or 2-D array."""
    if audio.ndim == 1:
        return audio.reshape(1, -1), True, True
    if audio.ndim != 2:
        raise ValueError("audio is a 1-D (mono) or 2-D array, not %d-D" % audio.ndim)
    rows, cols = audio.shape
    if layout is None:
        if cols == 0 or rows == 0:  # no frames: the empty dimension is the frames
            layout = "channels-first" if cols == 0 else "frames-first"
        elif rows > _MAX_CHANNELS and cols <= _MAX_CHANNELS:
            layout = "frames-first"
        elif cols > _MAX_CHANNELS and rows <= _MAX_CHANNELS:
            layout = "channels-first"
        else:
            layout = "channels-first" if rows <= cols else "frames-first"
    if layout == "channels-first":
        return audio, True, False
    if layout == "frames-first":
        return audio.T, False, False
    raise ValueError("layout is 'channels-first', 'frames-first' or None")


def _rate_and_block(sample_rate, block_size):
    """The audio's rate and the block size, checked: (float Hz, int frames)."""
    rate = float(sample_rate)
    if not _MIN_RATE <= rate <= _MAX_RATE:
        raise ValueError("sample_rate is from %d to %d Hz" % (_MIN_RATE, _MAX_RATE))
    block = int(block_size)
    if not 1 <= block <= _MAX_BLOCK:
        raise ValueError("block_size is from 1 to %d frames" % _MAX_BLOCK)
    return rate, block


def _audio_arguments(audio, sample_rate, block_size, layout, rate):
    """The checks every call with audio makes: (view (channels, frames), host sample type, rate, block, the
    plug-in's rate (0: the audio's), channels first, one-dimensional)."""
    audio = np.asarray(audio)
    dtype = audio.dtype.newbyteorder("=") if audio.dtype.byteorder not in ("=", "|") else audio.dtype
    if dtype not in _SAMPLE_TYPES:
        raise TypeError("audio must be float32, float64, int16 or int32, not %s" % audio.dtype)
    if audio.dtype != dtype:
        audio = audio.astype(dtype)
    run_rate = 0.0 if rate is None else float(rate)
    if rate is not None and not _MIN_RATE <= run_rate <= _MAX_RATE:
        raise ValueError("rate is from %d to %d Hz, with reset=True" % (_MIN_RATE, _MAX_RATE))
    rate, block = _rate_and_block(sample_rate, block_size)
    view, channels_first, one_d = _layout(audio, layout)
    if view.shape[0] > _MAX_CHANNELS:
        raise ValueError("at most %d channels" % _MAX_CHANNELS)
    return view, _SAMPLE_TYPES[dtype], rate, block, run_rate, channels_first, one_d


def _shaped(out, one_d, channels_first):
    """An output (frames, channels) in the caller's layout."""
    if one_d and out.shape[1] == 1:
        return out[:, 0]
    if channels_first:
        out = out.T  # (channels, frames); a copy only when it is not in that order already
        return out if out.flags.c_contiguous else np.ascontiguousarray(out)
    return out


def _engine_source(view):
    """A view (channels, frames) as the engine takes it: (frames, channels) doubles in the scale libsndfile
    reads files at."""
    scale = _SCALES[view.dtype]
    source = np.ascontiguousarray(view.T, dtype=np.float64)
    if scale != 1.0:
        source *= 1.0 / scale
    return source


def _engine_result(result, dtype):
    """The engine's doubles back in the caller's type (integers scaled and clipped)."""
    scale = _SCALES[dtype]
    if scale != 1.0:
        result *= scale
        info = np.iinfo(dtype)
        np.clip(result, info.min, info.max, out=result)
    return result.astype(dtype)


class Chain:
    """Plug-ins run one after another in one pass, as ``zuvst process A IN OUT --then B --then C``: each
    block goes from plug-in to plug-in in memory, each plug-in in its own server (a crash raises
    :class:`PluginCrashed` naming the plug-in that crashed). ::

        chain = zuvst.Chain([zuvst.load(a), zuvst.load(b)])
        out = chain(audio, 48000)

    Called like a plug-in (see :meth:`Plugin.__call__`: ``block_size``, ``reset``, ``tail``, ``layout``,
    ``compensate``, ``out_channels``, ``in_channels`` and ``midi`` (the first plug-in's), ``tail_seconds``,
    ``rate``); ``reset=False`` streams each plug-in's raw stream into the next, every state carried over. The delays add up and are removed once, at the end (``latency`` is their sum); tails add up;
    each plug-in's output channels feed the next by the rules a file's channels follow. ``channels`` is the
    command line's ``--channels``, for each plug-in on its own: ``"each"`` runs a plug-in once per channel
    (further instances in its server, with its state), ``"pairs"`` once per pair (an odd last channel
    alone), ``"mix"`` sums channel c into main input c mod M (each input the mean of the channels it
    takes) and gives channel c output c mod M back, ``"auto"`` keeps the rules where they fit and else
    picks each, pairs or mix by the plug-in's main inputs.

    ``chain[0]`` is the first plug-in, ``len(chain)`` their number; a Chain pickles as its plug-ins do."""

    def __init__(self, plugins):
        self._plugins = list(plugins)
        if not self._plugins:
            raise ValueError("a chain takes one plug-in or more")
        for p in self._plugins:
            if not isinstance(p, Plugin):
                raise TypeError("a chain takes plug-ins (zuvst.load), not %s" % type(p).__name__)
        if len({id(p) for p in self._plugins}) != len(self._plugins):
            raise ValueError("a plug-in appears twice in the chain: load it twice")
        self.last_summary = ""

    def __len__(self):
        return len(self._plugins)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return Chain(self._plugins[index])
        return self._plugins[index]

    def __iter__(self):
        return iter(self._plugins)

    def __repr__(self):
        return "zuvst.Chain([%s])" % ", ".join(repr(p) for p in self._plugins)

    def __reduce__(self):
        return (Chain, (self._plugins,))

    @property
    def latency(self):
        """The chain's delay in frames: the sum of its plug-ins' (see :attr:`Plugin.latency`)."""
        return sum(p.latency for p in self._plugins)

    def __call__(self, audio, sample_rate, block_size=1024, reset=True, tail=False, layout=None, *,
                 compensate=True, out_channels=None, in_channels=None, tail_seconds=None, rate=None, midi=None,
                 channels=None, _one_d=None, _summary_to=None):
        if not reset:
            # Streaming: each plug-in's raw stream into the next, every state carried over between calls.
            if rate is not None or midi is not None or channels is not None:
                raise ValueError("rate=, midi= and channels= go with reset=True")
            for plugin in self._plugins:
                audio = plugin(audio, sample_rate, block_size, False, tail, layout)
            return audio
        view, sample_type, rate, block, run_rate, channels_first, one_d = _audio_arguments(
            audio, sample_rate, block_size, layout, rate)
        if _one_d is not None:
            one_d = _one_d
        if channels not in (None, "auto", "each", "pairs", "mix"):
            raise ValueError("channels is auto, each, pairs or mix, not %r" % (channels,))
        source = _engine_source(view)
        failed = [0]
        arguments = (source, rate, block, sample_type, bool(tail), -1.0 if tail_seconds is None else
                     float(tail_seconds), bool(compensate), run_rate, int(out_channels or 0),
                     [int(c) for c in in_channels or []], channels or "", *_midi_arguments(midi))

        def enter(k, effects, loads):
            # Each plug-in's own lock and fresh instance, the next one inside; the engine takes them all (and
            # loads a plug-in again by its path for a policy that runs it once per channel or pair).
            if k == len(self._plugins):
                return _zuvst.Effect.render_chain(effects, *arguments, loads, failed)
            plugin = self._plugins[k]

            def step(e):
                plugin._renew_if_used(e)
                with _loadable(plugin._path) as text:
                    return enter(k + 1, effects + [e], loads + [(text, plugin._uid)])

            return plugin._call(step)

        try:
            result, delay, summary, warnings = enter(0, [], [])
        except PluginError as e:
            e.path = self._plugins[failed[0]]._shown_path
            raise
        self.last_summary = summary
        if _summary_to is not None:
            _summary_to.last_summary = summary
        for w in warnings:
            _warnings.warn(w, stacklevel=2)
        return _shaped(_engine_result(result, view.dtype), one_d, channels_first)


class Plugin:
    """A loaded plug-in (see :func:`load`). Call it with audio to process it::

        out = plugin(audio, 48000)

    Calls on one Plugin from several threads are serialised; the interpreter lock is released while a call
    waits on the plug-in. A Plugin pickles as its path, options and state, and survives ``fork``: the child
    gets a server of its own with the plug-in's state on its first call."""

    def __init__(self, path, unique_id=None, in_process=False, shared=False, timeout=10.0):
        self._path = _plugin_path(path)
        self._shown_path = path if isinstance(path, (str, bytes)) else os.fspath(path)
        self._uid = _unique_id(unique_id)
        self._mode = _IN_PROCESS if in_process else _SHARED if shared else _PRIVATE
        self._limit = _limit_ms(timeout)
        self._timeout = timeout
        self._lock = threading.RLock()
        self._effect = None
        # The plug-in's state as the changes made through this object since the load (parameters, program,
        # program name, presets): replayed on a fresh instance they give the same state exactly, where a
        # saved bank would bring parameters back through their 0..1 form, which some plug-ins round.
        self._journal = []
        self.last_summary = ""
        self._open()
        _live.add(self)

    # --- lifetime ---

    def _open(self):
        self._pid = os.getpid()
        self._names = None
        self._info = None
        self._shown_name = None
        with _loadable(self._path) as text:
            try:
                self._effect = _zuvst.Effect.open(text, self._uid, self._mode, self._limit)
            except PluginError as e:
                e.path = self._shown_path
                raise

    def _restore(self):
        for op, args in self._journal:
            getattr(self._effect, op)(*args)

    def reload(self):
        """Start the plug-in again in a fresh server (after :class:`PluginCrashed` or
        :class:`PluginTimeout`, or at any time) and restore the state it had before the failing call: every
        change made through this object since the load (presets with their chunks, program, program name,
        parameters) is made again, in order. Changes the plug-in made by itself are not known to the host
        and are not carried. The streaming state of ``reset=False`` starts afresh."""
        with self._lock:
            old, self._effect = self._effect, None
            if old is not None:
                if self._pid == os.getpid():
                    old.close()
                else:
                    old.abandon()
            self._open()
            try:
                self._restore()
            except PluginError as e:
                e.path = self._shown_path
                raise
        return self

    def close(self):
        """Release the plug-in and its server. Later calls raise :class:`PluginError` ("the plug-in was
        closed"); :meth:`reload` loads it again."""
        with self._lock:
            if self._effect is not None:
                if self._pid == os.getpid():
                    self._effect.close()
                else:
                    self._effect.abandon()
                self._effect = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        effect = getattr(self, "_effect", None)
        if effect is not None and getattr(self, "_pid", None) != os.getpid():
            effect.abandon()  # a fork's copy: the parent's connection is never used nor released here

    def __reduce__(self):
        with self._lock:
            state = list(self._journal)
        options = dict(unique_id=self._uid, in_process=self._mode == _IN_PROCESS, shared=self._mode == _SHARED,
                       timeout=self._timeout)
        return (_unpickle, (self._shown_path, options, state))

    # --- calls ---

    def _ensure_own(self):
        if self._effect is None:
            raise PluginError("using the plug-in", 0x8004E01B, "the plug-in was closed", path=self._shown_path)
        if self._pid != os.getpid():
            # The child of a fork: its own server, with the state this copy knows of.
            self._effect.abandon()
            self._lock = threading.RLock()
            self._open()
            self._restore()

    def _call(self, fn):
        with self._lock:
            try:
                self._ensure_own()
                return fn(self._effect)
            except PluginError as e:
                e.path = self._shown_path
                raise

    def _change(self, op, *args):
        """A change of state: made, then journalled so that reload() can make it again."""
        with self._lock:
            self._call(lambda e: getattr(e, op)(*args))
            self._record(op, args)

    def _record(self, op, args):
        """Journals a change, dropping what it makes void, so that the journal stays as short as the state."""
        journal = self._journal
        if op in _PARAM_OPS:
            # An earlier value of the same parameter after the last change of another kind is void.
            for i in range(len(journal) - 1, -1, -1):
                if journal[i][0] not in _PARAM_OPS:
                    break
                if journal[i][1][0] == args[0]:
                    del journal[i]
                    break
        elif op in ("set_program", "set_program_name") and journal and journal[-1][0] == op:
            journal.pop()
        journal.append((op, args))

    def _set_param(self, index, value):
        self._change("set_param", index, value)

    def _set_param_text(self, index, text):
        # Journalled as the value the search set (replayed at every reset, a search would cost a few hundred
        # calls), or as the text when the plug-in's parser took it: its value may be finer than its 0..1 form.
        with self._lock:
            value = self._call(lambda e: e.set_param_text(index, text))
            if value is None:
                self._record("set_param_text", (index, text))
            else:
                self._record("set_param", (index, value))

    def _count(self, key):
        if self._info is None:
            self._info = self._call(lambda e: e.info())
        return self._info[key]

    def _param_names(self):
        if self._names is None:
            count = self._count("params")
            self._names = [row[0] for row in self._call(lambda e: e.param_list(count))]
        return self._names

    @property
    def path(self):
        """The plug-in file as it was given."""
        return self._shown_path

    @property
    def server_pid(self):
        """The process id of the plug-in's server (0 in process)."""
        return self._call(lambda e: e.server_pid)

    @property
    def timeout(self):
        """The time limit of every call in seconds, or None. May be set."""
        return self._timeout

    @timeout.setter
    def timeout(self, value):
        limit = _limit_ms(value)
        with self._lock:
            self._limit, self._timeout = limit, value
            if self._effect is not None:
                self._effect.limit_ms = limit

    @property
    def info(self):
        """The information record and the names: a dict with ``name``, ``vendor``, ``product``,
        ``unique_id``, ``version``, ``vendor_version``, ``programs``, ``params``, ``inputs``, ``outputs``,
        ``initial_delay``, ``flags``."""

        def read(e):
            d = e.info()
            d.update(name=e.name(), vendor=e.vendor(), product=e.product())
            return d

        return self._call(read)

    @property
    def name(self):
        """The plug-in's effect name."""
        return self._call(lambda e: e.name())

    @property
    def latency(self):
        """The plug-in's delay in frames, as it reports it now (ask after a call with audio: many plug-ins
        report it once started). ``reset=False`` returns the stream delayed by this much."""
        return self._call(lambda e: e.latency())

    @property
    def tail(self):
        """The plug-in's tail in frames (0 or 1: none)."""
        return self._call(lambda e: e.tail())

    @property
    def parameters(self):
        """The parameters: a mapping by name and by index (see :class:`Parameters`)."""
        return Parameters(self)

    @property
    def programs(self):
        """The names of the plug-in's programs, in order."""
        count = self._count("programs")

        def read(e):
            return [e.program_name(i) for i in range(count)]

        return self._call(read)

    @property
    def program(self):
        """The current program's index; setting it chooses a program."""
        return self._call(lambda e: e.get_program())

    @program.setter
    def program(self, index):
        index = int(index)
        count = self._count("programs")
        if not 0 <= index < max(count, 1):
            raise IndexError("the plug-in has %d programs" % count)
        self._change("set_program", index)

    @property
    def program_name(self):
        """The current program's name; may be set."""
        return self._call(lambda e: e.program_name(e.get_program()))

    @program_name.setter
    def program_name(self, name):
        self._change("set_program_name", str(name))

    # --- presets ---

    def save_preset(self, path, bank=False):
        """Save the current program (or with ``bank=True`` every program) to a preset file (str, bytes or
        os.PathLike). The file is written whole or not at all: through a temporary file beside it, renamed
        into place."""
        data = self.preset_bytes(bank)
        target = _fspath(path)
        directory = os.path.dirname(target) or b"."
        fd, temporary = tempfile.mkstemp(prefix=b".zuvst-", suffix=b".tmp", dir=directory)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise

    def preset_bytes(self, bank=False):
        """The current program (or with ``bank=True`` every program) as the bytes of a preset file."""
        return self._call(lambda e: e.save(bool(bank)))

    def load_preset(self, path, bank=None, program=0):
        """Load a preset file (str, bytes or os.PathLike). ``bank`` None tells a bank from a program by the
        file's header; ``program`` is the program chosen after a bank loads."""
        with open(_fspath(path), "rb") as f:
            data = f.read()
        self.load_preset_bytes(data, bank, program)

    def load_preset_bytes(self, data, bank=None, program=0):
        """Load a preset from the bytes of a preset file (see :meth:`load_preset`)."""
        data = bytes(data)
        if bank is None:
            bank = data[8:12] in (b"FxBk", b"FBCh")
        self._change("load", data, bool(bank), int(program))

    # --- audio ---

    def __call__(self, audio, sample_rate, block_size=1024, reset=True, tail=False, layout=None, *,
                 compensate=True, out_channels=None, in_channels=None, tail_seconds=None, rate=None, midi=None,
                 channels=None):
        """Process audio and return the output as a new array of the same type.

        ``audio``: a numpy array of float32, float64, int16 or int32 (integers are full-scale PCM). A 1-D
        array is one channel. A 2-D array is (channels, frames) or (frames, channels): the dimension above
        256 (the most channels a call takes) is the frames; when neither or both are, the smaller dimension
        is the channels (a tie reads as channels first). ``layout="channels-first"`` or ``"frames-first"``
        says it outright. The output has the input's layout (1-D in, 1-D out when the output is one
        channel).

        ``reset=True`` (the default) processes the audio as the command line's ``zuvst process`` does: the
        plug-in starts afresh (a fresh instance in its server, with the state of parameters, program and
        chunk restored, when audio went through the current one), its delay (``latency``) is compensated so the output lines up with the input,
        the output has the input's channel count (a mono input feeds a plug-in's first two inputs; more
        channels than the plug-in's main inputs are refused), and ``tail=True`` appends the plug-in's tail (one it
        reports of more than 60 s is cut to 60 s; when it reports none, a warning says so and ``tail_seconds``
        gives one: seconds of tail when the plug-in reports none, implying ``tail=True``). A plug-in that
        reports an initial delay of more than 2**20 frames is refused unless ``compensate=False``.

        ``reset=False`` streams: the plug-in's state carries over from the previous call with the same
        rate, block size and type, and the raw stream comes back (the plug-in's output channels, delayed by
        ``latency`` frames).

        With ``reset=True`` the command line's options are there too: ``compensate=False`` keeps the delay,
        ``out_channels`` sets the output's channel count, ``in_channels`` (1-based channel numbers, one per
        main input) chooses the channels that feed the plug-in. The one-line summary of the last such call
        (every channel choice included) is ``plugin.last_summary``; dropped outputs that carried signal give
        a warning. ``rate`` (Hz, with ``reset=True``) runs the plug-in at that rate, the audio resampled to it
        and back with libsoxr, as the command line's ``--rate``.

        ``block_size`` frames go to the plug-in per call (1 to 65536; 1024 by default, the block size of
        ``zuvst process``, so that both give the same samples); each block is under the plug-in's time limit.
        Ctrl-C stops the call between blocks (KeyboardInterrupt). NaN or infinity in the input or the output
        gives a warning.

        ``midi`` (with ``reset=True``), for effects that take MIDI: a standard MIDI file's path, or a list of
        ``(seconds, bytes)`` messages; each event goes to the plug-in with its block at its frame. Events
        after the output's end are not sent (a warning says how many).

        ``channels`` (with ``reset=True``) is the command line's ``--channels`` (``"auto"``, ``"each"``,
        ``"pairs"``, ``"mix"``) for audio whose channels the plug-in does not take (see :class:`Chain`).
        """
        if not reset and rate is not None:
            raise ValueError("rate is from %d to %d Hz, with reset=True" % (_MIN_RATE, _MAX_RATE))
        for name, given in (("midi", midi), ("channels", channels)):
            if not reset and given is not None:
                raise ValueError("%s= goes with reset=True" % name)
        view, sample_type, rate, block, run_rate, channels_first, one_d = _audio_arguments(
            audio, sample_rate, block_size, layout, rate)
        if channels is not None:
            if midi is not None:
                raise ValueError("midi= and channels= do not go together")
            return Chain([self])(view if channels_first else view.T, sample_rate, block_size, True, tail,
                                 "channels-first" if channels_first else "frames-first", compensate=compensate,
                                 out_channels=out_channels, in_channels=in_channels, tail_seconds=tail_seconds,
                                 rate=run_rate or None, channels=channels, _one_d=one_d,
                                 _summary_to=self)
        with self._lock:
            self._ensure_own()
            if reset:
                ins, outs = self._count("inputs"), self._count("outputs")
                channels = view.shape[0]
                if midi is not None:
                    out = self._render(view, rate, block, sample_type, tail, compensate, out_channels, in_channels,
                                       tail_seconds, run_rate, _midi_arguments(midi))
                elif channels == ins == outs and in_channels is None and out_channels in (None, channels) and \
                        not run_rate:
                    # Every channel straight through: the engine's rules come to the plain loop (delay
                    # dropped, tail added), without its conversions through doubles.
                    out = self._direct(view, rate, block, sample_type, tail, compensate, channels_first,
                                       tail_seconds)
                else:
                    out = self._render(view, rate, block, sample_type, tail, compensate, out_channels, in_channels,
                                       tail_seconds, run_rate)
            else:
                out = self._stream(view, rate, block, sample_type, tail, channels_first)
        return _shaped(out, one_d, channels_first)

    def process_file(self, input, output, block_size=1024, tail=False, *, compensate=True, out_channels=None,
                     in_channels=None, tail_seconds=None, rate=None, out_rate=None, format=None, sample_type=0,
                     accept_truncated=False, bitrate=None, quality=None, dither="auto"):
        """Process an audio file into another as ``zuvst process PLUGIN IN OUT`` does, through this plug-in
        with its settings (a fresh start, as ``plugin(audio, sr)``): the output's format from its name or
        ``format``, written beside its target and renamed into place only when whole, the metadata copied.
        Options as ``process_files``'s and ``zuvst.write``'s (``bitrate``, ``quality``, ``dither``). Returns
        the summary line; warnings go through ``warnings``. Raises OSError for a file that cannot be read or
        written, PluginError when the plug-in fails."""
        from ._batch import _encoding  # _batch imports this module
        options = {
            "block": int(block_size), "sample_type": int(sample_type), "tail": bool(tail),
            "tail_seconds": -1.0 if tail_seconds is None else float(tail_seconds), "compensate": bool(compensate),
            "rate": float(rate or 0), "out_rate": float(out_rate or 0), "out_channels": int(out_channels or 0),
            "in_channels": [int(c) for c in in_channels or []], "format": str(format or ""),
            "accept_truncated": bool(accept_truncated),
            "encoding": _encoding({"bitrate": bitrate, "quality": quality, "dither": dither}),
        }
        source, target = _fspath(input), _fspath(output)

        def render(e):
            self._renew_if_used(e)
            return e.render_file(source, target, options)

        summary, warnings = self._call(render)
        self.last_summary = summary
        for w in warnings:
            _warnings.warn(w, stacklevel=2)
        return summary

    def _render(self, view, rate, block, sample_type, tail, compensate, out_channels, in_channels, tail_seconds,
                run_rate=0.0, midi=(b"", []), seconds=-1.0):
        """Through the engine the command line uses: doubles in the scale libsndfile reads files at, so that
        the host sample type's conversions and every rule are the command line's own. A view of no channels
        is no audio: the MIDI alone."""
        dtype = view.dtype
        if view.shape[1] == 0 and not tail and tail_seconds is None and view.shape[0] > 0:
            return np.zeros((0, int(out_channels or view.shape[0])), dtype)
        source = _engine_source(view)
        in_channels = [int(c) for c in in_channels or []]
        tail_seconds = -1.0 if tail_seconds is None else float(tail_seconds)

        def render(e):
            self._renew_if_used(e)
            return e.render(source, rate, block, sample_type, bool(tail), tail_seconds, bool(compensate), run_rate,
                            int(out_channels or 0), in_channels, midi[0], midi[1], seconds)

        result, delay, summary, warnings = self._call(render)
        self.last_summary = summary
        for w in warnings:
            _warnings.warn(w, stacklevel=3)
        return _engine_result(result, dtype)

    def render(self, midi, sample_rate, seconds=None, block_size=1024, *, tail_seconds=None, out_channels=None,
               layout="channels-first"):
        """Render MIDI through an instrument (a plug-in with no main inputs or with the synth flag; any
        inputs it has get silence) and return float32 audio of the plug-in's outputs (or ``out_channels``),
        (channels, frames) by default or (frames, channels) with ``layout="frames-first"``.

        ``midi``: a standard MIDI file's path (type 0 or 1, tempo changes honoured), or a list of
        ``(seconds, bytes)`` messages (channel and system messages of 1 to 3 bytes, SysEx from F0 to F7).
        Each event goes to the plug-in with its block at its exact frame. The output lasts ``seconds``, or
        else the MIDI plus ``tail_seconds`` (default 2). A file that is not MIDI or is cut short raises
        ValueError with what is wrong.
        """
        rate, block = _rate_and_block(sample_rate, block_size)
        if layout not in ("channels-first", "frames-first"):
            raise ValueError('layout is "channels-first" or "frames-first"')
        if seconds is not None and not 0 <= float(seconds) <= 1e6:
            raise ValueError("seconds is from 0 to 1e6")
        nothing = np.zeros((0, 0), dtype=np.float32)  # (channels, frames): no audio
        with self._lock:
            self._ensure_own()
            out = self._render(nothing, rate, block, _SAMPLE_TYPES[np.dtype(np.float32)], False, True, out_channels,
                               None, tail_seconds, 0.0, _midi_arguments(midi),
                               -1.0 if seconds is None else float(seconds))
        if layout == "channels-first":
            return np.ascontiguousarray(out.T)
        return out

    def _direct(self, view, rate, block, sample_type, tail, compensate, channels_first, tail_seconds):
        channels, frames = view.shape

        def run(e):
            self._renew_if_used(e)
            e.prepare(rate, block, sample_type, True)
            skip = max(e.latency(), 0) if compensate else 0
            if skip > _zuvst.MAX_INITIAL_DELAY:
                e.stop()
                raise PluginError(_delay_words(skip), 0x80004005, path=self._shown_path)
            extra = _tail_frames(e.tail() if tail else 0, tail, tail_seconds, rate)
            base = view
            item = base.itemsize
            if frames and any(st < 0 or st % item for st in base.strides):
                base = np.ascontiguousarray(base)
            fs, cs = (base.strides[1] // item, base.strides[0] // item) if frames else (channels, 1)
            if channels_first:  # written in the caller's layout: no transposed copy afterwards
                out = np.empty((channels, frames + extra), dtype=view.dtype)
                e.run(base, frames, fs, cs, channels, out, frames + extra, 1, frames + extra, channels, skip, block,
                      bool(compensate), True, True)
                out = out.T
            else:
                out = np.empty((frames + extra, channels), dtype=view.dtype)
                e.run(base, frames, fs, cs, channels, out, frames + extra, channels, 1, channels, skip, block,
                      bool(compensate), True, True)
            if compensate:
                skip = e.last_skip
            e.stop()
            for count, which in zip(e.last_non_finite, ("input", "output")):
                if count:
                    _warnings.warn("%d %s sample(s) are NaN or infinite" % (count, which), stacklevel=5)
            self.last_summary = "%d frames of %d channel(s) at %g Hz through %s: every channel straight through, " \
                "delay %d %s, tail %d" % (frames, channels, rate, self._name(), skip if compensate else e.latency(),
                                         "compensated" if compensate else "kept", extra)
            return out

        return self._call(run)

    def _name(self):
        if self._shown_name is None:
            self._shown_name = self._effect.name()
        return self._shown_name

    def _renew_if_used(self, e):
        if e.used:
            # Suspend and resume leave some plug-ins' buffers as they were: a fresh instance in the same
            # server, with the state made again, starts really afresh.
            with _loadable(self._path) as text:
                e.renew(text, self._uid)
            self._restore()

    def _stream(self, view, rate, block, sample_type, tail, channels_first):
        channels, frames = view.shape
        dtype = view.dtype
        out_channels = self._count("outputs") or channels
        same = channels == out_channels == self._count("inputs")  # the plug-in's channels are the audio's

        def run(e):
            e.prepare(rate, block, sample_type, False)
            extra = _tail_frames(e.tail() if tail else 0, tail, None, rate)
            # One output array only, in the caller's layout: a second one as large would be fresh pages
            # to fault in on every call.
            if frames == 0 or channels == 0:
                out = np.empty((frames + extra, out_channels), dtype=dtype)
                src = np.zeros((1, max(channels, 1)), dtype=dtype)
                e.run(src, 0, max(channels, 1), 1, channels, out, frames + extra, out_channels, 1, out_channels, 0,
                      block, False, False, False)
                return out
            base = view
            item = base.itemsize
            if any(st < 0 or st % item for st in base.strides):
                base = np.ascontiguousarray(base)  # reversed or unaligned: one copy
            fs, cs = base.strides[1] // item, base.strides[0] // item
            if channels_first:  # written in the caller's layout: no transposed copy afterwards
                out = np.empty((out_channels, frames + extra), dtype=dtype)
                e.run(base, frames, fs, cs, channels, out, frames + extra, 1, frames + extra, out_channels, 0, block,
                      False, False, same)
                return out.T
            out = np.empty((frames + extra, out_channels), dtype=dtype)
            e.run(base, frames, fs, cs, channels, out, frames + extra, out_channels, 1, out_channels, 0, block, False,
                  False, same)
            return out

        return self._call(run)

    def __repr__(self):
        state = "closed" if self._effect is None else "in process" if self._mode == _IN_PROCESS else "server"
        return "<zuvst.Plugin %r (%s)>" % (os.fsdecode(self._path), state)


def _delay_words(delay):
    return ("processing (the plug-in reports an initial delay of %d frames; more than %d is not compensated: "
            "compensate=False keeps the delay)" % (delay, _zuvst.MAX_INITIAL_DELAY))


def _tail_frames(reported, tail, tail_seconds, rate):
    """The tail in frames by the engine's rule: the plug-in's (1 means none; cut to 60 s), else tail_seconds
    (None: not given), with a warning for what the caller would not expect."""
    if tail and reported > 1:
        most = int(round(_zuvst.MAX_REPORTED_TAIL_SECONDS * rate))
        if reported > most:
            _warnings.warn("the plug-in reports a tail of %d frames; cut to %d (%d s; tail_seconds sets a tail of "
                           "its own)" % (reported, most, _zuvst.MAX_REPORTED_TAIL_SECONDS), stacklevel=5)
            return most
        return reported
    if tail_seconds is not None and tail_seconds >= 0:
        return int(round(tail_seconds * rate))
    if tail:
        _warnings.warn("the plug-in reports no tail: nothing was added after the input (tail_seconds gives one)",
                       stacklevel=5)
    return 0


def _unpickle(path, options, state):
    plugin = Plugin(path, **options)
    with plugin._lock:
        plugin._journal = list(state)
        plugin._call(lambda e: plugin._restore())
    return plugin


def _after_fork_in_child():
    for plugin in list(_live):
        plugin._lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
