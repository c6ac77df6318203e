#!/usr/bin/env python3
"""The single large upload beside nginx over plain HTTP/1.1, HTTP/1.1 over TLS and HTTP/2, in one interleaved run.

Ours takes a multipart POST to /upload and fsyncs the payload before it answers; nginx a WebDAV PUT, unsynced
(its fsync after the PUT is given as a diagnostic, from this process). Every round starts a fresh pair of servers
(ours serves HTTPS and its plain fallback port; nginx plain beside nginx `listen ... ssl http2`, the same P-256
pair) and runs each protocol on both back to back, which goes first alternating by round; every upload follows a
`sync` and the same pause. Reported: MiB/s (curl's wall time), server CPU seconds per GiB (utime + stime from
/proc, ours: the process, nginx: master and workers) with its user/system split, medians and round-by-round
ratios against the targets (rate ≥ 1.0 × nginx, CPU per GiB ≤ 1.1 ×), and the 1-min load at each round's start.

    bench/upload_cost.py --server build/quillsparrow-server [--before OLD] [--rounds 5] [--size-mib 1024]
                         [--protocols plain,h1,h2]

Needs root (nginx), nginx-light, curl with HTTP/2, openssl. About 30 s a round at 1 GiB, 3 × the size of disk.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
import benchlib as b  # noqa: E402
sys.path.insert(0, os.path.join(BENCH, "https"))
import nginx_cost as nc  # noqa: E402  (the HTTPS servers, the pair, the fsync of nginx's file)

MIB = 1 << 20
LABELS = {"plain": "HTTP/1.1 plain", "h1": "HTTP/1.1 TLS", "h2": "HTTP/2"}


BEFORE = "before"


def upload_command(proto, side, servers, payload, token, source, cert):
    """curl's arguments for one upload, and the status that means it was taken."""
    ours, nginx_plain, nginx_tls, before = servers
    ours = before if side == BEFORE else ours
    base = ["curl", "-sS", "--max-time", "600", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}"]
    if proto == "plain":
        if side != nc.NGINX:
            return base + ["--interface", source, "-F", f"token={token}", "-F", f"myFile=@{payload}",
                           f"http://127.0.0.1:{ours.http_port}/upload"], "200"
        return base + ["--interface", source, "-T", payload, f"http://127.0.0.1:{nginx_plain.port}/dav/{token}"], "201"
    tls = base + ["--cacert", cert, "--http1.1" if proto == "h1" else "--http2", "--interface", source]
    if side != nc.NGINX:
        return tls + nc.h2.ours_upload_args(ours, payload, token), "200"
    return tls + nginx_tls.upload_args(payload, token), "201"


