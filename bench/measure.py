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
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Optional

import inputs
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

# How often the memory of a run's process tree is sampled.
PSS_INTERVAL_S = 0.1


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


class QuietWait:
    """Waiting for a quiet machine before a run, at most `per_run` seconds
    each time and `total` seconds over the whole benchmark: on a machine
    that other work keeps busy, waiting longer buys little."""

    def __init__(self, per_run, total):
        self.per_run, self.left = per_run, total

    def __call__(self, max_busy=0.75):
        """Waits until other processes leave the machine nearly idle or the
        time allowed is over; returns the busy cores seen last."""
        start = time.monotonic()
        deadline = start + min(self.per_run, max(0.0, self.left))
        try:
            while True:
                busy = busy_cores()
                if busy <= max_busy or time.monotonic() >= deadline:
                    return busy
                time.sleep(2)
        finally:
            self.left -= time.monotonic() - start


# ------------------------------------------------------------------- runs

def process_tree(root):
    """root and every process descending from it, from a scan of /proc
    (this kernel has no /proc/PID/task/TID/children)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: ppid follows the last ')'.
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, ()))
    return tree


def pss_kb(pid):
    """The proportional set size of one process in kB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


class PssSampler:
    """Samples the summed PSS of a process tree every `interval` seconds on
    a thread of its own, from start() to stop(); peak_mb is the largest sum
    seen. PSS shares each page among the processes mapping it, so the sum
    over a tree counts shared libraries and models once."""

    def __init__(self, pid, interval):
        self.pid, self.interval = pid, interval
        self.peak_kb, self.samples = 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _loop(self):
        while True:
            total = sum(pss_kb(p) for p in process_tree(self.pid))
            self.peak_kb = max(self.peak_kb, total)
            self.samples += 1
            if self._stop.wait(self.interval):
                return

    def stop(self):
        """Stops sampling; call before the root process is reaped, so that
        the last samples still find it."""
        self._stop.set()
        self._thread.join()

    @property
    def peak_mb(self):
        return self.peak_kb / 1024


def cpu_busy_seconds():
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + (v[4] if len(v) > 4 else 0)
    return (sum(v[:8]) - idle) / os.sysconf("SC_CLK_TCK")


@dataclass
class Run:
    """One run of a program: its timings, output lines and what was made
    of them."""
    wall: float
    first: Optional[float]          # first result line, seconds from the start
    lines: list                     # [(seconds from the start, text)]
    pss_mb: Optional[float]         # peak summed PSS of the process tree
    rss_mb: float                   # peak RSS of the largest process, from wait4
    rc: int
    user: float
    sys: float
    stderr: str
    other_load: float = 0.0         # cores kept busy by other work during the run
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
    parse: Callable[["Run"], tuple]             # -> (words or None, error or None)


def run_once(cmd, is_result_line, pss_interval=PSS_INTERVAL_S):
    """Runs cmd; timestamps every stdout line as it arrives; samples the
    summed PSS of its process tree (unless pss_interval is None); peak RSS
    and CPU times from wait4; the load other work put on the machine from
    /proc/stat minus the run's own CPU time."""
    with tempfile.TemporaryFile() as err:
        busy0 = cpu_busy_seconds()
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err, env=CLEAN_ENV)
        sampler = PssSampler(p.pid, pss_interval).start() if pss_interval else None
        lines = []
        for raw in p.stdout:
            lines.append((time.monotonic() - t0,
                          raw.decode("utf-8", "replace").rstrip("\n")))
        # Wait without reaping, so that the sampler still sees the tree.
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
        if sampler:
            sampler.stop()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        busy = cpu_busy_seconds() - busy0
        p.returncode = os.waitstatus_to_exitcode(status)
        p.stdout.close()
        err.seek(0)
        stderr = err.read().decode("utf-8", "replace")
    first = next((t for t, s in lines if is_result_line(s)), None)
    own = ru.ru_utime + ru.ru_stime
    return Run(wall=wall, first=first, lines=lines,
               pss_mb=sampler.peak_mb if sampler else None, rss_mb=ru.ru_maxrss / 1024,
               rc=p.returncode, user=ru.ru_utime, sys=ru.ru_stime, stderr=stderr,
               other_load=max(0.0, busy - own) / wall if wall > 0 else 0.0)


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
    pss = [r.pss_mb for r in runs if r.pss_mb is not None]
    # The median: a run disturbed by other load moves it least.
    return {
        "runs": len(runs),
        "wall": statistics.median(walls),
        "wall_mean": statistics.mean(walls),
        "wall_sd": statistics.stdev(walls) if len(walls) > 1 else 0.0,
        "wall_min": min(walls),
        "first": statistics.median(firsts) if firsts else None,
        "pss_mb": max(pss) if pss else None,
        "rss_mb": max(r.rss_mb for r in runs),
        "cpu": statistics.mean(r.user + r.sys for r in runs),
        "other_load": max(r.other_load for r in runs),
    }


