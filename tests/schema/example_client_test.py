#!/usr/bin/python3
"""Runs an example client against a scripted stand-in or the real tool.

Usage:
  example_client_test.py CLIENT EXAMPLES_DIR SCHEMA_DIR --fake FAKE_TOOL
  example_client_test.py CLIENT EXAMPLES_DIR SCHEMA_DIR --tool BINARY LIBRIVOX_DIR

CLIENT is "node" or "python". With --fake, the client reads scripted runs:
one that holds the tool back after its first segment until the client has
shown that segment, and failures that must end the client with a non-zero
status. With --tool, the client transcribes a long recording made from the
LibriVox samples, and must show its first segment while the tool is still
running.
"""

import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import validate_lines  # noqa: E402

# Only guards against a client that hangs (one that holds the first segment
# back never shows it while the scripted tool waits for it): the longest
# silence allowed between two lines of a client's output.
HANG_GUARD_SECONDS = {"fake": 60, "tool": 300}
SEGMENT_LINE = re.compile(r"^\[ *\d+%\] \d+\.\d\d-\d+\.\d\d .+$")


class Failure(Exception):
    pass


def client_command(client, examples):
    if client == "node":
        return ["node", str(examples / "node" / "client.js")]
    return ["/usr/bin/python3", str(examples / "python" / "client.py")]


class ClientRun:
    """A running client whose output lines are read as they come."""

    def __init__(self, command, env, guard_seconds):
        self.guard_seconds = guard_seconds
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.stdout = []
        self.stderr = []
        self.readers = [threading.Thread(target=self._read, args=(stream, name),
                                         daemon=True)
                        for stream, name in ((self.process.stdout, "stdout"),
                                             (self.process.stderr, "stderr"))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, name):
        for raw in stream:
            self.events.put((name, raw.decode("utf-8").rstrip("\n")))
        self.events.put((name, None))

    def _next(self):
        try:
            return self.events.get(timeout=self.guard_seconds)
        except queue.Empty:
            self.process.kill()
            raise Failure("the client hung; output so far: "
                          f"{self.stdout} {self.stderr}") from None

    def wait_for_stdout(self, predicate):
        """The first new stdout line that satisfies `predicate`; fails if the
        client's output ends first."""
        open_streams = 2
        while open_streams:
            name, text = self._next()
            if text is None:
                open_streams -= 1
                continue
            getattr(self, name).append(text)
            if name == "stdout" and predicate(text):
                return text
        raise Failure(f"the client ended without such a line: {self.stdout} "
                      f"{self.stderr}")

    def finish(self):
        """Reads to the end and returns the client's exit status."""
        closed = 0
        while closed < 2:
            name, text = self._next()
            if text is None:
                closed += 1
            else:
                getattr(self, name).append(text)
        for reader in self.readers:
            reader.join()
        return self.process.wait()


def is_running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def segment_line(segment):
    percent = f"{round(segment['progress'] * 100)}%"
    return f"[{percent:>4}] {segment['start']:.2f}-{segment['end']:.2f} {segment['text']}"


def expect(condition, message):
    if not condition:
        raise Failure(message)


def base_env(scratch):
    # The clients run as a user would run them: PYTHONUNBUFFERED would hide
    # a Python client that holds its lines back.
    env = {key: value for key, value in os.environ.items()
           if key not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "PYTHONUNBUFFERED")}
    env.update(LANG="C.UTF-8", HOME=str(scratch / "home"),
               XDG_DATA_HOME=str(scratch / "data"),
               XDG_CONFIG_HOME=str(scratch / "config"))
    return env


# ---------------------------------------------------------------- fake tool

def status(stage, **fields):
    return {"type": "status", "stage": stage, **fields}


PREPARING = status("preparing", locale="en-US",
                   message="正在准备本地语音识别 (en-US)…")
OPENING = status("downloading_model", progress=0.0, locale="en-US",
                 message="首次使用该语言，正在下载系统离线语音模型…")
