"""Shared helpers of the benchmarks: start and stop quillSparrow Server and nginx on loopback, run clients at once,
read CPU time and peak memory from /proc, build the load generator."""
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")
VERSION_DOC = '{"name":"quillSparrow Server","release_date":"2026-11-26","version":"3.1.0"}\n'


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def free_port():
    """A port free on every address of both families, as our server binds it: one free on 127.0.0.1 alone may
    still be held on the wildcard by a connection from another loopback address (in TIME_WAIT, say), which the
    /version runs' thousands of connections from 127.x.y.z make likely."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def cpu_split(pids):
    """utime and stime of the given processes (all their threads), in seconds."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11])
        system += int(fields[12])
    return user / TICK, system / TICK


def cpu_seconds(pids):
    """utime + stime of the given processes (all their threads), in seconds."""
    return sum(cpu_split(pids))


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    """Resets VmHWM to the current RSS (Linux clear_refs value 5), so VmHWM afterwards is the peak of what
    follows."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def wait_for(pred, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if pred():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def port_open(port):
    """Whether a listener holds the port on 127.0.0.1, seen in the kernel's socket table rather than by
    connecting, which a TLS server would count as a failed handshake."""
    want = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":  # 0A: LISTEN
                    return True
    return False


def http_ok(url):
    with urllib.request.urlopen(url, timeout=2) as r:
        return r.status == 200


TROUBLE = re.compile(r"\[(FAIL2BAN|RATE-LIMIT|UPLOAD-ERR|UPLOAD-WARN|DOWN-ERR|DOWN-WARN|ERROR|WARN)\s*\]")


def trouble_lines(server_out):
    """Event lines of the server that would mean the benchmark itself was refused or failed somewhere."""
    with open(server_out, errors="replace") as f:
        return [line.rstrip() for line in f if TROUBLE.search(line)]


def round_order(r, ours, nginx):
    """Which server goes first alternates by round, so background load hits both alike."""
    order = [("ours", ours), ("nginx", nginx)]
    return order if r % 2 == 0 else order[::-1]


def stop_servers(ours, nginx, scratch, results):
    """Stops both servers (either may be None), records our log's trouble lines, removes the scratch folder."""
    if ours:
        ours.stop()
        results["ours_trouble_lines"] = trouble_lines(os.path.join(scratch, "qs", "server.out"))
        for line in results["ours_trouble_lines"]:
            log("server:", line)
    if nginx:
        nginx.stop()
    shutil.rmtree(scratch, ignore_errors=True)


def git_head():
    return subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()


def build_loadgen(out_dir):
    binary = os.path.join(out_dir, "loadgen")
    source = os.path.join(HERE, "loadgen.cpp")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", binary, source, "-pthread"], check=True)
    return binary


class QsServer:
    """quillSparrow Server in plain-HTTP mode in a scratch working directory. The console's standard input
    is a pipe that stays open until stop(); the server is stopped with SIGTERM."""

    def __init__(self, binary, workdir, port, env=None):
        self.binary, self.workdir, self.port = os.path.abspath(binary), workdir, port
        os.makedirs(workdir, exist_ok=True)
        env = dict(os.environ, DOMAIN="off", HTTP_PORT=str(port), **(env or {}))
        env.pop("HTTPS_PORT", None)
        env.pop("PORT", None)
        self.out = open(os.path.join(workdir, "server.out"), "wb")
        self.proc = subprocess.Popen([self.binary], cwd=workdir, env=env, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_for(lambda: http_ok(f"http://127.0.0.1:{port}/version"), "quillSparrow Server")

    @property
    def pids(self):
        return [self.proc.pid]

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.out.close()


NGINX_CONF = """
daemon off;
master_process on;
worker_processes {workers};
user root;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location = /version {{
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      return 200 '{version}';
    }}
    location /dav/ {{
      root {dir}/www;
      dav_methods PUT DELETE;
      create_full_put_path on;
      client_max_body_size 0;
    }}
  }}
}}
"""


class Nginx:
    """nginx with a fixed /version answer and a WebDAV PUT location /dav/ whose files it serves back
    with sendfile. Access logging is off, like the server, which logs nothing for /version."""

    def __init__(self, workdir, port, workers=2):
        self.workdir, self.port = workdir, port
        os.makedirs(os.path.join(workdir, "www", "dav"), exist_ok=True)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=workdir, port=port, workers=workers, version=VERSION_DOC))
        self.out = open(os.path.join(workdir, "nginx.out"), "wb")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_for(lambda: http_ok(f"http://127.0.0.1:{port}/version"), "nginx")
        wait_for(lambda: len(children(self.proc.pid)) >= workers, "nginx workers")

    @property
    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def dav_path(self, name):
        return os.path.join(self.workdir, "www", "dav", name)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful; workers finish and exit
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait()
        self.out.close()


def raise_nofile(wanted):
    """Raises the soft limit of open files (inherited by the servers and clients started afterwards) towards
    wanted, up to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(hard, wanted),
                                                    hard))


def run_at_once(commands, pids, timeout):
    """Starts the command lines at once and waits for all of them, at most timeout seconds in all (then the
    ones still running are killed and RuntimeError raised). Returns the wall seconds, the CPU seconds the
    given server processes spent meanwhile and each command's standard output. A command that fails raises
    RuntimeError with its standard error."""
    cpu0, t0 = cpu_seconds(pids), time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for c in commands]
    outs = []
    try:
        for cmd, p in zip(commands, procs):
            try:
                out, err = p.communicate(timeout=max(0.1, t0 + timeout - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise RuntimeError(f"{cmd[0]} still running after {timeout} s: {' '.join(cmd)}")
            if p.returncode != 0:
                raise RuntimeError(f"{' '.join(cmd)}: exit status {p.returncode}: {err.strip()}")
            outs.append(out)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return time.monotonic() - t0, cpu_seconds(pids) - cpu0, outs
