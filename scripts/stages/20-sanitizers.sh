#!/usr/bin/env bash
# Sanitizer builds. build-asan: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak checking; any report fails the stage. build-tsan: the
# concurrency tests (names containing Concurrent, Threads, Parallel or Race) under
# ThreadSanitizer; only the test programs that hold such tests are built. Benchmarks are not
# built in either. TV_SKIP_ASAN=1 or TV_SKIP_TSAN=1 leaves one out.
set -euo pipefail
root=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${TV_JOBS:-$(nproc)}
cd "$root"

configure() {  # folder, then cmake options...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_BENCH=OFF "$@" >/dev/null
  fi
}

# The concurrency tests: test names containing one of these words.
concurrency='Concurren|Threads|Parallel|Race'

export TZ=CET-1 TRELVANE_TEST=1

if [ "${TV_SKIP_ASAN:-0}" != 1 ]; then
  echo "-- address + undefined behaviour sanitizers (build-asan)"
  configure "$root/build-asan" -DTV_SANITIZE=ON -DTV_TSAN=OFF
  cmake --build "$root/build-asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure --timeout 900
fi

if [ "${TV_SKIP_TSAN:-0}" != 1 ]; then
  echo "-- thread sanitizer, concurrency tests (build-tsan)"
  configure "$root/build-tsan" -DTV_SANITIZE=OFF -DTV_TSAN=ON
  # A folder tests/a/b is the program tests_a_b.
  targets=$(grep -rlE --include='*.cpp' "TEST(_F|_P)?\(([A-Za-z0-9_]*($concurrency)|[A-Za-z0-9_]+, *[A-Za-z0-9_]*($concurrency))" \
              "$root"/tests | xargs -r -n1 dirname | sed "s#^$root/tests/##; s#/#_#g; s#^#tests_#" | sort -u)
  if [ -z "$targets" ]; then
    echo "no concurrency tests"
  else
    # shellcheck disable=SC2086
    cmake --build "$root/build-tsan" -j "$jobs" --target $targets
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir "$root/build-tsan" -j "$jobs" --output-on-failure --timeout 900 -R "$concurrency"
  fi
fi
