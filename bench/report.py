"""Reporting: the Markdown tables (long inputs, dev set, targets, decoder
settings), the plot, and RESULTS.md, from measured results (also from a
saved results.json)."""

import json
import math
import os
import shutil
import subprocess

from measure import GRID, GRID_LENGTH, HERE, PSS_INTERVAL_S, log

# Targets of the recogniser work, all measured by this benchmark.
TARGET_DEV_WER = 0.10           # overall on the dev set
TARGET_SPEED_VS_PEER = 25.0     # 10 min, all cores, against the peer on one core
TARGET_MEMORY_MB = 600.0        # summed PSS, 10 min, all cores
TARGET_MEMORY_GROWTH = 1.2      # summed PSS 60 min / 10 min
TARGET_CHECK_S = 0.050
# The 7 s input through hyperfine before the recogniser work (2026-12-22,
# 15 cores, bench/RESULTS.md at 911054b), for runs without --baseline.
RECORDED_SHORT_S = 2.006

PROGRAMS = ("peer", "ours", "ours1")


def fmt(x, pattern, none="–"):
    return none if x is None or (isinstance(x, float) and math.isnan(x)) else format(x, pattern)


def length_name(length):
    return f"{length} s" if length < 600 else f"{length // 60} min"


def derive(res):
    """Adds the figures computed from others to each entry of the long
    inputs: ratio (speed against the peer's), speedup (against the tool on
    one core), after_startup."""
    for per in res["lengths"].values():
        for key in PROGRAMS:
            e = per[key]
            if "wall" not in e:
                continue
            e["ratio"] = per["peer"]["wall"] / e["wall"] if "wall" in per["peer"] else None
            e["speedup"] = (per["ours1"]["wall"] / e["wall"]
                            if key != "peer" and "wall" in per["ours1"] else None)
            start = res["startup"][key]["wall"]
            e["after_startup"] = e["first"] - start if e["first"] is not None else None