def nginx_file(proto, servers, token):
    _, nginx_plain, nginx_tls, _ = servers
    return nginx_plain.dav_path(token) if proto == "plain" else nginx_tls.stored(token)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="the quillsparrow-server binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--protocols", default="plain,h1,h2", help="plain, h1 (TLS), h2, comma-separated")
    ap.add_argument("--settle-seconds", type=float, default=2, help="pause after the sync before each upload")
    ap.add_argument("--before", default=None, help="another build of ours, measured in the same rounds")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    protocols = [p for p in a.protocols.split(",") if p]
    if not protocols or any(p not in LABELS for p in protocols):
        ap.error("--protocols takes plain, h1 and h2")

    work = tempfile.mkdtemp(prefix="qs-bench-upload-")
    names = [nc.OURS, nc.NGINX] + ([BEFORE] if a.before else [])
    figures = {p: {n: [] for n in names} for p in protocols}  # per round: (MiB/s, CPU/GiB, user, sys, fsync s)
    load = []
    servers = None
    sources = (f"127.{70 + n // 60000}.{(n // 250) % 240}.{n % 250 + 1}" for n in range(1 << 20))
    try:
        cert, key, _ = nc.h1.pair_and_shim(work)
        payload = os.path.join(work, "payload.bin")
        with open(payload, "wb") as out:
            for _ in range(a.size_mib):
                out.write(os.urandom(MIB))
        gib = a.size_mib / 1024
        for r in range(a.rounds):
            here = os.path.join(work, f"round-{r + 1}")
            ours = nc.started(nc.h1.Ours, os.path.abspath(a.server), here, cert, key, {})
            before = nc.started(nc.h1.Ours, os.path.abspath(a.before), os.path.join(here, "before"), cert, key,
                                {}) if a.before else None
            servers = (ours, nc.started(b.Nginx, os.path.join(here, "nginx-plain"), b.free_port()),
                       nc.started(nc.h2.Nginx2, here, cert, key), before)
            load.append(os.getloadavg()[0])
            order = names[r % len(names):] + names[:r % len(names)]
            b.log(f"round {r + 1} of {a.rounds} ({order[0]} first), load {load[-1]:.2f}")
            for proto in protocols:
                for side in order:
                    token = f"up-r{r}-{proto}-{side}"
                    cmd, expect = upload_command(proto, side, servers, payload, token, next(sources), cert)
                    mine = {nc.OURS: ours, BEFORE: before}.get(side)
                    pids = mine.pids() if mine else servers[1 if proto == "plain" else 2].pids
                    pids = pids() if callable(pids) else pids  # a method of the HTTPS wrappers, a property of benchlib's
                    subprocess.run(["sync"], check=True)
                    time.sleep(a.settle_seconds)
                    u0, s0 = b.cpu_split(pids)
                    t0 = time.monotonic()
                    p = subprocess.run(cmd, capture_output=True, text=True)
                    wall = time.monotonic() - t0
                    u1, s1 = b.cpu_split(pids)
                    status, sent = (p.stdout.split() + ["", "0"])[:2]
                    if status != expect or int(float(sent)) < a.size_mib * MIB:
                        raise RuntimeError(f"{side} {proto}: HTTP {status}, {sent} bytes sent: {p.stderr.strip()}")
                    fsync_s = 0.0
                    if mine:
                        # Its download consumes it: both sides free the payload's page cache before the next upload.
                        subprocess.run(["curl", "-sS", "--fail", "--cacert", cert, "--interface", next(sources), "-o",
                                        "/dev/null", nc.h2.ours_url(mine, f"/download?token={token}")], check=True)
                    else:
                        fsync_s, _ = nc.h1.fsync_file(nginx_file(proto, servers, token))
                        os.remove(nginx_file(proto, servers, token))
                    row = (a.size_mib / wall, (u1 - u0 + s1 - s0) / gib, (u1 - u0) / gib, (s1 - s0) / gib, fsync_s)
                    figures[proto][side].append(row)
                    b.log(f"  {side:12} {LABELS[proto]:15} {row[0]:6.0f} MiB/s, {row[1]:.2f} CPU s/GiB "
                          f"(user {row[2]:.2f}, system {row[3]:.2f})" + (f", fsync after {fsync_s:.2f} s" if side == nc.NGINX else ""))
            for s in servers:
                nc.stopped(s)
            servers = None
    finally:
        for s in servers or ():
            nc.stopped(s)
        shutil.rmtree(work, ignore_errors=True)

    if a.json:
        with open(a.json, "w") as out:
            json.dump({"figures": figures, "load": load}, out, indent=1)
    med = statistics.median
    print(f"### {a.size_mib} MiB upload beside nginx, {time.strftime('%Y-%m-%d')}, {b.git_head()}, {a.rounds} rounds, medians\n")
    print(f"`bench/upload_cost.py --server {a.server}{' --before ' + a.before if a.before else ''} --rounds {a.rounds} "
          f"--size-mib {a.size_mib}`; "
          f"1-min load average at the rounds' starts {min(load):.2f}–{max(load):.2f}.\n")
    print("| protocol | ours MiB/s | nginx MiB/s | rate ours / nginx (rounds) | ours CPU s/GiB (user + system) "
          "| nginx CPU s/GiB (user + system) | CPU ours / nginx (rounds) | targets |")
    print("|---|---|---|---|---|---|---|---|")
    later = []
    for proto in protocols:
        o, g = figures[proto][nc.OURS], figures[proto][nc.NGINX]
        rate = [x[0] / y[0] for x, y in zip(o, g)]
        cpu = [x[1] / y[1] if y[1] else float("inf") for x, y in zip(o, g)]
        om, gm = med(x[0] for x in o), med(x[0] for x in g)
        oc, gc = med(x[1] for x in o), med(x[1] for x in g)
        met = om / gm >= 1.0 and oc / gc <= 1.1
        print(f"| {LABELS[proto]} | {om:,.0f} | {gm:,.0f} | {om / gm:.2f} ({' '.join(f'{v:.2f}' for v in rate)}) "
              f"| {oc:.2f} ({med(x[2] for x in o):.2f} + {med(x[3] for x in o):.2f}) "
              f"| {gc:.2f} ({med(x[2] for x in g):.2f} + {med(x[3] for x in g):.2f}) "
              f"| {oc / gc:.2f} ({' '.join(f'{v:.2f}' for v in cpu)}) | {'met' if met else 'missed'} |")
        if a.before:
            p_ = figures[proto][BEFORE]
            later.append(f"| {LABELS[proto]} | {med(x[0] for x in p_):,.0f} | {om:,.0f} "
                         f"| {med(x[1] for x in p_):.2f} ({med(x[2] for x in p_):.2f} + {med(x[3] for x in p_):.2f}) "
                         f"| {oc:.2f} | {' '.join(f'{x[1] / y[1]:.2f}' for x, y in zip(o, p_))} |")
    if later:
        print(f"\nThe same rounds, `--before {a.before}` beside it:\n")
        print("| protocol | before MiB/s | after MiB/s | before CPU s/GiB (user + system) | after CPU s/GiB "
              "| CPU after / before (rounds) |")
        print("|---|---|---|---|---|---|")
        print("\n".join(later))


if __name__ == "__main__":
    main()
