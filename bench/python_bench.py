#!/usr/bin/env python3
"""plugin(audio, sr) on 60 s of stereo float32 audio through the gain test plug-in, against the same audio
through the C++ API (bench/python_reference.cpp), in one run. Goal: at most 1.2 times the C++ time.

usage: build/python-venv/bin/python bench/python_bench.py [--build build] [--seconds 60] [--runs 7]
"""

import argparse
import os
import random
import statistics
import subprocess
import time

import numpy as np

import zuvst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--block", type=int, default=512)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    plugin_path = os.path.join(args.build, "tests", "plugins", "zt_plugin.so")
    reference = os.path.join(args.build, "bin", "python_reference")

    rate = 48000
    frames = int(args.seconds * rate)
    t = np.arange(frames, dtype=np.float32)
    audio = np.stack([0.3 * np.sin(0.01 * t + c) for c in range(2)]).astype(np.float32)  # (channels, frames)
    interleaved = np.ascontiguousarray(audio.T)  # (frames, channels)

    plugin = zuvst.load(plugin_path)
    cases = [
        ("plugin(audio, sr): (channels, frames), reset=True", lambda: plugin(audio, rate, block_size=args.block)),
        ("plugin(audio, sr): (frames, channels), reset=True", lambda: plugin(interleaved, rate, block_size=args.block)),
        ("plugin(audio, sr, in_channels=[1, 2]): the engine's general path",
         lambda: plugin(audio, rate, block_size=args.block, in_channels=[1, 2])),
        ("plugin(audio, sr, reset=False): (frames, channels), raw stream",
         lambda: plugin(interleaved, rate, block_size=args.block, reset=False)),
        ("plugin(audio, sr, reset=False): (channels, frames), raw stream",
         lambda: plugin(audio, rate, block_size=args.block, reset=False)),
    ]
    for _, fn in cases:
        fn()  # warm up
    # Rounds of every case, the C++ program's among them, so that a change of the machine's load falls on
    # all of them alike.
    times = [[] for _ in range(len(cases) + 1)]
    order = list(range(len(cases) + 1))
    shuffle = random.Random(1)
    for _ in range(args.runs):
        shuffle.shuffle(order)  # no case always right after another
        for i in order:
            if i == 0:
                cpp = subprocess.run([reference, plugin_path, str(args.seconds), str(args.block), "2"],
                                     capture_output=True, text=True, check=True)
                times[0].append(float(cpp.stdout.split()[1]))  # the second run: the first warms up
                continue
            start = time.perf_counter()
            cases[i - 1][1]()
            times[i].append((time.perf_counter() - start) * 1000)
    labels = ["C++ API: Process per block, float32 interleaved"] + [label for label, _ in cases]
    rows = [(label, min(t), statistics.median(t)) for label, t in zip(labels, times)]

    base = rows[0][1]
    print("%.0f s of stereo float32 at %d Hz, blocks of %d, %d runs each (min and median, ms)"
          % (args.seconds, rate, args.block, args.runs))
    for label, best, median in rows:
        print("  %-60s %8.1f %8.1f   %.2fx" % (label, best, median, best / base))


if __name__ == "__main__":
    main()
