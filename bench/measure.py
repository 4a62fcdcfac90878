"""Measuring: the machine, single runs of a program with their timings,
and the benchmark's runs of every program on every input."""

import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional

import scoring

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MODEL = "/usr/share/pocketsphinx/model/en-us"
PEER = ["pocketsphinx_continuous",
        "-hmm", MODEL + "/en-us",
        "-lm", MODEL + "/en-us.lm.bin",
        "-dict", MODEL + "/cmudict-en-us.dict"]

# The decoder-settings grid (--grid), measured with the peer on the same
# model: the library is the one the tool links, so the flags mean the same.
GRID = [
    ("defaults", []),
    ("-lw 8", ["-lw", "8"]),
    ("-lw 5", ["-lw", "5"]),
    ("-ds 2", ["-ds", "2"]),
    ("-topn 2", ["-topn", "2"]),
    ("-topn 8", ["-topn", "8"]),
    ("-pl_window 0", ["-pl_window", "0"]),
    ("-pl_window 10", ["-pl_window", "10"]),
    ("narrow beams", ["-beam", "1e-40", "-wbeam", "1e-24", "-pbeam", "1e-40"]),
    ("wide beams", ["-beam", "1e-60", "-wbeam", "1e-35", "-pbeam", "1e-60"]),
    ("-fwdflat no", ["-fwdflat", "no"]),
    ("-bestpath no", ["-bestpath", "no"]),
    ("-fwdflat no -bestpath no", ["-fwdflat", "no", "-bestpath", "no"]),
    ("-fwdflat no -bestpath no -ds 2", ["-fwdflat", "no", "-bestpath", "no", "-ds", "2"]),
    ("-fwdflat no -bestpath no -topn 2", ["-fwdflat", "no", "-bestpath", "no", "-topn", "2"]),
    ("-fwdflat no -bestpath no -lw 8", ["-fwdflat", "no", "-bestpath", "no", "-lw", "8"]),
    ("-fwdflat no -bestpath no -lw 5", ["-fwdflat", "no", "-bestpath", "no", "-lw", "5"]),
]
GRID_LENGTH = 150

# The tool may be told its number of decoders through this variable; the
# benchmark leaves the default and limits the cores with taskset instead.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k != "ORVO_DECODER_THREADS"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- machine

def usable_cores():
    """CPUs this process may run on, lowered by a cgroup CPU quota."""
    cores = len(os.sched_getaffinity(0))
    quota = None
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            q, period = f.read().split()
            if q != "max":
                quota = int(q) / int(period)
    except (OSError, ValueError):
        try:
            with open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") as f:
                q = int(f.read())
            with open("/sys/fs/cgroup/cpu/cpu.cfs_period_us") as f:
                period = int(f.read())
            if q > 0:
                quota = q / period
        except (OSError, ValueError):
            pass
    if quota is not None:
        cores = min(cores, max(1, math.ceil(quota)))
    return cores


