#!/usr/bin/env node
// Fault soak: many simulated TVs, some of them faulty at random points, activated all at
// once through the page's API, twice. Every job must end with the code its fault gives,
// within the product's own deadlines, and the process's threads and descriptors must come
// back to where they stood before the first round.
//
//   node tests/soak/soak.mjs [--tvs 100] [--faulty 0.1] [--seed S] [--rounds 2] [--fast]
//                            [--soft-nofile N]
//
// Everything (the product, the TVs, the release feed) runs inside a network namespace made
// here; the product's scan only ever sees the test addresses of that namespace. Needs root
// and the test build (ZANDOLIN_BIN, default build/ci/zandolin-setup-testfeed), whose feed setting
// points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT and trusts the CA in ZANDOLIN_TEST_FEED_CA_DIR.
// --fast leaves out the faults that wait for a deadline longer than 30 s; --soft-nofile N
// starts the product with a soft descriptor limit of N (a desktop session gives 1024).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { BIN } from '../e2e/lib/harness.mjs';
import { createNetns } from '../e2e/lib/netns.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const ADB_PORT = 7555;
const NET = '10.77.0';
const FIRST_HOST = 10;
const FEED_VERSION = { versionCode: 200, versionName: '2.0.0' };
const APK_SIZE = 100000;
const CHUNK = 4096; // every TV announces this payload size: the package goes out in 25 chunks
const CHUNKS = Math.ceil(APK_SIZE / CHUNK);
// What the TV sends before the computer's public key is offered: two AUTH tokens of 20 bytes.
const TOKEN_BYTES = 24 + 20;

// The product's own deadlines (docs/ARCHITECTURE.md, limits table).
const HELLO_WAIT = 10000; // each handshake message before the key is offered
const KEY_WAIT = 90000; // the TV's answer once the key is offered, in all
const SHELL_WAIT = 60000; // one shell command, in all
const CHUNK_WAIT = 60000; // one install chunk's acknowledgement
// Allowance on top of a job's deadlines: a full activation of a healthy TV among a hundred
// others on a loaded machine.
const MARGIN = 60000;

const READS = [
  'getprop ro.product.model',
  'getprop ro.product.manufacturer',
  'settings get global device_name',
  'getprop ro.build.version.sdk',
  'getprop ro.serialno',
  "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='",
];
const DUMP = READS[5];

// ---- what a job must end with ----

const KNOWN = ['REFUSED', 'UNAUTHORIZED', 'ANDROID_TOO_OLD'];
const want = {
  ready: (updated) => ({
    text: updated ? 'ready (updated)' : 'ready (current)',
    ok: (j) => j.step === 'done' && (j.updated === true) === updated && j.error === undefined,
  }),
  exact: (error) => ({ text: JSON.stringify(error), ok: (j) => j.step === 'error' && j.error === error }),
  // The code and a text after it that the fault does not fix (the platform's error wording).
  prefix: (p) => ({
    text: `${JSON.stringify(p)} + text`,
    ok: (j) => j.step === 'error' && typeof j.error === 'string' && j.error.startsWith(p) && j.error.trim().length > p.trim().length,
  }),
  // A handshake failure before the key was offered: the wait's own error, none of the codes.
  other: (match) => ({
    text: `the wait's own error${match ? ` ~ ${match}` : ''}`,
    ok: (j) => j.step === 'error' && typeof j.error === 'string' && j.error.length > 0
      && !KNOWN.includes(j.error) && !/^(NO_INTERNET|INSTALL_FAILED): /.test(j.error)
      && (!match || match.test(j.error)),
  }),
};

