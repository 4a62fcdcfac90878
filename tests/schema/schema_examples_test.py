#!/usr/bin/python3
"""Good and bad output lines against the record schemas and validate_lines.

Usage: schema_examples_test.py SCHEMA_DIR

Each bad case names a fragment of the problem it must be reported with, so a
case cannot pass by failing for some other reason.
"""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import validate_lines  # noqa: E402

# A complete, valid record of each kind; bad cases are variations of them.
CHECK = {"available": True, "reason": None, "engine": "vosk-pocketsphinx",
         "osVersion": "6.1.0", "supportedLocales": ["en-US", "zh-CN"],
         "installedLocales": ["en-US"], "defaultLocale": "zh-CN"}
PREPARING = {"type": "status", "stage": "preparing", "locale": "en-US",
             "message": "正在准备本地语音识别 (en-US)…"}
OPENING = {"type": "status", "stage": "downloading_model", "progress": 0.0,
           "locale": "zh-CN", "message": "首次使用该语言，正在下载系统离线语音模型…"}
POLLED = {"type": "status", "stage": "downloading_model", "progress": 0.42,
          "locale": "zh-CN", "message": "正在下载系统离线语音模型 (42%)…"}
TRANSCRIBING = {"type": "status", "stage": "transcribing", "locale": "en-US",
                "duration": 120.0, "progress": 0.0, "message": "正在离线转写音频…"}
SEGMENT = {"type": "segment", "start": 0.5, "end": 30.0, "text": "hello world",
           "progress": 0.25}
DONE = {"type": "done", "locale": "en-US", "duration": 120.0,
        "text": "hello world\nsecond",
        "segments": [{"start": 0.5, "end": 30.0, "text": "hello world"},
                     {"start": 31.0, "end": 40.0, "text": "second"}]}


def error(code, message):
    return {"type": "error", "code": code, "message": message}


def line(record, **changes):
    """The tool's line for `record`, with the keys in `changes` set and
    those listed in `drop` removed."""
    record = dict(record)
    for key in changes.pop("drop", ()):
        del record[key]
    record.update(changes)
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    return text.replace("/", "\\/")


def check(**changes):
    return line(CHECK, **changes)


GOOD_LINES = [
    check(),
    check(defaultLocale=None),
    check(available=False, reason="requires_macos_26",
          osVersion="15.7.1",
          supportedLocales=[], installedLocales=[], defaultLocale=None),
    check(available=False, reason="speech_transcriber_unavailable",
          supportedLocales=[], installedLocales=[], defaultLocale=None),
    check(available=False, reason="no_supported_locales", supportedLocales=[],
          installedLocales=["en-GB", "en-US"], defaultLocale="en-GB"),
    check(supportedLocales=["en-US", "en-us", "zh-Hans-CN"]),
    line(PREPARING),
    line(PREPARING, locale="zh-Hans-CN",
         message="正在准备本地语音识别 (zh-Hans-CN)…"),
    line(OPENING),
    line(OPENING, progress=0),
    line(POLLED),
    line(POLLED, progress=0.0, message="正在下载系统离线语音模型 (0%)…"),
    line(POLLED, progress=1.0, message="正在下载系统离线语音模型 (100%)…"),
    line(POLLED, progress=0.4251, message="正在下载系统离线语音模型 (42%)…"),
    line(TRANSCRIBING),
    line(TRANSCRIBING, duration=65.4321),
    line(TRANSCRIBING, duration=0, progress=0),
    line(SEGMENT),
    line(SEGMENT, start=12.35, end=13.85, progress=0.99),
    line(SEGMENT, start=0.0, end=0.0, progress=0.0, text="你好，世界。"),
    line(SEGMENT, text="and/or \"quoted\"\twith a tab"),
    line(DONE),
    line(DONE, text="", segments=[]),
    line(DONE, duration=8.0, text="A\nB\nC",
         segments=[{"start": 0.0, "end": 1.0, "text": t} for t in "ABC"]),
    line(error("requires_macos_26", "本地离线转写需要 macOS 26 或更高版本")),
    line(error("missing_input", "缺少 --input 音频文件路径")),
    line(error("unknown_command", "不支持的命令：Check")),
    line(error("unknown_command", "不支持的命令：")),
    line(error("unknown_command", "不支持的命令：--input")),
    line(error("unavailable", "当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别")),
    line(error("file_not_found", "找不到待转录的音频文件")),
    line(error("unsupported_locale", "当前系统未找到可用的语音识别语言模型")),
    line(error("asset_install_failed",
               "语音模型准备失败：当前系统不支持语言模型：xx-YY")),
    line(error("transcription_failed",
               "本地转写失败：无法读取音频文件（Invalid data found when processing input）")),
    '{"type":"error","code":"unknown_command","message":"不支持的命令：a\\u0001b\\nc"}',
]

