// The demo (`./scripts/run.sh --demo` builds the tool and runs scripts/demo.mjs), started as a
// person would start it but with the test build and its feed settings: it opens the browser on
// the forwarded page; there, in headless chromium, a search lists the dozen simulated TVs with
// the states the README promises, Activate all takes each to its end, and Ctrl-C leaves no
// namespace and no process behind. The page during that activation is the README's picture,
// docs/page-activation.png, made afresh by every run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { netnsUnavailable, readLine } from './lib/netns.mjs';
import { BIN, freePort, stubBrowser, tempDir, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, readRows, pageTexts } from './lib/browser.mjs';

const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);
const DEMO = path.join(ROOT, 'scripts/demo.mjs');
const SHOT = path.join(ROOT, 'docs/page-activation.png');
const FEED_PORT = process.env.ZANDOLIN_TEST_FEED_PORT || '47643';
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';

const ip = (n) => `10.77.90.${n}`;
const ALL = Array.from({ length: 12 }, (_, k) => ip(11 + k));
const APPROVES = ip(19);   // asks, and its user allows after a few seconds
const DECLINES = ip(20);
const ADB_OFF = ip(21);
const ANDROID5 = ip(22);

const CUR = ['ok:Zandolin 3.0.0', 'ok:opens on power-on'];
const old = (v) => [`ok:Zandolin ${v}`, 'warn:update available', "warn:won't open on power-on"];
const NONE = ['free:Zandolin not installed'];
// The pills of each TV once the search has read it.
const READ = {
  [ip(11)]: CUR, [ip(12)]: CUR, [ip(13)]: ['ok:Zandolin 3.0.0', "warn:won't open on power-on"],
  // Room 105 is on Android 9, where the app may open on power-on without a permission.
  [ip(14)]: old('1.0.0'), [ip(15)]: ['ok:Zandolin 2.0.0', 'warn:update available', 'ok:opens on power-on'], [ip(16)]: old('2.5.1'),
  [ip(17)]: NONE, [ip(18)]: NONE, [APPROVES]: old('1.0.0'),
  [DECLINES]: old('2.0.0'),
  [ADB_OFF]: [...old('2.0.0'), 'bad:ADB debugging off'], [ANDROID5]: NONE,
};

const skip = netnsUnavailable();
let dir;
let urls;
let demo;
let demoExit;
let url;
let browser;
let page;
let en;

