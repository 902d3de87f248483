#!/usr/bin/env node
// The tool at scale and at rest, in the bench's own network namespaces:
//  - N simulated TVs installing a large package at once: the tool's peak RSS against
//    package + 100 MiB, and its threads and open descriptors against the idle baseline
//    once every TV is done;
//  - W simulated TVs kept waiting at their prompt at once (keepAsking, the service's own
//    pause and bound; the TVs never answer): the tool's threads and descriptors while they
//    wait, per TV against the N-TV run's, its CPU while they wait, and both back at the
//    baseline after every run is stopped;
//  - a scan of one silent /24 (every SYN is dropped, nothing answers) against the bound of
//    its two sweeps (each: ceil(254 / 128) rounds of the 700 ms connect time-out);
//  - idle CPU while a page polls the jobs once a second;
//  - start to the first byte of the page, and the size of the stripped binary.
//
//   node bench/scale.mjs [--tvs N] [--apk-mib M] [--waiting W] [--hold-sec H] [--sim-procs P]
//                        [--idle-sec S] [--out FILE]
// Root only. ZANDOLIN_BIN, ZANDOLIN_TEST_FEED_PORT and ZANDOLIN_TEST_FEED_CA_DIR as for
// bench/links.mjs (bench/links.sh makes the build; run this inside `unshare -n` too).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createNetns, netnsUnavailable, readLine } from '../tests/e2e/lib/netns.mjs';
import { waitFor, tempDir, sleep } from '../tests/e2e/lib/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '..');
const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def;
};
const N = Number(opt('tvs', 100));
const APK_BYTES = Math.round(Number(opt('apk-mib', 50)) * 1048576);
const SIM_PROCS = Math.max(1, Math.min(N, Number(opt('sim-procs', 5))));
const IDLE_SEC = Number(opt('idle-sec', 60));
const WAITING = Number(opt('waiting', 300));
const HOLD_SEC = Number(opt('hold-sec', 15));
const STARTS = Number(opt('starts', 5));
const OUT = opt('out', path.join(here, 'scale-results.md'));
const BIN = path.resolve(process.env.ZANDOLIN_BIN || path.join(root, 'build/bench/zandolin-setup'));
const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-bench-feed-ca';
const ADB_PORT = 5555;
const SWEEP_BOUND_S = 2 * Math.ceil(254 / 128) * 0.7;   // two sweeps of one /24

const why = netnsUnavailable();
if (why) { console.error(`scale.mjs: ${why}`); process.exit(2); }
if (!fs.existsSync(BIN)) { console.error(`scale.mjs: no binary at ${BIN} (run bench/links.sh)`); process.exit(2); }
if (!(N >= 1 && N <= 250)) { console.error('scale.mjs: --tvs 1..250'); process.exit(2); }
if (!(WAITING >= 0 && WAITING <= 1000)) { console.error('scale.mjs: --waiting 0..1000'); process.exit(2); }
const log = (...a) => console.error(`[${new Date().toISOString().slice(11, 19)}]`, ...a);

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
function cpuSec(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;
}
function statusNum(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}
const fds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;
const threads = (pid) => statusNum(pid, 'Threads');
const mib = (kb) => kb / 1024;
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '–');
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function must(ns, cmd, args, opts) { return ns.exec(cmd, args, opts); }

// ---- many TVs at once ----