// ---- the faults and the points where they strike ----
//
// Each point gives the TV's configuration, what the job must end with in round 1 and 2, and
// the deadlines the job has to sit out (ms; the job may not end before them, and must end
// within them plus MARGIN). A TV keeps an allowed key across rounds; a TV whose key was
// never allowed asks again in round 2.
export const FAULTS = {
  drop: {
    // The connection closes inside the first AUTH token: the hello wait fails.
    hello: (r) => {
      const n = r.int(0, TOKEN_BYTES - 1);
      return { detail: `closeAfterBytes ${n}`, cfg: { closeAfterBytes: n }, want: () => want.other(), wait: () => 0 };
    },
    // Closes right behind the second token: the key goes out and the answer is the end of
    // the connection, so the computer is not let in (both rounds: the key was never allowed).
    key: () => ({
      detail: `closeAfterBytes ${2 * TOKEN_BYTES}`, cfg: { closeAfterBytes: 2 * TOKEN_BYTES },
      want: () => want.exact('UNAUTHORIZED'), wait: () => 0,
    }),
    // Gone during one of the first device reads: the reads never fail a job, so the record
    // shows no app; the package is fetched and its installation fails on the dead link.
    read: (r) => {
      const cmd = r.pick(READS);
      return {
        detail: `drop after "${cmd.split(' ').slice(0, 3).join(' ')}"`,
        cfg: { commands: { [cmd]: { output: '', close: 'abort' } } },
        want: () => want.prefix('INSTALL_FAILED: '), wait: () => 0,
      };
    },
    install: (r) => {
      const k = r.int(1, CHUNKS);
      return { detail: `dropAfterChunks ${k}`, cfg: { installer: { dropAfterChunks: k } }, want: () => want.prefix('INSTALL_FAILED: '), wait: () => 0 };
    },
  },
  stall: {
    hello: () => ({ detail: 'silent', cfg: { silent: true }, want: () => want.other(), wait: () => HELLO_WAIT }),
    key: () => ({ detail: 'prompt never answered', cfg: { prompt: 'never' }, want: () => want.exact('UNAUTHORIZED'), wait: () => KEY_WAIT, slow: true }),
    // One read command never answers, in the first read and in the second: the job goes on
    // without that field. A TV whose package list never answers looks as if it had no app,
    // so it is installed again in round 2.
    read: (r) => {
      const cmd = r.pick(READS);
      return {
        detail: `"${cmd.split(' ').slice(0, 3).join(' ')}" never answers`,
        cfg: { commands: { [cmd]: { stall: true } } },
        want: (round) => want.ready(round === 1 || cmd === DUMP), wait: () => 2 * SHELL_WAIT, slow: true,
      };
    },
    install: (r) => {
      const k = r.int(0, CHUNKS - 1);
      return { detail: `stallAfterChunks ${k}`, cfg: { installer: { stallAfterChunks: k } }, want: () => want.prefix('INSTALL_FAILED: '), wait: () => CHUNK_WAIT, slow: true };
    },
  },
  decline: {
    key: (r) => {
      const ms = r.int(0, 2000);
      return { detail: `prompt declined after ${ms} ms`, cfg: { prompt: 'decline', promptDelayMs: ms }, want: () => want.exact('UNAUTHORIZED'), wait: () => 0 };
    },
    install: () => ({
      detail: 'installer declines',
      cfg: { installer: { output: 'Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]\n' } },
      want: () => want.exact('INSTALL_FAILED: Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]'), wait: () => 0,
    }),
  },
  oversize: {
    hello: () => ({ detail: 'oversized first token', cfg: { oversize: 'hello' }, want: () => want.exact('adb: payload too large (16777217)'), wait: () => 0 }),
    // The first shell output declares 16 MiB: that read fails and the link is out of step,
    // so every later read fails at once and so does the installation.
    stream: () => ({ detail: 'oversized first shell output', cfg: { oversize: 'stream' }, want: () => want.prefix('INSTALL_FAILED: '), wait: () => 0 }),
  },
  trickle: {
    // Slow inside the first token: the hello wait runs out.
    hello: (r) => {
      const n = r.int(0, TOKEN_BYTES - 1);
      return { detail: `trickleAfterBytes ${n}`, cfg: { trickleAfterBytes: n }, want: () => want.other(), wait: () => HELLO_WAIT };
    },
    // Slow from the TV's CNXN on. Round 1: the key is offered, the TV allows it, but its
    // CNXN (over 90 bytes) cannot arrive within the 90 s: not let in. Round 2: the key is
    // known, the CNXN follows the signature and is still trickling when the hello wait ends.
    key: () => ({
      detail: `trickleAfterBytes ${2 * TOKEN_BYTES}`, cfg: { trickleAfterBytes: 2 * TOKEN_BYTES },
      want: (round) => (round === 1 ? want.exact('UNAUTHORIZED') : want.other()),
      wait: (round) => (round === 1 ? KEY_WAIT : HELLO_WAIT), slow: true,
    }),
  },
  close: {
    install: (r) => {
      const k = r.int(1, CHUNKS);
      return { detail: `closeAfterChunks ${k}`, cfg: { installer: { closeAfterChunks: k } }, want: () => want.exact('INSTALL_FAILED: install stopped: '), wait: () => 0 };
    },
    'install-words': (r) => {
      const k = r.int(1, CHUNKS);
      const words = 'Failure [INSTALL_FAILED_ABORTED: Session was abandoned]';
      return {
        detail: `closeAfterChunks ${k} with words`, cfg: { installer: { closeAfterChunks: k, closeOutput: `${words}\n` } },
        want: () => want.exact(`INSTALL_FAILED: ${words}`), wait: () => 0,
      };
    },
  },
};
export const KINDS = Object.keys(FAULTS);

