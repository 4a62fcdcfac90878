#!/usr/bin/python3
"""A stand-in for orvo-speech-transcriber that plays a scripted run.

The plan is the JSON file named by the environment variable
ORVO_FAKE_TOOL_PLAN:
  {"argvFile": PATH,             written first: {"pid": ..., "argv": [...]}
   "steps": [{"line": RECORD}    one record, written as the tool writes it:
                                 one line, one write, no buffer
             {"waitFor": FIFO}   blocks until someone opens FIFO for writing
            ],
   "exit": STATUS,               default 0
   "killSelf": true}             end by SIGKILL instead of exiting
"""

import json
import os
import signal
import sys


def record_line(record):
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("/", "\\/") + "\n").encode("utf-8")


def main():
    with open(os.environ["ORVO_FAKE_TOOL_PLAN"], encoding="utf-8") as f:
        plan = json.load(f)
    with open(plan["argvFile"], "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "argv": sys.argv[1:]}, f)
    for step in plan["steps"]:
        if "line" in step:
            os.write(1, record_line(step["line"]))
        elif "waitFor" in step:
            with open(step["waitFor"], "rb") as fifo:
                fifo.read()
    if plan.get("killSelf"):
        os.kill(os.getpid(), signal.SIGKILL)
    return plan.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
