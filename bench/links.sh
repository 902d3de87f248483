#!/usr/bin/env bash
# The bench beside stock adb on shaped links, from a clean clone: installs what it needs,
# builds the tool against the bench's own simulated feed (build/bench) and runs
# bench/links.mjs inside a private network namespace. Arguments go to links.mjs, e.g.
#   sudo ./bench/links.sh                 (20 TVs, 30 MiB, 3 rounds, both topologies)
#   sudo ./bench/links.sh --smoke         (2 TVs, 1 MiB, one round: a few seconds)
# Writes bench/links-results.md unless --smoke or --out FILE says otherwise.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
if [ "$(id -u)" != 0 ]; then echo "links.sh: needs root (network namespaces and tc)" >&2; exit 2; fi
"$here/scripts/deps.sh" --bench

feed_port=47643
feed_ca_dir=/tmp/zandolin-bench-feed-ca
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZANDOLIN_FEED_HOST="127.0.0.1:$feed_port" -DZANDOLIN_FEED_CA_FILE="$feed_ca_dir/ca.pem" >/dev/null
cmake --build build/bench -j "$(nproc)" --target zandolin-setup

# Its own loopback: the page port forwards of the run never meet anyone else's.
export ZANDOLIN_BIN="$here/build/bench/zandolin-setup" ZANDOLIN_TEST_FEED_PORT="$feed_port" \
  ZANDOLIN_TEST_FEED_CA_DIR="$feed_ca_dir"
exec unshare -n -- bash -c 'ip link set lo up && exec node bench/links.mjs "$@"' links "$@"
