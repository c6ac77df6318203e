#!/bin/bash
# Syscall profile of one upload and one download through quillSparrow Server: how many reads and writes the
# payload takes and how large they are on average. Shows at a glance whether the body is read and written
# in large pieces. Needs strace and curl; runs the server in a scratch directory and removes it afterwards.
#
# Usage: bench/upload_syscalls.sh [server binary] [payload MiB, default 64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$(realpath "${1:-$here/../build-bench/quillsparrow-server}")
mib=${2:-64}
scratch=$(mktemp -d /tmp/qs-bench-syscalls-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
head -c $((mib << 20)) /dev/urandom > "$scratch/payload"
mkdir "$scratch/run"
(cd "$scratch/run" && DOMAIN=off HTTP_PORT=$port exec "$server" < /dev/null > server.out 2>&1) &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/version" > /dev/null && break; sleep 0.1; done

# Prints: syscall, calls, average bytes returned, for the payload-moving calls of one traced transfer.
summarize() {
  python3 - "$1" <<'PY'
import re, sys
calls, total = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"\d+ +(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)", line)
    if not m or "unfinished" in line:
        continue
    name = m.group(1)
    calls[name] = calls.get(name, 0) + 1
    r = re.search(r"= (\d+)$", line.strip())
    total[name] = total.get(name, 0) + (int(r.group(1)) if r else 0)
for name in sorted(calls, key=calls.get, reverse=True):
    print(f"  {name:16} {calls[name]:9d} calls  {total[name] / calls[name]:10.0f} bytes/call avg")
PY
}

trace="recvmsg,recvfrom,read,readv,write,writev,pwrite64,sendmsg,sendto,sendfile,fsync,fdatasync,timerfd_settime,epoll_wait,futex"
strace -f -qq -p "$pid" -e trace=$trace -o "$scratch/up.trace" &
tracer=$!
sleep 1
curl -sS --interface 127.50.0.1 -o /dev/null -w "upload:   HTTP %{http_code}, %{size_upload} bytes in %{time_total} s (traced)\n" \
  -F token=syscalls -F "myFile=@$scratch/payload" "http://127.0.0.1:$port/upload"
sleep 0.5
kill -INT $tracer; wait $tracer 2>/dev/null || true
summarize "$scratch/up.trace"

strace -f -qq -p "$pid" -e trace=$trace -o "$scratch/down.trace" &
tracer=$!
sleep 1
curl -sS --interface 127.50.0.2 -o /dev/null -w "download: HTTP %{http_code}, %{size_download} bytes in %{time_total} s (traced)\n" \
  "http://127.0.0.1:$port/download?token=syscalls"
sleep 0.5
kill -INT $tracer; wait $tracer 2>/dev/null || true
summarize "$scratch/down.trace"
