#!/usr/bin/env bash
# Runs every benchmark of the host side and prints the figures against their targets:
#   * open + GetValues of the eleven names + release, per corpus file (median), next to reading
#     the same files' bytes;
#   * the same work by the peer reader @kenjiuno/msgreader (installed here, under bench/, at run
#     time; never committed);
#   * the bytes that `trelvane set` of the subject writes into a 20 MiB message.
#
#   bench/run.sh [CORPUS_DIR]      (default: the shared corpus beside the repository)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TV_BUILD:-$root/build}
corpus=${1:-$root/../shared/corpus}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target trelvane corpus_bench make_big_message >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" TRELVANE_REGISTRY_DIR="$tmp/registry"
mkdir -p "$XDG_DATA_HOME"

# The module opens files for reading and writing, and the shared corpus is read-only: both
# readers work on the same writable copy.
mkdir -p "$tmp/corpus"
cp -r "$corpus"/. "$tmp/corpus/"
chmod -R u+w "$tmp/corpus"

echo "== module over the corpus ($corpus)"
"$build/bench/corpus_bench" --json "$tmp/corpus" >"$tmp/ours.json"

echo "== peer reader @kenjiuno/msgreader"
peer=ok
if [ ! -d "$root/bench/node_modules/@kenjiuno/msgreader" ]; then
  (cd "$root/bench" && npm install --no-save --no-package-lock --no-audit --no-fund --silent @kenjiuno/msgreader >/dev/null 2>&1) || peer=missing
fi
if [ "$peer" = ok ]; then
  node "$root/bench/peer_msgreader.mjs" --json "$tmp/corpus" >"$tmp/peer.json" || peer=failed
fi
[ "$peer" = ok ] || echo "{}" >"$tmp/peer.json"

echo "== trelvane set of the subject of a 20 MiB message"
"$build/bench/make_big_message" "$tmp/big.msg" 20
size=$(stat -c %s "$tmp/big.msg")
"$python" "$root/bench/write_bytes.py" --json -- "$build/host/trelvane" set "$tmp/big.msg" "SUBJECT=A new subject" >"$tmp/write.json"

"$python" - "$tmp/ours.json" "$tmp/peer.json" "$tmp/write.json" "$size" "$peer" "$root/bench/node_modules/@kenjiuno/msgreader/package.json" <<'PY'
import json, os, statistics, sys
ours = json.load(open(sys.argv[1])); peer = json.load(open(sys.argv[2])); write = json.load(open(sys.argv[3]))
size = int(sys.argv[4]); peer_state = sys.argv[5]
peer_version = json.load(open(sys.argv[6])).get("version", "?") if os.path.exists(sys.argv[6]) else "?"
def verdict(ok): return "met" if ok else "NOT MET"
per = ours["per_file"]
med = statistics.median(v[0] for v in per.values())
med_read = statistics.median(v[1] for v in per.values())
ratio = statistics.median(v[0] / v[1] for v in per.values() if v[1] > 0)
print("files: %d, opened: %d, failed to open: %d" % (ours["files"], ours["opened"], ours["failed"]))
print("open + GetValues(11) + release, median per file: %.1f us   (target <= 150 us: %s)" % (med, verdict(med <= 150)))
print("reading the bytes, median per file:              %.1f us" % med_read)
print("median per-file ratio to reading the bytes:      %.1fx     (target <= 10x: %s)" % (ratio, verdict(ratio <= 10)))
if peer.get("per_file"):
    common = [f for f in per if f in peer["per_file"]]
    p_med = statistics.median(peer["per_file"][f] for f in common)
    o_med = statistics.median(per[f][0] for f in common)
    speed = statistics.median(peer["per_file"][f] / per[f][0] for f in common)
    print("peer @kenjiuno/msgreader %s, median per file: %.1f us over %d files both read (ours %.1f us)" % (peer_version, p_med, len(common), o_med))
    print("median per-file speed-up over the peer:          %.1fx     (target >= 20x: %s)" % (speed, verdict(speed >= 20)))
else:
    print("peer @kenjiuno/msgreader: not measured (%s; npm registry or node unavailable?)" % peer_state)
w = write["wchar"]
print("set SUBJECT on a %.1f MiB message: exit %d, %d bytes written (target < 65536: %s)" % (size / 1048576, write["exit"], w, verdict(w < 65536 and write["exit"] == 0)))
PY
