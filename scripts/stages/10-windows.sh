#!/usr/bin/env bash
# Windows end to end: builds the 32-bit and the 64-bit Trelvane.dll and trelvane.exe
# (scripts/build-windows, scripts/build-windows --64), checks that both export the same entry
# points under the same ordinals and import the same system DLLs, and drives them under Wine in
# a private 64-bit prefix made for this run, which runs 32-bit programs as 64-bit Windows does
# (the 64-bit ones under wine64, the 32-bit ones under wine):
#   0. the message-on-storage layer as each module carries it passes its checks over the
#      system's compound files (tests/platform/mapi/windows);
#   0a. 2,000 loads and unloads of each DLL leave the private bytes within 256 KiB of where
#      they were (tests/module/windows/unload_check.cpp);
#   1. the regsvr32 of each bitness registers its module: the 64-bit one's classes, proxy/stub
#      and routing value in the native registry view, the 32-bit one's in the 32-bit view, the
#      type library under win64 and win32, the ProgIDs once for both;
#   2. a failed open of each writes its entry into the one error log under the user's local
#      application data inside the prefix, and the Linux tool reads both entries;
#   3. `trelvane.exe get --registered` of each bitness on every corpus message (and the
#      examples) must print what the Linux tool prints, byte for byte apart from the line ends
#      (same TZ and ANSI code page on all sides);
#   4. messages saved by either trelvane.exe and by the Linux tool read the same by all three,
#      non-ASCII command-line values included;
#   4a. a message that names no code page reads under a 1251 system (locale ru_RU.UTF-8) as the
#      Linux tool reads it at TRELVANE_ACP=1251;
#   5. regsvr32 /u of one bitness takes away only that module's keys (the other's tool still
#      reaches its class, the shared ProgIDs stay), then that of the other leaves nothing;
#      in both orders.
# Every Wine command runs under a timeout. A file on which a Wine command does not end in time
# is reported by name; a file listed in wine_hangs below (Wine's own compound-file code hangs on
# it) is reported and passes, any other one fails the stage. The prefix and its wineserver go at
# the end whatever happens.
#
#   TV_ROOT (the tree), TV_JOBS (parallel jobs); TV_CORPUS overrides ../shared/corpus; TV_WINE64
#   names the 64-bit Wine loader (default: wine64 on the PATH, else /usr/lib/wine/wine64).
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
cmake --build "$root/build-windows64" -j "$jobs" --target mapi_windows_check >/dev/null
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

