// The package kept for a TV network without internet, end to end: "Prepare for offline use"
// on the page fetches and keeps it in the program's folder; with the feed gone, the TVs
// that need the app get the kept package (the very bytes), the job, the page and the report
// say so, and "/api/latest" names it; a kept package changed by one byte is never installed,
// it is deleted, and the TV fails NO_INTERNET as it would without one.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT and trusts the
// CA kept in ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh sets both for build/ci).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startService, waitFor, freePort, programDir } from './lib/harness.mjs';
import { launch, openPage, PASS, pageCsv } from './lib/browser.mjs';
import { startTV, startFeed } from '../sim/index.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const APK_PATH = '/download/zandolin-tv.apk';

let feed;
let svc;
let adbPort;
let browser;
let hostNo = 120;
let kept;  // the package as the feed served it
const tvs = [];

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const packageFile = () => path.join(programDir(svc), 'package.apk');
const descriptorFile = () => path.join(programDir(svc), 'package.json');

async function tv(app) {
  const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, sdk: '30', app });
  tvs.push(t);
  return t;
}

async function activate(ip) {
  const r = await svc.api('start', { ip });
  assert.equal(r.status, 200);
  return waitFor(async () => {
    const j = (await svc.api('jobs')).json.find((x) => x.ip === ip);
    return j?.done ? j : null;
  }, { timeoutMs: 120000, intervalMs: 100, what: `job of ${ip} to end` });
}

before(async () => {
  feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, versionCode: 241, versionName: '2.4.1', apkSize: 300000, apkSeed: 41 });
  kept = Buffer.from(feed.apk);
  adbPort = await freePort();
  svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
  for (const t of tvs) await t.close().catch(() => {});
  await feed?.close();
});

