#!/usr/bin/env python3
"""Two builds of quillSparrow Server side by side, to show that a change costs nothing: the /version rate
(plain HTTP with the load generator, and HTTPS with wrk) and transfers (1 GiB up and down, 16 × 64 MiB up and
down at once), plain and over TLS.

Both builds run at once in the manual certificate mode (HTTPS and its plain fallback port) with the same
self-signed P-256 pair; every round measures both, and which one goes first alternates by round, so background
load hits both alike. Prints a Markdown table of medians for bench/RESULTS.md.

Usage: bench/compare_builds.py --before OLD/quillsparrow-server --after NEW/quillsparrow-server [--rounds 4]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "https"))
import benchlib as b  # noqa: E402
import run as https  # noqa: E402
import version_rate  # noqa: E402

MIB = 1 << 20


def curl_all(server, cert, argsets, protocol):
    """Runs the curls at once; wall seconds and the server's CPU seconds."""
    cpu0, t0 = b.cpu_seconds(server.pids()), time.monotonic()
    # The protocol named on both sides: a build that offers h2 would otherwise be measured over another one.
    procs = [subprocess.Popen(["curl", "-sS", "--fail", protocol, "--max-time", "600", "--cacert", cert,
                               "-o", "/dev/null"] + a,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for a in argsets]
    for p in procs:
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f"{server.name}: curl failed: {err}")
    return time.monotonic() - t0, b.cpu_seconds(server.pids()) - cpu0


def transfer_round(server, cert, scheme, payload, count, size_mib, sources, serial, settle, protocol="--http1.1"):
    """count uploads of payload at once, then their downloads at once; MiB/s and CPU s per GiB of each."""
    port = server.port if scheme == "https" else server.http_port
    tokens = [f"bench-{next(serial)}" for _ in range(count)]
    uploads = [["-F", f"token={t}", "-F", f"myFile=@{payload}", "--interface", next(sources),
                f"{scheme}://127.0.0.1:{port}/upload"] for t in tokens]
    downloads = [["--interface", next(sources), f"{scheme}://127.0.0.1:{port}/download?token={t}"] for t in tokens]
    gib = count * size_mib / 1024
    out = {}
    for kind, argsets in (("up", uploads), ("down", downloads)):
        os.sync()
        time.sleep(settle)
        wall, cpu = curl_all(server, cert, argsets, protocol)
        out[kind] = (count * size_mib / wall, cpu / gib)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--concurrent", type=int, default=16)
    ap.add_argument("--concurrent-mib", type=int, default=64)
    ap.add_argument("--seconds", type=int, default=6)
    ap.add_argument("--settle-seconds", type=float, default=3)
    ap.add_argument("--only", choices=["version", "transfers"], default=None, help="one half of the figures")
    ap.add_argument("--https-protocol", choices=["h1", "h2"], default="h1",
                    help="the HTTP version of the transfers over TLS (plain ones are HTTP/1.1)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="a setting given to both builds, e.g. QS_TRUSTED_PROXIES=none (a build that lacks it ignores it)")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qs-bench-ab-")
    cert, key, shim = https.pair_and_shim(work)
    loadgen = b.build_loadgen(work)
    big, small = os.path.join(work, "big.bin"), os.path.join(work, "small.bin")
    for path, mib in ((big, a.size_mib), (small, a.concurrent_mib)):
        with open(path, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(MIB))

    servers = {}
    for name, binary in (("before", a.before), ("after", a.after)):
        d = os.path.join(work, name)
        os.makedirs(d)
        servers[name] = https.Ours(os.path.abspath(binary), d, cert, key, dict(e.split("=", 1) for e in a.env))
        servers[name].name = name
    serial = iter(range(1, 1 << 30))
    sources = iter(f"127.{40 + (n // 60000)}.{(n // 250) % 240}.{n % 250 + 1}" for n in range(1 << 20))
    lg = SimpleNamespace(threads=2, duration=a.seconds, warmup=1)
    figures = {}

    def add(label, name, value):
        figures.setdefault(label, {"before": [], "after": []})[name].append(value)

    try:
        base = 100
        for r in range(a.rounds):
            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
            for name in order:
                s = servers[name]
                base += 1
                for conns in (64, 1024) if a.only != "transfers" else ():
                    res = version_rate.run_loadgen(loadgen, s.http_port, conns, lg, f"127.{base}.{conns // 64}.1",
                                                   s.pids())
                    add(f"plain /version, {conns} connections: req/s", name, res["rps"])
                    add(f"plain /version, {conns} connections: CPU µs/req", name, res["cpu_us_per_req"])
                if a.only != "transfers":
                    rate, errors, cpu = https.version_rate(s, shim, 4, 10, a.seconds)
                    add("HTTPS /version, 40 connections: req/s", name, rate)
                    add("HTTPS /version, 40 connections: CPU µs/req", name, cpu / max(rate * a.seconds, 1) * 1e6)
                for scheme in ("http", "https") if a.only != "version" else ():
                    h2 = scheme == "https" and a.https_protocol == "h2"
                    protocol, shown = ("--http2", "https (h2)") if h2 else ("--http1.1", scheme)
                    one = transfer_round(s, cert, scheme, big, 1, a.size_mib, sources, serial, a.settle_seconds,
                                         protocol)
                    many = transfer_round(s, cert, scheme, small, a.concurrent, a.concurrent_mib, sources, serial,
                                          a.settle_seconds, protocol)
                    for label, res in ((f"{a.size_mib} MiB", one), (f"{a.concurrent} × {a.concurrent_mib} MiB", many)):
                        for kind in ("up", "down"):
                            add(f"{shown} {label} {kind}load: MiB/s", name, res[kind][0])
                            add(f"{shown} {label} {kind}load: CPU s/GiB", name, res[kind][1])
                b.log(f"round {r + 1} {name} done")
    finally:
        for s in servers.values():
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    print("| figure | before | after | after / before | after / before, round by round |")
    print("|---|---|---|---|---|")
    for label, v in figures.items():
        before, after = med(v["before"]), med(v["after"])
        rounds = " ".join(f"{x / y if y else float('nan'):.2f}" for x, y in zip(v["after"], v["before"]))
        ratio = after / before if before else float("nan")
        print(f"| {label} | {before:,.1f} | {after:,.1f} | {ratio:.2f} | {rounds} |")
    print()
    print(f"Medians of {a.rounds} alternating rounds; /version for {a.seconds} s per figure.")


if __name__ == "__main__":
    main()
