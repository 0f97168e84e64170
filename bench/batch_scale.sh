#!/usr/bin/env bash
# How the tool's batches scale with the cores, and what printing one large value costs.
#   * `get --json -r` over FILES copies of the corpus's .msg files (default 20,000) in the page
#     cache, with -j 1 and -j N, next to a serial and a parallel `cat` of every byte
#     (find | xargs -0 -n 500 -P N cat); medians of RUNS rounds, interleaved; context switches
#     per file (voluntary + involuntary, from the shell's rusage of the run);
#   * `get FILE BODY` and `get --json FILE BODY` of a message with a body of BODY_MIB MiB of
#     UTF-16 (default 100), next to a `cat` of the file: time and peak RSS, medians;
#   * one small file, whole process: `get examples/plain.msg` (the tool of TV_BUILD and, when
#     TV_BASE_BUILD names another build, that one too, interleaved).
#
#   bench/batch_scale.sh [CORPUS_DIR]   (FILES=20000 RUNS=15 JOBS=$(nproc) BODY_MIB=100)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TV_BUILD:-$root/build}
base=${TV_BASE_BUILD:-}
corpus=${1:-$root/../shared/corpus}
want=${FILES:-20000}
runs=${RUNS:-15}
jobs=${JOBS:-$(nproc)}
body_mib=${BODY_MIB:-100}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target trelvane make_big_message >/dev/null
tool="$build/host/trelvane"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TZ=CET-1 XDG_DATA_HOME="$tmp/data" TRELVANE_REGISTRY_DIR="$tmp/registry"
mkdir -p "$tmp/one" "$XDG_DATA_HOME"
find "$corpus" -name '*.msg' -type f -print0 | while IFS= read -r -d '' f; do
  cp "$f" "$tmp/one/$(printf '%s' "$f" | md5sum | cut -c1-8)-$(basename "$f")"
done
chmod -R u+w "$tmp/one"
per_copy=$(find "$tmp/one" -name '*.msg' | wc -l)
copies=$(( (want + per_copy - 1) / per_copy ))
for k in $(seq 1 "$copies"); do mkdir -p "$tmp/many/$k" && cp "$tmp/one"/* "$tmp/many/$k/"; done
files=$((per_copy * copies))
cat "$tmp"/many/*/* >/dev/null  # into the page cache

# "seconds switches peak-KiB voluntary" of one run of the command (output discarded): wall time,
# the process's context switches (all its threads; voluntary ones are its own waits, the others
# preemption by whatever else runs), its peak RSS, and the voluntary switches alone.
measure() {
  python3 - "$@" <<'EOF'
import os, subprocess, sys, time
t = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, ru = os.wait4(p.pid, 0)
t = time.perf_counter() - t
print(f"{t:.6f} {ru.ru_nvcsw + ru.ru_nivcsw} {ru.ru_maxrss} {ru.ru_nvcsw}")
EOF
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

names=(j1 jn cat1 catn)
cmd_j1=("$tool" get --json -r -j 1 --no-progress "$tmp/many")
cmd_jn=("$tool" get --json -r -j "$jobs" --no-progress "$tmp/many")
if [ -n "$base" ]; then
  names+=(b1 bn)
  cmd_b1=("$base/host/trelvane" get --json -r -j 1 --no-progress "$tmp/many")
  cmd_bn=("$base/host/trelvane" get --json -r -j "$jobs" --no-progress "$tmp/many")
fi
cmd_cat1=(sh -c 'find "$1" -type f -print0 | xargs -0 -n 500 cat' sh "$tmp/many")
cmd_catn=(sh -c 'find "$1" -type f -print0 | xargs -0 -n 500 -P "$2" cat' sh "$tmp/many" "$jobs")
for r in $(seq 1 "$runs"); do
  for n in "${names[@]}"; do
    declare -n c="cmd_$n"
    measure "${c[@]}" >>"$tmp/$n"
  done
done
for n in "${names[@]}"; do
  t=$(cut -d' ' -f1 "$tmp/$n" | median); s=$(cut -d' ' -f2 "$tmp/$n" | median); v=$(cut -d' ' -f4 "$tmp/$n" | median)
  declare "t_$n=$t" "s_$n=$s" "v_$n=$v"
done
echo "== batch over $files files (${copies} copies of $per_copy), medians of $runs rounds"
printf '%-34s %9s %12s %14s\n' "" "seconds" "files/s" "switches/file"
for n in "${names[@]}"; do
  t="t_$n"; s="s_$n"
  case $n in j1) label="get --json -r -j 1";; jn) label="get --json -r -j $jobs";; cat1) label="cat of every byte";;
              catn) label="cat of every byte, -P $jobs";; b1) label="base build: -j 1";; bn) label="base build: -j $jobs";; esac
  printf '%-34s %9.3f %12.0f %14.3f\n' "$label" "${!t}" "$(echo "$files / ${!t}" | bc -l)" "$(echo "${!s} / $files" | bc -l)"
