#!/usr/bin/env python3
"""A folder of audio files through a Debian plug-in, with a progress bar: every file under IN is written
under OUT with the same relative path. A file that makes the plug-in crash or hang is reported and the rest
go on.

    python3 examples/python/process_folder.py IN OUT [--plugin /usr/lib/vst/MVerb-vst.so] [--jobs 2]
                                              [--param Mix=0.3 ...] [--tail]
"""

import argparse
import sys

import zuvst


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--plugin", default="/usr/lib/vst/MVerb-vst.so")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--param", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--tail", action="store_true")
    args = ap.parse_args()

    parameters = {}
    for item in args.param:
        name, _, value = item.partition("=")
        parameters[name] = float(value)

    report = zuvst.process_files(args.plugin, [args.input], args.output, jobs=args.jobs, parameters=parameters,
                                 tail=args.tail, progress=True)
    for f in report["files"]:
        if f["result"] != "ok":
            print("%s: %s (%s)" % (f["input"], f["result"], f["reason"]), file=sys.stderr)
    print("%d done, %d failed, %d skipped" % (report["ok"], report["failed"], report["skipped"]))
    return 0 if report["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