POLLED_0 = status("downloading_model", progress=0.0, locale="en-US",
                  message="正在下载系统离线语音模型 (0%)…")
POLLED_42 = status("downloading_model", progress=0.42, locale="en-US",
                   message="正在下载系统离线语音模型 (42%)…")
POLLED_100 = status("downloading_model", progress=1.0, locale="en-US",
                    message="正在下载系统离线语音模型 (100%)…")
TRANSCRIBING = status("transcribing", locale="en-US", duration=12.5,
                      progress=0.0, message="正在离线转写音频…")
FIRST = {"type": "segment", "start": 0.5, "end": 2.25, "text": "hello world",
         "progress": 0.18}
SECOND = {"type": "segment", "start": 3.0, "end": 5.5,
          "text": "你好，世界 and/or \"this\"", "progress": 0.44}
DONE = {"type": "done", "locale": "en-US", "duration": 12.5,
        "text": f"{FIRST['text']}\n{SECOND['text']}",
        "segments": [{k: s[k] for k in ("start", "end", "text")}
                     for s in (FIRST, SECOND)]}


def error(code, message):
    return {"type": "error", "code": code, "message": message}


DECODE_FAILED = error("transcription_failed",
                      "本地转写失败：音频解码失败（Invalid data found when processing input）")
NOT_FOUND = error("file_not_found", "找不到待转录的音频文件")
MISSING = error("missing_input", "缺少 --input 音频文件路径")
ASSET_FAILED = error("asset_install_failed",
                     "语音模型准备失败：下载失败：服务器返回 HTTP 404")

# (name, client arguments after the audio path or in its place, records,
#  how the tool ends, expected client status, expected stdout lines)
FAILURES = [
    ("failure after a segment", ["talk.wav"],
     [PREPARING, TRANSCRIBING, FIRST, DECODE_FAILED], {"exit": 1}, 1,
     [segment_line(FIRST)]),
    ("download that fails", ["talk.wav", "en-US"],
     [PREPARING, OPENING, POLLED_0, POLLED_42, ASSET_FAILED], {"exit": 1}, 1, []),
    ("file not found", ["missing.wav", "en-US"], [NOT_FOUND], {"exit": 1}, 1, []),
    ("empty input path", [""], [MISSING], {"exit": 2}, 2, []),
    ("tool killed after a segment", ["talk.wav", "en-US"],
     [PREPARING, TRANSCRIBING, FIRST], {"killSelf": True}, 128 + 9,
     [segment_line(FIRST)]),
]


class FakeTool:
    """Plays one scripted run through fake_tool.py."""

    def __init__(self, fake, scratch, steps, ending):
        self.argv_file = scratch / "argv.json"
        plan = {"argvFile": str(self.argv_file), "steps": steps, **ending}
        plan_file = scratch / "plan.json"
        plan_file.write_text(json.dumps(plan, ensure_ascii=False), encoding="utf-8")
        self.wrapper = scratch / "orvo-speech-transcriber"
        self.wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/python3 "{fake}" "$@"\n')
        self.wrapper.chmod(0o755)
        self.env_entries = {"ORVO_SPEECH_TRANSCRIBER": str(self.wrapper),
                            "ORVO_FAKE_TOOL_PLAN": str(plan_file)}

    def started(self):
        return json.loads(self.argv_file.read_text(encoding="utf-8"))

    def kill(self):
        """Ends the tool if it started (it may be waiting on a FIFO)."""
        try:
            os.kill(self.started()["pid"], signal.SIGKILL)
        except (OSError, ValueError):
            pass


def records_are_valid(validators, records, status):
    data = b"".join(json.dumps(r, ensure_ascii=False, separators=(",", ":"))
                    .replace("/", "\\/").encode() + b"\n" for r in records)
    problems = validate_lines.check_output(data, validators, run=status is not None,
                                           exit_status=status)
    expect(not problems, f"the scripted run itself breaks the protocol: {problems}")


