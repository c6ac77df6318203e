#!/usr/bin/env python3
"""What one change of the JSON transfer table costs as the table grows: two builds of ours side by side.

For each table size (--sizes, default 100, 10,000 and 100,000 waiting transfers) and each build, a fresh server
starts in a scratch directory whose database.json already holds that many transfers (recorded now, so none
expires; their payload files are not there, which nothing in these phases touches). Then, on one keep-alive
HTTP/1.1 connection, one request after another:

  * --uploads small uploads (--kib KiB each, multipart POST /upload, every one naming its own client in
    X-Forwarded-For so that the per-address upload limit stays out), after a few unmeasured ones;
  * as many downloads of those transfers (GET /download, which consumes the transfer: one change each).

Reported per phase: the median time of one request as the client sees it (send to last byte) and the server's
CPU per request (the sum of its threads' run time from /proc/<pid>/task/*/schedstat, in ns, read before and
after the phase; the server's threads live as long as it does). The rounds alternate which build goes first,
so that background load meets both alike; the table gives medians over rounds and the ratio of each figure to
the same build's at the smallest size (the target: at most 1.2 at the largest). Without --before, only --after
runs, and the table lists every round's figure too.

Usage: bench/table_size.py [--before OLD_BINARY] [--after build-bench/quillsparrow-server] [--rounds 3]
       [--sizes 100,10000,100000] [--uploads 300] [--kib 1] [--json FILE]
Prints a Markdown section for bench/RESULTS.md. Needs nothing but Python 3 and the two binaries.
"""
import argparse
import datetime
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

import benchlib as b

BOUNDARY = "qsbenchtable7f3a"
WARMUP = 20


def write_database(path, count):
    """count transfers recorded now, as the server writes them (tokens ascending by their bytes)."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(path, "w") as out:
        if count == 0:
            out.write("{}")
            return
        out.write("{")
        for i in range(count):
            out.write(",\n  " if i else "\n  ")
            out.write(f'"waiting-token-{i:08d}": {{\n    "disk_filename": "transfer_{i:012x}_{i}.enc",\n'
                      f'    "upload_time": "{now}",\n    "file_size": 1024,\n    "remote_ip": "192.0.2.1"\n  }}')
        out.write("\n}")


def cpu_ns(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def upload_body(token, payload):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n{token}\r\n"
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"p.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + payload + f"\r\n--{BOUNDARY}--\r\n".encode()


class Client:
    """One keep-alive connection. A download is consumed once the client's TCP has acknowledged its last byte,
    so the socket acknowledges at once (TCP_QUICKACK, set again around every request, since the kernel drops
    it): otherwise every download would wait out the delayed ACK (40 ms) before the next request is read."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.conn.connect()
        self.n = 0

    def quickack(self):
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

    def upload(self, token, payload):
        self.n += 1
        xff = f"10.{(self.n // 62500) % 250 + 1}.{(self.n // 250) % 250}.{self.n % 250 + 1}"
        body = upload_body(token, payload)
        self.quickack()
        start = time.perf_counter()
        self.conn.request("POST", "/upload", body=body,
                          headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                                   "X-Forwarded-For": xff})
        r = self.conn.getresponse()
        data = r.read()
        elapsed = time.perf_counter() - start
        self.quickack()
        if r.status != 200:
            raise RuntimeError(f"upload {token}: {r.status} {data!r}")
        return elapsed

    def download(self, token, size):
        self.quickack()
        start = time.perf_counter()
        self.conn.request("GET", f"/download?token={token}")
        r = self.conn.getresponse()
        self.quickack()
        data = r.read()
        elapsed = time.perf_counter() - start
        self.quickack()
        if r.status != 200 or len(data) != size:
            raise RuntimeError(f"download {token}: {r.status}, {len(data)} bytes")
        return elapsed


