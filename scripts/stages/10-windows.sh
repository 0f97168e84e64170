#!/usr/bin/env bash
# Windows end to end: builds the 32-bit Trelvane.dll and trelvane.exe (scripts/build-windows),
# and drives them under Wine in a private 32-bit prefix made for this run:
#   0. the message-on-storage layer as the module carries it passes its checks over the system's
#      compound files (tests/platform/mapi/windows);
#   1. regsvr32 /s registers the module; its class, type library and proxy/stub keys must then
#      be in the prefix's registry;
#   2. a failed open writes its entry into the error log under the user's local application
#      data inside the prefix, and the Linux tool reads that log;
#   3. `trelvane.exe get --registered` on every corpus message (and the examples) must print
#      what the Linux tool prints, byte for byte apart from the line ends (same TZ and ANSI code
#      page on both sides);
#   4. messages saved under Wine read the same on Linux as the same change saved on Linux, and
#      the other way round, non-ASCII command-line values included;
#   5. regsvr32 /u /s unregisters it; those keys must be gone.
# Every Wine command runs under a timeout. A file on which a Wine command does not end in time
# is reported by name; a file listed in wine_hangs below (Wine's own compound-file code hangs on
# it) is reported and passes, any other one fails the stage. The prefix and its wineserver go at
# the end whatever happens.
#
#   TV_ROOT (the tree), TV_JOBS (parallel jobs); TV_CORPUS overrides ../shared/corpus.
set -euo pipefail
root=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${TV_JOBS:-$(nproc)}
cd "$root"
started=$(date +%s)
step_started=$started
# step TITLE: ends the previous step (printing its time) and starts the next.
step() {
  local now
  now=$(date +%s)
  if [ -n "${step_title:-}" ]; then echo "   ($(( now - step_started ))s)"; fi
  step_title=$1
  step_started=$now
  echo "-- $1"
}

# Files (relative to the corpus folder) on which Wine's compound-file code hangs, so that no
# answer can be compared; each is reported on every run.
wine_hangs=(
  # its directory tree holds a loop that Wine's name lookup follows for ever (a plain walk of
  # the same file under Wine ends; the Linux platform layer reports the loop)
  poi-hsmf/clusterfuzz-testcase-minimized-POIHSMFFuzzer-5336473854148608.msg
)

wine_timeout=${TV_WINE_TIMEOUT:-20}
corpus=${TV_CORPUS:-$root/../shared/corpus}

