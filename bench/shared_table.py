#!/usr/bin/env python3
"""The transfer table in PostgreSQL (QS_DATABASE_URL) against the JSON file, and nodes behind nginx.

  * Database round trips per upload and per download: pg_stat_statements (track = all, utility statements
    counted) is reset before a phase and read after it; every call it counts is one statement executed for the
    server's database, and each of the server's statements is sent on its own (PQexecParams), so calls are
    round trips. Divided by the phase's successful transfers.
  * Server CPU per upload and per download (utime + stime of the server process from /proc/<pid>/stat), the
    JSON file against PostgreSQL, one node on loopback: small payloads (--small-kib, default 64) as a
    count-bounded wrk run, larger ones (--large-mib, default 16) one curl after another. PostgreSQL's own CPU
    (postmaster and all its children) is given beside it.
  * Request rate of small uploads and downloads through nginx (round robin, keepalive, request and response
    buffering off, as the README's "Running several nodes" sets it up) in front of one and of three nodes
    sharing one PostgreSQL and one upload directory; the direct rate of one node is the CPU run's.

Every upload names its own client in X-Forwarded-For (loopback is a trusted proxy by default, and nginx
appends its own address), so the per-address upload limit stays out of the figures. PostgreSQL 15 runs as the
postgres user (runuser) in the scratch directory, on a Unix socket only, with its default durability (fsync
and synchronous_commit on), like the server's own fsync before it answers.

Usage: bench/shared_table.py [--server build-bench/quillsparrow-server] [--rounds 3] [--small-count 1500]
Prints a Markdown section for bench/RESULTS.md; raw figures go to --json. Needs root, wrk, curl, nginx and
postgresql (scripts/install-deps.sh installs the last two).
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import benchlib as b

PG_BIN = "/usr/lib/postgresql/15/bin"
MIB = 1 << 20
CONNECTIONS = 8  # wrk: one thread per connection, so a thread stops right after its last answer

# What both wrk scripts share: one wrk thread per connection, each stopping once its share is answered and
# leaving a mark for the bench; the ok and failed answers of every thread summed at the end.
WRK_COMMON_LUA = r"""
local threads, count = {{}}, 0
function setup(thread)
  thread:set("tid", count)
  count = count + 1
  table.insert(threads, thread)
end
function finish()
  local f = io.open("@MARKER@", "a")
  f:write("done\n")
  f:close()
  wrk.thread:stop()
end
function done(summary, latency, requests)
  local o, x = 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); x = x + t:get("bad") end
  io.write(string.format("RESULT %d %d %d\n", o, x, summary.duration))
end
"""

UPLOAD_LUA = WRK_COMMON_LUA + r"""
local share, prefix, payload_size = {share}, "{prefix}", {size}
local boundary = "qsbench7f3a9c1e"
local payload = string.rep("q", payload_size)
local head = "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n"
local middle = "\r\n--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"p.bin\"\r\n" ..
               "Content-Type: application/octet-stream\r\n\r\n"
local tail = "\r\n--" .. boundary .. "--\r\n"
function init(args)
  n, ok, bad = 0, 0, 0
end
function request()
  n = n + 1
  local xff = "10." .. (tid + 1) .. "." .. (math.floor(n / 250) % 250) .. "." .. (n % 250 + 1)
  return wrk.format("POST", "/upload", {{["Content-Type"] = "multipart/form-data; boundary=" .. boundary,
                                         ["X-Forwarded-For"] = xff}},
                    head .. prefix .. tid .. "-" .. n .. middle .. payload .. tail)
end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 else bad = bad + 1 end
  if ok + bad == share then finish() end
end
"""

DOWNLOAD_LUA = WRK_COMMON_LUA + r"""
local nthreads, list, payload_size = {threads}, "{tokens}", {size}
function init(args)
  mine, i, ok, bad = {{}}, 0, 0, 0
  local k = 0
  for line in io.lines(list) do
    if k % nthreads == tid then table.insert(mine, line) end
    k = k + 1
  end
