#!/usr/bin/env node
// Side by side on emulated links: the stock Debian `adb` (one TV after another and all at
// once, each preceded by fetching the package from the feed with curl, as a technician
// does) and this tool through its API, against simulated TVs behind rate-limited links.
//
// Two network namespaces per topology: "host" holds the tool, the adb server and client,
// curl and the release feed (on its loopback); "tv" holds the simulated TVs, spread over
// several processes. The namespaces are joined by veth pairs shaped with `tc tbf` in both
// directions:
//   per-tv  one veth pair (one /24) per TV, each at the link rate
//   shared  one veth pair for all TVs (one /24), as TVs behind one access point
// The round trip is played by the simulated TV (it waits `latency` before each install
// chunk's OKAY and before each shell reply), or, with --rtt-ms, by a relay in front of the
// TVs (bench/relay.mjs) that holds every byte for half the round trip in each direction, so
// that every exchange pays it, whoever sends what. --release makes the TVs play the daemon
// of that Android release (tests/sim/README.md, `release`).
//
//   node bench/links.mjs [--smoke] [--tvs N] [--apk-mib M] [--rounds R] [--rate-mbit X]
//                        [--latency-ms L | --rtt-ms R] [--release K]
//                        [--topology per-tv|shared|both] [--sim-procs P] [--out FILE]
// Root only (namespaces). ZANDOLIN_BIN (default build/bench/zandolin-setup) must be a build
// whose feed setting is 127.0.0.1:ZANDOLIN_TEST_FEED_PORT (default 47643) and whose feed CA
// is ZANDOLIN_TEST_FEED_CA_DIR/ca.pem (default /tmp/zandolin-bench-feed-ca); bench/links.sh
// makes that build. Every address used lives inside the bench's own namespaces.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createNetns, netnsUnavailable } from '../tests/e2e/lib/netns.mjs';
import { waitFor, tempDir, api } from '../tests/e2e/lib/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '..');
const argv = process.argv.slice(2);
const SMOKE = argv.includes('--smoke');
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def;
};
const N = Number(opt('tvs', SMOKE ? 2 : 20));
const APK_BYTES = Math.round(Number(opt('apk-mib', SMOKE ? 1 : 30)) * 1048576);
const ROUNDS = Number(opt('rounds', SMOKE ? 1 : 3));
const RATE_MBIT = Number(opt('rate-mbit', 100));
const RTT_MS = Number(opt('rtt-ms', 0));
const LATENCY_MS = RTT_MS > 0 ? 0 : Number(opt('latency-ms', 10));
const RELEASE = opt('release', null);
const TV_ADB_PORT = RTT_MS > 0 ? 15555 : 5555;   // where the simulated TVs listen; the relay takes 5555
const TOPOLOGIES = { 'per-tv': ['per-tv'], shared: ['shared'], both: ['per-tv', 'shared'] }[opt('topology', 'both')];
const SIM_PROCS = Math.max(1, Math.min(N, Number(opt('sim-procs', SMOKE ? 1 : 4))));
const OUT = opt('out', SMOKE ? null : path.join(here, 'links-results.md'));
const BIN = path.resolve(process.env.ZANDOLIN_BIN || path.join(root, 'build/bench/zandolin-setup'));
const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-bench-feed-ca';
const ADB_PORT = 5555;     // the TVs' ADB port, on their own test addresses
const ADB_SERVER = 5037;   // the stock adb server's port, on the host namespace's loopback
const APP = 'app.zandolin';

if (!TOPOLOGIES || !(N >= 1 && N <= 200) || !(APK_BYTES > 0) || !(ROUNDS >= 1)) {
  console.error('usage: links.mjs [--smoke] [--tvs 1..200] [--apk-mib M] [--rounds R] [--rate-mbit X] [--latency-ms L] [--topology per-tv|shared|both] [--sim-procs P] [--out FILE]');
  process.exit(2);
}
const why = netnsUnavailable();
if (why) { console.error(`links.mjs: ${why}`); process.exit(2); }
if (!fs.existsSync(BIN)) { console.error(`links.mjs: no binary at ${BIN} (run bench/links.sh)`); process.exit(2); }