def machine_info():
    info = {"usable_cores": usable_cores(),
            "online_cpus": os.cpu_count(),
            "affinity": sorted(os.sched_getaffinity(0))}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            info["memory_gb"] = round(kb / 1024 / 1024, 1)
    except (OSError, ValueError, IndexError):
        pass
    info["kernel"] = os.uname().release
    info["peer_version"] = dpkg_version("pocketsphinx")
    info["library_version"] = dpkg_version("libpocketsphinx3")
    try:
        info["git"] = subprocess.run(
            ["git", "-C", REPO, "describe", "--always", "--dirty"],
            capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        info["git"] = "unknown"
    return info


def dpkg_version(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "unknown"


def busy_cores(interval=0.5):
    """How many cores the whole machine kept busy over `interval`."""
    def sample():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        idle = v[3] + (v[4] if len(v) > 4 else 0)
        return sum(v[:8]), idle
    t0, i0 = sample()
    time.sleep(interval)
    t1, i1 = sample()
    total = t1 - t0
    if total <= 0:
        return 0.0
    return (total - (i1 - i0)) / total * (os.cpu_count() or 1)


def wait_until_quiet(limit_s, max_busy=0.75):
    """Waits (at most limit_s) until other processes leave the machine
    nearly idle; returns the busy cores seen last."""
    deadline = time.monotonic() + limit_s
    while True:
        busy = busy_cores()
        if busy <= max_busy or time.monotonic() >= deadline:
            return busy
        time.sleep(2)


# ------------------------------------------------------------------- runs

@dataclass
class Run:
    """One run of a program: its timings, output lines and what was made
    of them."""
    wall: float
    first: Optional[float]          # first result line, seconds from the start
    lines: list                     # [(seconds from the start, text)]
    rss_mb: float                   # peak RSS from wait4
    rc: int
    user: float
    sys: float
    stderr: str
    busy_before: float = 0.0        # cores busy with other work before it
    words: Optional[list] = None    # the hypothesis, normalised
    error: Optional[str] = None
    transcribing_at: Optional[float] = None


@dataclass(frozen=True)
class Program:
    """A program under measurement: how to run it on an input and how to
    read its output."""
    key: str                                    # "peer", "ours", "ours1"
    label: str                                  # for the tables
    command: Callable[[str], list]              # input path -> argv
    is_result_line: Callable[[str], bool]
    parse: Callable[[Run], tuple]               # -> (words or None, error or None)


def run_once(cmd, is_result_line):
    """Runs cmd; timestamps every stdout line as it arrives; peak RSS from
    wait4."""
    with tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err, env=CLEAN_ENV)
        lines = []
        for raw in p.stdout:
            lines.append((time.monotonic() - t0,
                          raw.decode("utf-8", "replace").rstrip("\n")))
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        p.stdout.close()
        err.seek(0)
        stderr = err.read().decode("utf-8", "replace")
    first = next((t for t, s in lines if is_result_line(s)), None)
    return Run(wall=wall, first=first, lines=lines, rss_mb=ru.ru_maxrss / 1024,
               rc=p.returncode, user=ru.ru_utime, sys=ru.ru_stime, stderr=stderr)


def ours_is_segment(line):
    return '"type":"segment"' in line.replace(" ", "")


def peer_is_result(line):
    return line.strip() != ""


def ours_result(run):
    """(hypothesis words, error) from our tool's JSON lines; also notes when
    the "transcribing" status record arrived."""
    done = None
    for t, line in run.lines:
        try:
            rec = json.loads(line)
        except ValueError:
            return None, "not JSON: " + line[:80]
        kind = rec.get("type") if isinstance(rec, dict) else None
        if kind == "error":
            return None, f"error {rec.get('code')}: {rec.get('message', '')}"
        if kind == "status" and rec.get("stage") == "transcribing":
            run.transcribing_at = t
        if kind == "done":
            done = rec
    if run.rc != 0:
        return None, f"exit status {run.rc}"
    if done is None:
        return None, "no done record"
    return scoring.normalise(done.get("text", "")), None


def peer_result(run):
    if run.rc != 0:
        return None, f"exit status {run.rc}"
    return scoring.normalise(" ".join(s for _, s in run.lines)), None


# -------------------------------------------------------------- hyperfine

def hyperfine(out, name, commands, runs, warmup):
    path = os.path.join(out, f"hyperfine-{name}.json")
    cmd = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
           "--runs", str(runs), "--export-json", path]
    for c in commands:
        cmd.append(" ".join(shell_quote(a) for a in c))
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        log("hyperfine failed: " + r.stderr[-500:])
        return None
    with open(path) as f:
        return json.load(f)["results"]


def shell_quote(s):
    return s if re.match(r"^[\w./=:,+-]+$", s) else "'" + s.replace("'", "'\\''") + "'"


# ------------------------------------------------------------ benchmark

def summarise(runs):
    walls = [r.wall for r in runs]
    firsts = [r.first for r in runs if r.first is not None]
    # The median: a run disturbed by other load moves it least.
    return {
        "runs": len(runs),
        "wall": statistics.median(walls),
        "wall_mean": statistics.mean(walls),
        "wall_sd": statistics.stdev(walls) if len(walls) > 1 else 0.0,
        "wall_min": min(walls),
        "first": statistics.median(firsts) if firsts else None,
        "rss_mb": max(r.rss_mb for r in runs),
        "cpu": statistics.mean(r.user + r.sys for r in runs),
    }


PER_RUN_FIELDS = ("wall", "first", "rss_mb", "user", "sys", "rc", "error",
                  "busy_before", "transcribing_at")


def programs(args, info):
    first_cpu = str(min(os.sched_getaffinity(0)))
    cores = info["usable_cores"]
    return [
        Program("peer", "pocketsphinx_continuous",
                lambda p: ["stdbuf", "-oL", *PEER, "-infile", p],
                peer_is_result, peer_result),
        Program("ours", f"orvo ({cores} cores)",
                lambda p: [args.bin, "transcribe", "--locale", "en-US", "--input", p],
                ours_is_segment, ours_result),
        Program("ours1", "orvo (1 core)",
                lambda p: ["taskset", "-c", first_cpu, args.bin, "transcribe",
                           "--locale", "en-US", "--input", p],
                ours_is_segment, ours_result),
    ]


