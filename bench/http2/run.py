#!/usr/bin/env python3
"""HTTP/2 figures of quillSparrow Server beside nginx (`listen ... ssl http2`), measured in one run on loopback.

Both servers get the same self-signed P-256 pair and run side by side; the rounds alternate between them so
that background load on the machine hits both alike.

  * /version rate over h2: h2load (two threads) at 64 and 1024 connections (one request in flight per
    connection unless --streams says more), connections made during a warm-up. Our server trusts loopback
    peers as proxies by default, so its cap of open connections per client address does not apply to
    h2load's connections from 127.0.0.1. nginx gets exactly the same load. Server CPU per request is read
    from /proc over the measured window.
  * transfers over h2, each in one curl process on one connection: one upload and one download of
    --size-mib (1 GiB), then --parallel (16) uploads and downloads of --parallel-mib (64 MiB) as streams of one
    connection (curl --parallel); each upload to ours names its own client in X-Forwarded-For, so the limit
    of 3 uploads a minute per client stays out of the measurement. Ours takes multipart POSTs to /upload and
    fsyncs before answering; nginx takes WebDAV PUTs and does not fsync (its files are fsynced afterwards by
    this script, the time added, as in bench/https/run.py). Server CPU seconds per GiB from /proc.
  * peak RSS: VmHWM of our process and of the largest nginx worker, reset before each phase (h2load at each
    connection count, each kind of transfer) and given per phase as well.

Usage: bench/http2/run.py --server build-release/quillsparrow-server [--rounds 3]
Prints a Markdown section for bench/RESULTS.md. Run by hand on a quiet machine; never from the tests.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import importlib.util

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import benchlib as b  # noqa: E402

# The HTTPS bench's server wrapper, pair, shim and fsync helper, loaded by path (both scripts are named run.py).
_spec = importlib.util.spec_from_file_location("https_run", os.path.join(os.path.dirname(HERE), "https", "run.py"))
_https = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_https)
Ours, fsync_file, pair_and_shim = _https.Ours, _https.fsync_file, _https.pair_and_shim

class Nginx2:
    """nginx 1.22 over TLS with HTTP/2: a fixed /version answer and a WebDAV PUT location /files/."""
    name = "nginx"

    def __init__(self, work, cert, key):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "www", "files"))
        os.makedirs(os.path.join(self.dir, "body"))
        self.port = b.free_port()
        conf = f"""
worker_processes auto;
user root root;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  client_body_temp_path {self.dir}/body;
  server {{
    listen 127.0.0.1:{self.port} ssl http2 backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {self.dir}/www;
    client_max_body_size 2g;
    location = /version {{
      default_type "application/json; charset=utf-8";
      return 200 '{b.VERSION_DOC.strip()}\\n';
    }}
    location /files/ {{
      dav_methods PUT DELETE;
    }}
  }}
}}
"""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", os.path.join(self.dir, "nginx.conf"), "-p", self.dir,
                                      "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        b.wait_for(lambda: len(b.children(self.proc.pid)) > 0, "nginx workers")
        time.sleep(0.3)

    def pids(self):
        return b.children(self.proc.pid)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def upload_args(self, path, name):
        return ["-T", path, self.url(f"/files/{name}")]

    def download_url(self, name):
        return self.url(f"/files/{name}")

    def stored(self, name):
        return os.path.join(self.dir, "www", "files", name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


def ours_url(ours, path):
    return f"https://127.0.0.1:{ours.port}{path}"


def ours_upload_args(ours, path, name):
    return ["-F", f"token={name}", "-F", f"myFile=@{path}", ours_url(ours, "/upload")]


def h2load_rate(server_url, pids, connections, streams, seconds, warmup):
    """Requests/s over h2 from one h2load process (two threads), and the server's CPU µs per request.

    The connections are made during the warm-up; the server's CPU time is read over the measured window only,
    from the first of h2load's threads starting its main duration to the last ending it (h2load reports both as
    they happen; on a loaded machine they need not come warm-up seconds after its start). All of them come from
    127.0.0.1: our server trusts loopback peers as proxies by default, so its per-address connection cap does not
    apply, and nginx has none."""
    threads = 2
    p = subprocess.Popen(["h2load", "-t", str(threads), "-c", str(connections), "-m", str(streams), "-D", str(seconds),
                          "--warm-up-time", str(warmup), server_url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    watchdog = threading.Timer(warmup + seconds + 60, p.kill)
    watchdog.start()
    lines, before, after, ended = [], None, None, 0
    try:
        for line in p.stdout:
            lines.append(line)
            # The threads print without a lock between them: two notices can share one line.
            if before is None and "Main benchmark duration is started" in line:
                before = b.cpu_seconds(pids)
            ended += line.count("Main benchmark duration is over")
            if after is None and ended >= threads:
                after = b.cpu_seconds(pids)
        p.wait()
    finally:
        watchdog.cancel()
        if p.poll() is None:  # the run is being left (a signal, a failure): h2load goes with it
            p.kill()
            p.wait()
    out = "".join(lines)
    m = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                  out)
    r = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    if not m or not r or before is None or after is None:
        sys.exit(f"h2load failed:\n{out}")
    rate = float(r.group(1))
    return rate, int(m.group(3)) + int(m.group(4)), (after - before) / max(rate * seconds, 1) * 1e6


def curl_h2(cert, pids, args):
    """Wall seconds of one curl over h2 and the server's CPU seconds meanwhile."""
    before = b.cpu_seconds(pids)
    t0 = time.monotonic()
    out = subprocess.run(["curl", "-sS", "--fail", "--http2", "--cacert", cert, "-o", "/dev/null"] + args,
                         capture_output=True, text=True)
    wall = time.monotonic() - t0
    if out.returncode != 0:
        sys.exit(f"curl {' '.join(args[-3:])} failed: {out.stderr}")
    return wall, b.cpu_seconds(pids) - before


