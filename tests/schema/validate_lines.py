#!/usr/bin/python3
"""Checks captured standard output of orvo-speech-transcriber.

Usage:
  validate_lines.py SCHEMA_DIR [--run] [--exit-status N] < captured-stdout

Every line is checked on its own:
  * the stream is UTF-8 without a byte-order mark, and every line, the last
    one included, ends in exactly one line feed (no blank line, no CR);
  * each line is one compact JSON object (no blank between tokens, no NaN
    or Infinity, no repeated key), with the solidus written as "\\/" and no
    \\u escape except for control characters;
  * the record validates against the schema of its kind in SCHEMA_DIR
    (no "type": check; "error", "status", "segment", "done");
  * what a schema cannot say: the check record's locale lists are sorted by
    code point, the preparing message names the record's locale, a
    segment's end is not before its start, the done text is its segment
    texts joined by line feeds.

With --run the input is the whole output of one run, and the order of the
records is checked as well: one check record; or one error record; or
preparing, downloading_model*, then either an asset_install_failed error or
transcribing, segment*, and a done record or a transcription_failed error.
One late downloading_model progress record may follow the transcribing
record. Every locale of the run is the same, the done record repeats the
segment records, its duration is the transcribing duration rounded to 2
places, and each segment's progress matches its end and that duration.
With --exit-status the process's exit status must fit the last record.

Prints one problem a line on standard error and exits 1 when there is any,
0 otherwise. Other scripts import check_output() instead.
"""

import json
import math
import pathlib
import sys

from jsonschema import Draft202012Validator

KINDS = ("check", "error", "status", "segment", "done")

# Error codes by the exit status that follows them.
EXIT_STATUS_OF_CODE = {
    "requires_macos_26": 1,
    "missing_input": 2,
    "unknown_command": 2,
    "unavailable": 1,
    "file_not_found": 1,
    "unsupported_locale": 1,
    "asset_install_failed": 1,
    "transcription_failed": 1,
}
# Codes that are the only record of their run.
SOLE_CODES = {"requires_macos_26", "missing_input", "unknown_command",
              "unavailable", "file_not_found", "unsupported_locale"}

DOWNLOAD_OPENING = "首次使用该语言，正在下载系统离线语音模型…"


def load_validators(schema_dir):
    """Returns {kind: validator} for the five schema files in schema_dir."""
    validators = {}
    for kind in KINDS:
        path = pathlib.Path(schema_dir) / f"{kind}.schema.json"
        schema = json.loads(path.read_text(encoding="utf-8"))
        Draft202012Validator.check_schema(schema)
        validators[kind] = Draft202012Validator(schema)
    return validators


def kind_of(record):
    """The record's kind: "check" for a record without a "type" key."""
    if "type" not in record:
        return "check"
    return record["type"] if record["type"] in KINDS[1:] else None


def wire_problems(line):
    """Problems of the line's text form that parsing would hide."""
    problems = []
    in_string = False
    i = 0
    while i < len(line):
        c = line[i]
        if not in_string:
            if c == '"':
                in_string = True
            elif c in " \t\r\n":
                problems.append(f"blank between tokens at column {i + 1}")
                break
            i += 1
            continue
        if c == '"':
            in_string = False
        elif c == "/":
            problems.append(f"bare solidus at column {i + 1} (expected \\/)")
        elif c == "\\":
            escaped = line[i + 1:i + 2]
            if escaped == "u":
                digits = line[i + 2:i + 6]
                code = int(digits, 16) if len(digits) == 4 and all(
                    d in "0123456789abcdefABCDEF" for d in digits) else 0
                if code >= 0x20:
                    problems.append(f"\\u{digits} escape at column {i + 1} "
                                    "(only control characters are escaped)")
                i += 4
            i += 1
        i += 1
    return problems


def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def _no_repeated_keys(pairs):
    keys = [key for key, _ in pairs]
    repeated = sorted({key for key in keys if keys.count(key) > 1})
    if repeated:
        raise ValueError(f"repeated key {', '.join(repeated)}")
    return dict(pairs)


def parse_line(line):
    """The record on a line, or raises ValueError."""
    record = json.loads(line, parse_constant=_reject_constant,
                        object_pairs_hook=_no_repeated_keys)
    if not isinstance(record, dict):
        raise ValueError("not a JSON object")
    return record


def record_problems(record, validators):
    """Schema and single-record problems of one parsed record."""
    kind = kind_of(record)
    if kind is None:
        return [f"unknown record type {record['type']!r}"]
    problems = [f"{kind} schema: {error.message} (at /"
                + "/".join(str(p) for p in error.absolute_path) + ")"
                for error in validators[kind].iter_errors(record)]
    if problems:
        return problems
    if kind == "check":
        for key in ("supportedLocales", "installedLocales"):
            if record[key] != sorted(record[key]):
                problems.append(f"{key} not sorted by code point")
    elif kind == "status" and record["stage"] == "preparing":
        expected = f"正在准备本地语音识别 ({record['locale']})…"
        if record["message"] != expected:
            problems.append(f"preparing message {record['message']!r} "
                            f"does not name locale {record['locale']!r}")
    elif kind == "segment":
        if record["end"] < record["start"]:
            problems.append("segment ends before it starts")
    elif kind == "done":
        texts = [s["text"] for s in record["segments"]]
        if record["text"] != "\n".join(texts):
            problems.append("done text is not its segment texts joined by "
                            "line feeds")
        for n, s in enumerate(record["segments"]):
            if s["end"] < s["start"]:
                problems.append(f"done segment {n} ends before it starts")
    return problems


