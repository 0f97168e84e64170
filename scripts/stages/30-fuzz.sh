#!/usr/bin/env bash
# Fuzz smoke runs: builds the libFuzzer targets with clang, AddressSanitizer and UBSan in
# build-fuzz, writes the seed inputs with the project's own writers, and runs every target over
# its seeds plus a bounded number of new inputs. Any crash, leak, timeout or sanitizer report
# fails the stage; the input that caused it is left in build-fuzz/findings/<target>/.
#
#   TV_FUZZ_RUNS   new inputs per target (default 2000)
#   TV_FUZZ_ONLY   run only this target (cfb, msg, log, reg, rtfcp or rtfex)
#
# The compound-file target then searches for a while with several independent workers (each a
# fuzzer process of its own, over the same seeds): a crash of the tree code that a single run
# found after 3 to 180 s (median about 50 s, at about 1,900 inputs a second) is found by six
# workers of two minutes nearly always.
#   TV_FUZZ_WORKERS   workers (default: TV_JOBS, at most 6)
#   TV_FUZZ_SECONDS   seconds each worker searches (default 720 / workers, 90 to 360; 0: none)
set -euo pipefail
root=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${TV_JOBS:-$(nproc)}
runs=${TV_FUZZ_RUNS:-2000}
build="$root/build-fuzz"
cd "$root"

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing (scripts/setup installs it)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTV_FUZZ=ON -DTV_SANITIZE=ON -DTV_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzzers fuzz_make_seeds

seeds="$build/seeds"
rm -rf "$seeds"
ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_make_seeds" "$seeds"
# Committed seeds (regression inputs among them) join the generated ones.
for t in cfb msg log reg rtfcp rtfex; do
  mkdir -p "$seeds/$t"
  if [ -d "$root/fuzz/seeds/$t" ]; then cp -f "$root/fuzz/seeds/$t/"* "$seeds/$t/" 2>/dev/null || true; fi
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TZ=CET-1 TRELVANE_TEST=1
fail=0
for t in cfb msg log reg rtfcp rtfex; do
  [ -n "${TV_FUZZ_ONLY:-}" ] && [ "$TV_FUZZ_ONLY" != "$t" ] && continue
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz_$t: not built"; continue; }
  work="$build/work/$t" findings="$build/findings/$t"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  export TV_FUZZ_SCRATCH="$work"
  log="$build/fuzz_$t.log"
  extra=()
  corpus="$root/../shared/corpus"
  if [ "$t" = cfb ] || [ "$t" = msg ]; then
    for d in "$corpus"/*/; do [ -d "$d" ] && extra+=("$d"); done
  fi
  if "$bin" -runs="$runs" -max_len=200000 -timeout=10 -rss_limit_mb=2048 -max_total_time=60 \
       -artifact_prefix="$findings/" -print_final_stats=1 "$seeds/$t" "${extra[@]}" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -Eo 'cov: [0-9]+' "$log" | tail -1), $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no findings"
  else
    echo "fuzz_$t: FAILED (see $log and $findings)" >&2
    tail -40 "$log" >&2
    fail=1
  fi
  rm -rf "$work"
done

# The compound-file search: independent workers, each with its own scratch folder, new-input
# folder and findings; any crash, leak or timeout fails the stage.
if [ -z "${TV_FUZZ_ONLY:-}" ] || [ "$TV_FUZZ_ONLY" = cfb ]; then
  workers=${TV_FUZZ_WORKERS:-$(( jobs < 6 ? jobs : 6 ))}
  [ "$workers" -ge 1 ] || workers=1
  seconds=${TV_FUZZ_SECONDS:-$(( 720 / workers ))}
  if [ -z "${TV_FUZZ_SECONDS:-}" ]; then
    [ "$seconds" -ge 90 ] || seconds=90
    [ "$seconds" -le 360 ] || seconds=360
  fi
  bin="$build/fuzz/fuzz_cfb"
  if [ "$seconds" -gt 0 ] && [ -x "$bin" ]; then
    extra=()
    for d in "$root/../shared/corpus"/*/; do [ -d "$d" ] && extra+=("$d"); done
    pids=()
    for w in $(seq 1 "$workers"); do
      dir="$build/search/cfb-$w"
      rm -rf "$dir"
      mkdir -p "$dir/work" "$dir/new" "$build/findings/cfb"
      TV_FUZZ_SCRATCH="$dir/work" "$bin" -max_total_time="$seconds" -max_len=200000 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/findings/cfb/" -print_final_stats=1 "$dir/new" "$seeds/cfb" "${extra[@]}" \
        >"$build/fuzz_cfb_search_$w.log" 2>&1 &
      pids+=($!)
    done
    failed=()
    for i in "${!pids[@]}"; do
      wait "${pids[$i]}" || failed+=($((i + 1)))
    done
    runs=0
    for w in $(seq 1 "$workers"); do
      n=$(grep -E '^stat::number_of_executed_units' "$build/fuzz_cfb_search_$w.log" | awk '{print $2}')
      runs=$((runs + ${n:-0}))
    done
    if [ ${#failed[@]} -eq 0 ]; then
      echo "fuzz_cfb search: $workers workers x ${seconds}s, $runs runs, no findings"
    else
      for w in "${failed[@]}"; do
        echo "fuzz_cfb search worker $w: FAILED (see $build/fuzz_cfb_search_$w.log and $build/findings/cfb)" >&2
        tail -40 "$build/fuzz_cfb_search_$w.log" >&2
      done
      fail=1
    fi
    rm -rf "$build/search"
  fi
fi
exit $fail