def streaming_case(client, examples, fake, validators, scratch):
    fifo = scratch / "release"
    os.mkfifo(fifo)
    records = [PREPARING, OPENING, POLLED_0, POLLED_100, TRANSCRIBING, FIRST,
               SECOND, DONE]
    records_are_valid(validators, records, 0)
    steps = [{"line": r} for r in records]
    steps.insert(records.index(SECOND), {"waitFor": str(fifo)})
    tool = FakeTool(fake, scratch, steps, {"exit": 0})
    audio = str(scratch / "talk.wav")
    run = ClientRun(client_command(client, examples) + [audio, "en-US"],
                    {**base_env(scratch), **tool.env_entries},
                    HANG_GUARD_SECONDS["fake"])
    try:
        run.wait_for_stdout(lambda text: text == segment_line(FIRST))
        started = tool.started()
        expect(is_running(started["pid"]),
               "the tool had ended when the client showed the first segment")
        expect(started["argv"] == ["transcribe", "--input", audio, "--locale", "en-US"],
               f"the client ran the tool with {started['argv']}")
    except Failure:
        run.process.kill()
        tool.kill()
        raise
    with open(fifo, "wb"):  # lets the tool go on
        pass
    status_code = run.finish()
    expect(status_code == 0, f"client exit status {status_code} after a done record; "
           f"stderr {run.stderr}")
    wanted = [segment_line(FIRST), segment_line(SECOND)] + DONE["text"].split("\n")
    expect(run.stdout == wanted, f"client stdout {run.stdout}, expected {wanted}")
    messages = [r["message"] for r in records if r["type"] == "status"]
    expect(run.stderr == messages, f"client stderr {run.stderr}, expected the "
           f"status messages {messages}")


def failure_case(client, examples, fake, validators, scratch, case):
    name, args, records, ending, wanted_status, wanted_stdout = case
    records_are_valid(validators, records, ending.get("exit"))
    tool = FakeTool(fake, scratch, [{"line": r} for r in records], ending)
    args = [str(scratch / a) if a else a for a in args[:1]] + args[1:]
    run = ClientRun(client_command(client, examples) + args,
                    {**base_env(scratch), **tool.env_entries},
                    HANG_GUARD_SECONDS["fake"])
    status_code = run.finish()
    expect(status_code == wanted_status,
           f"client exit status {status_code}, expected {wanted_status}; "
           f"stderr {run.stderr}")
    expect(run.stdout == wanted_stdout,
           f"client stdout {run.stdout}, expected {wanted_stdout}")
    final = records[-1]
    if final["type"] == "error":
        wanted_last = f"error {final['code']}: {final['message']}"
        expect(run.stderr and run.stderr[-1] == wanted_last,
               f"client stderr {run.stderr} does not end with {wanted_last!r}")
    else:
        expect(run.stderr and "ended without a result" in run.stderr[-1],
               f"client stderr {run.stderr} does not say the result is missing")
    wanted_argv = ["transcribe", "--input", args[0]]
    if len(args) > 1:
        wanted_argv += ["--locale", args[1]]
    started = tool.started()
    expect(started["argv"] == wanted_argv,
           f"the client ran the tool with {started['argv']}, expected {wanted_argv}")


def fake_cases(client, examples, schema_dir, fake):
    validators = validate_lines.load_validators(schema_dir)
    cases = [("first segment shown while the tool runs",
              lambda scratch: streaming_case(client, examples, fake, validators,
                                             scratch))]
    for case in FAILURES:
        cases.append((case[0], lambda scratch, case=case: failure_case(
            client, examples, fake, validators, scratch, case)))
    return cases


# ---------------------------------------------------------------- real tool

RELAY = r'''
import os, subprocess, sys
log, pid_file, stderr_file, tool = sys.argv[1:5]
with open(stderr_file, "wb") as err, open(log, "ab", buffering=0) as out:
    child = subprocess.Popen([tool] + sys.argv[5:], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err)
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(child.pid))
    os.rename(pid_file + ".tmp", pid_file)
    for line in child.stdout:
        out.write(line)
        os.write(1, line)
sys.exit(child.wait())
'''


