#!/usr/bin/env node
// Concurrent activations, measured side by side in one run against simulated TVs and the
// simulated release feed: one TV alone, N TVs one after another, N TVs at once. Reports
// wall times, the ratios between them and how many package downloads the feed served.
//
// Needs the test build (its feed setting points at the simulated feed):
//   node bench/activations.mjs [N] [apk bytes] [rounds]
// with ZANDOLIN_BIN (default build/ci/zandolin-setup-testfeed), ZANDOLIN_TEST_FEED_PORT (47643) and
// ZANDOLIN_TEST_FEED_CA_DIR (/tmp/zandolin-e2e-feed-ca) as scripts/test.sh sets them.
// Everything runs on loopback addresses 127.1.x.y.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService, waitFor, freePort } from '../tests/e2e/lib/harness.mjs';
import { startTV, startFeed } from '../tests/sim/index.mjs';

const N = Number(process.argv[2] || 10);
const APK = Number(process.argv[3] || 4_000_000);
const REPS = Number(process.argv[4] || 3);
const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const APK_PATH = '/download/zandolin-tv.apk';

const feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: 500, apkSize: APK });
const adbPort = await freePort();
const svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
let hostNo = 0;
const nextHost = () => { const i = hostNo++; return `127.1.${Math.floor(i / 200)}.${(i % 200) + 10}`; };
const tvs = [];

async function group(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = await startTV({ host: nextHost(), adbPort, infoPort: 47616, sdk: '28', app: null, promptDelayMs: 0 });
    tvs.push(t);
    out.push(t);
  }
  return out;
}

async function run(ts) {
  const t0 = performance.now();
  for (const t of ts) await svc.api('start', { ip: t.host });
  const jobs = await waitFor(async () => {
    const all = (await svc.api('jobs')).json.filter((j) => ts.some((t) => t.host === j.ip));
    return all.length === ts.length && all.every((j) => j.done) ? all : null;
  }, { timeoutMs: 600000, intervalMs: 20, what: 'activations' });
  const ms = performance.now() - t0;
  for (const j of jobs) if (j.step !== 'done') throw new Error(`${j.ip}: ${j.error}`);
  for (const t of ts) if (t.installs()[0]?.sha256 !== feed.sha256) throw new Error(`${t.host}: wrong bytes`);
  return ms;
}

try {
  // The first connection of a fresh profile makes the RSA key; keep that out of the figures.
  const [warm] = await group(1);
  await svc.api('start', { ip: warm.host, info: true });
  await waitFor(async () => (await svc.api('jobs')).json.find((j) => j.ip === warm.host)?.done, { timeoutMs: 60000 });
  const d0 = feed.count(APK_PATH);
  const cold = await run(await group(1));           // downloads the package
  const downloads = feed.count(APK_PATH) - d0;
  // The rest is served from the cache; each figure is the median of REPS rounds, the
  // three kinds interleaved so that background load hits them alike.
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const ones = []; const seqs = []; const pars = [];
  for (let r = 0; r < REPS; r++) {
    ones.push(await run(await group(1)));
    const seqTVs = await group(N);
    const t0 = performance.now();
    for (const t of seqTVs) await run([t]);
    seqs.push(performance.now() - t0);
    pars.push(await run(await group(N)));
  }
  const one = median(ones); const seq = median(seqs); const par = median(pars);
  const cachedDownloads = feed.count(APK_PATH) - d0 - downloads;

  const rows = [
    ['one TV, package downloaded', cold, cold / one],
    ['one TV, package cached', one, 1],
    [`${N} TVs one after another`, seq, seq / one],
    [`${N} TVs at once`, par, par / one],
  ];
  const lines = [
    `# Concurrent activations (${new Date().toISOString()}, ${os.cpus().length} cores, APK ${APK} bytes)`,
    '',
    '| run | wall time (ms) | ratio to one cached TV |',
    '|---|---:|---:|',
    ...rows.map(([name, ms, r]) => `| ${name} | ${ms.toFixed(0)} | ${r.toFixed(2)} |`),
    '',
    `Medians of ${REPS} rounds. Speed-up of ${N} at once over one after another: ${(seq / par).toFixed(2)}x.`,
    `Package downloads: ${downloads} for the first TV, ${cachedDownloads} for the ${REPS * (2 * N + 1)} TVs after it.`,
    '',
  ];
  const text = lines.join('\n');
  process.stdout.write(text);
  fs.writeFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'activations-results.md'), text);
} finally {
  await svc.stop();
  for (const t of tvs) await t.close().catch(() => {});
  await feed.close();
}
