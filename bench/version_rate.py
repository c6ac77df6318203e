#!/usr/bin/env python3
"""GET /version request rate of quillSparrow Server beside nginx answering a fixed `return 200` with the
same 77-byte JSON body, in one run on loopback.

The load comes from bench/loadgen.cpp (built on first use): closed-loop HTTP/1.1 keep-alive, one request in
flight per connection, every connection bound to its own 127.x.y.z source address, because the server caps
open connections per client address at 15 and counts every refused one as an infraction. The same tool
loads nginx; wrk against nginx is run as well, to show that the load generator is not the limit.

Both servers run side by side for the whole run; the rounds alternate which one goes first, so background
load on the (shared, 2-core) machine hits both alike. Besides the rate, the servers' own CPU time during
the measuring window is read from /proc and given per request.

Usage: bench/version_rate.py [--server build-bench/quillsparrow-server] [--rounds 3] [--duration 10]
Prints a Markdown section for bench/RESULTS.md; raw figures go to --json.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

import benchlib as b


def run_loadgen(loadgen, port, conns, args, source_base, pids):
    cmd = [loadgen, "--port", str(port), "--connections", str(conns), "--threads", str(args.threads),
           "--duration", str(args.duration), "--warmup", str(args.warmup), "--source-base", source_base]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    time.sleep(args.warmup)
    cpu0 = b.cpu_seconds(pids)
    time.sleep(args.duration)
    cpu1 = b.cpu_seconds(pids)
    out, _ = proc.communicate(timeout=args.duration + args.warmup + 30)
    fields = dict(kv.split("=") for kv in out.split())
    fields = {k: float(v) for k, v in fields.items()}
    fields["server_cpu_s"] = cpu1 - cpu0
    fields["cpu_us_per_req"] = (cpu1 - cpu0) / max(fields["ok"], 1) * 1e6
    return fields


def run_wrk(port, conns, args):
    out = subprocess.run(["wrk", f"-t{args.threads}", f"-c{conns}", f"-d{max(1, round(args.duration))}s", "--latency",
                          f"http://127.0.0.1:{port}/version"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return {"rps": rps, "errors": errors.group(0) if errors else ""}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build-bench", "quillsparrow-server"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", default="64,1024")
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    sizes = [int(c) for c in args.connections.split(",")]

    scratch = tempfile.mkdtemp(prefix="qs-bench-version-")
    loadgen = b.build_loadgen(scratch)
    ours = nginx = None
    results = {"ours": {c: [] for c in sizes}, "nginx": {c: [] for c in sizes}, "wrk_nginx": {c: [] for c in sizes},
               "loadavg": []}
    try:
        ours = b.QsServer(args.server, os.path.join(scratch, "qs"), b.free_port())
        nginx = b.Nginx(os.path.join(scratch, "nginx"), b.free_port())
        b.reset_peak_rss(ours.pid)
        base = 10
        for r in range(args.rounds):
            for conns in sizes:
                order = b.round_order(r, ours, nginx)
                for name, srv in order:
                    results["loadavg"].append(os.getloadavg()[0])
                    base += 1
                    res = run_loadgen(loadgen, srv.port, conns, args, f"127.{base}.0.1", srv.pids)
                    results[name][conns].append(res)
                    b.log(f"round {r + 1} {name:5} c={conns:5}: {res['rps']:8.0f} req/s  "
                          f"p99 {res['p99_ms']:.2f} ms  cpu {res['cpu_us_per_req']:.1f} us/req  "
                          f"errors {int(res['connect_errors'] + res['read_errors'] + res['non2xx'])}")
                w = run_wrk(nginx.port, conns, args)
                results["wrk_nginx"][conns].append(w)
                b.log(f"round {r + 1} wrk->nginx c={conns:5}: {w['rps']:8.0f} req/s {w['errors']}")
        results["ours_peak_rss_kib"] = b.status_kib(ours.pid, "VmHWM")
    finally:
        b.stop_servers(ours, nginx, scratch, results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)

    med = statistics.median

    def per_round(name):
        return ", ".join(f"c={c} " + "/".join(f"{x['rps']:.0f}" for x in results[name][c]) for c in sizes)

    print(f"| connections | quillSparrow req/s | nginx req/s (same load generator) | ratio | wrk → nginx req/s "
          f"| quillSparrow p50 / p99 ms | nginx p50 / p99 ms | quillSparrow CPU µs/req | nginx CPU µs/req | target met |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for c in sizes:
        o, n = results["ours"][c], results["nginx"][c]
        orps, nrps = med([x["rps"] for x in o]), med([x["rps"] for x in n])
        print(f"| {c} | {orps:,.0f} | {nrps:,.0f} | {orps / nrps:.2f} | {med([x['rps'] for x in results['wrk_nginx'][c]]):,.0f} "
              f"| {med([x['p50_ms'] for x in o]):.2f} / {med([x['p99_ms'] for x in o]):.2f} "
              f"| {med([x['p50_ms'] for x in n]):.2f} / {med([x['p99_ms'] for x in n]):.2f} "
              f"| {med([x['cpu_us_per_req'] for x in o]):.1f} | {med([x['cpu_us_per_req'] for x in n]):.1f} "
              f"| {'yes' if orps >= nrps else 'no'} |")
    print()
    print(f"Medians of {args.rounds} rounds of {args.duration:g} s (after {args.warmup:g} s warm-up), "
          f"load generator threads: {args.threads}. Errors (connect/read/non-2xx), all runs: "
          f"ours {sum(int(x['connect_errors'] + x['read_errors'] + x['non2xx']) for c in sizes for x in results['ours'][c])}, "
          f"nginx {sum(int(x['connect_errors'] + x['read_errors'] + x['non2xx']) for c in sizes for x in results['nginx'][c])}. "
          f"Per-round req/s, ours: {per_round('ours')}; nginx: {per_round('nginx')}. "
          f"quillSparrow peak RSS over the run: {results['ours_peak_rss_kib'] / 1024:.1f} MiB. "
          f"1-min load average at the runs' starts: {min(results['loadavg']):.1f}–{max(results['loadavg']):.1f}. "
          f"Ban, limit, warning or error lines in the server's log: {len(results['ours_trouble_lines'])}.")


if __name__ == "__main__":
    main()
