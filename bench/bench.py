#!/usr/bin/python3
"""Benchmark of orvo-speech-transcriber against pocketsphinx_continuous.

Builds long inputs from Debian's LibriVox samples (pocketsphinx-testdata),
runs our tool (on all usable cores and pinned to one core) and the peer on
each, several times, and reports wall time, real-time factor, the speed
ratios, the time to the first result line, peak resident memory and the
word error rate (NIST sclite from sctk) in one Markdown table, with a plot.
Called by bench/run.sh, which installs the packages and builds the tool.
Standard library only; runs with Debian's /usr/bin/python3.
"""

import argparse
import datetime
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"
PEER = ["pocketsphinx_continuous",
        "-hmm", MODEL + "/en-us",
        "-lm", MODEL + "/en-us.lm.bin",
        "-dict", MODEL + "/cmudict-en-us.dict"]

# Nominal input lengths in seconds and how many times each is measured.
FULL_LENGTHS = {7: 5, 150: 3, 600: 3, 3600: 1}
QUICK_LENGTHS = {7: 1, 150: 1}

# Targets of the speed work.
TARGET_SPEED_PER_CORE = 0.7     # x usable cores the peer's speed, 10 min
TARGET_MEMORY_GROWTH = 1.5      # peak RSS 10 min / 150 s
TARGET_FIRST_SEGMENT_S = 1.0    # after the model is loaded
TARGET_WER_MARGIN = 0.02        # over the peer's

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


# ----------------------------------------------------------------- inputs

def read_references():
    refs = {}
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            m = re.match(r"^(.*)\((\S+)\)\s*$", line)
            if not m:
                continue
            words = [w for w in m.group(1).split() if w not in ("<s>", "</s>")]
            refs[m.group(2)] = words
    with open(os.path.join(LIBRIVOX, "fileids")) as f:
        ids = [line.strip() for line in f if line.strip()]
    return ids, refs


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def build_inputs(out, lengths):
    """One WAV per nominal length: the samples in order, repeated, plainly
    concatenated (their own quiet ends are the pauses between them).
    Returns {length: {"path", "seconds", "words", "clips"}}."""
    ids, refs = read_references()
    clip_s = {i: wav_seconds(os.path.join(LIBRIVOX, i + ".wav")) for i in ids}
    cycle_s = sum(clip_s.values())
    inputs = {}
    for length in lengths:
        if length < cycle_s / 2:
            # The shortest nominal length is the longest single sample.
            clips = [max(ids, key=lambda i: clip_s[i])]
        else:
            clips = ids * max(1, round(length / cycle_s))
        path = os.path.join(out, "inputs", f"librivox-{length}s.wav")
        stamp = path + ".clips"
        wanted = "\n".join(clips) + "\n"
        if not (os.path.exists(path) and os.path.exists(stamp)
                and open(stamp).read() == wanted):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            files = [os.path.join(LIBRIVOX, c + ".wav") for c in clips]
            if len(files) == 1:
                shutil.copyfile(files[0], path)
            else:
                subprocess.run(["sox", *files, path], check=True)
            with open(stamp, "w") as f:
                f.write(wanted)
        inputs[length] = {
            "path": path,
            "seconds": wav_seconds(path),
            "words": [w for c in clips for w in refs[c]],
            "clips": len(clips),
        }
    return inputs


def build_silence(out, seconds=1.0):
    path = os.path.join(out, "inputs", f"silence-{seconds:g}s.wav")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                        path, "trim", "0", str(seconds)], check=True)
    return path


# ------------------------------------------------------------------- runs

def run_once(cmd, is_result_line):
    """Runs cmd; timestamps every stdout line as it arrives; peak RSS from
    wait4. Returns a dict with wall, first (first result line, seconds from
    the start), lines [(t, text)], rss_mb, rc, stderr."""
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
    return {"wall": wall, "first": first, "lines": lines,
            "rss_mb": ru.ru_maxrss / 1024, "rc": p.returncode,
            "user": ru.ru_utime, "sys": ru.ru_stime, "stderr": stderr}


def ours_is_segment(line):
    return '"type":"segment"' in line.replace(" ", "")


def peer_is_result(line):
    return line.strip() != ""


