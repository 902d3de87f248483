#!/usr/bin/env node
// The install loop over a shaped link: the product's install time against the ideal
// stop-and-wait and against a minimal ADB host, side by side in one run.
//
//   node bench/install-loop.mjs [rounds (5)] [package MiB (30)] [rate mbit (100)] [latency ms (10)]
//
// Needs root and the test build (its feed setting points at the simulated feed), with
// ZANDOLIN_BIN (default build/ci/zandolin-setup-testfeed), ZANDOLIN_TEST_FEED_PORT (47643) and
// ZANDOLIN_TEST_FEED_CA_DIR (/tmp/zandolin-e2e-feed-ca) as scripts/test.sh sets them.
// With ZANDOLIN_BIN_BASE set to another build of the product (same feed settings), that one
// is measured too, in the same rounds, so two builds compare under the same load.
//
// It re-runs itself in a private network namespace (unshare -n) and makes a second one for
// the simulated TV; the two are joined by one veth pair whose both ends are shaped with
// tbf to the rate. The TV waits `latency` before each install OKAY (the link's latency,
// played by the TV). Nothing leaves the two namespaces.
//
// Measured on the TV: from its OKAY to the install stream's OPEN to its OKAY of the last
// chunk. For a host that sends each chunk the moment the previous OKAY arrives this is
// chunks x (chunk bytes / rate + RTT), the ideal, where RTT is the latency plus the link's
// own round trip (measured with a TCP echo over the same veth pair).
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { startService, waitFor } from '../tests/e2e/lib/harness.mjs';
import { startFeed } from '../tests/sim/index.mjs';
import { TestHost, makeKey } from '../tests/sim/lib/host.mjs';

const ROUNDS = Number(process.argv[2] || 5);
const MIB = Number(process.argv[3] || 30);
const RATE_MBIT = Number(process.argv[4] || 100);
const LATENCY_MS = Number(process.argv[5] || 10);
const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const HERE = path.dirname(new URL(import.meta.url).pathname);
const SIM_CLI = path.resolve(HERE, '../tests/sim/cli.mjs');
const MARK = 'ZANDOLIN_INSTALL_LOOP_NETNS';