def round_places(value, places):
    """Rounds to `places` decimals, halves away from zero."""
    scaled = abs(value) * 10 ** places
    whole = math.floor(scaled)
    if scaled - whole >= 0.5:
        whole += 1
    return math.copysign(whole / 10 ** places, value)


def stage_of(record):
    kind = kind_of(record)
    return record["stage"] if kind == "status" else kind


def run_problems(records, exit_status=None):
    """Order and cross-record problems of the records of one whole run."""
    if not records:
        return ["the run wrote no record"]
    problems = []
    state = "start"
    downloads = 0
    late_download = False
    transcribing = None
    segments = []
    for n, record in enumerate(records, 1):
        stage = stage_of(record)
        where = f"record {n} ({stage})"
        if state == "ended":
            problems.append(f"{where} after the final record")
            break
        if state == "start":
            if stage == "check":
                state = "ended"
            elif stage == "error":
                if record["code"] not in SOLE_CODES:
                    problems.append(f"{where}: {record['code']} cannot be the "
                                    "first record")
                state = "ended"
            elif stage == "preparing":
                state = "preparing"
            else:
                problems.append(f"{where}: a run starts with a check, error "
                                "or preparing record")
                break
        elif state == "preparing":
            if stage == "downloading_model":
                downloads += 1
                opening = record["message"] == DOWNLOAD_OPENING
                if opening != (downloads == 1):
                    problems.append(f"{where}: the first download record, "
                                    "and only it, is the opening record")
            elif stage == "error":
                if record["code"] != "asset_install_failed":
                    problems.append(f"{where}: {record['code']} after the "
                                    "preparing record")
                state = "ended"
            elif stage == "transcribing":
                transcribing = record
                state = "transcribing"
            else:
                problems.append(f"{where} before the transcribing record")
        elif state == "transcribing":
            if stage == "segment":
                segments.append(record)
            elif stage == "downloading_model":
                if (downloads == 0 or late_download
                        or record["message"] == DOWNLOAD_OPENING):
                    problems.append(f"{where} after the transcribing record")
                late_download = True
            elif stage == "done":
                state = "ended"
            elif stage == "error":
                if record["code"] != "transcription_failed":
                    problems.append(f"{where}: {record['code']} after the "
                                    "transcribing record")
                state = "ended"
            else:
                problems.append(f"{where} after the transcribing record")
    if state != "ended" and not problems:
        problems.append("the run has no final record (check, done or error)")

    locales = {r["locale"] for r in records if "locale" in r}
    if len(locales) > 1:
        problems.append(f"more than one locale in one run: {sorted(locales)}")

    last = records[-1]
    if stage_of(last) == "done" and transcribing is not None:
        written = [{"start": s["start"], "end": s["end"], "text": s["text"]}
                   for s in segments]
        if last["segments"] != written:
            problems.append("done segments differ from the segment records")
        expected = round_places(transcribing["duration"], 2)
        if abs(last["duration"] - expected) > 1e-9:
            problems.append(f"done duration {last['duration']} is not "
                            f"{transcribing['duration']} rounded to 2 places")
    if transcribing is not None:
        total = transcribing["duration"]
        for s in segments:
            # The record's end is rounded to 2 places, its progress was
            # computed from the exact end: allow for both roundings.
            expected = min(s["end"] / total, 0.99) if total > 0 else 0.0
            slack = 0.0005 + (0.005 / total if total > 0 else 0) + 1e-9
            if abs(s["progress"] - expected) > slack:
                problems.append(f"segment ending at {s['end']} has progress "
                                f"{s['progress']}, expected about "
                                f"{expected:.3f} of {total} s")

    if exit_status is not None:
        stage = stage_of(last)
        if stage == "error":
            wanted = EXIT_STATUS_OF_CODE[last["code"]]
        elif stage in ("check", "done"):
            wanted = 0
        else:
            wanted = None
        if wanted is None or exit_status != wanted:
            problems.append(f"exit status {exit_status} after a final "
                            f"{stage} record (expected {wanted})")
    return problems


def check_output(data, validators, run=False, exit_status=None):
    """All problems of captured standard output `data` (bytes)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        return [f"not UTF-8: {error}"]
    problems = []
    if text.startswith("\ufeff"):
        problems.append("byte-order mark at the start")
        text = text[1:]
    if text and not text.endswith("\n"):
        problems.append("the last line has no line feed")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    records = []
    for n, line in enumerate(lines, 1):
        where = f"line {n}"
        if line == "":
            problems.append(f"{where}: blank line")
            continue
        line_problems = wire_problems(line)
        try:
            record = parse_line(line)
        except ValueError as error:
            problems.append(f"{where}: {error}: {line}")
            continue
        line_problems += record_problems(record, validators)
        problems += [f"{where}: {p}: {line}" for p in line_problems]
        records.append(record)
    if run and not problems:
        problems += run_problems(records, exit_status)
    return problems


def main(argv):
    args = argv[1:]
    run = "--run" in args
    exit_status = None
    if "--exit-status" in args:
        at = args.index("--exit-status")
        try:
            exit_status = int(args[at + 1])
        except (IndexError, ValueError):
            print("--exit-status needs a number", file=sys.stderr)
            return 2
        del args[at:at + 2]
    args = [a for a in args if a != "--run"]
    if len(args) != 1:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    problems = check_output(sys.stdin.buffer.read(), load_validators(args[0]),
                            run=run or exit_status is not None,
                            exit_status=exit_status)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