test('"Prepare for offline use" on the page fetches the package and keeps it beside the key, owner-only', async () => {
  assert.equal(fs.existsSync(packageFile()), false, 'nothing kept before');
  const { page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, { hello: PASS, jobs: PASS, latest: PASS, prepare: PASS });
  try {
    await page.evaluate(() => window.zandolinTest.ready);
    await page.click('#prepare');
    await page.waitForFunction(() => /Ready for offline use|Not ready/.test(document.getElementById('offlinemsg').textContent));
    assert.equal(await page.textContent('#offlinemsg'), 'Ready for offline use: 2.4.1');
    assert.equal(await page.isDisabled('#prepare'), false);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  assert.ok(feed.count(APK_PATH) >= 1, 'the package was fetched');
  assert.ok(fs.readFileSync(packageFile()).equals(kept), 'the kept file is the package the feed served');
  const desc = JSON.parse(fs.readFileSync(descriptorFile(), 'utf8'));
  assert.equal(desc.versionCode, 241);
  assert.equal(desc.versionName, '2.4.1');
  assert.equal(desc.sha256, sha256(kept));
  assert.equal(desc.size, kept.length);
  assert.ok(Math.abs(desc.fetched - Date.now()) < 120000, `fetched ${desc.fetched}`);
  for (const f of [packageFile(), descriptorFile()]) assert.equal(fs.statSync(f).mode & 0o777, 0o600, f);
  assert.deepEqual(fs.readdirSync(programDir(svc)).filter((n) => n.startsWith('package')).sort(), ['package.apk', 'package.json']);

  // The call's own answer: what is kept, in the order the page reads it.
  const r = await svc.api('prepare');
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json), ['versionName', 'versionCode', 'fetched']);
  assert.equal(r.json.versionName, '2.4.1');
  // The same guards as every call: no X-Setup header, no call.
  const bare = await svc.request({ path: '/api/prepare', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(bare.status, 403);
});

test('the feed down: TVs that need the app get the kept package, and the job, page and report say offline', async () => {
  await feed.close();
  feed = null;
  const latest = await svc.api('latest');
  assert.deepEqual(Object.keys(latest.json), ['error', 'stored'], latest.body);
  assert.ok(latest.json.error.length > 0);
  assert.deepEqual(Object.keys(latest.json.stored), ['versionName', 'versionCode', 'fetched']);
  assert.equal(latest.json.stored.versionName, '2.4.1');
  assert.equal(latest.json.stored.versionCode, 241);

  const cases = [
    { name: 'app missing', app: null, installs: true },
    { name: 'app older', app: { versionCode: 240, versionName: '2.4.0' }, installs: true },
    { name: 'app current', app: { versionCode: 241, versionName: '2.4.1' }, installs: false },
  ];
  const seen = [];
  for (const c of cases) {
    const t = await tv(c.app);
    const job = await activate(t.host);
    assert.equal(job.step, 'done', `${c.name}: ${JSON.stringify(job)}`);
    assert.equal(job.updated === true, c.installs, c.name);
    assert.deepEqual(job.offline, latest.json.stored, c.name);
    assert.equal(Object.keys(job).at(-1), 'offline', `${c.name}: after every other member`);
    const installs = t.installs();
    assert.equal(installs.length, c.installs ? 1 : 0, c.name);
    if (c.installs) {
      assert.equal(installs[0].size, kept.length, c.name);
      assert.equal(installs[0].sha256, sha256(kept), `${c.name}: the TV received the kept bytes`);
    }
    seen.push({ ...c, ip: t.host });
  }
  assert.ok(fs.readFileSync(packageFile()).equals(kept), 'the package stays kept after use');
  // The site log says which activations ran offline and what they installed.
  const logged = await waitFor(async () => {
    const sites = (await svc.api('sites')).json;
    if (!sites.sites.length) return null;
    const site = (await svc.api('site', { id: sites.sites[0].id })).json;
    const mine = seen.map((s) => site.tvs.find((x) => x.ip === s.ip));
    return mine.every((x) => x && x.last && x.last.outcome === 'done') ? mine : null;
  }, { what: 'the offline activations in the site log' });
  for (const [i, s] of seen.entries()) {
    assert.deepEqual([logged[i].last.offline, logged[i].last.package], [true, s.installs ? '2.4.1' : ''], s.name);
  }

  // The page: the banner names the kept package, rows are held against it, and each row
  // and report line says the activation ran offline.
  const { page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, { hello: PASS, jobs: PASS, latest: PASS });
  try {
    await page.waitForFunction(() => !document.getElementById('feedmsg').hidden);
    const banner = await page.textContent('#feedmsg');
    assert.match(banner, /get the one kept on this computer instead: 2\.4\.1, fetched \d{1,2} [A-Z][a-z]{2,3}/, banner);
    await page.waitForSelector('#restoreBtn:visible');
    await page.click('#restoreBtn');
    await page.waitForFunction((n) => document.querySelectorAll('#tvs > li.tv').length === n, seen.length);
    const hints = await page.$$eval('#tvs > li.tv', (lis) => lis.map((li) => [li.dataset.ip, li.dataset.state, li.querySelector('.hint').textContent]));
    for (const s of seen) {
      const [, state, hint] = hints.find((h) => h[0] === s.ip);
      assert.equal(state, 'ready', s.name);
      assert.match(hint, /^offline: 2\.4\.1 from \d{1,2} [A-Z][a-z]{2,3}$/, `${s.name}: ${hint}`);
    }
    const csv = await pageCsv(page);
    for (const s of seen) {
      const line = csv.split('\r\n').find((l) => l.startsWith(`"${s.ip}"`));
      assert.match(line, /"Ready \(offline: 2\.4\.1 from \d{1,2} [A-Z][a-z]{2,3}\)"/, `${s.name}: ${line}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a kept package changed by one byte is not installed, is deleted, and the TV fails NO_INTERNET', async () => {
  assert.equal(feed, null, 'the feed is still down');
  const bad = Buffer.from(fs.readFileSync(packageFile()));
  bad[bad.length >> 1] ^= 0x01;
  fs.writeFileSync(packageFile(), bad);
  const t = await tv(null);
  const job = await activate(t.host);
  assert.equal(job.step, 'error', JSON.stringify(job));
  assert.equal(job.code, 'NO_INTERNET');
  assert.ok(job.detail.length > 0 && !/kept package/.test(job.detail), `the feed's own error: ${job.detail}`);
  assert.equal(job.offline, undefined);
  assert.equal(t.installs().length, 0, 'the TV received nothing');
  assert.equal(fs.existsSync(packageFile()), false, 'the damaged package is deleted');
  assert.equal(fs.existsSync(descriptorFile()), false, 'with its descriptor');
  const latest = await svc.api('latest');
  assert.deepEqual(Object.keys(latest.json), ['error'], 'nothing kept any more');
  // A current TV now fails as it did before anything was kept.
  const current = await tv({ versionCode: 241, versionName: '2.4.1' });
  const again = await activate(current.host);
  assert.equal(again.code, 'NO_INTERNET');
});

test('the feed down: a kept package is what the page holds TVs against; without one they are "not checked"', async () => {
  const tvRec = (ip, versionCode) => ({ ip, name: `TV ${ip}`, maker: 'Amazon', model: 'AFTKA', sdk: 30, installed: true,
    versionCode, versionName: `2.4.${versionCode - 200}`, overlay: true });
  const read = (ip, versionCode) => ({ ip, step: 'info', progress: 0, done: true, read: true, tv: tvRec(ip, versionCode) });
  const jobs = [read('10.9.0.1', 240), read('10.9.0.2', 241)];
  const stored = { versionName: '2.4.1', versionCode: 241, fetched: Date.UTC(2026, 11, 14, 12) };
  const cases = [
    { name: 'a package kept', latest: { error: 'feed: could not resolve host', stored },
      states: ['update', 'ready'], banner: /2\.4\.1, fetched 14 Dec/ },
    { name: 'nothing kept', latest: { error: 'feed: could not resolve host' },
      states: ['unchecked', 'unchecked'], banner: /so activations will fail/ },
  ];
  for (const c of cases) {
    const { page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, { hello: PASS, jobs, latest: c.latest });
    try {
      await page.waitForFunction(() => !document.getElementById('feedmsg').hidden);
      assert.match(await page.textContent('#feedmsg'), c.banner, c.name);
      await page.waitForSelector('#restoreBtn:visible');
      await page.click('#restoreBtn');
      await page.waitForFunction(() => document.querySelectorAll('#tvs > li.tv').length === 2);
      const states = await page.$$eval('#tvs > li.tv', (lis) => lis.map((li) => li.dataset.state));
      assert.deepEqual(states, c.states, c.name);
      const pills = await page.$$eval('#tvs > li.tv', (lis) => lis.map((li) => li.querySelector('.pills').textContent));
      assert.equal(pills[0].includes('update available'), c.states[0] === 'update', `${c.name}: ${pills[0]}`);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
});
