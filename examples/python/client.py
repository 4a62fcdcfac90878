#!/usr/bin/env python3
"""Transcribes an audio file with orvo-speech-transcriber.

Usage: client.py AUDIO [LOCALE]

Runs `orvo-speech-transcriber transcribe` (or the program named by the
environment variable ORVO_SPEECH_TRANSCRIBER) and reads its records as they
come: progress goes to standard error, each segment and then the whole text
to standard output. Exits with the tool's exit status.
"""

import json
import os
import subprocess
import sys


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: client.py AUDIO [LOCALE]", file=sys.stderr)
        return 2
    tool = os.environ.get("ORVO_SPEECH_TRANSCRIBER", "orvo-speech-transcriber")
    command = [tool, "transcribe", "--input", argv[1]]
    if len(argv) == 3:
        command += ["--locale", argv[2]]

    result = None  # the done or error record
    try:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, encoding="utf-8")
    except OSError as error:
        print(f"cannot start {tool}: {error}", file=sys.stderr)
        return 127
    with child:
        # One JSON object per line, each written as soon as it is known.
        for line in child.stdout:
            record = json.loads(line)
            kind = record.get("type")
            if kind == "status":
                print(record["message"], file=sys.stderr, flush=True)
            elif kind == "segment":
                print(f"[{record['progress']:4.0%}] {record['start']:.2f}-"
                      f"{record['end']:.2f} {record['text']}", flush=True)
            elif kind in ("done", "error"):
                result = record
    status = child.returncode if child.returncode >= 0 else 128 - child.returncode

    if result is None:
        print(f"{tool} ended without a result (exit status {status})",
              file=sys.stderr)
        return status or 1
    if result["type"] == "error":
        print(f"error {result['code']}: {result['message']}", file=sys.stderr)
        return status or 1
    print(result["text"])
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
