#!/usr/bin/env bash
# Repeats start -> activation attempt (refused on loopback) -> quit of zandolin-setup.exe
# under Wine, to catch faults that show only now and then. Not part of the test command.
#   tests/windows/soak.sh [rounds] [exe]     (after tests/windows/run.sh has run once)
# Runs inside its own network namespace; a crash's backtrace (winedbg) goes to
# build/win/test-logs/soak-crash.txt (the repository path must hold no blanks for that).
# An unstripped exe gives readable frames, e.g. one
# built with CMAKE_BUILD_TYPE=RelWithDebInfo and no -s.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
rounds=${1:-30}
exe=$(realpath "${2:-$here/build/win/zandolin-setup.exe}")
logs="$here/build/win/test-logs"
default_cache=/var/cache/zandolin-win
[ "$(id -u)" = 0 ] || default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zandolin-win"
template=$(ls -d "${ZANDOLIN_WIN_CACHE:-$default_cache}"/wineprefix-*-"$(id -un)" 2>/dev/null | head -n1)
[ -f "$template/.complete" ] || { echo "no Wine prefix yet: run tests/windows/run.sh first"; exit 2; }
mkdir -p "$logs"

if [ "${ZS_SOAK_INSIDE:-}" != 1 ]; then
  ZS_SOAK_INSIDE=1 exec unshare -n "$0" "$rounds" "$exe"
fi

wine=/usr/lib/wine/wine64
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zandolin-soak.XXXXXX")
trap '/usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
cp -a "$template" "$work/prefix"
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export WINEPREFIX="$work/prefix" WINEDEBUG="${ZS_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=" PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY
crashlog="Z:${logs//\//\\}\\soak-crash.txt"
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
  /d "cmd /c C:\\windows\\system32\\winedbg.exe --auto %ld %ld >> $crashlog 2>&1" /f >/dev/null 2>&1

base=http://127.0.0.1:47700
bad=0
for i in $(seq 1 "$rounds"); do
  ZANDOLIN_SETUP_UI_PORT=47700 ZANDOLIN_SETUP_ADB_PORT=47701 "$wine" "$exe" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 120); do curl -s -o /dev/null --max-time 2 "$base/" && break; sleep 0.5; done
  curl -s -o /dev/null -X POST -H 'X-Setup: 1' -d '{"ip":"127.0.0.1"}' "$base/api/start"
  sleep 2
  jobs=$(curl -s --max-time 5 -X POST -H 'X-Setup: 1' "$base/api/jobs")
  quit=$(curl -s --max-time 5 -X POST -H 'X-Setup: 1' "$base/api/quit")
  timeout 30 tail --pid=$pid -f /dev/null
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  if ! grep -q REFUSED <<<"$jobs" || [ "$quit" != '{"ok":true}' ] || grep -qa Unhandled "$work/out"; then
    bad=$((bad + 1))
    echo "round $i: jobs=${jobs:-none} quit=${quit:-none} $(grep -a Unhandled "$work/out" | head -n1)"
    cp "$work/out" "$logs/soak-round-$i.out"
  fi
done
echo "soak: $rounds rounds, $bad bad"
[ $bad = 0 ]
