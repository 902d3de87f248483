#!/usr/bin/env bash
# The ADB client against Android's own ADB daemon: builds the daemon once (tests/adbd/build.sh
# caches it), then runs the node tests of this folder with its path. Everything happens in
# private network namespaces that the tests make, so it needs root, like CI has.
#
# ZANDOLIN_BUILD: the product's build folder (default build/ci), for zandolin-setup-testfeed
# (the program on the test feed of scripts/test.sh; a build whose zandolin-setup itself has
# those feed settings may be given instead) and zandolin-adb.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ZANDOLIN_BUILD:-$root/build/ci}"
program="$build/zandolin-setup-testfeed"
[ -x "$program" ] || program="$build/zandolin-setup"
for f in "$program" "$build/zandolin-adb"; do
  [ -x "$f" ] || { echo "FAIL $f is not built"; exit 1; }
done

# tshark (Debian's Wireshark) reads a capture of one activation as ADB; the check is skipped
# when it cannot be installed.
if ! command -v tshark >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  inst() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends tshark >/dev/null 2>&1; }
  inst || { "${sudo_cmd[@]}" apt-get update -qq && inst; } || echo "note: tshark could not be installed"
fi

started=$(date +%s)
adbd="$("$here/build.sh")" || { echo "FAIL building the test adbd"; exit 1; }
echo "adbd ready in $(( $(date +%s) - started )) s: $adbd"

ZANDOLIN_ADBD="$adbd" ZANDOLIN_BIN="$program" ZANDOLIN_ADB_TOOL="$build/zandolin-adb" \
  ZANDOLIN_TEST_FEED_PORT="${ZANDOLIN_TEST_FEED_PORT:-47643}" \
  ZANDOLIN_TEST_FEED_CA_DIR="${ZANDOLIN_TEST_FEED_CA_DIR:-/tmp/zandolin-e2e-feed-ca}" \
  node --test --test-concurrency=1 "$here"/*.test.mjs
