#!/usr/bin/env python3
"""Server memory with many clients that hold connections and send nothing: stalled uploads (a multipart POST to
/upload that declares 1 GiB and then sends no body byte), uploads stalled in their body (the same POST, its
multipart part head and 1 MiB of payload, then silence) and idle keep-alive connections (one GET /version
answered, then silence).

Every connection comes from its own 127.x.y.z source address, so the per-address cap of the connection guard and
the upload rate limiter admit all of them on every build; QS_TRUSTED_PROXIES=none keeps loopback peers counted
by the guard like any others. QS_TRANSFER_IDLE_TIMEOUT is raised for the run, so the measurement is not cut
short by it (builds without the setting ignore it). The figure is the server's VmRSS once every connection has
reached its state, after a short settling pause; VmHWM is given beside it. An upload stalled in its body has
reached its state once the server has taken all of its bytes: its client's send queue is empty.

Usage: bench/idle_memory.py [--server build-bench/quillsparrow-server] [--uploads 2000] [--idle 10000]
                            [--body-kib 1024] [--only uploads,body,h2,idle] [--https]

h2: the uploads stalled in their body over HTTP/2 (TLS, one connection each), from bench/h2_stall.cpp, which is
compiled on first use (g++, libnghttp2-dev, libssl-dev).
Prints a Markdown table for bench/RESULTS.md; raw figures go to --json.
"""
import argparse
import fcntl
import json
import os
import random
import resource
import selectors
import socket
import ssl
import struct
import subprocess
import tempfile
import time

import benchlib as b

UPLOAD_HEAD = ("POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=stall\r\n"
               "Content-Length: 1073741824\r\n\r\n").encode()
PART_HEAD = b'--stall\r\nContent-Disposition: form-data; name="myFile"; filename="stall.bin"\r\n\r\n'
VERSION_REQUEST = b"GET /version HTTP/1.1\r\nHost: bench\r\n\r\n"
SIOCOUTQ = 0x5411


def source(block, i):
    return f"127.{block}.{i // 250}.{i % 250 + 1}"


def connect_all(port, n, block):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.bind((source(block, i), 0))
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


def read_answers(socks, until, timeout=60):
    """Reads every socket until its data holds `until`; the sockets stay open."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    pending = len(socks)
    end = time.time() + timeout
    while pending and time.time() < end:
        for key, _ in sel.select(1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                raise RuntimeError("server closed a connection early")
            got[s] += data
            if until in got[s]:
                sel.unregister(s)
                pending -= 1
    if pending:
        raise RuntimeError(f"{pending} connections got no answer")


def listen_port():
    """A free port below the ephemeral range: thousands of client sockets bound to 127.x.y.z take ephemeral ports
    that a wildcard bind of the server would collide with."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for _ in range(100):
        port = random.randrange(10000, low)
        with socket.socket(socket.AF_INET6) as probe:
            try:
                probe.bind(("::", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def settle_rss(pid, pause=3):
    time.sleep(pause)
    return b.status_kib(pid, "VmRSS"), b.status_kib(pid, "VmHWM")


def held_figures(qs, r, socks=()):
    """What the server holds once it has settled with every client in place, then the clients leave."""
    r["rss_kib"], r["hwm_kib"] = settle_rss(qs.pid)
    r["trouble"] = b.trouble_lines(qs.out.name)
    for s in socks:
        s.close()


def stalled_uploads(server, scratch, n, port):
    qs = b.QsServer(server, os.path.join(scratch, "uploads"), port)
    r = {}
    try:
        r["start_kib"], _ = settle_rss(qs.pid, 1)
        socks = connect_all(port, n, 1)
        for s in socks:
            s.sendall(UPLOAD_HEAD)
        b.wait_for(lambda: open(qs.out.name, errors="replace").read().count("New request from") >= n,
                   "every upload to be under way", timeout=60)
        held_figures(qs, r, socks)
    finally:
        qs.stop()
    return r


def send_queue(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]


def build_h2_stall(out_dir):
    binary = os.path.join(out_dir, "h2_stall")
    source = os.path.join(b.HERE, "h2_stall.cpp")
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", os.path.join(b.REPO, "tests"), "-o", binary, source,
                    "-lnghttp2", "-lssl", "-lcrypto"], check=True)
    return binary


