#!/usr/bin/env bash
# Builds the multipart fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs it over the seed
# corpus for a bounded number of runs. Where libFuzzer cannot be linked (no clang++, or no
# libclang-rt-14-dev), it runs the g++-built replay driver given by --replay instead, unless
# QS_FUZZ_REQUIRE_LIBFUZZER=1 asks for a failure.
#
#   run_fuzz.sh --out DIR [--replay BINARY] [--runs N]
# Environment: QS_FUZZ_CXX (compiler, default clang++ or clang++-14), QS_FUZZ_SEED (default 1, so a CTest
# run is reproducible), QS_FUZZ_REQUIRE_LIBFUZZER.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="" replay="" runs=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --replay) replay="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "run_fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$out" ]; then echo "run_fuzz.sh: --out DIR is required" >&2; exit 2; fi
mkdir -p "$out"

sources=("$here/multipart_fuzz.cpp" "$root/src/transfer/multipart.cpp" "$root/src/transfer/multipart_scan.cpp")
headers=("$root/src/transfer/multipart.h" "$root/src/transfer/multipart_scan.h" "$root/src/core/result.h" "$root/src/core/error_category.h")

cxx="${QS_FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" > /dev/null 2>&1; then cxx="$candidate"; break; fi
  done
fi

have_libfuzzer=no
why="no clang++ found"
if [ -n "$cxx" ]; then
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n' \
    > "$out/probe.cpp"
  if "$cxx" -fsanitize=fuzzer,address "$out/probe.cpp" -o "$out/probe" > "$out/probe.log" 2>&1; then
    have_libfuzzer=yes
  else
    why="$cxx cannot link libFuzzer (is libclang-rt-14-dev installed?): $(tail -n 1 "$out/probe.log")"
  fi
fi

if [ "$have_libfuzzer" = no ]; then
  if [ "${QS_FUZZ_REQUIRE_LIBFUZZER:-0}" = 1 ] || [ -z "$replay" ]; then
    echo "run_fuzz.sh: $why" >&2
    exit 1
  fi
  echo "NOTE: $why; replaying the corpus with mutations through $replay instead"
  exec "$replay" --mutations=$((runs / 10 + 1)) "$here/corpus"
fi

fuzzer="$out/multipart_fuzz"
stale=no
[ -x "$fuzzer" ] || stale=yes
for f in "${sources[@]}" "${headers[@]}" "$0"; do
  if [ "$f" -nt "$fuzzer" ]; then stale=yes; fi
done
if [ "$stale" = yes ]; then
  echo "Building $fuzzer with $cxx"
  "$cxx" -std=c++20 -g -O1 -Wall -Wextra -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" "${sources[@]}" -o "$fuzzer.tmp"
  mv "$fuzzer.tmp" "$fuzzer"
fi

# New inputs go to a scratch directory listed first, so the seed corpus in the tree is never written to.
scratch="$out/generated"
rm -rf -- "$scratch"
mkdir -p "$scratch"
exec "$fuzzer" -runs="$runs" -seed="${QS_FUZZ_SEED:-1}" -max_len=4096 -timeout=20 \
  -dict="$here/multipart.dict" -artifact_prefix="$out/" -print_final_stats=1 \
  "$scratch" "$here/corpus"