const log = (...a) => { if (!SMOKE || process.env.BENCH_VERBOSE) console.error(`[${new Date().toISOString().slice(11, 19)}]`, ...a); };

// ---- process figures from /proc ----

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
function cpuSec(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;   // utime + stime
}
// Seconds the process's threads spent runnable but waiting for a CPU: shows a process held
// back by the machine's other load, which its CPU time alone does not.
function waitSec(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try { ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[1]); } catch { /* thread ended */ }
  }
  return ns / 1e9;
}
function statusKB(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}
// Resets the peak resident set size, so that each run reports its own peak.
function resetPeak(pid) { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); }

// ---- commands ----

function run(cmd, args, { env, timeoutMs = 600000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env });
    let stdout = '';
    let stderr = '';
    const t = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('error', (e) => { clearTimeout(t); reject(e); });
    p.on('close', (code, sig) => { clearTimeout(t); resolve({ code: sig ?? code, stdout, stderr }); });
  });
}
async function must(cmd, args, opts) {
  const r = await run(cmd, args, opts);
  if (r.code !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.code} ${r.stderr.trim()}`);
  return r;
}

// ---- topology ----

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function shape(ns, dev) {
  await ns.exec('tc', ['qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate', `${RATE_MBIT}mbit`, 'burst', '32kb', 'latency', '50ms']);
}

async function link(host, tvns, name, hostCidr, tvCidrs) {
  const [h, t] = [`${name}h`, `${name}t`];
  await must('ip', ['link', 'add', h, 'netns', host.name, 'type', 'veth', 'peer', 'name', t, 'netns', tvns.name]);
  await host.exec('ip', ['addr', 'add', hostCidr, 'dev', h]);
  for (const c of tvCidrs) await tvns.exec('ip', ['addr', 'add', c, 'dev', t]);
  await host.exec('ip', ['link', 'set', h, 'up']);
  await tvns.exec('ip', ['link', 'set', t, 'up']);
  await host.waitLinkUp(h);
  await tvns.waitLinkUp(t);
  await shape(host, h);
  await shape(tvns, t);
}

// The TV side of one topology: its namespace, the shaped links to the host side and the
// simulator processes. Resolves the TVs' addresses.
async function makeTVSide(host, kind) {
  const tvns = await createNetns({ prefix: 'zsbt' });
  const s = { ...host, tvns };
  const ips = [];
  if (kind === 'per-tv') {
    for (let i = 0; i < N; i++) {
      const a = 10 + Math.floor(i / 250);
      const b = i % 250;
      await link(s.host, tvns, `za${i}`, `10.${a}.${b}.1/24`, [`10.${a}.${b}.2/24`]);
      ips.push(`10.${a}.${b}.2`);
    }
  } else {
    for (let i = 0; i < N; i++) ips.push(`10.9.${Math.floor((i + 10) / 250)}.${((i + 10) % 250) + 1}`);
    await link(s.host, tvns, 'zs0', '10.9.0.1/16', ips.map((a) => `${a}/16`));
  }
  s.kind = kind;
  s.ips = ips;
  const per = Math.ceil(N / SIM_PROCS);
  const groups = [];
  for (let k = 0; k * per < N; k++) groups.push(ips.slice(k * per, (k + 1) * per));
  s.sims = await Promise.all(groups.map((mine, k) => tvns.startSim({
    lifetimeSec: 7200,
    tvs: mine.map((h, j) => ({
      host: h, name: `tv-${k * per + j + 1}`, adbPort: TV_ADB_PORT, infoPort: 47616, sdk: '30', app: null,
      prompt: 'accept', promptDelayMs: 0, latencyMs: LATENCY_MS, features: ['cmd'], transcriptLimit: 5000,
      ...(RELEASE === null ? {} : { release: Number(RELEASE) }),
    })),
  })));
  if (RTT_MS > 0) {
    const relay = tvns.spawn(process.execPath, [path.join(here, 'relay.mjs'), String(RTT_MS),
      ...ips.map((h) => `${h}:${ADB_PORT}=${h}:${TV_ADB_PORT}`)]);
    const line = await new Promise((resolve, reject) => {
      let buf = '';
      relay.stdout.on('data', (d) => {
        buf += d;
        if (buf.includes('\n')) resolve(buf.slice(0, buf.indexOf('\n')));
      });
      relay.on('exit', (code) => reject(new Error(`relay ended (${code})`)));
    });
    if (!JSON.parse(line).ready) throw new Error(`relay did not start: ${line}`);
  }
  s.controlOf = new Map();
  groups.forEach((mine, k) => { for (const h of mine) s.controlOf.set(h, s.sims[k].control); });
  log(`${kind}: TVs up`);
  return s;
}

async function warmUp(s) {
  const { ips, kind } = s;
  // Warm-up, kept out of the figures: each side is allowed by every TV (and makes its key).
  const [, warm] = await Promise.all([
    toolRun(s, ips, { info: true }),
    adbShell(s, technicianScript(s, ips, { parallel: true, connectOnly: true })),
  ]);
  if (warm.code !== 0 || /FAIL/.test(warm.stdout)) throw new Error(`adb warm-up failed: ${warm.stdout} ${warm.stderr}`);
  log(`${kind}: ready`);
}

async function closeTVSide(s) {
  await s.tvns.destroy();   // takes its veth pairs with it
}

// The host side, shared by both topologies: the release feed, the stock adb server and the
// tool, all in one namespace.
async function makeHostSide() {
  const host = await createNetns({ prefix: 'zsbh' });
  // tool: the running tool process, shared by reference with both topologies' copies of s
  const s = { host, tmp: tempDir('zs-bench-'), feedRelease: { code: 500 }, tool: {} };
  try {
    // the stock adb server, a child of ours, with its own HOME (its key is made there)
    s.adbHome = path.join(s.tmp, 'adb-home');
    fs.mkdirSync(s.adbHome);
    s.adbEnv = { PATH: process.env.PATH, HOME: s.adbHome, TMPDIR: s.adbHome, ADB_MDNS: '0', ADB_VENDOR_KEYS: '' };
    s.adbServer = host.spawn('adb', ['-P', String(ADB_SERVER), 'nodaemon', 'server'], { env: s.adbEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    let adbErr = '';
    s.adbServer.stderr.on('data', (d) => { adbErr += d; });
    // Waits for its port without an adb client: a client finding no server would start one.
    const adbUp = waitFor(async () => (await adbShell(s, `exec 3<>/dev/tcp/127.0.0.1/${ADB_SERVER}`)).code === 0,
      { timeoutMs: 60000, intervalMs: 100, what: `the adb server (${adbErr.trim()})` });
    const feedUp = host.startSim({ feed: { port: FEED_PORT, caDir: CA_DIR, versionCode: s.feedRelease.code, apkSize: APK_BYTES }, lifetimeSec: 7200 });
    // the tool, its page port forwarded to this process; its home (and key) outlive restarts
    s.toolHome = path.join(s.tmp, 'tool-home');
    fs.mkdirSync(s.toolHome);
    await startTool(s);
    const feedSim = await feedUp;
    s.feed = feedSim.control;
    s.feedInfo = feedSim.ready.feed;
    await adbUp;
    log('host side up');
    return s;
  } catch (e) {
    await closeHostSide(s);
    throw e;
  }
}

// The job list over one kept-alive connection, as the page's browser reads it.
function jobsReader(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return { read: async () => (await api(port, 'jobs', undefined, {}, { agent })).json, close: () => agent.destroy() };
}

// A fresh tool process, as a technician starts it for the job: nothing cached, the key kept.
async function startTool(s) {
  s.tool.jobs?.close();
  if (s.tool.svc) await s.tool.svc.stop();
  s.tool.svc = await s.host.startService({ bin: BIN, home: s.toolHome, env: { ZANDOLIN_SETUP_ADB_PORT: String(ADB_PORT) } });
  s.tool.pid = s.tool.svc.proc.pid;
  s.tool.jobs = jobsReader(s.tool.svc.port);
  s.tool.polls = 0;
}

async function closeHostSide(s) {
  s.tool.jobs?.close();
  if (s.adbServer) await adbShell(s, `adb -P ${ADB_SERVER} kill-server`).catch(() => {});
  await s.host.destroy();
  fs.rmSync(s.tmp, { recursive: true, force: true });
}

// bash in the host namespace with adb's environment; `times` at the end gives the CPU of
// every child it waited for (curl and the adb clients).
function adbShell(s, script) {
  return run('ip', ['netns', 'exec', s.host.name, 'bash', '-c', script], { env: s.adbEnv });
}

function technicianScript(s, ips, { parallel, connectOnly = false }) {
  const apk = path.join(s.tmp, 'zandolin-tv.apk');
  const A = `timeout 300 adb -P ${ADB_SERVER}`;
  const steps = connectOnly
    ? `${A} connect "$1:${ADB_PORT}" >/dev/null && ${A} -s "$1:${ADB_PORT}" wait-for-device && ${A} disconnect "$1:${ADB_PORT}" >/dev/null`
    : [
      `${A} connect "$1:${ADB_PORT}" >/dev/null`,
      `${A} -s "$1:${ADB_PORT}" wait-for-device`,
      `${A} -s "$1:${ADB_PORT}" install -r "${apk}" | grep -q Success`,
      `${A} -s "$1:${ADB_PORT}" shell appops set ${APP} SYSTEM_ALERT_WINDOW allow >/dev/null`,
      `${A} -s "$1:${ADB_PORT}" shell am start -n ${APP}/.TvActivity >/dev/null`,
      `${A} disconnect "$1:${ADB_PORT}" >/dev/null`,
    ].join(' && ');
  const fetch = connectOnly ? ''
    : `rm -f "${apk}"; timeout 300 curl -sS --fail --cacert "${s.feedInfo.ca}" -o "${apk}" "${s.feedInfo.apkURL}" || echo "FAIL curl"\n`;
  const loop = parallel
    ? `for ip in ${ips.join(' ')}; do one "$ip" & done; wait`
    : `for ip in ${ips.join(' ')}; do one "$ip"; done`;
  return `one() { ${steps} || echo "FAIL $1"; }\n${fetch}${loop}\ntimes\n`;
}

// "0m1.234s 0m0.456s" (children's user and system time, the second line of `times`)
function childCpu(stdout) {
  const lines = stdout.trim().split('\n');
  const m = /^(\d+)m([\d.]+)s (\d+)m([\d.]+)s$/.exec(lines.at(-1).trim());
  if (!m) throw new Error(`no times line in ${JSON.stringify(stdout)}`);
  return Number(m[1]) * 60 + Number(m[2]) + Number(m[3]) * 60 + Number(m[4]);
}

async function newRelease(s) {
  // every run gets a new package: the tool downloads it as the technician does with curl
  const code = ++s.feedRelease.code;
  await s.feed('POST', '/feed/set', { versionCode: code, versionName: `5.0.${code}`, apkSeed: code, apkSize: APK_BYTES });
  await s.feed('POST', '/feed/clear');
  const snap = await s.feed('GET', '/feed');
  return snap.sha256;
}

async function resetTVs(s, ips) {
  for (const h of ips) {
    const c = s.controlOf.get(h);
    await c('POST', `/tv/${h}/set`, { app: null });
    await c('POST', `/tv/${h}/clear`);
  }
}

const simCpu = (s) => s.sims.map((x) => cpuSec(x.ready.pid));
const simWait = (s) => s.sims.map((x) => waitSec(x.ready.pid));

async function toolRun(s, ips, { info = false } = {}) {
  for (const ip of ips) {
    const r = await s.tool.svc.api('start', { ip, info });
    if (r.status !== 200) throw new Error(`start ${ip}: ${r.status} ${r.body}`);
  }
  const jobs = await waitFor(async () => {
    s.tool.polls++;
    const all = (await s.tool.jobs.read()).filter((j) => ips.includes(j.ip));
    return all.length === ips.length && all.every((j) => j.done) ? all : null;
  }, { timeoutMs: 900000, intervalMs: 25, what: 'the activations' });
  const bad = jobs.filter((j) => j.step !== (info ? 'info' : 'done'));
  if (bad.length) throw new Error(`activation failed: ${bad.map((j) => `${j.ip} ${j.step} ${j.error}`).join('; ')}`);
}

// One measured run of one side on the given TVs; checks every TV got the package.
async function measure(s, side, ips) {
  const sha = await newRelease(s);
  await resetTVs(s, ips);
  if (side === 'tool') await startTool(s);
  const load = os.loadavg()[0];
  const sim0 = simCpu(s);
  const wait0 = simWait(s);
  const tool0 = cpuSec(s.tool.pid);
  const adb0 = cpuSec(s.adbServer.pid);
  const rssBefore = statusKB(s.tool.pid, 'VmRSS') / 1024;
  resetPeak(s.tool.pid);
  const t0 = performance.now();
  const startedAt = Date.now();
  let clientCpu = 0;
  if (side === 'tool') {
    await toolRun(s, ips);
  } else {
    const r = await adbShell(s, technicianScript(s, ips, { parallel: side === 'adb-par' }));
    if (r.code !== 0 || /FAIL/.test(r.stdout)) throw new Error(`adb run failed: ${r.stdout} ${r.stderr}`);
    clientCpu = childCpu(r.stdout);
  }
  const wall = (performance.now() - t0) / 1000;
  const endedAt = Date.now();
  const sims = simCpu(s).map((c, i) => c - sim0[i]);
  const waits = simWait(s).map((c, i) => c - wait0[i]);
  const res = {
    side, n: ips.length, wall, load,
    hostCpu: side === 'tool' ? cpuSec(s.tool.pid) - tool0 : cpuSec(s.adbServer.pid) - adb0 + clientCpu,
    rssMiB: side === 'tool' ? statusKB(s.tool.pid, 'VmHWM') / 1024 : NaN,
    rssBefore: side === 'tool' ? rssBefore : NaN,
    polls: side === 'tool' ? s.tool.polls : 0,
    simCpu: sims.reduce((a, b) => a + b, 0),
    simBusiest: Math.max(...sims) / wall,
    simWaitMost: Math.max(...waits) / wall,
    tvs: [],
  };
  for (const h of ips) {
    const list = await s.controlOf.get(h)('GET', `/tv/${h}/transcript?type=install`);
    const e = list.at(-1);
    if (!e || e.result !== 'success' || e.sha256 !== sha) throw new Error(`${side}: ${h} did not get the package: ${JSON.stringify(e && { ...e, chunkSizes: undefined })}`);
    const secs = (e.ackedT - e.t) / 1000;
    const chunk = Math.max(...e.chunkSizes);
    const ideal = (e.size * 8) / (RATE_MBIT * 1e6) + Math.ceil(e.size / chunk) * ((LATENCY_MS || RTT_MS) / 1000);
    // Where the TV's time went: before its install stream opened (connecting, reading it,
    // the fetch where it is in the way), the install up to the last chunk's OKAY, and after it.
    const ackedAt = e.at + (e.ackedT - e.t);
    const split = { before: (e.at - startedAt) / 1000, install: secs, after: (endedAt - ackedAt) / 1000 };
    res.tvs.push({ mbps: e.size / secs / 1e6, frac: ideal / secs, chunk, split });
  }
  log(`${s.kind} ${side} x${ips.length}: ${wall.toFixed(2)} s, host CPU ${res.hostCpu.toFixed(2)} s, sims ${(res.simCpu / wall * 100).toFixed(0)} %, load ${load.toFixed(1)}`);
  return res;
}

// The bench follows the tool's jobs every 25 ms to time their end, over one kept-alive
// connection as the page does (the page polls once a second). What one such poll costs the
// tool (the jobs of the last run listed) is measured on its own, so the host CPU figures can
// be read with and without the bench's polling.
async function pollCost(s) {
  const n = SMOKE ? 50 : 2000;   // CPU time is read in 10 ms ticks
  const c0 = cpuSec(s.tool.pid);
  for (let i = 0; i < n; i++) await s.tool.jobs.read();
  return (cpuSec(s.tool.pid) - c0) / n;
}

const CASES = [
  { key: 'adb-1', label: 'stock adb', side: 'adb-seq', one: true },
  { key: 'tool-1', label: 'this tool', side: 'tool', one: true },
  { key: 'adb-seq', label: 'stock adb, one after another', side: 'adb-seq' },
  { key: 'adb-par', label: 'stock adb, all at once', side: 'adb-par' },
  { key: 'tool-n', label: 'this tool, all at once', side: 'tool' },
];

async function topology(s) {
  log(`topology ${s.kind}: ${N} TVs`);
  const runs = Object.fromEntries(CASES.map((c) => [c.key, []]));
  await warmUp(s);
  // The cases interleave in every round, so background load hits them alike.
  for (let r = 0; r < ROUNDS; r++) {
    for (const c of CASES) {
      if (!c.one && N === 1) continue;
      if (c.one && SMOKE) continue;   // the same code as the N-TV cases; the smoke stays short
      runs[c.key].push(await measure(s, c.side, c.one ? s.ips.slice(0, 1) : s.ips));
    }
  }
  runs.pollCpu = await pollCost(s);
  // What one process keeps between releases: the same tool installs a new package on one
  // TV several times in turn; its resident set after each.
  runs.held = [];
  for (let i = 0; i < (SMOKE ? 1 : 4); i++) {
    await newRelease(s);
    await resetTVs(s, s.ips.slice(0, 1));
    await toolRun(s, s.ips.slice(0, 1));
    runs.held.push(statusKB(s.tool.pid, 'VmRSS') / 1024);
  }
  return runs;
}

// ---- report ----

const f = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : '–');

function table(kind, runs) {
  const rows = [];
  const head = [
    '| run | TVs | wall time to last TV done (s) | per-TV install (MB/s) | of ideal stop-and-wait | chunk (KiB) | host CPU (s) | tool peak RSS (MiB) | sim TVs CPU (% of a core: all / busiest process) | sim TVs waiting for a CPU (% of the run, most) | load |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|',
  ];
  for (const c of CASES) {
    const rs = runs[c.key];
    if (!rs.length) continue;
    const per = (fn) => median(rs.map((r) => median(r.tvs.map(fn))));
    const loads = rs.map((r) => r.load);
    rows.push(`| ${c.label} | ${rs[0].n} | ${f(median(rs.map((r) => r.wall)))} | ${f(per((t) => t.mbps))} | ${f(per((t) => t.frac))} | `
      + `${f(per((t) => t.chunk / 1024), 0)} | ${f(median(rs.map((r) => r.hostCpu)))} | ${f(median(rs.map((r) => r.rssMiB)), 1)} | `
      + `${f(median(rs.map((r) => (r.simCpu / r.wall) * 100)), 0)} / ${f(median(rs.map((r) => r.simBusiest * 100)), 0)} | `
      + `${f(median(rs.map((r) => r.simWaitMost * 100)), 0)} | `
      + `${f(Math.min(...loads), 1)}–${f(Math.max(...loads), 1)} |`);
  }
  const w = (k) => median(runs[k].map((r) => r.wall));
  const notes = [];
  if (runs['tool-1'].length && runs['adb-1'].length) notes.push(`1 TV: this tool takes ${f(w('tool-1') / w('adb-1'))}x the time of stock adb.`);
  if (runs['tool-n'].length) {
    notes.push(`${N} TVs: this tool takes ${f(w('tool-n') / w('adb-par'))}x the time of stock adb all at once and `
      + `${f(w('tool-n') / w('adb-seq'))}x that of stock adb one after another.`);
  }
  for (const c of CASES.filter((x) => x.one && runs[x.key].length)) {
    const part = (k) => f(median(runs[c.key].map((r) => r.tvs[0].split[k])));
    notes.push(`${c.label}, 1 TV: ${part('before')} s before the install stream opened, ${part('install')} s installing, ${part('after')} s after the last chunk's OKAY.`);
  }
  if (runs['tool-n'].length && runs['adb-par'].length && Number.isFinite(runs.pollCpu)) {
    const cpu = (k) => median(runs[k].map((r) => r.hostCpu));
    const polled = median(runs['tool-n'].map((r) => r.polls)) * runs.pollCpu;
    notes.push(`Host CPU, ${N} TVs: this tool ${f(cpu('tool-n') / cpu('adb-par'))}x stock adb all at once; `
      + `the bench's status polls (every 25 ms on one kept-alive connection, ${f(runs.pollCpu * 1000, 2)} ms of the tool's CPU each) account for ${f(polled)} s of the tool's figure, `
      + `without them ${f((cpu('tool-n') - polled) / cpu('adb-par'))}x (the page polls once a second).`);
  }
  const all = CASES.flatMap((c) => runs[c.key]);
  const busiest = Math.max(...all.map((r) => r.simBusiest));
  const waited = Math.max(...all.map((r) => r.simWaitMost));
  notes.push(busiest >= 0.9
    ? `The busiest simulator process used ${f(busiest * 100, 0)} % of a core in some run: the simulated TVs may have limited that run.`
    : `The busiest simulator process used at most ${f(busiest * 100, 0)} % of a core in any run.`);
  notes.push(`A simulator process waited for a CPU (other load on the machine) up to ${f(waited * 100, 0)} % of a run's time.`);
  for (const c of CASES) {
    const worst = Math.max(...runs[c.key].map((r) => r.simWaitMost));
    if (worst >= 0.25) {
      notes.push(`"${c.label}": a simulator process waited for a CPU ${f(worst * 100, 0)} % of the run: `
        + 'the machine\'s load, not the host side, may have set the pace there.');
    }
  }
  const before = all.map((r) => r.rssBefore).filter(Number.isFinite);
  if (before.length) notes.push(`The tool's resident set at the start of its runs (a fresh process each): ${f(Math.min(...before), 1)}–${f(Math.max(...before), 1)} MiB.`);
  if (runs.held?.length) notes.push(`One tool process installing ${runs.held.length} new release${runs.held.length > 1 ? 's' : ''} in turn on one TV: its resident set after each ${runs.held.map((x) => f(x, 1)).join(', ')} MiB (package ${f(APK_BYTES / 1048576, 1)} MiB).`);
  const title = kind === 'per-tv' ? `One link per TV (${RATE_MBIT} Mbit/s each)` : `One shared link for all TVs (${RATE_MBIT} Mbit/s)`;
  return [`## ${title}`, '', ...head, ...rows, '', ...notes, ''].join('\n');
}