# ---- a private 64-bit prefix, with its 32-bit half ----------------------------------------------------
# One prefix holds both DLLs, as a 64-bit Windows does: the 64-bit one runs under wine64 and
# registers in the native registry view, the 32-bit one runs under wine (the prefix's 32-bit
# half, SysWOW64) and registers in the 32-bit view (WOW6432Node).
wine64=${TV_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
[ -x "$wine64" ] || { echo "wine64 not found (Debian package wine64)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trelvane-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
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

# wine_run SECONDS PROGRAM ARGS...: runs a 32-bit Windows program with no input; 124 when cut.
wine_run() {
  local limit=$1; shift
  timeout -k 5 "$limit" wine "$@" </dev/null
}
# wine64_run SECONDS PROGRAM ARGS...: the same for a 64-bit one.
wine64_run() {
  local limit=$1; shift
  timeout -k 5 "$limit" "$wine64" "$@" </dev/null
}

step "making the prefix"
wine64_run 180 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
app=$WINEPREFIX/drive_c/Trelvane
app64=$WINEPREFIX/drive_c/Trelvane64
mkdir -p "$app" "$app64"
cp "$root/build-windows/dist/Trelvane.dll" "$root/build-windows/dist/trelvane.exe" "$app/"
cp "$root/build-windows64/dist/Trelvane.dll" "$root/build-windows64/dist/trelvane.exe" "$app64/"
exe='C:\Trelvane\trelvane.exe'
exe64='C:\Trelvane64\trelvane.exe'
dll32_win='C:\Trelvane\Trelvane.dll'
dll64_win='C:\Trelvane64\Trelvane.dll'
clsid_key='HKCR\CLSID\{9C8F8544-DACC-47E1-A113-10A4B6744B6F}\InprocServer32'
msgfile_clsid_key='HKCR\CLSID\{8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}\InprocServer32'
proxy_clsid_key='HKCR\CLSID\{567A7172-DDE8-48DE-AB02-864CC86EA58B}\InProcServer32'
typelib_key='HKCR\TypeLib\{7E11C994-6343-4C7E-BCFC-0C539CB60D80}'
proxy_key='HKCR\Interface\{567A7172-DDE8-48DE-AB02-864CC86EA58B}\ProxyStubClsid32'
routing_key='HKLM\Software\Microsoft\Windows Messaging Subsystem\MSMapiApps'
fail=0

# ---- the message-on-storage layer over the system's compound files ---------------------------------
step "message-on-storage checks (32-bit and 64-bit)"
cp "$root/build-windows/mapi_windows_check.exe" "$app/"
cp "$root/build-windows64/mapi_windows_check.exe" "$app64/"
wine_run 60 'C:\Trelvane\mapi_windows_check.exe' "Z:$root/examples/attachments.msg" 2>&1 | tr -d '\r' ||
  { echo "FAILED: message-on-storage checks under Wine (32-bit)" >&2; exit 1; }
wine64_run 60 'C:\Trelvane64\mapi_windows_check.exe' "Z:$root/examples/attachments.msg" 2>&1 | tr -d '\r' ||
  { echo "FAILED: message-on-storage checks under Wine (64-bit)" >&2; exit 1; }

# ---- the DLL given back whole at each unload (started here, judged at the end) ------------------------
# 2,000 LoadLibraryW + FreeLibrary of each Trelvane.dll, nothing else, as a host that calls
# CoFreeUnusedLibraries over a long run: the private bytes may not grow by more than 256 KiB.
# Both bitnesses run in the background while the steps below go on.
step "2,000 loads and unloads of each DLL (32-bit and 64-bit), in the background"
cmake --build "$root/build-windows" -j "$jobs" --target unload_check >/dev/null
cmake --build "$root/build-windows64" -j "$jobs" --target unload_check >/dev/null
cp "$root/build-windows/unload_check.exe" "$app/"
cp "$root/build-windows64/unload_check.exe" "$app64/"
wine_run 600 'C:\Trelvane\unload_check.exe' "$dll32_win" 2000 256 >"$work/unload32.txt" 2>&1 &
unload32=$!
wine64_run 600 'C:\Trelvane64\unload_check.exe' "$dll64_win" 2000 256 >"$work/unload64.txt" 2>&1 &
unload64=$!

# ---- registry views ------------------------------------------------------------------------------------
# reg_data VIEW KEY [NAME]: the data of KEY's default value (or of its value NAME) as registry
# view VIEW (32 or 64) shows it, asked by the reg.exe of that bitness (Wine's 64-bit reg.exe
# with /reg:32 does not see the keys that the views share); fails when the key or the value is
# missing.
reg_data() {
  local view=$1 key=$2 out run=wine64_run
  if [ "$view" = 32 ]; then run=wine_run; fi
  if [ $# -ge 3 ]; then set -- /v "$3"; else set -- /ve; fi
  out=$($run 60 reg query "$key" "$@" 2>/dev/null | tr -d '\r') || return 1
  sed -n 's/^    .*    REG_[A-Z_]*    //p' <<<"$out" | head -1
}
# expect_reg VIEW STATE WANT KEY [NAME]: with STATE 1 the value must be there holding WANT, with
# STATE 0 it must be missing.
expect_reg() {
  local view=$1 state=$2 want=$3 got
  shift 3
  if got=$(reg_data "$view" "$@"); then
    if [ "$state" = 0 ]; then
      echo "FAILED ($when): $1${2:+ ($2)} is still in the $view-bit view: $got" >&2
      fail=1
    elif [ "$got" != "$want" ]; then
      echo "FAILED ($when): $1${2:+ ($2)} in the $view-bit view holds '$got', not '$want'" >&2
      fail=1
    fi
  elif [ "$state" = 1 ]; then
    echo "FAILED ($when): $1${2:+ ($2)} is missing from the $view-bit view" >&2
    fail=1
  fi
}
# check_views STATE32 STATE64: each module's keys are there (1) or gone (0). The classes, the
# proxy/stub class, the interfaces and the routing value are kept per view; the type library
# key and the ProgIDs are shared by the views (the type library's win32 and win64 entries are
# each module's own), and the ProgIDs stay while either module is registered.
check_views() {
  local s32=$1 s64=$2 view state dll
  for view in 32 64; do
    if [ "$view" = 32 ]; then state=$s32 dll=$dll32_win; else state=$s64 dll=$dll64_win; fi
    for key in "$clsid_key" "$msgfile_clsid_key" "$proxy_clsid_key"; do
      expect_reg "$view" "$state" "$dll" "$key"
    done
    expect_reg "$view" "$state" '{567A7172-DDE8-48DE-AB02-864CC86EA58B}' "$proxy_key"
    expect_reg "$view" "$state" 'Microsoft Outlook' "$routing_key" Trelvane.dll
    expect_reg 64 "$state" "$dll" "$typelib_key\\1.0\\0\\win$view"
    expect_reg "$view" $(( s32 | s64 )) '{9C8F8544-DACC-47E1-A113-10A4B6744B6F}' 'HKCR\Trelvane.MsgFormat\CLSID'
    expect_reg "$view" $(( s32 | s64 )) '{8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}' 'HKCR\Trelvane.MsgFile.1\CLSID'
  done
}
# regsvr BITS [/u]: registers (or unregisters) the DLL of that bitness with the regsvr32 of the
# same bitness, as Windows runs it.
regsvr() {
  local bits=$1; shift
  if [ "$bits" = 32 ]; then
    wine_run 60 'C:\windows\syswow64\regsvr32.exe' /s "$@" "$dll32_win" >/dev/null 2>&1
  else
    wine64_run 60 'C:\windows\system32\regsvr32.exe' /s "$@" "$dll64_win" >/dev/null 2>&1
  fi
}

# ---- register -------------------------------------------------------------------------------------------
step "regsvr32 of both bitnesses"
regsvr 64 || { echo "regsvr32 of the 64-bit DLL failed ($?)" >&2; exit 1; }
regsvr 32 || { echo "regsvr32 of the 32-bit DLL failed ($?)" >&2; exit 1; }
when="both registered"
check_views 1 1
[ $fail = 0 ] || exit 1
# Without --registered the tool loads the Trelvane.dll beside it, as a host calling its exports.
for pair in "wine_run $exe" "wine64_run $exe64"; do
  set -- $pair
  if ! $1 "$wine_timeout" "$2" info 2>&1 | tr -d '\r' | grep -qixF "module: ${2%trelvane.exe}Trelvane.dll"; then
    echo "$2 info did not load the Trelvane.dll beside it" >&2
    $1 "$wine_timeout" "$2" info >&2 || true
    exit 1
  fi
done

# ---- a failed open is logged under the local application data ---------------------------------------
# Both modules write the same log (the folder is not redirected): the 64-bit one appends to what
# the 32-bit one wrote, and the Linux tool reads both entries.
step "error log of a failed open (32-bit, then 64-bit)"
mkdir -p "$work/files"
cd "$work/files"
for pair in "wine_run $exe no-such-message.msg" "wine64_run $exe64 no-such-message-64.msg"; do
  set -- $pair
  set +e
  $1 "$wine_timeout" "$2" get --registered "$3" >/dev/null 2>&1
  rc=$?
  set -e
  [ $rc -eq 1 ] || { echo "$2: a get of a missing file answered $rc (expected 1)" >&2; exit 1; }
done
log=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/TALVERIDGE/TALVERIDGE ORV/*.vlg' -print -quit)
[ -n "$log" ] || { echo "no error log under the local application data of the prefix" >&2; exit 1; }
for name in no-such-message.msg no-such-message-64.msg; do
  if ! "$linux_tool" log --json "$log" | grep -q "$name"; then
    echo "the error log $log has no entry naming $name" >&2
    "$linux_tool" log "$log" >&2 || true
    exit 1
  fi
done
echo "logged in ${log#"$WINEPREFIX"/}"

# ---- the same answers on both sides -------------------------------------------------------------------
# compare DIR FILE...: `get --json` of each file, run from DIR by the Linux tool and by the 32-bit
# and the 64-bit trelvane.exe, each through its registered class (so the "file" value is the
# same relative name), compared after dropping carriage returns. The three run one after the
# other: the navigator's open denies writing to others, so a second open of the file at the
# same time would fail as a sharing violation. Writes one line per file
# and bitness into $work/compare.txt: ok, differs, hang or known-hang, the bitness, then the name.
compare() {
  local dir=$1; shift
  printf '%s\0' "$@" | (cd "$dir" && xargs -0 -P "$par" -I{} bash -c '
    f=$1; out=$2; key=$(printf %s "$f" | md5sum | cut -c1-16)
    timeout -k 5 120 "$TV_LINUX_TOOL" get --json "$f" >"$out/$key.linux" 2>&1 || true
    windows_get() {
      timeout -k 5 "$TV_WINE_TIMEOUT" "$2" "$3" get --json --registered "$f" </dev/null 2>&1 | tr -d "\r" >"$out/$key.wine$1"
      rc=${PIPESTATUS[0]}
      if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then echo "hang $1 $f"
      elif cmp -s "$out/$key.linux" "$out/$key.wine$1"; then echo "ok $1 $f"
      else echo "differs $1 $f"; fi
    }
    windows_get 32 wine "$TV_EXE"
    windows_get 64 "$TV_WINE64" "$TV_EXE64"' _ {} "$work/out") >>"$work/compare.txt"
}
par=$(( jobs < 6 ? jobs : 6 ))
mkdir -p "$work/out"
: >"$work/compare.txt"
export TV_LINUX_TOOL=$linux_tool TV_EXE=$exe TV_EXE64=$exe64 TV_WINE64=$wine64 TV_WINE_TIMEOUT=$wine_timeout

step "get --registered on the examples and the corpus (32-bit and 64-bit)"
compare "$root/examples" $(cd "$root/examples" && ls *.msg)
if [ -d "$corpus" ]; then
  # Writable copies in the run's own folder: the navigator opens its file for writing, and a
  # file without write permission counts as read-only on Linux, while Wine run as root opens it.
  cp -r "$corpus" "$work/corpus"
  chmod -R u+w "$work/corpus"
  mapfile -d '' files < <(cd "$work/corpus" && find . -type f -name '*.msg' -printf '%P\0' | sort -z)
  # The files Wine is known to hang on go first, so that their timeouts (one after the other,
  # for each bitness) pass while the other workers go through the rest.
  first=() rest=()
  for f in "${files[@]}"; do
    if [[ " ${wine_hangs[*]} " == *" $f "* ]]; then first+=("$f"); else rest+=("$f"); fi
  done
  compare "$work/corpus" "${first[@]}" "${rest[@]}"
else
  echo "corpus folder $corpus absent: only the examples are compared"
fi

for known in "${wine_hangs[@]}"; do
  sed -i -E "s#^hang (32|64) $known\$#known-hang \\1 $known#" "$work/compare.txt"
done
while read -r status bits name; do
  case $status in
    ok) ;;
    known-hang) echo "not compared ($bits-bit): Wine's compound-file code does not finish on $name (cut after ${wine_timeout}s)" ;;
    hang) echo "FAILED: the $bits-bit trelvane.exe did not finish on $name within ${wine_timeout}s" >&2; fail=1 ;;
    differs)
      echo "FAILED: the $bits-bit Wine answer and the Linux one differ on $name" >&2
      key=$(printf %s "$name" | md5sum | cut -c1-16)
      diff "$work/out/$key.linux" "$work/out/$key.wine$bits" | head -20 >&2 || true
      fail=1 ;;
  esac
done <"$work/compare.txt"
for known in "${wine_hangs[@]}"; do
  grep -qE "^ok (32|64) $known\$" "$work/compare.txt" && echo "note: $known is listed as a Wine hang but now reads the same on both sides"
done
for bits in 32 64; do
  echo "identical answers ($bits-bit) on $(grep -c "^ok $bits " "$work/compare.txt" || true) of $(grep -c "^[a-z-]* $bits " "$work/compare.txt") files"
done

# ---- saves cross over -----------------------------------------------------------------------------------
# The same change saved by the Linux tool, the 32-bit and the 64-bit trelvane.exe; each saved file
# is read by all three, and every reading must be the Linux tool's reading of its own save.
step "saves under each Wine side read on Linux and on the other sides"
saves=$work/saves
mkdir -p "$saves"
cd "$saves"
subject='Grüße é中 — saved'
for m in plain cyrillic long-body attachments; do
  set -- "SUBJECT=$subject $m" "CLIENT_SUBMIT_TIME=d:2025-01-02T03:04:05" "BODY=Body written for $m"
  for side in linux w32 w64; do cp "$root/examples/$m.msg" "$side-$m.msg"; done
  wine_run "$wine_timeout" "$exe" set --registered "w32-$m.msg" "$@" >/dev/null 2>&1 ||
    { echo "FAILED: set under Wine (32-bit) on $m.msg" >&2; fail=1; continue; }
  wine64_run "$wine_timeout" "$exe64" set --registered "w64-$m.msg" "$@" >/dev/null 2>&1 ||
    { echo "FAILED: set under Wine (64-bit) on $m.msg" >&2; fail=1; continue; }
  "$linux_tool" set "linux-$m.msg" "$@" >/dev/null || { echo "FAILED: set on Linux on $m.msg" >&2; fail=1; continue; }
  "$linux_tool" get "linux-$m.msg" >"want-$m.txt"
  for side in w32 w64; do
    # What was typed, as stored (props) and as the module reads it (get), whatever the ANSI code page.
    if ! "$linux_tool" props "$side-$m.msg" | grep -qF "SUBJECT \"$subject $m\""; then
      echo "FAILED: the subject saved by $side reads back differently on Linux ($m.msg)" >&2
      "$linux_tool" props "$side-$m.msg" | grep SUBJECT >&2 || true
      fail=1
    fi
  done
  for saved in linux w32 w64; do
    "$linux_tool" get "$saved-$m.msg" >"read-by-linux-$saved-$m.txt"
    wine_run "$wine_timeout" "$exe" get --registered "$saved-$m.msg" 2>&1 | tr -d '\r' >"read-by-w32-$saved-$m.txt"
    wine64_run "$wine_timeout" "$exe64" get --registered "$saved-$m.msg" 2>&1 | tr -d '\r' >"read-by-w64-$saved-$m.txt"
    for reader in linux w32 w64; do
      if ! cmp -s "read-by-$reader-$saved-$m.txt" "want-$m.txt"; then
        echo "FAILED: $m.msg saved by $saved and read by $reader differs from the Linux tool's own save" >&2
        diff "read-by-$reader-$saved-$m.txt" "want-$m.txt" | head -10 >&2 || true
        fail=1
      fi
    done
  done
done

# ---- a message that names no code page, under a Cyrillic system -----------------------------------------
# The 8-bit texts of a message that names no code page (nor a language) are read with the system's
# ANSI code page. Wine takes that code page from the locale: under ru_RU.UTF-8 (scripts/setup
# makes it) it is 1251, and both trelvane.exe must read what the Linux tool reads at
# TRELVANE_ACP=1251, which is the Cyrillic text.
step "a message that names no code page, read under a 1251 system (32-bit and 64-bit)"
acp_dir=$work/acp
mkdir -p "$acp_dir"
cd "$acp_dir"
cmake --build "$root/build" -j "$jobs" --target make_examples >/dev/null
"$root/build/examples/make_examples" --untagged-cyrillic untagged-1251.msg >/dev/null
TRELVANE_ACP=1251 "$linux_tool" get --json untagged-1251.msg >linux.json || true
if ! grep -qF '"value": "Привет из Москвы"' linux.json; then
  echo "FAILED: the Linux tool at TRELVANE_ACP=1251 does not read the untagged message as Cyrillic" >&2
  cat linux.json >&2
  fail=1
fi
for pair in "32 wine_run $exe" "64 wine64_run $exe64"; do
  set -- $pair
  LC_ALL=ru_RU.UTF-8 "$2" "$wine_timeout" "$3" get --json untagged-1251.msg 2>&1 | tr -d '\r' >"wine$1.json" || true
  if ! cmp -s linux.json "wine$1.json"; then
    echo "FAILED: the $1-bit trelvane.exe under a 1251 system reads the untagged message otherwise than the" \
         "Linux tool at TRELVANE_ACP=1251 (is there a locale ru_RU.UTF-8? scripts/setup makes it)" >&2
    diff linux.json "wine$1.json" | head -10 >&2 || true
    fail=1
  fi
done

# ---- unregister one, then the other, in both orders ------------------------------------------------------
# Each regsvr32 /u takes away its own module's keys only: the other module stays registered in
# its view, the shared ProgIDs stay while it does, and its tool still reaches it; then the other
# one goes too and nothing is left. Then the same the other way round.
step "regsvr32 /u of one bitness, then the other (both orders)"
for first in 32 64; do
  second=$(( first == 32 ? 64 : 32 ))
  if [ "$first" = 64 ]; then
    regsvr 64 && regsvr 32 || { echo "FAILED: registering both again" >&2; fail=1; break; }
  fi
  regsvr "$first" /u || { echo "FAILED: regsvr32 /u of the $first-bit DLL ($?)" >&2; fail=1; }
  when="$first-bit one unregistered"
  if [ "$first" = 32 ]; then check_views 0 1; else check_views 1 0; fi
  for bits in 32 64; do
    if [ "$bits" = 32 ]; then run=wine_run tool=$exe; else run=wine64_run tool=$exe64; fi
    set +e
    $run "$wine_timeout" "$tool" info --registered >/dev/null 2>&1
    rc=$?
    set -e
    if [ "$bits" = "$first" ] && [ $rc -eq 0 ]; then
      echo "FAILED ($when): the $bits-bit tool still reaches a registered class" >&2; fail=1
    elif [ "$bits" != "$first" ] && [ $rc -ne 0 ]; then
      echo "FAILED ($when): the $bits-bit tool no longer reaches its registered class ($rc)" >&2; fail=1
    fi
  done
  regsvr "$second" /u || { echo "FAILED: regsvr32 /u of the $second-bit DLL ($?)" >&2; fail=1; }
  when="both unregistered"
  check_views 0 0
  if wine64_run 60 reg query "$typelib_key" >/dev/null 2>&1; then
    echo "FAILED ($when): $typelib_key is still there" >&2
    fail=1
  fi
done

# ---- the DLL given back whole at each unload: the answers of the checks started above -----------------
step "2,000 loads and unloads of each DLL: the answers"
for bits in 32 64; do
  if [ "$bits" = 32 ]; then pid=$unload32; else pid=$unload64; fi
  if wait "$pid"; then
    echo "$bits-bit: $(tr -d '\r' <"$work/unload$bits.txt")"
  else
    echo "FAILED: the $bits-bit Trelvane.dll does not give back what it takes at each unload:" >&2
    tr -d '\r' <"$work/unload$bits.txt" >&2
    fail=1
  fi
done

cd "$root"
step "done"
echo "windows stage: $(( $(date +%s) - started ))s"
exit $fail
