#!/usr/bin/env python3
"""Full TLS handshakes per second of quillSparrow Server's HTTPS port beside nginx, TLS 1.3 and TLS 1.2 in one run.

Both servers get the same self-signed ECDSA P-256 pair for the name "localhost" (ours in the manual certificate
mode) and run side by side; the rounds alternate which one goes first. The load is h2load runs of --clients
connections that make one GET /version each (-n equal to -c), so every request costs a new connection and a
full handshake (h2load resumes no session), repeated for --seconds of wall time. The URL names
https://localhost:PORT, so h2load sends "localhost" as the server name. TLS 1.2 is forced on the client by the
LD_PRELOAD shim max_tls.c (h2load has no option for it). Both servers offer h2 and h2load takes it.

Reported: handshakes per second of wall time (h2load's start-up included, alike for both), the server's CPU
time per handshake (utime + stime from /proc; nginx: its workers) and h2load's own CPU per handshake, which
shows how much of the two shared cores the client takes; and the key exchange group each server chose, read
once per version with openssl s_client offering h2load's default groups in h2load's order. The servers run
with the machine's own OpenSSL configuration, whatever its default groups are.

--before PATH runs another build of ours beside them (the build before a change), as a third server in the same
rounds.

Usage: bench/https/handshakes.py --server build-bench/quillsparrow-server [--before OLD] [--rounds 3] [--seconds 8]
Prints a Markdown table for bench/RESULTS.md. Run by hand on a quiet machine; never from the tests.
"""
import argparse
import importlib.util
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import benchlib as b  # noqa: E402
import run as https  # noqa: E402

# nginx with `listen ... ssl http2`, from the HTTP/2 bench (loaded by path: both scripts are named run.py).
_spec = importlib.util.spec_from_file_location("http2_run", os.path.join(os.path.dirname(HERE), "http2", "run.py"))
_http2 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_http2)


def pair_for_localhost(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    shim = os.path.join(work, "max_tls.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "max_tls.c"), "-ldl", "-lssl"],
                   check=True)
    return cert, key, shim


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


# h2load's own default, in its order.
H2LOAD_GROUPS = "X25519:P-256:P-384:P-521"


def key_exchange(port, version):
    """The "Server Temp Key" of one handshake offering h2load's groups, e.g. "X25519, 253 bits"."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                          "-tls" + version.replace(".", "_"), "-groups", H2LOAD_GROUPS],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"Server Temp Key: (.*)", out)
    return m.group(1).strip() if m else "(no handshake)"


def handshakes(port, pids, shim, version, clients, seconds):
    """Handshakes per second of wall time, server CPU µs and h2load CPU µs per handshake, failures."""
    env = dict(os.environ, LD_PRELOAD=shim, BENCH_MAX_TLS=version)
    url = f"https://localhost:{port}/version"
    done = failed = 0
    cpu0, client0, t0 = b.cpu_seconds(pids), children_cpu(), time.monotonic()
    while time.monotonic() - t0 < seconds:
        out = subprocess.run(["h2load", "-t", "1", "-c", str(clients), "-n", str(clients), url], env=env,
                             capture_output=True, text=True).stdout
        m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                      out)
        p = re.search(r"TLS Protocol: (\S+)", out)
        if not m or not p or p.group(1) != f"TLSv{version}":
            sys.exit(f"h2load against port {port} (TLS {version}) went wrong:\n{out}")
        done += int(m.group(1))
        failed += int(m.group(2)) + int(m.group(3))
    wall = time.monotonic() - t0
    cpu, client = b.cpu_seconds(pids) - cpu0, children_cpu() - client0
    return done / wall, cpu / max(done, 1) * 1e6, client / max(done, 1) * 1e6, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--clients", type=int, default=100, help="connections per h2load run")
    ap.add_argument("--before", help="another build of ours, run beside the two")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qs-bench-hs-")
    cert, key, shim = pair_for_localhost(work)
    servers = {}
    try:
        servers["quillSparrow"] = https.Ours(os.path.abspath(a.server), work, cert, key)
        if a.before:
            servers["before"] = https.Ours(os.path.abspath(a.before), os.path.join(work, "before"), cert, key)
        servers["nginx"] = _http2.Nginx2(work, cert, key)
    except BaseException:
        for s in servers.values():
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
        raise
    versions = ("1.3", "1.2")
    res = {(n, v): {"rate": [], "cpu": [], "client": [], "failed": 0} for n in servers for v in versions}
    groups = {}
    try:
        for v in versions:
            for name, s in servers.items():
                groups[(name, v)] = key_exchange(s.port, v)
                b.log(f"TLS {v} {name}: key exchange {groups[(name, v)]}")
        for r in range(a.rounds):
            order = list(servers) if r % 2 == 0 else list(reversed(servers))
            for v in versions:
                for name in order:
                    s = servers[name]
                    rate, cpu, client, failed = handshakes(s.port, s.pids(), shim, v, a.clients, a.seconds)
                    out = res[(name, v)]
                    out["rate"].append(rate)
                    out["cpu"].append(cpu)
                    out["client"].append(client)
                    out["failed"] += failed
                    b.log(f"round {r + 1} TLS {v} {name}: {rate:.0f} handshakes/s, server {cpu:.0f} µs, "
                          f"h2load {client:.0f} µs per handshake, {failed} failed")
    finally:
        for s in servers.values():
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    before = "before" in servers
    print("| figure | quillSparrow |" + (" before |" if before else "") + " nginx | ours / nginx |" +
          (" before / nginx |" if before else "") + " ours / nginx, round by round |")
    print("|---|---|---|---|---|" + ("---|---|" if before else ""))
    for v in versions:
        o, g = res[("quillSparrow", v)], res[("nginx", v)]
        p = res[("before", v)] if before else None
        print(f"| TLS {v}: key exchange | {groups[('quillSparrow', v)]} |" +
              (f" {groups[('before', v)]} |" if before else "") + f" {groups[('nginx', v)]} | |" +
              (" |" if before else "") + " |")
        for label, key, fmt in (("handshakes/s", "rate", "{:,.0f}"), ("server CPU µs per handshake", "cpu", "{:.0f}"),
                                ("h2load CPU µs per handshake", "client", "{:.0f}")):
            rounds = " ".join(f"{x / y:.2f}" for x, y in zip(o[key], g[key]))
            print(f"| TLS {v}: {label} | {fmt.format(med(o[key]))} |" +
                  (f" {fmt.format(med(p[key]))} |" if before else "") + f" {fmt.format(med(g[key]))} | "
                  f"{med(o[key]) / med(g[key]):.2f} |" + (f" {med(p[key]) / med(g[key]):.2f} |" if before else "") +
                  f" {rounds} |")
    print()
    print(f"Medians of {a.rounds} alternating rounds of {a.seconds:g} s each; h2load runs of {a.clients} new "
          f"connections. Failed or errored requests: " +
          ", ".join(f"{n} TLS {v}: {res[(n, v)]['failed']}" for n in servers for v in versions) + ".")


if __name__ == "__main__":
    main()