def long_recording(librivox, scratch, repeats=3):
    """A mono 16 kHz WAV file of all LibriVox samples, `repeats` times over
    (about 74 s for Debian's five samples)."""
    samples = sorted(pathlib.Path(librivox).glob("*.wav")) * repeats
    expect(samples, f"no LibriVox samples in {librivox}")
    listing = scratch / "samples.txt"
    listing.write_text("".join(f"file '{s}'\n" for s in samples))
    output = scratch / "long.wav"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "concat",
                    "-safe", "0", "-i", str(listing), "-ac", "1", "-ar", "16000",
                    "-c:a", "pcm_s16le", str(output)], check=True)
    return output


def real_case(client, examples, schema_dir, tool, librivox, scratch):
    audio = long_recording(librivox, scratch)
    log = scratch / "tool-stdout.jsonl"
    pid_file = scratch / "tool.pid"
    stderr_file = scratch / "tool-stderr"
    relay = scratch / "relay.py"
    relay.write_text(RELAY)
    wrapper = scratch / "orvo-speech-transcriber"
    wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/python3 "{relay}" "{log}" '
                       f'"{pid_file}" "{stderr_file}" "{tool}" "$@"\n')
    wrapper.chmod(0o755)
    run = ClientRun(client_command(client, examples) + [str(audio), "en-US"],
                    {**base_env(scratch), "ORVO_SPEECH_TRANSCRIBER": str(wrapper)},
                    HANG_GUARD_SECONDS["tool"])
    run.wait_for_stdout(SEGMENT_LINE.match)
    expect(is_running(int(pid_file.read_text())),
           "the tool had ended when the client showed the first segment")
    expect(b'"type":"done"' not in log.read_bytes(),
           "the tool had written its done record before the client showed "
           "the first segment")
    status_code = run.finish()
    expect(status_code == 0, f"client exit status {status_code}; stderr {run.stderr}")
    expect(stderr_file.read_bytes() == b"", "the tool wrote to standard error: "
           f"{stderr_file.read_bytes()[:500]!r}")
    data = log.read_bytes()
    problems = validate_lines.check_output(
        data, validate_lines.load_validators(schema_dir), run=True, exit_status=0)
    expect(not problems, f"tool output breaks the protocol: {problems}")
    done = json.loads(data.decode().splitlines()[-1])
    expect(len(done["segments"]) >= 2, f"a long recording gave {done['segments']}")
    # The clients round the percentage each in its own language's way.
    shown = [line.split("] ", 1)[1] for line in run.stdout if SEGMENT_LINE.match(line)]
    wanted = [f"{s['start']:.2f}-{s['end']:.2f} {s['text']}" for s in done["segments"]]
    expect(shown == wanted, f"client segment lines {shown}, expected {wanted}")
    expect(run.stdout[len(shown):] == done["text"].split("\n"),
           f"client did not end with the whole text: {run.stdout[len(shown):]}")


def main(argv):
    if len(argv) < 6 or argv[1] not in ("node", "python") or argv[4] not in (
            "--fake", "--tool"):
        print(__doc__, file=sys.stderr)
        return 2
    client, examples, schema_dir = argv[1], pathlib.Path(argv[2]), argv[3]
    if argv[4] == "--fake":
        cases = fake_cases(client, examples, schema_dir, argv[5])
    else:
        cases = [("long LibriVox recording", lambda scratch: real_case(
            client, examples, schema_dir, argv[5], argv[6], scratch))]
    failed = 0
    for name, case in cases:
        with tempfile.TemporaryDirectory(prefix="orvo-client-") as tmp:
            try:
                case(pathlib.Path(tmp))
                print(f"ok: {client} client, {name}")
            except Failure as failure:
                failed += 1
                print(f"FAILED: {client} client, {name}: {failure}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
