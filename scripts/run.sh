#!/usr/bin/env bash
# Builds the tool and starts it: it serves the page on 127.0.0.1 and opens the browser on it;
# this prints the page's address (scripts/start.sh).
# With --demo: runs it among a dozen simulated TVs and a simulated release feed in a private
# network namespace (scripts/demo.mjs); Ctrl-C ends the demo.
#
# Both use one build, build/release. The release feed is fixed in a program when it is built,
# never read at run time, so the demo's program is a second one of that build,
# zandolin-setup-testfeed: the same libraries, one source file compiled for the simulated
# feed and its test CA, and a link.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build/release"
config=(-DCMAKE_BUILD_TYPE=Release -DZANDOLIN_TESTS=OFF)
target=zandolin-setup
if [ "${1:-}" = --demo ]; then
  # The simulated feed listens on this port inside the namespace and keeps its test CA in
  # this folder (one per user: its key is private); the demo's program trusts that CA only.
  feed_port=47643
  feed_ca_dir="/tmp/zandolin-demo-feed-ca-$(id -u)"
  config+=(-DZANDOLIN_TEST_FEED_HOST="127.0.0.1:$feed_port" -DZANDOLIN_TEST_FEED_CA_FILE="$feed_ca_dir/ca.pem")
  target=zandolin-setup-testfeed
  "$here/scripts/deps.sh" --demo
else
  "$here/scripts/deps.sh" --run
fi

# Standard output carries only what scripts/start.sh says; progress goes to standard error.
[ -x "$build/$target" ] || echo "Building Zandolin Setup (the first time takes a few minutes)..." >&2
log="$(mktemp "${TMPDIR:-/tmp}/zandolin-build.XXXXXX")"
if ! { cmake -S "$here" -B "$build" -G Ninja "${config[@]}" && cmake --build "$build" --target "$target"; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "The build failed (see above)." >&2
  exit 1
fi
rm -f "$log"

if [ "$target" = zandolin-setup-testfeed ]; then
  ZANDOLIN_DEMO_FEED_PORT="$feed_port" ZANDOLIN_DEMO_FEED_CA_DIR="$feed_ca_dir" \
    exec node "$here/scripts/demo.mjs" "$build/zandolin-setup-testfeed"
fi
# The program prints nothing: this says where its page is, and whether the browser opened.
exec "$here/scripts/start.sh" "$build/zandolin-setup"
