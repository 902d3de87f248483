#!/usr/bin/env bash
# The Wine checks proper. Runs only inside the network namespace that tests/windows/run.sh
# made for it (unshare -n): loopback, one link that is up (192.168.77.10/16) and one that
# is down (10.9.8.7/24), and nothing that reaches another machine. Never calls /api/scan.
# Appends PASS/FAIL lines to $ZS_RESULTS.
set -uo pipefail
. "$(dirname "$0")/wine_prefix.sh"
out=$ZS_OUT
logs=$ZS_LOGS
port=47700        # the page, through ZANDOLIN_SETUP_UI_PORT
deadport=47701    # nothing listens here: an activation is refused at once

pass() { echo "PASS $*" | tee -a "$ZS_RESULTS"; }
fail() { echo "FAIL $*" | tee -a "$ZS_RESULTS"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# Refuse to run anywhere but in a fresh namespace: no interface but loopback may exist yet.
if ip -o link show | grep -qv ': lo:'; then
  fail "Wine checks: not inside a network namespace of their own; nothing was run"
  exit 1
fi
ip link set lo up
ip link add z0 type veth peer name z0p
ip addr add 192.168.77.10/16 dev z0
ip link set z0 up
ip link set z0p up
# "up" only asks for it: wait (bounded) until the link runs, or the program sees no network.
for _ in $(seq 200); do
  ip -o link show dev z0 | grep -q 'state UP' && break
  sleep 0.05
done
ip link add z1 type veth peer name z1p
ip addr add 10.9.8.7/24 dev z1     # left down

work=$(mktemp -d "${TMPDIR:-/tmp}/zandolin-wine.XXXXXX")
# The prefix: a copy of the template of its own.
prefix="$work/prefix"
wine_prefix_copy "$ZS_WINE_TEMPLATE" "$prefix"

# Under Wine, rundll32 url.dll,FileProtocolHandler ends in winebrowser, which calls
# xdg-open: a stub records the URL instead of starting a browser.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$*" >>"$work/browser.log"
EOF
chmod +x "$work/bin/xdg-open"
: >"$work/browser.log"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY
winuser=$(id -un)
roaming="$prefix/drive_c/users/$winuser/AppData/Roaming"
keyfile="$roaming/Zandolin Setup/adbkey"

cleanup() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the platform layer --------------------------------------------------------------------
timeout 120 "$wine" "$out/platform-probe.exe" >"$logs/probe.txt" 2>"$logs/probe.err"
rc=$?
tr -d '\r' <"$logs/probe.txt" >"$logs/probe.lines"
line() { sed -n "s/^$1 //p" "$logs/probe.lines" | head -n1; }
if [ $rc = 0 ]; then
  pass "platform probe runs under Wine"
  check "osName is windows" [ "$(line os)" = windows ]
  check "configDir is the roaming AppData folder ($(line config))" \
    [ "$(line config)" = "C:\\users\\$winuser\\AppData\\Roaming" ]
  t=$(line temp)
  check "tempDir is a folder without a trailing separator ($t)" \
    bash -c '[[ "$1" =~ ^[A-Za-z]:\\.*[^\\]$ ]]' _ "$t"
  check "hostName is the computer's name ($(line host))" [ "$(line host)" = "$ZS_HOSTNAME" ]
  check "getEnv: unset is nullopt" [ "$(line env-unset)" = yes ]
  check "getEnv: set but empty is the empty text" [ "$(line env-empty)" = set-empty ]
  check "getEnv: UTF-8 out of a wide value" [ "$(line env-utf8)" = "Jürgen" ]
  check "makeDirs, writeFileAtomicPrivate, readFile in a non-ASCII folder ($(line file))" [ "$(line file)" = ok ]
  check "UTF-8 path join through std::filesystem u8 forms" [ "$(line fs-utf8)" = same ]
  # if <name>|<up>|<loopback>|<addrs>
  check "interfaces: loopback is up, flagged loopback, 127.0.0.1/8" \
    grep -qE '^if lo\|1\|1\|.*127\.0\.0\.1/8' "$logs/probe.lines"
  check "interfaces: z0 is up, not loopback, 192.168.77.10 with prefix 16" \
    grep -qE '^if z0\|1\|0\|(.*,)?192\.168\.77\.10/16(,|$)' "$logs/probe.lines"
  check "interfaces: z1 is down, with 10.9.8.7/24" \
    grep -qE '^if z1\|0\|0\|(.*,)?10\.9\.8\.7/24(,|$)' "$logs/probe.lines"
else
  fail "platform probe under Wine exited with $rc (see $logs/probe.err)"
fi

# --- the site log's store ------------------------------------------------------------------
if [ -f "$out/sitelog-probe.exe" ]; then
  timeout 120 "$wine" "$out/sitelog-probe.exe" >"$logs/sitelog.txt" 2>"$logs/sitelog.err"
  rc=$?
  tr -d '\r' <"$logs/sitelog.txt" >"$logs/sitelog.lines"
  sl() { sed -n "s/^$1 //p" "$logs/sitelog.lines" | head -n1; }
  if [ $rc = 0 ]; then
    pass "site log probe runs under Wine (SQLite $(sl sqlite))"
    check "site log: a new log in a non-ASCII folder takes changes ($(sl open))" [ "$(sl open)" = ok ]
    check "site log: reopened with its rows, the unended run interrupted ($(sl reopen))" [ "$(sl reopen)" = ok ]
    check "site log: a damaged file moved aside, the key beside it untouched ($(sl damaged))" \
      [ "$(sl damaged)" = ok ]
  else
    fail "site log probe under Wine exited with $rc (see $logs/sitelog.err)"
  fi
fi

# --- the service ------------------------------------------------------------------------
base="http://127.0.0.1:$port"
hello() { curl -s --max-time 10 -X POST -H 'X-Setup: 1' "$@" "$base/api/hello"; }
# The service's description: os and version, then what the page needs of it.
hello_body='{"os":"windows","version":"1.1.0","feedSite":"zandolin.app","minSdk":23,"steps":["connect","prompt","download","install","permission","open","done","error","info"]}'

ZANDOLIN_SETUP_UI_PORT=$port ZANDOLIN_SETUP_ADB_PORT=$deadport \
  "$wine" "$out/zandolin-setup.exe" >"$logs/setup-1.out" 2>&1 &
first=$!
up=0
for _ in $(seq 1 180); do
  if curl -s --max-time 2 -o /dev/null "$base/"; then up=1; break; fi
  kill -0 $first 2>/dev/null || break
  sleep 0.5
done
if [ $up = 0 ]; then
  fail "zandolin-setup.exe serves 127.0.0.1:$port under Wine"
  kill $first 2>/dev/null
  exit 0
fi
pass "zandolin-setup.exe serves 127.0.0.1:$port under Wine (port from ZANDOLIN_SETUP_UI_PORT)"

code=$(curl -s --max-time 10 -o "$work/page.html" -w '%{http_code} %{content_type}' "$base/")
check "GET / is the page (200 text/html)" \
  bash -c '[[ "$1" == "200 text/html"* ]] && grep -qi "<html" "$2"' _ "$code" "$work/page.html"

hello -D "$work/hello.head" -o "$work/hello.body"
check "/api/hello answers $hello_body and a line feed" \
  cmp -s "$work/hello.body" <(printf '%s\n' "$hello_body")
check "/api/hello is a JSON reply (Content-Type, Cache-Control)" \
  bash -c 'tr -d "\r" <"$1" | grep -qi "^content-type: application/json$" &&
           tr -d "\r" <"$1" | grep -qi "^cache-control: no-store$"' _ "$work/hello.head"

# The release feed through libcurl (Schannel): the namespace has no route out, so the
# request fails at once, and the failure must come back as the error form, not a crash.
r=$(curl -s --max-time 90 -X POST -H 'X-Setup: 1' "$base/api/latest")
echo "$r" >"$logs/latest.json"
check "/api/latest without a network answers {\"error\":...}" \
  bash -c '[[ "$1" == "{\"error\":\""*"\"}" ]]' _ "$r"

for h in "evil.example:$port" "127.0.0.1" "LOCALHOST:$port"; do
  r=$(hello -H "Host: $h" -w ' %{http_code}')
  check "foreign Host '$h' is refused with 403 forbidden" [ "$r" = "forbidden
 403" ]
done
r=$(curl -s --max-time 10 -H 'X-Setup: 1' -w ' %{http_code}' "$base/api/hello")
check "GET of an API path is refused" [ "$r" = "forbidden
 403" ]

# The browser is opened through rundll32 url.dll,FileProtocolHandler.
opened() {
  for _ in $(seq 1 60); do
    [ "$(grep -c "^$base/\$" "$work/browser.log")" -ge "$1" ] && return 0
    sleep 0.5
  done
  return 1
}
check "the browser is opened on $base/ through rundll32" opened 1

# A second copy hands over: it cannot bind, opens the browser on the page and ends with 0.
ZANDOLIN_SETUP_UI_PORT=$port timeout 120 "$wine" "$out/zandolin-setup.exe" >"$logs/setup-2.out" 2>&1
rc=$?
check "a second copy exits with status 0 (was $rc)" [ $rc = 0 ]
check "the second copy brings the page forward in the browser" opened 2
check "the first copy still serves after the second has gone" \
  cmp -s <(hello) <(printf '%s\n' "$hello_body")

# The deepest info document the size limit lets through (4091 levels around the marker) is
# written back into the reply once per level, on the connection's own task, whose stack on
# Windows is what the program's header asks for (2 MiB here), a quarter of a Linux task's.
deep=4091
python3 - "$deep" >"$work/deep-info.log" 2>&1 <<'PY' &
import http.server, sys
depth = int(sys.argv[1])
doc = ("[" * depth + '"zandolin"' + "]" * depth).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(doc)))
        self.end_headers()
        self.wfile.write(doc)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 47616), H).serve_forever()
