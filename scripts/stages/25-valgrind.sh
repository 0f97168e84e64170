#!/usr/bin/env bash
# The product as it ships under valgrind's memcheck: one batch `trelvane get -r` of the corpus
# with the main build's tool and module (the code the other stages test, no sanitizer build).
# Any report fails the stage: a read of memory outside a block (also a wide load that reaches
# past a block's end only in part: --partial-loads-ok=no), a use of undefined bytes, a bad free,
# or memory definitely lost.
#
#   TV_ROOT (the tree), TV_JOBS (parallel jobs); TV_CORPUS overrides ../shared/corpus.
set -euo pipefail
root=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${TV_JOBS:-$(nproc)}
corpus=${TV_CORPUS:-$root/../shared/corpus}
build="$root/build"
cd "$root"

if ! command -v valgrind >/dev/null; then
  echo "valgrind is missing (scripts/setup installs it)" >&2
  exit 1
fi
if [ ! -d "$corpus" ]; then
  echo "no corpus at $corpus: skipped"
  exit 0
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target trelvane >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" TRELVANE_REGISTRY_DIR="$tmp/registry"
export TZ=CET-1 TRELVANE_TEST=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$TRELVANE_REGISTRY_DIR"
# The module opens files for reading and writing; the shared corpus is read-only.
cp -r "$corpus" "$tmp/corpus"
chmod -R u+w "$tmp/corpus"

status=0
valgrind --tool=memcheck --error-exitcode=1 --partial-loads-ok=no --leak-check=full \
  --errors-for-leak-kinds=definite --log-file="$tmp/memcheck.%p.log" \
  "$build/host/trelvane" get -r --no-progress "$tmp/corpus" >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
if [ "$status" != 0 ] || grep -q 'ERROR SUMMARY: [1-9]' "$tmp"/memcheck.*.log; then
  cat "$tmp"/memcheck.*.log >&2
  cat "$tmp/err.txt" >&2
  echo "memcheck reported errors (exit $status)" >&2
  exit 1
fi
echo "memcheck: no report; $(tail -1 "$tmp/err.txt")"
