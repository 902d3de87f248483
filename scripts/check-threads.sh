#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of the program and the field
# tool: each access to data a mutex guards is checked against the lock it needs.
# Uses the compile commands of an existing build folder (default build/ci) and compiles
# each source with clang++-16, syntax only, warnings of the analysis as errors. libstdc++
# 12 hides <expected> from Clang 16, which reports an older __cpp_concepts than the one
# the header asks for although it implements what the header uses; the value is raised
# for this check only (libc++ 16, the other way, has no <stop_token> at all).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/ci}"
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "no $db: build first" >&2; exit 1; }
clang="$(command -v clang++-16 || true)"
[ -n "$clang" ] || { echo "clang++-16 is not installed (scripts/deps.sh --test installs it)" >&2; exit 1; }

mapfile -t units < <(python3 - "$db" "$here" <<'PY'
import json, shlex, sys
db, root = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    f = e["file"]
    if not (f.startswith(root + "/src/") or f.startswith(root + "/tools/")) or not f.endswith(".cpp"):
        continue
    args = shlex.split(e["command"])[1:]
    keep, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = a != "-c"
            continue
        if a.startswith(("-W", "-f", "-g", "-O")) or a == "-MD" or a == f:
            continue
        keep.append(a)
    print(" ".join([f] + keep))
PY
)
flags=(-fsyntax-only -Wno-macro-redefined -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety)
# The analysis must be on: a write to guarded data without its lock has to be refused.
probe="$(mktemp --suffix=.cpp)"
trap 'rm -f "$probe"' EXIT
printf '%s\n' '#include "common/mutex.hpp"' \
  'struct S { zs::Mutex mu; int x GUARDED_BY(mu) = 0; void f() { x = 1; } };' >"$probe"
if "$clang" "${flags[@]}" -std=c++2b -I"$here/src" "$probe" 2>/dev/null; then
  echo "thread-safety analysis is not active: an unguarded write passed" >&2
  exit 1
fi

# One unit per line: the file, then its flags. Checked side by side, one per core.
check() {
  read -r -a words <<<"$1"
  words=("${words[@]/#-std=c++23/-std=c++2b}")
  "$clang" "${flags[@]}" "${words[@]:1}" "${words[0]}" || { echo "thread-safety: ${words[0]}" >&2; return 1; }
}
export -f check
export clang
export flags_text="${flags[*]}"
status=0
printf '%s\n' "${units[@]}" |
  xargs -d '\n' -P "$(nproc)" -I{} bash -c 'read -r -a flags <<<"$flags_text"; check "$1"' _ {} || status=1
echo "thread-safety analysis: ${#units[@]} translation units, $([ $status = 0 ] && echo clean || echo FAILED)"
exit $status
