#!/usr/bin/python3
"""Benchmark of orvo-speech-transcriber against pocketsphinx_continuous.

Measures the word error rate of both programs on the dev set of real
recordings (../shared/eval/dev), per subset and overall. Builds long inputs
from Debian's LibriVox samples (pocketsphinx-testdata), runs our tool (on
all usable cores and pinned to one core) and the peer on each, and reports
wall time, real-time factor, the speed ratios, the time to the first result
line, the peak summed PSS of the process tree and the word error rate (NIST
sclite from sctk), with the targets and a plot. Called by bench/run.sh,
which installs the packages and builds the tool. Standard library only;
runs with Debian's /usr/bin/python3.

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
import time

import inputs as inputs_mod
import measure
import report
from measure import GRID_LENGTH, REPO, log

# Nominal input lengths in seconds, and how many times each program runs on
# each. The peer is single-threaded and slow: the 10 min input runs it
# twice and the 60 min one not at all (that one is there for the tool's
# memory), which keeps a full run near 40 minutes on 15 cores.
FULL_PLAN = {7: {"peer": 5, "ours": 5, "ours1": 5},
             150: {"peer": 3, "ours": 3, "ours1": 3},
             600: {"peer": 2, "ours": 3, "ours1": 3},
             3600: {"peer": 0, "ours": 1, "ours1": 1}}
QUICK_PLAN = {7: {"peer": 1, "ours": 1, "ours1": 1},
              150: {"peer": 1, "ours": 1, "ours1": 1}}
QUICK_DEV_EVERY = 10
# Waiting for a quiet machine: seconds before each run, and in all.
QUIET_WAIT_S, QUICK_QUIET_WAIT_S, QUIET_BUDGET_S = 20, 3, 300


def parse_runs(text, what):
    """"7:3,150:1" -> {7: 3, 150: 1} (a length alone means one run)."""
    runs = {}
    for item in text.split(","):
        length, _, n = item.partition(":")
        try:
            runs[int(length)] = int(n) if n else 1
        except ValueError:
            sys.exit(f"{what}: {item!r} is not LENGTH[:RUNS]")
    return runs


def loadavg():
    with open("/proc/loadavg") as f:
        return " / ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", help="orvo-speech-transcriber to measure (required)")
    ap.add_argument("--out", default=os.path.join(REPO, "out", "bench"),
                    help="output folder (default: out/bench/)")
    ap.add_argument("--quick", action="store_true",
                    help="7 s and 150 s inputs one run each, and every "
                    f"{QUICK_DEV_EVERY}th dev-set file")
    ap.add_argument("--dev", action="store_true", help="the dev-set word error rate only")
    ap.add_argument("--no-dev", action="store_true", help="leave the dev set out")
    ap.add_argument("--dev-set", default=os.path.normpath(inputs_mod.DEV_SET),
                    help="the dev set's folder (default: ../shared/eval/dev)")
    ap.add_argument("--dev-every", type=int, help="only every N-th file of each subset")
    ap.add_argument("--dev-jobs", type=int,
                    help="dev-set files run at a time (default: the usable cores)")
    ap.add_argument("--grid", action="store_true",
                    help="also measure the decoder-settings grid with the peer")
    ap.add_argument("--grid-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--lengths", help="comma-separated nominal lengths in seconds, "
                    "each with :runs for every program (e.g. 7:3,150:1)")
    ap.add_argument("--peer-runs", help="runs of the peer where they differ from "
                    "--lengths (e.g. 600:1,3600:0)")
    ap.add_argument("--baseline", metavar="BIN", help="an earlier build of the tool: the "
                    "short input and `check` run it alongside (run.sh --baseline-rev builds it)")
    ap.add_argument("--baseline-rev", help=argparse.SUPPRESS)
    ap.add_argument("--quiet-wait", type=float,
                    help="seconds to wait for a quiet machine before each run "
                    f"(default {QUIET_WAIT_S:g}, with --quick {QUICK_QUIET_WAIT_S:g}), "
                    f"at most {QUIET_BUDGET_S // 60} minutes in all")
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
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.quiet_wait is None:
        args.quiet_wait = QUICK_QUIET_WAIT_S if args.quick else QUIET_WAIT_S
    args.wait_quiet = measure.QuietWait(args.quiet_wait, QUIET_BUDGET_S)
    if args.lengths:
        plan = {length: {"peer": n, "ours": n, "ours1": n}
                for length, n in parse_runs(args.lengths, "--lengths").items()}
    elif args.dev:
        plan = {}
    else:
        plan = {k: dict(v) for k, v in (QUICK_PLAN if args.quick else FULL_PLAN).items()}
    for length, n in parse_runs(args.peer_runs, "--peer-runs").items() if args.peer_runs else ():
        if length in plan:
            plan[length]["peer"] = n
    with_dev = not args.no_dev
    if args.dev_every is None:
        args.dev_every = QUICK_DEV_EVERY if args.quick else 1
    full = (not args.quick and not args.dev and not args.lengths and not args.peer_runs
            and with_dev and args.dev_every == 1)
    mode = ("full" if full else "quick" if args.quick and not args.lengths
            else "dev" if args.dev else "custom")
    os.makedirs(args.out, exist_ok=True)

    for tool in ("pocketsphinx_continuous", "sctk", "hyperfine", "gnuplot", "sox", "soxi",
                 "stdbuf", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh (deps/debian-packages.txt)")
    for b in (args.bin, args.baseline):
        if b and not os.access(b, os.X_OK):
            sys.exit(f"{b} is not an executable")
    if with_dev and not os.path.exists(os.path.join(args.dev_set, "transcripts.tsv")):
        sys.exit(f"{args.dev_set}/transcripts.tsv is missing (--dev-set, or --no-dev)")

    info = measure.machine_info()
    args.dev_jobs = args.dev_jobs or info["usable_cores"]
    log(f"{info['usable_cores']} usable cores ({info.get('cpu', '?')}), output in {args.out}")
    lengths = sorted(set(plan) | ({GRID_LENGTH} if args.grid or args.grid_only else set()))
    inputs = inputs_mod.build_inputs(args.out, lengths)
    started = datetime.datetime.now().astimezone()
    t0, load0 = time.monotonic(), loadavg()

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

    res = {}
    if with_dev:
        files = inputs_mod.read_dev_set(args.dev_set, args.dev_every)
        res["dev"] = measure.measure_dev(args, info, files, args.dev_set)
    if plan:
        silence = inputs_mod.build_silence(args.out)
        res.update(measure.measure(args, info, inputs, silence, plan))
    else:
        res.update({"startup": {}, "lengths": {}})
    res["machine"] = info
    res["inputs"] = {length: {"seconds": inputs[length]["seconds"],
                              "clips": inputs[length]["clips"],
                              "ref_words": len(inputs[length]["words"])}
                     for length in plan}
    res["run"] = {"started": started.isoformat(timespec="minutes"), "mode": mode,
                  "command": " ".join(sys.argv[1:]), "plan": plan,
                  "quiet_wait": args.quiet_wait, "quiet_budget": QUIET_BUDGET_S, "dev_every": args.dev_every,
                  "baseline_rev": args.baseline_rev,
                  "minutes": (time.monotonic() - t0) / 60,
                  "loadavg": {"start": load0, "end": loadavg()}}
    res["grid_table"] = grid_table
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(report.without_texts(res), f, indent=1)
    report.render(res, args.out, save=full and not args.no_save)


if __name__ == "__main__":
    main()
