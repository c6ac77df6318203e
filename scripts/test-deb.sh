#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh), then installs it into a throwaway Debian 12 root and checks
# what an operator relies on: the unit passes `systemd-analyze verify` and scores below 3.0 in `systemd-analyze
# security --offline=true`; installing creates the system user and /var/lib/quillsparrow (0750, the user's),
# enables the unit without starting it, and the executable answers --version; the server, started as that user
# with the environment file, serves /version; an upgrade to a higher version keeps a stored transfer
# downloadable; `dpkg -r` keeps the state, `dpkg -P` removes it. Last, installed once more, the root is booted
# with systemd-nspawn, and the unit must start the server at boot, as its user, on port 80, and stop it in order.
#
# systemd is not PID 1 on this machine, nor in the root while dpkg runs in it, so the package's scripts enable
# the unit and start nothing, as they do wherever systemd does not run. The test then starts the server by hand
# as the unit would: as the user quillsparrow (setpriv), in /var/lib/quillsparrow, with the settings of
# /etc/default/quillsparrow-server, only HTTP_PORT replaced by a free port so that it cannot clash with anything
# else on the machine. The boot at the end is where systemd itself runs the unit, sandbox and all.
#
# The root is made by debootstrap from the Debian archive apt already uses; the finished root is cached as a
# tar file in build/deb/cache (keyed by the package's dependencies), so a second run does not download it
# again. Mounts, the server and the root are cleaned up on every way out. Needs root.
#   --no-build   test the package scripts/build-deb.sh built last instead of building it anew
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

build=yes
case "${1:-}" in
  "") ;;
  --no-build) build=no ;;
  *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
esac

out="$here/build/deb"
work="$out/test"
cache="$out/cache"
root="$work/root"
staging="$cache/staging"
server_pid=""

log() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
expect() {  # expect "what is checked" command...
  local what="$1"; shift
  if "$@"; then printf 'ok: %s\n' "$what"; else fail "$what"; fi
}

# Unmounts whatever is mounted below a directory (deepest first), then removes the directory without
# crossing into another file system, so a mount that would not go away is never emptied.
remove_tree() {
  local dir="$1" target
  [ -e "$dir" ] || return 0
  while read -r target; do
    umount -l "$target" 2> /dev/null || true
  done < <(findmnt -rn -o TARGET | grep -F "$dir/" | sort -r)
  rm -rf --one-file-system "$dir"
}

cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
    kill -TERM "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  remove_tree "$root"
  remove_tree "$staging"
  if [ $status -eq 0 ]; then log "package test passed"; else log "package test failed (status $status)"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"

if [ "$build" = yes ]; then
  log "building the package"
  scripts/build-deb.sh
fi
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
arch="$(dpkg --print-architecture)"
deb="$out/quillsparrow-server_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no package at $deb"

# The package to upgrade to: the same contents under a higher version, so dpkg runs the whole upgrade path
# (old prerm, new preinst, unpack, old postrm, new postinst) over the state the first version left.
next="${version}+upgradetest1"
dpkg --compare-versions "$next" gt "$version" || fail "$next is not higher than $version"
remove_tree "$work"
mkdir -p "$work" "$cache"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $next/" "$work/repack/DEBIAN/control"
next_deb="$work/quillsparrow-server_${next}_${arch}.deb"
dpkg-deb --root-owner-group -b "$work/repack" "$next_deb" > /dev/null
rm -rf "$work/repack"

# --- The throwaway root ----------------------------------------------------------------------------------
# The first alternative of each dependency, without versions: what dpkg -i needs in the root.
deps="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' |
        grep -v '^$' | sort -u | paste -sd, -)"
mirror="$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2> /dev/null || true)"
mirror="${mirror:-http://deb.debian.org/debian}"
tarball="$cache/bookworm-minbase-$(printf '%s' "$deps" | sha256sum | cut -c1-16).tar"
if [ ! -f "$tarball" ]; then
  log "making a Debian 12 root with $deps from $mirror (cached in $tarball)"
  remove_tree "$staging"
  debootstrap --variant=minbase --include="$deps" bookworm "$staging" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; fail "debootstrap (log: $cache/debootstrap.log)"; }
  chroot "$staging" apt-get clean
  tar -C "$staging" -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  remove_tree "$staging"
  # Roots made for other dependencies are not used again.
  find "$cache" -maxdepth 1 -name 'bookworm-minbase-*.tar' ! -path "$tarball" -delete
fi
log "unpacking the root"
mkdir -p "$root"
tar -C "$root" -xpf "$tarball"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/first.deb"
cp "$next_deb" "$root/tmp/next.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
state=/var/lib/quillsparrow

# --- Install ---------------------------------------------------------------------------------------------
log "installing $version"
in_root dpkg -i /tmp/first.deb
expect "the system user quillsparrow exists, without a login shell" \
  test "$(in_root getent passwd quillsparrow | cut -d: -f6,7)" = "$state:/usr/sbin/nologin"