# (line, fragment of the expected problem)
BAD_LINES = [
    (check(type="check"), "unknown record type"),
    (check(drop=["defaultLocale"]), "'defaultLocale' is a required property"),
    (check(drop=["reason"]), "'reason' is a required property"),
    (check(reason="no_supported_locales"), "at /reason"),
    (check(available=False, reason=None), "at /reason"),
    (check(available="true"), "at /available"),
    (check(available=False, reason="no_supported_locales"), "at /supportedLocales"),
    (check(available=True, reason=None, supportedLocales=[]), "at /supportedLocales"),
    (check(available=False, reason="requires_macos_26", supportedLocales=[],
           installedLocales=["en-US"], defaultLocale=None), "at /installedLocales"),
    (check(available=False, reason="speech_transcriber_unavailable",
           supportedLocales=[], installedLocales=[], defaultLocale="en-US"),
     "at /defaultLocale"),
    (check(reason="timeout"), "at /reason"),
    (check(supportedLocales=["en-US", "zh_CN"]), "at /supportedLocales/1"),
    (check(defaultLocale="zh_CN"), "at /defaultLocale"),
    (check(defaultLocale=""), "at /defaultLocale"),
    (check(supportedLocales=["en-US", "en-US"]), "at /supportedLocales"),
    (check(supportedLocales=["zh-CN", "en-US"]), "supportedLocales not sorted"),
    (check(installedLocales=["en-us", "en-US"]), "installedLocales not sorted"),
    (check(osVersion="26.1"), "at /osVersion"),
    (check(osVersion="06.1.0"), "at /osVersion"),
    (check(osVersion=26), "at /osVersion"),
    (check(engine="CMU PocketSphinx"), "at /engine"),
    (line(PREPARING, stage="downloading"), "at /stage"),
    (line(PREPARING, duration=1.0), "Additional properties"),
    (line(PREPARING, progress=0.0), "Additional properties"),
    (line(PREPARING, drop=["locale"]), "'locale' is a required property"),
    (line(PREPARING, locale="zh-CN"), "does not name locale"),
    (line(PREPARING, message="正在准备本地语音识别 (en-US)..."), "at /message"),
    (line(PREPARING, message="正在准备本地语音识别(en-US)…"), "at /message"),
    (line(OPENING, progress=0.3), "at /progress"),
    (line(POLLED, progress=1.5), "at /progress"),
    (line(POLLED, progress=-0.1), "at /progress"),
    (line(POLLED, message="正在下载系统离线语音模型 (101%)…"), "at /message"),
    (line(POLLED, message="正在下载系统离线语音模型 (042%)…"), "at /message"),
    (line(POLLED, message="正在下载系统离线语音模型 (42.5%)…"), "at /message"),
    (line(POLLED, drop=["locale"]), "'locale' is a required property"),
    (line(POLLED, duration=10.0), "Additional properties"),
    (line(TRANSCRIBING, progress=0.5), "at /progress"),
    (line(TRANSCRIBING, progress=False), "at /progress"),
    (line(TRANSCRIBING, duration="65.4"), "at /duration"),
    (line(TRANSCRIBING, duration=-1.0), "at /duration"),
    (line(TRANSCRIBING, drop=["duration"]), "'duration' is a required property"),
    (line(TRANSCRIBING, message="正在转写"), "at /message"),
    (line(SEGMENT, progress=1.0), "at /progress"),
    (line(SEGMENT, text=""), "at /text"),
    (line(SEGMENT, start=None), "at /start"),
    (line(SEGMENT, start=-0.5), "at /start"),
    (line(SEGMENT, locale="en-US"), "Additional properties"),
    (line(SEGMENT, drop=["progress"]), "'progress' is a required property"),
    (line(SEGMENT, start=3.0, end=2.0), "ends before it starts"),
    (line(DONE, drop=["segments"]), "'segments' is a required property"),
    (line(DONE, segments={}), "at /segments"),
    (line(DONE, segments=[dict(SEGMENT)], text="hello world"), "at /segments/0"),
    (line(DONE, segments=[{"start": 0.0, "end": 1.0}], text=""), "at /segments/0"),
    (line(DONE, text="hello world second"), "joined by line feeds"),
    (line(DONE, text="hello world\nsecond\n"), "joined by line feeds"),
    (line(DONE, duration=None), "at /duration"),
    (line(error("timeout", "超时")), "at /code"),
    (line(error("missing_input", "缺少输入")), "at /message"),
    (line(error("transcription_failed", "本地转写失败: 坏文件")), "at /message"),
    (line(error("unknown_command", "unsupported command: x")), "at /message"),
    (line(error("file_not_found", "找不到待转录的音频文件"), detail="x"),
     "Additional properties"),
    (line(error("file_not_found", "找不到待转录的音频文件"), drop=["message"]),
     "'message' is a required property"),
    (line({"type": "progress", "progress": 0.5}), "unknown record type"),
    ('[{"type":"done"}]', "not a JSON object"),
    ('"done"', "not a JSON object"),
    ('{"type":"segment","start":NaN,"end":1.0,"text":"a","progress":0.0}',
     "NaN is not JSON"),
    ('{"type":"segment","start":Infinity,"end":1.0,"text":"a","progress":0.0}',
     "Infinity is not JSON"),
    ('{"type":"error","type":"error","code":"file_not_found",'
     '"message":"找不到待转录的音频文件"}', "repeated key type"),
    ('{"type":"done","locale":"en-US","duration":1.0,"text":"a/b",'
     '"segments":[{"start":0.0,"end":1.0,"text":"a/b"}]}', "bare solidus"),
    ('{"type":"error","code":"file_not_found","message":'
     '"\\u627e\\u4e0d\\u5230\\u5f85\\u8f6c\\u5f55\\u7684\\u97f3\\u9891\\u6587\\u4ef6"}',
     "\\u627e escape"),
    ('{"type": "error","code":"file_not_found","message":"找不到待转录的音频文件"}',
     "blank between tokens"),
    ('{"type":"error","code":"file_not_found","message":"找不到待转录的音频文件"} ',
     "blank between tokens"),
    ('{"type":"error","code":"file_not_found","message":"找不到待转录的音频文件"}x',
     "Extra data"),
]

