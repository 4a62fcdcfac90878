#!/usr/bin/python3
"""Benchmark of orvo-speech-transcriber against pocketsphinx_continuous.

Builds long inputs from Debian's LibriVox samples (pocketsphinx-testdata),
runs our tool (on all usable cores and pinned to one core) and the peer on
each, several times, and reports wall time, real-time factor, the speed
ratios, the time to the first result line, peak resident memory and the
word error rate (NIST sclite from sctk) in one Markdown table, with a plot.
Called by bench/run.sh, which installs the packages and builds the tool.
Standard library only; runs with Debian's /usr/bin/python3.

The work is split over inputs.py (building the inputs), measure.py (the
machine and the runs), scoring.py (word error rate) and report.py (tables,
plot, RESULTS.md).
"""

import argparse
import datetime
import json
import os
import shutil
import sys

import inputs as inputs_mod
import measure
import report
from measure import GRID_LENGTH, REPO, log

# Nominal input lengths in seconds and how many times each is measured.
FULL_LENGTHS = {7: 5, 150: 3, 600: 3, 3600: 1}
QUICK_LENGTHS = {7: 1, 150: 1}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", help="orvo-speech-transcriber to measure (required)")
    ap.add_argument("--out", default=os.path.join(REPO, "out", "bench"),
                    help="output folder (default: out/bench/)")
    ap.add_argument("--quick", action="store_true",
                    help="7 s and 150 s only, one run each")
    ap.add_argument("--grid", action="store_true",
                    help="also measure the decoder-settings grid with the peer")
    ap.add_argument("--grid-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--lengths", help="comma-separated nominal lengths in seconds, "
                    "each with :runs (e.g. 7:3,150:1)")
    ap.add_argument("--quiet-wait", type=float, default=120,
                    help="seconds to wait for a quiet machine before each run")
    ap.add_argument("--no-save", action="store_true",
                    help="do not copy a full run's results to bench/RESULTS.md")
    ap.add_argument("--report-from", metavar="RESULTS_JSON",
                    help="only write RESULTS.md and the plot again from a results.json")
    args = ap.parse_args()
    if args.report_from:
        res = report.load_results(args.report_from)
        out = os.path.dirname(os.path.abspath(args.report_from))
        report.render(res, out, save=res["run"]["mode"] == "full" and not args.no_save)
        return
    if not args.bin:
        ap.error("--bin is required")
    args.bin = os.path.abspath(args.bin)
    args.out = os.path.abspath(args.out)
    if args.lengths:
        args.lengths = {int(a.split(":")[0]): int(a.split(":")[1]) if ":" in a else 1
                        for a in args.lengths.split(",")}
    else:
        args.lengths = dict(QUICK_LENGTHS if args.quick else FULL_LENGTHS)
    full = not args.quick and args.lengths == FULL_LENGTHS
    os.makedirs(args.out, exist_ok=True)

    for tool in ("pocketsphinx_continuous", "sctk", "hyperfine", "gnuplot", "sox", "stdbuf", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh (deps/debian-packages.txt)")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"{args.bin} is not an executable")

    info = measure.machine_info()
    log(f"{info['usable_cores']} usable cores ({info.get('cpu', '?')}), output in {args.out}")
    lengths = sorted(set(args.lengths) | ({GRID_LENGTH} if args.grid or args.grid_only else set()))
    inputs = inputs_mod.build_inputs(args.out, lengths)
    started = datetime.datetime.now().astimezone()

    grid_table = None
    if args.grid or args.grid_only:
        grid = measure.run_grid(args, inputs)
        grid_table = report.grid_table(grid, inputs[GRID_LENGTH]["seconds"])
        with open(os.path.join(args.out, "grid.json"), "w") as f:
            json.dump({k: {x: y for x, y in v.items() if x != "words"} for k, v in grid.items()},
                      f, indent=1)
        print(grid_table)
        if args.grid_only:
            return

    silence = inputs_mod.build_silence(args.out)
    res = measure.measure(args, info, inputs, silence)
    res["machine"] = info
    res["inputs"] = {length: {"seconds": inputs[length]["seconds"],
                              "clips": inputs[length]["clips"],
                              "ref_words": len(inputs[length]["words"])}
                     for length in args.lengths}
    res["run"] = {"started": started.isoformat(timespec="minutes"),
                  "mode": "full" if full else ("quick" if args.quick else "custom"),
                  "runs": args.lengths, "quiet_wait": args.quiet_wait}
    res["grid_table"] = grid_table
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(report.without_texts(res), f, indent=1)
    report.render(res, args.out, save=full and not args.no_save)


if __name__ == "__main__":
    main()