uid="$(in_root id -u quillsparrow)"
expect "it is a system user (uid $uid)" test "$uid" -lt 1000
expect "its group exists" in_root getent group quillsparrow > /dev/null
expect "$state exists with mode 0750, owned by quillsparrow" \
  test "$(in_root stat -c '%a %U:%G' "$state")" = "750 quillsparrow:quillsparrow"
expect "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/quillsparrow.service"
expect "nothing was started without systemd (the state directory is empty)" \
  test -z "$(ls -A "$root$state")"
expect "quillsparrow-server answers --version" \
  test "$(in_root quillsparrow-server --version)" = "quillSparrow Server v${version%%-*}"
env_file="$root/etc/default/quillsparrow-server"
is_conffile() { in_root dpkg-query -W -f='${Conffiles}\n' quillsparrow-server | grep -q "^ $1 "; }
expect "the environment file is a conffile" is_conffile /etc/default/quillsparrow-server
expect "the environment file is readable by root only" test "$(stat -c %a "$env_file")" = 600
expect "its defaults are plain HTTP on port 8080 and no self-upgrade" \
  test "$(grep -v '^#' "$env_file" | grep . | sort | paste -sd' ' -)" = "DOMAIN=off HTTP_PORT=8080 QS_SELF_UPGRADE=off"
lists_commented() {
  local name
  for name in "$@"; do grep -q "^#$name=" "$env_file" || return 1; done
}
expect "every other setting is in it, commented" lists_commented PORT HTTPS_PORT SSL_EMAIL CERT_DIR SSL_CERT SSL_KEY \
  QS_TRANSFER_IDLE_TIMEOUT QS_TRUSTED_PROXIES QS_DATABASE_URL QS_NODE_ID QS_UPDATE_URL QS_RELEASE_PUBLIC_KEY
executables="$(in_root dpkg -L quillsparrow-server | sed -n 's|^/usr/bin/||p' | paste -sd' ' -)"
man_pages_present() {
  local exe
  for exe in $executables; do test -f "$root/usr/share/man/man1/$exe.1.gz" || return 1; done
}
expect "a manual page for each executable ($executables)" man_pages_present
expect "the operator's documentation" test -f "$root/usr/share/doc/quillsparrow-server/README.md.gz"

log "checking the unit"
unit=/lib/systemd/system/quillsparrow.service
# Its Documentation= names the manual page, checked above; the root has no man command to look it up with.
expect "systemd-analyze verify passes" in_root systemd-analyze verify --man=no "$unit"
score="$(in_root systemd-analyze security --offline=true --no-pager "$unit" |
         sed -n 's/.*Overall exposure level for quillsparrow.service: \([0-9.]*\).*/\1/p')"
expect "systemd-analyze security scores it below 3.0 (it says $score)" \
  awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 < 3.0) }'

# --- The server, started by hand as the unit would -------------------------------------------------------
start_server() {
  local name="$1" attempt i
  # The free port is only free when asked: another program may take it before the server binds it, and then
  # the start is tried again on another one.
  for attempt in 1 2 3 4 5; do
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin /bin/sh -c '
        set -a; . /etc/default/quillsparrow-server; set +a
        HTTP_PORT="$1"; export HTTP_PORT
        cd /var/lib/quillsparrow
        exec setpriv --reuid=quillsparrow --regid=quillsparrow --init-groups --inh-caps=-all \
             /usr/bin/quillsparrow-server' sh "$port" < /dev/null > "$work/server-$name.log" 2>&1 &
    server_pid=$!
    for i in $(seq 1 300); do
      if curl -fsS -o "$work/version-$name" "http://127.0.0.1:$port/version" 2> /dev/null; then return 0; fi
      if ! kill -0 "$server_pid" 2> /dev/null; then
        wait "$server_pid" || true
        server_pid=""
        grep -q "Address already in use" "$work/server-$name.log" && continue 2
        cat "$work/server-$name.log" >&2
        fail "the server ($name) ended"
      fi
      sleep 0.1
    done
    cat "$work/server-$name.log" >&2
    fail "the server ($name) did not answer /version on port $port"
  done
  cat "$work/server-$name.log" >&2
  fail "the server ($name) found no free port in five tries"
}
stop_server() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  expect "the server stopped in order on SIGTERM" test "$status" -eq 0
}

log "serving from $version"
start_server first
expect "/version answers with ${version%%-*}" grep -q "${version%%-*}" "$work/version-first"
expect "the server runs as quillsparrow" test "$(awk '/^Uid:/ { print $2 }' "/proc/$server_pid/status")" = "$uid"
head -c 300000 /dev/urandom > "$work/payload"
token="package-test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
expect "a transfer is stored" test "$(curl -sS -F "token=$token" -F "myFile=@$work/payload" \
  "http://127.0.0.1:$port/upload")" = "Upload successful!"
stop_server
before="$(cd "$root$state" && find . -type f ! -name console.sock -exec sha256sum {} + | sort)"

