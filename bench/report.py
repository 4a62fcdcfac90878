"""Reporting: the Markdown tables (results, targets, decoder settings),
the plot, and RESULTS.md, from measured results (also from a saved
results.json)."""

import json
import math
import os
import shutil
import subprocess

from measure import GRID, GRID_LENGTH, HERE, log

# Targets of the speed work.
TARGET_SPEED_PER_CORE = 0.7     # x usable cores the peer's speed, 10 min
TARGET_MEMORY_GROWTH = 1.5      # peak RSS 10 min / 150 s
TARGET_FIRST_SEGMENT_S = 1.0    # after the model is loaded
TARGET_WER_MARGIN = 0.02        # over the peer's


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


