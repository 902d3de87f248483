#!/usr/bin/env bash
# The fuzz targets as a regression check: each runs every input of its committed corpus
# (tests/fuzz/corpus/<target>/), then a fixed number of mutations from a fixed seed. New
# inputs go to a scratch folder; the committed corpus is never written. Any crash, leak
# or hang fails the check and leaves its input in the scratch folder, which is named.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/asan}"
runs="${FUZZ_CHECK_RUNS:-2000}"
scratch="$(mktemp -d /tmp/zandolin-fuzz-check.XXXXXX)"
# Crash reports name functions and lines when a symbolizer is there (Debian's llvm package).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
status=0
for corpus in "$here"/tests/fuzz/corpus/*/; do
  target="$(basename "$corpus")"
  bin="$build/tests/fuzz/$target"
  [ -x "$bin" ] || { echo "fuzz check: $bin is missing (build $build first)" >&2; status=1; continue; }
  mkdir -p "$scratch/$target"
  flags=()
  [ -f "$here/tests/fuzz/$target.flags" ] && read -r -a flags <"$here/tests/fuzz/$target.flags"
  start=$SECONDS
  if "$bin" -seed=1 -runs="$runs" -timeout=120 -rss_limit_mb=4096 -print_final_stats=1 "${flags[@]}" \
      -artifact_prefix="$scratch/$target/" "$scratch/$target" "$corpus" >"$scratch/$target.log" 2>&1; then
    echo "fuzz check: $target ok ($(awk '/^stat::number_of_executed_units:/ {print $2}' "$scratch/$target.log") runs, $((SECONDS - start)) s)"
  else
    echo "fuzz check: $target FAILED, see $scratch/$target.log and its artifacts:"
    tail -n 40 "$scratch/$target.log"
    status=1
  fi
done
[ $status = 0 ] && rm -rf "$scratch"
exit $status