def run_one(binary, size, args, scratch, tag):
    work = os.path.join(scratch, f"{tag}-{size}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "uploads"))
    write_database(os.path.join(work, "database.json"), size)
    server = b.QsServer(binary, work, b.free_port())
    try:
        client = Client(server.port)
        payload = os.urandom(args.kib * 1024)
        for i in range(WARMUP):
            client.upload(f"warm-{tag}-{i:05d}", payload)
        tokens = [f"bench-{tag}-{i:06d}" for i in range(args.uploads)]
        cpu0 = cpu_ns(server.pid)
        up = [client.upload(t, payload) for t in tokens]
        cpu1 = cpu_ns(server.pid)
        down = [client.download(t, len(payload)) for t in tokens]
        cpu2 = cpu_ns(server.pid)
        client.conn.close()
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    n = len(tokens)
    return {"upload_ms": statistics.median(up) * 1e3, "upload_cpu_us": (cpu1 - cpu0) / n / 1e3,
            "download_ms": statistics.median(down) * 1e3, "download_cpu_us": (cpu2 - cpu1) / n / 1e3}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--before", help="the build to compare against; without it only --after is measured")
    p.add_argument("--after", default=os.path.join(b.REPO, "build-bench", "quillsparrow-server"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--sizes", default="100,10000,100000")
    p.add_argument("--uploads", type=int, default=300)
    p.add_argument("--kib", type=int, default=1)
    p.add_argument("--json")
    args = p.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    builds = {"before": args.before, "after": args.after} if args.before else {"after": args.after}
    results = {k: {s: [] for s in sizes} for k in builds}
    loads = []
    scratch = tempfile.mkdtemp(prefix="qs-table-size-")
    try:
        for r in range(args.rounds):
            loads.append(open("/proc/loadavg").read().split()[0])
            order = list(builds) if r % 2 == 0 else list(reversed(list(builds)))
            for size in sizes:
                for name in order:
                    fig = run_one(builds[name], size, args, scratch, name)
                    results[name][size].append(fig)
                    b.log(f"round {r + 1} {name:6} {size:>7}: up {fig['upload_ms']:.2f} ms {fig['upload_cpu_us']:.0f} us"
                          f" cpu, down {fig['download_ms']:.2f} ms {fig['download_cpu_us']:.0f} us cpu")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": {k: {str(s): v for s, v in d.items()} for k, d in results.items()},
                       "loads": loads}, f, indent=1)

    def med(name, size, key):
        return statistics.median(fig[key] for fig in results[name][size])

    keys = [("upload_ms", "upload, median ms"), ("upload_cpu_us", "upload, server CPU µs"),
            ("download_ms", "download, median ms"), ("download_cpu_us", "download, server CPU µs")]
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"`bench/table_size.py --rounds {args.rounds} --sizes {args.sizes} --uploads {args.uploads} --kib {args.kib}`; "
          f"load average (1 min) at each round's start: {', '.join(loads)}; `uptime` at the end: {uptime}.\n")
    if args.before:
        print("| waiting transfers | figure | before | after | after / before | before / at " + str(sizes[0]) +
              " | after / at " + str(sizes[0]) + " |")
        print("|---|---|---|---|---|---|---|")
    else:
        print(f"| waiting transfers | figure | median | / at {sizes[0]} | rounds |")
        print("|---|---|---|---|---|")
    for size in sizes:
        for key, label in keys:
            af = med("after", size, key)
            if args.before:
                bf = med("before", size, key)
                print(f"| {size:,} | {label} | {bf:,.2f} | {af:,.2f} | {af / bf:.2f} | "
                      f"{bf / med('before', sizes[0], key):.2f} | {af / med('after', sizes[0], key):.2f} |")
            else:
                rounds = " ".join(f"{fig[key]:,.2f}" for fig in results["after"][size])
                print(f"| {size:,} | {label} | {af:,.2f} | {af / med('after', sizes[0], key):.2f} | {rounds} |")


if __name__ == "__main__":
    main()
