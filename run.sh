#!/usr/bin/env bash
# Installs what is missing, builds the server (Release) and starts it in ./data (or $DATA_DIR).
# Plain HTTP on port 8080 unless DOMAIN / HTTP_PORT (or certificate settings) say otherwise, with the browser
# client on http://localhost:8080/ unless QS_WEB_CLIENT=off.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=OFF > /dev/null
cmake --build build --target quillsparrow-server

data="${DATA_DIR:-$here/data}"
mkdir -p "$data"
cd "$data"
export DOMAIN="${DOMAIN-off}"
export HTTP_PORT="${HTTP_PORT:-8080}"
export QS_WEB_CLIENT="${QS_WEB_CLIENT:-on}"
exec "$here/build/quillsparrow-server" "$@"