log "upgrading to $next"
in_root dpkg -i /tmp/next.deb
expect "the upgraded package is installed" \
  test "$(in_root dpkg-query -W -f='${Version}' quillsparrow-server)" = "$next"
expect "the upgrade left the state as it was" \
  test "$(cd "$root$state" && find . -type f ! -name console.sock -exec sha256sum {} + | sort)" = "$before"
expect "and $state keeps its mode and owner" \
  test "$(in_root stat -c '%a %U:%G' "$state")" = "750 quillsparrow:quillsparrow"
start_server upgraded
curl -fsS -o "$work/downloaded" "http://127.0.0.1:$port/download?token=$token"
expect "the transfer stored before the upgrade downloads intact" cmp -s "$work/payload" "$work/downloaded"
token2="$token-kept"
expect "a second transfer is stored" test "$(curl -sS -F "token=$token2" -F "myFile=@$work/payload" \
  "http://127.0.0.1:$port/upload")" = "Upload successful!"
stop_server

log "removing"
in_root dpkg -r quillsparrow-server
expect "remove takes the executable" test ! -e "$root/usr/bin/quillsparrow-server"
state_kept() { test -f "$root$state/database.json" && compgen -G "$root$state/uploads/transfer_*" > /dev/null; }
expect "remove keeps the state (the database and the second transfer's payload)" state_kept
expect "remove keeps the environment file" test -f "$env_file"

log "purging"
in_root dpkg -P quillsparrow-server
expect "purge removes the state" test ! -e "$root$state"
expect "purge removes the environment file" test ! -e "$env_file"
expect "purge removes the unit's enablement" \
  test ! -e "$root/etc/systemd/system/multi-user.target.wants/quillsparrow.service"

# --- The unit under systemd ------------------------------------------------------------------------------
# systemd-nspawn boots the root with systemd as its PID 1, on a network of its own (loopback only), so the unit
# runs as installed: its user, state directory, environment file, sandbox and system call filter. The port is
# moved to 80, which only CAP_NET_BIND_SERVICE allows. A probe unit records what it sees and powers off.
log "installing $version again and booting the root with systemd"
in_root dpkg -i /tmp/first.deb > /dev/null
sed -i 's/^HTTP_PORT=8080$/HTTP_PORT=80/' "$env_file"
cat > "$root/usr/local/sbin/package-probe" <<'PROBE'
#!/bin/bash
# Records the state of quillsparrow.service in /probe once it answers, then stops it and powers off.
mkdir -p /probe
get() {
  exec 3<> /dev/tcp/127.0.0.1/80 || return 1
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
for _ in $(seq 1 150); do (exec 3<> /dev/tcp/127.0.0.1/80) 2> /dev/null && break; sleep 0.2; done
get /version > /probe/version 2>&1
systemctl show -p ActiveState -p User -p RestartForceExitStatus quillsparrow > /probe/running
pid="$(systemctl show -P MainPID quillsparrow)"
awk '/^Uid:/ { print $2 }' "/proc/$pid/status" > /probe/uid
stat -c '%a %U:%G' /var/lib/quillsparrow > /probe/state
systemctl stop quillsparrow
systemctl show -p ActiveState -p ExecMainStatus quillsparrow > /probe/stopped
journalctl -u quillsparrow --no-pager > /probe/journal 2>&1
systemctl --no-block poweroff
PROBE
chmod 0755 "$root/usr/local/sbin/package-probe"
cat > "$root/etc/systemd/system/package-probe.service" <<'UNIT'
[Unit]
Description=Records the package's service for scripts/test-deb.sh
After=quillsparrow.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/package-probe
[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/package-probe.service "$root/etc/systemd/system/multi-user.target.wants/"
umount "$root/proc"
timeout 180 systemd-nspawn --quiet --directory="$root" --boot --private-network --register=no --keep-unit \
  > "$work/boot.log" 2>&1 || true
probe="$root/probe"
[ -f "$probe/stopped" ] || { tail -30 "$work/boot.log" >&2; fail "the probe did not finish (boot log: $work/boot.log)"; }
expect "systemd started the unit at boot, as quillsparrow, with RestartForceExitStatus=75" \
  test "$(sort "$probe/running" | paste -sd' ' -)" = "ActiveState=active RestartForceExitStatus=75 User=quillsparrow"
expect "its process runs as the user quillsparrow" test "$(cat "$probe/uid")" = "$uid"
expect "it serves /version on port 80 (CAP_NET_BIND_SERVICE) inside its sandbox" \
  grep -q '"version":"'"${version%%-*}"'"' "$probe/version"
expect "the state directory is still 0750 and the user's" test "$(cat "$probe/state")" = "750 quillsparrow:quillsparrow"
expect "systemctl stop ends it in order (status 0)" \
  test "$(sort "$probe/stopped" | paste -sd' ' -)" = "ActiveState=inactive ExecMainStatus=0"
