# Sourced by the test scripts that need Debian packages beyond what scripts/deps.sh brings:
# need_packages PKG... installs those that are missing (apt, as root or through sudo). On a
# failure it returns 1 with the packages it tried in NEED_MISSING.
need_packages() {
  local p
  NEED_MISSING=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || NEED_MISSING+=("$p")
  done
  ((${#NEED_MISSING[@]})) || return 0
  local as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${NEED_MISSING[@]}" >/dev/null
}
