#!/usr/bin/env bash
# Windows readiness: every translation unit of the product outside platform/, and of the
# message-on-storage layer that the module carries there, must compile
# for 32-bit Windows with mingw-w64 against the real system headers.
set -euo pipefail
cd "$TV_ROOT"
cxx=i686-w64-mingw32-g++
# tests/base/windows/ instantiates the platform's owners and object bases, which platform code
# compiled into the DLL uses.
files=$(git ls-files -co --exclude-standard -- 'plugin/*.cpp' 'msgstore/*.cpp' 'errlog/*.cpp' 'module/*.cpp' 'host/*.cpp' 'platform/mapi/*.cpp' 'tests/base/windows/*.cpp' | sort)
[ -n "$files" ] || { echo "no product sources yet"; exit 0; }
fail=0
printf '%s\n' $files | xargs -P "$TV_JOBS" -I{} sh -c \
  "$cxx -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers -Iplatform/include -I. -DUNICODE -D_UNICODE {} || { echo 'windows build failed: {}' >&2; exit 255; }" || fail=1
[ $fail -eq 0 ] && echo "windows readiness: $(printf '%s\n' $files | wc -l) translation units compile for i686-w64-mingw32"
exit $fail
