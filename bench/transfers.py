#!/usr/bin/env python3
"""Upload and download figures of quillSparrow Server beside nginx, plain HTTP, in one run on loopback.

  * single transfers of 1 GiB and 4 GiB with curl: ours takes a multipart POST to /upload
    (curl -F token=... -F myFile=@payload), nginx a WebDAV PUT of the same file (curl -T); downloads are
    ours' /download?token=... (which consumes the transfer) and nginx serving the PUT file as a static file
    with sendfile. Both write the payload to the same disk; ours fsyncs it before answering, nginx does not,
    so nginx's upload is also given with the time an fsync of its file takes right after the PUT.
  * 16 concurrent transfers of 64 MiB each way, each curl from its own loopback source address. Beside the
    uploads, in the same rounds, 16 concurrent `dd if=/dev/zero bs=1M conv=fsync` writers of the same sizes
    into our upload directory: the disk's own cost of 16 payloads written and made durable at once, the
    reference where the disk rather than the server is the limit. Each concurrent batch also gives the time
    its first and its last transfer finished (curl's time_total), which shows whether the wall time went to
    all transfers alike or to a tail.

Per transfer: throughput from curl's time_total, the server's CPU seconds per GiB (utime + stime of the
server process, or of nginx's master and workers, from /proc/<pid>/stat) and the peak RSS during the
transfer (VmHWM, reset through /proc/<pid>/clear_refs before each transfer; for nginx the largest worker).
Every upload to ours comes from its own 127.x.y.z address (curl --interface), because the upload rate
limiter admits 3 uploads per minute per address. The page cache is flushed (sync) before each transfer,
which starts after a 5 s pause.

Usage: bench/transfers.py [--server build-bench/quillsparrow-server] [--rounds 3] [--sizes-mib 1024,4096]
       (--sizes-mib "" runs the concurrent transfers only)
Prints a Markdown section for bench/RESULTS.md; raw figures go to --json.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import benchlib as b

SETTLE_SECONDS = 5

MIB = 1 << 20
GIB = 1 << 30


class Sources:
    """Hands out a fresh loopback source address per transfer."""

    def __init__(self, second_octet=30):
        self.second, self.n = second_octet, 0

    def next(self):
        self.n += 1
        return f"127.{self.second}.{self.n // 250}.{self.n % 250 + 1}"


def make_payload(path, size, block):
    with open(path, "wb") as out, open(block, "rb") as src:
        chunk = src.read()
        left = size
        while left > 0:
            n = min(left, len(chunk))
            out.write(chunk[:n] if n < len(chunk) else chunk)
            left -= n


def curl(args, expect_status):
    cmd = ["curl", "-sS", "--max-time", "600", "-w", "%{http_code} %{time_total} %{size_upload} %{size_download}"] + args
    p = subprocess.run(cmd, capture_output=True, text=True)
    code, total, up, down = p.stdout.split()[-4:]
    if code != str(expect_status):
        raise RuntimeError(f"{cmd}: HTTP {code} {p.stderr}")
    return {"seconds": float(total), "up": int(float(up)), "down": int(float(down))}


def ours_upload_args(srv, src, token, payload, out):
    return ["--interface", src, "-o", out, "-F", f"token={token}", "-F", f"myFile=@{payload}",
            f"http://127.0.0.1:{srv.port}/upload"]


def ours_download_args(srv, src, token):
    return ["--interface", src, "-o", "/dev/null", f"http://127.0.0.1:{srv.port}/download?token={token}"]


def nginx_upload_args(ng, src, name, payload):
    return ["--interface", src, "-o", "/dev/null", "-T", payload, f"http://127.0.0.1:{ng.port}/dav/{name}"]


def nginx_download_args(ng, src, name):
    return ["--interface", src, "-o", "/dev/null", f"http://127.0.0.1:{ng.port}/dav/{name}"]


def peak_rss_kib(pids, worker_only):
    targets = pids[1:] if worker_only and len(pids) > 1 else pids
    return max(b.status_kib(p, "VmHWM") for p in targets)


def measured(srv, worker_only, fn):
    """Runs fn() with the server's CPU time and peak RSS measured around it. Every transfer starts with no
    dirty pages and after the same pause, so both servers meet the page allocator in the same state (on this
    VM, memory freed a moment ago is much cheaper to write into than memory that has lain unused)."""
    os.sync()
    time.sleep(SETTLE_SECONDS)
    pids = srv.pids
    for p in pids:
        b.reset_peak_rss(p)
    cpu0 = b.cpu_seconds(pids)
    t0 = time.monotonic()
    res = fn()
    wall = time.monotonic() - t0
    cpu = b.cpu_seconds(pids) - cpu0
    return res, wall, cpu, peak_rss_kib(pids, worker_only)


def single(kind, side, srv, size, payload, sources, token, scratch):
    src = sources.next()
    if side == "ours":
        if kind == "upload":
            fn = lambda: curl(ours_upload_args(srv, src, token, payload, os.path.join(scratch, "answer")), 200)
        else:
            fn = lambda: curl(ours_download_args(srv, src, token), 200)
    else:
        if kind == "upload":
            fn = lambda: curl(nginx_upload_args(srv, src, token, payload), 201)
        else:
            fn = lambda: curl(nginx_download_args(srv, src, token), 200)
    res, wall, cpu, rss = measured(srv, side == "nginx", fn)
    moved = res["up"] if kind == "upload" else res["down"]
    if kind == "download" and moved != size:
        raise RuntimeError(f"{side} download of {token}: {moved} of {size} bytes")
    out = {"seconds": res["seconds"], "mib_s": size / MIB / res["seconds"], "cpu_s_per_gib": cpu / (size / GIB),
           "peak_rss_mib": rss / 1024}
    if side == "nginx" and kind == "upload":
        t0 = time.monotonic()
        fd = os.open(srv.dav_path(token), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        out["fsync_s"] = time.monotonic() - t0
        out["mib_s_with_fsync"] = size / MIB / (res["seconds"] + out["fsync_s"])
    return out


def concurrent(kind, side, srv, count, size, payload, sources, tokens, scratch):
    def start():
        procs = []
        for i, token in enumerate(tokens):
            src = sources.next()
            if side == "ours":
                args = ours_upload_args(srv, src, token, payload, os.path.join(scratch, f"answer{i}")) if kind == "upload" \
                    else ours_download_args(srv, src, token)
            else:
                args = nginx_upload_args(srv, src, token, payload) if kind == "upload" else nginx_download_args(srv, src, token)
            cmd = ["curl", "-sS", "--max-time", "600", "-w", "%{http_code} %{time_total} %{size_upload} %{size_download}"] + args
            procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        results = [p.communicate() for p in procs]
        want = ("200" if side == "ours" or kind == "download" else "201")
        finished = []
        for out, err in results:
            code, total, up, down = out.split()[-4:]
            moved = int(float(up if kind == "upload" else down))
            if code != want or (kind == "download" and moved != size):
                raise RuntimeError(f"{side} concurrent {kind}: HTTP {code}, {moved} bytes, {err}")
            finished.append(float(total))
        return finished

    finished, wall, cpu, rss = measured(srv, side == "nginx", start)
    total = count * size
    return {"seconds": wall, "mib_s": total / MIB / wall, "cpu_s_per_gib": cpu / (total / GIB), "peak_rss_mib": rss / 1024,
            "first_s": min(finished), "last_s": max(finished)}


def concurrent_dd(directory, count, size):
    """count concurrent dd writers of size bytes each, every one fsyncing its file before it exits: what the
    disk itself needs to take the payloads of a batch of uploads and make them durable."""
    os.sync()
    time.sleep(SETTLE_SECONDS)
    paths = [os.path.join(directory, f"dd-reference-{i}") for i in range(count)]
    t0 = time.monotonic()
    procs = [subprocess.Popen(["dd", "if=/dev/zero", f"of={p}", "bs=1M", f"count={size // MIB}", "conv=fsync",
                               "status=none"]) for p in paths]
    finished = []
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError(f"dd exited with {p.returncode}")
        finished.append(time.monotonic() - t0)
    wall = time.monotonic() - t0
    for p in paths:
        os.remove(p)
    return {"seconds": wall, "mib_s": count * size / MIB / wall, "first_s": min(finished), "last_s": max(finished)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build-bench", "quillsparrow-server"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes-mib", default="1024,4096")
    ap.add_argument("--concurrent", type=int, default=16)
    ap.add_argument("--concurrent-mib", type=int, default=64)
    ap.add_argument("--scratch", default=None, help="directory on the disk under test (default: a new one in /tmp)")
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    sizes = [int(s) * MIB for s in args.sizes_mib.split(",") if s.strip()]

    need = max(sizes, default=0) * 3 + args.concurrent * args.concurrent_mib * MIB * 2 + 512 * MIB
    scratch = tempfile.mkdtemp(prefix="qs-bench-transfer-", dir=args.scratch)
    free = shutil.disk_usage(scratch).free
    if free < need:
        raise SystemExit(f"{scratch}: {free / GIB:.1f} GiB free, the run needs about {need / GIB:.1f} GiB")

    block = os.path.join(scratch, "block")
    with open(block, "wb") as f:
        f.write(os.urandom(64 * MIB))
    sources = Sources()
    results = {"single": {}, "concurrent": {}, "loadavg": []}
    ours = nginx = None
    try:
        ours = b.QsServer(args.server, os.path.join(scratch, "qs"), b.free_port())
        nginx = b.Nginx(os.path.join(scratch, "nginx"), b.free_port())
        results["ours_idle_rss_mib"] = b.status_kib(ours.pid, "VmRSS") / 1024
        n = 0
        for size in sizes:
            payload = os.path.join(scratch, f"payload_{size // MIB}m")
            make_payload(payload, size, block)
            for kind in ("upload", "download"):
                for side in ("ours", "nginx"):
                    results["single"].setdefault(f"{kind} {size // MIB} MiB {side}", [])
            for r in range(args.rounds):
                n += 1
                token = f"bench-{os.getpid()}-{n}"
                results["loadavg"].append(os.getloadavg()[0])
                order = b.round_order(r, ours, nginx)
                for kind in ("upload", "download"):
                    for side, srv in order:
                        res = single(kind, side, srv, size, payload, sources, token, scratch)
                        results["single"][f"{kind} {size // MIB} MiB {side}"].append(res)
                        b.log(f"round {r + 1} {kind:8} {size // MIB:5} MiB {side:5}: {res['mib_s']:7.0f} MiB/s "
                              f"cpu {res['cpu_s_per_gib']:.2f} s/GiB  peak RSS {res['peak_rss_mib']:.1f} MiB"
                              + (f"  (fsync {res['fsync_s']:.2f} s)" if "fsync_s" in res else ""))
                os.remove(nginx.dav_path(token))
            os.remove(payload)

        payload = os.path.join(scratch, f"payload_{args.concurrent_mib}m")
        make_payload(payload, args.concurrent_mib * MIB, block)
        for kind in ("upload", "download"):
            for side in ("ours", "nginx"):
                results["concurrent"][f"{kind} {side}"] = []
        results["concurrent"]["upload dd"] = []
        uploads = os.path.join(scratch, "qs", "uploads")
        for r in range(args.rounds):
            n += 1
            tokens = [f"bench-{os.getpid()}-{n}-{i}" for i in range(args.concurrent)]
            results["loadavg"].append(os.getloadavg()[0])
            order = b.round_order(r, ours, nginx)
            for kind in ("upload", "download"):
                sides = order
                if kind == "upload":  # the disk reference takes its turn in the alternating order too
                    sides = order + [("dd", None)] if r % 2 == 0 else [("dd", None)] + order
                for side, srv in sides:
                    if side == "dd":
                        res = concurrent_dd(uploads, args.concurrent, args.concurrent_mib * MIB)
                        results["concurrent"]["upload dd"].append(res)
                        b.log(f"round {r + 1} {args.concurrent}x{args.concurrent_mib} MiB upload   dd   : "
                              f"{res['mib_s']:7.0f} MiB/s (first {res['first_s']:.2f} s, last {res['last_s']:.2f} s)")
                        continue
                    res = concurrent(kind, side, srv, args.concurrent, args.concurrent_mib * MIB, payload, sources,
                                     tokens, scratch)
                    results["concurrent"][f"{kind} {side}"].append(res)
                    b.log(f"round {r + 1} {args.concurrent}x{args.concurrent_mib} MiB {kind:8} {side:5}: "
                          f"{res['mib_s']:7.0f} MiB/s cpu {res['cpu_s_per_gib']:.2f} s/GiB peak RSS {res['peak_rss_mib']:.1f} MiB "
                          f"(first {res['first_s']:.2f} s, last {res['last_s']:.2f} s)")
            for t in tokens:
                os.remove(nginx.dav_path(t))
        # A delivered payload is removed just after its last byte went out, and concurrent removals queue
        # for the database; give them a moment before counting what was left behind.
        deadline = time.monotonic() + 10
        while os.listdir(uploads) and time.monotonic() < deadline:
            time.sleep(0.1)
        results["ours_files_left"] = os.listdir(uploads)
    finally:
        b.stop_servers(ours, nginx, scratch, results)  # also the payloads, up to 3 × the largest size
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)

    med = statistics.median
    print("| transfer | size | quillSparrow MiB/s | nginx MiB/s | ratio | quillSparrow CPU s/GiB | nginx CPU s/GiB "
          "| quillSparrow peak RSS MiB | nginx worker peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind in ("upload", "download"):
        for size in sizes:
            o = results["single"][f"{kind} {size // MIB} MiB ours"]
            g = results["single"][f"{kind} {size // MIB} MiB nginx"]
            om, gm = med([x["mib_s"] for x in o]), med([x["mib_s"] for x in g])
            extra = ""
            if kind == "upload":
                extra = f" ({med([x['mib_s_with_fsync'] for x in g]):,.0f} incl. fsync)"
            print(f"| {kind} | {size // MIB} MiB | {om:,.0f} | {gm:,.0f}{extra} | {om / gm:.2f} "
                  f"| {med([x['cpu_s_per_gib'] for x in o]):.2f} | {med([x['cpu_s_per_gib'] for x in g]):.2f} "
                  f"| {max(x['peak_rss_mib'] for x in o):.1f} | {max(x['peak_rss_mib'] for x in g):.1f} |")
    for kind in ("upload", "download"):
        o, g = results["concurrent"][f"{kind} ours"], results["concurrent"][f"{kind} nginx"]
        om, gm = med([x["mib_s"] for x in o]), med([x["mib_s"] for x in g])
        print(f"| {args.concurrent} concurrent {kind}s | {args.concurrent} × {args.concurrent_mib} MiB | {om:,.0f} | {gm:,.0f} "
              f"| {om / gm:.2f} | {med([x['cpu_s_per_gib'] for x in o]):.2f} | {med([x['cpu_s_per_gib'] for x in g]):.2f} "
              f"| {max(x['peak_rss_mib'] for x in o):.1f} | {max(x['peak_rss_mib'] for x in g):.1f} |")
    o, g, d = (results["concurrent"][f"upload {side}"] for side in ("ours", "nginx", "dd"))
    om, gm, dm = (med([x["mib_s"] for x in rows]) for rows in (o, g, d))
    print()
    print(f"{args.concurrent} × {args.concurrent_mib} MiB uploads beside the disk: {args.concurrent} concurrent "
          f"`dd conv=fsync` writers of the same sizes in our upload directory, same rounds: {dm:,.0f} MiB/s. "
          f"quillSparrow / dd {om / dm:.2f}, nginx (unsynced) / dd {gm / dm:.2f}. Median first / last finish in a "
          f"batch: quillSparrow {med([x['first_s'] for x in o]):.2f} / {med([x['last_s'] for x in o]):.2f} s, "
          f"nginx {med([x['first_s'] for x in g]):.2f} / {med([x['last_s'] for x in g]):.2f} s, "
          f"dd {med([x['first_s'] for x in d]):.2f} / {med([x['last_s'] for x in d]):.2f} s.")
    print()
    print(f"Medians of {args.rounds} rounds (peak RSS: the largest of the rounds). quillSparrow idle RSS: "
          f"{results['ours_idle_rss_mib']:.1f} MiB. 1-min load average at the rounds' starts: "
          f"{min(results['loadavg']):.1f}–{max(results['loadavg']):.1f}. Files left in ./uploads after all "
          f"downloads: {len(results['ours_files_left'])}. Ban, limit, warning or error lines in the server's log: "
          f"{len(results['ours_trouble_lines'])}.")
    print()
    print("Per-round MiB/s:")
    for key, rows in list(results["single"].items()) + [(f"{args.concurrent}x{args.concurrent_mib} MiB {k}", v)
                                                       for k, v in results["concurrent"].items()]:
        fs = "" if not rows or "fsync_s" not in rows[0] else " (fsync after PUT: " + "/".join(f"{x['fsync_s']:.2f}" for x in rows) + " s)"
        print(f"- {key}: " + "/".join(f"{x['mib_s']:.0f}" for x in rows) + fs)


if __name__ == "__main__":
    main()
