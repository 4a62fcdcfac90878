#!/usr/bin/python3
"""A loopback HTTP(S) server that hosts models for the download tests.

Usage: model_server.py --root DIR --log FILE [--cert PEM --key PEM]

Listens on 127.0.0.1 with ports chosen by the system and prints one line,
"http=PORT https=PORT" (https=0 without a certificate), then serves until it
is killed or its parent process ends. Every request is appended to the log file as one line:
"<path> range=<Range header or ->".

The first path component picks a behaviour for the file named by the rest,
relative to --root:
  /files/F            the file, honouring "Range: bytes=N-" (206, or 416
                      with "Content-Range: bytes */SIZE" past its end)
  /slow/RATE/F        like /files/F, sent at about RATE bytes a second
  /norange/F          the whole file with status 200, whatever the range
  /stall/F            headers and half the body, then nothing
  /stallhead/F        nothing at all (the request is read)
  /cut/F              the whole length announced, half the body sent, then
                      the connection closed
  /extra/F            the file and 4096 more bytes, all announced
  /nolength/F         the file and 4096 more bytes, no length announced,
                      closed at the end
  /html/F             an HTML error page with status 200
  /status/CODE/F      an empty response with that status
  /redirect/CODE?to=URL  a redirect to URL
  /loop               a redirect to itself
"""
import argparse
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 300
CHUNK = 64 * 1024
EXTRA = b"\x00junk" * 1024
HTML = (b"<!DOCTYPE html><html><head><title>Error</title></head>"
        b"<body><h1>Service unavailable</h1></body></html>\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "ModelServer/1"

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

    def send_body(self, code, body, headers=(), length=True, rate=0):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.write_paced(body, rate)

    def write_paced(self, body, rate):
        """Writes `body`, at about `rate` bytes a second when rate > 0."""
        if rate <= 0:
            self.wfile.write(body)
            self.wfile.flush()
            return
        for offset in range(0, len(body), CHUNK):
            piece = body[offset:offset + CHUNK]
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(len(piece) / rate)

    def stall(self):
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            time.sleep(0.05)

    def do_GET(self):
        self.record()
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.lstrip("/").split("/", 1)
        mode = parts[0]
        rest = parts[1] if len(parts) > 1 else ""

        if mode == "loop":
            self.send_body(302, b"", [("Location", self.path)])
            return
        if mode == "redirect":
            target = urllib.parse.parse_qs(parsed.query).get("to", [""])[0]
            self.send_body(int(rest or "302"), b"", [("Location", target)])
            return
        if mode == "status":
            code, _, rest = rest.partition("/")
            self.send_body(int(code), b"")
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
            self.send_body(404, b"not found\n")
            return

        if mode in ("files", "slow"):
            self.serve_range(data, rate)
        elif mode == "norange":
            self.send_body(200, data)
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.stall()
        elif mode == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif mode == "extra":
            self.send_body(200, data + EXTRA)
        elif mode == "nolength":
            self.send_body(200, data + EXTRA, length=False)
            self.close_connection = True
        elif mode == "html":
            self.send_body(200, HTML, [("Content-Type", "text/html")])
        else:
            self.send_body(404, b"unknown mode\n")

    def serve_range(self, data, rate=0):
        header = self.headers.get("Range")
        if not header or not header.startswith("bytes="):
            self.send_body(200, data, rate=rate)
            return
        first, _, last = header[len("bytes="):].partition("-")
        start = int(first)
        end = int(last) if last else len(data) - 1
        if start >= len(data):
            self.send_body(416, b"",
                           [("Content-Range", "bytes */%d" % len(data))])
            return
        end = min(end, len(data) - 1)
        self.send_body(206, data[start:end + 1],
                       [("Content-Range",
                         "bytes %d-%d/%d" % (start, end, len(data)))],
                       rate=rate)


def make_server(args, context=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.log_lock = LOG_LOCK
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


LOG_LOCK = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    servers = [make_server(args)]
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        servers.append(make_server(args, context))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    https_port = servers[1].server_address[1] if len(servers) > 1 else 0
    sys.stdout.write("http=%d https=%d\n" % (servers[0].server_address[1],
                                             https_port))
    sys.stdout.flush()
    # Ends with the test that started it, however that ends.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
