#!/usr/bin/env bash
# Starts a built zandolin-setup (scripts/run.sh does, after the build) and says where its page
# is: "Zandolin Setup is running at http://127.0.0.1:PORT/", and when the browser could not be
# opened, that the address is to be opened by hand. Waits for the program's end; Ctrl-C ends it.
#
#   scripts/start.sh PROGRAM
#
# The program prints nothing, but it hands its page's address to xdg-open. A stand-in for
# xdg-open first on the program's PATH notes that address (the real one: also a port the
# program had to choose because another program held 47615, or the page of a copy that was
# already running, which it only brings forward) and then runs the real xdg-open, whose exit
# status tells whether a browser could be started. Nothing is added to the program for this,
# and nothing it reads changes.
set -euo pipefail
[ $# = 1 ] || { echo "usage: scripts/start.sh PROGRAM" >&2; exit 2; }
program=$1
told="$(mktemp -d "${TMPDIR:-/tmp}/zandolin-start.XXXXXX")"
cat >"$told/xdg-open" <<'EOF'
#!/bin/sh
# Notes the address and what the real xdg-open made of it (scripts/start.sh reads both).
here=$(dirname "$0")
echo "$1" >"$here/url.tmp" && mv "$here/url.tmp" "$here/url"
# The real xdg-open and the browser it starts see the PATH as it was.
PATH=${PATH#"$here:"}
if command -v xdg-open >/dev/null 2>&1; then
  xdg-open "$@"
  rc=$?
else
  rc=127
fi
echo "$rc" >"$here/rc.tmp" && mv "$here/rc.tmp" "$here/rc"
exit "$rc"
EOF
chmod 755 "$told/xdg-open"

pid=
cleanup() { rm -rf "$told"; }
trap cleanup EXIT
# A program started in the background of a script ignores Ctrl-C, so the script passes it on
# (as the end the program takes from any signal) and then waits for that end.
trap '[ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP

PATH="$told:$PATH" "$program" &
pid=$!

# The address comes as soon as the program serves (or has brought a running copy forward).
while [ ! -f "$told/url" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
if [ ! -f "$told/url" ]; then
  status=0
  wait "$pid" || status=$?
  echo "Zandolin Setup could not start (exit status $status): no page to open." >&2
  exit 1
fi
url="$(cat "$told/url")"
echo "Zandolin Setup is running at $url"

# A browser that opens lets xdg-open end at once with 0; one that cannot be started ends it
# with another status soon. Some xdg-open ways stay as long as the browser runs: after 10 s
# without an answer the browser counts as open.
for _ in $(seq 100); do
  [ -f "$told/rc" ] && break
  sleep 0.1
done
rc="$(cat "$told/rc" 2>/dev/null || echo running)"
if [ "$rc" != 0 ] && [ "$rc" != running ]; then
  if [ "$rc" = 127 ]; then why="xdg-open is not installed"; else why="xdg-open ended with status $rc"; fi
  echo "The browser could not be opened ($why): open $url in a browser by hand."
fi

status=0
wait "$pid" || status=$?
# A signal first ends the wait; then the program's own end is waited for.
while kill -0 "$pid" 2>/dev/null; do wait "$pid" || status=$?; done
exit "$status"
