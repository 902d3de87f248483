// A run that keeps asking at the TV's prompt, and stopping one TV's run: the real binary
// through its HTTP API against simulated TVs and the simulated release feed. The service
// runs with a short pause between dials and a short overall bound
// (ZANDOLIN_SETUP_KEEP_ASKING_MS), so the whole wait fits in a test. Every case also checks
// the simulator's count of connections: a TV never has two open at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, waitFor, freePort, jobOf as harnessJobOf } from './lib/harness.mjs';
import { startTV, startFeed } from '../sim/index.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const PAUSE_MS = 300;
const BOUND_MS = 8000;

let feed;
let svc;
let adbPort;
let version = 500;
let hostNo = 10;
const tvs = [];

async function tv(opts = {}) {
  const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, sdk: '30', app: null, ...opts });
  tvs.push(t);
  return t;
}

const jobOf = (ip) => harnessJobOf(svc, ip);

async function start(ip, extra = { keepAsking: true }) {
  const r = await svc.api('start', { ip, ...extra });
  assert.equal(r.status, 200, r.body);
  assert.deepEqual(r.json, { ok: true });
}

// Polls the TV's job until pred holds of it.
const jobWhere = (ip, pred, what, timeoutMs = 20000) =>
  waitFor(async () => { const j = await jobOf(ip); return j && pred(j) ? j : null; },
    { timeoutMs, intervalMs: 40, what: `${ip}: ${what}` });

const ended = (ip, timeoutMs) => jobWhere(ip, (j) => j.done, 'job to end', timeoutMs);

// The simulator has shown n dialogs so far.
const dialogsReach = (t, n) => waitFor(() => t.dialogs() >= n, { timeoutMs: 20000, intervalMs: 20, what: `${n} dialogs on ${t.host}` });

before(async () => {
  feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: version, apkSize: 150000 });
  adbPort = await freePort();
  svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort), ZANDOLIN_SETUP_KEEP_ASKING_MS: `${PAUSE_MS},${BOUND_MS}` } });
});

after(async () => {
  await svc?.stop();
  for (const t of tvs) await t.close().catch(() => {});
  await feed?.close();
});

test('keepAsking of another type is refused with the usual reply and makes no job', async () => {
  const t = await tv();
  for (const v of ['yes', 1, 0, null, {}, [true]]) {
    const r = await svc.api('start', { ip: t.host, keepAsking: v });
    assert.equal(r.status, 400, JSON.stringify(v));
    assert.equal(r.body, 'bad keepAsking\n', JSON.stringify(v));
    assert.match(r.headers['content-type'], /^text\/plain/);
  }
  assert.equal(await jobOf(t.host), undefined);
  assert.equal(t.connCount, 0);
});

test('without keepAsking the job shows the 90 s window and its one dialog', async () => {
  const t = await tv({ prompt: 'manual' });
  await start(t.host, {});
  await dialogsReach(t, 1);
  const j = await jobWhere(t.host, (x) => x.step === 'prompt', 'prompt');
  assert.equal(j.asked, 1);
  assert.ok(j.promptLeftMs > 0 && j.promptLeftMs <= 90000, `promptLeftMs ${j.promptLeftMs}`);
  assert.ok(j.waitedMs >= 0 && j.waitedMs + j.promptLeftMs <= 90000 + 1000, `waitedMs ${j.waitedMs}`);
  // The members come after every member the record had before.
  assert.deepEqual(Object.keys(j).slice(-3), ['promptLeftMs', 'asked', 'waitedMs']);
  t.answerPrompt(true);
  const done = await ended(t.host);
  assert.equal(done.step, 'done');
  assert.equal('promptLeftMs' in done || 'waitedMs' in done, false, 'only while the step is the prompt');
  assert.equal('asked' in done || 'kept' in done, false, 'an ended job keeps the form it had');
});

test('a TV approved after a while, and one approved after a first decline, end done', async () => {
  const late = await tv({ prompt: 'manual' });
  const second = await tv({ prompt: 'manual' });
  await start(late.host);
  await start(second.host);
  await dialogsReach(late, 1);
  await dialogsReach(second, 1);

  // The clock runs from the service: the time left shrinks while the dialog stays open.
  const first = await jobWhere(late.host, (j) => j.step === 'prompt', 'prompt');
  assert.ok(first.promptLeftMs > 0 && first.promptLeftMs <= BOUND_MS, `promptLeftMs ${first.promptLeftMs}`);
  assert.equal(Object.keys(first).at(-1), 'kept', 'a run that keeps asking says so, last');
  assert.equal(first.kept, true);
  await jobWhere(late.host, (j) => j.promptLeftMs < first.promptLeftMs - 1000, 'a second gone');

  second.answerPrompt(false);  // the TV closes the connection with the dialog
  await dialogsReach(second, 2);
  const asking = await jobWhere(second.host, (j) => j.asked === 2, 'asked twice');
  assert.equal(asking.done, false);
  assert.equal(asking.step, 'prompt');

  assert.equal((await jobOf(late.host)).asked, 1);
  late.answerPrompt(true);
  second.answerPrompt(true);
  for (const [t, dialogs] of [[late, 1], [second, 2]]) {
    const j = await ended(t.host);
    assert.equal(j.step, 'done', JSON.stringify(j));
    assert.equal(t.dialogs(), dialogs);
    assert.equal(t.connCount, dialogs, 'one connection per dialog, none more');
    assert.equal(t.mostOpen, 1, 'never two connections at once');
    assert.equal(t.installs().length, 1);
  }
});