def measure(args, info, inputs, silence):
    progs = programs(args, info)
    results = {"startup": {}, "lengths": {}}

    # Start-up: the whole run on one second of silence (process start,
    # model load, no speech), so the first-segment time can be read as
    # "after the model is loaded".
    for prog in progs:
        runs = []
        for _ in range(3 if args.quick else 5):
            wait_until_quiet(args.quiet_wait)
            runs.append(run_once(prog.command(silence), prog.is_result_line))
        s = summarise(runs)
        results["startup"][prog.key] = {"wall": s["wall"], "wall_min": s["wall_min"],
                                        "rss_mb": s["rss_mb"],
                                        "rc": [r.rc for r in runs]}
        log(f"start-up {prog.key}: {s['wall']:.3f} s")

    for length, reps in args.lengths.items():
        inp = inputs[length]
        per = {}
        raw = {prog.key: [] for prog in progs}
        for rep in range(reps):
            # Interleaved, so that drift of the machine hits all alike.
            for prog in progs:
                busy = wait_until_quiet(args.quiet_wait)
                log(f"{length:>5} s  {prog.label:<26} run {rep + 1}/{reps} "
                    f"(machine busy {busy:.1f} cores before)")
                r = run_once(prog.command(inp["path"]), prog.is_result_line)
                r.busy_before = busy
                r.words, r.error = prog.parse(r)
                raw[prog.key].append(r)
                log(f"        wall {r.wall:.2f} s, first "
                    f"{r.first if r.first is None else round(r.first, 2)} s, "
                    f"rss {r.rss_mb:.0f} MB" + (f", FAILED: {r.error}" if r.error else ""))
        for prog in progs:
            runs = raw[prog.key]
            ok = [r for r in runs if r.error is None]
            entry = {"label": prog.label, "errors": [r.error for r in runs if r.error],
                     "per_run": [{x: getattr(r, x) for x in PER_RUN_FIELDS} for r in runs]}
            if ok:
                entry.update(summarise(ok))
                entry["words"] = ok[0].words
                entry["hyp_variants"] = len({" ".join(r.words) for r in ok})
                entry["transcribing_at"] = ok[0].transcribing_at
                entry["busy_before"] = max(r.busy_before for r in runs)
                if prog.key != "peer":  # the peer logs to stderr; the tool must not
                    entry["stderr"] = next((r.stderr[:200] for r in runs if r.stderr), "")
            per[prog.key] = entry
            # Keep the last run's output for inspection.
            with open(os.path.join(args.out, f"{prog.key}-{length}s.out"), "w") as f:
                for t, s in runs[-1].lines:
                    f.write(f"{t:9.3f} {s}\n")
        results["lengths"][length] = per

    # Word error rates, one sclite call per program.
    refs = {length: inputs[length]["words"] for length in args.lengths}
    for prog in progs:
        hyps = {length: results["lengths"][length][prog.key]["words"]
                for length in args.lengths
                if "words" in results["lengths"][length][prog.key]}
        if not hyps:
            continue
        scores = scoring.sclite(args.out, prog.key, refs, hyps)
        for length, sc in scores.items():
            results["lengths"][length][prog.key]["wer"] = sc

    # The 7 s input and `check` once more through hyperfine: short runs,
    # where process start-up noise matters most.
    short = min(args.lengths)
    peer, ours = progs[0], progs[1]
    hf = hyperfine(args.out, "short", [peer.command(inputs[short]["path"])[2:],
                                       ours.command(inputs[short]["path"])],
                   runs=3 if args.quick else 10, warmup=1)
    if hf:
        results["hyperfine_short"] = {
            "length": short,
            "peer": {"mean": hf[0]["mean"], "sd": hf[0]["stddev"]},
            "ours": {"mean": hf[1]["mean"], "sd": hf[1]["stddev"]}}
    hf = hyperfine(args.out, "check", [[args.bin, "check"]],
                   runs=20 if args.quick else 100, warmup=5)
    if hf:
        results["check"] = {"mean": hf[0]["mean"], "sd": hf[0]["stddev"],
                            "max": hf[0]["max"]}
    r = run_once([args.bin, "check"], lambda s: True)
    results["check_output"] = r.lines[0][1] if r.lines else ""
    results["check_stderr"] = r.stderr
    return results


def run_grid(args, inputs):
    """Decoder settings measured with the peer on the GRID_LENGTH input,
    one after another on a quiet machine; speed from the CPU time.
    Returns {settings name: {"cpu_s", "wall", "rss_mb", "words", "wer"}}."""
    inp = inputs[GRID_LENGTH]
    results = {}
    log(f"grid: {len(GRID)} settings on the {GRID_LENGTH} s input")
    for name, flags in GRID:
        # CPU time suffers less from other load than wall time does.
        wait_until_quiet(min(args.quiet_wait, 30))
        r = run_once([*PEER, *flags, "-infile", inp["path"]], peer_is_result)
        words, error = peer_result(r)
        if error:
            raise RuntimeError(f"grid {name}: {error}")
        results[name] = {"cpu_s": r.user + r.sys, "wall": r.wall,
                         "rss_mb": r.rss_mb, "words": words}
        log(f"grid {name}: {results[name]['cpu_s']:.1f} s CPU")
    refs = {GRID_LENGTH: inp["words"]}
    for name, _ in GRID:
        sc = scoring.sclite(args.out, "grid-" + re.sub(r"[^\w]+", "_", name).strip("_"),
                            refs, {GRID_LENGTH: results[name]["words"]})[GRID_LENGTH]
        results[name]["wer"] = sc["wer"]
    return results
