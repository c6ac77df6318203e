#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing, so a second run
# is quick. Needs root (or sudo) the first time.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  curl openssl nghttp2-client python3 tmux tzdata
  clang libclang-rt-14-dev
  pebble
  postgresql libpq-dev nginx
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
