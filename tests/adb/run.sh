#!/usr/bin/env bash
# The zandolin-adb field tool against software nobody here wrote and against a
# simulated TV: public-key text versus Debian's `adb keygen`, the key file on
# disk, shell and install through the tool, and a host that drops packets
# (inside a private network namespace made here).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fails=0
# A sanitizer report (plain build: no effect) must not pass for an expected exit status.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; fails=$((fails + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }

tools=()
build="${ZANDOLIN_BUILD:-$root/build/ci}"
for d in "$build" "$(dirname "$build")/asan"; do
  [ -x "$d/zandolin-adb" ] && tools+=("$d/zandolin-adb")
done
if ((${#tools[@]} == 0)); then echo "FAIL zandolin-adb not built"; exit 1; fi

tmp="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "${SIM_PID:-}" ] && { exec {SIM[1]}>&- 2>/dev/null; wait "$SIM_PID" 2>/dev/null; }
  rm -rf "$tmp"
}
trap cleanup EXIT

perm() { stat -c %a "$1"; }

for tool in "${tools[@]}"; do
  label="$(basename "$(dirname "$tool")")"
  echo "== $label"
  base="$tmp/$label"
  mkdir -p "$base"

  # -- the public-key text equals the stock adb's for the same key ------------------
  for i in 1 2 3; do
    k="$base/keygen$i"
    mkdir -p "$k/home" "$k/cfg/Zandolin Setup"
    HOME="$k/home" adb keygen "$k/adbkey" >/dev/null 2>&1
    # adb writes PKCS #8; the key store reads PKCS #1.
    openssl rsa -in "$k/adbkey" -traditional -out "$k/cfg/Zandolin Setup/adbkey" 2>/dev/null
    before="$(sha256sum < "$k/cfg/Zandolin Setup/adbkey")"
    ours="$(XDG_CONFIG_HOME="$k/cfg" "$tool" pubkey | cut -d' ' -f1)"
    theirs="$(cut -d' ' -f1 "$k/adbkey.pub")"
    check "$label: adb keygen key $i gives the same Base64 blob (${#theirs} chars)" \
      test -n "$theirs" -a "$ours" = "$theirs"
    check "$label: converted key $i is read, not replaced" \
      test "$(sha256sum < "$k/cfg/Zandolin Setup/adbkey")" = "$before"
  done

  # -- key file on first and second run ------------------------------------------------
  cfg="$base/fresh"
  first="$(XDG_CONFIG_HOME="$cfg" "$tool" pubkey)"
  second="$(XDG_CONFIG_HOME="$cfg" "$tool" pubkey)"
  check "$label: second run reads the first run's key" test -n "$first" -a "$first" = "$second"
  check "$label: key directory is 0700" test "$(perm "$cfg/Zandolin Setup")" = 700
  check "$label: key file is 0600" test "$(perm "$cfg/Zandolin Setup/adbkey")" = 600
  check "$label: key file is one PKCS #1 PEM block" \
    test "$(head -1 "$cfg/Zandolin Setup/adbkey")" = "-----BEGIN RSA PRIVATE KEY-----"
  check "$label: public-key text ends with the host name" \
    test "${first#* }" = "Zandolin-Setup@$(hostname)"
  bits="$(openssl rsa -in "$cfg/Zandolin Setup/adbkey" -noout -text 2>/dev/null | head -1)"
  check "$label: generated key is 2048 bits ($bits)" grep -q "2048 bit" <<<"$bits"

  # A world-readable garbage file is replaced by an owner-only key file.
  cfg="$base/garbage"
  mkdir -p "$cfg/Zandolin Setup"
  echo "not a key" > "$cfg/Zandolin Setup/adbkey"
  chmod 644 "$cfg/Zandolin Setup/adbkey"
  XDG_CONFIG_HOME="$cfg" "$tool" pubkey >/dev/null
  check "$label: replaced key file is 0600" test "$(perm "$cfg/Zandolin Setup/adbkey")" = 600
  is_key() { openssl rsa -in "$1" -check -noout >/dev/null 2>&1; }
  check "$label: replaced key file holds a key" is_key "$cfg/Zandolin Setup/adbkey"
  check "$label: no temporary file left" test "$(ls -A "$cfg/Zandolin Setup")" = adbkey
done

# -- the tool against a simulated TV ---------------------------------------------------
tool="${tools[0]}"
cfg="$tmp/sim-cfg"
key="$(XDG_CONFIG_HOME="$cfg" "$tool" pubkey)"
coproc SIM { exec node "$root/tests/sim/cli.mjs" - --watch-stdin 2>"$tmp/sim.err"; }
SIM_PID=$SIM_PID
# The configuration is the first line of the simulator's standard input.
node -e '
  const tv = (name, more) => ({ host: "127.0.0.1", adbPort: 0, infoPort: 0, name, ...more });
  console.log(JSON.stringify({ lifetimeSec: 120, tvs: [
    tv("known", { knownKeys: [process.argv[1]] }),
    tv("declines", { prompt: "decline", promptDelayMs: 50 }),
    tv("asks", { prompt: "accept", promptDelayMs: 50 }) ] }));' "$key" >&"${SIM[1]}"
IFS= read -r -t 30 ready <&"${SIM[0]}" || ready=""
port_of() { node -e 'const r=JSON.parse(process.argv[1]);console.log(r.tvs.find(t=>t.name===process.argv[2]).adbPort)' "$ready" "$1"; }
if ! grep -q '"ready":true' <<<"$ready"; then
  bad "simulator did not start: $ready $(cat "$tmp/sim.err")"
else
  known="$(port_of known)"; declines="$(port_of declines)"; asks="$(port_of asks)"
  out="$(XDG_CONFIG_HOME="$cfg" ZANDOLIN_SETUP_ADB_PORT="$known" "$tool" shell 127.0.0.1 echo hello world)"
  check "tool: shell on the port from ZANDOLIN_SETUP_ADB_PORT" test "$out" = "hello world"
  out="$(XDG_CONFIG_HOME="$cfg" "$tool" shell "127.0.0.1:$known" getprop ro.product.model)"
  check "tool: shell on HOST:PORT ($out)" test "$out" = "AFTMM"

  head -c 300000 /dev/urandom > "$tmp/app.apk"
  XDG_CONFIG_HOME="$cfg" "$tool" install "127.0.0.1:$known" "$tmp/app.apk" >"$tmp/inst.out" 2>"$tmp/inst.err"
  rc=$?
  check "tool: install exits 0" test $rc = 0
  check "tool: install prints the installer's output" test "$(cat "$tmp/inst.out")" = "Success"
  check "tool: install shows progress up to 100%" grep -q "installing: 100%" "$tmp/inst.err"
  want="$(sha256sum < "$tmp/app.apk" | cut -d' ' -f1)"
  got="$(curl -s "http://127.0.0.1:$(node -e 'console.log(JSON.parse(process.argv[1]).control)' "$ready")/tv/known/transcript?type=install" |
         node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const a=JSON.parse(s);const e=a.at(-1);console.log(e.sha256)})')"
  check "tool: the TV received the file's bytes" test "$got" = "$want"

  XDG_CONFIG_HOME="$cfg" "$tool" --wait 20 shell "127.0.0.1:$asks" echo allowed >"$tmp/asks.out" 2>"$tmp/asks.err"
  check "tool: prompt accepted" test "$(cat "$tmp/asks.out")" = "allowed"
  check "tool: tells the person to look at the TV" grep -q "allow this computer on the TV's screen" "$tmp/asks.err"

  XDG_CONFIG_HOME="$cfg" "$tool" shell "127.0.0.1:$declines" true 2>"$tmp/decl.err"
  rc=$?
  check "tool: declined prompt exits 4 with UNAUTHORIZED" test $rc = 4 -a "$(grep -c UNAUTHORIZED "$tmp/decl.err")" = 1

  XDG_CONFIG_HOME="$cfg" "$tool" install "127.0.0.1:$known" "$tmp/missing.apk" 2>"$tmp/miss.err"
  rc=$?
  check "tool: missing file is one clear line" test $rc = 1 -a "$(wc -l < "$tmp/miss.err")" = 1
  # An empty ZANDOLIN_SETUP_ADB_PORT means 5555 (only checkable while nothing listens there).
  ZANDOLIN_SETUP_ADB_PORT= XDG_CONFIG_HOME="$cfg" "$tool" --wait 1 shell 127.0.0.1 true 2>"$tmp/p.err" >/dev/null
  if [ $? = 3 ]; then
    check "tool: empty ZANDOLIN_SETUP_ADB_PORT dials 5555" grep -q "127.0.0.1:5555" "$tmp/p.err"
  else
    echo "skip tool: something listens on 127.0.0.1:5555"
  fi
  XDG_CONFIG_HOME="$cfg" "$tool" bogus 2>/dev/null
  check "tool: usage error exits 2" test $? = 2
