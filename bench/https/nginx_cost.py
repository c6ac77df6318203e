#!/usr/bin/env python3
"""HTTPS at nginx's cost: quillSparrow Server beside nginx over TLS, HTTP/1.1 and HTTP/2, in one interleaved run.

Both servers get the same self-signed P-256 pair, TLS 1.2 and 1.3; nginx 1.22 listens with `ssl http2`, so each
server speaks h1 or h2 by ALPN on one port. Every round starts a fresh pair of servers and runs every phase on
both, one after the other, and which server goes first alternates by round, so background load hits both alike.
Phases, each for h1 and h2, in this order:

  * transfers: one upload and one download of --size-mib (1 GiB), then --parallel (16) uploads and downloads of
    --parallel-mib (64 MiB) at once. h1: curl --http1.1, the 16 as separate curls, every transfer from its own
    127.x.y.z source address (curl --interface), which keeps our limit of 3 uploads a minute per address out of
    the figures. h2: curl --http2, the 16 as streams of one connection (curl --parallel), every upload to ours
    naming its own client in X-Forwarded-For (loopback is a trusted proxy of ours by default). Ours takes
    multipart POSTs to /upload and fsyncs before answering; nginx takes WebDAV PUTs and does not fsync, so
    nginx's uploads are given once more with an fsync of its files afterwards (time and CPU of the calls
    added), as a diagnostic. After our h1 uploads at once, --parallel `dd conv=fsync` writers of the same sizes
    write into our upload directory: what the disk itself needs to make such a batch durable, the reference
    where the disk is the limit. Every transfer phase starts with no dirty pages (sync) after the same pause.
    Figures: MiB/s of wall time and the server's CPU seconds per GiB (utime + stime from /proc; nginx: its
    workers). Every transfer's status and size is checked.
  * /version at --connections (64 and 1024) keep-alive connections, one request in flight on each. h1: wrk
    processes (--wrk-processes) behind the LD_PRELOAD shim bind_source.so, each from its own source address,
    as bench/https/run.py; the server's CPU is read over the whole wrk run (handshakes included). h2: one
    two-thread h2load from 127.0.0.1, the connections made in a warm-up and the CPU read over the measured
    window, as bench/http2/run.py. Both rely on ours trusting loopback as a proxy (the default), which lifts its
    cap of open connections per address. Figures: requests/s and server CPU µs per request.
  * peak RSS: VmHWM of ours (and of nginx's largest worker), reset before each phase, so per phase and, as
    their largest, over the run. A reset starts from the RSS the process holds then, which the allocator
    keeps from the round's earlier phases, so the RSS at each phase's start is given too.

Prints a Markdown table of medians with ours / nginx and each figure marked against its target (MiB/s and
/version requests/s ≥ 1.0 × nginx's, CPU per GiB ≤ 1.1 × nginx's, our peak RSS < 64 MiB); progress goes to
standard error. The servers are stopped and the scratch folder removed when the run ends, also after a failure.

Usage: bench/https/nginx_cost.py --server build/quillsparrow-server [--rounds 3]
Smoke:  bench/https/nginx_cost.py --server build/quillsparrow-server --rounds 1 --size-mib 64 --parallel-mib 8 \\
            --seconds 3 --warmup 1 --settle-seconds 0 --connections 64,256
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
sys.path.insert(0, BENCH)
import benchlib as b  # noqa: E402  (lives one folder up)
import transfers as plain_transfers  # noqa: E402  (its 16 dd conv=fsync writers)

MIB = 1 << 20


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)  # where the module is and how to load it
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# The HTTP/2 bench (its nginx, h2load run, curl --parallel line, X-Forwarded-For clients, peak RSS) and through it
# the HTTPS bench (our server over TLS, the pair and the shim, the fsync, the wrk run). Both are named run.py.
h2 = load("http2_run", os.path.join(BENCH, "http2", "run.py"))
h1 = h2._https

OURS, NGINX = "quillSparrow", "nginx"
PROTOCOLS = {"h1": "HTTP/1.1", "h2": "HTTP/2"}
# One line per transfer: status, bytes sent, bytes received, connections it opened.
WRITE_OUT = "%{http_code} %{size_upload} %{size_download} %{num_connects}\\n"


def started(cls, *args):
    """An instance of a server wrapper whose process is killed if its start fails half way (the wrappers set
    self.proc before they wait for the server)."""
    obj = cls.__new__(cls)
    try:
        obj.__init__(*args)
    except BaseException:
        proc = getattr(obj, "proc", None)
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        raise
    return obj


def stopped(server):
    if server is None:
        return
    try:
        server.stop()
    except Exception:  # noqa: BLE001  (a server that does not stop in time is killed)
        server.proc.kill()
        server.proc.wait()


class Side:
    """One server as the phases see it: the curl arguments of an upload and a download, its processes."""

    def __init__(self, name, server, sources, clients):
        self.name, self.server, self.sources, self.clients = name, server, sources, clients

    def pids(self):
        return self.server.pids()

    def url(self, path):
        return f"https://127.0.0.1:{self.server.port}{path}"

    def upload(self, proto, payload, token):
        if self.name == OURS:
            args = h2.ours_upload_args(self.server, payload, token)
        else:
            args = self.server.upload_args(payload, token)
        # h1: a connection per transfer from its own address; h2: the streams of one connection name their own
        # clients (ours only: nginx has no upload limit, and loopback is no proxy of its).
        if proto == "h1":
            return ["--interface", next(self.sources)] + args
        return (h2.client(next(self.clients)) if self.name == OURS else []) + args

    def download(self, proto, token):
        url = self.url(f"/download?token={token}") if self.name == OURS else self.server.download_url(token)
        return (["--interface", next(self.sources)] if proto == "h1" else []) + [url]

    def upload_status(self):
        return "200" if self.name == OURS else "201"

    def peak_kib(self):
        return h2.peak_kib(self.pids())

    def rss_kib(self):
        return max(b.status_kib(p, "VmRSS") for p in self.pids())


class Bench:
    def __init__(self, a, work, cert, shim):
        self.a, self.work, self.cert, self.shim = a, work, cert, shim
        self.figures = {}  # label -> {"target": ..., OURS: [per round], NGINX: [...]}
        self.rss = {}  # phase -> {OURS: [(start KiB, peak KiB) per round], NGINX: [...]}
        self.connections = {}  # "h2 16 × uploads" -> connections curl opened, per side and round
        self.dd = []  # MiB/s of the dd writers that stand for the disk, per round

    def add(self, label, target, side, value):
        self.figures.setdefault(label, {"target": target, OURS: [], NGINX: []})[side].append(value)

    def phase(self, side, label, fn):
        """Runs fn() with the side's peak RSS measured around it."""
        start = side.rss_kib()
        for p in side.pids():
            b.reset_peak_rss(p)
        out = fn()
        self.rss.setdefault(label, {OURS: [], NGINX: []})[side.name].append((start, side.peak_kib()))
        return out

    def curls(self, side, proto, kind, argsets, expect, size):
        """Runs the transfers at once: separate curls over h1, streams of one curl over h2. Returns the wall
        seconds, the server's CPU seconds and how many connections curl opened."""
        a = self.a
        base = ["curl", "-sS", "--fail", "--cacert", self.cert]
        each = ["--max-time", str(a.transfer_timeout), "-w", WRITE_OUT]
        if proto == "h1":
            commands = [base + ["--http1.1", "-o", "/dev/null"] + each + args for args in argsets]
        elif len(argsets) == 1:
            commands = [base + ["--http2", "-o", "/dev/null"] + each + argsets[0]]
        else:
            commands = [base + ["--http2"] + h2.parallel(self.cert, [each + args for args in argsets])]
        wall, cpu, outs = b.run_at_once(commands, side.pids(), a.transfer_timeout + 30)
        lines = [line.split() for out in outs for line in out.splitlines() if line.strip()]
        if len(lines) != len(argsets):
            raise RuntimeError(f"{side.name} {proto}: {len(lines)} of {len(argsets)} transfers reported")
        for status, up, down, _ in lines:
            # An upload sends at least the payload (ours: in a multipart body), a download receives exactly it.
            moved = int(float(up if kind == "upload" else down))
            if status != expect or moved < size or (kind == "download" and moved != size):
                raise RuntimeError(f"{side.name} {proto} {kind}: HTTP {status}, {moved} of {size} bytes")
        return wall, cpu, sum(int(line[3]) for line in lines)

    def transfers(self, side, proto, r, count, payload, mib):
        """count uploads of payload at once, then their downloads at once (count = 1: a single transfer)."""
        a = self.a
        what = f"{count} × {mib} MiB" if count > 1 else f"{mib} MiB"
        gib = count * mib / 1024
        tokens = [f"{proto}-r{r}-{mib}m-{i}" for i in range(count)]
        for kind in ("upload", "download"):
            label = f"{PROTOCOLS[proto]} {what} {kind}{'s at once' if count > 1 else ''}"
            subprocess.run(["sync"], check=True)
            time.sleep(a.settle_seconds)
            if kind == "upload":
                argsets = [side.upload(proto, payload, t) for t in tokens]
                expect = side.upload_status()
            else:
                argsets = [side.download(proto, t) for t in tokens]
                expect = "200"
            wall, cpu, conns = self.phase(side, label, lambda: self.curls(side, proto, kind, argsets, expect, mib * MIB))
            self.add(f"{label}, MiB/s", "ge", side.name, gib * 1024 / wall)
            self.add(f"{label}, server CPU s per GiB", "cpu", side.name, cpu / gib)
            if count > 1:
                self.connections.setdefault(f"{proto} {kind}s", {OURS: [], NGINX: []})[side.name].append(conns)
            if kind == "upload":
                # nginx has not fsynced what it took, ours has: the same figure with nginx's files fsynced after.
                if side.name == NGINX:
                    for t in tokens:
                        ft, fc = h1.fsync_file(side.server.stored(t))
                        wall, cpu = wall + ft, cpu + fc
                self.add(f"{label}, MiB/s, nginx incl. an fsync of its files after (diagnostic)", None, side.name,
                         gib * 1024 / wall)
                self.add(f"{label}, server CPU s per GiB, nginx incl. the fsync calls (diagnostic)", None,
                         side.name, cpu / gib)
            b.log(f"  {side.name:12} {label}: {gib * 1024 / wall:7.0f} MiB/s, {cpu / gib:.2f} CPU s/GiB"
                  + (f", {conns} connections" if count > 1 else ""))
        if count > 1 and proto == "h1" and side.name == OURS:
            # What the disk itself needs to take these payloads durably, in the same round: the reference
            # where the disk is the limit, which nginx's unsynced PUT is not.
            dd = plain_transfers.concurrent_dd(side.server.dir, count, mib * MIB)
            self.dd.append(dd["mib_s"])
            b.log(f"  {'dd':12} {what} written at once, conv=fsync: {dd['mib_s']:7.0f} MiB/s")
        if side.name == NGINX:  # ours deletes a payload once it is delivered; nginx keeps its files
            for t in tokens:
                os.remove(side.server.stored(t))

    def version(self, side, proto, connections):
        a = self.a
        label = f"{PROTOCOLS[proto]} /version, {connections} connections"
        url = side.url("/version")
        if proto == "h1":
            procs = min(a.wrk_processes, connections)  # connections a multiple of it, else rounded down

            # Fresh source addresses for every wrk run: handshakes that wrk cuts off when it stops count against
            # its addresses on our side, and no ban from one run may reach the next.
            sources = [next(side.sources) for _ in range(procs)]

            def run():
                rate, errors, cpu = h1.version_rate(side.server, self.shim, procs, connections // procs, a.seconds, url,
                                                    sources)
                return rate, errors, cpu / max(rate * a.seconds, 1) * 1e6
        else:
            def run():
                return h2.h2load_rate(url, side.pids(), connections, 1, a.seconds, a.warmup)
        rate, errors, cpu_us = self.phase(side, label, run)
        self.add(f"{label}, requests/s", "ge", side.name, rate)
        self.add(f"{label}, server CPU µs per request", None, side.name, cpu_us)
        self.add(f"{label}, failed or errored requests", None, side.name, errors)
        b.log(f"  {side.name:12} {label}: {rate:8.0f} req/s, {cpu_us:.1f} CPU µs/request, {errors} errors")


