#!/usr/bin/env bash
# The trelvane tool over many files and over a large log:
#   * `get --json -r` over COPIES copies of the corpus's .msg files in one process, with -j 1 and
#     -j N (default: the number of processors), in files per second, median of RUNS runs;
#   * the same files with one process per file (what batch mode saves: the per-file start-up);
#   * `log` over a log of LOG_MB MiB made of real entries: time and peak memory (RSS).
#
#   bench/tool_batch.sh [CORPUS_DIR]     (COPIES=60 RUNS=5 JOBS=$(nproc) LOG_MB=300)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TV_BUILD:-$root/build}
corpus=${1:-$root/../shared/corpus}
copies=${COPIES:-60}
runs=${RUNS:-5}
jobs=${JOBS:-$(nproc)}
log_mb=${LOG_MB:-300}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target trelvane >/dev/null
tool="$build/host/trelvane"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TZ=CET-1 XDG_DATA_HOME="$tmp/data" TRELVANE_REGISTRY_DIR="$tmp/registry"
# The module opens files for reading and writing and the corpus is read-only: writable copies.
mkdir -p "$tmp/one"
find "$corpus" -name '*.msg' -type f -print0 | while IFS= read -r -d '' f; do
  cp "$f" "$tmp/one/$(printf '%s' "$f" | md5sum | cut -c1-8)-$(basename "$f")"
done
chmod -R u+w "$tmp/one"
per_copy=$(find "$tmp/one" -name '*.msg' | wc -l)
for k in $(seq 1 "$copies"); do mkdir -p "$tmp/many/$k" && cp "$tmp/one"/* "$tmp/many/$k/"; done
files=$((per_copy * copies))

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for j in 1 "$jobs"; do
  m=$(for r in $(seq 1 "$runs"); do seconds "$tool" get --json -r -j "$j" --no-progress "$tmp/many"; done | median)
  printf 'get --json -r -j %-3s %6d files  median %.3f s  %8.0f files/s\n' "$j" "$files" "$m" "$(echo "$files / $m" | bc -l)"
done
m=$(for r in $(seq 1 "$runs"); do seconds sh -c 'for f in "$1"/*; do "$2" get --json "$f"; done' sh "$tmp/one" "$tool"; done | median)
printf 'one process per file  %6d files  median %.3f s  %8.0f files/s\n' "$per_copy" "$m" "$(echo "$per_copy / $m" | bc -l)"

# A log of real entries: failed opens, repeated to the size asked for.
for n in 1 2 3 4; do "$tool" get "$tmp/missing-$n.msg" >/dev/null 2>&1 || true; done
src=$(find "$XDG_DATA_HOME" -name '*.vlg' | head -1)
python3 -c "import sys; b=open(sys.argv[1],'rb').read(); n=int(sys.argv[3])*1024*1024//len(b); open(sys.argv[2],'wb').write(b*n)" \
  "$src" "$tmp/big.vlg" "$log_mb"
for form in "" --json; do
  line=$(for r in $(seq 1 "$runs"); do /usr/bin/time -f '%e %M' "$tool" log $form "$tmp/big.vlg" 2>&1 >/dev/null | tail -1; done |
         sort -g | awk '{t[NR]=$1; m[NR]=$2} END {i=int((NR+1)/2); print t[i], m[i]}')
  printf 'log %-6s of %d MiB  median %s s  peak RSS %s KiB\n' "$form" "$log_mb" "${line% *}" "${line#* }"
done
