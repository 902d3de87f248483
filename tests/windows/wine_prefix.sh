# Wine prefixes for the checks that run Windows programs (sourced by tests/windows/run.sh,
# tests/windows/wine_checks.sh and tests/release/run.sh). One prepared prefix per Wine
# version and user is made once (wineboot takes about a minute) and kept in the Windows
# build's cache; each run then works in a copy of its own.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# Prints the template prefix's folder, making it first when needed (wineboot runs inside a
# network namespace of its own). $1: the cache folder, $2: the log file. Fails when the
# prefix cannot be made.
wine_template() {
  local cache=$1 log=$2 winever template
  winever=$("$wine" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n' '_')
  template="$cache/wineprefix-$winever-$(id -un)"
  if [ ! -f "$template/.complete" ]; then
    rm -rf "$template"
    mkdir -p "$template"
    WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
      timeout 600 unshare -n bash -c "ip link set lo up; '$wine' wineboot --init; '$wineserver' -w" \
      >"$log" 2>&1 && touch "$template/.complete"
  fi
  [ -f "$template/.complete" ] && echo "$template"
}

# Makes the prefix $2 from the template $1: system folders hard-linked (Wine never rewrites
# them in place), everything else copied, so a run's registry and user files are its own.
wine_prefix_copy() {
  local template=$1 prefix=$2 e
  mkdir -p "$prefix/drive_c"
  for e in "$template"/* "$template"/.update-timestamp; do
    [ -e "$e" ] || continue
    [ "$(basename "$e")" = drive_c ] || cp -a "$e" "$prefix/"
  done
  for e in "$template"/drive_c/*; do
    if [ "$(basename "$e")" = windows ]; then cp -al "$e" "$prefix/drive_c/"; else cp -a "$e" "$prefix/drive_c/"; fi
  done
}