// mulberry32: small, seeded, the same sequence everywhere
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    shuffle: (list) => {
      const out = [...list];
      for (let i = out.length - 1; i > 0; i--) {
        const j = Math.floor(next() * (i + 1));
        [out[i], out[j]] = [out[j], out[i]];
      }
      return out;
    },
  };
}

// The plan: which TV gets which fault at which point. The same seed gives the same plan.
// faults: a list of "kind" or "kind.point" to use instead of a random choice (cycled).
export function makePlan({ tvs = 100, faulty = 0.1, seed = 1, fast = false, faults = null } = {}) {
  if (tvs < 1 || tvs > 254 - FIRST_HOST) throw new Error(`between 1 and ${254 - FIRST_HOST} TVs`);
  const r = rng(seed);
  const n = faults ? Math.min(tvs, faults.length) : Math.min(tvs, Math.round(tvs * faulty));
  const chosen = new Set(r.shuffle([...Array(tvs).keys()]).slice(0, n));
  // Kinds go round a shuffled list so that every kind appears once there are enough faults.
  const kinds = r.shuffle(KINDS);
  const plan = [];
  let f = 0;
  for (let i = 0; i < tvs; i++) {
    const host = `${NET}.${FIRST_HOST + i}`;
    const base = { host, adbPort: ADB_PORT, infoPort: 47616, name: `tv-${i + 1}`, maxPayload: CHUNK, app: { versionCode: 100, versionName: '1.0.0' }, installer: { afterInstall: FEED_VERSION } };
    if (!chosen.has(i)) {
      plan.push({ host, kind: 'healthy', point: '-', detail: '', cfg: base, want: (round) => want.ready(round === 1), wait: () => 0 });
      continue;
    }
    let kind;
    let point;
    if (faults) [kind, point] = faults[f % faults.length].split('.');
    else kind = kinds[f % kinds.length];
    f++;
    const points = Object.keys(FAULTS[kind]).filter((p) => !fast || !FAULTS[kind][p](rng(0)).slow);
    point ??= r.pick(points);
    const fault = FAULTS[kind][point](r);
    const cfg = { ...base, ...fault.cfg, installer: { ...base.installer, ...fault.cfg.installer } };
    plan.push({ host, kind, point, detail: fault.detail, cfg, want: fault.want, wait: fault.wait });
  }
  return plan;
}

// ---- the product's process, read from /proc ----

export function procFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return { threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length, hwmKiB: field('VmHWM') };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs fn over items with at most `width` at a time (a browser keeps six connections a host).
async function pool(items, width, fn) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
    }
  }));
  return out;
}

// ---- the soak ----

