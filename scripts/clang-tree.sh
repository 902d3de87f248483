#!/usr/bin/env bash
# Configures (and with --build, builds) build/asan: clang-16 with AddressSanitizer,
# UndefinedBehaviorSanitizer, libFuzzer coverage and the thread-safety analysis, warnings
# as errors. The unit tests under sanitizers and the fuzz targets come from this one tree.
#
# libstdc++ 12 hides <expected> from Clang 16, which reports an older __cpp_concepts than
# the header asks for although it implements what the header uses: the value is raised
# here (libc++ 16, the other way, has no <stop_token>/std::jthread at all).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build/asan"
#
# -O1, as libFuzzer advises: at -O0 Clang's sanitized frames are several KiB, and a recursion
# the program allows (the JSON writer over a 4095-level info document on a task's 8 MiB
# stack) would overflow here although it fits in the program's own builds.
flags="-O1 -D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety"
# The release feed settings, when given (the test command points them at the simulated feed,
# so the end-to-end tests can also run against this tree's binary).
feed=()
[ -z "${ZANDOLIN_FEED_HOST:-}" ] || feed+=(-DZANDOLIN_FEED_HOST="$ZANDOLIN_FEED_HOST")
[ -z "${ZANDOLIN_FEED_CA_FILE:-}" ] || feed+=(-DZANDOLIN_FEED_CA_FILE="$ZANDOLIN_FEED_CA_FILE")
CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZANDOLIN_WERROR=ON -DZANDOLIN_SANITIZE=ON -DZANDOLIN_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" "${feed[@]}" >/dev/null
if [ "${1:-}" = --build ]; then
  shift
  cmake --build "$build" -j "${ZANDOLIN_JOBS:-$(nproc)}" "$@"
fi
