#!/usr/bin/env python3
"""HTTPS figures of quillSparrow Server beside nginx over TLS, measured in one run on loopback.

Both servers get the same self-signed P-256 pair, TLS 1.2 and 1.3, and run side by side; the rounds
alternate between them so that background load on the machine hits both alike.

  * upload of 1 GiB: ours takes a multipart POST to /upload (curl -F), nginx a PUT of the same file
    into a WebDAV location (curl -T); both write the payload to disk.
  * download of 1 GiB: ours streams /download?token=... (and then deletes the payload), nginx serves the
    uploaded file as a static file.
  * wall time (curl's time_total) and the server's CPU seconds per GiB (utime + stime of the server
    process, or of all nginx workers, from /proc).
  * ours fsyncs an upload before answering, nginx does not: nginx's upload is also given with an fsync of
    its file right after the PUT (its wall time, and the CPU time of the fsync call, added). Both sides
    start each upload with no dirty pages (sync).
  * ours deletes a payload once it is delivered, nginx does not: nginx's download is also given with the
    CPU time of deleting its file right after the GET (made by this script; the unlink drops the file's
    page cache, which is what costs).
  * /version rate: wrk over keep-alive HTTPS connections. The server caps open connections per client
    address at 15, so the load comes from several wrk processes, each bound to its own 127.x.y.z source
    address by the LD_PRELOAD shim bind_source.so (built here from bind_source.c). nginx gets exactly
    the same load.

Usage: bench/https/run.py --server build-release/quillsparrow-server [--rounds 3] [--size-mib 1024]
Prints a Markdown section for bench/RESULTS.md.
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import benchlib as b  # noqa: E402  (lives one folder up)


class Ours:
    name = "quillSparrow"

    def __init__(self, binary, work, cert, key, extra_env=None):
        self.dir = os.path.join(work, "qs")
        os.makedirs(self.dir)
        shutil.copy(cert, os.path.join(self.dir, "cert.pem"))
        shutil.copy(key, os.path.join(self.dir, "key.pem"))
        self.log = open(os.path.join(work, "qs.log"), "w+")
        # A port taken between the probe and the bind ends the server: start it again on others.
        for attempt in range(3):
            self.port = b.free_port()
            self.http_port = b.free_port()
            env = {"PATH": os.environ["PATH"], "HOME": self.dir, "HTTPS_PORT": str(self.port),
                   "HTTP_PORT": str(self.http_port), **(extra_env or {})}
            self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT)
            # The HTTPS port is bound after the fallback port: listening, it says both were tried.
            b.wait_for(lambda: self.proc.poll() is not None or b.port_open(self.port), "our server's HTTPS port")
            if self.proc.poll() is None:
                return
            self.proc.wait()
            b.log(f"our server did not start (attempt {attempt + 1}): "
                  + " | ".join(line.strip() for line in open(self.log.name) if "Could not bind" in line))
        raise RuntimeError("our server did not start")

    def pids(self):
        return [self.proc.pid]

    def upload(self, path, n, source):
        return ["-F", f"token=bench-{n}", "-F", f"myFile=@{path}", "--interface", source,
                f"https://127.0.0.1:{self.port}/upload"]

    def download(self, n):
        return [f"https://127.0.0.1:{self.port}/download?token=bench-{n}"]

    def version_url(self):
        return f"https://127.0.0.1:{self.port}/version"

    def plain_version_url(self):
        return f"http://127.0.0.1:{self.http_port}/version"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


class Nginx:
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
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  client_body_temp_path {self.dir}/body;
  server {{
    listen 127.0.0.1:{self.port} ssl;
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

    def upload(self, path, n, source):
        return ["-T", path, "--interface", source, f"https://127.0.0.1:{self.port}/files/bench-{n}"]

    def download(self, n):
        return [f"https://127.0.0.1:{self.port}/files/bench-{n}"]

    def stored(self, n):
        return os.path.join(self.dir, "www", "files", f"bench-{n}")

    def after_download(self, n):
        os.remove(os.path.join(self.dir, "www", "files", f"bench-{n}"))

    def version_url(self):
        return f"https://127.0.0.1:{self.port}/version"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


def pair_and_shim(work):
    """A self-signed P-256 pair for 127.0.0.1 and the source-address shim, made in work."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    shim = os.path.join(work, "bind_source.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "bind_source.c"), "-ldl"],
                   check=True)
    return cert, key, shim


