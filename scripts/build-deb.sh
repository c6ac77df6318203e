#!/usr/bin/env bash
# Builds the Debian package build/deb/quillsparrow-server_<version>_<arch>.deb with `dpkg-buildpackage -b -us -uc`
# from a copy of this tree (the build writes next to its source tree, which is then build/deb/src, not the
# repository's parent), then checks it with `lintian --fail-on error,warning`. Installs the packaging tools
# it needs first (scripts/install-deps.sh --package). Needs root (or sudo) the first time, like ./run.sh.
#   --version V   build the package as version V instead of debian/changelog's (the package test builds a
#                 higher one to upgrade to)
# JOBS (default: the number of cores) limits the build's parallel jobs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="${2:?--version needs a value}"; shift 2 ;;
    *) echo "usage: $0 [--version V]" >&2; exit 2 ;;
  esac
done

"$here/scripts/install-deps.sh" --package

out="$here/build/deb"
tree="$out/src/quillsparrow-server"
rm -rf "$out/src"
mkdir -p "$tree"
# The sources as they are now, committed or not, without build trees, local data and Node packages.
tar -C "$here" --anchored --exclude=./.git --exclude='./build*' --exclude=./data --exclude=./bench/out \
    --no-anchored --exclude=node_modules -cf - . | tar -C "$tree" -xf -

if [ -n "$version" ]; then
  # A changelog entry of its own, so dpkg and the package's documentation agree on the version.
  { printf 'quillsparrow-server (%s) bookworm; urgency=medium\n\n  * Rebuilt as version %s.\n\n' "$version" "$version"
    printf ' -- quillSparrow developers <developers@quillsparrow.example>  %s\n\n' "$(date -R)"
    cat "$tree/debian/changelog"; } > "$tree/debian/changelog.new"
  mv "$tree/debian/changelog.new" "$tree/debian/changelog"
fi
version="$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"

(cd "$tree" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -b -us -uc)

base="quillsparrow-server_${version}_${arch}"
# The package, its debug symbols (.ddeb), the .buildinfo and the .changes that lists them.
find "$out/src" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.buildinfo' -o -name '*.changes' \) \
  -exec mv -f {} "$out/" \;
lintian --fail-on error,warning --info "$out/$base.changes"
echo "Built $out/$base.deb"
