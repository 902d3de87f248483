// Activation end to end: the real binary through its HTTP API against simulated TVs and
// the simulated HTTPS release feed. Each case checks the job's steps as the page would
// see them and the shell commands the TV received.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT and trusts the
// CA kept in ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh sets both for build/ci).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, waitFor, freePort, sleep, forgetKeptPackage, jobOf as harnessJobOf } from './lib/harness.mjs';
import { releaseOfSdk, startTV, startFeed } from '../sim/index.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const APK_PATH = '/download/zandolin-tv.apk';
const VERSION_PATH = '/download/version.json';

const MODEL = 'getprop ro.product.model';
const MAKER = 'getprop ro.product.manufacturer';
const NAME = 'settings get global device_name';
const SDK = 'getprop ro.build.version.sdk';
const DUMP = "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='";
const APPOPS_GET = 'appops get app.zandolin SYSTEM_ALERT_WINDOW';
const APPOPS_SET = ['appops set app.zandolin SYSTEM_ALERT_WINDOW allow', 'appops write-settings'];
const RESOLVE_TV = 'cmd package resolve-activity --brief -c android.intent.category.LEANBACK_LAUNCHER app.zandolin';
const RESOLVE_MAIN = 'cmd package resolve-activity --brief -c android.intent.category.LAUNCHER app.zandolin';
const MONKEY = 'monkey -p app.zandolin 1';
const SERIAL = 'getprop ro.serialno';
const read = (appopsToo) => [MODEL, MAKER, NAME, SDK, SERIAL, DUMP, ...(appopsToo ? [APPOPS_GET] : [])];
// What follows the install, in the order the TV opens the streams: the permission beside the
// launcher's look-up and the second read-out, then (once the permission took effect) its
// keeping, the start and the overlay query; a start that fails goes on one command at a time.
const afterInstall = ({ grant, start, overlay, rest = [] }) => [
  ...(grant ? [APPOPS_SET[0]] : []), RESOLVE_TV, ...read(false),
  ...(grant ? [APPOPS_SET[1]] : []), start, ...(overlay ? [APPOPS_GET] : []), ...rest];

const FULL = ['connect', 'prompt', 'connect', 'download', 'install', 'permission', 'open', 'done'];
const INFO = ['connect', 'prompt', 'connect', 'info'];
const upTo = (step, then) => [...FULL.slice(0, FULL.indexOf(step) + 1), then];

let feed;
let svc;
let adbPort;
let version = 300;
let hostNo = 10;
const tvs = [];

// A fresh package version: the next activation has to download again.
function newRelease(extra = {}) {
  version += 1;
  feed.set({ versionCode: version, versionName: `3.0.${version}`, apkSeed: version, apkSize: 150000, ...extra });
  return version;
}

// A TV whose daemon is that of its Android release (by its API level), unless told otherwise.
async function tv(opts = {}) {
  const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, release: releaseOfSdk(opts.sdk), ...opts });
  tvs.push(t);
  return t;
}

const jobOf = (ip) => harnessJobOf(svc, ip);

// Starts an activation and follows its job until it ends; returns the distinct steps in
// the order seen and the final job. Polls faster than the page so short steps show.
async function activate(ip, { info = false, onStep } = {}) {
  const r = await svc.api('start', { ip, info });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { ok: true });
  const steps = [];
  const samples = [];
  const job = await waitFor(async () => {
    const j = await jobOf(ip);
    if (j) samples.push({ step: j.step, progress: j.progress });
    if (j && steps.at(-1) !== j.step) {
      steps.push(j.step);
      if (onStep) await onStep(j);
    }
    return j?.done ? j : null;
  }, { timeoutMs: 120000, intervalMs: 40, what: `job of ${ip} to end` });
  return { steps, job, samples };
}

// Every step seen belongs to the path in its order, and the last one is the path's end.
function assertPath(steps, path, what = '') {
  let at = 0;
  for (const s of steps) {
    while (at < path.length && path[at] !== s) at++;
    assert.ok(at < path.length, `${what} steps ${JSON.stringify(steps)} do not follow ${JSON.stringify(path)}`);
    at++;
  }
  assert.equal(steps.at(-1), path.at(-1), `steps ${JSON.stringify(steps)}`);
}

