"""Word error rate: the words both programs' output is reduced to, and
NIST sclite (sctk) to align them with the references."""

import os
import re
import subprocess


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


def sclite(out, name, refs, hyps):
    """Scores hyps {length: words} against refs {length: words} with NIST
    sclite; returns {length: {"wer", "ref_words", "sub", "del", "ins"}}."""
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