function machine() {
  const cpu = os.cpus()[0]?.model ?? 'unknown CPU';
  let adbVersion = '';
  try { adbVersion = execFileSync('adb', ['version'], { encoding: 'utf8' }).split('\n')[1]?.trim() ?? ''; } catch { /* reported as empty */ }
  return `${os.cpus().length} cores (${cpu}), ${Math.round(os.totalmem() / 2 ** 30)} GiB, Linux ${os.release()}, Node ${process.version}, adb ${adbVersion}`;
}

const started = new Date();
const results = {};
const hostSide = await makeHostSide();
const tvSides = [];
try {
  // Both TV sides are made up front, side by side; the idle one only waits.
  const made = await Promise.allSettled(TOPOLOGIES.map((kind) => makeTVSide(hostSide, kind)));
  for (const m of made) if (m.status === 'fulfilled') tvSides.push(m.value);
  for (const m of made) if (m.status === 'rejected') throw m.reason;
  for (const side of tvSides) results[side.kind] = await topology(side);
} finally {
  await Promise.allSettled(tvSides.map(closeTVSide));
  await closeHostSide(hostSide);
}
const text = [
  `# Side by side on shaped links (${started.toISOString()})`,
  '',
  `Machine: ${machine()}. Load: 1-minute load average at the start of each run (lowest–highest).`,
  `Settings: ${N} TVs, package ${f(APK_BYTES / 1048576, 1)} MiB, links shaped with tc tbf to ${RATE_MBIT} Mbit/s in both directions, `
    + (RTT_MS > 0 ? `${RTT_MS} ms round trip given by a relay in front of the TVs, ` : `${LATENCY_MS} ms round trip played by the simulated TV, `)
    + `TVs playing ${RELEASE === null ? 'a current daemon (one OKAY per WRTE)' : `the daemon of Android ${RELEASE}`}, TVs in ${SIM_PROCS} simulator processes, `
    + `${ROUNDS === 1 ? 'one round' : `medians of ${ROUNDS} rounds`}${SMOKE ? ' (smoke run)' : ''}.`,
  '',
  ...TOPOLOGIES.map((k) => table(k, results[k])),
].join('\n');
process.stdout.write(text);
if (OUT) fs.writeFileSync(OUT, text);
