#!/usr/bin/env python3
"""Resumable uploads (tus 1.0) against the form upload of the same bytes on quillSparrow Server, and against
@tus/server (Node, its file store) receiving the same resumable uploads from the same client, in one run.

Cases, each of the same 1 GiB: "1 GiB": one upload of 1 GiB in 16 PATCHes of 64 MiB (ours and the peer) or one
multipart POST (ours); "16 x 64 MiB": 16 uploads one after another, each one PATCH of 64 MiB after its creation,
or one POST each. The client is the same for all of them: a request head written by Python and the body sent from 64 MiB
files prepared beforehand with sendfile(2), one keep-alive connection per upload; each connection to ours comes
from its own 127.x.y.z address, as the upload rate limiter admits 3 uploads a minute per address. Rounds interleave the three cases' order; before each
case the page cache is written back (sync) and the run pauses 2 s. Figures: rate from the case's wall time, and
server CPU seconds per GiB (utime + stime of the server's process, all threads, from /proc/<pid>/stat). Medians
over the rounds.

Usage: bench/tus_upload.py [--server build/quillsparrow-server] [--rounds 3] [--json out.json]
Installs bench/tus's npm packages (npm ci) when they are missing. Prints a Markdown section for bench/RESULTS.md.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import cpu_split, free_port, log, wait_for, port_open

CHUNK = 64 << 20
CHUNKS = 16
GIB = 1 << 30


class PeerServer:
    def __init__(self, workdir, port):
        tus_dir = os.path.join(benchlib.HERE, "tus")
        if not os.path.isdir(os.path.join(tus_dir, "node_modules", "@tus", "server")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=tus_dir, check=True)
        self.dir = os.path.join(workdir, "files")
        os.makedirs(self.dir, exist_ok=True)
        self.port = port
        self.out = open(os.path.join(workdir, "peer.out"), "wb")
        self.proc = subprocess.Popen(["node", os.path.join(tus_dir, "server.mjs"), str(port), self.dir],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_for(lambda: port_open(port), "@tus/server")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.out.close()


class Client:
    """One HTTP/1.1 client for every server: the request head from Python, the body from the file by sendfile(2),
    so the bytes cost the client no copy and no process start; one connection per upload, reused by its
    PATCHes. Each connection to ours comes from an address of its own."""

    def __init__(self):
        self.address = 0

    def connect(self, port):
        self.address += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((f"127.0.{10 + self.address // 250}.{1 + self.address % 250}", 0))
        sock.connect(("127.0.0.1", port))
        return sock

    @staticmethod
    def exchange(sock, head, body_parts=()):
        """Sends the head and the body parts (bytes, or (path) for a whole file); returns status and fields."""
        sock.sendall(head.encode())
        for part in body_parts:
            if isinstance(part, bytes):
                sock.sendall(part)
            else:
                with open(part, "rb") as f:
                    sock.sendfile(f)
        data = b""
        while b"\r\n\r\n" not in data:
            more = sock.recv(65536)
            if not more:
                raise RuntimeError("connection closed before the answer")
            data += more
        head_text, rest = data.split(b"\r\n\r\n", 1)
        lines = head_text.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(fields.get("content-length", "0"))
        while len(rest) < length:
            rest += sock.recv(65536)
        return int(lines[0].split()[1]), fields

    def create(self, sock, path, length, token):
        metadata = "token " + base64.b64encode(token.encode()).decode() + ",filename YS5iaW4="
        status, fields = self.exchange(sock, f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                                             f"Upload-Length: {length}\r\nUpload-Metadata: {metadata}\r\n"
                                             "Content-Length: 0\r\n\r\n")
        if status != 201:
            raise RuntimeError(f"creation answered {status}")
        location = fields["location"]
        return "/" + location.split("/", 3)[3] if location.startswith("http") else location

    def patch(self, sock, url, offset, path):
        status, _ = self.exchange(sock, f"PATCH {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                                        "Content-Type: application/offset+octet-stream\r\n"
                                        f"Upload-Offset: {offset}\r\nContent-Length: {os.path.getsize(path)}\r\n"
                                        "\r\n", [path])
        if status != 204:
            raise RuntimeError(f"PATCH at {offset} answered {status}")

    def post(self, sock, token, path):
        boundary = "bench-boundary-7d3f"
        before = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n{token}\r\n"
                  f"--{boundary}\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"a.bin\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n").encode()
        after = f"\r\n--{boundary}--\r\n".encode()
        length = len(before) + os.path.getsize(path) + len(after)
        status, _ = self.exchange(sock, f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                                        f"Content-Length: {length}\r\n\r\n", [before, path, after])
        if status != 200:
            raise RuntimeError(f"form upload answered {status}")


def resumable_case(client, port, path, chunks, one_upload, tag):
    uploads = [(f"{tag}", chunks)] if one_upload else [(f"{tag}-{i}", [c]) for i, c in enumerate(chunks)]
    for token, parts in uploads:
        with client.connect(port) as sock:
            url = client.create(sock, path, CHUNK * len(parts), token)
            for i, part in enumerate(parts):
                client.patch(sock, url, i * CHUNK, part)


def multipart_case(client, port, chunks, whole, one_upload, tag):
    uploads = [(tag, whole)] if one_upload else [(f"{tag}-{i}", c) for i, c in enumerate(chunks)]
    for token, part in uploads:
        with client.connect(port) as sock:
            client.post(sock, token, part)


def empty_dir(path, keep=lambda name: False):
    for name in os.listdir(path):
        if not keep(name):
            full = os.path.join(path, name)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)


def measure(pid, run):
    subprocess.run(["sync"], check=True)
    time.sleep(2)
    (user0, sys0), t0 = cpu_split([pid]), time.monotonic()
    run()
    user1, sys1 = cpu_split([pid])
    return time.monotonic() - t0, user1 - user0, sys1 - sys0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(benchlib.REPO, "build", "quillsparrow-server"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="tus-bench-")
    chunks = []
    for i in range(CHUNKS):
        path = os.path.join(scratch, f"chunk{i}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(CHUNK))
        chunks.append(path)
    whole = os.path.join(scratch, "whole.bin")
    with open(whole, "wb") as out:
        for path in chunks:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)

    ours = benchlib.QsServer(args.server, os.path.join(scratch, "qs"), free_port())
    peer = PeerServer(os.path.join(scratch, "peer"), free_port())
    client = Client()
    ours_uploads = os.path.join(scratch, "qs", "uploads")
    cases = {
        "ours tus": lambda one, tag: resumable_case(client, ours.port, "/upload/tus", chunks, one, tag),
        "ours multipart": lambda one, tag: multipart_case(client, ours.port, chunks, whole, one, tag),
        "@tus/server": lambda one, tag: resumable_case(client, peer.port, "/files", chunks, one, tag),
    }
    pids = {"ours tus": ours.pid, "ours multipart": ours.pid, "@tus/server": peer.pid}
    results = {"load_before": os.getloadavg(), "rounds": args.rounds, "figures": {}}
    try:
        for r in range(args.rounds):
            names = list(cases)
            order = names[r % 3:] + names[:r % 3]
            for shape, one in (("1 GiB", True), ("16 x 64 MiB", False)):
                for name in order:
                    tag = f"bench-{r}-{shape[:2].strip()}-{name.replace(' ', '').replace('/', '').replace('@', '')}"
                    wall, user, system = measure(pids[name], lambda: cases[name](one, tag))
                    cpu = user + system
                    results["figures"].setdefault(f"{shape}|{name}", []).append(
                        {"wall": wall, "cpu": cpu, "user": user, "sys": system})
                    log(f"round {r + 1} {shape} {name}: {GIB / wall / 2**20:.0f} MiB/s, {cpu:.2f} CPU s/GiB "
                        f"(user {user:.2f}, sys {system:.2f})")
                    empty_dir(ours_uploads, keep=lambda n: n.startswith("resumable_"))
                    empty_dir(peer.dir)
        results["load_after"] = os.getloadavg()
        trouble = benchlib.trouble_lines(os.path.join(scratch, "qs", "server.out"))
        results["ours_trouble_lines"] = trouble
    finally:
        ours.stop()
        peer.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)

    print(f"Commit {benchlib.git_head()}, {args.rounds} rounds, load average before "
          f"{results['load_before'][0]:.2f}, after {results['load_after'][0]:.2f}.\n")
    print("| shape | server | rate MiB/s (median) | server CPU s/GiB (median) |")
    print("|---|---|---:|---:|")
    for key, runs in results["figures"].items():
        shape, name = key.split("|")
        rate = statistics.median(GIB / x["wall"] / 2**20 for x in runs)
        cpu = statistics.median(x["cpu"] for x in runs)
        print(f"| {shape} | {name} | {rate:.0f} | {cpu:.2f} |")
    for line in results.get("ours_trouble_lines", []):
        print("trouble:", line, file=sys.stderr)


if __name__ == "__main__":
    main()
