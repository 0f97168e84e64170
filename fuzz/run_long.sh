#!/usr/bin/env bash
# A long fuzzing run of one target, apart from CI: fuzz/run_long.sh TARGET SECONDS
# (TARGET: cfb, msg, log or reg). Needs build-fuzz (scripts/stages/30-fuzz.sh makes it and its
# seeds). The binary is copied first, so that rebuilding during the run does not disturb it.
# New inputs collect in build-fuzz/long/corpus/TARGET, findings in build-fuzz/long/findings/TARGET,
# the output (with the cov: figures and final stats) in build-fuzz/long/fuzz_TARGET.log.
# TV_FUZZ_LONG=name uses build-fuzz/name instead of build-fuzz/long (for a second run at once).
set -u
t=$1 secs=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=$root/build-fuzz/${TV_FUZZ_LONG:-long}
mkdir -p "$base/bin" "$base/corpus/$t" "$base/findings/$t" "$base/work/$t"
cp -f "$root/build-fuzz/fuzz/fuzz_$t" "$base/bin/fuzz_$t"
# Inputs of the compound-file target stay small: every stream is opened by name, so its cost grows
# with the square of the directory's size.
maxlen=300000
[ "$t" = cfb ] && maxlen=65536
extra=()
if [ "$t" = cfb ] || [ "$t" = msg ]; then
  for d in "$root"/../shared/corpus/*/; do [ -d "$d" ] && extra+=("$d"); done
fi
[ -d "$root/fuzz/seeds/$t" ] && extra+=("$root/fuzz/seeds/$t")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TZ=CET-1 TRELVANE_TEST=1 TV_FUZZ_SCRATCH=$base/work/$t
cd "$base"
exec "$base/bin/fuzz_$t" -max_total_time="$secs" -max_len="$maxlen" -timeout=25 -rss_limit_mb=3072 \
  -artifact_prefix="$base/findings/$t/" -print_final_stats=1 \
  "$base/corpus/$t" "$root/build-fuzz/seeds/$t" "${extra[@]}" >"$base/fuzz_$t.log" 2>&1
