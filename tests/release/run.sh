#!/usr/bin/env bash
# The release: runs scripts/release.sh on the test build (ZANDOLIN_BUILD, default build/ci:
# its zandolin-setup is the shipping program) and the cached Windows cross build, then checks
# what dist/ holds: the checksums, the zip's files and the version resources of its programs,
# the zip's zandolin-setup.exe serving the page under Wine, and the Debian package unpacked
# by dpkg into a root of its own, with lintian's verdict, its dependencies on this machine,
# its zandolin-adb's --version and its zandolin-setup serving the page. The programs run
# inside a network namespace of their own (loopback only). Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${ZANDOLIN_BUILD:-$here/build/ci}"
dist="$here/dist"
logs="$here/build/release-test"
default_cache=/var/cache/zandolin-win
[ "$(id -u)" = 0 ] || default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zandolin-win"
cache="${ZANDOLIN_WIN_CACHE:-$default_cache}"
. "$here/tests/windows/wine_prefix.sh"

pass() { echo "PASS $*" | tee -a "$ZS_RESULTS"; }
fail() { echo "FAIL $*" | tee -a "$ZS_RESULTS"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# Waits (bounded) until $1 serves the page, or the process $2 has ended.
serving() {
  local i
  for i in $(seq 1 240); do
    curl -s --max-time 2 -o /dev/null "$1/" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
hello() { curl -s --max-time 10 -X POST -H 'X-Setup: 1' "$1/api/hello"; }
# Ends the program behind $1 through the page's Quit and waits (bounded) for process $2.
quit() {
  local i
  curl -s --max-time 10 -o /dev/null -X POST -H 'X-Setup: 1' "$1/api/quit"
  for i in $(seq 1 60); do
    kill -0 "$2" 2>/dev/null || return 0
    sleep 0.5
  done
  kill "$2" 2>/dev/null
  return 1
}

# --- inside the namespace: the programs of the release run ------------------------------------
if [ "${1:-}" = --inside-netns ]; then
  version=$ZS_VERSION
  if ip -o link show | grep -qv ': lo:'; then
    fail "release checks: not inside a network namespace of their own; nothing was run"
    exit 1
  fi
  ip link set lo up
  work=$(mktemp -d "${TMPDIR:-/tmp}/zandolin-release-run.XXXXXX")
  trap '"$wineserver" -k 2>/dev/null; "$wineserver" -w 2>/dev/null; rm -rf "$work"' EXIT
  # The browser helper records the address instead of opening one (Wine's winebrowser calls
  # xdg-open too).
  mkdir -p "$work/bin" "$work/home"
  printf '#!/bin/sh\necho "$*" >>"%s/browser.log"\n' "$work" >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  export PATH="$work/bin:$PATH"
  unset DISPLAY WAYLAND_DISPLAY

  # The Debian package's program, as unpacked.
  port=47710
  base="http://127.0.0.1:$port"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" ZANDOLIN_SETUP_UI_PORT=$port \
    "$ZS_ROOT/usr/bin/zandolin-setup" >"$logs/deb-setup.out" 2>&1 &
  pid=$!
  if serving "$base" $pid; then
    pass "the package's /usr/bin/zandolin-setup serves the page on 127.0.0.1:$port"
    check "its /api/hello names version $version" \
      bash -c '[[ "$1" == *"\"version\":\"$2\""* ]]' _ "$(hello "$base")" "$version"
    check "its page has the footer for the version" bash -c 'curl -s --max-time 10 "$1/" | grep -q "<footer[^>]*>Zandolin Setup <span id=\"ver\">"' _ "$base"
    check "it ends on Quit" quit "$base" $pid
  else
    fail "the package's /usr/bin/zandolin-setup serves the page (log: $logs/deb-setup.out)"
    kill $pid 2>/dev/null
  fi

  # The zip's program under Wine, in a prefix of its own.
  if template="$(wine_template "$ZS_CACHE" "$logs/wineboot.log")"; then
    wine_prefix_copy "$template" "$work/prefix"
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    port=47711
    base="http://127.0.0.1:$port"
    ZANDOLIN_SETUP_UI_PORT=$port "$wine" "$ZS_ZIPDIR/zandolin-setup.exe" >"$logs/wine-setup.out" 2>&1 &
    pid=$!
    if serving "$base" $pid; then
      pass "the zip's zandolin-setup.exe serves the page under Wine on 127.0.0.1:$port"
      check "its /api/hello names version $version" \
        bash -c '[[ "$1" == *"\"os\":\"windows\",\"version\":\"$2\""* ]]' _ "$(hello "$base")" "$version"
      check "it ends on Quit" quit "$base" $pid
    else
      fail "the zip's zandolin-setup.exe serves the page under Wine (log: $logs/wine-setup.out)"
      kill $pid 2>/dev/null
    fi
    v=$(timeout 120 "$wine" "$ZS_ZIPDIR/zandolin-adb.exe" --version 2>>"$logs/wine-adb.err" | tr -d '\r')
    check "the zip's zandolin-adb.exe --version prints 'zandolin-adb $version' ($v)" [ "$v" = "zandolin-adb $version" ]
  else
    fail "Wine prefix could not be made (log: $logs/wineboot.log)"
  fi
  exit 0
fi

# --- outside: make the release and look at it ------------------------------------------------
rm -rf "$logs"
mkdir -p "$logs"
export ZS_RESULTS="$logs/results.txt"
: >"$ZS_RESULTS"
summary() {
  local p f
  p=$(grep -c '^PASS' "$ZS_RESULTS")
  f=$(grep -c '^FAIL' "$ZS_RESULTS")
  echo "release: $p passed, $f failed"
  [ "$f" = 0 ]
  exit
}

# What the checks need (the test command's scripts/deps.sh brings all but Wine, which this
# test may be the first to want).
. "$here/scripts/need-packages.sh"
need_packages wine64 unzip icoutils lintian curl iproute2 util-linux dpkg-dev || { fail "installing ${NEED_MISSING[*]}"; summary; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)"
[ -n "$version" ] || { fail "$build is not a configured build"; summary; }
start=$(date +%s)
if "$here/scripts/release.sh" --linux-build "$build" >"$logs/release.log" 2>&1; then
  pass "scripts/release.sh --linux-build $build ($(( $(date +%s) - start )) s)"
else
  tail -n 30 "$logs/release.log"
  fail "scripts/release.sh (log: $logs/release.log)"
  summary
fi
zip="zandolin-setup-$version-windows-x64.zip"
deb="zandolin-setup_${version}_amd64.deb"
check "dist/ holds exactly $zip, $deb and SHA256SUMS" \
  bash -c '[ "$(ls "$1" | paste -sd" ")" = "SHA256SUMS $2 $3" ]' _ "$dist" "$zip" "$deb"
check "sha256sum -c SHA256SUMS passes for both files" \
  bash -c 'cd "$1" && sha256sum -c --strict SHA256SUMS >/dev/null && [ "$(wc -l <SHA256SUMS)" = 2 ]' _ "$dist"
ls -l "$dist" | tee "$logs/dist.txt"

# The zip.
work=$(mktemp -d "${TMPDIR:-/tmp}/zandolin-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
top="zandolin-setup-$version"
unzip -q "$dist/$zip" -d "$work/zip" || fail "unzip $zip"
want="$top/LICENSE.txt $top/QUICKSTART.txt $top/licences/Boost.txt $top/licences/OpenSSL.txt"
want+=" $top/licences/SQLite.txt $top/licences/libcurl.txt $top/licences/mingw-w64-runtime.txt"
want+=" $top/licences/nlohmann-json.txt $top/zandolin-adb.exe $top/zandolin-setup.exe"
have=$(cd "$work/zip" && find . -type f | sed 's#^\./##' | LC_ALL=C sort | paste -sd' ')
check "the zip holds the two programs, the quick start and the licences" [ "$have" = "$want" ]
zipdir="$work/zip/$top"
check "the zip's programs are the cross build's" \
  bash -c 'cmp -s "$1/zandolin-setup.exe" "$2/zandolin-setup.exe" && cmp -s "$1/zandolin-adb.exe" "$2/zandolin-adb.exe"' \
  _ "$zipdir" "$here/build/win"
check "the quick start is the technicians' part of the README, for version $version" \
  bash -c 'head -n1 "$1" | grep -q "Zandolin Setup $2" && grep -q "^## For technicians" "$1" &&
           grep -q "^## Troubleshooting" "$1" && ! grep -q "^## For developers" "$1"' _ "$zipdir/QUICKSTART.txt" "$version"
check "the licences name their libraries (OpenSSL's Apache-2.0, curl, Boost, nlohmann/json, SQLite, MIT)" \
  bash -c 'grep -q "Apache License" "$1/licences/OpenSSL.txt" && grep -q "Upstream-Name: curl" "$1/licences/libcurl.txt" &&
           grep -q "Boost Software License - Version 1.0" "$1/licences/Boost.txt" &&
           grep -qi "nlohmann" "$1/licences/nlohmann-json.txt" && grep -qi "sqlite" "$1/licences/SQLite.txt" &&
           grep -q "MIT License" "$1/LICENSE.txt"' _ "$zipdir"

# The version resources, read back with icoutils' wrestool: the strings (UTF-16) and the
# fixed part's file and product version (four 16-bit numbers each).
resource_checks() {
  local exe=$1 description=$2 name strings fixed want_fixed manifest
  name=$(basename "$exe")
  strings=$(wrestool -x --raw -t 16 "$exe" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -c '[:print:]' '\n' | grep -v '^$')
  grab() { grep -A1 -x "$1" <<<"$strings" | sed -n 2p; }
  check "$name: ProductName 'Zandolin Setup', ProductVersion and FileVersion $version, FileDescription '$description'" \
    bash -c '[ "$1" = "Zandolin Setup" ] && [ "$2" = "$5" ] && [ "$3" = "$5" ] && [ "$4" = "$6" ]' \
    _ "$(grab ProductName)" "$(grab ProductVersion)" "$(grab FileVersion)" "$(grab FileDescription)" "$version" "$description"
  # VS_FIXEDFILEINFO follows its signature 0xFEEF04BD: version, then file MS/LS, product MS/LS.
  fixed=$(wrestool -x --raw -t 16 "$exe" 2>/dev/null | od -An -v -tx1 | tr -d ' \n' | grep -o 'bd04effe.\{40\}' | cut -c17-48)
  IFS=. read -r a b c <<<"$version"
  printf -v want_fixed '%04x%04x%04x%04x' "$b" "$a" 0 "$c"
  want_fixed=$(sed -E 's/(..)(..)/\2\1/g' <<<"$want_fixed")
  check "$name: the fixed file and product version are $version.0" [ "$fixed" = "$want_fixed$want_fixed" ]
  manifest=$(wrestool -x --raw -t 24 "$exe" 2>/dev/null)
  check "$name: its manifest asks for asInvoker and per-monitor DPI awareness" \
    bash -c 'grep -q "level=\"asInvoker\"" <<<"$1" && grep -q "PerMonitorV2" <<<"$1"' _ "$manifest"
  check "$name: it carries the icon (a group of 4 images)" \
    bash -c '[ "$(wrestool -l -t 3 "$1" | wc -l)" = 4 ] && [ "$(wrestool -l -t 14 "$1" | wc -l)" = 1 ]' _ "$exe"
}
resource_checks "$zipdir/zandolin-setup.exe" "Zandolin Setup"
resource_checks "$zipdir/zandolin-adb.exe" "Zandolin Setup ADB check tool"

# The Debian package, installed by dpkg into a root of its own (with its own database): the
# root has none of the libraries, so their check is the next one, against this machine.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
if dpkg --root="$root" --force-depends --force-not-root -i "$dist/$deb" >"$logs/dpkg.log" 2>&1 &&
   dpkg --root="$root" -s zandolin-setup 2>/dev/null | grep -q '^Status: install ok installed'; then
  pass "dpkg -i installs $deb into an empty root"
else
  cat "$logs/dpkg.log"
  fail "dpkg -i $deb into an empty root (log: $logs/dpkg.log)"
fi
for f in usr/bin/zandolin-setup usr/bin/zandolin-adb usr/share/applications/zandolin-setup.desktop \
  usr/share/icons/hicolor/256x256/apps/zandolin-setup.png usr/share/icons/hicolor/48x48/apps/zandolin-setup.png \
  usr/share/doc/zandolin-setup/copyright usr/share/man/man1/zandolin-setup.1.gz usr/share/man/man1/zandolin-adb.1.gz; do
  [ -s "$root/$f" ] || fail "the package lacks /$f"
done
check "the package's desktop entry starts zandolin-setup with its icon" \
  bash -c 'grep -qx "Exec=zandolin-setup" "$1" && grep -qx "Icon=zandolin-setup" "$1"' _ "$root/usr/share/applications/zandolin-setup.desktop"
# Each dependency dpkg-shlibdeps found is installed here at the version it asks for, and
# together they are the libraries the program links.
deps=$(dpkg-deb -f "$dist/$deb" Depends)
unmet=""
while read -r dep; do
  pkg=${dep%% *}
  have=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null) || { unmet+=" $dep"; continue; }
  if [[ $dep =~ \((..?)\ (.*)\)$ ]]; then
    op=${BASH_REMATCH[1]}
    case $op in ">=") op=ge ;; "<=") op=le ;; "=") op=eq ;; ">>") op=gt ;; "<<") op=lt ;; esac
    dpkg --compare-versions "$have" "$op" "${BASH_REMATCH[2]}" || unmet+=" $dep"
  fi
