#!/usr/bin/python3
"""A loopback HTTP server that hosts models for the end-to-end tests.

Usage: model_server.py --root DIR --log FILE

Listens on 127.0.0.1 on a port chosen by the system, prints one line,
"port=PORT", then serves until it is killed. Every request is appended to
the log file as one line, "<path> range=<Range header or ->", before it is
answered.

The first path component picks a behaviour for the file named by the rest,
relative to --root:
  /files/F             the file, honouring "Range: bytes=N-" (206, or 416
                       with "Content-Range: bytes */SIZE" past its end)
  /slow/RATE/F         like /files/F, sent at about RATE bytes a second
  /stall/F             headers and the first half of the body, then nothing
  /stallhead/F         nothing at all (the request is read)
  /status/CODE/F       an empty response with that status
"""
import argparse
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 300
CHUNK = 64 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "E2EModelServer/1"

    def log_message(self, *args):
        pass

    def record(self):
        line = "%s range=%s\n" % (self.path, self.headers.get("Range", "-"))
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(line)

    def read_file(self, rel):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, urllib.parse.unquote(rel)))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def stall(self):
        time.sleep(STALL_SECONDS)

    def write_paced(self, body, rate):
        for offset in range(0, len(body), CHUNK):
            piece = body[offset:offset + CHUNK]
            self.wfile.write(piece)
            self.wfile.flush()
            if rate > 0:
                time.sleep(len(piece) / rate)

    def answer(self, code, body, headers=(), rate=0):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.write_paced(body, rate)

    def serve_range(self, data, rate):
        header = self.headers.get("Range")
        if not header or not header.startswith("bytes="):
            self.answer(200, data, rate=rate)
            return
        first, _, last = header[len("bytes="):].partition("-")
        start = int(first)
        end = int(last) if last else len(data) - 1
        if start >= len(data):
            self.answer(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            return
        end = min(end, len(data) - 1)
        self.answer(206, data[start:end + 1],
                    [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))],
                    rate=rate)

    def do_GET(self):
        self.record()
        parts = urllib.parse.urlsplit(self.path).path.lstrip("/").split("/", 1)
        mode = parts[0]
        rest = parts[1] if len(parts) > 1 else ""

        if mode == "status":
            code, _, _ = rest.partition("/")
            self.answer(int(code), b"")
            return
        if mode == "stallhead":
            self.stall()
            return
        rate = 0
        if mode == "slow":
            value, _, rest = rest.partition("/")
            rate = int(value)

        data = self.read_file(rest)
        if data is None:
            self.answer(404, b"not found\n")
        elif mode in ("files", "slow"):
            self.serve_range(data, rate)
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.stall()
        else:
            self.answer(404, b"unknown mode\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("port=%d\n" % server.server_address[1])
    sys.stdout.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