function sh(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function main() {
  const ns = `zsil${process.pid}`;
  const HOST_IP = '10.231.0.1';
  const TV_IP = '10.231.0.2';
  const children = [];
  const cleanup = () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
    try { sh('ip', ['netns', 'del', ns]); } catch { /* gone */ }
  };
  process.on('exit', cleanup);
  process.on('SIGINT', () => process.exit(130));
  process.on('SIGTERM', () => process.exit(143));

  sh('ip', ['link', 'set', 'lo', 'up']);
  sh('ip', ['netns', 'add', ns]);
  sh('ip', ['link', 'add', 'zsil-h', 'type', 'veth', 'peer', 'name', 'zsil-t', 'netns', ns]);
  sh('ip', ['addr', 'add', `${HOST_IP}/24`, 'dev', 'zsil-h']);
  sh('ip', ['link', 'set', 'zsil-h', 'up']);
  const inNs = (cmd, args) => sh('ip', ['netns', 'exec', ns, cmd, ...args]);
  inNs('ip', ['link', 'set', 'lo', 'up']);
  inNs('ip', ['addr', 'add', `${TV_IP}/24`, 'dev', 'zsil-t']);
  inNs('ip', ['link', 'set', 'zsil-t', 'up']);
  // "up" only asks for it: wait (bounded) until both ends run.
  for (let i = 0; ; i++) {
    const state = (out) => JSON.parse(out)[0]?.operstate;
    if (state(sh('ip', ['-j', 'link', 'show', 'dev', 'zsil-h'])) === 'UP' &&
        state(inNs('ip', ['-j', 'link', 'show', 'dev', 'zsil-t'])) === 'UP') break;
    if (i > 500) throw new Error('the link did not come up');
    await new Promise((r) => setTimeout(r, 20));
  }
  // Both directions at the rate; a small bucket (so no chunk goes faster than the rate) and
  // a queue deep enough for a whole chunk (so nothing is dropped at the shaper).
  const tbf = ['root', 'tbf', 'rate', `${RATE_MBIT}mbit`, 'burst', '16kb', 'latency', '100ms'];
  sh('tc', ['qdisc', 'add', 'dev', 'zsil-h', ...tbf]);
  inNs('tc', ['qdisc', 'add', 'dev', 'zsil-t', ...tbf]);

  // The link's own round trip: a TCP echo on the TV's side, 1 byte at a time.
  const echo = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e',
    `require('net').createServer((s) => { s.setNoDelay(true); s.pipe(s); }).listen(7, '${TV_IP}', () => console.log('up'));`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(echo);
  await new Promise((resolve) => echo.stdout.once('data', resolve));
  const baseRttMs = await new Promise((resolve, reject) => {
    const s = net.connect(7, TV_IP);
    s.setNoDelay(true);
    const times = [];
    let t0 = 0;
    const ping = () => { t0 = performance.now(); s.write('x'); };
    s.on('connect', ping);
    s.on('data', () => {
      times.push(performance.now() - t0);
      if (times.length < 50) ping();
      else { s.destroy(); resolve(median(times)); }
    });
    s.on('error', reject);
  });

  // The TV, in its namespace, with its control API reached through curl in there.
  const sim = spawn('ip', ['netns', 'exec', ns, process.execPath, SIM_CLI, '-', '--watch-stdin'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(sim);
  sim.stdin.write(`${JSON.stringify({
    tvs: [{ host: TV_IP, adbPort: 5555, infoPort: 47616, sdk: '28', app: null, promptDelayMs: 0, latencyMs: LATENCY_MS, transcriptLimit: 1000 }],
    lifetimeSec: 3600,
  })}\n`);
  const ready = JSON.parse(await new Promise((resolve) => {
    let buf = '';
    sim.stdout.on('data', (d) => { buf += d; const nl = buf.indexOf('\n'); if (nl >= 0) resolve(buf.slice(0, nl)); });
  }));
  if (!ready.ready) throw new Error(`simulator: ${ready.error}`);
  const control = (method, p, body) => JSON.parse(inNs('curl', ['-sf', '-X', method, `http://127.0.0.1:${ready.control}${p}`,
    ...(body ? ['-H', 'Content-Type: application/json', '-d', JSON.stringify(body)] : [])]));
  const lastInstall = () => {
    const list = control('GET', '/tv/0/transcript?type=install');
    const e = list.at(-1);
    if (!e || e.result !== 'success' || e.lastOkayAt === null) throw new Error(`install did not succeed: ${JSON.stringify(e)?.slice(0, 300)}`);
    return e;
  };

  const feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: 900, apkSize: MIB << 20, apkSeed: 3 });
  const svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: '5555' } });
  const base = process.env.ZANDOLIN_BIN_BASE
    ? await startService({ bin: process.env.ZANDOLIN_BIN_BASE, env: { ZANDOLIN_SETUP_ADB_PORT: '5555' } }) : null;
  const key = makeKey();
  const cpuMs = (pid) => {
    const f = sh('cat', [`/proc/${pid}/stat`]).split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) * 1000 / Number(sh('getconf', ['CLK_TCK']).trim());
  };

  async function product(svc) {
    control('POST', '/tv/0/set', { app: null });
    const cpu0 = cpuMs(svc.proc.pid);
    const r = await svc.api('start', { ip: TV_IP });
    if (!r.json?.ok) throw new Error(`start: ${r.body}`);
    const job = await waitFor(async () => (await svc.api('jobs')).json.find((j) => j.ip === TV_IP && j.done),
      { timeoutMs: 600000, intervalMs: 500, what: 'the activation' });
    if (job.step !== 'done') throw new Error(`activation: ${job.error}`);
    const e = lastInstall();
    if (e.sha256 !== feed.sha256) throw new Error('the TV received other bytes');
    return { ms: e.lastOkayAt - e.openedAt, chunk: e.chunkSizes[0], chunks: e.chunkSizes.length, cpu: cpuMs(svc.proc.pid) - cpu0 };
  }

  async function minimal(chunk) {
    const h = await TestHost.connect(TV_IP, 5555);
    try {
      const cnxn = await h.handshake(key, { maxPayload: chunk });
      const r = await h.install(1, feed.apk, cnxn.arg1 >>> 0, undefined, 60000);
      if (!r.output.includes('Success')) throw new Error(`minimal host install: ${r.output || r.stopped}`);
    } finally {
      h.close();
    }
    const e = lastInstall();
    return { ms: e.lastOkayAt - e.openedAt, chunk: e.chunkSizes[0], chunks: e.chunkSizes.length };
  }

  const rows = [];
  try {
    for (let i = 0; i < ROUNDS; i++) {
      const p = await product(svc);
      const b = base ? await product(base) : null;
      const m = await minimal(p.chunk);
      rows.push({ p, b, m });
      console.error(`round ${i + 1}: product ${p.ms.toFixed(0)} ms${b ? `, base build ${b.ms.toFixed(0)} ms` : ''}, minimal host ${m.ms.toFixed(0)} ms`);
    }
  } finally {
    await svc.stop();
    await base?.stop();
    await feed.close();
  }

  const { chunk, chunks } = rows[0].p;
  const rttMs = LATENCY_MS + baseRttMs;
  const idealMs = chunks * ((chunk * 8) / (RATE_MBIT * 1e6) * 1000 + rttMs);
  const pMs = median(rows.map((r) => r.p.ms));
  const mMs = median(rows.map((r) => r.m.ms));
  const size = MIB << 20;
  console.log(`install loop: ${MIB} MiB in ${chunks} chunks of ${chunk} bytes, ${RATE_MBIT} mbit/s, latency ${LATENCY_MS} ms, link round trip ${baseRttMs.toFixed(3)} ms`);
  console.log(`ideal stop-and-wait: ${idealMs.toFixed(0)} ms`);
  console.log(`| round | product ms |${base ? ' base build ms |' : ''} minimal host ms |`);
  console.log(`|---|---|${base ? '---|' : ''}---|`);
  rows.forEach((r, i) => console.log(`| ${i + 1} | ${r.p.ms.toFixed(0)} |${base ? ` ${r.b.ms.toFixed(0)} |` : ''} ${r.m.ms.toFixed(0)} |`));
  console.log(`median product:      ${pMs.toFixed(0)} ms = ${(idealMs / pMs).toFixed(3)}x ideal`);
  if (base) {
    const bMs = median(rows.map((r) => r.b.ms));
    console.log(`median base build:   ${bMs.toFixed(0)} ms = ${(idealMs / bMs).toFixed(3)}x ideal`);
  }
  console.log(`median minimal host: ${mMs.toFixed(0)} ms = ${(idealMs / mMs).toFixed(3)}x ideal`);
  console.log(`product CPU per activation (download, TLS, install): median ${median(rows.map((r) => r.p.cpu)).toFixed(0)} ms, ` +
    `${(median(rows.map((r) => r.p.cpu)) / (size / 1e6)).toFixed(2)} ms per MB`);
  process.exit(0);
}

if (!process.env[MARK]) {
  // Into a network namespace of our own first: the product and the feed live on its loopback.
  const r = spawn('unshare', ['-n', '--', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, [MARK]: '1' } });
  r.on('exit', (code, sig) => process.exit(sig ? 1 : code));
} else {
  await main();
}
