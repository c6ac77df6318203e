#!/usr/bin/env python3
"""The command-line client `quillsparrow` against curl, over HTTPS on loopback, in one run.

For each size (1 GiB and 4 GiB by default) and each round, in alternating order:
  * send: `quillsparrow send FILE` (encrypts as it reads on a thread of its own, tus PATCHes of 256 MiB, each synced by the server)
    against curl's multipart POST of the same file to /upload (one body, synced once);
  * receive: `quillsparrow receive LINK -o DIR` (preview, download, decryption, fsync, rename) against
    `curl -o FILE` of a payload of the same size from /download (no decryption, no fsync).
Reported: the rate (size / wall time of the whole command, process start included), the client's CPU seconds
per GiB and peak RSS (from wait4), the server's CPU seconds per GiB (/proc/<pid>/stat), and each rate as a
fraction of curl's in the same round (target: at least 0.9). `sync` runs before every transfer, so no side
inherits the other's dirty pages. The server runs with an upload rate limit that the run cannot reach.

Needs GNU time (Debian package `time`) for the peak RSS.

Usage: bench/client_transfers.py [--server build/quillsparrow-server] [--client build/quillsparrow]
                                 [--rounds 3] [--sizes-mib 1024,4096]
Prints a Markdown section for bench/RESULTS.md on standard output, progress on standard error.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib as b  # noqa: E402

MiB = 1 << 20


class Server:
    def __init__(self, binary, work):
        self.dir = os.path.join(work, "server")
        os.makedirs(self.dir)
        self.cert = os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", os.path.join(self.dir, "key.pem"), "-out", self.cert], check=True,
                       capture_output=True)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write('{"rate_limit": {"max_requests": 100000, "window_seconds": 60}}\n')
        self.log = open(os.path.join(work, "server.log"), "w+")
        self.port, self.http_port = b.free_port(), b.free_port()
        env = {"PATH": os.environ["PATH"], "HOME": self.dir, "HTTPS_PORT": str(self.port),
               "HTTP_PORT": str(self.http_port)}
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        b.wait_for(lambda: self.proc.poll() is not None or b.port_open(self.port), "the server's HTTPS port")
        if self.proc.poll() is not None:
            raise RuntimeError("the server did not start: " + open(self.log.name).read()[-2000:])
        self.base = f"https://127.0.0.1:{self.port}/"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


def run(server, argv, env=None):
    """Wall seconds, client CPU seconds, client peak RSS in MiB, server CPU seconds, standard output."""
    subprocess.run(["sync"], check=True)
    before = b.cpu_seconds([server.proc.pid])
    t0 = time.monotonic()
    # GNU time reports the peak RSS of the command itself (a child forked from Python would count Python's);
    # wait4 on it gives the command's CPU time. The pipes carry little (a link, a name).
    rss_file = os.path.join(server.dir, "..", "rss.txt")
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = proc.stdout.read(), proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}): {err.decode(errors='replace')}")
    server_cpu = b.cpu_seconds([server.proc.pid]) - before
    with open(rss_file) as f:
        rss_mib = int(f.read().split()[-1]) / 1024
    return wall, usage.ru_utime + usage.ru_stime, rss_mib, server_cpu, out.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(b.REPO, "build", "quillsparrow-server"))
    ap.add_argument("--client", default=os.path.join(b.REPO, "build", "quillsparrow"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes-mib", default="1024,4096")
    ap.add_argument("--send-args", default="", help="more arguments for quillsparrow send, e.g. '--chunk-size 16M'")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes_mib.split(",") if s]
    work = tempfile.mkdtemp(prefix="qs-bench-client-", dir=os.environ.get("BENCH_DIR"))
    server = Server(os.path.abspath(args.server), work)
    env = {"PATH": os.environ["PATH"], "HOME": work}
    results = {}  # (size, figure) -> list of values
    load = []
    try:
        for size in sizes:
            source = os.path.join(work, f"source-{size}.bin")
            with open(source, "wb") as f:
                for _ in range(size):
                    f.write(os.urandom(MiB))
            received_dir = os.path.join(work, "received")
            for r in range(args.rounds):
                load.append(os.getloadavg()[0])
                b.log(f"{size} MiB, round {r + 1}, load {load[-1]:.2f}")

                def ours_send():
                    wall, cpu, rss, scpu, out = run(server, [args.client, "send", source, "--server", server.base,
                                                             "--cacert", server.cert] + args.send_args.split(), env)
                    ours_send.link = out.strip().splitlines()[-1]
                    return wall, cpu, rss, scpu

                def curl_send():
                    token = f"curl-{size}-{r}"
                    wall, cpu, rss, scpu, _ = run(server, ["curl", "-sS", "--fail", "--cacert", server.cert, "-o",
                                                           "/dev/null", "-F", f"token={token}", "-F",
                                                           f"myFile=@{source}", server.base + "upload"])
                    curl_send.token = token
                    return wall, cpu, rss, scpu

                def ours_receive():
                    os.makedirs(received_dir, exist_ok=True)
                    res = run(server, [args.client, "receive", ours_send.link, "-o", received_dir, "--cacert",
                                       server.cert], env)
                    shutil.rmtree(received_dir)
                    return res[:4]

                def curl_receive():
                    target = os.path.join(work, "curl-received.bin")
                    res = run(server, ["curl", "-sS", "--fail", "--cacert", server.cert, "-o", target,
                                       server.base + "download?token=" + curl_send.token])
                    os.unlink(target)
                    return res[:4]

                pairs = [("send", ours_send, curl_send), ("receive", ours_receive, curl_receive)]
                for what, ours, curl in pairs:
                    order = [("ours", ours), ("curl", curl)] if r % 2 == 0 else [("curl", curl), ("ours", ours)]
                    got = {}
                    for who, fn in order:
                        got[who] = fn()
                        wall, cpu, rss, scpu = got[who]
                        b.log(f"  {who} {what}: {wall:.2f} s ({size / wall:.0f} MiB/s), client CPU {cpu:.2f} s, "
                              f"RSS {rss:.1f} MiB, server CPU {scpu:.2f} s")
                    for who in ("ours", "curl"):
                        wall, cpu, rss, scpu = got[who]
                        results.setdefault((size, what, who, "rate"), []).append(size / wall)
                        results.setdefault((size, what, who, "cpu"), []).append(cpu / (size / 1024))
                        results.setdefault((size, what, who, "rss"), []).append(rss)
                        results.setdefault((size, what, who, "scpu"), []).append(scpu / (size / 1024))
                    results.setdefault((size, what, "ratio"), []).append(
                        (size / got["ours"][0]) / (size / got["curl"][0]))
            os.unlink(source)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = lambda key: statistics.median(results[key])  # noqa: E731
    print(f"Rounds: {args.rounds}, 1-min load at the rounds' starts: {min(load):.2f}–{max(load):.2f} "
          f"(`uptime` at the end: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()})\n")
    print("| transfer | ours MiB/s | curl MiB/s | ours / curl (rounds) | client CPU s/GiB ours · curl | "
          "client peak RSS MiB ours · curl | server CPU s/GiB ours · curl |")
    print("|---|---|---|---|---|---|---|")
    for size in sizes:
        for what in ("send", "receive"):
            ratios = results[(size, what, "ratio")]
            mark = "✓" if statistics.median(ratios) >= 0.9 else "✗"
            print(f"| {what} {size} MiB | {med((size, what, 'ours', 'rate')):.0f} | "
                  f"{med((size, what, 'curl', 'rate')):.0f} | {statistics.median(ratios):.2f} {mark} "
                  f"({' '.join(f'{x:.2f}' for x in ratios)}) | "
                  f"{med((size, what, 'ours', 'cpu')):.2f} · {med((size, what, 'curl', 'cpu')):.2f} | "
                  f"{med((size, what, 'ours', 'rss')):.1f} · {med((size, what, 'curl', 'rss')):.1f} | "
                  f"{med((size, what, 'ours', 'scpu')):.2f} · {med((size, what, 'curl', 'scpu')):.2f} |")


if __name__ == "__main__":
    main()
