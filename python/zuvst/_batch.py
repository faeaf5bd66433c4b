"""Many plug-ins and many files: the scan and the batch of the command line, from Python."""

import atexit
import concurrent.futures
import importlib
import itertools
import json
import os
import re
import sys
import threading
import warnings

from . import _errors, _zuvst
from ._plugin import _check_value, _fspath, _limit_ms, _plugin_path, _probe, _unique_id, load

_scans = itertools.count(1)  # each scan's group of probes


def _end_every_probe():
    """At the interpreter's end, before it waits for the scans' threads: a probe still under way (a plug-in
    that hangs, with no limit for ever) is given up and its server ended."""
    _zuvst.end_probes(0)


# Run before concurrent.futures joins its threads at the end: threading's exit hooks run last first, and the
# thread pool's module (imported on first use otherwise) registers its hook on import.
importlib.import_module("concurrent.futures.thread")
getattr(threading, "_register_atexit", atexit.register)(_end_every_probe)


def _plugin_files(paths):
    """(path as found, canonical path) of every .so file under the paths, each file once."""
    seen = set()
    for top in paths:
        top = _fspath(top)
        if os.path.isfile(top):
            candidates = [top]
        else:
            candidates = []
            for directory, dirs, files in os.walk(top, followlinks=True):
                dirs.sort()
                candidates += [os.path.join(directory, n) for n in sorted(files) if n.endswith(b".so")]
        for path in candidates:
            canonical = os.path.realpath(path)
            if canonical not in seen:
                seen.add(canonical)
                yield path, canonical


def _default_directories():
    """The directories the command line's scan takes by default."""
    listed = []
    for variable in ("VST_PATH", "LXVST_PATH"):
        listed += [d for d in os.environ.get(variable, "").split(":") if d]
    if "VST_PATH" not in os.environ and "LXVST_PATH" not in os.environ:
        home = os.environ.get("HOME")
        if home:
            listed += [os.path.join(home, ".vst"), os.path.join(home, ".lxvst")]
        listed += ["/usr/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst"]
    return [d for d in listed if os.path.isdir(d)]


_END = re.compile(r"the server \(process (\d+)\) (exited with code|was killed by signal) (-?\d+)")


def _to_cache(result):
    """A probe's dict as the command line keeps it in the scan cache (its `probe --json` object)."""
    return json.dumps({
        "path": os.fsdecode(result["path"]), "result": result["result"],
        "serverEnd": _errors._end_text(result["server_end"]), "status": "0x%08X" % (result["status"] & 0xFFFFFFFF),
        "name": result["name"], "vendor": result["vendor"], "product": result["product"],
        "uniqueId": result["unique_id"], "version": result["version"], "vendorVersion": result["vendor_version"],
        "programs": result["programs"], "params": result["params"], "inputs": result["inputs"],
        "outputs": result["outputs"], "initialDelay": result["initial_delay"], "flags": result["flags"],
        "words": result["words"],
    }, ensure_ascii=False).encode("utf-8")


def _from_cache(text):
    j = json.loads(text.decode("utf-8", "replace"))
    end = {"pid": 0, "state": "unknown" if j.get("serverEnd") else "running", "code": 0}
    m = _END.search(j.get("serverEnd") or "")
    if m:
        end = {"pid": int(m.group(1)), "state": "exited" if m.group(2).startswith("exited") else "killed",
               "code": int(m.group(3))}
    return {
        "result": j.get("result", "failed"), "status": int(j.get("status", "0"), 16), "words": j.get("words", ""),
        "server_end": end, "name": j.get("name", ""), "vendor": j.get("vendor", ""), "product": j.get("product", ""),
        "unique_id": j.get("uniqueId", 0), "version": j.get("version", 0), "vendor_version": j.get("vendorVersion", 0),
        "programs": j.get("programs", 0), "params": j.get("params", 0), "inputs": j.get("inputs", 0),
        "outputs": j.get("outputs", 0), "initial_delay": j.get("initialDelay", 0), "flags": j.get("flags", 0),
    }


