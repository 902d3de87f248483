#!/usr/bin/env bash
# Builds the tool and starts it: it serves the page on 127.0.0.1 and opens the browser on it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" --run
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDOLIN_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target zandolin-setup
exec "$here/build/release/zandolin-setup"
