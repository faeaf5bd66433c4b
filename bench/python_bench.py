#!/usr/bin/env python3
"""plugin(audio, sr) per block against the C++ API making the same calls (bench/python_reference.cpp), side by
side in one run: 60 s of stereo float32 through the gain test plug-in in its server, blocks of 512. Each
Python case is set beside the C++ program doing what it does: reset=True beside a fresh effect per call (made,
set up, started, its delay and tail asked, stopped, released), reset=False beside an effect started once; both
return a new output. Goal: at most 1.2 times the C++ time, judged on the medians: on a busy machine a run
either spins through its round trips (about 3 us a block here) or sleeps on a futex in each (about 9 us),
by luck, and the best of a few runs compares the luck of each side more than their costs; the best runs'
ratio is printed too. The engine's general path (in_channels=) converts through doubles, as the
command line does; it is shown for what it costs, not held to the goal.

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
    block = args.block
    cases = [  # label, call, the C++ program's mode it is set beside, held to the goal
        ("reset=True, (frames, channels)", lambda: plugin(interleaved, rate, block_size=block), "fresh", True),
        ("reset=True, (channels, frames)", lambda: plugin(audio, rate, block_size=block), "fresh", True),
        ("reset=False, (frames, channels)", lambda: plugin(interleaved, rate, block_size=block, reset=False),
         "stream", True),
        ("reset=False, (channels, frames)", lambda: plugin(audio, rate, block_size=block, reset=False), "stream",
         True),
        ("in_channels=[1, 2]: the engine's general path", lambda: plugin(audio, rate, block_size=block,
                                                                         in_channels=[1, 2]), "fresh", False),
    ]
    modes = ["fresh", "stream"]
    for case in cases:
        case[1]()  # warm up
    # Rounds of every case, the C++ program's among them, in a shuffled order, so that a change of the
    # machine's load falls on all of them alike.
    times = {key: [] for key in modes + [c[0] for c in cases]}
    jobs = modes + [c[0] for c in cases]
    calls = {c[0]: c[1] for c in cases}
    shuffle = random.Random(1)
    for _ in range(args.runs):
        shuffle.shuffle(jobs)
        for key in jobs:
            if key in modes:
                # A fresh program and server learn how long to spin over a few runs, as the Python process's have
                # over its earlier calls: the best of its last three runs of six (which favours the C++ side).
                cpp = subprocess.run([reference, plugin_path, str(args.seconds), str(block), "6", key],
                                     capture_output=True, text=True, check=True)
                times[key].append(min(float(ms) for ms in cpp.stdout.split()[3:]))
                continue
            start = time.perf_counter()
            calls[key]()
            times[key].append((time.perf_counter() - start) * 1000)

    blocks = -(-frames // block)
    print("%.0f s of stereo float32 at %d Hz, %d blocks of %d, %d runs each: best and median ms, microseconds per "
          "block (best), ratio to the C++ API (best, median)" % (args.seconds, rate, blocks, block, args.runs))
    worst = 0.0
    for label, _, mode, goal in cases:
        cpp, py = times[mode], times[label]
        ratio, median_ratio = min(py) / min(cpp), statistics.median(py) / statistics.median(cpp)
        if goal:
            worst = max(worst, median_ratio)
        print("  C++ API, %-6s %-48s %8.1f %8.1f  %6.2f us" % (mode, "", min(cpp), statistics.median(cpp),
                                                               1000 * min(cpp) / blocks))
        print("  Python  %-55s %8.1f %8.1f  %6.2f us   %.2fx  %.2fx%s" % (
            label, min(py), statistics.median(py), 1000 * min(py) / blocks, ratio, median_ratio,
            "" if goal else "  (not held to the goal)"))
    print("goal: plugin(audio) per block within 1.2x of the C++ API: %s (worst median ratio %.2fx)"
          % ("met" if worst <= 1.2 else "NOT met", worst))


if __name__ == "__main__":
    main()
