#!/usr/bin/env python3
"""Side-by-side table of block_bench runs: block_table.py BEFORE_RUN... -- AFTER_RUN...

Each figure is the median over the runs, with the spread (lowest..highest) of the runs beside it."""
import re
import statistics
import sys

LINE = re.compile(r"^(?P<name>.+?)\s+median\s+(?P<med>[-\d.]+) us\s+p99\s+(?P<p99>[-\d.]+) us\s*(?P<extra>.*)$")
CLI = re.compile(r"^(?P<name>cli process 5 min gain(?:, block \d+)?)\s+in\s+(?P<i>[\d.]+) s\s+oop\s+(?P<o>[\d.]+) s\s+"
                 r"ratio (?P<r>[\d.]+)")
CPU = re.compile(r"server cpu ([\d.]+)%, caller cpu ([\d.]+)%")


def load(paths):
    runs = []
    for path in paths:
        figures = {}
        for line in open(path):
            line = line.rstrip()
            m = LINE.match(line)
            if m:
                name = m.group("name").strip()
                f = {"median": float(m.group("med")), "p99": float(m.group("p99"))}
                c = CPU.search(m.group("extra"))
                if c:
                    f["server_cpu"], f["caller_cpu"] = float(c.group(1)), float(c.group(2))
                figures[name] = f
            m = CLI.match(line)
            if m:
                figures[m.group("name")] = {"in": float(m.group("i")), "oop": float(m.group("o")),
                                            "ratio": float(m.group("r"))}
        runs.append(figures)
    return runs


def agg(runs, name, key):
    values = [r[name][key] for r in runs if name in r and key in r[name]]
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} ({min(values):.2f}..{max(values):.2f})"


def main():
    args = sys.argv[1:]
    cut = args.index("--")
    before, after = load(args[:cut]), load(args[cut + 1:])
    names = []
    for r in after + before:
        for n in r:
            if n not in names and not n.startswith("cli"):
                names.append(n)
    print("| case | before median us | before p99 us | after median us | after p99 us | after server/caller cpu % |")
    print("|---|---|---|---|---|---|")
    for n in names:
        cpu = ""
        if any("server_cpu" in r.get(n, {}) for r in after):
            cpu = agg(after, n, "server_cpu") + " / " + agg(after, n, "caller_cpu")
        print(f"| {n} | {agg(before, n, 'median')} | {agg(before, n, 'p99')} | {agg(after, n, 'median')} | "
              f"{agg(after, n, 'p99')} | {cpu} |")
    clis = []
    for r in after + before:
        clis += [n for n in r if n.startswith("cli") and n not in clis]
    for cli in clis:
        for label, runs in (("before", before), ("after", after)):
            if any(cli in r for r in runs):
                print(f"| {cli}, {label}: in s / oop s / ratio | {agg(runs, cli, 'in')} | "
                      f"{agg(runs, cli, 'oop')} | {agg(runs, cli, 'ratio')} | | |")


if __name__ == "__main__":
    main()