// bin: the program to start instead of ZANDOLIN_BIN (a wrapper that sets limits, say); it
// must exec the product so that its process is the one measured.
export async function runSoak({ tvs = 100, faulty = 0.1, seed = Date.now() % 1000000, rounds = 2, fast = false, faults = null, bin, log = console.log } = {}) {
  const plan = makePlan({ tvs, faulty, seed, fast, faults });
  const problems = [];
  const figures = { seed, tvs, rounds: [], faults: {} };
  log(`seed ${seed}: ${tvs} TVs, ${plan.filter((p) => p.kind !== 'healthy').length} faulty, ${rounds} rounds`);
  for (const p of plan) if (p.kind !== 'healthy') log(`  ${p.host.padEnd(12)} ${`${p.kind}.${p.point}`.padEnd(22)} ${p.detail}`);

  const ns = await createNetns({ prefix: 'zsoak' });
  const sampler = { timer: null, peakThreads: 0, peakFds: 0 };
  try {
    // One veth with the computer's address and every TV's, all in one /24.
    const batch = [`link add s0 type veth peer name s0p`, `addr add ${NET}.1/24 dev s0`,
      ...plan.map((p) => `addr add ${p.host}/24 dev s0`), 'link set s0p up', 'link set s0 up'];
    await ns.exec('ip', ['-batch', '-'], { input: `${batch.join('\n')}\n` });
    await ns.waitLinkUp('s0');
    const sim = await ns.startSim({ tvs: plan.map((p) => p.cfg), feed: { port: FEED_PORT, caDir: CA_DIR, ...FEED_VERSION, apkSize: APK_SIZE }, lifetimeSec: 3600 });
    const svc = await ns.startService({ bin, env: { ZANDOLIN_SETUP_ADB_PORT: String(ADB_PORT) } });
    const pid = svc.proc.pid;

    // The page's "Search": every TV is found with its ADB port open.
    const scan = await svc.api('scan');
    const found = new Map((scan.json?.tvs ?? []).map((t) => [t.ip, t]));
    for (const p of plan) {
      if (found.get(p.host)?.adb !== true) problems.push(`${p.host}: not found by the scan with ADB open (${JSON.stringify(found.get(p.host))})`);
    }

    const idle = procFigures(pid);
    figures.idle = idle;
    log(`idle: ${idle.threads} threads, ${idle.fds} descriptors`);
    sampler.timer = setInterval(() => {
      try {
        const f = procFigures(pid);
        sampler.peakThreads = Math.max(sampler.peakThreads, f.threads);
        sampler.peakFds = Math.max(sampler.peakFds, f.fds);
      } catch { /* the process is gone: the rounds report it */ }
    }, 100);

    for (let round = 1; round <= rounds; round++) {
      const t0 = Date.now();
      const started = new Map();
      // The page's "Activate all": a start for every listed TV with its ADB port open.
      await pool(plan, 6, async (p) => {
        let r;
        try {
          r = await svc.api('start', { ip: p.host });
        } catch (e) {
          r = { status: e.code ?? e.message, body: '', json: null };
        }
        started.set(p.host, Date.now());
        if (r.status !== 200 || r.json?.ok !== true) problems.push(`round ${round} ${p.host}: start answered ${r.status} ${r.body.trim()}`);
      });
      // Follow the jobs as the page does, until each has ended or its bound has passed.
      const bound = (p) => p.wait(round) + MARGIN;
      const ended = new Map();
      const last = Math.max(...plan.map(bound)) + 10000;
      for (;;) {
        let r;
        try {
          r = await svc.api('jobs');
        } catch (e) {
          problems.push(`round ${round}: jobs failed: ${e.code ?? e.message}`);
          r = {};
        }
        const now = Date.now();
        for (const j of r.json ?? []) if (j.done && !ended.has(j.ip) && started.has(j.ip)) ended.set(j.ip, { job: j, at: now });
        if (ended.size === plan.length) break;
        if (now - t0 > last) break;
        if (plan.every((p) => ended.has(p.host) || now - started.get(p.host) > bound(p))) break;
        await sleep(250);
      }
      const wall = Date.now() - t0;
      let slowest = { ms: 0, host: '' };
      const codes = {};
      for (const p of plan) {
        const w = p.want(round);
        const e = ended.get(p.host);
        const key = `${p.kind}`;
        codes[key] ??= {};
        if (!e) {
          problems.push(`round ${round} ${p.host} (${p.kind}.${p.point} ${p.detail}): no end within ${bound(p)} ms; want ${w.text}`);
          codes[key].hung = (codes[key].hung ?? 0) + 1;
          continue;
        }
        const ms = e.at - started.get(p.host);
        if (ms > slowest.ms) slowest = { ms, host: p.host, kind: `${p.kind}.${p.point}` };
        const code = e.job.step === 'done' ? (e.job.updated ? 'ready (updated)' : 'ready') : e.job.error;
        codes[key][code] = (codes[key][code] ?? 0) + 1;
        if (!w.ok(e.job)) problems.push(`round ${round} ${p.host} (${p.kind}.${p.point} ${p.detail}): ended ${JSON.stringify(code)}; want ${w.text}`);
        if (ms > bound(p)) problems.push(`round ${round} ${p.host} (${p.kind}.${p.point}): ended after ${ms} ms, bound ${bound(p)} ms`);
        // A deadline the job has to wait out cannot have passed sooner (the clock here starts
        // at the start's answer, after the product's own wait began).
        if (ms < p.wait(round) - 500) problems.push(`round ${round} ${p.host} (${p.kind}.${p.point}): ended after ${ms} ms, before its ${p.wait(round)} ms deadline`);
      }
      figures.rounds.push({ round, wall, slowest, codes });
      log(`round ${round}: ${wall} ms, slowest job ${slowest.ms} ms (${slowest.host} ${slowest.kind})`);
    }

    // Back to idle: every thread of a job and every socket gone again.
    const backBy = Date.now() + 60000;
    let now = procFigures(pid);
    while ((now.threads > idle.threads || now.fds > idle.fds) && Date.now() < backBy) {
      await sleep(200);
      now = procFigures(pid);
    }
    clearInterval(sampler.timer);
    figures.final = now;
    figures.peak = { threads: sampler.peakThreads, fds: sampler.peakFds };
    if (now.threads > idle.threads) problems.push(`threads: ${now.threads} after the rounds, ${idle.threads} before`);
    if (now.fds > idle.fds) problems.push(`descriptors: ${now.fds} after the rounds, ${idle.fds} before`);
    const tail = svc.output().split('\n').filter(Boolean).slice(-5);
    if (svc.proc.exitCode !== null || svc.proc.signalCode !== null) problems.push(`the product ended early: ${svc.proc.exitCode ?? svc.proc.signalCode}; ${tail.join(' | ')}`);
  } finally {
    clearInterval(sampler.timer);
    await ns.destroy();
  }
  for (const p of plan) {
    const k = p.kind;
    figures.faults[k] ??= {};
    figures.faults[k][p.point] = (figures.faults[k][p.point] ?? 0) + 1;
  }
  const text = table(figures);
  return { ok: problems.length === 0, problems, figures, text, plan };
}