fi

# -- a host that drops packets: REFUSED after the 3 s connect limit ---------------------
# Inside a new network namespace: a veth pair, our address on one end, and a fixed
# neighbour entry for a test address that nothing answers, so the SYN is sent and lost.
if unshare -n true 2>/dev/null; then
  res="$(XDG_CONFIG_HOME="$cfg" unshare -n bash -c '
    ip link set lo up &&
    ip link add z0 type veth peer name z0p &&
    ip addr add 10.77.9.1/24 dev z0 && ip link set z0 up && ip link set z0p up &&
    ip neigh replace 10.77.9.9 lladdr 02:00:00:00:00:09 dev z0 nud permanent || exit 99
    for _ in $(seq 200); do ip -o link show dev z0 | grep -q "state UP" && break; sleep 0.05; done
    t0=$(date +%s%N)
    "$0" shell 10.77.9.9:5555 true 2>/dev/null
    rc=$?
    echo "$rc $(( ($(date +%s%N) - t0) / 1000000 ))"' "$tool")"
  rc="${res% *}"; ms="${res#* }"
  check "tool: dropping host gives REFUSED (exit $rc) after about 3 s ($ms ms)" \
    test "$rc" = 3 -a "$ms" -ge 2900 -a "$ms" -lt 8000
else
  bad "cannot make a network namespace for the dropping-host test"
fi

if ((fails)); then echo "$fails failed"; exit 1; fi
echo "all passed"
