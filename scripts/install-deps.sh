#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing, so a second run
# is quick, then the Node packages of the tests in tests/node (npm ci, only when they are missing or their
# lock file changed). Needs root (or sudo) the first time.
# --package: also the tools that build and test the Debian package (scripts/build-deb.sh, scripts/test-deb.sh),
# and nothing for Node.
set -euo pipefail

for_package=no
if [ "${1:-}" = "--package" ]; then for_package=yes; fi

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  curl openssl nghttp2-client python3 tmux tzdata
  clang libclang-rt-14-dev
  pebble
  postgresql libpq-dev nginx
  prometheus
  systemd
  nodejs
  chromium
)
if [ "$for_package" = yes ]; then
  packages+=(debhelper dpkg-dev lintian help2man debootstrap util-linux systemd-container)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian's nodejs leaves npm to a package of its own; a Node.js build that bundles npm conflicts with that
# package, so it is asked for only when no npm is on the path.
if [ "$for_package" = no ] && ! command -v npm > /dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$for_package" = yes ]; then exit 0; fi

# The tests' Node packages, exactly as the lock file pins them. The lock's hash, kept in node_modules once npm ci
# has succeeded, tells whether they are current.
# Those of tests/node (tus-js-client) and of tests/web (playwright-core, http_ece, jsQR).
root="$(cd "$(dirname "$0")/.." && pwd)"
for node_tests in "$root/tests/node" "$root/tests/web"; do
  lock_hash="$(sha256sum "$node_tests/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$node_tests/node_modules/.lock-sha256" 2>/dev/null)" != "$lock_hash" ]; then
    echo "Installing the Node packages of ${node_tests#"$root/"} (npm ci)"
    (cd "$node_tests" && npm ci --no-audit --no-fund --loglevel=error > /dev/null)
    echo "$lock_hash" > "$node_tests/node_modules/.lock-sha256"
  fi
done