def lengths_table(res):
    inputs = res["inputs"]
    out = ["| input | audio (s) | program | runs | wall (s) | RTF | × real time "
           "| speed vs peer | speed-up vs 1 core | first segment (s) "
           "| after start-up (s) | peak PSS (MB) | other load (cores) | WER |",
           "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for length in sorted(res["lengths"]):
        per = res["lengths"][length]
        audio = inputs[length]["seconds"]
        for key in PROGRAMS:
            e = per[key]
            head = f"| {length_name(length)} | {audio:.1f} | {e['label']}"
            if "wall" not in e:
                why = ("not run" if not e.get("errors")
                       else "failed: " + "; ".join(e["errors"])[:80])
                out.append(f"{head} | 0 | {why} |||||||||")
                continue
            wer = e.get("wer", {}).get("wer")
            sd = f" ± {e['wall_sd']:.2f}" if e["runs"] > 1 else ""
            out.append(
                f"{head} | {e['runs']} "
                f"| {e['wall']:.2f}{sd} | {e['wall'] / audio:.3f} | {audio / e['wall']:.1f} "
                f"| {fmt(e['ratio'], '.2f')} | {fmt(e['speedup'], '.2f')} "
                f"| {fmt(e['first'], '.2f')} | {fmt(e['after_startup'], '.2f')} "
                f"| {fmt(e.get('pss_mb'), '.0f')} | {fmt(e.get('other_load'), '.1f')} "
                f"| {fmt(wer, '.3f')} |")
    return "\n".join(out)


def dev_table(dev):
    keys = [k for k in ("peer", "ours") if k in dev]
    first = dev[keys[0]]
    subsets = sorted(first["subsets"])
    out = ["| subset | files | reference words | "
           + " | ".join(f"{dev[k]['label']} WER (sub/del/ins)" for k in keys) + " |",
           "|---|---:|---:|" + "---:|" * len(keys)]

    def cell(sc):
        return f"**{sc['wer']:.3f}** ({sc['sub']}/{sc['del']}/{sc['ins']})"
    for name in subsets + [None]:
        scs = [dev[k]["overall"] if name is None else dev[k]["subsets"][name] for k in keys]
        label = "**overall**" if name is None else f"`{name}`"
        out.append(f"| {label} | {scs[0]['utterances']} | {scs[0]['ref_words']} | "
                   + " | ".join(cell(sc) for sc in scs) + " |")
    lines = ["\n".join(out), ""]
    for k in keys:
        d = dev[k]
        text = (f"{d['label']}: {d['files']} files ({d['audio_s'] / 60:.1f} min of audio), "
                f"{d['jobs']} at a time, {d['wall']:.0f} s wall, {d['cpu']:.0f} s CPU "
                f"({d['cpu'] / d['audio_s']:.3f} CPU s per audio s, start-up included), "
                f"other load {d['other_load']:.1f} cores")
        if d["failed"]:
            text += (f"; **{len(d['failed'])} files failed** (scored as empty): "
                     + "; ".join(f"{p}: {e}" for p, e in d["failed"][:5]))
        if d.get("stderr_files"):
            text += f"; **standard error not empty** on {len(d['stderr_files'])} files"
        lines.append("- " + text + ".")
    return "\n".join(lines)


def targets_table(res):
    lengths = res["lengths"]

    def get(length, key, field):
        return lengths.get(length, {}).get(key, {}).get(field)

    rows = []
    dev = res.get("dev", {})
    if "ours" in dev:
        wer = dev["ours"]["overall"]["wer"]
        rows.append((f"dev set WER ≤ {TARGET_DEV_WER:.2f} overall", f"{wer:.3f}",
                     wer <= TARGET_DEV_WER))
        if "peer" in dev:
            pairs = [(n, dev["ours"]["subsets"][n]["wer"], dev["peer"]["subsets"][n]["wer"])
                     for n in sorted(dev["ours"]["subsets"])]
            rows.append(("dev set: no subset worse than pocketsphinx_continuous",
                         ", ".join(f"{n}: {o:.3f} vs {p:.3f}" for n, o, p in pairs),
                         all(o <= p for _, o, p in pairs)))
    r600 = get(600, "ours", "ratio")
    if r600 is not None:
        rows.append((f"10 min, all cores: ≥ {TARGET_SPEED_VS_PEER:g}× the speed of "
                     "pocketsphinx_continuous on one core (same run)",
                     f"{r600:.1f}× ({get(600, 'ours', 'wall'):.2f} s vs "
                     f"{get(600, 'peer', 'wall'):.2f} s)", r600 >= TARGET_SPEED_VS_PEER))
    m600, m3600 = get(600, "ours", "pss_mb"), get(3600, "ours", "pss_mb")
    if m600:
        rows.append((f"memory ≤ {TARGET_MEMORY_MB:.0f} MB on 10 min, all cores (summed PSS)",
                     f"{m600:.0f} MB", m600 <= TARGET_MEMORY_MB))
        if m3600:
            rows.append((f"memory flat: 60 min ≤ {TARGET_MEMORY_GROWTH:g} × 10 min",
                         f"{m3600:.0f} MB vs {m600:.0f} MB ({m3600 / m600:.2f}×)",
                         m3600 <= TARGET_MEMORY_GROWTH * m600))
    hs = res.get("hyperfine_short")
    if hs:
        ours = hs["ours"]
        name = f"{length_name(hs['length'])} input no slower than before"
        if "baseline" in hs:
            base = hs["baseline"]
            rows.append((name, f"{ours['mean']:.3f} ± {ours['sd']:.3f} s vs "
                         f"{base['mean']:.3f} ± {base['sd']:.3f} s for the tool at "
                         f"{res['run'].get('baseline_rev') or 'the baseline'} (hyperfine, same run)",
                         ours["mean"] <= base["mean"]))
        else:
            rows.append((name, f"{ours['mean']:.3f} ± {ours['sd']:.3f} s vs "
                         f"{RECORDED_SHORT_S:.3f} s recorded earlier (hyperfine; not the same "
                         "run: give --baseline-rev for a same-run comparison)",
                         ours["mean"] <= RECORDED_SHORT_S))
    ck = res.get("check")
    if ck:
        text = (f"{ck['mean'] * 1000:.1f} ± {ck['sd'] * 1000:.1f} ms, max "
                f"{ck['max'] * 1000:.1f} ms (hyperfine)")
        if res.get("check_pss_mb"):
            text += f"; peak PSS {res['check_pss_mb']:.0f} MB"
        rows.append((f"`check` under {TARGET_CHECK_S * 1000:.0f} ms", text,
                     ck["mean"] < TARGET_CHECK_S))
    same = [(length, get(length, "ours", "same_words_as_1core"),
             get(length, "ours", "hyp_variants")) for length in sorted(lengths)]
    same = [(l, s, v) for l, s, v in same if s is not None]
    if same:
        cores = res["machine"]["usable_cores"]
        rows.append((f"the same words on {cores} cores as on 1 core, run after run",
                     ", ".join(f"{length_name(l)}: {'same' if s else 'different'}"
                               + (f" ({v} variants over runs)" if v and v > 1 else "")
                               for l, s, v in same),
                     all(s and (v or 1) == 1 for _, s, v in same)))
    out = ["| target | measured | met |", "|---|---|---|"]
    for name, text, ok in rows:
        out.append(f"| {name} | {text} | {'n/a' if ok is None else ('yes' if ok else '**no**')} |")
    return "\n".join(out)


def grid_table(grid, seconds):
    """The decoder-settings table from run_grid's results on an input of
    `seconds` of audio."""
    base = grid["defaults"]
    lines = ["| settings | CPU (s) | × real time (1 core) | speed vs defaults | WER |",
             "|---|---:|---:|---:|---:|"]
    for name, _ in GRID:
        cpu = grid[name]["cpu_s"]
        lines.append(f"| {name} | {cpu:.1f} | {seconds / cpu:.1f} "
                     f"| {base['cpu_s'] / cpu:.2f}× | {grid[name]['wer']:.3f} |")
    return "\n".join(lines)


def plot(out_dir, res):
    inputs = res["inputs"]
    measured = [length for length in sorted(res["lengths"])
                if "wall" in res["lengths"][length]["ours"]]
    if len(measured) < 2:
        return None
    dat = os.path.join(out_dir, "plot.dat")

    def num(x, pattern):
        return "?" if x is None else format(x, pattern)
    with open(dat, "w") as f:
        f.write("# minutes speedup_vs_1core speed_vs_peer pss_ours pss_ours1 pss_peer\n")
        for length in measured:
            per = res["lengths"][length]
            f.write(" ".join([f"{inputs[length]['seconds'] / 60:.4f}",
                              num(per["ours"].get("speedup"), ".3f"),
                              num(per["ours"].get("ratio"), ".3f"),
                              num(per["ours"].get("pss_mb"), ".1f"),
                              num(per["ours1"].get("pss_mb"), ".1f"),
                              num(per["peer"].get("pss_mb"), ".1f")]) + "\n")
    png = os.path.join(out_dir, "speedup-memory.png")
    cores = res["machine"]["usable_cores"]
    script = f"""
set terminal pngcairo size 960,400 font ",10" noenhanced
set output "{png}"
set datafile missing "?"
set multiplot layout 1,2 title "orvo-speech-transcriber vs pocketsphinx_continuous, {cores} usable cores"
set logscale x
set xlabel "input length (min, log scale)"
set grid
set key top left Left reverse box opaque
set ylabel "times faster"
set yrange [0:*]
plot "{dat}" using 1:2 with linespoints lw 2 pt 7 title "speed-up vs own 1-core run", \\
     "{dat}" using 1:3 with linespoints lw 2 pt 5 title "speed vs peer on 1 core", \\
     {TARGET_SPEED_VS_PEER:g} with lines dt 2 lc rgb "gray" title "target vs peer"
set ylabel "peak summed PSS (MB)"
set key center right
plot "{dat}" using 1:4 with linespoints lw 2 pt 7 title "orvo, {cores} cores", \\
     "{dat}" using 1:5 with linespoints lw 2 pt 9 title "orvo, 1 core", \\
     "{dat}" using 1:6 with linespoints lw 2 pt 5 title "peer", \\
     {TARGET_MEMORY_MB:g} with lines dt 2 lc rgb "gray" title "target, {cores} cores"
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
    if r.returncode != 0:
        log("gnuplot failed: " + r.stderr[-500:])
        return None
    return png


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
        res[key] = {int(k): v for k, v in res.get(key, {}).items()}
    return res


def mode_text(run):
    if run["mode"] == "full":
        return "full run (`bench/run.sh`)"
    if run["mode"] == "quick":
        return "quick run (`bench/run.sh --quick`)"
    if run["mode"] == "dev":
        return "dev set only (`bench/run.sh --dev`)"
    return "partial run (" + run.get("command", "custom options") + ")"


def render(res, out_dir, save):
    """Writes RESULTS.md and the plot into out_dir from measured results;
    with save, copies both into bench/."""
    info, run = res["machine"], res["run"]
    derive(res)
    md = ["# Benchmark results\n"]
    md.append(f"Machine: **{info['usable_cores']} usable cores** "
              f"({info.get('cpu', 'unknown CPU')}, {info['online_cpus']} online, "
              f"{info.get('memory_gb', '?')} GB RAM), Linux {info['kernel']}; "
              f"pocketsphinx {info['peer_version']}; tool at git {info['git']}; "
              f"{run['started']}, {run.get('minutes', 0):.0f} min; {mode_text(run)}.\n")
    load = run.get("loadavg")
    if load:
        md.append(f"Load average (1/5/15 min) at the start {load['start']}, at the end "
                  f"{load['end']}. *Other load* is the CPU time the whole machine spent "
                  "busy during a run minus the run's own, in cores: other work on the "
                  "machine shared it with the benchmark. For orvo on en-US it also counts "
                  "the tool's own decoding processes: the kernel reaps them, so their CPU "
                  "time is not in the run's own (wait4); the load just before each run is "
                  "the measure of other work.\n")
    if res.get("dev"):
        md.append("## Dev set: word error rate on real recordings\n")
        every = run.get("dev_every", 1)
        sample = f" (a sample: every {every}th file of each subset)" if every > 1 else ""
        md.append(f"`../shared/eval/dev`{sample}: "
                  "the tool reads each recording as published (FLAC or WAV, 16 to 48 kHz, "
                  "mono or stereo) with its default settings; pocketsphinx_continuous "
                  "(Debian's en-US model) reads a 16 kHz mono 16-bit WAV copy made by sox. "
                  "Both sides are normalised alike (lower case, hyphens as spaces, words of "
                  "`[a-z0-9']`, mr/mrs/dr/st as mister/missus/doctor/saint; the peer's "
                  "filler and pronunciation marks dropped) and aligned by `sctk sclite`, each "
                  "subset as one sclite speaker; *overall* is all errors over all reference "
                  "words.\n")
        md.append(dev_table(res["dev"]) + "\n")
    if res.get("lengths"):
        md.append("## Long inputs\n")
        md.append("Inputs: the five LibriVox samples of pocketsphinx-testdata "
                  "(24.7 s, 69 words), concatenated in order and repeated; the 7 s input "
                  "is the longest sample alone. Wall time is the median (± standard "
                  "deviation) over the runs; RTF = wall / audio; speed vs peer = the peer's "
                  "wall time (one core: it is single-threaded) over the program's; first "
                  "segment = the first result line on standard output after the start "
                  "(median; the peer's stdout is line-buffered with `stdbuf -oL`); *after "
                  "start-up* subtracts each program's wall time on 1 s of silence (process "
                  "start and model load); peak PSS = the largest sum of "
                  "`/proc/PID/smaps_rollup` Pss over the program's process and all its "
                  f"descendants, sampled every {PSS_INTERVAL_S * 1000:.0f} ms, over the runs; "
                  "WER from `sctk sclite` against the LibriVox references (one utterance "
                  "per input). The longest inputs run the slow peer fewer times (or not at "
                  "all at 60 min) to keep a full run near 40 minutes.\n")
        md.append(lengths_table(res) + "\n")
        st = res["startup"]
        md.append("Start-up (1 s of silence, whole run): " + ", ".join(
            f"{k} {v['wall']:.3f} s / {fmt(v.get('pss_mb'), '.0f')} MB" for k, v in st.items())
            + ".\n")
        busy = max((e.get("busy_before", 0) for per in res["lengths"].values()
                    for e in per.values()), default=0)
        md.append(f"Other load before a run: at most {busy:.1f} cores were busy just before "
                  f"a run (each run waits up to {run['quiet_wait']:g} s for a quiet machine, "
                  f"{run.get('quiet_budget', 0) / 60:g} min in all).\n")
        noisy = [f"{length_name(l)} {e['label']}: {e['stderr']!r}"
                 for l, per in res["lengths"].items() for e in per.values() if e.get("stderr")]
        if noisy:
            md.append("**Standard error was not empty:** " + "; ".join(noisy) + "\n")
    md.append("## Targets\n")
    md.append(targets_table(res) + "\n")
    if res.get("grid_table"):
        md.append(f"## Decoder settings (peer, {GRID_LENGTH} s input, one run each)\n")
        md.append(res["grid_table"] + "\n")
    png = plot(out_dir, res) if res.get("lengths") else None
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