test('a TV that closes in the middle of the wait and comes back is asked again', async () => {
  const t = await tv({ prompt: 'manual' });
  await start(t.host, { keepAsking: true, info: true });
  await dialogsReach(t, 1);
  // It falls asleep: its connection goes, and for a while nothing answers on its port.
  // (The listener stops taking connections at once; it is closed once the open one is gone.)
  const fallingAsleep = t.set({ refuse: true });
  assert.equal(t.dropConnections(), 1);
  await fallingAsleep;
  const asleep = await jobOf(t.host);
  assert.equal(asleep.done, false);
  assert.equal(asleep.step, 'prompt');
  await t.set({ refuse: false });
  await dialogsReach(t, 2);
  await jobWhere(t.host, (x) => x.asked === 2, 'asked again');
  t.answerPrompt(true);
  const j = await ended(t.host);
  assert.equal(j.step, 'info', 'a read keeps asking too and ends as a read');
  assert.equal(t.mostOpen, 1);
});

test('a TV that never lets the computer in ends UNAUTHORIZED at the bound', async () => {
  const silent = await tv({ prompt: 'never' });
  const refusing = await tv({ prompt: 'decline', promptDelayMs: 200 });
  const t0 = Date.now();
  await start(silent.host);
  await start(refusing.host);
  // The job counts the dialogs as the TV shows them.
  await dialogsReach(refusing, 2);
  await jobWhere(refusing.host, (j) => j.done || j.asked >= 2, 'the second dialog counted');
  for (const t of [silent, refusing]) {
    const j = await ended(t.host, BOUND_MS + 20000);
    assert.equal(j.step, 'error');
    assert.equal(j.code, 'UNAUTHORIZED', JSON.stringify(j));
    assert.ok(Date.now() - t0 >= BOUND_MS - 500, `ended after ${Date.now() - t0} ms, before the bound`);
    assert.equal(t.mostOpen, 1);
    assert.deepEqual(t.commands(), []);
  }
  assert.equal(silent.dialogs(), 1, 'a dialog left open is kept, not asked again');
  assert.ok(refusing.dialogs() >= 3, `asked ${refusing.dialogs()} times`);
});

test('stop: during the prompt, during the install, and for a TV without a running job', async () => {
  const asking = await tv({ prompt: 'manual' });
  await start(asking.host);
  await dialogsReach(asking, 1);
  let r = await svc.api('stop', { ip: asking.host });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { stopped: true });
  let j = await ended(asking.host, 5000);
  assert.equal(j.step, 'error');
  assert.equal(j.code, 'STOPPED');
  assert.equal(j.error, 'STOPPED');
  await waitFor(() => asking.conns.size === 0, { what: 'the dialog\'s connection closed' });
  assert.equal(asking.connCount, 1);

  // An install that hangs: the stop cuts it off, the TV keeps the app it had.
  const installing = await tv({ app: { versionCode: 100, versionName: '1.0.0' }, maxPayload: 4096, installer: { stallAfterChunks: 2 } });
  const other = await tv({ prompt: 'manual' });
  await start(other.host);
  await start(installing.host, { keepAsking: false });
  await jobWhere(installing.host, (x) => x.step === 'install', 'install');
  r = await svc.api('stop', { ip: installing.host });
  assert.deepEqual(r.json, { stopped: true });
  j = await ended(installing.host, 10000);
  assert.equal(j.code, 'STOPPED', JSON.stringify(j));
  assert.deepEqual(installing.state.app, { versionCode: 100, versionName: '1.0.0' });
  assert.ok(!installing.commands().some((c) => c.startsWith('am start')));
  const untouched = await jobOf(other.host);
  assert.equal(untouched.done, false, 'a stop ends only its own TV');
  other.answerPrompt(true);
  assert.equal((await ended(other.host)).step, 'done');

  // Nothing to stop: no job at all, or one that has ended; a bad address as everywhere.
  for (const ip of ['10.9.9.9', asking.host]) {
    r = await svc.api('stop', { ip });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { stopped: false }, ip);
  }
  r = await svc.api('stop', { ip: 'tv.local' });
  assert.equal(r.status, 400);
  assert.equal(r.body, 'bad ip\n');
  r = await svc.api('stop', { ip: asking.host }, { 'X-Setup': '' });
  assert.equal(r.status, 403, 'the API guard holds for the new call');
});

test('stop during the download ends that TV alone; a new start afterwards runs afresh', async () => {
  version += 1;
  feed.set({ versionCode: version, versionName: `5.0.${version}`, apkSeed: version, package: { chunkSize: 8192, chunkDelayMs: 200 } });
  const t = await tv();
  await start(t.host);
  await jobWhere(t.host, (j) => j.step === 'download', 'download');
  const r = await svc.api('stop', { ip: t.host });
  assert.deepEqual(r.json, { stopped: true });
  const j = await ended(t.host, 5000);
  assert.equal(j.code, 'STOPPED');
  assert.equal(t.installs().length, 0);
  feed.set({ package: { chunkSize: 65536, chunkDelayMs: 0 } });
  await start(t.host, {});
  const again = await ended(t.host, 60000);
  assert.equal(again.step, 'done', JSON.stringify(again));
});
