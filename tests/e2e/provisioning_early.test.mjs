// The package download runs ahead of the activation: it starts when an activation starts
// (no package cached yet), while the TV is reached, asks its user and is read, so a TV that
// needs the package finds it ready, and a TV that is current neither waits for it nor fails
// from it. Each case starts a fresh service, so nothing is cached at its start.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT and trusts the
// CA kept in ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh sets both for build/ci).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, waitFor, freePort, jobOf as harnessJobOf } from './lib/harness.mjs';
import { startTV, startFeed } from '../sim/index.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const APK_PATH = '/download/zandolin-tv.apk';
const VERSION_PATH = '/download/version.json';
const APK_SIZE = 600000;
const VERSION = 500;

let feed;
let adbPort;
let hostNo = 60;
let svc = null;
const tvs = [];

async function tv(opts = {}) {
  const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, sdk: '30', ...opts });
  tvs.push(t);
  return t;
}

const jobOf = (ip) => harnessJobOf(svc, ip);

async function start(ip) {
  const r = await svc.api('start', { ip });
  assert.deepEqual(r.json, { ok: true });
}

// Follows a started job to its end; returns the distinct steps seen and the final job.
async function follow(ip) {
  const steps = [];
  const job = await waitFor(async () => {
    const j = await jobOf(ip);
    if (j && steps.at(-1) !== j.step) steps.push(j.step);
    return j?.done ? j : null;
  }, { timeoutMs: 120000, intervalMs: 40, what: `job of ${ip} to end` });
  return { steps, job };
}

const atPrompt = (ip) => waitFor(async () => (await jobOf(ip))?.step === 'prompt',
  { timeoutMs: 30000, intervalMs: 40, what: `${ip} at prompt` });

const packageRequests = () => feed.requests.filter((r) => r.path === APK_PATH);

before(async () => {
  feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: VERSION, apkSize: APK_SIZE, apkSeed: 7 });
  adbPort = await freePort();
});

afterEach(async () => {
  await svc?.stop();
  svc = null;
  feed.set({ package: { status: 200, chunkSize: 65536, chunkDelayMs: 0, stallAfter: null } });
  feed.clearRequests();
});

after(async () => {
  for (const t of tvs) await t.close().catch(() => {});
  await feed?.close();
});

async function freshService() {
  svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
}

test('the package downloads while the TV waits for its user; the TV then installs it', async () => {
  await freshService();
  feed.set({ package: { chunkSize: 16384, chunkDelayMs: 10 } });
  const t = await tv({ app: null, prompt: 'manual' });
  await start(t.host);
  await atPrompt(t.host);
  await t.waitFor('prompt', 30000);
  // Nobody has allowed the computer yet, and the package is on its way all the same.
  await waitFor(() => packageRequests().length > 0, { timeoutMs: 60000, intervalMs: 40, what: 'the package request' });
  assert.equal((await jobOf(t.host)).step, 'prompt');
  t.answerPrompt(true);
  const { steps, job } = await follow(t.host);
  assert.equal(job.step, 'done', job.error);
  assert.equal(job.updated, true);
  assert.ok(steps.every((s) => ['connect', 'prompt', 'download', 'install', 'permission', 'open', 'done'].includes(s)), `${steps}`);
  assert.equal(packageRequests().length, 1, 'the TV used the package fetched ahead');
  assert.equal(packageRequests()[0].query, 'src=setup');
  const [inst] = t.installs();
  assert.equal(inst.sha256, feed.sha256);
  assert.equal(inst.received, APK_SIZE);
});

test('a current TV neither shows the download nor fails from a failing one; a TV that needs it does', async () => {
  await freshService();
  feed.set({ package: { status: 500 } });
  const current = await tv({ app: { versionCode: VERSION, versionName: 'now' }, prompt: 'manual' });
  await start(current.host);
  await atPrompt(current.host);
  await current.waitFor('prompt', 30000);
  await waitFor(() => packageRequests().some((r) => r.status === 500), { timeoutMs: 60000, intervalMs: 40, what: 'the failed package request' });
  current.answerPrompt(true);
  const a = await follow(current.host);
  assert.equal(a.job.step, 'done', a.job.error);
  assert.equal(a.job.error, undefined);
  assert.ok(!a.steps.includes('download'), `steps ${a.steps}`);
  assert.equal('updated' in a.job, false);
  assert.equal(current.installs().length, 0);

  // The failure reaches a TV that needs the package, with the download's own text...
  const needs = await tv({ app: null });
  await start(needs.host);
  const b = await follow(needs.host);
  assert.equal(b.job.step, 'error');
  assert.equal(b.job.error, 'download: HTTP 500');

  // ...and once the feed is back, the next TV downloads afresh.
  feed.set({ package: { status: 200 } });
  const later = await tv({ app: null });
  await start(later.host);
  const c = await follow(later.host);
  assert.equal(c.job.step, 'done', c.job.error);
  assert.equal(c.job.updated, true);
  assert.equal(later.installs()[0].sha256, feed.sha256);
});

test('many activations at once make one download, ahead of every approval', async () => {
  await freshService();
  feed.set({ package: { chunkSize: 16384, chunkDelayMs: 5 } });
  const group = [];
  for (let i = 0; i < 6; i++) group.push(await tv({ app: i % 2 ? null : { versionCode: 1, versionName: 'old' }, prompt: 'manual' }));
  await Promise.all(group.map((t) => start(t.host)));
  for (const t of group) await atPrompt(t.host);
  await waitFor(() => packageRequests().length > 0, { timeoutMs: 60000, intervalMs: 40, what: 'the package request' });
  for (const t of group) assert.equal((await jobOf(t.host)).step, 'prompt');
  for (const t of group) {
    await t.waitFor('prompt', 30000);
    t.answerPrompt(true);
  }
  for (const t of group) {
    const { job } = await follow(t.host);
    assert.equal(job.step, 'done', `${t.host}: ${job.error}`);
    assert.equal(job.updated, true);
    assert.equal(t.installs()[0].sha256, feed.sha256, t.host);
  }
  assert.equal(packageRequests().length, 1, 'one download for all');
  // Each TV reads the descriptor once for itself and once for the package (as without the
  // early start); the download ahead adds one.
  assert.ok(feed.count(VERSION_PATH) <= 2 * group.length + 1, `${feed.count(VERSION_PATH)} descriptor reads`);
});

test('quitting during the download ahead ends the program at once', async () => {
  await freshService();
  feed.set({ package: { chunkSize: 16384, stallAfter: 32768 } });  // then silent, connection open
  const t = await tv({ app: null, prompt: 'manual' });
  await start(t.host);
  await atPrompt(t.host);
  await waitFor(() => packageRequests().some((r) => r.fault === 'stalled'), { timeoutMs: 60000, intervalMs: 40, what: 'the stalled download' });
  const t0 = Date.now();
  const r = await svc.api('quit');
  assert.equal(r.status, 200);
  let timer;
  const code = await Promise.race([svc.exited,
    new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 15000); })]);
  clearTimeout(timer);
  assert.equal(code, 0, `ended after ${Date.now() - t0} ms`);
});