async function manyAtOnce(host) {
  const tvns = await createNetns({ prefix: 'zsct' });
  try {
    await execFile('ip', ['link', 'add', 'zch', 'netns', host.name, 'type', 'veth', 'peer', 'name', 'zct', 'netns', tvns.name]);
    await must(host, 'ip', ['addr', 'add', '10.9.0.1/16', 'dev', 'zch']);
    const ips = [];
    for (let i = 0; i < N; i++) ips.push(`10.9.${Math.floor((i + 10) / 250)}.${((i + 10) % 250) + 1}`);
    await must(tvns, 'ip', ['-batch', '-'], { input: ips.map((a) => `addr add ${a}/16 dev zct\n`).join('') });
    await must(host, 'ip', ['link', 'set', 'zch', 'up']);
    await must(tvns, 'ip', ['link', 'set', 'zct', 'up']);
    await host.waitLinkUp('zch');
    await tvns.waitLinkUp('zct');

    const feedSim = await host.startSim({ feed: { port: FEED_PORT, caDir: CA_DIR, versionCode: 700, apkSize: APK_BYTES }, lifetimeSec: 7200 });
    const per = Math.ceil(N / SIM_PROCS);
    const groups = [];
    for (let k = 0; k * per < N; k++) groups.push(ips.slice(k * per, (k + 1) * per));
    const sims = await Promise.all(groups.map((mine) => tvns.startSim({
      lifetimeSec: 7200,
      tvs: mine.map((h) => ({ host: h, adbPort: ADB_PORT, infoPort: 47616, sdk: '30', app: null, promptDelayMs: 0, transcriptLimit: 2000 })),
    })));
    const svc = await host.startService({ bin: BIN, env: { ZANDOLIN_SETUP_ADB_PORT: String(ADB_PORT) } });
    const pid = svc.proc.pid;
    await sleep(1000);   // let start-up settle before the baseline
    const base = { threads: threads(pid), fds: fds(pid), rssKB: statusNum(pid, 'VmRSS') };
    log(`idle baseline: ${base.threads} threads, ${base.fds} descriptors, ${f(mib(base.rssKB))} MiB`);

    const cpu0 = cpuSec(pid);
    const sim0 = sims.map((x) => cpuSec(x.ready.pid));
    let peakThreads = base.threads;
    let peakFds = base.fds;
    const t0 = performance.now();
    for (const ip of ips) {
      const r = await svc.api('start', { ip });
      if (r.status !== 200) throw new Error(`start ${ip}: ${r.status}`);
    }
    const jobs = await waitFor(async () => {
      peakThreads = Math.max(peakThreads, threads(pid));
      peakFds = Math.max(peakFds, fds(pid));
      const all = (await svc.api('jobs')).json.filter((j) => ips.includes(j.ip));
      return all.length === ips.length && all.every((j) => j.done) ? all : null;
    }, { timeoutMs: 1800000, intervalMs: 200, what: 'the activations' });
    const wall = (performance.now() - t0) / 1000;
    const cpu = cpuSec(pid) - cpu0;
    const simShare = Math.max(...sims.map((x, i) => cpuSec(x.ready.pid) - sim0[i])) / wall;
    const bad = jobs.filter((j) => j.step !== 'done');
    if (bad.length) throw new Error(`activations failed: ${bad.slice(0, 5).map((j) => `${j.ip} ${j.error}`).join('; ')}`);
    const sha = feedSim.ready.feed.sha256;
    for (const [k, x] of sims.entries()) {
      for (const h of groups[k]) {
        const e = (await x.control('GET', `/tv/${h}/transcript?type=install`)).at(-1);
        if (e?.result !== 'success' || e.sha256 !== sha) throw new Error(`${h} did not get the package`);
      }
    }
    const peakKB = statusNum(pid, 'VmHWM');
    // Afterwards: threads and descriptors back at the baseline (waited for, bounded).
    const t1 = performance.now();
    let back = false;
    let after = { threads: threads(pid), fds: fds(pid) };
    const until = Date.now() + 60000;
    while (Date.now() < until) {
      after = { threads: threads(pid), fds: fds(pid) };
      if (after.threads <= base.threads && after.fds <= base.fds) { back = true; break; }
      await sleep(100);
    }
    const backAfter = (performance.now() - t1) / 1000;
    log(`${N} TVs: ${f(wall)} s, peak ${f(mib(peakKB))} MiB, threads ${base.threads}/${peakThreads}/${after.threads}, fds ${base.fds}/${peakFds}/${after.fds}`);
    return { wall, cpu, simShare, peakKB, base, peakThreads, peakFds, after, back, backAfter, svc, pid };
  } finally {
    await tvns.destroy();
  }
}

// ---- many TVs kept waiting at the prompt ----