def h2_stalled_uploads(server, scratch, n, port, body_kib):
    """The same over HTTP/2: one connection per upload (bench/h2_stall.cpp), each upload naming its own client in
    X-Forwarded-For (loopback is a trusted proxy here, so the connection guard does not cap it)."""
    tool = build_h2_stall(scratch)
    workdir = os.path.join(scratch, "h2")
    os.environ.pop("QS_TRUSTED_PROXIES", None)
    qs = TlsQs(server, workdir, port)
    r = {}
    try:
        r["start_kib"], _ = settle_rss(qs.pid, 1)
        client = subprocess.Popen([tool, str(port), str(n), str(body_kib * 1024)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            if client.stdout.readline().strip() != "sent":
                raise RuntimeError("the HTTP/2 client did not send every body")
            uploads = os.path.join(workdir, "uploads")
            b.wait_for(lambda: files_size(uploads) >= n * body_kib * 1024, "every payload to be on file", timeout=120)
            held_figures(qs, r)
        finally:
            client.stdin.close()
            client.wait(30)
    finally:
        qs.stop()
        os.environ["QS_TRUSTED_PROXIES"] = "none"
    return r


def files_size(directory):
    total = 0
    for name in os.listdir(directory):
        try:
            total += os.stat(os.path.join(directory, name)).st_size
        except FileNotFoundError:
            pass
    return total


def body_stalled_uploads(server, scratch, n, port, body_kib, https):
    """Each upload sends its head, its part head and body_kib KiB of payload, then nothing. Over TLS the client's
    send queue says nothing about what the server decrypted, so the files' sizes are waited for instead (the
    server writes what it holds once the sender has stood still for a moment)."""
    workdir = os.path.join(scratch, "body")
    qs = TlsQs(server, workdir, port) if https else b.QsServer(server, workdir, port)
    r = {}
    payload = random.randbytes(body_kib * 1024)
    try:
        r["start_kib"], _ = settle_rss(qs.pid, 1)
        socks = connect_all(port, n, 3)
        if https:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            socks = [context.wrap_socket(s, server_hostname="localhost") for s in socks]
        for s in socks:
            s.sendall(UPLOAD_HEAD + PART_HEAD + payload)
        uploads = os.path.join(workdir, "uploads")
        if not https:
            b.wait_for(lambda: all(send_queue(s) == 0 for s in socks), "every body to be taken", timeout=120)
        b.wait_for(lambda: files_size(uploads) >= n * len(payload), "every payload to be on file", timeout=120)
        held_figures(qs, r, socks)
    finally:
        qs.stop()
    return r


class TlsQs:
    """Our server with HTTPS on the port, from a self-signed P-256 pair for localhost in its working directory
    (cert.pem and key.pem are found there), and its plain fallback on another port."""

    def __init__(self, binary, workdir, port):
        os.makedirs(workdir, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(workdir, "key.pem"), "-out", os.path.join(workdir, "cert.pem"),
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        env = dict(os.environ, HTTPS_PORT=str(port), HTTP_PORT=str(b.free_port()))
        env.pop("DOMAIN", None)
        env.pop("PORT", None)
        self.out = open(os.path.join(workdir, "server.out"), "wb")
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=workdir, env=env, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        b.wait_for(lambda: self.proc.poll() is not None or b.port_open(port), "our server's HTTPS port")
        if self.proc.poll() is not None:
            raise RuntimeError("our server did not start")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        b.QsServer.stop(self)


def idle_connections(server, scratch, n, port):
    qs = b.QsServer(server, os.path.join(scratch, "idle"), port)
    r = {}
    try:
        r["start_kib"], _ = settle_rss(qs.pid, 1)
        socks = connect_all(port, n, 2)
        for s in socks:
            s.sendall(VERSION_REQUEST)
        read_answers(socks, b'"version":"3.1.0"}\n')
        held_figures(qs, r, socks)
    finally:
        qs.stop()
    return r


def measure(server, uploads, idle, body_kib, only, https):
    """Each figure from a server of its own, so none inherits another's heap."""
    os.environ.update(QS_TRANSFER_IDLE_TIMEOUT="600", QS_TRUSTED_PROXIES="none")
    r = {}
    with tempfile.TemporaryDirectory(prefix="qs-idle-") as scratch:
        port = listen_port()
        if "uploads" in only:
            r["uploads"] = stalled_uploads(server, scratch, uploads, port)
        if "body" in only:
            r["body"] = body_stalled_uploads(server, scratch, uploads, port, body_kib, https)
        if "h2" in only:
            r["h2"] = h2_stalled_uploads(server, scratch, uploads, port, body_kib)
        if "idle" in only:
            r["idle"] = idle_connections(server, scratch, idle, port)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build-bench", "quillsparrow-server"))
    ap.add_argument("--uploads", type=int, default=2000)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--body-kib", type=int, default=1024)
    ap.add_argument("--only", default="uploads,body,idle")
    ap.add_argument("--https", action="store_true", help="the uploads stalled in their body over TLS (HTTP/1.1)")
    ap.add_argument("--json")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(args.uploads, args.idle) + 100
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, need), hard))
    r = measure(args.server, args.uploads, args.idle, args.body_kib, args.only.split(","), args.https)
    for part in r.values():
        if part["trouble"]:
            b.log(f"{len(part['trouble'])} trouble lines, first: {part['trouble'][0]}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(r, f, indent=1)
    mib = lambda kib: f"{kib / 1024:.1f}"
    print("| figure | at start: VmRSS MiB | then: VmRSS MiB | VmHWM MiB |")
    print("|---|---|---|---|")
    body = f"{args.uploads} uploads stalled after {args.body_kib} KiB of body" + (" (TLS)" if args.https else "")
    h2 = f"{args.uploads} uploads stalled after {args.body_kib} KiB of body (HTTP/2)"
    for key, label in (("uploads", f"{args.uploads} stalled uploads"), ("body", body), ("h2", h2),
                       ("idle", f"{args.idle} idle keep-alive connections")):
        if key not in r:
            continue
        p = r[key]
        print(f"| {label} | {mib(p['start_kib'])} | {mib(p['rss_kib'])} | {mib(p['hwm_kib'])} |")


if __name__ == "__main__":
    main()
