#!/usr/bin/python3
"""Checks every run of the tool that the C++ tests captured.

Usage:
  check_captured_runs.py --reset CAPTURE_DIR
  check_captured_runs.py SCHEMA_DIR CAPTURE_DIR

The tests' runChild keeps each run of orvo-speech-transcriber (and of its
scripted double) in CAPTURE_DIR as run-<id>.out, standard output byte for
byte, and run-<id>.json, how the run went (tests/support/process_runner.h).

--reset empties CAPTURE_DIR (creating it when missing), before the tests.

Otherwise every run is checked with validate_lines.check_output:
  * a complete run (the tool exited on its own with its output read to the
    end) line by line and as a whole, with its exit status;
  * a run the test interrupted (timeout, signal, reader closed or gone)
    line by line only; when the reader closed or the tool was killed, an
    unterminated last line is the test's cut and is left out;
  * a run of the scripted double that exited 125 is not checked: the double
    exits 125 on a script it cannot follow, a fault of the test by design.

Prints each failing run (its test, arguments and problems) and a summary,
and exits 1 when a run fails or CAPTURE_DIR does not exist, 0 otherwise.
"""

import json
import pathlib
import shlex
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import validate_lines  # noqa: E402

SCRIPTED_TOOL = "orvo-speech-transcriber-scripted"
# The scripted double's exit status for a script it cannot follow.
SCRIPT_ERROR_STATUS = 125


def reset(capture_dir):
    """Empties capture_dir, creating it when missing."""
    if capture_dir.exists():
        shutil.rmtree(capture_dir)
    capture_dir.mkdir(parents=True)


def how_it_ended(meta):
    """A short account of the run's end, for the report."""
    parts = []
    if meta["exitStatus"] is not None:
        parts.append(f"exit {meta['exitStatus']}")
    if meta["termSignal"]:
        parts.append(f"signal {meta['termSignal']}")
    for key, text in (("timedOut", "timed out"), ("signalSent", "test sent a signal"),
                      ("stdoutClosed", "test closed stdout"),
                      ("stdoutReaderGone", "stdout reader gone"),
                      ("stdoutDescriptorClosed", "stdout descriptor closed"),
                      ("stdoutFile", "stdout was a file")):
        if meta.get(key):
            parts.append(text)
    return ", ".join(parts)


def cut_by_test(meta):
    """Whether the test may have cut standard output mid-line."""
    return meta["stdoutClosed"] or meta["termSignal"] != 0 or meta["timedOut"]


def check_run(meta, data, validators):
    """("whole" | "lines" | "skipped", problems) for one captured run."""
    if meta["tool"] == SCRIPTED_TOOL and meta["exitStatus"] == SCRIPT_ERROR_STATUS:
        return "skipped", []
    if meta["complete"]:
        return "whole", validate_lines.check_output(
            data, validators, run=True, exit_status=meta["exitStatus"])
    if cut_by_test(meta) and data and not data.endswith(b"\n"):
        data = data[:data.rfind(b"\n") + 1]
    return "lines", validate_lines.check_output(data, validators)


def check_dir(schema_dir, capture_dir, out=sys.stdout):
    """Checks every run in capture_dir; returns the process exit status."""
    if not capture_dir.is_dir():
        print(f"FAIL: the capture folder {capture_dir} does not exist: the tests "
              "kept no run (is ORVO_CAPTURE_DIR set for them?)", file=out)
        return 1
    validators = validate_lines.load_validators(schema_dir)
    counts = {"whole": 0, "lines": 0, "skipped": 0}
    failing = 0
    for meta_path in sorted(capture_dir.glob("run-*.json")):
        try:
            meta = json.loads(meta_path.read_text(encoding="utf-8"))
            data = (capture_dir / meta["stdout"]).read_bytes()
            mode, problems = check_run(meta, data, validators)
        except (OSError, ValueError, KeyError) as error:
            meta = {}
            mode, problems = "lines", [f"unreadable capture {meta_path.name}: {error!r}"]
        counts[mode] += 1
        if not problems:
            continue
        failing += 1
        checked = "whole run" if mode == "whole" else "lines only"
        print(f"FAIL {meta.get('test')} ({meta.get('testBinary')})", file=out)
        if meta:
            wrapper = shlex.join(meta["wrapper"]) + " " if meta["wrapper"] else ""
            print(f"  run:    {wrapper}{meta['tool']} {shlex.join(meta['args'])}", file=out)
            print(f"  ended:  {how_it_ended(meta)}; checked: {checked}", file=out)
            print(f"  stdout: {capture_dir / meta['stdout']}", file=out)
        for problem in problems:
            print(f"  {problem}", file=out)
    total = sum(counts.values())
    print(f"{total} runs captured: {counts['whole']} checked as whole runs, "
          f"{counts['lines']} line by line only, {counts['skipped']} skipped "
          f"(scripted double exit {SCRIPT_ERROR_STATUS}); {failing} failing", file=out)
    return 1 if failing else 0


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == "--reset":
        reset(pathlib.Path(args[1]))
        return 0
    if len(args) == 2 and not args[0].startswith("-"):
        return check_dir(pathlib.Path(args[0]), pathlib.Path(args[1]))
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
