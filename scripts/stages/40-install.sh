#!/usr/bin/env bash
# Installation and packaging, checked on clean folders outside the tree:
#   1. cmake --install into a temporary prefix installs exactly the expected files (nothing of
#      tests, benchmarks or fuzzers), and the binaries name no folder of the build tree;
#   2. the installed tool reads and writes an example and loads the installed module (the file
#      the dynamic loader opens is PREFIX/lib/trelvane/Trelvane.so), with a scratch HOME, and
#      as root once more with the source and build trees hidden (unshare -m, tmpfs over them);
#   3. the man page renders without warnings and holds every command's help, the README's
#      examples, the exit status, the files and every setting the README names; the bash
#      completion offers every command, every option of each command's --help, and the
#      property names the tool prints;
#   4. cpack builds the Debian package: its contents are the same files under /usr, its
#      version is the tool's, its dependencies come from dpkg-shlibdeps, and lintian reports
#      no error and no warning about it;
#   5. the package unpacked with dpkg-deb into a temporary root runs there; as root, it is also
#      installed with dpkg -i, run from /usr/bin on an example, and removed with dpkg -r, after
#      which none of its files is left (under flock /tmp/apt.lock; skipped when a trelvane
#      package is installed already, or with TV_DPKG_SYSTEM=0).
set -euo pipefail
root=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${TV_JOBS:-$(nproc)}
build="$root/build"
cd "$root"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target trelvane trelvane_module trelvane_docs >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-install.XXXXXX")
system_installed=0
cleanup() {
  if [ "$system_installed" = 1 ]; then
    dpkg -r trelvane >/dev/null 2>&1 || true  # the stage holds /tmp/apt.lock then
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "install: $*" >&2; exit 1; }

# The tool runs with a scratch home, from a folder outside the tree, with no variable of ours.
run_clean() {  # tool, arguments...
  (cd "$work/run" && env -i PATH=/usr/bin:/bin HOME="$work/home" TZ=CET-1 LC_ALL=C.UTF-8 "$@")
}
mkdir -p "$work/run" "$work/home"

# What the install holds, relative to the prefix.
expected=$(
  printf '%s\n' bin/trelvane lib/trelvane/Trelvane.so lib/trelvane/trelvane-convert share/doc/trelvane/README.md \
    share/doc/trelvane/copyright share/doc/trelvane/changelog.gz \
    share/man/man1/trelvane.1.gz share/bash-completion/completions/trelvane
  git ls-files 'examples/*.msg' | sed 's|^examples/|share/doc/trelvane/examples/|'
)
expected=$(sort <<<"$expected")

# The commands and each command's options, read here from the help texts with their own parse.
commands() {  # the commands of the "Commands:" block of trelvane --help
  "$1" --help | awk '/^Commands:/ {on = 1; next} on && /^[ \t]*$/ {exit}
    on { sub(/^ +/, ""); n = split($0, w, " "); print w[1]; for (i = 2; i < n; i++) if (w[i] == "|") print w[i + 1] }'
}
options_of() {  # tool, command: the options its help shows in usage and option lines
  "$1" "$2" --help | grep -E '^(Usage:)? +trelvane|^ +-' | grep -oE '(^|[][ |,])--?[A-Za-z0-9][A-Za-z0-9-]*' |
    sed 's/^[][ |,]//' | sort -u
}

# As root, runs also take place with the tree hidden (unshare -m, a tmpfs over the tree).
hide_tree=0
if [ "$(id -u)" -eq 0 ] && unshare -m sh -c 'mount -t tmpfs tmpfs "$1"' _ "$work/home" 2>/dev/null; then
  hide_tree=1
fi

echo "-- cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$got" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$got") >&2 || true
  fail "the installed files differ from the expected ones (< expected, > installed)"
fi
for f in "$prefix/bin/trelvane" "$prefix/lib/trelvane/Trelvane.so"; do
  # (Each output is taken whole first: grep -q would end a pipe early, and pipefail would
  # then read the cut pipe as no match.)
  dynamic=$(readelf -d "$f")
  if grep -E 'R(UN)?PATH' <<<"$dynamic"; then fail "$f carries a library search path"; fi
  # No path into the build tree in what the program holds (the debug notes name the folder the
  # compiler ran in, so they are left out).
  objcopy --strip-debug "$f" "$work/nodebug"
  texts=$(strings "$work/nodebug")
  rm -f "$work/nodebug"
  if grep -F "$build" <<<"$texts"; then fail "$f names the build tree $build"; fi
  libs=$(ldd "$f")
  if grep 'not found' <<<"$libs"; then fail "$f needs libraries that are not found"; fi
  # Installed stripped: no debug information, no .comment.
  sections=$(readelf -S -W "$f")
  if grep -E '\] \.(debug_[a-z_]+|comment|symtab) ' <<<"$sections"; then fail "$f is installed with the sections above"; fi