before(async () => {
  feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: version, apkSize: 150000 });
  adbPort = await freePort();
  svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
});

after(async () => {
  await svc?.stop();
  for (const t of tvs) await t.close().catch(() => {});
  await feed?.close();
});

test('start refuses bad addresses without making a job; jobs starts empty', async () => {
  assert.equal((await svc.api('jobs')).body, '[]\n');
  for (const body of ['{}', '', 'not json', '{"ip":"256.1.1.1"}', '{"ip":"1.2.3.4.5"}', '{"ip":"tv.local"}',
    '{"ip":" 10.0.0.1"}', '{"IP":7}']) {
    const r = await svc.api('start', body);
    assert.equal(r.status, 400, body);
    assert.equal(r.body, 'bad ip\n', body);
  }
  assert.equal((await svc.api('jobs')).body, '[]\n');
});

test('latest passes the descriptor through, keys in record order', async () => {
  const r = await svc.api('latest');
  assert.equal(r.status, 200);
  assert.equal(r.body, `{"versionCode":${version},"versionName":"2.0.0","url":"https://127.0.0.1:${FEED_PORT}${APK_PATH}?src=app","sha256":"${feed.sha256}"}\n`);
  feed.set({ version: { status: 503, body: 'down for maintenance' } });
  const bad = await svc.api('latest');
  feed.set({ version: { status: 200, body: undefined } });
  assert.equal(bad.status, 200);
  assert.deepEqual(Object.keys(bad.json), ['error']);
  assert.ok(bad.json.error.length > 0);
});

test('info-only read: connect, prompt while the TV asks, then info', async () => {
  const t = await tv({ sdk: '5', prompt: 'manual', app: { versionCode: 120, versionName: '1.2.0' } });
  const feedCalls = feed.requests.length;
  let sawPrompt = false;
  const { steps, job } = await activate(t.host, {
    info: true,
    onStep: async (j) => {
      if (j.step !== 'prompt') return;
      sawPrompt = true;
      await t.waitFor('prompt', 10000);
      t.answerPrompt(true);
    },
  });
  assert.ok(sawPrompt, `steps ${steps}`);
  assertPath(steps, INFO);
  // The record's members, then what was added after them: a read, and the service's times.
  const { read: isRead, started, ended, ...rest } = job;
  assert.deepEqual(rest, {
    ip: t.host, step: 'info', progress: 0,
    tv: { ip: t.host, model: 'AFTMM', maker: 'Amazon', name: 'Room 101 TV', sdk: 5, installed: true, versionCode: 120, versionName: '1.2.0', overlay: true,
      serial: `SIM-${t.host}` },
    done: true,
  });
  assert.deepEqual(Object.keys(job.tv).at(-1), 'serial');
  assert.deepEqual(Object.keys(job), ['ip', 'step', 'progress', 'tv', 'done', 'read', 'started', 'ended']);
  assert.equal(isRead, true);
  assert.ok(started > 0 && started <= ended && ended <= Date.now(), `${started} ${ended}`);
  assert.deepEqual(t.commands(), read(false));
  assert.equal(feed.requests.length, feedCalls, 'an information read never asks the feed');
});

