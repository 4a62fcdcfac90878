#!/usr/bin/python3
"""Checks the examples of the protocol document against the schemas.

Usage: protocol_doc_test.py PROTOCOL_MD SCHEMA_DIR [MAN_PAGE_MD]

  * every line of a ```jsonl block is a valid record; a block right after a
    "<!-- run: exit N -->" comment is one whole run ending with status N;
  * every ```json block parses;
  * the examples show every record kind and stage;
  * the error table lists every code of the error schema, each with its
    fixed message or prefix;
  * every record quoted in the man page source (an indented line that
    begins with "{") is valid.
"""

import json
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import validate_lines  # noqa: E402

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
RUN_MARK = re.compile(r"<!-- run: exit (\d) -->\n$")


def main(argv):
    doc = pathlib.Path(argv[1]).read_text(encoding="utf-8")
    schema_dir = pathlib.Path(argv[2])
    validators = validate_lines.load_validators(schema_dir)
    failures = []
    shown = set()
    blocks = 0

    for fence in FENCE.finditer(doc):
        language, body = fence.group(1), fence.group(2)
        where = f"block at line {doc.count(chr(10), 0, fence.start()) + 1}"
        if language == "json":
            blocks += 1
            try:
                json.loads(body)
            except ValueError as error:
                failures.append(f"{where}: {error}")
        if language != "jsonl":
            continue
        blocks += 1
        mark = RUN_MARK.search(doc, 0, fence.start())
        status = int(mark.group(1)) if mark and mark.end() == fence.start() else None
        problems = validate_lines.check_output(body.encode("utf-8"), validators,
                                               run=status is not None,
                                               exit_status=status)
        failures += [f"{where}: {p}" for p in problems]
        for text in body.splitlines():
            try:
                record = json.loads(text)
            except ValueError:
                continue
            kind = validate_lines.kind_of(record)
            if kind == "status":
                kind = record["stage"]
                if kind == "downloading_model":
                    opening = record["message"] == validate_lines.DOWNLOAD_OPENING
                    kind += " opening" if opening else " progress"
            shown.add(kind)

    wanted = {"check", "preparing", "downloading_model opening",
              "downloading_model progress", "transcribing", "segment", "done",
              "error"}
    if wanted - shown:
        failures.append(f"no example of {sorted(wanted - shown)}")

    error_schema = json.loads((schema_dir / "error.schema.json").read_text(
        encoding="utf-8"))
    rows = {m.group(1): m.group(2) for m in re.finditer(
        r"^\| `([a-z0-9_]+)` \| (.*?) \|", doc, re.M)}
    for rule in error_schema["allOf"]:
        code = rule["if"]["properties"]["code"]["const"]
        message = rule["then"]["properties"]["message"]
        fixed = message.get("const") or message["pattern"].lstrip("^")
        if code not in rows:
            failures.append(f"error code {code} missing from the error table")
        elif not rows[code].startswith(f"`{fixed}`"):
            failures.append(f"error table row of {code} does not begin with "
                            f"`{fixed}`: {rows[code]}")
    if set(error_schema["properties"]["code"]["enum"]) != {
            rule["if"]["properties"]["code"]["const"]
            for rule in error_schema["allOf"]}:
        failures.append("error schema: codes and message rules differ")

    if len(argv) > 3:
        page = pathlib.Path(argv[3]).read_text(encoding="utf-8")
        quoted = [text.strip() for text in page.splitlines()
                  if text.startswith("    {")]
        if not quoted:
            failures.append("the man page quotes no record")
        for text in quoted:
            problems = validate_lines.check_output((text + "\n").encode("utf-8"),
                                                   validators)
            failures += [f"man page: {p}" for p in problems]

    for failure in failures:
        print(failure)
    print(f"{blocks} example blocks; {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
