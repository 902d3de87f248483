#!/usr/bin/env bash
# Installs what building (and, with --test, testing; with --run, running; with --demo, the
# demo among simulated TVs; with --bench, the benches beside stock adb; with --release, the
# release packages) needs, from Debian's packages and npm.
# Idempotent: when everything is there it only checks and returns.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

build_pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev libcurl4-openssl-dev
            nlohmann-json3-dev libsqlite3-dev)
run_pkgs=(xdg-utils)
# The simulated TVs and feed are Node with its standard library only, so no npm packages.
demo_pkgs=(xdg-utils openssl iproute2 util-linux mount)
bench_pkgs=(adb curl openssl iproute2 util-linux mount)
# dpkg-shlibdeps (dpkg-dev) finds the package's dependencies; the Windows build brings its own.
release_pkgs=(dpkg-dev gzip)
test_pkgs=(libgtest-dev libgmock-dev googletest adb openssl curl iproute2 util-linux chromium clang-format clang-16
           libclang-rt-16-dev python3 sqlite3 "${release_pkgs[@]}" icoutils lintian unzip)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}") ;;
  --run) want+=("${run_pkgs[@]}") ;;
  --demo) want+=("${demo_pkgs[@]}") ;;
  --bench) want+=("${bench_pkgs[@]}") ;;
  --release) want+=("${release_pkgs[@]}") ;;
esac

missing=()
# Node may come from another packaging that bundles npm; only ask apt when it is absent.
if [ "${1:-}" = --test ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if { [ "${1:-}" = --demo ] || [ "${1:-}" = --bench ]; } && ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
fi
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = --test ] && [ -f "$here/tests/package.json" ]; then
  if [ ! -d "$here/tests/node_modules" ] || [ "$here/tests/package-lock.json" -nt "$here/tests/node_modules/.package-lock.json" ]; then
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