test('fresh install: download, verified install, permission, start, updated', async () => {
  const v = newRelease();
  const t = await tv({ sdk: '30', app: null, installer: { afterInstall: { versionCode: v, versionName: `3.0.${v}` } } });
  const pkgBefore = feed.count(APK_PATH);
  feed.set({ package: { chunkSize: 16384, chunkDelayMs: 80 } });  // about a second: the page sees it
  const { steps, job, samples } = await activate(t.host);
  feed.set({ package: { chunkSize: 65536, chunkDelayMs: 0 } });
  assertPath(steps, FULL);
  assert.ok(steps.includes('download'), `steps ${steps}`);
  const partial = samples.filter((x) => x.step === 'download' && x.progress > 0 && x.progress < 1);
  assert.ok(partial.length > 0, 'download progress shows between 0 and 1');
  for (let i = 1; i < partial.length; i++) assert.ok(partial[i].progress >= partial[i - 1].progress);
  assert.equal(job.step, 'done');
  assert.equal(job.updated, true);
  assert.equal(job.error, undefined);
  assert.equal(job.tv.versionCode, v);
  assert.equal(job.tv.overlay, true);
  assert.equal(feed.count(APK_PATH), pkgBefore + 1);
  assert.equal(feed.requests.filter((r) => r.path === APK_PATH).at(-1).query, 'src=setup');
  const [inst] = t.installs();
  assert.equal(inst.result, 'success');
  assert.equal(inst.sha256, feed.sha256);
  assert.equal(inst.size, 150000);
  assert.deepEqual(t.commands(), [...read(false), ...afterInstall({ grant: true, start: 'am start -n app.zandolin/.TvActivity', overlay: true })]);
});

test('update of an older version; current version is left alone', async () => {
  const old = await tv({ sdk: '28', app: { versionCode: version - 1, versionName: 'old' } });
  const a = await activate(old.host);
  assertPath(a.steps, FULL);
  assert.equal(a.job.updated, true);
  assert.equal(old.installs().length, 1);
  assert.deepEqual(old.commands(), [...read(false), ...afterInstall({ grant: false, start: 'am start -n app.zandolin/.TvActivity' })]);

  const current = await tv({ sdk: '28', app: { versionCode: version, versionName: 'now' } });
  const versionCalls = feed.count(VERSION_PATH);
  const pkgCalls = feed.count(APK_PATH);
  const b = await activate(current.host);
  assertPath(b.steps, ['connect', 'prompt', 'connect', 'permission', 'open', 'done']);
  assert.equal('updated' in b.job, false);
  assert.equal(current.installs().length, 0);
  assert.equal(feed.count(VERSION_PATH), versionCalls + 1, 'the feed is asked on every full run');
  assert.equal(feed.count(APK_PATH), pkgCalls);
});

test('API level gate: 22 stops before the feed, 23 goes on', async () => {
  const t22 = await tv({ sdk: '22', app: null });
  const calls = feed.requests.length;
  const a = await activate(t22.host);
  assertPath(a.steps, ['connect', 'prompt', 'connect', 'error']);
  assert.equal(a.job.error, 'ANDROID_TOO_OLD');
  assert.equal(a.job.tv.sdk, 22);
  assert.equal(feed.requests.length, calls);
  assert.deepEqual(t22.commands(), read(false));

  const t23 = await tv({ sdk: '23', app: { versionCode: version, versionName: 'now' } });
  const b = await activate(t23.host);
  assert.equal(b.job.step, 'done');
  assert.ok(!t23.commands().includes(APPOPS_SET[0]));
});

test('permission commands by API level: sent for 0 and 29, not for 28', async () => {
  for (const [sdk, sent] of [['', true], ['29', true], ['28', false], ['abc', true]]) {
    const t = await tv({ sdk, app: { versionCode: version, versionName: 'now' }, appops: 'default' });
    const { job } = await activate(t.host);
    assert.equal(job.step, 'done', `sdk ${sdk}`);
    const cmds = t.commands();
    const at = cmds.indexOf(APPOPS_SET[0]);
    if (sent) {
      // Granted before it is written to the settings and before the app starts.
      assert.ok(at >= 0 && at < cmds.indexOf(APPOPS_SET[1]), `sdk ${sdk}: ${cmds}`);
      assert.ok(at < cmds.findIndex((c) => c.startsWith('am start')), `sdk ${sdk}: ${cmds}`);
    } else {
      assert.equal(at, -1, `sdk ${sdk}`);
      assert.ok(!cmds.includes(APPOPS_SET[1]));
    }
  }
});