def parallel(cert, args_per_transfer):
    """One curl command line that runs the transfers as streams of one connection. Options after --next
    apply to that transfer alone, so each one carries its own. Without --parallel-immediate: with it, curl
    opens a connection per transfer rather than wait for the first one to offer multiplexing."""
    out = ["--parallel", "--parallel-max", str(len(args_per_transfer))]
    for i, args in enumerate(args_per_transfer):
        if i:
            out += ["--next", "-sS", "--fail", "--http2", "--cacert", cert]
        out += ["-o", "/dev/null"] + args
    return out


def client(n):
    """A distinct client address per upload, named by X-Forwarded-For: loopback is a trusted proxy of our
    server by default, so its limit of 3 uploads a minute per client falls on these, and the streams of one
    connection may count as different clients."""
    return ["-H", f"X-Forwarded-For: 198.18.{n // 250}.{n % 250 + 1}"]


def peak_kib(pids):
    return max((b.status_kib(p, "VmHWM") or 0) for p in pids) if pids else 0


def phase_peak(phases, phase, pids):
    """Keeps the largest peak RSS of the processes seen in this phase, then starts the next phase's peak."""
    phases[phase] = max(phases.get(phase, 0), peak_kib(pids))
    for p in pids:
        b.reset_peak_rss(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--parallel", type=int, default=16)
    ap.add_argument("--parallel-mib", type=int, default=64)
    ap.add_argument("--connections", default="64,1024")
    ap.add_argument("--streams", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=2)
    a = ap.parse_args()
    sizes = [int(c) for c in a.connections.split(",")]
    # h2load holds every connection open at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, max(sizes) * 2 + 256)), hard))

    work = tempfile.mkdtemp(prefix="qs-bench-h2-")
    cert, key, _ = pair_and_shim(work)
    big, small = os.path.join(work, "big.bin"), os.path.join(work, "small.bin")
    for path, mib in ((big, a.size_mib), (small, a.parallel_mib)):
        with open(path, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
    ours = Ours(os.path.abspath(a.server), work, cert, key)
    nginx = Nginx2(work, cert, key)
    for p in [ours.proc.pid] + nginx.pids():
        b.reset_peak_rss(p)
    peaks = {"quillSparrow": {}, "nginx": {}}  # KiB by phase
    names = ("quillSparrow", "nginx")
    res = {n: {"rate": {c: [] for c in sizes}, "cpu_req": {c: [] for c in sizes}, "failed": 0,
               "up": [], "upcpu": [], "down": [], "downcpu": [], "pup": [], "pupcpu": [], "pdown": [], "pdowncpu": []}
           for n in names}
    try:
        n = 0
        for r in range(a.rounds):
            for s in ((ours, nginx) if r % 2 == 0 else (nginx, ours)):
                name = "quillSparrow" if s is ours else "nginx"
                out = res[name]
                for c in sizes:
                    url = ours_url(ours, "/version") if s is ours else nginx.url("/version")
                    rate, failed, cpu_req = h2load_rate(url, s.pids(), c, a.streams, a.seconds, a.warmup)
                    out["rate"][c].append(rate)
                    out["cpu_req"][c].append(cpu_req)
                    out["failed"] += failed
                    phase_peak(peaks[name], f"/version, {c} connections", s.pids())
                tag = f"r{r}"
                subprocess.run(["sync"], check=True)
                # A fresh client address per upload keeps our upload rate limit out of the measurement.
                n += 1
                up = client(n) + ours_upload_args(ours, big, f"{tag}-big") if s is ours else \
                    nginx.upload_args(big, f"{tag}-big")
                t, c = curl_h2(cert, s.pids(), up)
                if s is nginx:
                    ft, fc = fsync_file(nginx.stored(f"{tag}-big"))
                    t, c = t + ft, c + fc
                out["up"].append(t)
                out["upcpu"].append(c)
                phase_peak(peaks[name], f"upload {a.size_mib} MiB", s.pids())
                down = ours_url(ours, f"/download?token={tag}-big") if s is ours else nginx.download_url(f"{tag}-big")
                t, c = curl_h2(cert, s.pids(), [down])
                out["down"].append(t)
                out["downcpu"].append(c)
                phase_peak(peaks[name], f"download {a.size_mib} MiB", s.pids())

                names16 = [f"{tag}-p{i}" for i in range(a.parallel)]
                ups = []
                for m in names16:
                    n += 1
                    ups.append(client(n) + ours_upload_args(ours, small, m) if s is ours else nginx.upload_args(small, m))
                t, c = curl_h2(cert, s.pids(), parallel(cert, ups))
                if s is nginx:
                    for m in names16:
                        ft, fc = fsync_file(nginx.stored(m))
                        t, c = t + ft, c + fc
                out["pup"].append(t)
                out["pupcpu"].append(c)
                phase_peak(peaks[name], f"{a.parallel} × {a.parallel_mib} MiB uploads", s.pids())
                downs = [[ours_url(ours, f"/download?token={m}") if s is ours else nginx.download_url(m)]
                         for m in names16]
                t, c = curl_h2(cert, s.pids(), parallel(cert, downs))
                out["pdown"].append(t)
                out["pdowncpu"].append(c)
                phase_peak(peaks[name], f"{a.parallel} × {a.parallel_mib} MiB downloads", s.pids())
                print(f"round {r + 1} {name}: /version {[round(out['rate'][c][-1]) for c in sizes]} req/s, "
                      f"1 GiB up {out['up'][-1]:.2f}s down {out['down'][-1]:.2f}s, "
                      f"{a.parallel}x up {out['pup'][-1]:.2f}s down {out['pdown'][-1]:.2f}s", file=sys.stderr)
        rss = {n: max(v.values()) for n, v in peaks.items()}
    finally:
        ours.stop()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    o, g = res["quillSparrow"], res["nginx"]
    big_gib, par_gib = a.size_mib / 1024, a.parallel * a.parallel_mib / 1024

    def line(label, ov, gv, fmt):
        return f"| {label} | {fmt.format(ov)} | {fmt.format(gv)} | {ov / gv if gv else float('nan'):.2f} |"

    print(f"### HTTP/2, {time.strftime('%Y-%m-%d')}, {a.rounds} rounds, median "
          f"(machine: {os.cpu_count()} cores; h2load -m {a.streams})\n")
    print("| Measure | quillSparrow | nginx | ours / nginx |")
    print("|---|---|---|---|")
    for c in sizes:
        print(line(f"/version over h2, {c} connections, requests/s", med(o["rate"][c]), med(g["rate"][c]), "{:.0f}"))
        print(line(f"/version over h2, {c} connections, server CPU µs per request", med(o["cpu_req"][c]),
                   med(g["cpu_req"][c]), "{:.1f}"))
    for label, key, gib in ((f"upload {a.size_mib} MiB", "up", big_gib), (f"download {a.size_mib} MiB", "down", big_gib),
                            (f"{a.parallel} × {a.parallel_mib} MiB uploads, one connection", "pup", par_gib),
                            (f"{a.parallel} × {a.parallel_mib} MiB downloads, one connection", "pdown", par_gib)):
        print(line(f"{label}, MiB/s (wall; nginx uploads incl. an fsync afterwards)", gib * 1024 / med(o[key]),
                   gib * 1024 / med(g[key]), "{:.0f}"))
        print(line(f"{label}, server CPU s per GiB", med(o[key + "cpu"]) / gib, med(g[key + "cpu"]) / gib, "{:.2f}"))
    print(line("peak RSS, MiB (ours: the process; nginx: its largest worker)", rss["quillSparrow"] / 1024,
               rss["nginx"] / 1024, "{:.1f}"))
    for phase in peaks["quillSparrow"]:
        print(line(f"peak RSS during {phase} (largest of the rounds), MiB", peaks["quillSparrow"][phase] / 1024,
                   peaks["nginx"][phase] / 1024, "{:.1f}"))
    print(f"\nh2load failed or errored requests: quillSparrow {o['failed']}, nginx {g['failed']}")


if __name__ == "__main__":
    main()
