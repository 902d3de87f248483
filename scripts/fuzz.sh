#!/usr/bin/env bash
# Runs the fuzz targets for longer: scripts/fuzz.sh [seconds] [target...]
# Builds build/asan when needed, then runs each target (default: all) for that many
# seconds (default 600), one after the other, on a scratch copy of its corpus. Prints per
# target the executions, executions per second, the final coverage (cov: edges, ft:
# features), the corpus size before and after, and any crash file. The committed corpus
# is left as it is; copy inputs worth keeping into tests/fuzz/corpus/<target>/ by hand.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds=600
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds="$1"; shift; fi
"$here/scripts/deps.sh" --test >/dev/null || exit 1
"$here/scripts/clang-tree.sh" --build --target $(cd "$here/tests/fuzz" && ls fuzz_*.cpp | sed "s/\.cpp$//") >/dev/null || exit 1
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$here/tests/fuzz/corpus" && ls)
fi
out="$(mktemp -d /tmp/zandolin-fuzz.XXXXXX)"
echo "scratch folder: $out"
# Crash reports name functions and lines when a symbolizer is there (Debian's llvm package).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
status=0
for target in "${targets[@]}"; do
  bin="$here/build/asan/tests/fuzz/$target"
  [ -x "$bin" ] || { echo "$target: no such fuzz target" >&2; status=1; continue; }
  mkdir -p "$out/$target/corpus" "$out/$target/crashes"
  cp "$here/tests/fuzz/corpus/$target/"* "$out/$target/corpus/" 2>/dev/null
  flags=()
  [ -f "$here/tests/fuzz/$target.flags" ] && read -r -a flags <"$here/tests/fuzz/$target.flags"
  before="$(ls "$out/$target/corpus" | wc -l)"
  "$bin" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -print_final_stats=1 "${flags[@]}" \
    -artifact_prefix="$out/$target/crashes/" "$out/$target/corpus" >"$out/$target/log" 2>&1
  rc=$?
  log="$out/$target/log"
  execs="$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")"
  rate="$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log")"
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*$')"
  ft="$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$')"
  after="$(ls "$out/$target/corpus" | wc -l)"
  crashes="$(ls "$out/$target/crashes" | tr '\n' ' ')"
  printf '%s: execs %s, execs/s %s, cov %s, ft %s, corpus %s -> %s, crashes: %s\n' \
    "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$before" "$after" "${crashes:-none}"
  if [ $rc != 0 ] || [ -n "$crashes" ]; then
    echo "  log: $log"
    status=1
  fi
done
exit $status