test('connection failures: refused, and unauthorized after a declined prompt', async () => {
  const refused = await tv({ refuse: true });
  const a = await activate(refused.host);
  assertPath(a.steps, ['connect', 'error']);
  assert.equal(a.job.error, 'REFUSED');
  assert.equal('tv' in a.job, false);

  const declined = await tv({ prompt: 'decline', promptDelayMs: 1500 });
  const b = await activate(declined.host);
  assert.ok(b.steps.includes('prompt'), `steps ${b.steps}`);
  assertPath(b.steps, ['connect', 'prompt', 'error']);
  assert.equal(b.job.error, 'UNAUTHORIZED');
  assert.deepEqual(declined.commands(), []);
});

test('installer failures carry the installer words or the error text', async () => {
  const cases = [
    { installer: { output: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' }, error: 'INSTALL_FAILED: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]' },
    { installer: { output: 'pkg: /data/local/tmp\nSuccess\n' }, done: true },
    { installer: { output: '' }, error: 'INSTALL_FAILED: ' },
    { maxPayload: 4096, installer: { closeAfterChunks: 2, closeOutput: '' }, errorPrefix: 'INSTALL_FAILED: install stopped' },
  ];
  for (const c of cases) {
    const t = await tv({ sdk: '28', app: null, ...c });
    const { steps, job } = await activate(t.host);
    if (c.done) {
      assert.equal(job.step, 'done');
      assert.equal(job.updated, true);
      continue;
    }
    assertPath(steps, upTo('install', 'error'), JSON.stringify(c));
    if (c.error !== undefined) assert.equal(job.error, c.error);
    else assert.ok(job.error.startsWith(c.errorPrefix), job.error);
    assert.ok(!t.commands().includes(APPOPS_SET[0]) && !t.commands().some((x) => x.startsWith('am start')));
  }
});

test('download failures end the job with the download text; a feed that is down is NO_INTERNET', async () => {
  const cases = [
    [{ package: { status: 404 } }, (e) => e === 'download: HTTP 404'],
    [{ wrongDigest: true }, (e) => e === 'download: checksum mismatch'],
    [{ package: { breakAfter: 70000 } }, (e) => e.length > 0 && !e.startsWith('INSTALL'), 70000 / 150000],
  ];
  for (const [patch, ok, progress] of cases) {
    newRelease(patch);
    const t = await tv({ sdk: '30', app: null });
    const { steps, job } = await activate(t.host);
    feed.set({ package: { status: 200, breakAfter: null }, wrongDigest: false });
    assertPath(steps, upTo('download', 'error'));
    assert.ok(ok(job.error), `${JSON.stringify(patch)} gave ${job.error}`);
    // A broken transfer keeps the last fraction it reported.
    if (progress) assert.ok(job.progress > 0 && job.progress <= progress, `progress ${job.progress}`);
    assert.equal(t.installs().length, 0);
  }

  // The feed goes away altogether, while the TV's app is current, and no package is kept
  // to fall back on (tests/e2e/offline.test.mjs has the kept package).
  forgetKeptPackage(svc);
  await feed.close();
  try {
    const t = await tv({ sdk: '30', app: { versionCode: version, versionName: 'now' } });
    const { steps, job } = await activate(t.host);
    assertPath(steps, ['connect', 'prompt', 'connect', 'error']);
    assert.match(job.error, /^NO_INTERNET: ./);
    const latest = await svc.api('latest');
    assert.deepEqual(Object.keys(latest.json), ['error']);
  } finally {
    feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: version, versionName: `3.0.${version}`, apkSeed: version, apkSize: 150000 });
  }
});