# ---- build ------------------------------------------------------------------------------------
step "building Trelvane.dll and trelvane.exe"
TV_JOBS=$jobs "$root/scripts/build-windows" >/dev/null
cmake --build "$root/build-windows" -j "$jobs" --target mapi_windows_check >/dev/null
# tests/platform/com/windows/ instantiates every owner and object base of the platform headers against
# the system headers (the DLL's own code uses only some of them).
for f in tests/platform/com/windows/*.cpp; do
  [ -e "$f" ] || continue
  i686-w64-mingw32-g++-win32 -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
    -Iplatform/include -Iplatform/com/include -Iplatform/oleaut/include -Iplatform/storage/include \
    -Iplatform/mapi/include -DUNICODE -D_UNICODE "$f"
done
step "the Linux tool"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$root/build" -j "$jobs" --target trelvane >/dev/null
linux_tool=$root/build/host/trelvane
# ---- the 64-bit DLL and tool (scripts/build-windows --64) ------------------------------------------
step "building the 64-bit Trelvane.dll and trelvane.exe"
TV_JOBS=$jobs "$root/scripts/build-windows" --64 >/dev/null
dll32=$root/build-windows/dist/Trelvane.dll
dll64=$root/build-windows64/dist/Trelvane.dll
# Both DLLs export the four entry points under the same names and ordinals (module/Trelvane.def)
# and import the same system DLLs: none of the compiler's run-time DLLs, and no MAPI32.
expected_exports=$'name Trelvane.DLL\n1 DllCanUnloadNow\n2 DllGetClassObject\n3 DllRegisterServer\n4 DllUnregisterServer\nfunctions 4'
for pair in "i386 $dll32 i686" "x86-64 $dll64 x86_64"; do
  set -- $pair
  pe=$(python3 "$root/scripts/pe_exports.py" "$2")
  if [ "$pe" != "$1"$'\n'"$expected_exports" ]; then
    echo "$2: machine and exports differ from $1 and module/Trelvane.def:" >&2
    echo "$pe" >&2
    exit 1
  fi
  imports=$("$3-w64-mingw32-objdump" -p "$2" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
  for dll in libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll mapi32.dll; do
    if [[ " $imports" == *" $dll "* ]]; then
      echo "$2 imports $dll" >&2
      exit 1
    fi
  done
  if [ "$1" = i386 ]; then imports32=$imports; else imports64=$imports; fi
done
if [ "$imports32" != "$imports64" ]; then
  echo "the 32-bit DLL imports $imports32, the 64-bit one $imports64" >&2
  exit 1
fi
# The owners and object bases of the platform headers against the 64-bit system headers too.
for f in tests/platform/com/windows/*.cpp; do
  [ -e "$f" ] || continue
  x86_64-w64-mingw32-g++-win32 -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
    -Iplatform/include -Iplatform/com/include -Iplatform/oleaut/include -Iplatform/storage/include \
    -Iplatform/mapi/include -DUNICODE -D_UNICODE "$f"
done

# ---- a private 32-bit prefix ------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/trelvane-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
# No menu entries, no offers to install Mono or Gecko; no display is needed.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
# The same local time and ANSI code page (1252) on both sides; UTF-8 arguments reach Wine's
# command line as the characters they are.
export TZ=CET-1 LC_ALL=C.UTF-8
export TRELVANE_ACP=1252 XDG_DATA_HOME=$work/linux-data TRELVANE_REGISTRY_DIR=$work/linux-registry

cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# wine_run SECONDS PROGRAM ARGS...: runs a Windows program with no input; 124 when cut.
wine_run() {
  local limit=$1; shift
  timeout -k 5 "$limit" wine "$@" </dev/null
}

step "making the prefix"
wine_run 180 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
app=$WINEPREFIX/drive_c/Trelvane
mkdir -p "$app"
cp "$root/build-windows/dist/Trelvane.dll" "$root/build-windows/dist/trelvane.exe" "$app/"
exe='C:\Trelvane\trelvane.exe'
clsid_key='HKCR\CLSID\{9C8F8544-DACC-47E1-A113-10A4B6744B6F}\InprocServer32'
typelib_key='HKCR\TypeLib\{7E11C994-6343-4C7E-BCFC-0C539CB60D80}'
proxy_key='HKCR\Interface\{567A7172-DDE8-48DE-AB02-864CC86EA58B}\ProxyStubClsid32'

# ---- the message-on-storage layer over the system's compound files ---------------------------------
step "message-on-storage checks"
cp "$root/build-windows/mapi_windows_check.exe" "$app/"
wine_run 60 'C:\Trelvane\mapi_windows_check.exe' "Z:$root/examples/attachments.msg" 2>&1 | tr -d '\r' ||
  { echo "FAILED: message-on-storage checks under Wine" >&2; exit 1; }

# ---- register ---------------------------------------------------------------------------------------
step "regsvr32"
wine_run 60 regsvr32 /s 'C:\Trelvane\Trelvane.dll' >/dev/null 2>&1 || { echo "regsvr32 failed ($?)" >&2; exit 1; }
if ! wine_run 60 reg query "$clsid_key" 2>/dev/null | tr -d '\r' | grep -qi 'Trelvane\.dll'; then
  echo "registration left no InprocServer32 for MsgFormat" >&2
  exit 1
fi
for key in "$typelib_key" "$proxy_key"; do
  wine_run 60 reg query "$key" >/dev/null 2>&1 || { echo "registration left no $key" >&2; exit 1; }
done
# Without --registered the tool loads the Trelvane.dll beside it, as a host calling its exports.
if ! wine_run "$wine_timeout" "$exe" info 2>&1 | tr -d '\r' | grep -qixF 'module: C:\Trelvane\Trelvane.dll'; then
  echo "trelvane.exe info did not load the Trelvane.dll beside it" >&2
  wine_run "$wine_timeout" "$exe" info >&2 || true
  exit 1
fi

# ---- a failed open is logged under the local application data ---------------------------------------
step "error log of a failed open"
mkdir -p "$work/files"
cd "$work/files"
set +e
wine_run "$wine_timeout" "$exe" get --registered no-such-message.msg >/dev/null 2>&1
rc=$?
set -e
[ $rc -eq 1 ] || { echo "a get of a missing file answered $rc (expected 1)" >&2; exit 1; }
log=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/TALVERIDGE/TALVERIDGE ORV/*.vlg' -print -quit)
[ -n "$log" ] || { echo "no error log under the local application data of the prefix" >&2; exit 1; }
if ! "$linux_tool" log --json "$log" | grep -q 'no-such-message.msg'; then
  echo "the error log $log has no entry naming the file" >&2
  "$linux_tool" log "$log" >&2 || true
  exit 1
fi
echo "logged in ${log#"$WINEPREFIX"/}"

# ---- the same answers on both sides -------------------------------------------------------------------
# compare DIR FILE...: `get --json` of each file, run from DIR on both sides (so the "file" value is
# the same relative name), compared after dropping carriage returns. Writes one line per file
# into $work/compare.txt: ok, differs, hang or known-hang, then the name.
compare() {
  local dir=$1; shift
  printf '%s\0' "$@" | (cd "$dir" && xargs -0 -P "$par" -I{} bash -c '
    f=$1; out=$2; key=$(printf %s "$f" | md5sum | cut -c1-16)
    timeout -k 5 120 "$TV_LINUX_TOOL" get --json "$f" >"$out/$key.linux" 2>&1 || true
    timeout -k 5 "$TV_WINE_TIMEOUT" wine "$TV_EXE" get --json --registered "$f" </dev/null 2>&1 | tr -d "\r" >"$out/$key.wine"
    rc=${PIPESTATUS[0]}
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then echo "hang $f"
    elif cmp -s "$out/$key.linux" "$out/$key.wine"; then echo "ok $f"
    else echo "differs $f"; fi' _ {} "$work/out") >>"$work/compare.txt"
}
par=$(( jobs < 6 ? jobs : 6 ))
mkdir -p "$work/out"
: >"$work/compare.txt"
export TV_LINUX_TOOL=$linux_tool TV_EXE=$exe TV_WINE_TIMEOUT=$wine_timeout

step "get --registered on the examples and the corpus"
compare "$root/examples" $(cd "$root/examples" && ls *.msg)
if [ -d "$corpus" ]; then
  # Writable copies in the run's own folder: the navigator opens its file for writing, and a
  # file without write permission counts as read-only on Linux, while Wine run as root opens it.
  cp -r "$corpus" "$work/corpus"
  chmod -R u+w "$work/corpus"
  mapfile -d '' files < <(cd "$work/corpus" && find . -type f -name '*.msg' -printf '%P\0' | sort -z)
  compare "$work/corpus" "${files[@]}"
else
  echo "corpus folder $corpus absent: only the examples are compared"
fi

fail=0
for known in "${wine_hangs[@]}"; do
  sed -i "s|^hang $known\$|known-hang $known|" "$work/compare.txt"
done
n_ok=$(grep -c '^ok ' "$work/compare.txt" || true)
while read -r status name; do
  case $status in
    ok) ;;
    known-hang) echo "not compared: Wine's compound-file code does not finish on $name (cut after ${wine_timeout}s)" ;;
    hang) echo "FAILED: trelvane.exe did not finish on $name within ${wine_timeout}s" >&2; fail=1 ;;
    differs)
      echo "FAILED: Wine and Linux answers differ on $name" >&2
      key=$(printf %s "$name" | md5sum | cut -c1-16)
      diff "$work/out/$key.linux" "$work/out/$key.wine" | head -20 >&2 || true
      fail=1 ;;
  esac
done <"$work/compare.txt"
for known in "${wine_hangs[@]}"; do
  grep -q "^ok $known\$" "$work/compare.txt" && echo "note: $known is listed as a Wine hang but now reads the same on both sides"
done
echo "identical answers on $n_ok of $(wc -l <"$work/compare.txt") files"

# ---- saves cross over -----------------------------------------------------------------------------------
step "saves under Wine read on Linux and the other way round"
saves=$work/saves
mkdir -p "$saves"
cd "$saves"
subject='Grüße é中 — saved'
for m in plain cyrillic long-body attachments; do
  cp "$root/examples/$m.msg" "wine-$m.msg"
  cp "$root/examples/$m.msg" "linux-$m.msg"
  set -- "SUBJECT=$subject $m" "CLIENT_SUBMIT_TIME=d:2025-01-02T03:04:05" "BODY=Body written for $m"
  wine_run "$wine_timeout" "$exe" set --registered "wine-$m.msg" "$@" >/dev/null 2>&1 ||
    { echo "FAILED: set under Wine on $m.msg" >&2; fail=1; continue; }
  "$linux_tool" set "linux-$m.msg" "$@" >/dev/null || { echo "FAILED: set on Linux on $m.msg" >&2; fail=1; continue; }
  "$linux_tool" get "wine-$m.msg" >"lw-$m.txt"
  "$linux_tool" get "linux-$m.msg" >"ll-$m.txt"
  wine_run "$wine_timeout" "$exe" get --registered "linux-$m.msg" 2>&1 | tr -d '\r' >"wl-$m.txt"
  wine_run "$wine_timeout" "$exe" get --registered "wine-$m.msg" 2>&1 | tr -d '\r' >"ww-$m.txt"
  # What was typed, as stored (props) and as the module reads it (get), whatever the ANSI code page.
  if ! "$linux_tool" props "wine-$m.msg" | grep -qF "SUBJECT \"$subject $m\"" ||
     ! grep -qxF "SUBJECT: $subject $m" "lw-$m.txt"; then
    echo "FAILED: the subject saved under Wine reads back differently on Linux ($m.msg)" >&2
    "$linux_tool" props "wine-$m.msg" | grep SUBJECT >&2 || true
    fail=1
  fi
  for pair in "lw ll" "wl ll" "ww ll"; do
    set -- $pair
    if ! cmp -s "$1-$m.txt" "$2-$m.txt"; then
      echo "FAILED: $m.msg: reading $1 differs from ll (l/w: tool, then side that saved)" >&2
      diff "$1-$m.txt" "$2-$m.txt" | head -10 >&2 || true
      fail=1
    fi
  done
done

# ---- unregister -------------------------------------------------------------------------------------------
step "regsvr32 /u"
wine_run 60 regsvr32 /u /s 'C:\Trelvane\Trelvane.dll' >/dev/null 2>&1 || { echo "FAILED: regsvr32 /u ($?)" >&2; fail=1; }
for key in "$clsid_key" "$typelib_key" "$proxy_key"; do
  if wine_run 60 reg query "$key" >/dev/null 2>&1; then
    echo "FAILED: $key is still there after unregistration" >&2
    fail=1
  fi
done

cd "$root"
step "done"
echo "windows stage: $(( $(date +%s) - started ))s"
exit $fail
