#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a Release build and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build; last, the tests labelled "concurrency" in a
# ThreadSanitizer build (only their binaries are built there), so a data race fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

./scripts/install-deps.sh

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs="$(nproc)"

echo "== Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=ON -DQS_WERROR="$werror" > /dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_BUILD_TESTS=ON -DQS_SANITIZE=ON -DQS_WERROR="$werror" > /dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (tests labelled concurrency)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_BUILD_TESTS=ON -DQS_TSAN=ON -DQS_WERROR="$werror" > /dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=error
