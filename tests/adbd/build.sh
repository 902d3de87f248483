#!/usr/bin/env bash
# Builds Android's own ADB daemon (adbd) for Linux from Debian's source package
# android-platform-tools, as a peer for the ADB client's tests, and caches the binary.
#
#   tests/adbd/build.sh        prints the path of the cached daemon (building it first
#                              when the cache is missing or was made from other inputs)
#
# ZANDOLIN_ADBD_CACHE: cache folder (default /var/cache/zandolin-adbd); the daemon is
# "$ZANDOLIN_ADBD_CACHE/adbd". A fresh machine pays the build once (about 2-3 minutes
# on two cores); later runs find the binary and only compare the input digest.
#
# What is built: the Linux-host modules of the daemon's Android.bp (libadbd_core,
# libadbd_services, libadbconnection_server, libdiagnose_usb, libcrypto_utils, adbd),
# against Debian's android-lib*-dev packages, with clang and lld. Replaced or changed:
#   - adbd_auth.cpp (ours) stands in for the approval library that talks to Android's
#     system server: allowed keys come from the file named by ADBD_AUTH_KEYS, read on
#     every attempt; nobody is ever asked, so an unknown key stays unauthorized;
#   - adbd-linux-test-peer.patch: the listen addresses come from ADBD_LISTEN_ADDRS (the
#     daemon refuses to start without them, so it never listens on every interface),
#     "tcp:A.B.C.D:PORT" binds one IPv4 address, and the server-socket thread no longer
#     gives up on a stale errno after a successful listen.
# Nothing of the daemon's source is kept in this repository.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${ZANDOLIN_ADBD_CACHE:-/var/cache/zandolin-adbd}"
bin="$cache/adbd"
log() { echo "adbd build: $*" >&2; }

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# The inputs that decide the binary; a change of any of them rebuilds it.
key="$(cat "$0" "$here/adbd-linux-test-peer.patch" "$here/adbd_auth.cpp" | sha256sum | cut -d' ' -f1)"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 900 9 || { log "another build holds $cache/.lock"; exit 1; }
if [ -x "$bin" ] && [ "$(cat "$cache/adbd.key" 2>/dev/null)" = "$key" ]; then
  echo "$bin"
  exit 0
fi

started=$(date +%s)
pkgs=(dpkg-dev patch xz-utils clang-14 lld libcap-dev android-libbase-dev android-libcutils-dev
      android-liblog-dev android-libboringssl-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# apt-get source needs a deb-src entry for bookworm; Debian 12 images usually have none.
has_source() { apt-cache showsrc android-platform-tools 2>/dev/null | grep -q '^Package: android-platform-tools$'; }
if ! has_source; then
  if ! apt-get indextargets --format '$(CODENAME)' 'Created-By: Sources' | grep -qx bookworm; then
    log "adding a deb-src entry for bookworm"
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/zandolin-bookworm-src.sources >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  has_source || { log "apt-get finds no source package android-platform-tools"; exit 1; }
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zandolin-adbd.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
log "fetching the source package android-platform-tools"
# apt warns that it downloads as root instead of _apt; that is expected here.
apt-get source -qq android-platform-tools >"$work/source.log" 2>&1 ||
  { cat "$work/source.log" >&2; exit 1; }
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'android-platform-tools-*' | head -n 1)"
[ -n "$src" ] || { log "apt-get source left no source folder"; exit 1; }
version="${src##*/android-platform-tools-}"
cd "$src"
patch -p1 --quiet < "$here/adbd-linux-test-peer.patch"

adb=system/core/adb
sources=(
  # libadbd_core (the shared libadb sources, the Linux and POSIX ones, and the daemon's)
  $adb/adb.cpp $adb/adb_io.cpp $adb/adb_listeners.cpp $adb/adb_trace.cpp
  $adb/adb_unique_fd.cpp $adb/adb_utils.cpp $adb/fdevent/fdevent.cpp
  $adb/fdevent/fdevent_poll.cpp $adb/services.cpp $adb/sockets.cpp $adb/socket_spec.cpp
  $adb/sysdeps/errno.cpp $adb/transport.cpp $adb/transport_fd.cpp $adb/transport_local.cpp
  $adb/transport_usb.cpp $adb/types.cpp $adb/fdevent/fdevent_epoll.cpp $adb/sysdeps_unix.cpp
  $adb/sysdeps/posix/network.cpp $adb/daemon/auth.cpp $adb/daemon/jdwp_service.cpp
  $adb/daemon/usb_dummy.cpp
  # libadbconnection_server
  $adb/adbconnection/adbconnection_server.cpp
  # libadbd_services
  $adb/daemon/file_sync_service.cpp $adb/daemon/services.cpp $adb/daemon/shell_service.cpp
  $adb/shell_service_protocol.cpp
  # adbd
  $adb/daemon/main.cpp
  # libdiagnose_usb, libasyncio
  system/core/diagnose_usb/diagnose_usb.cpp system/core/libasyncio/AsyncIO.cpp
  # the approval library (ours)
  "$here/adbd_auth.cpp"
)
csources=(system/core/libcrypto_utils/android_pubkey.c)
multiarch="$(clang-14 -print-multiarch)"
flags=(-O2 -g0 -w -fPIE -D_GNU_SOURCE -DADB_HOST=0 -DALLOW_ADBD_ROOT=0
       -DANDROID_BASE_UNIQUE_FD_DISABLE_IMPLICIT_CONVERSION=1
       -DPLATFORM_TOOLS_VERSION="\"$version\"" -DADB_VERSION="\"$version\""
       -I$adb -I$adb/daemon/include -I$adb/adbconnection/include
       -Isystem/core/diagnose_usb/include -Isystem/core/libasyncio/include
       -Isystem/core/libcrypto_utils/include -Iframeworks/native/libs/adbd_auth/include
       -I/usr/include/android
       # two headers that no android-lib*-dev package of Debian 12 ships
       -Isystem/core/libutils/include -Isystem/core/liblog/include)
jobs="${ZANDOLIN_ADBD_JOBS:-$(nproc)}"
((jobs > 2)) && jobs=2
mkdir -p "$work/obj"
log "compiling $(( ${#sources[@]} + ${#csources[@]} )) files with $jobs jobs"
compile() {  # SOURCE: one object file in $work/obj, named after the source path
  local src="$1" obj="$work/obj/$(echo "$1" | tr '/' '_').o"
  case "$src" in
    *.c) clang-14 -std=gnu11 "${flags[@]}" -c "$src" -o "$obj" ;;
    *) clang++-14 -std=gnu++2a "${flags[@]}" -c "$src" -o "$obj" ;;
  esac || { log "compiling $src failed"; return 255; }
}
export -f compile log
export work
flags_text="$(printf '%q ' "${flags[@]}")"
export flags_text
printf '%s\0' "${sources[@]}" "${csources[@]}" |
  xargs -0 -n1 -P "$jobs" bash -c 'eval "flags=($flags_text)"; compile "$1"' _
libdir="/usr/lib/$multiarch/android"
clang++-14 -fuse-ld=lld -pie -o "$work/adbd" "$work"/obj/*.o \
  -L"$libdir" -Wl,-rpath="$libdir" -lbase -lcutils -llog -lcrypto -lpthread -lresolv -lutil
install -m 0755 "$work/adbd" "$bin.new"
mv -f "$bin.new" "$bin"
echo "$key" > "$cache/adbd.key"
log "built $bin from android-platform-tools $version in $(( $(date +%s) - started )) s"
echo "$bin"
