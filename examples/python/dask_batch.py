#!/usr/bin/env python3
"""A batch spread over a Dask cluster (here a local one, as a user who outgrows one machine would start):
the plug-in is loaded and set up once, then sent to the workers as it is (a zuvst.Plugin pickles as its
path and state; each worker gets a server of its own). A file whose plug-in crashes or hangs comes back as
a failure of that file only; the worker reloads the plug-in and goes on.

    python3 examples/python/dask_batch.py IN_DIR OUT_DIR [--plugin /usr/lib/vst/MVerb-vst.so] [--workers 2]

16-bit WAV files are read and written with Python's own `wave` module, to keep the example short.
"""

import argparse
import os
import sys
import wave

import numpy as np
from dask.distributed import Client, LocalCluster, as_completed

import zuvst


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("16-bit WAV only in this example")
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return frames.reshape(-1, w.getnchannels()), w.getframerate()


def write_wav(path, audio, rate):
    temporary = path + ".part"
    with wave.open(temporary, "wb") as w:
        w.setnchannels(audio.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(audio, dtype="<i2").tobytes())
    os.replace(temporary, path)  # whole or not at all


def process_one(plugin, source, target):
    """Runs on a worker: one file through the plug-in. Returns (source, result, reason)."""
    try:
        audio, rate = read_wav(source)  # (frames, channels), int16
        out = plugin(audio, rate, layout="frames-first", tail=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        write_wav(target, out, rate)
        return source, "ok", ""
    except (zuvst.PluginCrashed, zuvst.PluginTimeout) as e:
        plugin.reload()  # this worker's copy gets a fresh server for the next file
        return source, type(e).__name__, str(e)
    except (zuvst.PluginError, ValueError, OSError, EOFError, wave.Error) as e:
        return source, "failed", str(e)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--plugin", default="/usr/lib/vst/MVerb-vst.so")
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()

    plugin = zuvst.load(args.plugin, timeout=30)
    if "Mix" in plugin.parameters:
        plugin.parameters["Mix"] = 0.3

    jobs = []
    for directory, _, names in os.walk(args.input):
        for name in sorted(names):
            if name.lower().endswith(".wav"):
                source = os.path.join(directory, name)
                jobs.append((source, os.path.join(args.output, os.path.relpath(source, args.input))))

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client:
        shared = client.scatter(plugin, broadcast=True)  # pickled once, one copy per worker
        futures = [client.submit(process_one, shared, s, t, pure=False) for s, t in jobs]
        failed = 0
        for i, future in enumerate(as_completed(futures), 1):
            source, result, reason = future.result()
            failed += result != "ok"
            print("[%d/%d] %s: %s%s" % (i, len(jobs), source, result, " (%s)" % reason if reason else ""))
    print("%d files, %d failed" % (len(jobs), failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
