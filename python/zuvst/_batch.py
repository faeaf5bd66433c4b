"""Many plug-ins and many files: the scan and the batch of the command line, from Python."""

import concurrent.futures
import os
import sys

from . import _zuvst
from ._plugin import _check_value, _fspath, _limit_ms, _unique_id, load, probe


def _plugin_files(paths):
    for top in paths:
        top = _fspath(top)
        if os.path.isfile(top):
            yield top
            continue
        for directory, dirs, files in os.walk(top, followlinks=True):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(b".so"):
                    yield os.path.join(directory, name)


def scan(paths=None, jobs=2, timeout=5.0):
    """Probe every ``.so`` file under the given directories (default: $VST_PATH, else ~/.vst, /usr/lib/vst,
    /usr/local/lib/vst), each in a server of its own, ``jobs`` at once, and yield one dict per file as it is
    done (the dicts of :func:`probe`)."""
    if paths is None:
        env = os.environ.get("VST_PATH")
        paths = env.split(":") if env else [os.path.expanduser("~/.vst"), "/usr/lib/vst", "/usr/local/lib/vst"]
        paths = [p for p in paths if os.path.isdir(p)]
    elif isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
        paths = [paths]
    paths = list(paths)
    as_text = all(isinstance(os.fspath(p), str) for p in paths)
    files = [os.fsdecode(f) if as_text else f for f in _plugin_files(paths)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, int(jobs))) as pool:
        pending = {pool.submit(probe, f, timeout) for f in files}
        try:
            for done in concurrent.futures.as_completed(pending):
                yield done.result()
        finally:
            for f in pending:
                f.cancel()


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
    ``unique_id``, ``program``, ``skip_existing``, ``report`` (a JSON-lines file), ``in_process``.

    Returns {"files": [{"input", "output", "result" (ok, failed, crashed, timeout, skipped, cancelled,
    disk full), "reason", "seconds", "audio_seconds", "attempts"}], "ok", "failed", "skipped", "cancelled",
    "stopped" (why the batch stopped early, or "")}. Raises ValueError when the batch cannot start
    (an output folder that does not exist, two inputs that would write one output, ...), KeyboardInterrupt
    on Ctrl-C (no partial output is left).
    """
    plugin_path = _fspath(plugin_path)
    if isinstance(inputs, (str, bytes)) or hasattr(inputs, "__fspath__"):
        inputs = [inputs]
    inputs = list(inputs)
    as_text = all(isinstance(i, str) or (hasattr(i, "__fspath__") and isinstance(os.fspath(i), str))
                  for i in inputs)
    known = {"block_size", "sample_type", "rate", "out_rate", "tail", "tail_seconds", "compensate", "out_channels",
             "in_channels", "sidechain", "format", "timeout", "unique_id", "program", "skip_existing", "report",
             "in_process"}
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
    }
    callback = progress if callable(progress) else _ProgressLine() if progress else None
    try:
        result = _zuvst.run_batch(o, callback)
    finally:
        if isinstance(callback, _ProgressLine):
            callback.close()
    if result["error"]:
        raise ValueError(result["error"])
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
