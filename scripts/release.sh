#!/usr/bin/env bash
# Makes what a technician downloads, in dist/:
#   zandolin-setup-<version>-windows-x64.zip  zandolin-setup.exe, zandolin-adb.exe, a quick
#                                             start (the README's part for technicians) and
#                                             the licences of the program and of every library
#                                             linked into it
#   zandolin-setup_<version>_amd64.deb        the Debian package (CPack): both programs, a
#                                             desktop entry, the icon, the manual pages
#   SHA256SUMS                                for both (sha256sum -c SHA256SUMS)
#
#   scripts/release.sh [--linux-build DIR]
#
# The version is the project's (CMakeLists.txt). The Windows programs come from the cross
# build (scripts/build-windows.sh, which reuses its cached libraries and its own objects).
# The package is made from DIR's programs: by default build/release, the run command's
# Release build, made or brought up to date here; the test command passes build/ci, built
# already, so nothing is compiled twice. Either must be a build for the shipping release
# feed: a build whose zandolin-setup talks to another feed is refused.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="$here/build/release"
if [ "${1:-}" = --linux-build ] && [ -n "${2:-}" ]; then
  linux_build="$(cd "$2" && pwd)"
elif [ $# -gt 0 ]; then
  echo "usage: scripts/release.sh [--linux-build DIR]" >&2
  exit 2
fi
dist="$here/dist"
win="$here/build/win"
say() { echo "release: $*" >&2; }

"$here/scripts/deps.sh" --release

# --- the Linux programs ---------------------------------------------------------------------
if [ "$linux_build" = "$here/build/release" ]; then
  cmake -S "$here" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDOLIN_TESTS=OFF >/dev/null
fi
[ -f "$linux_build/CMakeCache.txt" ] || { say "$linux_build is not a build folder"; exit 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
feed="$(cache_value ZANDOLIN_FEED_HOST "$linux_build")"
feed_ca="$(cache_value ZANDOLIN_FEED_CA_FILE "$linux_build")"
if [ "$feed" != zandolin.app ] || [ -n "$feed_ca" ]; then
  say "$linux_build/zandolin-setup talks to the feed '$feed' (CA '$feed_ca'), not the shipping one; refused"
  exit 1
fi
cmake --build "$linux_build" --target zandolin-setup zandolin-adb >/dev/null
version="$(cache_value CMAKE_PROJECT_VERSION "$linux_build")"
[ -n "$version" ] || { say "no project version in $linux_build"; exit 1; }

# --- the Windows programs -------------------------------------------------------------------
"$here/scripts/build-windows.sh" >&2
win_version="$(cache_value CMAKE_PROJECT_VERSION "$win")"
[ "$win_version" = "$version" ] || { say "Windows build is version $win_version, Linux build $version"; exit 1; }
for exe in zandolin-setup.exe zandolin-adb.exe; do
  [ -f "$win/$exe" ] || { say "the cross build made no $exe"; exit 1; }
done
# The versions of the libraries built into the Windows programs (scripts/win-deps.sh keeps
# each in a folder named after its Debian source version).
eval "$("$here/scripts/win-deps.sh" 2>/dev/null)"
built_from() { basename "$1" | sed -E 's/^[a-z0-9]+-(.*)-r[0-9]+$/\1/'; }

rm -rf "$dist"
mkdir -p "$dist"
stage="$(mktemp -d "${TMPDIR:-/tmp}/zandolin-release.XXXXXX")"
trap 'rm -rf "$stage"' EXIT

# --- the zip --------------------------------------------------------------------------------
top="zandolin-setup-$version"
zipdir="$stage/zip/$top"
mkdir -p "$zipdir/licences"
cp "$win/zandolin-setup.exe" "$win/zandolin-adb.exe" "$zipdir/"
# Windows' own editors read CRLF lines best.
crlf() { sed 's/$/\r/'; }
{
  echo "Zandolin Setup $version for Windows: quick start"
  echo "================================================"
  echo
  echo "Double-click zandolin-setup.exe. zandolin-adb.exe is the tool for checking one TV by hand."
  echo
  # From the technicians' part up to the demo and the developers' parts, which need the source.
  sed -n '/^## For technicians/,/^## Try it without TVs/p' "$here/README.md" | sed '$d'
} | crlf >"$zipdir/QUICKSTART.txt"
crlf <"$here/LICENSE" >"$zipdir/LICENSE.txt"

# Each library's licence as Debian states it for the source the Windows build was made from.
licence() {
  local name=$1 doc=$2 from=$3 out="$zipdir/licences/$1.txt"
  [ -f "$doc" ] || { say "no licence text for $name at $doc"; exit 1; }
  {
    local built=""
    [ -z "$from" ] || built=" (built from Debian's source $from)"
    echo "$name, linked into zandolin-setup.exe and zandolin-adb.exe$built."
    echo "The licence text below is Debian's copyright file of it."
    echo
    cat "$doc"
  } | crlf >"$out"
}
licence OpenSSL /usr/share/doc/libssl-dev/copyright "openssl $(built_from "$OPENSSL_PREFIX")"
crlf </usr/share/common-licenses/Apache-2.0 >>"$zipdir/licences/OpenSSL.txt"
licence libcurl /usr/share/doc/libcurl4-openssl-dev/copyright "curl $(built_from "$CURL_PREFIX")"
licence SQLite /usr/share/doc/libsqlite3-dev/copyright "sqlite3 $(built_from "$SQLITE3_PREFIX")"
licence nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright \
  "nlohmann-json3 $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
licence mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright \
  "mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
# Boost's copyright file lists every author of all of Boost (2 MB); Asio and Beast, the parts
# linked in, are under the Boost Software License alone, whose text is taken from it.
boost_doc=/usr/share/doc/libboost1.81-dev/copyright
{
  echo "Boost (Asio, Beast and the headers they use), compiled into zandolin-setup.exe and zandolin-adb.exe"
  echo "(Debian's libboost1.81-dev $(dpkg-query -W -f='${Version}' libboost1.81-dev)), under the"
  echo "Boost Software License 1.0:"
  echo
  awk '/^License: BSL-1.0$/ { grab = 1; text = ""; next }
       grab && /^$/ { if (text ~ /Boost Software License - Version 1.0/) { printf "%s", text; exit } grab = 0; next }
       grab { sub(/^ /, ""); if ($0 == ".") $0 = ""; text = text $0 "\n" }' "$boost_doc"
} | crlf >"$zipdir/licences/Boost.txt"
grep -q "Boost Software License - Version 1.0" "$zipdir/licences/Boost.txt" ||
  { say "no Boost Software License text found in $boost_doc"; exit 1; }

zip="zandolin-setup-$version-windows-x64.zip"
(cd "$stage/zip" && cmake -E tar cf "$dist/$zip" --format=zip "$top")

# --- the Debian package ---------------------------------------------------------------------
(cd "$stage" && cpack -G DEB -B "$stage/deb" --config "$linux_build/CPackConfig.cmake" >"$stage/cpack.log" 2>&1) ||
  { cat "$stage/cpack.log" >&2; say "cpack failed"; exit 1; }
deb="zandolin-setup_${version}_amd64.deb"
[ -f "$stage/deb/$deb" ] || { cat "$stage/cpack.log" >&2; say "cpack made no $deb"; exit 1; }
mv "$stage/deb/$deb" "$dist/"

(cd "$dist" && sha256sum "$zip" "$deb" >SHA256SUMS)
say "made $dist:"
ls -l "$dist" >&2