ERROR_LINE = line(error("file_not_found", "找不到待转录的音频文件"))

# (name, bytes, fragment of the expected problem or None when valid)
STREAMS = [
    ("two good lines", f"{ERROR_LINE}\n{ERROR_LINE}\n".encode(), None),
    ("no output at all", b"", None),
    ("no final line feed", ERROR_LINE.encode(), "no line feed"),
    ("blank line", f"{ERROR_LINE}\n\n{ERROR_LINE}\n".encode(), "blank line"),
    ("carriage return", f"{ERROR_LINE}\r\n".encode(), "blank between tokens"),
    ("byte-order mark", f"\ufeff{ERROR_LINE}\n".encode(), "byte-order mark"),
    ("not UTF-8", ERROR_LINE.encode().replace("找".encode(), b"\xff\xfe") + b"\n",
     "not UTF-8"),
]


def transcribe_run(*middle, final=None):
    """preparing, `middle`, and the final record (done by default)."""
    return [line(PREPARING)] + list(middle) + [final or line(DONE)]


SEG1 = line(SEGMENT)
SEG2 = line(SEGMENT, start=31.0, end=40.0, text="second", progress=0.333)
EN_OPENING = line(OPENING, locale="en-US")
EN_POLLED = line(POLLED, locale="en-US")
EN_FULL = line(POLLED, locale="en-US", progress=1.0,
               message="正在下载系统离线语音模型 (100%)…")