def ours_result(run):
    """(hypothesis words, error) from our tool's JSON lines; also notes when
    the "transcribing" status record arrived."""
    done = None
    for t, line in run["lines"]:
        try:
            rec = json.loads(line)
        except ValueError:
            return None, "not JSON: " + line[:80]
        kind = rec.get("type") if isinstance(rec, dict) else None
        if kind == "error":
            return None, f"error {rec.get('code')}: {rec.get('message', '')}"
        if kind == "status" and rec.get("stage") == "transcribing":
            run["transcribing_at"] = t
        if kind == "done":
            done = rec
    if run["rc"] != 0:
        return None, f"exit status {run['rc']}"
    if done is None:
        return None, "no done record"
    return normalise(done.get("text", "")), None


def peer_result(run):
    if run["rc"] != 0:
        return None, f"exit status {run['rc']}"
    return normalise(" ".join(s for _, s in run["lines"])), None


def normalise(text):
    """Lower case words, without filler tokens or alternate-pronunciation
    marks; the same for both programs."""
    words = []
    for w in text.lower().split():
        w = re.sub(r"\(\d+\)$", "", w)
        if not w or w[0] in "<[+" or w in ("<sil>",):
            continue
        words.append(w)
    return words


# ---------------------------------------------------------------- scoring

