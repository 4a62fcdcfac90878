"""Benchmark inputs: long WAV files built from Debian's LibriVox samples
(pocketsphinx-testdata) with their reference words, a second of silence for
the start-up runs, and the dev set of real recordings with human
transcripts (and its 16 kHz mono copies for the peer)."""

import os
import re
import shutil
import subprocess
import wave
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"


def read_references():
    """The sample ids in order, and {id: reference words}."""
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


# ------------------------------------------------------------ the dev set

DEV_SET = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "..", "shared", "eval", "dev")


@dataclass(frozen=True)
class DevFile:
    """One recording of the dev set: its path, its subset (the first folder
    of its path) and its reference text as published."""
    path: str
    subset: str
    reference: str


def read_dev_set(root, every=1):
    """The recordings listed in root/transcripts.tsv, in order; with every=N
    only each N-th of each subset (a sample for a quick run)."""
    files, seen = [], {}
    with open(os.path.join(root, "transcripts.tsv"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            rel, ref = line.split("\t", 1)
            subset = rel.split("/", 1)[0]
            n = seen.get(subset, 0)
            seen[subset] = n + 1
            if n % every == 0:
                files.append(DevFile(os.path.join(root, rel), subset, ref))
    return files


def audio_seconds(path):
    """Duration of any file sox reads (WAV, FLAC)."""
    r = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True)
    return float(r.stdout)


def peer_wav(out, root, path):
    """Where the 16 kHz mono WAV made for the peer from `path` goes."""
    rel = os.path.relpath(path, root)
    return os.path.join(out, "inputs", "dev-16k", os.path.splitext(rel)[0] + ".wav")


def convert_for_peer(out, root, files, jobs):
    """Converts every recording to 16 kHz mono 16-bit WAV (what the peer
    reads), `jobs` at a time; files already converted are kept. Returns
    {recording path: WAV path}."""
    def convert(df):
        dst = peer_wav(out, root, df.path)
        if not (os.path.exists(dst) and os.path.getmtime(dst) >= os.path.getmtime(df.path)):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            tmp = dst + ".part.wav"
            # -R: the dither sox adds from a fixed seed, the same copy every time.
            subprocess.run(["sox", "-R", df.path, "-b", "16", tmp, "channels", "1", "rate", "16k"],
                           check=True, capture_output=True)
            os.replace(tmp, dst)
        return df.path, dst
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        return dict(pool.map(convert, files))