MISSING = line(error("missing_input", "缺少 --input 音频文件路径"))
NOT_FOUND = ERROR_LINE
ASSET_FAILED = line(error("asset_install_failed",
                          "语音模型准备失败：下载失败：服务器返回 HTTP 404"))
DECODE_FAILED = line(error("transcription_failed", "本地转写失败：音频解码失败"))

# (name, lines, exit status, fragment of the expected problem or None)
RUNS = [
    ("check", [check()], 0, None),
    ("pre-26 check", [check(available=False, reason="requires_macos_26",
                            supportedLocales=[], installedLocales=[],
                            defaultLocale=None)], 0, None),
    ("installed model", transcribe_run(line(TRANSCRIBING), SEG1, SEG2), 0, None),
    ("first use downloads", transcribe_run(EN_OPENING, EN_POLLED, EN_FULL,
                                           line(TRANSCRIBING), SEG1, SEG2), 0, None),
    ("download that only opened", transcribe_run(EN_OPENING, line(TRANSCRIBING),
                                                 SEG1, SEG2), 0, None),
    ("late progress record", transcribe_run(EN_OPENING, EN_POLLED,
                                            line(TRANSCRIBING), EN_FULL, SEG1,
                                            SEG2), 0, None),
    ("no speech", [line(PREPARING), line(TRANSCRIBING),
                   line(DONE, text="", segments=[])], 0, None),
    ("unknown duration", [line(PREPARING),
                          line(TRANSCRIBING, duration=0.0),
                          line(SEGMENT, progress=0.0),
                          line(DONE, duration=0.0, text="hello world",
                               segments=[{"start": 0.5, "end": 30.0,
                                          "text": "hello world"}])], 0, None),
    ("duration rounded in done", [line(PREPARING),
                                  line(TRANSCRIBING, duration=65.4321),
                                  line(DONE, duration=65.43, text="",
                                       segments=[])], 0, None),
    ("asset failure", [line(PREPARING), EN_OPENING, EN_POLLED, ASSET_FAILED],
     1, None),
    ("failure after a segment", transcribe_run(line(TRANSCRIBING), SEG1,
                                               final=DECODE_FAILED), 1, None),
    ("file not found", [NOT_FOUND], 1, None),
    ("missing input", [MISSING], 2, None),
    ("empty run", [], None, "no record"),
    ("check and more", [check(), check()], 0, "after the final record"),
    ("missing input exits 1", [MISSING], 1, "expected 2"),
    ("file not found exits 0", [NOT_FOUND], 0, "expected 1"),
    ("done exits 1", transcribe_run(line(TRANSCRIBING), SEG1, SEG2), 1,
     "expected 0"),
    ("killed after a segment", [line(PREPARING), line(TRANSCRIBING), SEG1],
     None, "no final record"),
    ("starts with transcribing", [line(TRANSCRIBING), SEG1, SEG2, line(DONE)],
     0, "a run starts with"),
    ("segment before transcribing", [line(PREPARING), SEG1, SEG2,
                                     line(TRANSCRIBING), line(DONE)], 0,
     "before the transcribing record"),
    ("done before transcribing", [line(PREPARING), line(DONE)], 0,
     "before the transcribing record"),
    ("segment after done", transcribe_run(line(TRANSCRIBING), SEG1, SEG2) + [SEG2],
     0, "after the final record"),
    ("download without opening", transcribe_run(EN_POLLED, line(TRANSCRIBING),
                                                SEG1, SEG2), 0,
     "the first download record"),
    ("two opening records", transcribe_run(EN_OPENING, EN_OPENING,
                                           line(TRANSCRIBING), SEG1, SEG2), 0,
     "the first download record"),
    ("two late progress records", transcribe_run(EN_OPENING, line(TRANSCRIBING),
                                                 EN_POLLED, EN_FULL, SEG1, SEG2),
     0, "after the transcribing record"),
    ("late record without a download", transcribe_run(line(TRANSCRIBING),
                                                      EN_POLLED, SEG1, SEG2), 0,
     "after the transcribing record"),
    ("asset failure after transcribing", transcribe_run(line(TRANSCRIBING),
                                                        final=ASSET_FAILED), 1,
     "asset_install_failed after the transcribing record"),
    ("transcription failure before transcribing", [line(PREPARING), DECODE_FAILED],
     1, "transcription_failed after the preparing record"),
    ("transcription failure alone", [DECODE_FAILED], 1, "cannot be the first"),
    ("second preparing", [line(PREPARING), line(PREPARING), NOT_FOUND], 1,
     "before the transcribing record"),
    ("locale changes", transcribe_run(line(TRANSCRIBING), SEG1, SEG2,
                                      final=line(DONE, locale="zh-CN")), 0,
     "more than one locale"),
    ("done drops a segment", transcribe_run(line(TRANSCRIBING), SEG1, SEG2,
                                            final=line(DONE, text="hello world",
                                                       segments=DONE["segments"][:1])),
     0, "differ from the segment records"),
    ("done duration not rounded", [line(PREPARING),
                                   line(TRANSCRIBING, duration=65.4321),
                                   line(DONE, duration=65.4321, text="",
                                        segments=[])], 0, "rounded to 2 places"),
    ("done duration rounded down", [line(PREPARING),
                                    line(TRANSCRIBING, duration=7.996),
                                    line(DONE, duration=7.99, text="",
                                         segments=[])], 0, "rounded to 2 places"),
    ("segment progress off", transcribe_run(line(TRANSCRIBING),
                                            line(SEGMENT, progress=0.5), SEG2),
     0, "expected about 0.250"),
    ("segment progress not capped", transcribe_run(
        line(TRANSCRIBING),
        line(SEGMENT, end=119.9, progress=0.98), final=line(
            DONE, text="hello world",
            segments=[{"start": 0.5, "end": 119.9, "text": "hello world"}])),
     0, "expected about 0.990"),
    ("progress without a duration", [line(PREPARING),
                                     line(TRANSCRIBING, duration=0.0),
                                     line(SEGMENT, progress=0.25)], None,
     "expected about 0.000"),
]


def main(argv):
    validators = validate_lines.load_validators(argv[1])
    failures = []

    def expect(name, data, fragment, run=False, exit_status=None):
        problems = validate_lines.check_output(data, validators, run=run,
                                               exit_status=exit_status)
        if fragment is None and problems:
            failures.append(f"{name}: expected valid, got {problems}")
        elif fragment is not None and not any(fragment in p for p in problems):
            failures.append(f"{name}: expected a problem with {fragment!r}, "
                            f"got {problems}")

    for text in GOOD_LINES:
        expect(f"good line {text}", (text + "\n").encode(), None)
    for text, fragment in BAD_LINES:
        expect(f"bad line {text}", (text + "\n").encode(), fragment)
    for name, data, fragment in STREAMS:
        expect(f"stream '{name}' {data!r}", data, fragment)
    for name, lines, status, fragment in RUNS:
        data = "".join(text + "\n" for text in lines).encode()
        expect(f"run '{name}' (exit {status}) {lines}", data, fragment,
               run=True, exit_status=status)

    for failure in failures:
        print(failure)
    total = len(GOOD_LINES) + len(BAD_LINES) + len(STREAMS) + len(RUNS)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
