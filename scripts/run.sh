#!/usr/bin/env bash
# Builds the tool and starts it: it serves the page on 127.0.0.1 and opens the browser on it.
# With --demo: builds it against a simulated release feed and runs it among a dozen simulated
# TVs in a private network namespace (scripts/demo.mjs); Ctrl-C ends the demo.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = --demo ]; then
  # The simulated feed listens on this port inside the namespace and keeps its test CA in
  # this folder (one per user: its key is private); the demo build trusts that CA only.
  feed_port=47643
  feed_ca_dir="/tmp/zandolin-demo-feed-ca-$(id -u)"
  "$here/scripts/deps.sh" --demo
  cmake -S "$here" -B "$here/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDOLIN_TESTS=OFF \
    -DZANDOLIN_FEED_HOST="127.0.0.1:$feed_port" -DZANDOLIN_FEED_CA_FILE="$feed_ca_dir/ca.pem" >/dev/null
  cmake --build "$here/build/demo" --target zandolin-setup
  ZANDOLIN_DEMO_FEED_PORT="$feed_port" ZANDOLIN_DEMO_FEED_CA_DIR="$feed_ca_dir" \
    exec node "$here/scripts/demo.mjs" "$here/build/demo/zandolin-setup"
fi
"$here/scripts/deps.sh" --run
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDOLIN_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target zandolin-setup
exec "$here/build/release/zandolin-setup"
