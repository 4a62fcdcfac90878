#!/usr/bin/python3
"""check_captured_runs.py on capture folders made up for the purpose.

Usage: check_captured_runs_test.py SCHEMA_DIR

Each case is one captured run; it names the exit status the checker must
give for a folder holding just that run and a fragment its report must
show, so a case cannot pass by failing for some other reason.
"""

import io
import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_captured_runs  # noqa: E402

PREPARING = ('{"type":"status","stage":"preparing","locale":"en-US",'
             '"message":"正在准备本地语音识别 (en-US)…"}\n')
TRANSCRIBING = ('{"type":"status","stage":"transcribing","locale":"en-US",'
                '"duration":10.0,"progress":0,"message":"正在离线转写音频…"}\n')
SEGMENT = '{"type":"segment","start":0.0,"end":5.0,"text":"hello","progress":0.5}\n'
DONE = ('{"type":"done","locale":"en-US","duration":10.0,"text":"hello",'
        '"segments":[{"start":0.0,"end":5.0,"text":"hello"}]}\n')
WHOLE = PREPARING + TRANSCRIBING + SEGMENT + DONE
NOT_FOUND = ('{"type":"error","code":"file_not_found",'
             '"message":"找不到待转录的音频文件"}\n')


def meta(**changes):
    """The description of a complete run of the product that exited 0."""
    record = {"test": "Suite.Case", "testBinary": "some_test",
              "tool": "orvo-speech-transcriber",
              "args": ["transcribe", "--input", "/tmp/a b.wav"], "wrapper": [],
              "exitStatus": 0, "termSignal": 0, "timedOut": False,
              "signalSent": False, "stdoutClosed": False, "stdoutReaderGone": False,
              "stdoutDescriptorClosed": False, "complete": True}
    record.update(changes)
    return record


INTERRUPTED = {"complete": False, "signalSent": True, "exitStatus": None, "termSignal": 9}
SCRIPTED = "orvo-speech-transcriber-scripted"

# (name, run description, standard output, exit status, report fragment)
CASES = [
    ("a whole transcription", meta(), WHOLE, 0, "1 checked as whole runs"),
    ("a sole error, exit 1", meta(exitStatus=1), NOT_FOUND, 0, "0 failing"),
    ("the wrong exit status", meta(exitStatus=2), NOT_FOUND, 1,
     "exit status 2 after a final error record (expected 1)"),
    ("a run without its final record", meta(), PREPARING + TRANSCRIBING, 1,
     "no final record"),
    ("records out of order", meta(), TRANSCRIBING + PREPARING + DONE, 1,
     "a run starts with a check, error or preparing record"),
    ("a bad line names the test and the arguments",
     meta(test="Streams.BadLine"), PREPARING.replace("en-US)", "en-GB)") + DONE, 1,
     "FAIL Streams.BadLine (some_test)\n"
     "  run:    orvo-speech-transcriber transcribe --input '/tmp/a b.wav'"),
    ("a wrapper is shown before the tool",
     meta(wrapper=["/usr/bin/prlimit", "--as=1", "--"], exitStatus=0), NOT_FOUND, 1,
     "run:    /usr/bin/prlimit --as=1 -- orvo-speech-transcriber"),
    ("an interrupted run is checked line by line only",
     meta(**INTERRUPTED), PREPARING + TRANSCRIBING, 0, "1 line by line only"),
    ("an interrupted run with a bad line",
     meta(**INTERRUPTED), PREPARING + '{"type":"segment"}\n', 1,
     "segment schema: 'start' is a required property"),
    ("the cut of a killed run is left out",
     meta(**INTERRUPTED), PREPARING + TRANSCRIBING[:20], 0, "0 failing"),
    ("a run the tool cut itself is not",
     meta(complete=False, signalSent=True, exitStatus=1), PREPARING + TRANSCRIBING[:20], 1,
     "the last line has no line feed"),
    ("the scripted double's script error is skipped",
     meta(tool=SCRIPTED, exitStatus=125), "not json\n", 0, "1 skipped"),
    ("the product's 125 is not",
     meta(exitStatus=125), NOT_FOUND, 1, "exit status 125"),
    ("the scripted double's other runs are checked",
     meta(tool=SCRIPTED, exitStatus=1), "not json\n", 1, "line 1: Expecting value"),
    ("no output from a complete run", meta(), "", 1, "the run wrote no record"),
    ("output that is not UTF-8", meta(**INTERRUPTED), b"\xff\n", 1, "not UTF-8"),
]


def run_checker(schema_dir, folder):
    out = io.StringIO()
    status = check_captured_runs.check_dir(schema_dir, folder, out=out)
    return status, out.getvalue()


def write_run(folder, stem, description, stdout):
    data = stdout if isinstance(stdout, bytes) else stdout.encode()
    (folder / f"{stem}.out").write_bytes(data)
    (folder / f"{stem}.json").write_text(
        json.dumps(dict(description, stdout=f"{stem}.out")), encoding="utf-8")


def main(argv):
    schema_dir = pathlib.Path(argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        for n, (name, description, stdout, want_status, fragment) in enumerate(CASES):
            folder = root / f"case-{n}"
            check_captured_runs.reset(folder)
            write_run(folder, "run-1-1-0", description, stdout)
            status, report = run_checker(schema_dir, folder)
            if status != want_status or fragment not in report:
                failures.append(f"{name}: status {status} (expected {want_status}), "
                                f"report lacks {fragment!r}:\n{report}")

        # An empty folder passes; a missing one fails loudly; --reset
        # empties a folder and leaves it there.
        folder = root / "reset"
        folder.mkdir()
        write_run(folder, "run-1-1-0", meta(), "")
        check_captured_runs.main(["", "--reset", str(folder)])
        status, report = run_checker(schema_dir, folder)
        if status != 0 or "0 runs captured" not in report:
            failures.append(f"empty folder after --reset: status {status}:\n{report}")
        status, report = run_checker(schema_dir, root / "missing")
        if status != 1 or "does not exist" not in report:
            failures.append(f"missing folder: status {status}:\n{report}")

        # One failing run among good ones fails the folder and is the one
        # reported.
        folder = root / "mixed"
        check_captured_runs.reset(folder)
        write_run(folder, "run-1-1-0", meta(test="Good.One"), WHOLE)
        write_run(folder, "run-1-1-1", meta(test="Bad.One", exitStatus=0), NOT_FOUND)
        write_run(folder, "run-2-1-0", meta(test="Good.Two", exitStatus=1), NOT_FOUND)
        status, report = run_checker(schema_dir, folder)
        if (status != 1 or "FAIL Bad.One" not in report or "Good." in report
                or "3 runs captured" not in report or "1 failing" not in report):
            failures.append(f"mixed folder: status {status}:\n{report}")

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
