"""Many plug-ins and many files: the scan and the batch of the command line, from Python."""

import concurrent.futures
import os

from ._plugin import _fspath, probe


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
    files = list(_plugin_files(paths))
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
    """Not available in this build: it needs the project's batch engine."""
    raise NotImplementedError("process_files needs the batch engine of the library, which this build lacks")
