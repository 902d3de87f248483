#!/usr/bin/env bash
# Prepares everything the Windows cross build needs: the mingw-w64 tool chain from Debian's
# packages, and static Windows builds of OpenSSL (libcrypto, libssl), libcurl and SQLite made
# from Debian's own source packages.
#
# The libraries are built once and kept under $ZANDOLIN_WIN_CACHE (default
# /var/cache/zandolin-win; ~/.cache/zandolin-win for users other than root), one folder per
# source version and build recipe, so later runs reuse them. Nothing is pinned: versions are
# tried newest first as apt lists them, a version the mirror no longer serves is passed over,
# and when nothing can be fetched (offline) the newest cached build is used instead.
#
# Prints three lines on stdout, for scripts/build-windows.sh:
#   OPENSSL_PREFIX=<dir>
#   CURL_PREFIX=<dir>
#   SQLITE3_PREFIX=<dir>
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
default_cache=/var/cache/zandolin-win
[ "$(id -u)" = 0 ] || default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zandolin-win"
cache="${ZANDOLIN_WIN_CACHE:-$default_cache}"
triple=x86_64-w64-mingw32
jobs=2
# Bump when the configure options below change, so old cached builds are not taken.
openssl_recipe=r1
curl_recipe=r1
sqlite3_recipe=r1

log() { echo "win-deps: $*" >&2; }
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# --- tool chain -----------------------------------------------------------------------
# gcc and tcl run on this machine only: SQLite's source tree makes its one-file
# amalgamation with a host build of its parser generator and Tcl scripts.
pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
      binutils-mingw-w64-x86-64 cmake ninja-build make perl dpkg-dev gcc tcl
      libboost1.81-dev nlohmann-json3-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- source entries -------------------------------------------------------------------
# apt-get source needs deb-src lines; add them for the suites the machine already uses.
srcfile=/etc/apt/sources.list.d/zandolin-deb-src.sources
have_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! have_src; then
  log "adding deb-src entries ($srcfile)"
  as_root tee "$srcfile" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq || log "apt-get update failed; continuing with what is cached"
fi

# The versions of a source package that apt knows, newest first.
src_versions() {
  local v sorted=() i
  while read -r v; do
    i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}
      ((i--))
    done
    sorted[i]=$v
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Newest cached build of a library ($1 = name, $2 = recipe), or nothing.
newest_cached() {
  ls -d "$cache/$1-"*"-$2" 2>/dev/null | while read -r d; do
    [ -f "$d/.complete" ] && echo "$d"
  done | sort -V | tail -n1
}

# Unpacks Debian's source package $1 at version $2 (with Debian's patches applied) into a
# fresh work folder and prints the source tree's path.
fetch_source() {
  local name=$1 ver=$2 work
  work="$(mktemp -d "${TMPDIR:-/tmp}/zandolin-win-$name.XXXXXX")"
  (cd "$work" && apt-get source -qq "$name=$ver" >/dev/null 2>&1) || {
    log "apt-get source $name=$ver failed"
    rm -rf "$work"
    return 1
  }
  find "$work" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1
}

mkdir -p "$cache"

# --- OpenSSL --------------------------------------------------------------------------
build_openssl() {
  local ver=$1 prefix=$2 src
  src="$(fetch_source openssl "$ver")" || return 1
  log "building OpenSSL $ver for Windows (a few minutes)"
  (
    cd "$src"
    # Static libraries only; no shared objects, no loadable modules, no command-line app.
    ./Configure mingw64 no-shared no-module no-tests no-engine no-dso \
      --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
      --openssldir="$prefix/ssl" >/dev/null
    make -j"$jobs" build_libs >/dev/null
    make install_dev >/dev/null
  ) || { rm -rf "$(dirname "$src")"; return 1; }
  rm -rf "$(dirname "$src")"
  touch "$prefix/.complete"
}

# --- libcurl --------------------------------------------------------------------------
build_curl() {
  local ver=$1 prefix=$2 src
  src="$(fetch_source curl "$ver")" || return 1
  log "building libcurl $ver for Windows"
  (
    # HTTP and HTTPS only, static, TLS through Schannel: the certificate is checked by
    # Windows against its own root store (and the machine's policy), so no CA bundle ships.
    cmake -S "$src" -B "$src/build-win" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
      -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
      -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
      -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
      -DUSE_WIN32_IDN=OFF -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF \
      -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >/dev/null
    cmake --build "$src/build-win" -j "$jobs" >/dev/null
    cmake --install "$src/build-win" >/dev/null
  ) || { rm -rf "$(dirname "$src")"; return 1; }
  rm -rf "$(dirname "$src")"
  touch "$prefix/.complete"
}

# --- SQLite ---------------------------------------------------------------------------
build_sqlite3() {
  local ver=$1 prefix=$2 src
  src="$(fetch_source sqlite3 "$ver")" || return 1
  log "building SQLite $ver for Windows"
  (
    # The host configure only serves to make sqlite3.c (the amalgamation); that one file
    # is then compiled for Windows into a static library. No loadable extensions: the
    # program loads no code from files.
    mkdir -p "$src/build-win"
    cd "$src/build-win"
    ../configure --disable-tcl --disable-readline >/dev/null
    make -j"$jobs" sqlite3.c >/dev/null
    "$triple-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 \
      -c sqlite3.c -o sqlite3.o
    "$triple-ar" rcs libsqlite3.a sqlite3.o
    install -d "$prefix/include" "$prefix/lib"
    install -m 644 sqlite3.h sqlite3ext.h "$prefix/include/"
    install -m 644 libsqlite3.a "$prefix/lib/"
  ) || { rm -rf "$(dirname "$src")"; return 1; }
  rm -rf "$(dirname "$src")"
  touch "$prefix/.complete"
}

# Finds or builds one library; prints its prefix. Versions are tried newest first: a
# complete cached build is taken at once, otherwise it is built; a version whose source
# the mirror no longer serves is passed over for the next. With no version built, the
# newest cached build of any version is the fallback.
ensure() {
  local name=$1 recipe=$2 builder=$3 ver prefix
  while read -r ver; do
    [ -n "$ver" ] || continue
    prefix="$cache/$name-$ver-$recipe"
    if [ -f "$prefix/.complete" ]; then echo "$prefix"; return 0; fi
    # A source the mirror refused lately is not asked for again for a day.
    [ -n "$(find "$prefix.unavailable" -mmin -1440 2>/dev/null)" ] && continue
    rm -rf "$prefix"
    if "$builder" "$ver" "$prefix"; then echo "$prefix"; return 0; fi
    rm -rf "$prefix"
    touch "$prefix.unavailable"
  done < <(src_versions "$name")
  prefix="$(newest_cached "$name" "$recipe")"
  [ -n "$prefix" ] || { log "no Windows build of $name could be made"; return 1; }
  log "using cached $prefix"
  echo "$prefix"
}

openssl_prefix="$(ensure openssl "$openssl_recipe" build_openssl)"
curl_prefix="$(ensure curl "$curl_recipe" build_curl)"
sqlite3_prefix="$(ensure sqlite3 "$sqlite3_recipe" build_sqlite3)"
echo "OPENSSL_PREFIX=$openssl_prefix"
echo "CURL_PREFIX=$curl_prefix"
echo "SQLITE3_PREFIX=$sqlite3_prefix"
