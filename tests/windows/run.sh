#!/usr/bin/env bash
# The Windows build and its checks: cross-builds zandolin-setup.exe (and zandolin-adb.exe),
# inspects the PE files, then runs them under Wine, headless, in a Wine prefix of their own
# and inside a network namespace of their own (loopback plus two test links), so nothing
# the programs do can leave this machine. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
out="$here/build/win"
logs="$out/test-logs"
default_cache=/var/cache/zandolin-win
[ "$(id -u)" = 0 ] || default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zandolin-win"
cache="${ZANDOLIN_WIN_CACHE:-$default_cache}"
if [ "${1:-}" = --inside-netns ]; then
  exec bash "$here/tests/windows/wine_checks.sh"
fi

mkdir -p "$logs"
results="$logs/results.txt"
: >"$results"
pass() { echo "PASS $*" | tee -a "$results"; }
fail() { echo "FAIL $*" | tee -a "$results"; }
summary() {
  local p f
  p=$(grep -c '^PASS' "$results")
  f=$(grep -c '^FAIL' "$results")
  echo "windows: $p passed, $f failed"
  [ "$f" = 0 ]
  exit
}

# --- what the checks need ----------------------------------------------------------------
. "$here/scripts/need-packages.sh"
need_packages wine64 curl iproute2 util-linux openssl binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix || { fail "installing ${NEED_MISSING[*]}"; summary; }

# --- the cross build ---------------------------------------------------------------------
start=$(date +%s)
if "$here/scripts/build-windows.sh" >"$logs/build.log" 2>&1 && [ -f "$out/zandolin-setup.exe" ]; then
  pass "cross build of zandolin-setup.exe ($(( $(date +%s) - start )) s, $(stat -c %s "$out/zandolin-setup.exe") bytes)"
else
  tail -n 30 "$logs/build.log"
  fail "cross build of zandolin-setup.exe (log: $logs/build.log)"
  summary
fi
if [ -d "$here/tools/zandolin-adb" ]; then
  if [ -f "$out/zandolin-adb.exe" ]; then
    pass "cross build of zandolin-adb.exe"
  else
    fail "cross build of zandolin-adb.exe (log: $logs/build.log)"
  fi
else
  echo "note: tools/zandolin-adb is not in the tree yet; its checks are left out"
fi

# The site log probe: the store and the static SQLite, built by the cross build itself.
if cmake --build "$out" -j 2 --target sitelog-probe >"$logs/sitelog-probe-build.log" 2>&1 &&
   cp -f "$out/tests/windows/sitelog-probe.exe" "$out/sitelog-probe.exe"; then
  pass "site log probe builds (the store and SQLite, static)"
else
  tail -n 30 "$logs/sitelog-probe-build.log"
  fail "site log probe build (log: $logs/sitelog-probe-build.log)"
fi

# The platform probe: the Windows platform layer alone, in a console program that prints
# what it sees.
probe="$out/platform-probe.exe"
if x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Werror \
     -D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I"$here/src" \
     "$here/tests/windows/platform_probe.cpp" "$here/src/platform/platform_windows.cpp" \
     -static -static-libgcc -static-libstdc++ -lws2_32 -liphlpapi -o "$probe" 2>"$logs/probe-build.log"; then
  pass "platform probe builds with warnings as errors"
else
  cat "$logs/probe-build.log"
  fail "platform probe build"
fi

# --- the PE files ------------------------------------------------------------------------
# DLLs that every supported Windows has; anything else (libstdc++-6.dll, libwinpthread-1.dll,
# libcrypto-3-x64.dll, libcurl-4.dll, ...) would make the .exe fail on a clean machine.
system_dlls='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|gdi32|ws2_32|mswsock|iphlpapi|crypt32|secur32|bcrypt|ncrypt|normaliz|ntdll|userenv|wldap32|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
pe_check() {
  local exe=$1 want_subsystem=$2 name dump imports bad
  name=$(basename "$exe")
  dump=$(x86_64-w64-mingw32-objdump -p "$exe") || { fail "$name: objdump cannot read it"; return; }
  if grep -qE "^Subsystem[[:space:]]+0*$want_subsystem[[:space:]]" <<<"$dump"; then
    pass "$name: subsystem $want_subsystem"
  else
    fail "$name: subsystem is $(grep -E '^Subsystem' <<<"$dump" | tr -s ' \t' ' '), want $want_subsystem"
  fi
  imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
  bad=$(grep -vE "$system_dlls" <<<"$imports" | paste -sd' ')
  if [ -n "$imports" ] && [ -z "$bad" ]; then
    pass "$name: imports only system DLLs ($(paste -sd' ' <<<"$imports"))"
  else
    fail "$name: imports non-system DLLs: ${bad:-none listed at all}"
  fi
}
pe_check "$out/zandolin-setup.exe" 2   # 2 = Windows GUI: no console window
[ -f "$out/zandolin-adb.exe" ] && pe_check "$out/zandolin-adb.exe" 3   # a console tool
[ -f "$out/sitelog-probe.exe" ] && pe_check "$out/sitelog-probe.exe" 3   # SQLite linked in, no DLL of its own

# --- Wine --------------------------------------------------------------------------------
. "$here/tests/windows/wine_prefix.sh"
if template="$(wine_template "$cache" "$logs/wineboot.log")"; then
  pass "Wine prefix template ready"
  ZS_WINE_TEMPLATE="$template" ZS_OUT="$out" ZS_LOGS="$logs" ZS_RESULTS="$results" \
    ZS_HOSTNAME="$(hostname)" timeout 900 unshare -n "$0" --inside-netns
  rc=$?
  [ $rc = 0 ] || fail "Wine checks ended with status $rc"
else
  fail "Wine prefix could not be made (log: $logs/wineboot.log)"
fi

summary