// Every TV asks for approval and never gets an answer, so each run holds its one connection
// (the TV's dialog) for as long as the service's bound allows. The service keeps its own
// pause and bound; the case ends by stopping every run, as a technician would.
async function keptWaiting(host, svc, pid) {
  const tvns = await createNetns({ prefix: 'zscw' });
  try {
    await execFile('ip', ['link', 'add', 'zwh', 'netns', host.name, 'type', 'veth', 'peer', 'name', 'zwt', 'netns', tvns.name]);
    await must(host, 'ip', ['addr', 'add', '10.10.0.1/16', 'dev', 'zwh']);
    const ips = [];
    for (let i = 0; i < WAITING; i++) ips.push(`10.10.${Math.floor((i + 10) / 250)}.${((i + 10) % 250) + 1}`);
    await must(tvns, 'ip', ['-batch', '-'], { input: ips.map((a) => `addr add ${a}/16 dev zwt\n`).join('') });
    await must(host, 'ip', ['link', 'set', 'zwh', 'up']);
    await must(tvns, 'ip', ['link', 'set', 'zwt', 'up']);
    await host.waitLinkUp('zwh');
    await tvns.waitLinkUp('zwt');
    const procs = Math.max(1, Math.min(WAITING, SIM_PROCS));
    const per = Math.ceil(WAITING / procs);
    const groups = [];
    for (let k = 0; k * per < WAITING; k++) groups.push(ips.slice(k * per, (k + 1) * per));
    const sims = await Promise.all(groups.map((mine) => tvns.startSim({
      lifetimeSec: 7200,
      tvs: mine.map((h) => ({ host: h, adbPort: ADB_PORT, infoPort: 47616, sdk: '30', app: null, prompt: 'never', transcriptLimit: 2000 })),
    })));
    const mine = new Set(ips);
    const jobsNow = async () => (await svc.api('jobs')).json.filter((j) => mine.has(j.ip));
    const base = { threads: threads(pid), fds: fds(pid) };
    let peakThreads = base.threads;
    let peakFds = base.fds;
    const sample = () => {
      peakThreads = Math.max(peakThreads, threads(pid));
      peakFds = Math.max(peakFds, fds(pid));
    };

    const t0 = performance.now();
    for (const ip of ips) {
      const r = await svc.api('start', { ip, keepAsking: true });
      if (r.status !== 200) throw new Error(`start ${ip}: ${r.status} ${r.body}`);
    }
    await waitFor(async () => {
      sample();
      const all = await jobsNow();
      const gone = all.find((j) => j.done);
      if (gone) throw new Error(`${gone.ip} ended while it should wait: ${gone.error}`);
      return all.length === ips.length && all.every((j) => j.step === 'prompt' && j.asked === 1);
    }, { timeoutMs: 300000, intervalMs: 200, what: `${WAITING} TVs at the prompt` });
    const toPrompt = (performance.now() - t0) / 1000;
    log(`${WAITING} TVs at the prompt after ${f(toPrompt)} s: ${threads(pid)} threads, ${fds(pid)} descriptors`);

    // The hold: every run keeps its one connection; nothing grows, nothing ends.
    const c0 = cpuSec(pid);
    const h0 = performance.now();
    const holdStart = { threads: threads(pid), fds: fds(pid) };
    const until = Date.now() + HOLD_SEC * 1000;
    while (Date.now() < until) {
      sample();
      await sleep(200);
    }
    const holdWall = (performance.now() - h0) / 1000;
    const holdCpu = (cpuSec(pid) - c0) / holdWall;
    const holdEnd = { threads: threads(pid), fds: fds(pid) };
    const held = await jobsNow();
    if (held.some((j) => j.done || j.step !== 'prompt')) throw new Error('a run left the prompt during the hold');
    const snaps = (await Promise.all(sims.map((x) => x.control('GET', '/status')))).flatMap((st) => st.tvs);
    const tvFigures = {
      dialogs: Math.max(...snaps.map((x) => x.dialogs)),
      mostOpen: Math.max(...snaps.map((x) => x.mostOpen)),
      open: snaps.reduce((a, x) => a + x.connections, 0),
    };
    if (snaps.length !== WAITING || snaps.some((x) => x.dialogs !== 1 || x.mostOpen !== 1)) {
      throw new Error(`a TV showed more than one dialog or connection: ${JSON.stringify(tvFigures)}`);
    }

    // Stopped one by one, as from the page's rows.
    const s0 = performance.now();
    for (const ip of ips) {
      const r = await svc.api('stop', { ip });
      if (!r.json?.stopped) throw new Error(`stop ${ip}: ${r.body}`);
    }
    const stopped = await waitFor(async () => {
      const all = await jobsNow();
      return all.every((j) => j.done) ? all : null;
    }, { timeoutMs: 60000, intervalMs: 100, what: 'every run stopped' });
    const toStopped = (performance.now() - s0) / 1000;
    const notStopped = stopped.filter((j) => j.code !== 'STOPPED');
    if (notStopped.length) throw new Error(`runs that did not end STOPPED: ${notStopped.slice(0, 5).map((j) => `${j.ip} ${j.code}`).join('; ')}`);
    const t1 = performance.now();
    let back = false;
    let after = { threads: threads(pid), fds: fds(pid) };
    const backUntil = Date.now() + 60000;
    while (Date.now() < backUntil) {
      after = { threads: threads(pid), fds: fds(pid) };
      if (after.threads <= base.threads && after.fds <= base.fds) { back = true; break; }
      await sleep(100);
    }
    const backAfter = (performance.now() - t1) / 1000;
    log(`${WAITING} waiting: threads ${base.threads}/${peakThreads}/${after.threads}, fds ${base.fds}/${peakFds}/${after.fds}, `
      + `hold CPU ${f(holdCpu * 100, 2)} %`);
    return { toPrompt, base, peakThreads, peakFds, holdStart, holdEnd, holdWall, holdCpu, tvFigures, toStopped, after, back, backAfter };
  } finally {
    await tvns.destroy();
  }
}