done < <(tr ',' '\n' <<<"$deps" | sed 's/^ *//')
check "the package's dependencies are met on this machine ($deps)" [ -z "$unmet" ]
check "they name OpenSSL, libcurl and SQLite" \
  bash -c '[[ "$1" == *libssl3* && "$1" == *libcurl4* && "$1" == *libsqlite3-0* ]]' _ "$deps"
lintian --tag-display-limit 0 "$dist/$deb" >"$logs/lintian.txt" 2>&1
check "lintian finds no error and no warning in the package" bash -c '! grep -E "^[EW]: " "$1"' _ "$logs/lintian.txt"
v=$("$root/usr/bin/zandolin-adb" --version 2>&1)
check "the package's zandolin-adb --version prints 'zandolin-adb $version' ($v)" [ "$v" = "zandolin-adb $version" ]

# A build whose zandolin-setup talks to another feed is never packaged, and dist/ stays as it was.
fake="$work/testfeed-build"
mkdir -p "$fake"
printf 'CMAKE_PROJECT_VERSION:STATIC=%s\nZANDOLIN_FEED_HOST:STRING=127.0.0.1:47643\nZANDOLIN_FEED_CA_FILE:STRING=/tmp/ca.pem\n' \
  "$version" >"$fake/CMakeCache.txt"
sums=$(cat "$dist/SHA256SUMS")
"$here/scripts/release.sh" --linux-build "$fake" >"$logs/refused.log" 2>&1
rc=$?
check "release.sh refuses a build on another feed (status $rc), and dist/ is untouched" \
  bash -c '[ "$1" = 1 ] && grep -q "not the shipping one; refused" "$2" && [ "$(cat "$3/SHA256SUMS")" = "$4" ]' \
  _ "$rc" "$logs/refused.log" "$dist" "$sums"

# The programs run, in a namespace of their own.
ZS_VERSION="$version" ZS_ROOT="$root" ZS_ZIPDIR="$zipdir" ZS_CACHE="$cache" \
  timeout 600 unshare -n "$0" --inside-netns
rc=$?
[ $rc = 0 ] || fail "the checks in the namespace ended with status $rc"
summary
