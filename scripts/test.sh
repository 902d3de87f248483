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
# The test build makes the shipping program (its zandolin-setup goes into the release's
# Debian package) and, from the same libraries, zandolin-setup-testfeed, which talks to the
# simulated release feed on loopback and trusts its test CA only (the end-to-end tests start
# the feed on this port and keep its CA in this folder).
feed_port=47643
feed_ca_dir=/tmp/zandolin-e2e-feed-ca
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDOLIN_WERROR=ON \
  -DZANDOLIN_TEST_FEED_HOST="127.0.0.1:$feed_port" -DZANDOLIN_TEST_FEED_CA_FILE="$feed_ca_dir/ca.pem" >/dev/null || exit 1
cmake --build build/ci -j "$jobs" || exit 1

step "build (Clang: AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets, thread-safety analysis)"
ZANDOLIN_JOBS="$jobs" ZANDOLIN_FEED_HOST="127.0.0.1:$feed_port" ZANDOLIN_FEED_CA_FILE="$feed_ca_dir/ca.pem" \
  "$here/scripts/clang-tree.sh" --build || exit 1

step "format check"
run "$here/scripts/check-format.sh"

step "unit tests"
run ctest --test-dir build/ci --output-on-failure -j "$jobs"

step "unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "fuzz targets on their corpora (regression)"
run "$here/scripts/check-fuzz.sh" "$here/build/asan"

# The end-to-end tests wait on real time far more than they compute (the idle exit alone takes
# three minutes), so the slowest groups run beside the others, each in a network namespace of
# its own: its own loopback, so the fixed ports of one group never meet another's. The test CA
# is made once before, so no two groups race to make it.
node --input-type=module -e "import('$here/tests/sim/feed.mjs').then((m) => m.makeTestCA('$feed_ca_dir'))" ||
  { echo "FAILED: making the test CA"; status=1; }
aside_dir="$(mktemp -d /tmp/zandolin-aside.XXXXXX)"
aside_names=()
aside() {
  local name=$1
  shift
  aside_names+=("$name")
  step "$name (beside the next steps)"
  (
    unshare -n -- bash -c 'ip link set lo up && exec "$@"' _ "$@" >"$aside_dir/$name.log" 2>&1
    echo $? >"$aside_dir/$name.rc"
  ) &
}
e2e_env=(ZANDOLIN_TEST_FEED_PORT="$feed_port" ZANDOLIN_TEST_FEED_CA_DIR="$feed_ca_dir")

idle_tests=(tests/e2e/provisioning_idle.test.mjs)
aside "idle-exit tests" env "${e2e_env[@]}" ZANDOLIN_BIN="$here/build/ci/zandolin-setup-testfeed" \
  ZANDOLIN_BUILD="$here/build/ci" node --test --test-concurrency=1 "${idle_tests[@]}"

# The service, activation, discovery and page journeys again against the sanitizer build:
# a memory error or undefined behaviour on the real paths is written to a report file (the
# process may not even be watched by the test that caused it), and any report fails.
san_logs="$aside_dir/sanitizer-reports"
mkdir -p "$san_logs"
aside "end-to-end tests under sanitizers" env "${e2e_env[@]}" ZANDOLIN_SANITIZED=1 \
  ZANDOLIN_BIN="$here/build/asan/zandolin-setup" ZANDOLIN_BUILD="$here/build/asan" \
  ASAN_OPTIONS="detect_leaks=1:log_path=$san_logs/asan" UBSAN_OPTIONS="print_stacktrace=1:log_path=$san_logs/ubsan" \
  node --test --test-concurrency=1 tests/e2e/service.test.mjs tests/e2e/service-hostile.test.mjs \
  tests/e2e/provisioning.test.mjs tests/e2e/discovery.test.mjs tests/e2e/page-journeys.test.mjs

mapfile -t node_tests < <(find tests -name '*.test.mjs' -not -path '*/node_modules/*' -not -path '*/adbd/*' | sort)
rest=()
for f in "${node_tests[@]}"; do
  [[ " ${idle_tests[*]} " == *" $f "* ]] || rest+=("$f")
done
step "simulator and end-to-end tests"
run unshare -n -- bash -c 'ip link set lo up && exec "$@"' _ env "${e2e_env[@]}" \
  ZANDOLIN_BIN="$here/build/ci/zandolin-setup-testfeed" ZANDOLIN_BUILD="$here/build/ci" \
  node --test --test-concurrency=1 "${rest[@]}"

for extra in tests/*/run.sh; do
  [ -x "$extra" ] || continue
  step "$extra"
  run "$extra"
done

wait
for name in "${aside_names[@]}"; do
  step "$name: its output"
  cat "$aside_dir/$name.log"
  rc="$(cat "$aside_dir/$name.rc" 2>/dev/null || echo 1)"
  [ "$rc" = 0 ] || { echo "FAILED: $name (exit $rc)"; status=1; }
done
if compgen -G "$san_logs/*" >/dev/null; then
  echo "FAILED: sanitizer reports from the end-to-end run:"
  cat "$san_logs"/*
  status=1
fi
rm -rf "$aside_dir"

step "done"
exit $status
