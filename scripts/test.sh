#!/usr/bin/env bash
# Builds everything and runs every test: unit tests (plain and under ASan+UBSan), the
# fuzz targets on their corpora, the simulator's own tests, and the end-to-end tests
# against the real binary.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
"$here/scripts/deps.sh" --test || exit 1

jobs="$(nproc)"
status=0
step() { echo "==== $* (at ${SECONDS}s)"; }
run() { "$@" || { echo "FAILED: $*"; status=1; }; }

step "build (warnings as errors)"
# The test build talks to the simulated release feed on loopback and trusts its test CA
# (the end-to-end tests start the feed on this port and keep its CA in this folder).
feed_port=47643
feed_ca_dir=/tmp/zandolin-e2e-feed-ca
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDOLIN_WERROR=ON \
  -DZANDOLIN_FEED_HOST="127.0.0.1:$feed_port" -DZANDOLIN_FEED_CA_FILE="$feed_ca_dir/ca.pem" >/dev/null || exit 1
cmake --build build/ci -j "$jobs" || exit 1

step "build (Clang: AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets, thread-safety analysis)"
ZANDOLIN_JOBS="$jobs" "$here/scripts/clang-tree.sh" --build || exit 1

step "format check"
run "$here/scripts/check-format.sh"

step "unit tests"
run ctest --test-dir build/ci --output-on-failure -j "$jobs"

step "unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "fuzz targets on their corpora (regression)"
run "$here/scripts/check-fuzz.sh" "$here/build/asan"

mapfile -t node_tests < <(find tests -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if ((${#node_tests[@]})); then
  step "simulator and end-to-end tests"
  ZANDOLIN_BIN="$here/build/ci/zandolin-setup" ZANDOLIN_BUILD="$here/build/ci" \
    ZANDOLIN_TEST_FEED_PORT="$feed_port" ZANDOLIN_TEST_FEED_CA_DIR="$feed_ca_dir" \
    run node --test --test-concurrency=1 "${node_tests[@]}"
fi

for extra in tests/*/run.sh; do
  [ -x "$extra" ] || continue
  step "$extra"
  run "$extra"
done

step "done"
exit $status