// ---- a silent /24 ----

async function silentScan(host, svc) {
  const sink = await createNetns({ prefix: 'zscs' });
  try {
    await execFile('ip', ['link', 'add', 'zsh', 'netns', host.name, 'type', 'veth', 'peer', 'name', 'zss', 'netns', sink.name]);
    await must(host, 'ip', ['addr', 'add', '10.8.8.1/24', 'dev', 'zsh']);
    await must(host, 'ip', ['link', 'set', 'zsh', 'up']);
    await must(sink, 'ip', ['link', 'set', 'zss', 'up']);
    await host.waitLinkUp('zsh');
    await sink.waitLinkUp('zss');
    // Every host of the /24 resolves to the peer, which has no address there and does not
    // forward: each SYN is dropped without an answer.
    const mac = JSON.parse((await must(sink, 'ip', ['-j', 'link', 'show', 'zss'])).stdout)[0].address;
    const neigh = [];
    for (let i = 2; i <= 254; i++) neigh.push(`neigh replace 10.8.8.${i} lladdr ${mac} dev zsh nud permanent\n`);
    await must(host, 'ip', ['-batch', '-'], { input: neigh.join('') });
    const times = [];
    let reply;
    for (let r = 0; r < 3; r++) {
      const t0 = performance.now();
      reply = await svc.api('scan');
      times.push((performance.now() - t0) / 1000);
    }
    if (reply.json?.nets !== 1 || reply.json?.tvs !== null) throw new Error(`silent scan answered ${reply.body}`);
    log(`silent /24: ${times.map((t) => f(t, 2)).join(', ')} s`);
    return { times };
  } finally {
    await sink.destroy();
  }
}

// ---- idle with the page polling ----

async function idle(svc, pid) {
  const t0 = performance.now();
  const c0 = cpuSec(pid);
  const until = Date.now() + IDLE_SEC * 1000;
  let polls = 0;
  while (Date.now() < until) {
    await svc.api('jobs');
    polls++;
    await sleep(1000);
  }
  const wall = (performance.now() - t0) / 1000;
  return { share: (cpuSec(pid) - c0) / wall, wall, polls };
}

// ---- start to the page's first byte ----

const FIRST_BYTE = `
import { spawn } from 'node:child_process';
import net from 'node:net';
const [bin, port, home] = process.argv.slice(1);
const t0 = performance.now();
const p = spawn(bin, [], { stdio: 'ignore', env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home + '/.config',
  PATH: home + ':' + process.env.PATH, ZANDOLIN_SETUP_UI_PORT: port } });
const tryOnce = () => {
  const s = net.connect(Number(port), '127.0.0.1');
  s.on('connect', () => s.write('GET / HTTP/1.1\\r\\nHost: 127.0.0.1:' + port + '\\r\\nConnection: close\\r\\n\\r\\n'));
  s.once('data', () => { const ms = performance.now() - t0; s.destroy(); p.kill('SIGKILL'); process.stdout.write(ms + '\\n'); process.exit(0); });
  s.on('error', () => setTimeout(tryOnce, 2));
};
tryOnce();
setTimeout(() => { p.kill('SIGKILL'); process.stdout.write('timeout\\n'); process.exit(1); }, 30000);
`;

