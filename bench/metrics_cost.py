#!/usr/bin/env python3
"""What the Prometheus endpoint costs the transfer ports: the /version rate and transfers of one build, with a
scraper polling /metrics every second and without, and optionally of a build from before the metrics (--before),
all in one run on loopback.

Every arm is a server of its own, all running for the whole run with QS_METRICS_ADDR on loopback (the build from
before ignores it); only the "scraped" arm is scraped, once a second, by a thread of this script for the whole
run. The rounds rotate which arm goes first, so background load on the shared machine hits all alike. Figures:
the /version rate from bench/loadgen.cpp (closed-loop keep-alive, each connection from its own 127.x.y.z), the
server's CPU microseconds per request (utime + stime from /proc over the measuring window, which on the scraped
arm includes its scrapes), and per transfer (a multipart upload and the download of it, with curl) the wall
throughput and the server's CPU seconds per GiB.

Usage: bench/metrics_cost.py [--server build/quillsparrow-server] [--before OLD/quillsparrow-server]
                             [--rounds 4] [--duration 5] [--size-mib 256]
Prints a Markdown section for bench/RESULTS.md; raw figures go to --json.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

import benchlib as b
import transfers as t
import version_rate as v


class Scraper(threading.Thread):
    """GET /metrics once a second until stopped; counts the scrapes and their failures."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.url, self.done, self.scrapes, self.failures, self.bytes = f"http://127.0.0.1:{port}/metrics", \
            threading.Event(), 0, 0, 0

    def run(self):
        while not self.done.wait(1.0):
            try:
                with urllib.request.urlopen(self.url, timeout=5) as r:
                    self.bytes = len(r.read())
                    self.scrapes += 1
            except OSError:
                self.failures += 1


def transfer(srv, sources, payload, size, token):
    """One upload and the download of it: wall MiB/s and the server's CPU seconds per GiB, each way."""
    out = {}
    for kind in ("up", "down"):
        src = sources.next()
        cpu0 = b.cpu_seconds(srv.pids)
        if kind == "up":
            r = t.curl(t.ours_upload_args(srv, src, token, payload, os.devnull), 200)
        else:
            r = t.curl(t.ours_download_args(srv, src, token), 200)
        cpu = b.cpu_seconds(srv.pids) - cpu0
        out[kind] = {"mib_s": size / t.MIB / r["seconds"], "cpu_s_per_gib": cpu / (size / t.GIB)}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build", "quillsparrow-server"))
    ap.add_argument("--before", default=None, help="a build without the metrics, as a third arm")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--duration", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--json", default=None)
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="qs-bench-metrics-")
    loadgen = b.build_loadgen(scratch)
    size = args.size_mib * t.MIB
    payload = os.path.join(scratch, "payload.bin")
    block = os.path.join(scratch, "block")
    with open(block, "wb") as f:
        f.write(os.urandom(t.MIB))
    t.make_payload(payload, size, block)

    arms = [("scraped", args.server), ("unscraped", args.server)] + ([("before", args.before)] if args.before else [])
    servers, results, scraper = {}, {"load": [], "rounds": []}, None
    try:
        for name, binary in arms:
            metrics_port = b.free_port()
            srv = b.QsServer(binary, os.path.join(scratch, name), b.free_port(),
                             {"QS_METRICS_ADDR": f"127.0.0.1:{metrics_port}"})
            srv.metrics_port = metrics_port
            servers[name] = srv
        scraper = Scraper(servers["scraped"].metrics_port)
        scraper.start()
        sources = t.Sources(40)
        base = 60
        for r in range(args.rounds):
            order = arms[r % len(arms):] + arms[:r % len(arms)]
            for name, _ in order:
                srv = servers[name]
                results["load"].append(os.getloadavg()[0])
                base += 1
                ver = v.run_loadgen(loadgen, srv.port, args.connections, args, f"127.{base}.0.1", srv.pids)
                moved = transfer(srv, sources, payload, size, f"bench-{name}-{r}")
                results["rounds"].append({"round": r, "arm": name, "version": ver, "transfer": moved})
                b.log(f"round {r + 1} {name:9}: {ver['rps']:8.0f} req/s  cpu {ver['cpu_us_per_req']:.1f} us/req  "
                      f"up {moved['up']['mib_s']:.0f} MiB/s {moved['up']['cpu_s_per_gib']:.2f} cpu-s/GiB  "
                      f"down {moved['down']['mib_s']:.0f} MiB/s {moved['down']['cpu_s_per_gib']:.2f} cpu-s/GiB")
        results["scrapes"], results["scrape_failures"], results["scrape_bytes"] = \
            scraper.scrapes, scraper.failures, scraper.bytes
    finally:
        if scraper:
            scraper.done.set()
        for srv in servers.values():
            srv.stop()
        subprocess.run(["rm", "-rf", scratch])
    results["uptime"] = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)

    med = statistics.median

    def figure(arm, pick):
        return med([pick(x) for x in results["rounds"] if x["arm"] == arm])

    print("| arm | /version req/s | CPU µs/req | upload MiB/s | upload CPU s/GiB | download MiB/s | download CPU s/GiB |")
    print("|---|---|---|---|---|---|---|")
    for name, _ in arms:
        print(f"| {name} | {figure(name, lambda x: x['version']['rps']):,.0f} "
              f"| {figure(name, lambda x: x['version']['cpu_us_per_req']):.1f} "
              f"| {figure(name, lambda x: x['transfer']['up']['mib_s']):.0f} "
              f"| {figure(name, lambda x: x['transfer']['up']['cpu_s_per_gib']):.2f} "
              f"| {figure(name, lambda x: x['transfer']['down']['mib_s']):.0f} "
              f"| {figure(name, lambda x: x['transfer']['down']['cpu_s_per_gib']):.2f} |")
    print()
    print(f"Medians of {args.rounds} rounds ({args.duration:g} s of /version at {args.connections} connections after "
          f"{args.warmup:g} s warm-up, then one {args.size_mib} MiB upload and its download), arms rotated by round. "
          f"Scrapes of the scraped arm: {results['scrapes']} ({results['scrape_failures']} failed, "
          f"{results['scrape_bytes']} bytes each). 1-min load average at the arms' starts: "
          f"{min(results['load']):.1f}–{max(results['load']):.1f}; `uptime` after the run: {results['uptime']}.")


if __name__ == "__main__":
    main()