def negotiated(port, cert):
    """Protocol and cipher a default OpenSSL client (as curl) gets from the server."""
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", cert, "-brief"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
    found = {}
    for line in p.stderr.splitlines():
        key, _, value = line.partition(":")
        found[key.strip()] = value.strip()
    return f"{found.get('Protocol version', '?')} {found.get('Ciphersuite', '?')}"


NOTABLE = re.compile(r"^\[[^]]*\] \[([A-Z0-9-]*(?:ERR|WARN|FAIL2BAN|LIMIT)[A-Z0-9-]*)\s*\]")


def notable_lines(path):
    """Our log's warning, error, limit and ban lines (TLS handshake warnings included)."""
    with open(path, errors="replace") as f:
        return [line.rstrip() for line in f if NOTABLE.search(line)]


def mark(target, ratio):
    if target == "ge":
        return f"≥ 1.0×: **{'met' if ratio >= 1.0 else 'missed'}**"
    if target == "cpu":
        return f"≤ 1.1×: **{'met' if ratio <= 1.1 else 'missed'}**"
    return ""


def report(bench, a, tls, trouble, load):
    med = statistics.median
    f = bench.figures
    print(f"### HTTPS beside nginx, HTTP/1.1 and HTTP/2, {time.strftime('%Y-%m-%d')}, {b.git_head()}, "
          f"{a.rounds} round(s), medians\n")
    print(f"`bench/https/nginx_cost.py {' '.join(sys.argv[1:])}`; {os.cpu_count()} cores; 1-min load average at the "
          f"rounds' starts {min(load):.2f}–{max(load):.2f}. TLS with curl's defaults: ours {tls[OURS]}, nginx "
          f"{tls[NGINX]}.\n")
    print("| figure | quillSparrow | nginx | ours / nginx | round by round | target |")
    print("|---|---|---|---|---|---|")
    met = total = 0
    for label, v in f.items():
        o, g = med(v[OURS]), med(v[NGINX])
        ratio = o / g if g else float("nan")
        rounds = " ".join(f"{x / y:.2f}" if y else "–" for x, y in zip(v[OURS], v[NGINX]))
        if not g:
            ratio, rounds = float("nan"), ""
        fmt = "{:,.0f}" if "MiB/s" in label or "requests/s" in label or "failed" in label else "{:,.2f}"
        target = mark(v["target"], ratio)
        if target:
            total += 1
            met += "met" in target and "missed" not in target
        shown = f"{ratio:.2f}" if ratio == ratio else "–"
        print(f"| {label} | {fmt.format(o)} | {fmt.format(g)} | {shown} | {rounds} | {target} |")
    peak = max(p for runs in bench.rss.values() for _, p in runs[OURS])
    nginx_peak = max(p for runs in bench.rss.values() for _, p in runs[NGINX])
    total += 1
    met += peak < 64 * 1024
    print(f"| peak RSS over the run, MiB (ours: VmHWM; nginx: its largest worker) | {peak / 1024:.1f} | "
          f"{nginx_peak / 1024:.1f} | {peak / nginx_peak:.2f} | | < 64 MiB: **{'met' if peak < 64 * 1024 else 'missed'}** |")
    print(f"\nTargets met: {met} of {total}.\n")
    if bench.dd:
        print(f"The disk as the limit: {a.parallel} concurrent `dd conv=fsync` writers of {a.parallel_mib} MiB into our "
              f"upload directory, once a round: {med(bench.dd):,.0f} MiB/s (rounds "
              + " ".join(f"{x:,.0f}" for x in bench.dd) + "). Against it, medians of the same rounds:\n")
        print("| uploads at once | ours / dd | nginx (unsynced) / dd | ours / dd, round by round |")
        print("|---|---|---|---|")
        for label, v in f.items():
            if "uploads at once, MiB/s" in label and "diagnostic" not in label:
                rounds = " ".join(f"{x / d:.2f}" for x, d in zip(v[OURS], bench.dd))
                print(f"| {label.split(', MiB/s')[0]} | {med(v[OURS]) / med(bench.dd):.2f} | "
                      f"{med(v[NGINX]) / med(bench.dd):.2f} | {rounds} |")
        print()
    print("Peak RSS by phase, MiB (a phase's peak cannot be below the RSS it starts with, which the allocator keeps "
          "from the round's phases before):\n")
    print("| phase | ours: RSS at start → peak, round by round | ours: largest peak | nginx: largest worker's peak "
          "| < 64 MiB |")
    print("|---|---|---|---|---|")
    for label, runs in bench.rss.items():
        o = max(p for _, p in runs[OURS])
        seq = ", ".join(f"{s / 1024:.1f} → {p / 1024:.1f}" for s, p in runs[OURS])
        print(f"| {label} | {seq} | {o / 1024:.1f} | {max(p for _, p in runs[NGINX]) / 1024:.1f} | "
              f"{'met' if o < 64 * 1024 else 'missed'} |")
    print()
    if bench.connections:
        print("Connections curl opened for the transfers at once (all rounds): " + "; ".join(
            f"{k}: ours {v[OURS]}, nginx {v[NGINX]}" for k, v in bench.connections.items()) + ".")
    kinds = {}
    for line in trouble:
        tag = NOTABLE.search(line).group(1)
        kinds[tag] = kinds.get(tag, 0) + 1
    print(f"Warning, limit, ban or error lines in our logs: {len(trouble)}"
          + (f" ({', '.join(f'{k} {n}' for k, n in kinds.items())})" if kinds else "") + ".")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="the quillsparrow-server binary")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--protocols", default="h1,h2", help="h1, h2 or both")
    ap.add_argument("--only", choices=["transfers", "version"], default=None, help="one half of the phases")
    ap.add_argument("--size-mib", type=int, default=1024, help="the single upload and download")
    ap.add_argument("--parallel", type=int, default=16, help="transfers at once")
    ap.add_argument("--parallel-mib", type=int, default=64, help="size of each of the transfers at once")
    ap.add_argument("--connections", default="64,1024", help="/version: open connections, comma-separated")
    ap.add_argument("--seconds", type=int, default=10, help="/version: measured seconds per figure")
    ap.add_argument("--warmup", type=int, default=2, help="/version over h2: seconds in which h2load connects")
    ap.add_argument("--wrk-processes", type=int, default=4, help="/version over h1: wrk processes (one thread each)")
    ap.add_argument("--settle-seconds", type=float, default=5, help="pause after the sync before each transfer phase")
    ap.add_argument("--transfer-timeout", type=int, default=600, help="seconds one transfer phase may take")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", help="a setting for our server")
    ap.add_argument("--scratch", default=None, help="folder for the scratch directory (default /tmp)")
    ap.add_argument("--json", default=None, help="file for the raw figures")
    ap.add_argument("--keep-log", default=None, metavar="FILE", help="copy our server's log there at the end")
    a = ap.parse_args()
    protocols = [p for p in a.protocols.split(",") if p]
    if not protocols or any(p not in PROTOCOLS for p in protocols):
        ap.error("--protocols takes h1, h2 or h1,h2")
    sizes = [int(c) for c in a.connections.split(",")]
    if a.only != "version":
        need = (a.size_mib + a.parallel * a.parallel_mib) * 2 * MIB + (a.size_mib + a.parallel_mib) * MIB + (512 * MIB)
        free = shutil.disk_usage(a.scratch or tempfile.gettempdir()).free
        if free < need:
            sys.exit(f"{free / MIB:.0f} MiB free, the run needs about {need / MIB:.0f} MiB")
    # h2load and wrk hold every connection open at once, and the servers inherit the limit.
    b.raise_nofile(max(sizes) * 2 + 1024)

    # SIGTERM and SIGHUP end the run through the same cleanup as a failure.
    def leave(signum, _frame):
        raise SystemExit(f"signal {signum}")
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)

    work = tempfile.mkdtemp(prefix="qs-bench-cost-", dir=a.scratch)
    ours = nginx = None
    notable = []  # our log's warning, error, limit and ban lines, all rounds
    started_at = time.monotonic()

    def finish_round():
        """Stops both servers and keeps what our log had to say."""
        nonlocal ours, nginx
        stopped(ours)
        stopped(nginx)
        if ours is not None:
            log = os.path.join(os.path.dirname(ours.dir), "qs.log")
            notable.extend(notable_lines(log))
            if a.keep_log:
                with open(log, errors="replace") as src, open(a.keep_log, "a") as dst:
                    dst.write(src.read())
        ours = nginx = None

    try:
        cert, key, shim = h1.pair_and_shim(work)
        big, small = os.path.join(work, "big.bin"), os.path.join(work, "small.bin")
        if a.only != "version":
            for path, mib in ((big, a.size_mib), (small, a.parallel_mib)):
                with open(path, "wb") as out:
                    for _ in range(mib):
                        out.write(os.urandom(MIB))
        if a.keep_log:
            open(a.keep_log, "w").close()
        sources = (f"127.{50 + n // 60000}.{(n // 250) % 240}.{n % 250 + 1}" for n in range(1 << 20))
        clients = iter(range(1, 1 << 20))
        bench = Bench(a, work, cert, shim)
        load = []
        for r in range(a.rounds):
            # A fresh pair of servers every round: no round inherits the memory, bans or limits of the one before.
            here = os.path.join(work, f"round-{r + 1}")
            ours = started(h1.Ours, os.path.abspath(a.server), here, cert, key, dict(e.split("=", 1) for e in a.env))
            nginx = started(h2.Nginx2, here, cert, key)
            if r == 0:
                tls = {OURS: negotiated(ours.port, cert), NGINX: negotiated(nginx.port, cert)}
            sides = [Side(OURS, ours, sources, clients), Side(NGINX, nginx, sources, clients)]
            load.append(os.getloadavg()[0])
            order = sides if r % 2 == 0 else sides[::-1]
            b.log(f"round {r + 1} of {a.rounds} ({order[0].name} first), load {load[-1]:.2f}")
            # Transfers first, then /version by growing connection count: a phase's peak RSS is then not the
            # one that many open connections leave behind.
            if a.only != "version":
                for proto in protocols:
                    for count, payload, mib in ((1, big, a.size_mib), (a.parallel, small, a.parallel_mib)):
                        for side in order:
                            bench.transfers(side, proto, r, count, payload, mib)
            if a.only != "transfers":
                for c in sizes:
                    for proto in protocols:
                        for side in order:
                            bench.version(side, proto, c)
            finish_round()
        b.log(f"all rounds done in {time.monotonic() - started_at:.0f} s")
    finally:
        finish_round()
        for line in notable[:10]:
            b.log("server:", line)
        if len(notable) > 10:
            b.log(f"server: ... and {len(notable) - 10} more such lines")
        shutil.rmtree(work, ignore_errors=True)

    if a.json:
        with open(a.json, "w") as out:
            json.dump({"figures": bench.figures, "rss_kib": bench.rss, "connections": bench.connections, "dd_mib_s": bench.dd,
                       "tls": tls,
                       "notable_lines": notable, "load": load}, out, indent=1)
    report(bench, a, tls, notable, load)


if __name__ == "__main__":
    main()