def scan(paths=None, jobs=2, timeout=5.0, rescan=False, cache=True):
    """Probe every ``.so`` file under the given directories (or files), each in a server of its own, ``jobs``
    at once, and yield one dict per file as it is done (the dicts of :func:`probe`, with ``cached`` and
    ``canonical_path`` added). A file reached twice (by a link) is probed once.

    The default directories are the command line's: $VST_PATH and $LXVST_PATH, else ~/.vst, ~/.lxvst,
    /usr/lib/vst, /usr/lib/lxvst, /usr/local/lib/vst, /usr/local/lib/lxvst.

    The scan cache of the command line ($XDG_CACHE_HOME/zuvst/plugins.json) is shared: a file that has not
    changed since a scan of this zuvst version probed it is taken from there (a plug-in that crashed or hung
    included: it is not probed again until it changes); ``rescan=True`` probes every file again, ``cache=False``
    neither reads nor writes the cache. The cache is written when the scan ends (or is left early). A cache
    that is not one (not a regular file, over 32 MiB, not JSON, nested over 16 levels) is renamed to
    ``plugins.json.bad`` with a warning and rebuilt; an entry of the wrong types is probed again.
    """
    if paths is None:
        paths = _default_directories()
    elif isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        paths = [paths]
    paths = list(paths)
    as_text = all(isinstance(os.fspath(p), str) for p in paths)
    shown = (lambda b: os.fsdecode(b)) if as_text else (lambda b: b)
    files = list(_plugin_files(paths))
    kept = _zuvst.ScanCache() if cache else None
    if kept is not None:
        set_aside = kept.load()
        if set_aside:
            warnings.warn(set_aside, stacklevel=2)
    try:
        to_probe = []
        for path, canonical in files:
            text = kept.find(canonical) if kept is not None and not rescan else None
            result = None
            if text is not None:
                try:
                    result = _from_cache(text)
                except (ValueError, KeyError, TypeError):
                    result = None
            if result is None:
                to_probe.append((path, canonical))
                continue
            result.update(path=shown(path), canonical_path=shown(canonical), cached=True)
            yield result
        group = next(_scans)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, int(jobs))) as pool:
            pending = {pool.submit(_probe, canonical, timeout, None, group): (path, canonical)
                       for path, canonical in to_probe}
            try:
                for done in concurrent.futures.as_completed(pending):
                    path, canonical = pending[done]
                    result = done.result()
                    result.update(path=shown(path), canonical_path=shown(canonical), cached=False)
                    if kept is not None:
                        kept.put(canonical, _to_cache(result))
                    yield result
            finally:
                # Left early (or the interpreter ends): nothing waits for the probes still under way.
                for f in pending:
                    f.cancel()
                _zuvst.end_probes(group)
    finally:
        if kept is not None:
            error = kept.save()
            if error:
                warnings.warn("the scan cache was not kept: %s" % error, stacklevel=2)


def _encoding(options):
    """(bitrate, quality, dither) for the engine from bitrate=, quality= (0 to 10), dither= ("auto", True,
    False)."""
    bitrate, quality, dither = options.get("bitrate"), options.get("quality"), options.get("dither", "auto")
    if bitrate is not None and (int(bitrate) != bitrate or bitrate < 1):
        raise ValueError("bitrate is in kb/s, a whole number above 0")
    if quality is not None and not 0 <= quality <= 10:
        raise ValueError("quality runs from 0 to 10")
    if dither not in ("auto", True, False):
        raise ValueError("dither is 'auto', True or False")
    return (int(bitrate or 0), float(quality) if quality is not None else -1.0,
            -1 if dither == "auto" else int(bool(dither)))