PY
deep_pid=$!
for _ in $(seq 1 50); do
  curl -s --max-time 2 -o /dev/null "http://127.0.0.1:47616/" && break
  sleep 0.2
done
r=$(curl -s --max-time 30 -X POST -H 'X-Setup: 1' -H 'Content-Type: application/json' \
  -d '{"ip":"127.0.0.1"}' "$base/api/probe")
kill "$deep_pid" 2>/dev/null
want="{\"ip\":\"127.0.0.1\",\"adb\":false,\"info\":$(printf '%*s' "$deep" '' | tr ' ' '[')\"zandolin\"$(printf '%*s' "$deep" '' | tr ' ' ']')}"
check "/api/probe writes a $deep-level info document back whole" [ "$r" = "$want" ]
check "the service still answers after the deepest info document" \
  cmp -s <(hello) <(printf '%s\n' "$hello_body")

# An activation attempt loads (here: creates) the key before it dials; the TV's port is
# closed, so it ends refused at once.
r=$(curl -s --max-time 10 -X POST -H 'X-Setup: 1' -H 'Content-Type: application/json' \
  -d '{"ip":"127.0.0.1"}' "$base/api/start")
check "/api/start accepts 127.0.0.1 ($r)" [ "$r" = '{"ok":true}' ]
refused=0
for _ in $(seq 1 60); do
  jobs=$(curl -s --max-time 10 -X POST -H 'X-Setup: 1' "$base/api/jobs")
  if grep -q '"REFUSED"' <<<"$jobs"; then refused=1; break; fi
  sleep 0.5
