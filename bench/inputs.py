"""Benchmark inputs: long WAV files built from Debian's LibriVox samples
(pocketsphinx-testdata) with their reference words, and a second of silence
for the start-up runs."""

import os
import re
import shutil
import subprocess
import wave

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