export function table(fig) {
  const lines = [];
  const row = (a, b) => lines.push(`| ${a.padEnd(28)} | ${b} |`);
  lines.push(`| ${'figure'.padEnd(28)} | value |`, `|${'-'.repeat(30)}|-------|`);
  row('seed', String(fig.seed));
  row('TVs', String(fig.tvs));
  for (const [k, pts] of Object.entries(fig.faults)) {
    const n = Object.values(pts).reduce((a, b) => a + b, 0);
    row(`faults: ${k}`, k === 'healthy' ? String(n) : `${n} (${Object.entries(pts).map(([p, c]) => `${p} ${c}`).join(', ')})`);
  }
  for (const r of fig.rounds) {
    row(`round ${r.round}: wall time`, `${(r.wall / 1000).toFixed(1)} s`);
    row(`round ${r.round}: slowest job`, `${(r.slowest.ms / 1000).toFixed(1)} s (${r.slowest.host} ${r.slowest.kind ?? ''})`);
    for (const [k, codes] of Object.entries(r.codes)) {
      row(`round ${r.round}: codes ${k}`, Object.entries(codes).map(([c, n]) => `${n}× ${c}`).join('; '));
    }
  }
  if (fig.idle) row('threads idle / peak / final', `${fig.idle.threads} / ${fig.peak?.threads ?? '-'} / ${fig.final?.threads ?? '-'}`);
  if (fig.idle) row('descriptors idle / peak / final', `${fig.idle.fds} / ${fig.peak?.fds ?? '-'} / ${fig.final?.fds ?? '-'}`);
  if (fig.final) row('peak RSS (VmHWM)', `${(fig.final.hwmKiB / 1024).toFixed(1)} MiB`);
  return lines.join('\n');
}

function parseArgs(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      const v = argv[++i];
      if (v === undefined) throw new Error(`${a} needs a value`);
      return v;
    };
    if (a === '--tvs') o.tvs = Number(val());
    else if (a === '--faulty') o.faulty = Number(val());
    else if (a === '--seed') o.seed = Number(val());
    else if (a === '--rounds') o.rounds = Number(val());
    else if (a === '--fast') o.fast = true;
    else if (a === '--soft-nofile') o.softNofile = Number(val());
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`${e.message}\nusage: node tests/soak/soak.mjs [--tvs 100] [--faulty 0.1] [--seed S] [--rounds 2] [--fast] [--soft-nofile N]`);
    process.exit(2);
  }
  let dir;
  if (opts.softNofile) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-soak-'));
    opts.bin = path.join(dir, 'limited.sh');
    fs.writeFileSync(opts.bin, `#!/bin/sh\nulimit -Sn ${opts.softNofile} || exit 97\nexec ${JSON.stringify(BIN)} "$@"\n`, { mode: 0o755 });
    delete opts.softNofile;
  }
  const t0 = Date.now();
  const res = await runSoak(opts).finally(() => dir && fs.rmSync(dir, { recursive: true, force: true }));
  console.log(`\n${res.text}\n`);
  console.log(`total ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  if (!res.ok) {
    console.log(`${res.problems.length} problem(s):`);
    for (const p of res.problems) console.log(`  ${p}`);
    process.exit(1);
  }
  console.log('every job ended as its fault says; threads and descriptors back to idle');
}
