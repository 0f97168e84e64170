#!/usr/bin/env bash
# Runs every benchmark of the messaging layer (issue 14) and of the compound-file engine (issue
# 13) in one run and prints each figure next to its target. Medians throughout, never best-of.
#   * open + GetValues of the eleven names + release, per corpus file, next to the floor
#     open() + read() of every byte + close(), measured interleaved; warm and cold page cache;
#     the instructions of the open and read (callgrind), per file;
#   * the same work by the peer reader @kenjiuno/msgreader in-process (installed here, under
#     bench/node_modules, at run time; never committed), and as whole processes;
#   * the body read through its stream at 1 and 100 MiB; the attachment names at 1 to 1,000
#     attachments and with 1 KiB to 100 MiB of data (their floors, which no figure uses, are read
#     after a file's rounds, not between them: see corpus_bench --floor-apart);
#   * the bytes `trelvane set` of the subject writes into large messages, and the storage
#     engine's own benchmarks (cfb_bench: its ratios against the goals of issue 13; storage_bench).
#
#   bench/run.sh [CORPUS_DIR]      (default: the shared corpus beside the repository)
#   TV_BENCH_QUICK=1 bench/run.sh  fewer rounds and files (a smoke run)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TV_BUILD:-$root/build}
corpus=${1:-$root/../shared/corpus}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
quick=${TV_BENCH_QUICK:-0}
# Whole processes: seven rounds a file, since a median of three runs of a one-millisecond
# process moves with whatever else the machine does.
rounds=15; cold_rounds=5; big_rounds=5; proc_rounds=7; proc_every=4
if [ "$quick" = 1 ]; then rounds=3; cold_rounds=2; big_rounds=2; proc_rounds=1; proc_every=20; fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets="trelvane corpus_bench make_big_message body_peak"
for t in storage_bench cfb_bench; do
  if grep -q "build bench/$t:" "$build/build.ninja" 2>/dev/null; then targets="$targets $t"; fi
done
cmake --build "$build" --target $targets >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" TRELVANE_REGISTRY_DIR="$tmp/registry"
mkdir -p "$XDG_DATA_HOME"

# The module opens files for reading and writing, and the shared corpus is read-only: every
# reader works on the same writable copy.
mkdir -p "$tmp/corpus"
cp -r "$corpus"/. "$tmp/corpus/"
chmod -R u+w "$tmp/corpus"

echo "== module over the corpus ($corpus), warm and cold page cache"
"$build/bench/corpus_bench" --json --repeat "$rounds" "$tmp/corpus" >"$tmp/ours.json"
"$build/bench/corpus_bench" --json --repeat "$cold_rounds" --cold "$tmp/corpus" >"$tmp/cold.json"

echo "== instructions of open + GetValues(11) per corpus file (callgrind)"
if command -v valgrind >/dev/null; then
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" --collect-atstart=no \
    --toggle-collect='CMsgFormat::OpenNavigator*' --toggle-collect='CMsgFile::GetValues*' \
    "$build/bench/corpus_bench" --json --repeat 1 "$tmp/corpus" >/dev/null 2>"$tmp/cg.log" || true
  grep -o "Collected : [0-9]*" "$tmp/cg.log" | grep -o "[0-9]*" >"$tmp/instructions" || echo 0 >"$tmp/instructions"
else
  echo 0 >"$tmp/instructions"
fi

echo "== peer reader @kenjiuno/msgreader"
peer=ok
if [ ! -d "$root/bench/node_modules/@kenjiuno/msgreader" ]; then
  (cd "$root/bench" && npm install --no-save --no-package-lock --no-audit --no-fund --silent @kenjiuno/msgreader >/dev/null 2>&1) || peer=missing
fi
if [ "$peer" = ok ]; then
  node "$root/bench/peer_msgreader.mjs" --json --repeat "$rounds" "$tmp/corpus" >"$tmp/peer.json" || peer=failed
fi
[ "$peer" = ok ] || echo "{}" >"$tmp/peer.json"

