#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of the program and the field
# tool: each access to data a mutex guards is checked against the lock it needs.
# Uses the compile commands of an existing build folder (default build/ci) and compiles
# each source with clang++-16 and libc++ (libstdc++ 12's <expected> is beyond clang 14/16),
# syntax only, warnings of the analysis as errors.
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
status=0
for line in "${units[@]}"; do
  read -r -a words <<<"$line"
  file="${words[0]}"
  if ! "$clang" -fsyntax-only -stdlib=libc++ -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS -Wthread-safety \
       -Wthread-safety-beta -Werror=thread-safety -Wno-unknown-warning-option "${words[@]:1}" "$file"; then
    echo "thread-safety: $file" >&2
    status=1
  fi
done
echo "thread-safety analysis: ${#units[@]} translation units, $([ $status = 0 ] && echo clean || echo FAILED)"
exit $status