end
local function escape(s)
  return (s:gsub("[^%w%-_.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end
function request()
  i = i + 1
  if i > #mine then return wrk.format("GET", "/version") end
  local xff = "10." .. (tid + 101) .. "." .. (math.floor(i / 250) % 250) .. "." .. (i % 250 + 1)
  return wrk.format("GET", "/download?token=" .. escape(mine[i]), {{["X-Forwarded-For"] = xff}})
end
function response(status, headers, body)
  if status == 200 and #body == payload_size then ok = ok + 1 else bad = bad + 1 end
  if i == #mine or #mine == 0 then finish() end
end
"""

NGINX_CONF = """
daemon off;
master_process on;
worker_processes 1;
user root;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  upstream nodes {{
{servers}    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 32g;
    proxy_request_buffering off;
    proxy_buffering off;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_read_timeout 4h;
    proxy_send_timeout 4h;
    location / {{ proxy_pass http://nodes; }}
  }}
}}
"""


class Postgres:
    """PostgreSQL 15 in a scratch directory, run as the postgres user, on a Unix socket in its data directory."""

    def __init__(self, workdir):
        self.data = os.path.join(workdir, "pgdata")
        os.makedirs(self.data)
        pw = pwd.getpwnam("postgres")
        os.chown(self.data, pw.pw_uid, pw.pw_gid)
        self.as_pg = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        subprocess.run(self.as_pg + [f"{PG_BIN}/initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E",
                                     "UTF8", "--no-sync"], check=True, capture_output=True)
        self.log = open(os.path.join(workdir, "postgres.log"), "wb")
        self.proc = subprocess.Popen(self.as_pg + [f"{PG_BIN}/postgres", "-D", self.data, "-k", self.data, "-p", "5432",
                                                   "-c", "listen_addresses=", "-c",
                                                   "shared_preload_libraries=pg_stat_statements", "-c",
                                                   "pg_stat_statements.track=all", "-c", "max_connections=100"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        b.wait_for(lambda: subprocess.run(["psql", "-X", "-q", "-d", self.uri("postgres"), "-c", "select 1"],
                                          capture_output=True).returncode == 0, "PostgreSQL")
        self.sql("postgres", "CREATE EXTENSION pg_stat_statements")

    def uri(self, db):
        return f"postgresql:///{db}?host={self.data}&port=5432&user=postgres"

    def sql(self, db, statement):
        p = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", self.uri(db),
                            "-c", statement], capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError(f"psql: {p.stderr}")
        return p.stdout

    def new_database(self, name):
        self.sql("postgres", f'CREATE DATABASE "{name}"')
        return self.uri(name)

    def master_pid(self):
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            return int(f.readline())

    def cpu_seconds(self):
        """The postmaster and every process under it (backends, writers, checkpointer)."""
        pids, todo = [], [self.master_pid()]
        while todo:
            p = todo.pop()
            pids.append(p)
            try:
                todo += b.children(p)
            except OSError:
                pass
        total = 0.0
        for p in pids:
            try:
                total += b.cpu_seconds([p])
            except OSError:
                pass  # a backend that ended meanwhile
        return total

    def reset_statements(self):
        self.sql("postgres", "SELECT pg_stat_statements_reset()")

    def statements(self, db):
        """Calls per statement executed in database db since the last reset."""
        out = self.sql("postgres", "SELECT s.calls, regexp_replace(left(s.query, 90), '\\s+', ' ', 'g') FROM "
                                   "pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
                                   f"WHERE d.datname = '{db}' ORDER BY s.calls DESC")
        rows = []
        for line in out.splitlines():
            if line.strip():
                calls, query = line.split("\t", 1)
                rows.append((int(calls), query))
        return rows

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.master_pid(), signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Balancer:
    def __init__(self, workdir, port, node_ports):
        self.port = port
        os.makedirs(workdir, exist_ok=True)
        servers = "".join(f"    server 127.0.0.1:{p};\n" for p in node_ports)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=workdir, port=port, servers=servers))
        self.out = open(os.path.join(workdir, "nginx.out"), "wb")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        b.wait_for(lambda: b.http_ok(f"http://127.0.0.1:{port}/version"), "nginx")

    @property
    def pids(self):
        return [self.proc.pid] + b.children(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def wrk_run(script_text, scratch, port):
    """Runs a wrk script whose threads each stop after their share and append a line to the marker file. wrk's
    main thread sleeps for its whole -d regardless, so it is interrupted (SIGINT) once every thread has written its
    line; the wall time is taken here, from wrk's start to the last line."""
    script, marker = os.path.join(scratch, "run.lua"), os.path.join(scratch, "threads-done")
    if os.path.exists(marker):
        os.remove(marker)
    with open(script, "w") as f:
        f.write(script_text.replace("@MARKER@", marker))
    t0 = time.monotonic()
    p = subprocess.Popen(["wrk", "-t", str(CONNECTIONS), "-c", str(CONNECTIONS), "-d", "300s", "--timeout", "60s",
                          "-s", script, f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    seconds = None
    while p.poll() is None:
        try:
            with open(marker) as f:
                if f.read().count("done") >= CONNECTIONS:
                    seconds = time.monotonic() - t0
                    p.send_signal(signal.SIGINT)
                    break
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    out, err = p.communicate()
    for line in out.splitlines():
        if line.startswith("RESULT"):
            ok, bad, micros = (int(x) for x in line.split()[1:])
            return ok, bad, seconds or micros / 1e6
    raise RuntimeError(f"wrk: {out} {err}")


def curl_upload(port, token, payload, xff):
    p = subprocess.run(["curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        f"X-Forwarded-For: {xff}", "-F", f"token={token}", "-F", f"myFile=@{payload}",
                        f"http://127.0.0.1:{port}/upload"], capture_output=True, text=True)
    if p.stdout != "200":
        raise RuntimeError(f"upload {token}: HTTP {p.stdout} {p.stderr}")


def curl_download(port, token, size, xff):
    p = subprocess.run(["curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                        "-H", f"X-Forwarded-For: {xff}", f"http://127.0.0.1:{port}/download?token={token}"],
                       capture_output=True, text=True)
    if p.stdout != f"200 {size}":
        raise RuntimeError(f"download {token}: {p.stdout} {p.stderr}")


class Cluster:
    """n nodes (n = 0: none) of one store, sharing one upload directory, optionally behind nginx."""

    def __init__(self, args, scratch, name, pg, nodes, balanced):
        self.dir = os.path.join(scratch, name)
        self.shared = os.path.join(self.dir, "uploads")
        os.makedirs(self.shared)
        self.pg, self.db = pg, name.replace("-", "_")
        env = {}
        if pg:
            env["QS_DATABASE_URL"] = pg.new_database(self.db)
        self.nodes = []
        try:
            for i in range(nodes):
                work = os.path.join(self.dir, f"node{i}")
                os.makedirs(work)
                os.symlink(self.shared, os.path.join(work, "uploads"))
                self.nodes.append(b.QsServer(args.server, work, b.free_port(), dict(env, QS_NODE_ID=f"n{i}")))
            self.balancer = Balancer(os.path.join(self.dir, "nginx"), b.free_port(),
                                     [n.port for n in self.nodes]) if balanced else None
        except Exception:
            self.stop()
            raise
        self.port = self.balancer.port if balanced else self.nodes[0].port

    def node_cpu(self):
        return sum(b.cpu_seconds(n.pids) for n in self.nodes)

    def tokens(self, path):
        if self.pg:
            toks = self.pg.sql(self.db, "SELECT token FROM qs_transfers ORDER BY token").split("\n")
        else:
            with open(os.path.join(self.nodes[0].workdir, "database.json")) as f:
                toks = sorted(json.load(f))
        toks = [t for t in toks if t]
        with open(path, "w") as f:
            f.write("".join(t + "\n" for t in toks))
        return len(toks)

    def trouble(self):
        lines = []
        for n in self.nodes:
            lines += b.trouble_lines(os.path.join(n.workdir, "server.out"))
        return lines

    def stop(self):
        if getattr(self, "balancer", None):
            self.balancer.stop()
        for n in self.nodes:
            n.stop()


def measure(cluster, fn):
    """Runs fn() and returns its result with the nodes', PostgreSQL's and nginx's CPU seconds around it."""
    n0 = cluster.node_cpu()
    p0 = cluster.pg.cpu_seconds() if cluster.pg else 0.0
    g0 = b.cpu_seconds(cluster.balancer.pids) if cluster.balancer else 0.0
    if cluster.pg:
        cluster.pg.reset_statements()
    res = fn()
    out = {"node_cpu_s": cluster.node_cpu() - n0}
    if cluster.pg:
        out["pg_cpu_s"] = cluster.pg.cpu_seconds() - p0
        out["statements"] = cluster.pg.statements(cluster.db)
    if cluster.balancer:
        out["nginx_cpu_s"] = b.cpu_seconds(cluster.balancer.pids) - g0
    return res, out


def small_phase(cluster, scratch, count, size_kib, prefix):
    """count uploads of size_kib KiB with wrk, then downloads of all of them."""
    size = size_kib * 1024
    share = count // CONNECTIONS
    result = {}
    (ok, bad, secs), m = measure(cluster, lambda: wrk_run(
        UPLOAD_LUA.format(share=share, prefix=prefix, size=size), scratch, cluster.port))
    result["upload"] = dict(m, ok=ok, bad=bad, seconds=secs, rate=ok / secs)
    tokens = os.path.join(scratch, "tokens.txt")
    stored = cluster.tokens(tokens)
    (ok2, bad2, secs2), m2 = measure(cluster, lambda: wrk_run(
        DOWNLOAD_LUA.format(threads=CONNECTIONS, tokens=tokens, size=size), scratch, cluster.port))
    result["download"] = dict(m2, ok=ok2, bad=bad2, seconds=secs2, rate=ok2 / secs2, stored=stored)
    for kind in ("upload", "download"):
        r = result[kind]
        done = max(r["ok"], 1)
        r["node_cpu_us"] = r["node_cpu_s"] / done * 1e6
        if "pg_cpu_s" in r:
            r["pg_cpu_us"] = r["pg_cpu_s"] / done * 1e6
            r["round_trips"] = sum(c for c, _ in r["statements"]) / done
        if "nginx_cpu_s" in r:
            r["nginx_cpu_us"] = r["nginx_cpu_s"] / done * 1e6
    return result


def large_phase(cluster, scratch, count, size_mib, prefix):
    payload = os.path.join(scratch, f"payload_{size_mib}m")
    if not os.path.exists(payload):
        with open(payload, "wb") as f:
            f.write(os.urandom(size_mib * MIB))
    tokens = [f"{prefix}{i}" for i in range(count)]

    def uploads():
        for i, t in enumerate(tokens):
            curl_upload(cluster.port, t, payload, f"10.200.{i // 250}.{i % 250 + 1}")

    def downloads():
        for i, t in enumerate(tokens):
            curl_download(cluster.port, t, size_mib * MIB, f"10.201.{i // 250}.{i % 250 + 1}")

    os.sync()
    _, up = measure(cluster, uploads)
    os.sync()
    _, down = measure(cluster, downloads)
    for r in (up, down):
        r["node_cpu_ms"] = r["node_cpu_s"] / count * 1e3
        if "pg_cpu_s" in r:
            r["pg_cpu_ms"] = r["pg_cpu_s"] / count * 1e3
            r["round_trips"] = sum(c for c, _ in r["statements"]) / count
    return {"upload": up, "download": down}


def med(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build-bench", "quillsparrow-server"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--small-count", type=int, default=1500, help="small uploads (and downloads) per run")
    ap.add_argument("--small-kib", type=int, default=64)
    ap.add_argument("--large-count", type=int, default=12)
    ap.add_argument("--large-mib", type=int, default=16)
    ap.add_argument("--only", choices=["cpu", "balancer"], default=None)
    ap.add_argument("--json", default=None)
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="qs-bench-shared-")
    os.chmod(scratch, 0o755)  # the postgres user reaches its data directory through it
    results = {"commit": b.git_head(), "args": vars(args), "runs": [], "loadavg": []}
    pg = None
    try:
        pg = Postgres(scratch)
        n = 0
        for r in range(args.rounds):
            plans = []
            if args.only in (None, "cpu"):
                stores = ["json", "pg"]
                plans += [(store, 1, False) for store in (stores if r % 2 == 0 else stores[::-1])]
            if args.only in (None, "balancer"):
                plans += [("pg", k, True) for k in ((1, 3) if r % 2 == 0 else (3, 1))]
            for store, nodes, balanced in plans:
                n += 1
                name = f"r{r}-{store}-{nodes}{'-lb' if balanced else ''}"
                results["loadavg"].append(os.getloadavg()[0])
                b.log(f"round {r + 1}: {name} (load average {os.getloadavg()[0]:.2f})")
                cluster = Cluster(args, scratch, name, pg if store == "pg" else None, nodes, balanced)
                try:
                    run = {"round": r, "store": store, "nodes": nodes, "balanced": balanced,
                           "loadavg": os.getloadavg()[0]}
                    run["small"] = small_phase(cluster, scratch, args.small_count, args.small_kib, f"s{n}-")
                    if not balanced:
                        run["large"] = large_phase(cluster, scratch, args.large_count, args.large_mib, f"l{n}-")
                    run["trouble"] = cluster.trouble()
                finally:
                    cluster.stop()
                for line in run["trouble"]:
                    b.log("server:", line)
                s = run["small"]
                b.log(f"  small up {s['upload']['ok']} ok {s['upload']['bad']} bad {s['upload']['rate']:.0f}/s "
                      f"{s['upload']['node_cpu_us']:.0f} us/up; down {s['download']['ok']} ok {s['download']['bad']} bad "
                      f"{s['download']['rate']:.0f}/s {s['download']['node_cpu_us']:.0f} us/down")
                if "large" in run:
                    lg = run["large"]
                    b.log(f"  large up {lg['upload']['node_cpu_ms']:.1f} ms, down {lg['download']['node_cpu_ms']:.1f} ms")
                results["runs"].append(run)
                shutil.rmtree(cluster.dir, ignore_errors=True)
    finally:
        if pg:
            pg.stop()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
        shutil.rmtree(scratch, ignore_errors=True)

    report(results, args)


def report(results, args):
    runs = results["runs"]

    def pick(store, nodes, balanced):
        return [x for x in runs if x["store"] == store and x["nodes"] == nodes and x["balanced"] == balanced]

    print(f"Commit {results['commit']}, {len(runs)} runs, load average {min(results['loadavg']):.2f}–"
          f"{max(results['loadavg']):.2f} at their starts.\n")
    js, ps = pick("json", 1, False), pick("pg", 1, False)
    if js and ps:
        print(f"| per transfer, one node (median of {len(ps)}) | JSON file | PostgreSQL | PostgreSQL / JSON | "
              f"PostgreSQL's own CPU | round trips |")
        print("|---|---|---|---|---|---|")
        # Small payloads in µs, large ones in ms, each upload then download.
        for size, label, unit, digits in (("small", f"{args.small_kib} KiB", "us", 0),
                                          ("large", f"{args.large_mib} MiB", "ms", 1)):
            for kind in ("upload", "download"):
                j = med([x[size][kind][f"node_cpu_{unit}"] for x in js])
                p = med([x[size][kind][f"node_cpu_{unit}"] for x in ps])
                pc = med([x[size][kind][f"pg_cpu_{unit}"] for x in ps])
                rt = med([x[size][kind]["round_trips"] for x in ps])
                shown = "µs" if unit == "us" else "ms"
                print(f"| {label} {kind}: server CPU | {j:.{digits}f} {shown} | {p:.{digits}f} {shown} | {p / j:.2f} | "
                      f"{pc:.{digits}f} {shown} | {rt:.2f} |")
        for kind in ("upload", "download"):
            j = med([x["small"][kind]["rate"] for x in js])
            p = med([x["small"][kind]["rate"] for x in ps])
            print(f"| {args.small_kib} KiB {kind}s per second, direct | {j:.0f} | {p:.0f} | {p / j:.2f} | | |")
        print()
        example = ps[-1]["small"]
        for kind in ("upload", "download"):
            print(f"Statements of one PostgreSQL run's {kind}s ({example[kind]['ok']} {kind}s): " +
                  "; ".join(f"{c} × `{q}`" for c, q in example[kind]["statements"]))
            print()
    one, three = pick("pg", 1, True), pick("pg", 3, True)
    if one and three:
        print(f"| through nginx, PostgreSQL (median of {len(one)}) | 1 node | 3 nodes | 3 / 1 |")
        print("|---|---|---|---|")
        for kind in ("upload", "download"):
            a = med([x["small"][kind]["rate"] for x in one])
            c = med([x["small"][kind]["rate"] for x in three])
            print(f"| {args.small_kib} KiB {kind}s per second | {a:.0f} | {c:.0f} | {c / a:.2f} |")
            a = med([x["small"][kind]["node_cpu_us"] for x in one])
            c = med([x["small"][kind]["node_cpu_us"] for x in three])
            print(f"| {kind}: all nodes' CPU per transfer | {a:.0f} µs | {c:.0f} µs | {c / a:.2f} |")
            a = med([x["small"][kind]["nginx_cpu_us"] for x in one])
            c = med([x["small"][kind]["nginx_cpu_us"] for x in three])
            print(f"| {kind}: nginx CPU per transfer | {a:.0f} µs | {c:.0f} µs | {c / a:.2f} |")
            a = med([x["small"][kind]["round_trips"] for x in one])
            c = med([x["small"][kind]["round_trips"] for x in three])
            print(f"| {kind}: database round trips | {a:.2f} | {c:.2f} | |")
        print()
    bad = sum(x["small"][k]["bad"] for x in runs for k in ("upload", "download"))
    print(f"Failed or short answers in all runs: {bad}; server warning lines: {sum(len(x['trouble']) for x in runs)}.")


if __name__ == "__main__":
    main()