def fsync_file(path):
    """Wall and CPU seconds of one fsync of path, made by this process."""
    r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return time.monotonic() - t0, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def timed_curl(server, args, cert):
    before = b.cpu_split(server.pids())
    out = subprocess.run(["curl", "-sS", "--fail", "--cacert", cert, "-o", "/dev/null", "-w", "%{time_total}"] + args,
                         capture_output=True, text=True)
    after = b.cpu_split(server.pids())
    if out.returncode != 0:
        sys.exit(f"{server.name}: curl {' '.join(args)} failed: {out.stderr}")
    user, system = after[0] - before[0], after[1] - before[1]
    # System time includes the kernel's copies into freshly used guest memory, which on this VM varies
    # from round to round; the split shows it.
    print(f"  {server.name} {args[-1].rsplit('/', 1)[-1]}: {float(out.stdout):.2f} s, user {user:.2f} s, "
          f"system {system:.2f} s", file=sys.stderr)
    return float(out.stdout), user + system


def version_rate(server, shim, processes, connections, seconds, url=None, sources=None):
    """sources: each wrk process's source address (default 127.0.20.1, 127.0.21.1, ...)."""
    env = dict(os.environ, LD_PRELOAD=shim)
    procs = []
    for i in range(processes):
        env_i = dict(env, BENCH_SOURCE_ADDR=sources[i] if sources else f"127.0.{20 + i}.1")
        procs.append(subprocess.Popen(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", url or server.version_url()],
                                      env=env_i, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    before = b.cpu_seconds(server.pids())
    total = 0.0
    errors = 0
    for p in procs:
        out = p.communicate()[0]
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if not m:
            sys.exit(f"{server.name}: wrk failed:\n{out}")
        total += float(m.group(1))
        e = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        s = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        errors += int(e.group(1)) if e else 0
        errors += sum(int(x) for x in s.groups()) if s else 0
    cpu = b.cpu_seconds(server.pids()) - before
    return total, errors, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--wrk-processes", type=int, default=4)
    ap.add_argument("--wrk-connections", type=int, default=10)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--settle-seconds", type=float, default=5)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qs-bench-https-")
    cert, key, shim = pair_and_shim(work)
    payload = os.path.join(work, "payload.bin")
    with open(payload, "wb") as f:
        for _ in range(a.size_mib):
            f.write(os.urandom(1 << 20))
    gib = a.size_mib / 1024

    ours = Ours(os.path.abspath(a.server), work, cert, key)
    nginx = Nginx(work, cert, key)
    results = {s.name: {"up": [], "upcpu": [], "upfs": [], "upfscpu": [], "down": [], "downcpu": [], "downdelcpu": [],
                        "rate": [], "ratecpu": [], "err": 0}
               for s in (ours, nginx)}
    plain_rates = []  # ours over the plain fallback: how much of the /version cost is TLS at all
    try:
        n = 0
        for r in range(a.rounds):
            for s in ((ours, nginx) if r % 2 == 0 else (nginx, ours)):
                n += 1
                res = results[s.name]
                # A fresh source address per upload keeps our upload rate limit out of the measurement. Every
                # upload starts with no dirty pages and after the same pause, so both servers meet the page
                # allocator in the same state.
                subprocess.run(["sync"], check=True)
                time.sleep(a.settle_seconds)
                t, c = timed_curl(s, s.upload(payload, n, f"127.0.{10 + n}.1"), cert)
                res["up"].append(t)
                res["upcpu"].append(c)
                if isinstance(s, Nginx):
                    ft, fc = fsync_file(s.stored(n))
                    t, c = t + ft, c + fc
                res["upfs"].append(t)
                res["upfscpu"].append(c)
                t, c = timed_curl(s, s.download(n), cert)
                res["down"].append(t)
                res["downcpu"].append(c)
                if isinstance(s, Nginx):
                    r0 = resource.getrusage(resource.RUSAGE_SELF)
                    s.after_download(n)
                    r1 = resource.getrusage(resource.RUSAGE_SELF)
                    c += (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
                res["downdelcpu"].append(c)
                rate, errors, cpu = version_rate(s, shim, a.wrk_processes, a.wrk_connections, a.wrk_seconds)
                res["rate"].append(rate)
                res["ratecpu"].append(cpu)
                res["err"] += errors
                if isinstance(s, Ours):
                    plain_rates.append(version_rate(s, shim, a.wrk_processes, a.wrk_connections, a.wrk_seconds,
                                                    s.plain_version_url())[0])
                print(f"round {r + 1} {s.name}: up {res['up'][-1]:.2f}s/{res['upcpu'][-1]:.2f} cpu, "
                      f"down {res['down'][-1]:.2f}s/{res['downcpu'][-1]:.2f} cpu, /version {rate:.0f} req/s",
                      file=sys.stderr)
    finally:
        ours.stop()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    o, g = results["quillSparrow"], results["nginx"]

    def row(label, key, fmt, per_gib=False, rate=False):
        def val(res):
            v = med(res[key])
            if rate:
                return v
            return v / gib if per_gib else gib * 1024 / v  # MiB/s for wall times
        ov, gv = val(o), val(g)
        ratio = ov / gv if gv else float("nan")
        return f"| {label} | {fmt.format(ov)} | {fmt.format(gv)} | {ratio:.2f} |"

    cpus = os.cpu_count()
    print(f"### HTTPS, {time.strftime('%Y-%m-%d')}, {a.rounds} rounds, median (machine: {cpus} cores, shared)\n")
    print("| Measure | quillSparrow | nginx | ours / nginx |")
    print("|---|---|---|---|")
    print(row(f"upload {a.size_mib} MiB, MiB/s (wall)", "up", "{:.0f}"))
    print(row("upload, server CPU s per GiB", "upcpu", "{:.2f}", per_gib=True))
    print(row("upload incl. fsync (nginx: its file fsynced after the PUT), MiB/s (wall)", "upfs", "{:.0f}"))
    print(row("upload incl. fsync, CPU s per GiB (nginx: + the fsync call's CPU)", "upfscpu", "{:.2f}",
              per_gib=True))
    print(row(f"download {a.size_mib} MiB, MiB/s (wall)", "down", "{:.0f}"))
    print(row("download, server CPU s per GiB", "downcpu", "{:.2f}", per_gib=True))
    print(row("download incl. deleting the file, CPU s per GiB (nginx: + the unlink's CPU)", "downdelcpu", "{:.2f}",
              per_gib=True))
    print(row(f"/version, requests/s ({a.wrk_processes} wrk × {a.wrk_connections} connections)", "rate", "{:.0f}",
              rate=True))
    print(row(f"/version, server CPU s per {a.wrk_seconds} s run", "ratecpu", "{:.2f}", rate=True))
    print(f"| /version over our plain HTTP fallback, requests/s (diagnostic) | {med(plain_rates):.0f} | | |")
    print(f"\nwrk errors: quillSparrow {o['err']}, nginx {g['err']}")
    print("\nAll rounds (wall s up/down, req/s):")
    for name, res in results.items():
        print(f"- {name}: up {[round(x, 2) for x in res['up']]}, down {[round(x, 2) for x in res['down']]}, "
              f"/version {[round(x) for x in res['rate']]}")


if __name__ == "__main__":
    main()