def sclite(out, name, refs, hyps):
    """Scores hyps {length: words} against refs {length: words} with NIST
    sclite; returns {length: {"wer", "words", "sub", "del", "ins"}}."""
    d = os.path.join(out, "sclite")
    os.makedirs(d, exist_ok=True)
    ref_path = os.path.join(d, f"{name}.ref.trn")
    hyp_path = os.path.join(d, f"{name}.hyp.trn")
    with open(ref_path, "w") as f:
        for length in hyps:
            f.write(" ".join(refs[length]) + f" (len{length}_1)\n")
    with open(hyp_path, "w") as f:
        for length, words in hyps.items():
            f.write(" ".join(words) + f" (len{length}_1)\n")
    r = subprocess.run(["sctk", "sclite", "-r", ref_path, "trn",
                        "-h", hyp_path, "trn", "-i", "rm",
                        "-o", "rsum", "stdout"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("sclite failed: " + r.stderr[-500:])
    with open(os.path.join(d, f"{name}.rsum.txt"), "w") as f:
        f.write(r.stdout)
    scores = {}
    for line in r.stdout.splitlines():
        m = re.match(r"^\s*\|\s*len(\d+)\s*\|\s*(\d+)\s+(\d+)\s*\|"
                     r"\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", line)
        if m:
            n = int(m.group(3))
            sub, dele, ins = int(m.group(5)), int(m.group(6)), int(m.group(7))
            scores[int(m.group(1))] = {
                "ref_words": n, "sub": sub, "del": dele, "ins": ins,
                "wer": (sub + dele + ins) / n if n else float("nan")}
    return scores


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


# ------------------------------------------------------------------ main

def summarise(runs):
    walls = [r["wall"] for r in runs]
    firsts = [r["first"] for r in runs if r["first"] is not None]
    # The median: a run disturbed by other load moves it least.
    return {
        "runs": len(runs),
        "wall": statistics.median(walls),
        "wall_mean": statistics.mean(walls),
        "wall_sd": statistics.stdev(walls) if len(walls) > 1 else 0.0,
        "wall_min": min(walls),
        "first": statistics.median(firsts) if firsts else None,
        "rss_mb": max(r["rss_mb"] for r in runs),
        "cpu": statistics.mean(r["user"] + r["sys"] for r in runs),
    }


def measure(args, info, inputs, silence):
    first_cpu = str(min(os.sched_getaffinity(0)))
    cores = info["usable_cores"]
    programs = [
        ("peer", "pocketsphinx_continuous",
         lambda p: ["stdbuf", "-oL", *PEER, "-infile", p],
         peer_is_result, peer_result),
        ("ours", f"orvo ({cores} cores)",
         lambda p: [args.bin, "transcribe", "--locale", "en-US", "--input", p],
         ours_is_segment, ours_result),
        ("ours1", "orvo (1 core)",
         lambda p: ["taskset", "-c", first_cpu, args.bin, "transcribe",
                    "--locale", "en-US", "--input", p],
         ours_is_segment, ours_result),
    ]
    results = {"startup": {}, "lengths": {}}

    # Start-up: the whole run on one second of silence (process start,
    # model load, no speech), so the first-segment time can be read as
    # "after the model is loaded".
    for key, _, make, is_res, parse in programs:
        runs = []
        for _ in range(3 if args.quick else 5):
            wait_until_quiet(args.quiet_wait)
            runs.append(run_once(make(silence), is_res))
        s = summarise(runs)
        results["startup"][key] = {"wall": s["wall"], "wall_min": s["wall_min"],
                                   "rss_mb": s["rss_mb"],
                                   "rc": [r["rc"] for r in runs]}
        log(f"start-up {key}: {s['wall']:.3f} s")

    for length, reps in args.lengths.items():
        inp = inputs[length]
        per = {}
        raw = {key: [] for key, *_ in programs}
        for rep in range(reps):
            # Interleaved, so that drift of the machine hits all alike.
            for key, label, make, is_res, parse in programs:
                busy = wait_until_quiet(args.quiet_wait)
                log(f"{length:>5} s  {label:<26} run {rep + 1}/{reps} "
                    f"(machine busy {busy:.1f} cores before)")
                r = run_once(make(inp["path"]), is_res)
                r["busy_before"] = busy
                words, error = parse(r)
                r["words"] = words
                r["error"] = error
                raw[key].append(r)
                log(f"        wall {r['wall']:.2f} s, first "
                    f"{r['first'] if r['first'] is None else round(r['first'], 2)} s, "
                    f"rss {r['rss_mb']:.0f} MB" + (f", FAILED: {error}" if error else ""))
        for key, label, *_ in programs:
            ok = [r for r in raw[key] if r["error"] is None]
            entry = {"label": label, "errors": [r["error"] for r in raw[key] if r["error"]],
                     "per_run": [{x: r.get(x) for x in ("wall", "first", "rss_mb", "user", "sys",
                                                        "rc", "error", "busy_before",
                                                        "transcribing_at")}
                                 for r in raw[key]]}
            if ok:
                entry.update(summarise(ok))
                entry["words"] = ok[0]["words"]
                entry["hyp_variants"] = len({" ".join(r["words"]) for r in ok})
                entry["transcribing_at"] = ok[0].get("transcribing_at")
                entry["busy_before"] = max(r["busy_before"] for r in raw[key])
                if key != "peer":  # the peer logs to stderr; the tool must not
                    entry["stderr"] = next((r["stderr"][:200] for r in raw[key] if r["stderr"]), "")
            per[key] = entry
            # Keep the last run's output for inspection.
            with open(os.path.join(args.out, f"{key}-{length}s.out"), "w") as f:
                for t, s in raw[key][-1]["lines"]:
                    f.write(f"{t:9.3f} {s}\n")
        results["lengths"][length] = per

    # Word error rates, one sclite call per program.
    refs = {length: inputs[length]["words"] for length in args.lengths}
    for key, *_ in programs:
        hyps = {length: results["lengths"][length][key]["words"]
                for length in args.lengths
                if "words" in results["lengths"][length][key]}
        if not hyps:
            continue
        scores = sclite(args.out, key, refs, hyps)
        for length, sc in scores.items():
            results["lengths"][length][key]["wer"] = sc

    # The 7 s input and `check` once more through hyperfine: short runs,
    # where process start-up noise matters most.
    short = min(args.lengths)
    hf = hyperfine(args.out, "short", [programs[0][2](inputs[short]["path"])[2:],
                                       programs[1][2](inputs[short]["path"])],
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
    results["check_output"] = r["lines"][0][1] if r["lines"] else ""
    results["check_stderr"] = r["stderr"]
    return results


# ---------------------------------------------------------------- report

def fmt(x, pattern, none="–"):
    return none if x is None or (isinstance(x, float) and math.isnan(x)) else format(x, pattern)


def length_name(length):
    return f"{length} s" if length < 600 else f"{length // 60} min"


def report(res):
    info, inputs = res["machine"], res["inputs"]
    lengths = sorted(res["lengths"])
    cores = info["usable_cores"]
    out = []
    out.append("| input | audio (s) | program | runs | wall (s) | RTF | × real time "
               "| speed vs peer | speed-up vs 1 core | first segment (s) "
               "| after start-up (s) | peak RSS (MB) | WER |")
    out.append("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    targets = {}
    for length in lengths:
        per = res["lengths"][length]
        audio = inputs[length]["seconds"]
        for key in ("peer", "ours", "ours1"):
            e = per[key]
            if "wall" not in e:
                out.append(f"| {length_name(length)} | {audio:.1f} | {e['label']} | 0 "
                           f"| failed: {'; '.join(e['errors'])[:80]} |||||||||")
                continue
            ratio = per["peer"]["wall"] / e["wall"] if "wall" in per["peer"] else None
            speedup = per["ours1"]["wall"] / e["wall"] if key != "peer" and "wall" in per["ours1"] else None
            start = res["startup"][key]["wall"]
            after = e["first"] - start if e["first"] is not None else None
            wer = e.get("wer", {}).get("wer")
            e.update({"ratio": ratio, "speedup": speedup, "after_startup": after})
            sd = f" ± {e['wall_sd']:.2f}" if e["runs"] > 1 else ""
            out.append(
                f"| {length_name(length)} | {audio:.1f} | {e['label']} | {e['runs']} "
                f"| {e['wall']:.2f}{sd} | {e['wall'] / audio:.3f} | {audio / e['wall']:.1f} "
                f"| {fmt(ratio, '.2f')} | {fmt(speedup, '.2f')} | {fmt(e['first'], '.2f')} "
                f"| {fmt(after, '.2f')} | {e['rss_mb']:.0f} | {fmt(wer, '.3f')} |")

    def get(length, key, field):
        return res["lengths"].get(length, {}).get(key, {}).get(field)

    # Targets.
    rows = []
    r600 = get(600, "ours", "ratio")
    if r600 is not None:
        need = TARGET_SPEED_PER_CORE * cores
        rows.append(("10 min: speed ≥ 0.7 × cores × peer's",
                     f"{r600:.2f}× the peer (need {need:.1f}×, {cores} cores)",
                     r600 >= need if cores >= 2 else None))
    m150, m600, m3600 = (get(x, "ours", "rss_mb") for x in (150, 600, 3600))
    if m150 and m600:
        text = f"{m600:.0f} MB at 10 min vs {m150:.0f} MB at 150 s ({m600 / m150:.2f}×)"
        if m3600:
            text += f"; {m3600:.0f} MB at 60 min ({m3600 / m150:.2f}×)"
        rows.append(("peak memory ≤ 1.5 × the 150 s run's", text,
                     m600 <= TARGET_MEMORY_GROWTH * m150
                     and (not m3600 or m3600 <= TARGET_MEMORY_GROWTH * m150)))
    afters = [(length, get(length, "ours", "after_startup")) for length in lengths]
    afters = [(l, a) for l, a in afters if a is not None]
    if afters:
        worst = max(a for _, a in afters)
        rows.append(("first segment within ~1 s of model load",
                     ", ".join(f"{length_name(l)}: {a:.2f} s" for l, a in afters),
                     worst <= TARGET_FIRST_SEGMENT_S))
    wers = []
    for length in lengths:
        wo = (get(length, "ours", "wer") or {}).get("wer")
        wp = (get(length, "peer", "wer") or {}).get("wer")
        if wo is not None and wp is not None:
            wers.append((length, wo, wp))
    if wers:
        rows.append(("WER ≤ peer's + 0.02",
                     ", ".join(f"{length_name(l)}: {wo:.3f} vs {wp:.3f}" for l, wo, wp in wers),
                     all(wo <= wp + TARGET_WER_MARGIN for _, wo, wp in wers)))
    w1 = []
    for length in lengths:
        wo = (get(length, "ours", "wer") or {}).get("wer")
        wq = (get(length, "ours1", "wer") or {}).get("wer")
        if wo is not None and wq is not None:
            w1.append((length, wo, wq))
    if w1:
        rows.append((f"WER with {cores} cores ≈ with 1 core (±0.01)",
                     ", ".join(f"{length_name(l)}: {wo:.3f} vs {wq:.3f}" for l, wo, wq in w1),
                     all(abs(wo - wq) <= 0.01 for _, wo, wq in w1)))
    hs = res.get("hyperfine_short")
    if hs:
        rows.append((f"{length_name(hs['length'])} file no slower than the peer",
                     f"{hs['ours']['mean']:.3f} ± {hs['ours']['sd']:.3f} s vs "
                     f"{hs['peer']['mean']:.3f} ± {hs['peer']['sd']:.3f} s (hyperfine)",
                     hs["ours"]["mean"] <= hs["peer"]["mean"]))
    ck = res.get("check")
    if ck:
        rows.append(("`check` well under 50 ms",
                     f"{ck['mean'] * 1000:.1f} ± {ck['sd'] * 1000:.1f} ms, max "
                     f"{ck['max'] * 1000:.1f} ms (hyperfine)", ck["mean"] < 0.05))
    tgt = ["| target | measured | met |", "|---|---|---|"]
    for name, text, ok in rows:
        tgt.append(f"| {name} | {text} | {'n/a' if ok is None else ('yes' if ok else 'no')} |")
    return "\n".join(out), "\n".join(tgt)


def plot(out_dir, res):
    inputs = res["inputs"]
    dat = os.path.join(out_dir, "plot.dat")
    with open(dat, "w") as f:
        f.write("# minutes speedup_vs_1core speed_vs_peer rss_ours rss_ours1 rss_peer\n")
        for length in sorted(res["lengths"]):
            per = res["lengths"][length]
            if not all("wall" in per[k] for k in ("peer", "ours", "ours1")):
                continue
            f.write(f"{inputs[length]['seconds'] / 60:.4f} "
                    f"{per['ours'].get('speedup') or 0:.3f} {per['ours'].get('ratio') or 0:.3f} "
                    f"{per['ours']['rss_mb']:.1f} {per['ours1']['rss_mb']:.1f} "
                    f"{per['peer']['rss_mb']:.1f}\n")
    png = os.path.join(out_dir, "speedup-memory.png")
    cores = res["machine"]["usable_cores"]
    script = f"""
set terminal pngcairo size 960,400 font ",10" noenhanced
set output "{png}"
set multiplot layout 1,2 title "orvo-speech-transcriber vs pocketsphinx_continuous, {cores} usable cores"
set logscale x
set xlabel "input length (min, log scale)"
set grid
set key top left Left reverse box opaque
set ylabel "times faster"
set yrange [0:*]
plot "{dat}" using 1:2 with linespoints lw 2 pt 7 title "speed-up vs own 1-core run", \\
     "{dat}" using 1:3 with linespoints lw 2 pt 5 title "speed vs peer", \\
     {cores * TARGET_SPEED_PER_CORE:.2f} with lines dt 2 lc rgb "gray" title "0.7 × cores"
set ylabel "peak RSS (MB)"
set key center right
plot "{dat}" using 1:4 with linespoints lw 2 pt 7 title "orvo, {cores} cores", \\
     "{dat}" using 1:5 with linespoints lw 2 pt 9 title "orvo, 1 core", \\
     "{dat}" using 1:6 with linespoints lw 2 pt 5 title "peer"
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
    if r.returncode != 0:
        log("gnuplot failed: " + r.stderr[-500:])
        return None
    return png


def run_grid(args, inputs):
    """Decoder settings measured with the peer on the GRID_LENGTH input,
    one after another on a quiet machine; speed from the CPU time."""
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
        results[name] = {"cpu_s": r["user"] + r["sys"], "wall": r["wall"],
                         "rss_mb": r["rss_mb"], "words": words}
        log(f"grid {name}: {results[name]['cpu_s']:.1f} s CPU")
    refs = {GRID_LENGTH: inp["words"]}
    base = results["defaults"]
    lines = ["| settings | CPU (s) | × real time (1 core) | speed vs defaults | WER |",
             "|---|---:|---:|---:|---:|"]
    for name, _ in GRID:
        sc = sclite(args.out, "grid-" + re.sub(r"[^\w]+", "_", name).strip("_"), refs,
                    {GRID_LENGTH: results[name]["words"]})[GRID_LENGTH]
        results[name]["wer"] = sc["wer"]
        cpu = results[name]["cpu_s"]
        lines.append(f"| {name} | {cpu:.1f} | {inp['seconds'] / cpu:.1f} "
                     f"| {base['cpu_s'] / cpu:.2f}× | {sc['wer']:.3f} |")
    return results, "\n".join(lines)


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
        res = load_results(args.report_from)
        out = os.path.dirname(os.path.abspath(args.report_from))
        render(res, out, save=res["run"]["mode"] == "full" and not args.no_save)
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

    info = machine_info()
    log(f"{info['usable_cores']} usable cores ({info.get('cpu', '?')}), output in {args.out}")
    lengths = sorted(set(args.lengths) | ({GRID_LENGTH} if args.grid or args.grid_only else set()))
    inputs = build_inputs(args.out, lengths)
    started = datetime.datetime.now().astimezone()

    grid_table = None
    if args.grid or args.grid_only:
        grid, grid_table = run_grid(args, inputs)
        with open(os.path.join(args.out, "grid.json"), "w") as f:
            json.dump({k: {x: y for x, y in v.items() if x != "words"} for k, v in grid.items()},
                      f, indent=1)
        print(grid_table)
        if args.grid_only:
            return

    silence = build_silence(args.out)
    res = measure(args, info, inputs, silence)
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
        json.dump(without_texts(res), f, indent=1)
    render(res, args.out, save=full and not args.no_save)


def without_texts(o):
    if isinstance(o, dict):
        return {str(k): without_texts(v) for k, v in o.items() if k not in ("words", "lines")}
    if isinstance(o, list):
        return [without_texts(v) for v in o]
    return o


def load_results(path):
    with open(path) as f:
        res = json.load(f)
    for key in ("lengths", "inputs"):
        res[key] = {int(k): v for k, v in res[key].items()}
    return res


def render(res, out_dir, save):
    """Writes RESULTS.md and the plot into out_dir from measured results;
    with save, copies both into bench/."""
    info = res["machine"]
    table, targets = report(res)
    png = plot(out_dir, res)
    run = res["run"]
    mode = {"full": "full run (`bench/run.sh`)", "quick": "quick run (`bench/run.sh --quick`)"}.get(
        run["mode"], "partial run (`--lengths " + ",".join(f"{k}:{v}" for k, v in run["runs"].items()) + "`)")
    md = []
    md.append("# Benchmark results\n")
    md.append(f"Machine: **{info['usable_cores']} usable cores** "
              f"({info.get('cpu', 'unknown CPU')}, {info['online_cpus']} online, "
              f"{info.get('memory_gb', '?')} GB RAM), Linux {info['kernel']}; "
              f"pocketsphinx {info['peer_version']}; tool at git {info['git']}; "
              f"{run['started']}; {mode}.\n")
    md.append("Inputs: the five LibriVox samples of pocketsphinx-testdata "
              "(24.7 s, 69 words), concatenated in order and repeated; the 7 s input "
              "is the longest sample alone. Same en-US model for both programs. "
              "Wall time is the median (± standard deviation) over the runs; "
              "RTF = wall / audio; first segment = the first result line on standard "
              "output after the start (median; the peer's stdout is line-buffered with "
              "`stdbuf -oL`); *after start-up* subtracts each program's wall time on "
              "1 s of silence (process start and model load); peak RSS from `wait4`; "
              "WER from `sctk sclite` against the LibriVox references (one utterance "
              "per input).\n")
    md.append(table + "\n")
    st = res["startup"]
    md.append("Start-up (1 s of silence, whole run): " + ", ".join(
        f"{k} {v['wall']:.3f} s / {v['rss_mb']:.0f} MB" for k, v in st.items()) + ".\n")
    busy = max((e.get("busy_before", 0) for per in res["lengths"].values()
                for e in per.values()), default=0)
    md.append(f"Other load: at most {busy:.1f} cores were busy with other work just "
              "before a run (each run waits up to "
              f"{run['quiet_wait']:g} s for a quiet machine).\n")
    noisy = [f"{length_name(l)} {e['label']}: {e['stderr']!r}"
             for l, per in res["lengths"].items() for e in per.values() if e.get("stderr")]
    if noisy:
        md.append("**Standard error was not empty:** " + "; ".join(noisy) + "\n")
    md.append("## Targets\n")
    md.append(targets + "\n")
    if res.get("grid_table"):
        md.append(f"## Decoder settings (peer, {GRID_LENGTH} s input, one run each)\n")
        md.append(res["grid_table"] + "\n")
    if png:
        md.append("![speed-up and memory against input length](speedup-memory.png)\n")
    text = "\n".join(md)
    with open(os.path.join(out_dir, "RESULTS.md"), "w") as f:
        f.write(text)
    print(text)
    if save:
        shutil.copyfile(os.path.join(out_dir, "RESULTS.md"), os.path.join(HERE, "RESULTS.md"))
        if png:
            shutil.copyfile(png, os.path.join(HERE, "speedup-memory.png"))
        log("saved to bench/RESULTS.md and bench/speedup-memory.png")


if __name__ == "__main__":
    main()