test('launcher fallbacks down to monkey', async () => {
  const LEANBACK = 'android.intent.category.LEANBACK_LAUNCHER';
  const LAUNCHER = 'android.intent.category.LAUNCHER';
  const cases = [
    { name: 'no leanback entry', opts: { launchers: { [LEANBACK]: null, [LAUNCHER]: 'app.zandolin/.MainActivity' } },
      want: [RESOLVE_TV, RESOLVE_MAIN, 'am start -n app.zandolin/.MainActivity'] },
    { name: 'leanback start fails', opts: { amStart: { 'app.zandolin/.TvActivity': 'Error: Activity class does not exist.\n' } },
      want: [RESOLVE_TV, 'am start -n app.zandolin/.TvActivity', RESOLVE_MAIN, 'am start -n app.zandolin/.MainActivity'] },
    { name: 'no launcher at all', opts: { launchers: { [LEANBACK]: null, [LAUNCHER]: null } },
      want: [RESOLVE_TV, RESOLVE_MAIN, MONKEY] },
    { name: 'both starts fail', opts: { amStart: 'Error: nope\n' },
      want: [RESOLVE_TV, 'am start -n app.zandolin/.TvActivity', RESOLVE_MAIN, 'am start -n app.zandolin/.MainActivity', MONKEY] },
    { name: 'resolver line with shell syntax is never run', opts: { resolveOutput: { [LEANBACK]: 'app.zandolin/.TvActivity;reboot\n', [LAUNCHER]: 'priority=0\napp.zandolin/.MainActivity $(reboot)\n' } },
      want: [RESOLVE_TV, RESOLVE_MAIN, MONKEY] },
    { name: 'last line of a longer answer', opts: { resolveOutput: { [LEANBACK]: 'priority=0 preferredOrder=0\napp.zandolin/.TvActivity\n' } },
      want: [RESOLVE_TV, 'am start -n app.zandolin/.TvActivity'] },
  ];
  for (const c of cases) {
    const t = await tv({ sdk: '28', app: { versionCode: version, versionName: 'now' }, ...c.opts });
    const { job } = await activate(t.host);
    assert.equal(job.step, 'done', c.name);
    const cmds = t.commands();
    const from = cmds.indexOf(RESOLVE_TV);
    // The second read-out goes out beside the first look-up; the start goes on after it.
    assert.deepEqual(cmds.slice(from), afterInstall({ grant: false, start: c.want[1], rest: c.want.slice(2) }), c.name);
  }
});

test('two quick starts for one TV run one activation; an ended job starts again', async () => {
  const t = await tv({ sdk: '28', app: { versionCode: version, versionName: 'now' }, promptDelayMs: 800 });
  const replies = await Promise.all([1, 2, 3].map(() => svc.api('start', { ip: t.host })));
  for (const r of replies) assert.deepEqual(r.json, { ok: true });
  await svc.api('start', { ip: t.host, info: true });
  await waitFor(async () => (await jobOf(t.host))?.done, { timeoutMs: 60000, what: 'job end' });
  assert.equal(t.transcript.filter((e) => e.type === 'connect').length, 1);
  assert.equal((await jobOf(t.host)).step, 'done');
  const again = await activate(t.host, { info: true });
  assert.equal(again.job.step, 'info');
  assert.equal('updated' in again.job, false, 'a new run clears the old job');
  assert.equal(t.transcript.filter((e) => e.type === 'connect').length, 2);
});

test('ten TVs at once share one download and all finish', async () => {
  newRelease({ apkSize: 1500000, package: { chunkDelayMs: 5 } });
  const pkgBefore = feed.count(APK_PATH);
  const group = [];
  for (let i = 0; i < 10; i++) group.push(await tv({ sdk: i % 2 ? '30' : '28', app: i % 3 ? null : { versionCode: 1, versionName: 'ancient' } }));
  const starts = await Promise.all(group.map((t) => svc.api('start', { ip: t.host })));
  for (const r of starts) assert.equal(r.status, 200);
  const jobs = await waitFor(async () => {
    const all = (await svc.api('jobs')).json.filter((j) => group.some((t) => t.host === j.ip));
    return all.length === 10 && all.every((j) => j.done) ? all : null;
  }, { timeoutMs: 180000, intervalMs: 250, what: 'ten jobs to end' });
  feed.set({ package: { chunkDelayMs: 0 } });
  for (const j of jobs) {
    assert.equal(j.step, 'done', `${j.ip}: ${j.error}`);
    assert.equal(j.updated, true);
  }
  assert.equal(feed.count(APK_PATH) - pkgBefore, 1);
  for (const t of group) {
    const [inst] = t.installs();
    assert.equal(inst.sha256, feed.sha256, t.host);
    assert.equal(inst.received, 1500000, t.host);
  }
});