PER_RUN_FIELDS = ("wall", "first", "pss_mb", "rss_mb", "user", "sys", "rc", "error",
                  "busy_before", "other_load", "transcribing_at")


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


def measure_startup(args, progs, silence):
    """Each program's whole run on one second of silence (process start,
    model load, no speech), so that the first-segment time can be read as
    "after the model is loaded"."""
    startup = {}
    for prog in progs:
        runs = []
        for _ in range(3 if args.quick else 5):
            args.wait_quiet()
            runs.append(run_once(prog.command(silence), prog.is_result_line))
        s = summarise(runs)
        startup[prog.key] = {"wall": s["wall"], "wall_min": s["wall_min"],
                             "pss_mb": s["pss_mb"], "rss_mb": s["rss_mb"],
                             "rc": [r.rc for r in runs]}
        log(f"start-up {prog.key}: {s['wall']:.3f} s, {s['pss_mb']:.0f} MB")
    return startup


def measure_lengths(args, progs, inputs, plan):
    """The long inputs: plan is {length: {program key: runs}}. Returns
    {length: {program key: entry}}, an entry holding the summary of the
    program's runs, their WER and each run's figures."""
    results = {}
    for length, runs_of in plan.items():
        inp = inputs[length]
        raw = {prog.key: [] for prog in progs}
        for rep in range(max(runs_of.values())):
            # Interleaved, so that drift of the machine hits all alike.
            for prog in progs:
                reps = runs_of[prog.key]
                if rep >= reps:
                    continue
                busy = args.wait_quiet()
                log(f"{length:>5} s  {prog.label:<26} run {rep + 1}/{reps} "
                    f"(machine busy {busy:.1f} cores before)")
                r = run_once(prog.command(inp["path"]), prog.is_result_line)
                r.busy_before = busy
                r.words, r.error = prog.parse(r)
                raw[prog.key].append(r)
                log(f"        wall {r.wall:.2f} s, first "
                    f"{r.first if r.first is None else round(r.first, 2)} s, "
                    f"pss {r.pss_mb:.0f} MB, other load {r.other_load:.1f} cores"
                    + (f", FAILED: {r.error}" if r.error else ""))
        per = {}
        for prog in progs:
            runs = raw[prog.key]
            ok = [r for r in runs if r.error is None]
            entry = {"label": prog.label, "planned": runs_of[prog.key],
                     "errors": [r.error for r in runs if r.error],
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
            if runs:
                # Keep the last run's output for inspection.
                with open(os.path.join(args.out, f"{prog.key}-{length}s.out"), "w") as f:
                    for t, s in runs[-1].lines:
                        f.write(f"{t:9.3f} {s}\n")
        if "words" in per["ours"] and "words" in per["ours1"]:
            per["ours"]["same_words_as_1core"] = per["ours"]["words"] == per["ours1"]["words"]
        results[length] = per

    # Word error rates, one sclite call per program.
    for prog in progs:
        items = [(f"len{length}", scoring.normalise(" ".join(inputs[length]["words"])),
                  results[length][prog.key]["words"])
                 for length in plan if "words" in results[length][prog.key]]
        if items:
            for group, sc in scoring.sclite(args.out, prog.key, items).items():
                results[int(group[3:])][prog.key]["wer"] = sc
    return results


def measure_dev(args, info, files, root):
    """Word error rate on the dev set: the peer on 16 kHz mono WAV copies,
    the tool on the recordings as they are (its default settings, all
    cores), args.dev_jobs files at a time. Returns {program key: {"subsets":
    {subset: score}, "overall": score, timings and failures}}."""
    progs = {p.key: p for p in programs(args, info)}
    log(f"dev set: {len(files)} recordings, {args.dev_jobs} at a time; converting for the peer")
    wavs = inputs.convert_for_peer(args.out, root, files, args.dev_jobs)
    audio_s = sum(inputs.wav_seconds(wavs[df.path]) for df in files)
    names = {scoring.group_token(df.subset): df.subset for df in files}
    results = {}
    for key, source in (("peer", lambda df: wavs[df.path]), ("ours", lambda df: df.path)):
        prog = progs[key]

        def one(df, prog=prog, source=source):
            r = run_once(prog.command(source(df)), prog.is_result_line, pss_interval=None)
            r.words, r.error = prog.parse(r)
            return r
        args.wait_quiet()
        busy0, t0 = cpu_busy_seconds(), time.monotonic()
        with ThreadPoolExecutor(max_workers=args.dev_jobs) as pool:
            runs = list(pool.map(one, files))
        wall = time.monotonic() - t0
        cpu = sum(r.user + r.sys for r in runs)
        other = max(0.0, cpu_busy_seconds() - busy0 - cpu) / wall
        # A failed file scores as an empty hypothesis: every word deleted.
        items = [(scoring.group_token(df.subset), scoring.normalise(df.reference), r.words or [])
                 for df, r in zip(files, runs)]
        scores = scoring.sclite(args.out, f"dev-{key}", items)
        with open(os.path.join(args.out, f"dev-{key}.tsv"), "w") as f:
            for df, r in zip(files, runs):
                f.write(f"{os.path.relpath(df.path, root)}\t{r.error or ''}\t"
                        f"{' '.join(r.words or [])}\n")
        failed = [(os.path.relpath(df.path, root), r.error) for df, r in zip(files, runs) if r.error]
        noisy = [os.path.relpath(df.path, root) for df, r in zip(files, runs)
                 if key != "peer" and r.stderr]
        results[key] = {
            "label": "pocketsphinx_continuous" if key == "peer" else "orvo",
            "files": len(files), "audio_s": audio_s, "jobs": args.dev_jobs,
            "wall": wall, "cpu": cpu, "other_load": other,
            "failed": failed, "stderr_files": noisy,
            "subsets": {names[g]: sc for g, sc in scores.items()},
            "overall": scoring.total(scores.values())}
        log(f"dev {key}: WER {results[key]['overall']['wer']:.3f}, {wall:.0f} s wall, "
            f"{cpu:.0f} s CPU, {len(failed)} failed")
    return results


def measure_short(args, progs, inputs, short):
    """The shortest input and `check` once more through hyperfine: short
    runs, where process start-up noise matters most. With args.baseline,
    the tool as it was (a build of an earlier revision) runs alongside."""
    results = {}
    peer, ours = progs[0], progs[1]
    path = inputs[short]["path"]
    commands = [peer.command(path)[2:], ours.command(path)]
    if args.baseline:
        commands.append([args.baseline, *ours.command(path)[1:]])
    hf = hyperfine(args.out, "short", commands, runs=3 if args.quick else 10, warmup=1)
    if hf:
        results["hyperfine_short"] = {
            "length": short,
            **{k: {"mean": h["mean"], "sd": h["stddev"]}
               for k, h in zip(("peer", "ours", "baseline"), hf)}}
    checks = [[args.bin, "check"]] + ([[args.baseline, "check"]] if args.baseline else [])
    hf = hyperfine(args.out, "check", checks, runs=20 if args.quick else 100, warmup=5)
    if hf:
        results["check"] = {"mean": hf[0]["mean"], "sd": hf[0]["stddev"], "max": hf[0]["max"]}
        if len(hf) > 1:
            results["check_baseline"] = {"mean": hf[1]["mean"], "sd": hf[1]["stddev"],
                                         "max": hf[1]["max"]}
    r = run_once([args.bin, "check"], lambda s: True, pss_interval=0.002)
    results["check_output"] = r.lines[0][1] if r.lines else ""
    results["check_stderr"] = r.stderr
    results["check_pss_mb"] = r.pss_mb
    return results


def measure(args, info, inputs, silence, plan):
    progs = programs(args, info)
    results = {"startup": measure_startup(args, progs, silence),
               "lengths": measure_lengths(args, progs, inputs, plan)}
    results.update(measure_short(args, progs, inputs, min(plan)))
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
        args.wait_quiet()
        r = run_once([*PEER, *flags, "-infile", inp["path"]], peer_is_result)
        words, error = peer_result(r)
        if error:
            raise RuntimeError(f"grid {name}: {error}")
        results[name] = {"cpu_s": r.user + r.sys, "wall": r.wall,
                         "pss_mb": r.pss_mb, "words": words}
        log(f"grid {name}: {results[name]['cpu_s']:.1f} s CPU")
    for name, _ in GRID:
        tag = "grid-" + re.sub(r"[^\w]+", "_", name).strip("_")
        ref = scoring.normalise(" ".join(inp["words"]))
        sc = scoring.sclite(args.out, tag, [("grid", ref, results[name]["words"])])
        results[name]["wer"] = sc["grid"]["wer"]
    return results
