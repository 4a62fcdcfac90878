"""Word error rate: the words both programs' output and the references are
reduced to, and NIST sclite (sctk) to align them.

Normalisation (the dev set's rule, applied to every text on both sides):
lower case, hyphens as spaces, words made of [a-z0-9'], and "mr", "mrs",
"dr", "st" read as "mister", "missus", "doctor", "saint". Before that, the
peer's decoder markup goes: filler tokens (<sil>, [noise], +breath+) and
alternate-pronunciation marks (word(2)); a reference has none of them.
"""

import os
import re
import subprocess

EXPANSIONS = {"mr": "mister", "mrs": "missus", "dr": "doctor", "st": "saint"}
_WORD = re.compile(r"[a-z0-9']+")
_GROUP = re.compile(r"^[a-z0-9]+$")


def normalise(text):
    """The words of `text` as they are scored."""
    kept = []
    for token in text.lower().split():
        token = re.sub(r"\(\d+\)$", "", token)
        if token and token[0] in "<[+":
            continue
        kept.append(token)
    words = []
    for w in _WORD.findall(" ".join(kept).replace("-", " ")):
        if w.strip("'"):
            words.append(EXPANSIONS.get(w, w))
    return words


def group_token(name):
    """A subset or input name as an sclite speaker id: sclite splits an
    utterance id at its first '_' or '-', so only [a-z0-9] remain."""
    return re.sub(r"[^a-z0-9]", "", name.lower())


def sclite(out, name, items):
    """Scores utterances [(group, reference words, hypothesis words)] with
    NIST sclite, each group as one sclite speaker (a group is [a-z0-9]+).
    Returns {group: {"utterances", "ref_words", "sub", "del", "ins", "wer"}}
    and keeps the trn files and the summary in out/sclite/."""
    d = os.path.join(out, "sclite")
    os.makedirs(d, exist_ok=True)
    ref_path = os.path.join(d, f"{name}.ref.trn")
    hyp_path = os.path.join(d, f"{name}.hyp.trn")
    with open(ref_path, "w") as rf, open(hyp_path, "w") as hf:
        for i, (group, ref, hyp) in enumerate(items):
            if not _GROUP.match(group):
                raise ValueError(f"sclite group {group!r} is not [a-z0-9]+")
            rf.write(" ".join(ref) + f" ({group}_{i:05d})\n")
            hf.write(" ".join(hyp) + f" ({group}_{i:05d})\n")
    r = subprocess.run(["sctk", "sclite", "-r", ref_path, "trn",
                        "-h", hyp_path, "trn", "-i", "rm",
                        "-o", "rsum", "stdout"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("sclite failed: " + (r.stderr or r.stdout)[-500:])
    with open(os.path.join(d, f"{name}.rsum.txt"), "w") as f:
        f.write(r.stdout)
    scores = {}
    for line in r.stdout.splitlines():
        m = re.match(r"^\s*\|\s*([a-z0-9]+)\s*\|\s*(\d+)\s+(\d+)\s*\|"
                     r"\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", line)
        if m:
            scores[m.group(1)] = counts(int(m.group(2)), int(m.group(3)), int(m.group(5)),
                                        int(m.group(6)), int(m.group(7)))
    wanted = {group for group, _, _ in items}
    if set(scores) != wanted:
        raise RuntimeError(f"sclite summary has groups {sorted(scores)}, "
                           f"expected {sorted(wanted)}")
    return scores


def counts(utterances, ref_words, sub, dele, ins):
    return {"utterances": utterances, "ref_words": ref_words, "sub": sub, "del": dele,
            "ins": ins, "wer": (sub + dele + ins) / ref_words if ref_words else float("nan")}


def total(scores):
    """The corpus-level score of several groups: errors over reference
    words, summed (not the mean of the groups' rates)."""
    return counts(*(sum(s[k] for s in scores) for k in
                    ("utterances", "ref_words", "sub", "del", "ins")))