async function firstByte(host) {
  const out = [];
  for (let i = 0; i < STARTS; i++) {
    const home = tempDir('zs-scale-home-');
    fs.writeFileSync(path.join(home, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const child = host.spawn(process.execPath, ['--input-type=module', '-e', FIRST_BYTE, BIN, '47999', home]);
    const line = await readLine(child, 40000);
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    fs.rmSync(home, { recursive: true, force: true });
    if (!/^[\d.]+$/.test(line)) throw new Error(`first byte: ${line}`);
    out.push(Number(line));
  }
  return out;
}

function execFile(cmd, args) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', reject);
    p.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(' ')}: ${err.trim()}`))));
  });
}

function strippedSize() {
  const tmp = path.join(tempDir('zs-scale-strip-'), 'bin');
  try {
    execFileSync('strip', ['-o', tmp, BIN]);
    return fs.statSync(tmp).size;
  } finally {
    fs.rmSync(path.dirname(tmp), { recursive: true, force: true });
  }
}

const started = new Date();
const load0 = os.loadavg()[0];
const host = await createNetns({ prefix: 'zsch' });
let many;
let waiting = null;
let scan;
let rest;
let starts;
try {
  log(`${N} TVs, ${f(APK_BYTES / 1048576)} MiB`);
  many = await manyAtOnce(host);
  if (WAITING > 0) {
    log(`${WAITING} TVs kept waiting at the prompt, held ${HOLD_SEC} s`);
    waiting = await keptWaiting(host, many.svc, many.pid);
  }
  scan = await silentScan(host, many.svc);
  log(`idle with polling for ${IDLE_SEC} s`);
  rest = await idle(many.svc, many.pid);
  await many.svc.stop();
  starts = await firstByte(host);
} finally {
  await host.destroy();
}
const size = strippedSize();
const load1 = os.loadavg()[0];
const apkMiB = APK_BYTES / 1048576;
const verdict = (ok) => (ok ? 'yes' : '**no**');
const scanMed = median(scan.times);
// Threads and descriptors a waiting TV costs, against what a TV of the N-TV run cost.
function waitingRows() {
  const w = waiting;
  const perRun = (peak, base) => (peak - base) / N;
  const perWait = (peak, base) => (peak - base) / WAITING;
  const row = (what, key, peak, baseN, peakN) => {
    const mineOne = perWait(peak, w.base[key]);
    const theirs = perRun(peakN, baseN);
    return `| ${WAITING} TVs kept waiting: ${what} idle / peak / after (per TV: ${f(mineOne, 2)}) | `
      + `${w.base[key]} / ${peak} / ${w.after[key]} | per TV ≤ ${f(theirs, 2)} (the ${N}-TV run's), after: idle baseline | `
      + `${verdict(mineOne <= theirs && w.after[key] <= w.base[key])} |`;
  };
  return [
    `| ${WAITING} TVs kept waiting: time until every job shows the prompt | ${f(w.toPrompt)} s | – | – |`,
    row('threads', 'threads', w.peakThreads, many.base.threads, many.peakThreads),
    row('open descriptors', 'fds', w.peakFds, many.base.fds, many.peakFds),
    `| ${WAITING} TVs kept waiting: threads / descriptors at the start and end of a ${f(w.holdWall, 0)} s hold | `
      + `${w.holdStart.threads} / ${w.holdStart.fds} → ${w.holdEnd.threads} / ${w.holdEnd.fds} | no growth | `
      + `${verdict(w.holdEnd.threads <= w.holdStart.threads && w.holdEnd.fds <= w.holdStart.fds)} |`,
    `| ${WAITING} TVs kept waiting: the tool's CPU during the hold | ${f(w.holdCpu * 100, 2)} % of a core | – | – |`,
    `| ${WAITING} TVs kept waiting: dialogs per TV / most connections open at once per TV (the TVs' count) | `
      + `${w.tvFigures.dialogs} / ${w.tvFigures.mostOpen} | 1 / 1 | ${verdict(w.tvFigures.dialogs === 1 && w.tvFigures.mostOpen === 1)} |`,
    `| ${WAITING} TVs kept waiting: one stop per TV, until every job ended STOPPED | ${f(w.toStopped, 1)} s | – | – |`,
  ];
}