done
echo "installed: $(echo "$got" | wc -l) files, $(du -k "$prefix/bin/trelvane" | cut -f1) KiB tool, $(du -k "$prefix/lib/trelvane/Trelvane.so" | cut -f1) KiB module"
# The changelog's newest entry is the tool's version.
changelog_version=$(gzip -dc "$prefix/share/doc/trelvane/changelog.gz" | sed -n '1s/^trelvane (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$("$prefix/bin/trelvane" --version | awk '{print $NF}')" ] ||
  fail "the changelog's newest entry is version '$changelog_version', the tool is $("$prefix/bin/trelvane" --version)"

echo "-- the installed tool"
tool="$prefix/bin/trelvane"
check_tool() {  # tool, the module it must load, an examples folder
  local tool=$1 module=$2 examples=$3 out
  out=$(run_clean "$tool" info) || fail "$tool info failed: $out"
  grep -qxF "module: $module" <<<"$out" || fail "$tool info does not name $module: $out"
  cp "$examples/plain.msg" "$work/run/copy.msg"
  chmod u+w "$work/run/copy.msg"
  # The file the dynamic loader maps is the module of the install, not the build tree's.
  out=$(run_clean env LD_DEBUG=files "$tool" get copy.msg SUBJECT 2>&1) || fail "$tool get failed: $out"
  grep -q "file=$module " <<<"$out" || fail "$tool did not load $module: $(grep Trelvane <<<"$out")"
  if grep -F "$build" <<<"$out" | grep -q 'file='; then fail "$tool loaded a file of the build tree"; fi
  # It reads what the tool of the build tree reads, and writes.
  [ "$(run_clean "$tool" get copy.msg)" = "$(run_clean "$build/host/trelvane" get copy.msg)" ] ||
    fail "$tool get differs from the build tree's tool"
  run_clean "$tool" set copy.msg SUBJECT="installed and written" >/dev/null || fail "$tool set failed"
  [ "$(run_clean "$tool" get copy.msg SUBJECT)" = "SUBJECT: installed and written" ] || fail "$tool set did not write"
  # As on a machine that never saw the source: the source and build trees hidden under an empty
  # file system, in a mount namespace of this run only.
  if [ "$hide_tree" = 1 ]; then
    out=$(unshare -m sh -c 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"' _ "$root" \
            bash -c "$(declare -f run_clean); work='$work'; run_clean env LD_DEBUG=files '$tool' get copy.msg SUBJECT" 2>&1) ||
      fail "$tool get failed with the tree hidden: $out"
    grep -q "file=$module " <<<"$out" || fail "$tool did not load $module with the tree hidden"
    grep -qxF "SUBJECT: installed and written" <<<"$out" || fail "$tool read otherwise with the tree hidden: $out"
  fi
  rm -f "$work/run/copy.msg"
}
check_tool "$tool" "$prefix/lib/trelvane/Trelvane.so" "$prefix/share/doc/trelvane/examples"
echo "get, set and info work from $prefix with the installed module$([ "$hide_tree" = 1 ] && echo ", also with the tree hidden")"

echo "-- man page"
page="$prefix/share/man/man1/trelvane.1.gz"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || fail "the man page has warnings: $warnings"
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | sed 's/.\x08//g')
squeezed=$(tr -s ' ' <<<"$text")
mapfile -t cmds < <(commands "$tool")
[ ${#cmds[@]} -ge 6 ] || fail "only ${#cmds[@]} commands in trelvane --help: ${cmds[*]}"
for c in "${cmds[@]}"; do
  # Every line of the command's help is in the page (blanks squeezed: man fills and indents).
  while IFS= read -r line; do
    line=$(tr -s ' ' <<<"$line" | sed 's/^ //; s/ $//')
    [ -z "$line" ] && continue
    grep -qF -- "$line" <<<"$squeezed" || fail "the man page lacks this line of 'trelvane $c --help': $line"
  done < <("$tool" "$c" --help)
done
grep -qF "trelvane COMMAND [OPTIONS] [ARGUMENTS]" <<<"$text" || fail "the man page lacks the synopsis"
for section in ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "the man page has no $section section"
done
section_of() {  # the text of one section of the page
  awk -v s="$1" '$0 == s {on = 1; next} on && /^[A-Z][A-Z ]*$/ {exit} on' <<<"$text"
}
# ENVIRONMENT names every variable of the README's table of settings (its "moved by" column).
environment=$(section_of ENVIRONMENT)
settings=$(sed -n '/^## Where files live/,/^## /p' README.md | awk -F'|' '/^\|/ {print $(NF - 1)}' |
  grep -oE '`[A-Z][A-Z_]+`' | tr -d '`' | sort -u)
[ "$(wc -w <<<"$settings")" -ge 5 ] || fail "the README's table of settings names only: $settings"
for v in $settings; do
  grep -qE "^ *$v( |$)" <<<"$environment" || fail "the man page's ENVIRONMENT does not name $v"
done
# EXAMPLES holds every command of the README's example sessions.
examples=$(section_of EXAMPLES | tr -s ' ')
while IFS= read -r line; do
  line=$(sed 's/^\$ //; s|scripts/trelvane|trelvane|g' <<<"$line" | tr -s ' ')
  grep -qF -- "$line" <<<"$examples" || fail "the man page's EXAMPLES lack: $line"
done < <(grep -E '^\$ .*scripts/trelvane' README.md | grep -v 'trelvane info$')
# FILES and SEE ALSO name the files of this install.
grep -qF "$prefix/lib/trelvane/Trelvane.so" <<<"$(section_of FILES)" || fail "the man page's FILES do not name the module"
grep -qF "$prefix/share/doc/trelvane/README.md" <<<"$(section_of 'SEE ALSO')" || fail "SEE ALSO does not name the README"
echo "the man page holds the help of ${#cmds[@]} commands: ${cmds[*]}"

echo "-- bash completion"
completion="$prefix/share/bash-completion/completions/trelvane"
complete_words() {  # the words completing the last one of a command line
  (cd "$work/run" && bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _trelvane
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@")
}
expect_words() {  # "expected words" then the command line; every expected word is offered
  local want=$1 w got; shift
  got=$(complete_words "$@")
  for w in $want; do
    grep -qxF -- "$w" <<<"$got" || fail "completing '$*' does not offer $w (offers: $(echo $got))"
  done
}
expect_none() {
  local got; got=$(complete_words "$@")
  [ -z "$got" ] || fail "completing '$*' offers $(echo $got), expected nothing"
}
# The eleven names as the tool prints them for an example.
names=$(run_clean "$tool" get "$prefix/share/doc/trelvane/examples/plain.msg" 2>/dev/null | grep -oE '^[A-Z_]+:' | tr -d : | tr '\n' ' ')
[ "$(wc -w <<<"$names")" -eq 11 ] || fail "the tool printed $(wc -w <<<"$names") names, expected 11"
mkdir -p "$work/run/folder"
touch "$work/run/one.msg" "$work/run/two.msg" "$work/run/mod.so"
expect_words "${cmds[*]} --help --version" trelvane ""
for c in "${cmds[@]}"; do
  expect_words "$(options_of "$tool" "$c") --help" trelvane "$c" -
  # A command whose usage names a FILE or PATH argument completes file names there.
  if "$tool" "$c" --help | grep -E '^(Usage:)? +trelvane' | sed -E 's/\[-[^]]*\]//g' | grep -qE '(^|[ [])(FILE|PATH)'; then
    expect_words "one.msg" trelvane "$c" o
  fi
done
# One line per case: words that must be offered | words that must not be | the command line
# (its last word is the one being typed; a line that ends in a blank completes a new word).
while IFS='|' read -r want unwanted line; do
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  expect_words "$want" "${words[@]}"
  got=$(complete_words "${words[@]}")
  for w in $unwanted; do
    if grep -qxF -- "$w" <<<"$got"; then fail "completing '$line' offers $w"; fi
  done
done <<EOF
get|set|trelvane g
get||trelvane --help g
SUBJECT||trelvane get one.msg SUBJ
SUBJECT||trelvane get one.msg subj
SUBJECT SENDER_NAME SENT_REPRESENTING_NAME|BODY|trelvane get --json one.msg SUBJECT S
$names one.msg two.msg folder||trelvane get --json --module mod.so one.msg 
SUBJECT BODY|one.msg folder|trelvane get one.msg two.msg subject 
DISPLAY_TO= DISPLAY_CC=|one.msg|trelvane set one.msg DISP
one.msg two.msg folder|SUBJECT|trelvane get 
one.msg two.msg||trelvane props --json one.msg 
one.msg two.msg folder||trelvane info 
one.msg two.msg||trelvane info --json one.msg 
one.msg folder||trelvane attachments 
mod.so||trelvane info --module 
mod.so||trelvane get --module m
one.msg||trelvane log o
folder|one.msg|trelvane extract -o 
@one.msg @two.msg|SUBJECT|trelvane set one.msg SUBJECT = @
EOF
expect_none trelvane get one.msg x
expect_none trelvane set one.msg SUBJECT = ""
expect_none trelvane nosuchcommand ""
expect_none trelvane log --tail ""
expect_none trelvane get -j ""
echo "completion offers ${#cmds[@]} commands, their options and the 11 names"

echo "-- Debian package"
pkgdir="$work/package"
cpack --config "$build/CPackConfig.cmake" -B "$pkgdir" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$pkgdir"/*.deb)
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sed 's|^\./usr/||' | sort)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "the package's files differ from the expected ones (< expected, > packaged, below /usr)"
fi
version=$("$tool" --version | awk '{print $NF}')
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), tool version $version"
depends=$(dpkg-deb -f "$deb" Depends)
# The package depends on the package of every shared library the two binaries need (libc6 at
# least; libstdc++6 too when they do not carry the C++ run-time themselves).
package_of() {  # a library file: the package holding it (a /usr-merged system names it either way)
  local p=$1 q
  for q in "$p" "/usr$p" "${p#/usr}"; do
    dpkg -S "$q" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
needed_packages=libc6
for f in "$prefix/bin/trelvane" "$prefix/lib/trelvane/Trelvane.so"; do
  libs=$(ldd "$f")
  while read -r file; do
    pkg=$(package_of "$file") || fail "no package holds $file, which $f needs"
    needed_packages="$needed_packages $pkg"
  done < <(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' <<<"$libs")
done
for lib in $(tr ' ' '\n' <<<"$needed_packages" | sort -u); do
  awk -F', ' -v lib="$lib" '{for (i = 1; i <= NF; i++) if (index($i, lib " (>= ") == 1) found = 1} END {exit !found}' \
    <<<"$depends" || fail "the package does not depend on $lib: '$depends'"
done
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: $depends"
awk '{print "  " $1, $6}' <<<"$listing"

echo "-- lintian"
# A package a Debian maintainer would accept: no error and no warning (notes are shown).
report=$(lintian --info --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$report" ] || echo "$report"
if grep -E '^[EW]: ' <<<"$report" >/dev/null; then fail "lintian reports errors or warnings"; fi
echo "lintian: no errors, no warnings"

echo "-- the package unpacked into a temporary root"
unpacked="$work/root"
dpkg-deb -x "$deb" "$unpacked"
check_tool "$unpacked/usr/bin/trelvane" "$unpacked/usr/lib/trelvane/Trelvane.so" "$unpacked/usr/share/doc/trelvane/examples"
echo "get, set and info work from the unpacked package"

if [ "$(id -u)" -ne 0 ] || [ "${TV_DPKG_SYSTEM:-1}" = 0 ]; then
  echo "-- dpkg -i / dpkg -r skipped (needs root; TV_DPKG_SYSTEM=0 turns it off)"
  exit 0
fi
echo "-- dpkg -i, run, dpkg -r"
status() { dpkg-query -W -f='${db:Status-Status}' trelvane 2>/dev/null || true; }
exec 9>/tmp/apt.lock
flock 9
if [ -n "$(status)" ] && [ "$(status)" != not-installed ]; then
  echo "a trelvane package is installed already ($(status)): dpkg -i / dpkg -r left out"
  exit 0
fi
system_installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
[ "$(status)" = installed ] || fail "after dpkg -i the package is $(status)"
check_tool /usr/bin/trelvane /usr/lib/trelvane/Trelvane.so /usr/share/doc/trelvane/examples
[ "$(man -w trelvane)" = /usr/share/man/man1/trelvane.1.gz ] || fail "man -w trelvane: $(man -w trelvane)"
dpkg -r trelvane >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
system_installed=0
[ "$(status)" = not-installed ] || [ -z "$(status)" ] || fail "after dpkg -r the package is $(status)"
# Nothing of the package is left: its files are gone, and of its folders only those that other
# packages own remain.
while read -r path; do
  path=${path#.}
  [ -n "$path" ] && [ "$path" != / ] || continue
  [ -e "$path" ] || continue
  if [ -d "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  fail "$path is left after dpkg -r"
done < <(awk '{print $6}' <<<"$listing" | sed 's|/$||')
flock -u 9
echo "dpkg -i installed it, /usr/bin/trelvane worked, dpkg -r left nothing behind"