def process_files(plugin_path, inputs, output_dir, jobs=2, parameters=None, preset=None, retries=1,
                  progress=True, **options):
    """Process many audio files through one plug-in: the batch of the command line (``zuvst process PLUGIN
    IN... -o DIR``) from Python, and return its report.

    ``inputs``: a path or a list of paths (str, bytes or os.PathLike, any bytes); a folder is taken whole and
    its tree mirrored under ``output_dir``. ``jobs`` workers, each with a server of its own, take files from
    a queue; a file whose server crashes or hangs is reported with the reason, its worker starts a fresh
    server, and the file is tried again up to ``retries`` times; the batch always goes on. Files are read
    and written with libsndfile by the project's own engine; an output is written beside its target and
    renamed into place only when it is whole.

    ``parameters``: {name or index: value 0..1}; ``preset``: a program or bank file (told apart by its
    header). ``progress``: True draws one line on standard error, a callable is called with a dict (total,
    done, failed, skipped, audio_seconds, elapsed, eta, and the input, result and reason of the file just
    done), False is quiet.

    Other options, as the command line's: ``block_size`` (1024), ``sample_type`` (host sample type, 0: from
    the output's format), ``rate`` and ``out_rate`` (Hz), ``tail``, ``tail_seconds``, ``compensate`` (True),
    ``out_channels``, ``in_channels`` (1-based file channels, one per main input), ``sidechain`` (a file),
    ``format`` (wav, flac, ogg, opus, mp3, ...; "" from the name), ``timeout`` (seconds per call, 10),
    ``unique_id``, ``program``, ``skip_existing``, ``report`` (a JSON-lines file), ``in_process``,
    ``accept_truncated`` (an input cut short, whose header announces more audio than it holds, is processed
    as far as it goes with a warning instead of failing), ``bitrate`` (kb/s: MP3, 192 by default; Opus),
    ``quality`` (0 to 10: MP3 as VBR, Ogg Vorbis, Opus), ``dither`` ("auto", True, False) as ``zuvst.write``. The metadata libsndfile carries (title, artist,
    album, comment, date, ...) is copied from each input to its output.

    ``output_dir`` is made when missing; when it is inside an input folder it is not read as input. The
    plug-in is loaded once before any file: one that cannot be loaded stops the batch ("stopped" says why).
    ``report``: JSON lines written whole at the end, one object per input in order (result "not started"
    for those the batch did not reach); a byte of a name that is not part of valid UTF-8 is written
    ``\\udcXX``, so ``os.fsencode(json.loads(line)["input"])`` gives the file's name back.

    Returns {"files": [{"input", "output", "result" (ok, failed, crashed, timeout, skipped, cancelled,
    disk full), "reason", "seconds", "audio_seconds", "attempts"}], "ok", "failed", "skipped", "cancelled",
    "stopped" (why the batch stopped early, or "")}. Raises ValueError when the batch cannot start
    (an output folder that cannot be made or written, a report that is an input, an output or the plug-in,
    ...), OSError when the report cannot be written, KeyboardInterrupt on Ctrl-C (no partial output is left).
    """
    plugin_path = _plugin_path(plugin_path)
    if isinstance(inputs, (str, bytes)) or hasattr(inputs, "__fspath__"):
        inputs = [inputs]
    inputs = list(inputs)
    as_text = all(isinstance(i, str) or (hasattr(i, "__fspath__") and isinstance(os.fspath(i), str))
                  for i in inputs)
    known = {"block_size", "sample_type", "rate", "out_rate", "tail", "tail_seconds", "compensate", "out_channels",
             "in_channels", "sidechain", "format", "timeout", "unique_id", "program", "skip_existing", "report",
             "in_process", "accept_truncated", "bitrate", "quality", "dither"}
    unknown = set(options) - known
    if unknown:
        raise TypeError("unknown options: %s" % ", ".join(sorted(unknown)))
    params = []
    if parameters:
        names = None
        for key, value in parameters.items():
            value = _check_value(value)
            if isinstance(key, str):
                if names is None:
                    with load(plugin_path, unique_id=options.get("unique_id"),
                              in_process=options.get("in_process", False)) as plugin:
                        names = list(plugin.parameters)
                if key not in names:
                    raise KeyError("the plug-in has no parameter %r" % key)
                key = names.index(key)
            params.append((int(key), value))
    bank = False
    if preset is not None:
        with open(_fspath(preset), "rb") as f:
            bank = f.read(12)[8:12] in (b"FxBk", b"FBCh")
    timeout = options.get("timeout", 10.0)
    o = {
        "plugin": plugin_path,
        "unique_id": _unique_id(options.get("unique_id")),
        "block": int(options.get("block_size", 1024)),
        "sample_type": int(options.get("sample_type", 0)),
        "rate": float(options.get("rate") or 0),
        "out_rate": float(options.get("out_rate") or 0),
        "params": params,
        "program": int(options.get("program", -1)),
        "preset": _fspath(preset) if preset is not None else b"",
        "bank": bank,
        "tail": bool(options.get("tail", False)),
        "tail_seconds": float(options["tail_seconds"]) if options.get("tail_seconds") is not None else -1.0,
        "compensate": bool(options.get("compensate", True)),
        "out_channels": int(options.get("out_channels") or 0),
        "in_channels": [int(c) for c in options.get("in_channels") or []],
        "sidechain": _fspath(options["sidechain"]) if options.get("sidechain") else b"",
        "format": str(options.get("format") or ""),
        "timeout_ms": _limit_ms(timeout),
        "inputs": [_fspath(i) for i in inputs],
        "output_dir": _fspath(output_dir),
        "jobs": max(1, int(jobs)),
        "retries": max(0, int(retries)),
        "skip_existing": bool(options.get("skip_existing", False)),
        "in_process": bool(options.get("in_process", False)),
        "report": _fspath(options["report"]) if options.get("report") else b"",
        "accept_truncated": bool(options.get("accept_truncated", False)),
        "encoding": _encoding(options),
    }
    callback = progress if callable(progress) else _ProgressLine() if progress else None
    try:
        result = _zuvst.run_batch(o, callback)
    finally:
        if isinstance(callback, _ProgressLine):
            callback.close()
    if result["error"]:
        raise ValueError(result["error"])
    if result["report_error"]:
        raise OSError(result["report_error"])
    for f in result["files"]:
        if as_text:
            f["input"], f["output"] = os.fsdecode(f["input"]), os.fsdecode(f["output"])
    return result


class _ProgressLine:
    """One line on standard error for the whole batch: files done, failed, audio seconds per second, ETA."""

    def __init__(self):
        self._shown = False

    def __call__(self, p):
        total = max(p["total"], 1)
        width = 30
        filled = width * p["done"] // total
        speed = p["audio_seconds"] / p["elapsed"] if p["elapsed"] > 0 else 0.0
        eta = "--:--" if p["eta"] is None else "%d:%02d" % divmod(int(p["eta"]), 60)
        sys.stderr.write("\r[%s%s] %d/%d files, %d failed, %.1f audio s/s, ETA %s " % (
            "#" * filled, " " * (width - filled), p["done"], p["total"], p["failed"], speed, eta))
        sys.stderr.flush()
        self._shown = True

    def close(self):
        if self._shown:
            sys.stderr.write("\n")