before(async () => {
  if (skip) return;
  dir = tempDir('zsdemo-test-');
  urls = stubBrowser(dir);          // the browser the demo opens on this computer
  const port = await freePort();
  demo = spawn(process.execPath, [DEMO], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, ZANDOLIN_DEMO_BIN: BIN, ZANDOLIN_DEMO_PORT: String(port),
      ZANDOLIN_DEMO_FEED_PORT: FEED_PORT, ZANDOLIN_DEMO_FEED_CA_DIR: CA_DIR },
  });
  demoExit = new Promise((resolve) => demo.on('exit', (code, sig) => resolve(sig ?? code)));
  const line = await readLine(demo, 120000);
  assert.equal(line, `Page: http://127.0.0.1:${port}/`);
  url = line.slice('Page: '.length);
  browser = await launch();
}, { timeout: 180000 });

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  if (demo && demo.exitCode === null && demo.signalCode === null) {
    demo.kill('SIGINT');
    const t = setTimeout(() => demo.kill('SIGKILL'), 30000);
    await demoExit;
    clearTimeout(t);
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const row = async (addr) => (await readRows(page)).find((r) => r.ip === addr);
const rowIs = (addr, pred, what, timeoutMs = 60000) =>
  waitFor(async () => { const r = await row(addr); return r && pred(r) ? r : null; }, { timeoutMs, intervalMs: 150, what: `${addr}: ${what}` });
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// The service's own view of the jobs, as the page polls it.
const jobs = async () => (await fetch(`${url}api/jobs`, {
  method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Setup': '1' }, body: '{}',
})).json();

// Every process below pid (the namespace's programs are the demo's own children).
function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (p) => { for (const [c, pp] of parent) if (pp === p) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}
const alive = (pid) => {
  try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
};
const ours = () => execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' }).split('\n').filter((l) => l.startsWith(`zsdemo-${demo.pid}-`));

test('the demo: a dozen simulated TVs found, activated, and all gone after Ctrl-C', { skip: skip || false, timeout: 420000 }, async (t) => {
  await t.test('it opens the browser on the forwarded page', async () => {
    await waitFor(() => urls().includes(url), { timeoutMs: 20000, what: 'the browser opened' });
    assert.equal(ours().length, 1, 'one namespace while it runs');
  });

  await t.test('a search lists the twelve TVs, and each shows the state it was made for', async () => {
    ({ page } = await openPage(browser, url, { hello: PASS, latest: PASS, jobs: PASS, scan: PASS, probe: PASS, start: PASS }));
    en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    assert.equal(await page.textContent('#latest'), en.latest.replace('{v}', '3.0.0'));
    // Notes each address that ever shows the prompt box, whatever the page redraws.
    await page.evaluate(() => {
      window.__prompted = new Set();
      const note = () => document.querySelectorAll('#tvs li.tv').forEach((li) => {
        if (li.querySelector('.status .prompt')) window.__prompted.add(li.dataset.ip);
      });
      new MutationObserver(note).observe(document.getElementById('tvs'), { childList: true, subtree: true, characterData: true });
    });
    await page.click('#scan');
    await page.waitForFunction(() => !document.getElementById('scan').disabled, null, { timeout: 90000 });
    assert.deepEqual((await readRows(page)).map((r) => r.ip), ALL);

    // The page's automatic reads: every TV with ADB on was read, but the one whose user declined.
    const read = await waitFor(async () => {
      const j = await jobs();
      return j.length === 11 && j.every((x) => x.done) ? j : null;
    }, { timeoutMs: 90000, intervalMs: 250, what: 'eleven reads done' });
    assert.deepEqual(read.map((j) => [j.ip, j.step, j.error ?? '']).sort(),
      ALL.filter((a) => a !== ADB_OFF).map((a) => (a === DECLINES ? [a, 'error', 'UNAUTHORIZED'] : [a, 'info', ''])));
    for (const a of ALL) await rowIs(a, (r) => same(r.pills, READ[a]), `pills ${READ[a].join(', ')}`);
    const declined = await rowIs(DECLINES, (r) => r.statusPill === 'bad', 'declined', 60000);
    assert.equal(declined.status, `✕ ${en.e_UNAUTHORIZED}`);
    await waitFor(() => page.evaluate((a) => window.__prompted.has(a), APPROVES), { timeoutMs: 60000, what: 'the approval asked' });
    const approved = await rowIs(APPROVES, (r) => r.status === '' && !r.button.disabled, 'allowed and read', 60000);
    assert.equal(approved.title, 'Room 109 TV');
    // The others trust this computer already: none of them asks.
    const prompted = await page.evaluate(() => [...window.__prompted]);
    assert.deepEqual(prompted.filter((a) => a !== APPROVES && a !== DECLINES), []);
    const off = await row(ADB_OFF);
    assert.equal(off.status, en.s_noAdb);
    assert.equal(off.button.disabled, true);
    const lobby = await row(ANDROID5);
    assert.equal(lobby.title, 'Lobby TV');
    assert.match(lobby.meta, /Android API 22$/);
  });

  await t.test('Activate all takes each TV to its end (the picture is taken on the way)', async () => {
    await page.click('#all');
    await rowIs(ip(17), (r) => r.progress !== null, 'a progress bar', 90000);
    fs.mkdirSync(path.dirname(SHOT), { recursive: true });
    await page.screenshot({ path: SHOT, fullPage: true });
    assert.ok(fs.statSync(SHOT).size > 10000);

    const ends = {
      [ip(11)]: `✓ ${en.s_done}`, [ip(12)]: `✓ ${en.s_done}`, [ip(13)]: `✓ ${en.s_done}`,
      [DECLINES]: `✕ ${en.e_UNAUTHORIZED}`, [ANDROID5]: `✕ ${en.e_ANDROID_TOO_OLD}`,
    };
    for (const a of [ip(14), ip(15), ip(16), ip(17), ip(18), APPROVES]) ends[a] = `✓ ${en.s_doneUpd.replace('{v}', '3.0.0')}`;
    for (const [a, end] of Object.entries(ends)) await rowIs(a, (r) => r.status === end, end, 180000);
    for (const a of ALL.filter((x) => x !== ADB_OFF && x !== DECLINES && x !== ANDROID5)) {
      assert.deepEqual((await row(a)).pills, CUR, a);
    }
    // ADB debugging off: never started.
    assert.equal((await row(ADB_OFF)).status, en.s_noAdb);
  });

  await t.test('Ctrl-C ends the demo, its namespace and every process it started', async () => {
    const kids = descendants(demo.pid);
    assert.ok(kids.length >= 4, `the simulator, the tool and their relays run: ${kids}`);
    await page.close();
    page = undefined;
    demo.kill('SIGINT');
    let timer;
    const code = await Promise.race([demoExit, new Promise((r) => { timer = setTimeout(() => r('still running'), 60000); })]);
    clearTimeout(timer);
    assert.equal(code, 0);
    assert.deepEqual(ours(), []);
    assert.deepEqual(kids.filter(alive), []);
    const port = Number(new URL(url).port);
    const refused = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(false); });
      s.on('error', () => resolve(true));
    });
    assert.equal(refused, true, 'the page is gone');
  });
});
