#!/usr/bin/env python3
"""A small HTTPS update host for the update tests, on 127.0.0.1 only.

Serves the files below --root by path. Extra routes:
  /slow/<path>?delay=S    waits S seconds (default 3) before serving <path>
  /redirect/<n>/<path>    redirects n times (302) before serving <path>
  /status/<code>          answers with that status and a short body
Writes the chosen port as "PORT <n>" on its first output line, and one JSON line per request (path and
headers) to --log. Stops when its standard input ends (the test closed it or died) or after --lifetime
seconds, whichever comes first.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    stopping = threading.Event()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep the test output clean
            pass

        def record(self):
            entry = {"path": self.path, "headers": {k: v for k, v in self.headers.items()}}
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

        def answer(self, code, body, extra=()):
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def serve_path(self, path):
            rel = path.lstrip("/")
            full = os.path.realpath(os.path.join(args.root, rel))
            root = os.path.realpath(args.root)
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                self.answer(404, b"404 page not found\n")
                return
            with open(full, "rb") as f:
                self.answer(200, f.read())

        def do_GET(self):
            self.record()
            url = urllib.parse.urlsplit(self.path)
            parts = url.path.split("/")
            if url.path.startswith("/slow/"):
                delay = float(urllib.parse.parse_qs(url.query).get("delay", ["3"])[0])
                if stopping.wait(delay):
                    return
                self.serve_path(url.path[len("/slow"):])
            elif url.path.startswith("/redirect/") and len(parts) > 3:
                n = int(parts[2])
                rest = "/" + "/".join(parts[3:])
                target = rest if n <= 0 else "/redirect/%d%s" % (n - 1, rest)
                self.answer(302, b"", [("Location", target)])
            elif url.path.startswith("/status/"):
                code = int(parts[2])
                self.answer(code, ("status %d\n" % code).encode())
            else:
                self.serve_path(url.path)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that give up early (time-out tests, refused certificates) are expected

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop_when_stdin_ends():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            stopping.set()

    def stop_after_lifetime():
        stopping.wait(args.lifetime)
        stopping.set()

    def shut_down():
        stopping.wait()
        server.shutdown()

    for target in (stop_when_stdin_ends, stop_after_lifetime, shut_down):
        threading.Thread(target=target, daemon=True).start()

    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