done
check "the activation ends as REFUSED on a closed port" [ $refused = 1 ]
echo "$jobs" >"$logs/jobs.json"
keycheck() {
  [ -f "$1" ] && head -n1 "$1" | grep -qx -- '-----BEGIN RSA PRIVATE KEY-----' &&
    openssl rsa -in "$1" -check -noout >/dev/null 2>&1 &&
    openssl rsa -in "$1" -text -noout 2>/dev/null | grep -q 'Private-Key: (2048 bit' &&
    openssl rsa -in "$1" -text -noout 2>/dev/null | grep -q 'publicExponent: 65537'
}
check "the key file appears under the Wine user's AppData\\Roaming\\Zandolin Setup" keycheck "$keyfile"
keysum=$(sha256sum "$keyfile" 2>/dev/null | cut -c1-64)

if [ -f "$out/zandolin-adb.exe" ]; then
  pk1=$(timeout 120 "$wine" "$out/zandolin-adb.exe" pubkey 2>"$logs/adb-pubkey.err" | tr -d '\r')
  pk2=$(timeout 120 "$wine" "$out/zandolin-adb.exe" pubkey 2>>"$logs/adb-pubkey.err" | tr -d '\r')
  check "zandolin-adb.exe pubkey prints the public-key text" \
    bash -c '[[ "$1" =~ ^[A-Za-z0-9+/]{699}=\ Zandolin-Setup@(.+)$ && ${BASH_REMATCH[1]} == "$2" ]]' _ "$pk1" "$ZS_HOSTNAME"
  check "zandolin-adb.exe pubkey reuses the stored key" \
    bash -c '[ -n "$1" ] && [ "$1" = "$2" ] && [ "$(sha256sum "$3" | cut -c1-64)" = "$4" ]' _ "$pk1" "$pk2" "$keyfile" "$keysum"

  # A user folder beyond ASCII: the key must land in that very folder, not in a mangled one.
  u8home='C:\users\Jürgen Σ\AppData\Roaming'
  # cmd sets the variable for its child; Wine would reset it if it came from Linux.
  (cd "$out" && timeout 120 "$wine" cmd /c "set APPDATA=$u8home&& zandolin-adb.exe pubkey") \
    >/dev/null 2>>"$logs/adb-pubkey.err"
  check "the key file lands in a non-ASCII AppData folder" \
    keycheck "$prefix/drive_c/users/Jürgen Σ/AppData/Roaming/Zandolin Setup/adbkey"
fi

# /api/quit answers, and the process ends with status 0 shortly after.
r=$(curl -s --max-time 10 -X POST -H 'X-Setup: 1' "$base/api/quit")
check "/api/quit answers {\"ok\":true}" [ "$r" = '{"ok":true}' ]
rc=timeout
for _ in $(seq 1 60); do
  if ! kill -0 $first 2>/dev/null; then wait $first; rc=$?; break; fi
  sleep 0.5
done
check "after /api/quit the process exits with status 0 (was $rc)" [ "$rc" = 0 ]
[ "$rc" = timeout ] && kill $first 2>/dev/null
check "after /api/quit the port is free" bash -c '! curl -s --max-time 2 -o /dev/null "$1/"' _ "$base"

# Wine reports a crash of any program it ran ("Unhandled page fault ...") on stderr.
crashes=$(cat "$logs"/setup-*.out "$logs/probe.err" "$logs/sitelog.err" "$logs"/adb-*.err 2>/dev/null | grep -a 'Unhandled' | head -n3)
check "no program crashed under Wine${crashes:+: $crashes}" [ -z "$crashes" ]
exit 0