echo "== whole processes: trelvane get --json FILE next to node + the peer, every ${proc_every}th file"
if [ "$peer" = ok ]; then
  mapfile -t all < <(find "$tmp/corpus" -name '*.msg' | sort)
  some=()
  for ((i = 0; i < ${#all[@]}; i += proc_every)); do some+=("${all[$i]}"); done
  "$python" "$root/bench/process_bench.py" --json --repeat "$proc_rounds" "$build/host/trelvane" \
    "$root/bench/peer_msgreader.mjs" "${some[@]}" >"$tmp/process.json"
else
  echo "{}" >"$tmp/process.json"
fi

echo "== body through its stream, attachment names by count and by data size"
mkdir -p "$tmp/shape"
"$build/bench/make_big_message" --body "$tmp/shape/body-1MiB.msg" 1
"$build/bench/make_big_message" --body "$tmp/shape/body-100MiB.msg" 100
for n in 1 10 100 1000; do "$build/bench/make_big_message" --attachments "$tmp/shape/attach-$n.msg" "$n" 1; done
"$build/bench/make_big_message" --attachments "$tmp/shape/data-1KiB.msg" 1 1
"$build/bench/make_big_message" --attachments "$tmp/shape/data-16MiB.msg" 1 16384
"$build/bench/make_big_message" --attachments "$tmp/shape/data-100MiB.msg" 1 102400
"$build/bench/corpus_bench" --json --repeat "$big_rounds" --names BODY \
  "$tmp/shape/body-1MiB.msg" "$tmp/shape/body-100MiB.msg" >"$tmp/body.json"
"$build/bench/corpus_bench" --json --repeat "$rounds" --floor-apart --names ATTACHMENTS \
  "$tmp/shape"/attach-*.msg "$tmp/shape"/data-*.msg >"$tmp/attach.json"

echo "== peak memory of one read of the 100 MiB body through its stream (/usr/bin/time -v)"
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v "$build/bench/body_peak" "$tmp/shape/body-100MiB.msg" >"$tmp/peak.txt" 2>"$tmp/peak.time"
  text=$(grep -o '[0-9]*' "$tmp/peak.txt" | head -1)
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$tmp/peak.time")
  awk -v rss="$rss" -v text="$text" 'BEGIN {
    r = rss * 1024 / text
    printf "peak resident %.1f MiB for a text of %.1f MiB: %.2fx the text (target: at most 1.25x) %s\n",
           rss / 1024, text / 1048576, r, (r <= 1.25 ? "ok" : "MISSED") }'
else
  echo "/usr/bin/time is not there (Debian package time): not measured"
fi

echo "== trelvane set of the subject: bytes written"
"$build/bench/make_big_message" "$tmp/big.msg" 20
for f in big.msg shape/attach-1.msg shape/attach-100.msg shape/attach-1000.msg shape/data-100MiB.msg; do
  size=$(stat -c %s "$tmp/$f")
  printf '%s %s ' "$f" "$size" >>"$tmp/write.txt"
  "$python" "$root/bench/write_bytes.py" --json -- "$build/host/trelvane" set "$tmp/$f" "SUBJECT=A new subject" >>"$tmp/write.txt"
done

"$python" - "$tmp" "$peer" "$root/bench/node_modules/@kenjiuno/msgreader/package.json" <<'PY'
import json, os, statistics, sys
tmp, peer_state, peer_pkg = sys.argv[1], sys.argv[2], sys.argv[3]
load = lambda name: json.load(open(os.path.join(tmp, name)))
ours, cold, peer, proc, body, attach = (load(n) for n in ("ours.json", "cold.json", "peer.json", "process.json", "body.json", "attach.json"))
peer_version = json.load(open(peer_pkg)).get("version", "?") if os.path.exists(peer_pkg) else "?"
def verdict(ok): return "met" if ok else "NOT MET"
def ratios(per): return [v[0] / v[1] for v in per.values() if v[1] > 0]

print("\n---- issue 14: messaging layer and navigator")
per = ours["per_file"]
print("corpus: %d files, %d opened, %d failed to open" % (ours["files"], ours["opened"], ours["failed"]))
print("open + GetValues(11) + release, median per file:     %8.1f us" % statistics.median(v[0] for v in per.values()))
print("floor open() + read() + close(), median per file:     %8.1f us" % statistics.median(v[1] for v in per.values()))
r = statistics.median(ratios(per))
print("  median per-file ratio to the floor (warm):          %8.2fx   (target <= 3x: %s)" % (r, verdict(r <= 3)))
rc = statistics.median(ratios(cold["per_file"]))
print("  median per-file ratio to the floor (cold cache):    %8.2fx   (%.1f us vs %.1f us)" % (
    rc, statistics.median(v[0] for v in cold["per_file"].values()), statistics.median(v[1] for v in cold["per_file"].values())))
instr = int(open(os.path.join(tmp, "instructions")).read().split()[0] or 0)
if instr:
    # corpus_bench --repeat 1 makes two rounds per file (one warm-up).
    print("instructions of open + GetValues(11), mean per file:  %8.0f   (callgrind)" % (instr / (2.0 * ours["opened"])))
if peer.get("per_file"):
    common = [f for f in per if f in peer["per_file"]]
    speed = statistics.median(peer["per_file"][f] / per[f][0] for f in common)
    print("peer @kenjiuno/msgreader %s in-process, median per file: %.1f us over %d files (ours %.1f us)" % (
        peer_version, statistics.median(peer["per_file"][f] for f in common), len(common),
        statistics.median(per[f][0] for f in common)))
    print("  median per-file speed-up over the peer:             %8.1fx   (target >= 30x: %s)" % (speed, verdict(speed >= 30)))
else:
    print("peer @kenjiuno/msgreader: not measured (%s; npm registry or node unavailable?)" % peer_state)
if proc.get("per_file"):
    print("whole process, %d files: trelvane get --json %.0f us, node + peer %.0f us" % (
        proc["measured"], proc["median_ours_us"], proc["median_peer_us"]))
    print("  median per-file speed-up:                           %8.1fx   (target >= 100x: %s)" % (
        proc["median_ratio"], verdict(proc["median_ratio"] >= 100)))
    print("  of which process start: bare `node -e 0` %.0f us, `/bin/true` %.0f us" % (
        proc["median_bare_node_us"], proc["median_true_us"]))
b = {os.path.basename(k): v for k, v in body["per_file"].items()}
if "body-1MiB.msg" in b and "body-100MiB.msg" in b:
    b1, b100 = b["body-1MiB.msg"], b["body-100MiB.msg"]
    print("body through its stream, 1 MiB: %.0f us (floor %.0f us); 100 MiB: %.0f us (floor %.0f us)" % (b1[0], b1[1], b100[0], b100[1]))
    print("  100 MiB ratio to the floor:                         %8.2fx   (target <= 3x: %s)" % (b100[0] / b100[1], verdict(b100[0] / b100[1] <= 3)))
    lin = (b100[0] / 100) / b1[0]
    print("  cost per MiB at 100 MiB over that at 1 MiB:         %8.2fx   (target <= 1.5x: %s)" % (lin, verdict(lin <= 1.5)))
a = {os.path.basename(k): v for k, v in attach["per_file"].items()}
print("attachment names (open + GetValues(ATTACHMENTS) + release):")
for n in (1, 10, 100, 1000):
    k = "attach-%d.msg" % n
    if k in a: print("  %4d attachments of 1 KiB: %9.1f us  (%.2f us per attachment)" % (n, a[k][0], a[k][0] / n))
if "attach-1.msg" in a and "attach-1000.msg" in a:
    g = (a["attach-1000.msg"][0] / 1000) / a["attach-1.msg"][0]
    print("  per-attachment cost at 1,000 over that at 1:        %8.2fx   (linear: <= 1x)" % g)
for k in ("data-1KiB.msg", "data-16MiB.msg", "data-100MiB.msg"):
    if k in a: print("  1 attachment, %-16s %9.1f us" % (k[5:-4] + " of data:", a[k][0]))

print("\n---- issue 13: compound files")
if "data-1KiB.msg" in a and "data-100MiB.msg" in a:
    d = a["data-100MiB.msg"][0] / a["data-1KiB.msg"][0]
    print("open of a message with a 100 MiB attachment over 1 KiB: %6.2fx   (target <= 2x: %s)" % (d, verdict(d <= 2)))
for line in open(os.path.join(tmp, "write.txt")):
    name, size, js = line.split(" ", 2)
    w = json.loads(js)
    print("set SUBJECT on %-22s (%9d bytes): exit %d, %7d bytes written (target <= 16384: %s)" % (
        name, int(size), w["exit"], w["wchar"], verdict(w["wchar"] <= 16384 and w["exit"] == 0)))
PY

if [ -x "$build/bench/storage_bench" ]; then
  echo
  echo "== storage_bench (compound-file engine)"
  "$build/bench/storage_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|^-|Benchmark" || true
fi

if [ -x "$build/bench/cfb_bench" ]; then
  echo
  echo "== cfb_bench (compound-file engine, against the goals of issue 13)"
  if [ "$quick" = 1 ]; then "$build/bench/cfb_bench" --quick; else "$build/bench/cfb_bench"; fi
fi