done
printf 'ratio -j %s / parallel cat: %.2f (target <= 1.5)\n' "$jobs" "$(echo "$t_jn / $t_catn" | bc -l)"
printf 'scaling -j 1 / -j %s: %.2f (target >= 6)\n' "$jobs" "$(echo "$t_j1 / $t_jn" | bc -l)"
printf 'context switches per file at -j %s: %.3f, of them voluntary %.3f (target < 0.1)\n' "$jobs" \
  "$(echo "$s_jn / $files" | bc -l)" "$(echo "$v_jn / $files" | bc -l)"
if [ -n "$base" ]; then
  printf 'base build: ratio to parallel cat %.2f, scaling %.2f, switches per file %.3f, voluntary %.3f\n' \
    "$(echo "$t_bn / $t_catn" | bc -l)" "$(echo "$t_b1 / $t_bn" | bc -l)" "$(echo "$s_bn / $files" | bc -l)" \
    "$(echo "$v_bn / $files" | bc -l)"
fi

echo "== one body of $body_mib MiB (UTF-16), medians of 5 rounds"
"$build/bench/make_big_message" --body "$tmp/body.msg" "$body_mib" >/dev/null
bytes=$(stat -c %s "$tmp/body.msg")
for r in 1 2 3 4 5; do
  measure cat "$tmp/body.msg" >>"$tmp/b-cat"
  measure "$tool" get "$tmp/body.msg" BODY >>"$tmp/b-text"
  measure "$tool" get --json "$tmp/body.msg" BODY >>"$tmp/b-json"
  if [ -n "$base" ]; then
    measure "$base/host/trelvane" get "$tmp/body.msg" BODY >>"$tmp/b-basetext"
    measure "$base/host/trelvane" get --json "$tmp/body.msg" BODY >>"$tmp/b-basejson"
  fi
done
tc=$(cut -d' ' -f1 "$tmp/b-cat" | median)
utf16_kib=$((body_mib * 1024))
forms="text json"; [ -n "$base" ] && forms="$forms basetext basejson"
for f in $forms; do
  t=$(cut -d' ' -f1 "$tmp/b-$f" | median); m=$(cut -d' ' -f3 "$tmp/b-$f" | median)
  printf 'get %-6s BODY  %.3f s  %.2fx cat (%.3f s)  peak %d KiB = %.2fx the UTF-16 body\n' \
    "$(case $f in *json) echo "--json";; esac)$(case $f in base*) echo " (base)";; esac)" "$t" "$(echo "$t / $tc" | bc -l)" "$tc" "$m" "$(echo "$m / $utf16_kib" | bc -l)"
done
echo "targets: text <= 8x cat, --json <= 4x cat, peak <= 1.5x (file of $bytes bytes)"

echo "== one small file, whole process, median of 200 runs"
cp "$root/examples/plain.msg" "$tmp/plain.msg"
small() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
tools = sys.argv[2:]
times = {t: [] for t in tools}
for _ in range(200):
    for t in tools:
        s = time.perf_counter()
        subprocess.run([t, "get", sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[t].append(time.perf_counter() - s)
med = {t: sorted(v)[len(v) // 2] for t, v in times.items()}
for t in tools:
    print(f"{t}: {med[t] * 1e6:.0f} us")
if len(tools) == 2:
    print(f"ratio {med[tools[0]] / med[tools[1]]:.3f} (this build over the base; target within 5 %)")
EOF
}
if [ -n "$base" ]; then small "$tmp/plain.msg" "$tool" "$base/host/trelvane"; else small "$tmp/plain.msg" "$tool"; fi