const text = [
  `# The tool at scale and at rest (${started.toISOString()})`,
  '',
  `Machine: ${os.cpus().length} cores (${os.cpus()[0]?.model ?? 'unknown CPU'}), ${Math.round(os.totalmem() / 2 ** 30)} GiB, `
    + `Linux ${os.release()}, Node ${process.version}; 1-minute load average ${f(load0)} at the start, ${f(load1)} at the end.`,
  `Settings: ${N} simulated TVs in ${SIM_PROCS} processes on one unshaped veth, package ${f(apkMiB)} MiB, no added latency; `
    + `${WAITING ? `then ${WAITING} TVs that never answer their prompt, in ${Math.min(WAITING, SIM_PROCS)} processes on another veth, held ${HOLD_SEC} s; ` : ''}`
    + `binary ${path.relative(root, BIN)}.`,
  '',
  '| measure | figure | bound | within |',
  '|---|---:|---:|:---:|',
  `| ${N} TVs at once: wall time to the last TV done | ${f(many.wall)} s | – | – |`,
  `| ${N} TVs at once: the tool's CPU | ${f(many.cpu)} s | – | – |`,
  `| ${N} TVs at once: peak RSS | ${f(mib(many.peakKB))} MiB | ${f(apkMiB + 100)} MiB (package + 100 MiB) | ${verdict(mib(many.peakKB) <= apkMiB + 100)} |`,
  `| threads: idle / peak / after | ${many.base.threads} / ${many.peakThreads} / ${many.after.threads} | idle baseline | ${verdict(many.after.threads <= many.base.threads)} |`,
  `| open descriptors: idle / peak / after | ${many.base.fds} / ${many.peakFds} / ${many.after.fds} | idle baseline | ${verdict(many.after.fds <= many.base.fds)} |`,
  ...(waiting ? waitingRows() : []),
  `| scan of a silent /24 (median of ${scan.times.length}: ${scan.times.map((t) => f(t, 2)).join(', ')}) | ${f(scanMed, 2)} s | ${f(SWEEP_BOUND_S * 1.1, 2)} s (1.1 × ${f(SWEEP_BOUND_S, 1)} s) | ${verdict(scanMed <= SWEEP_BOUND_S * 1.1)} |`,
  `| idle CPU, page polling once a second (${rest.polls} polls over ${f(rest.wall, 0)} s) | ${f(rest.share * 100, 2)} % of a core | 0.5 % | ${verdict(rest.share < 0.005)} |`,
  `| start to the page's first byte (median of ${starts.length}: ${starts.map((t) => f(t, 0)).join(', ')} ms) | ${f(median(starts), 0)} ms | – | – |`,
  `| stripped binary | ${f(size / 1048576, 2)} MiB (${size} bytes) | – | – |`,
  '',
  `The busiest simulator process used ${f(many.simShare * 100, 0)} % of a core during the ${N}-TV run. `
    + `Threads and descriptors ${many.back ? `were back at the baseline ${f(many.backAfter, 1)} s after the last TV was done` : 'were not back at the baseline within 60 s'}. `
    + 'Idle baseline: one second after start, before any activation. The silent /24 is the only private network of the '
    + 'tool\'s namespace; every SYN to it is dropped unanswered. The bound of a scan is its two sweeps, one after the other, '
    + 'each ceil(254 / 128) = 2 rounds of the 700 ms connect time-out.'
    + (waiting ? ` The ${WAITING} waiting TVs ran in the same tool process right after the ${N}-TV run, started with `
      + '`keepAsking` and the service\'s own pause and bound; their idle figure is the one before their first start, '
      + 'their peak the highest sampled every 200 ms from the first start to the end of the hold; every run was then stopped '
      + `through \`/api/stop\`, and threads and descriptors ${waiting.back ? `were back at that figure ${f(waiting.backAfter, 1)} s after the last job ended` : 'were not back within 60 s'}. `
      + `Per TV: (peak − idle) / number of TVs, against the same for the ${N}-TV run.` : ''),
  '',
].join('\n');
process.stdout.write(text);
if (OUT) fs.writeFileSync(OUT, text);
