// Walking the floors with 60 TVs that all wait for someone to allow this computer, in headless
// chromium, against the real binary and simulated TVs inside a private network namespace: the
// walk switch makes the search's reads keep asking, the list of waiting TVs follows the rooms,
// each TV allowed at the set is set up without another click, a reload shows the service's
// seconds left, and Stop on one row ends only that TV. No TV ever has two connections open.
//
// With ZANDOLIN_SCREENS_DIR set, the screenshots are written there as well (docs/screens).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startHotel, netnsUnavailable } from './lib/netns.mjs';
import { waitFor } from './lib/harness.mjs';
import { launch, openPage, screens } from './lib/browser.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const NET = '10.77.64';
const CURRENT = { versionCode: 300, versionName: '3.0.0' };
// Three floors of rooms, given out of order, and ten TVs whose app does not answer (no room).
const ROOMS = [];
for (const floor of [1, 2, 3]) for (let n = 1; n <= (floor === 3 ? 10 : 20); n++) ROOMS.push(String(floor * 100 + n));
ROOMS.push('9', '10');
const collator = new Intl.Collator('en', { numeric: true });

// A fixed shuffle, so a failure can be replayed.
function shuffled(list, seed) {
  const out = [...list];
  let s = seed;
  const next = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  for (let i = out.length - 1; i > 0; i--) { const j = Math.floor(next() * (i + 1)); [out[i], out[j]] = [out[j], out[i]]; }
  return out;
}
const rooms = shuffled(ROOMS, 7);
const TVS = [];
for (let k = 0; k < 60; k++) {
  const host = `${NET}.${11 + k}`;
  const room = k < 50 ? rooms[k] : '';
  const info = room
    ? { info: { body: { app: 'zandolin', mode: 'hotel', hotel: 'Hotel Aurora', room, versionName: '1.0.0', versionCode: 100,
      openOnBoot: true, overlay: true, name: `Room ${room} TV`, maker: 'Amazon', model: 'AFTMM', sdk: 28 } } }
    : { info: { mode: 'closed' } };
  TVS.push({ host, room, prompt: 'manual', app: room ? { versionCode: 100, versionName: '1.0.0' } : null, sdk: '28',
    deviceName: room ? `Room ${room} TV` : `TV ${k}`, installer: { afterInstall: CURRENT }, ...info });
}
// Waiting-list order: rooms as numbers, then the TVs without a room by address.
const byRoom = (list) => [...list].sort((a, b) => (a.room === '') - (b.room === '') || collator.compare(a.room, b.room)
  || Number(a.host.split('.')[3]) - Number(b.host.split('.')[3]));

const skip = netnsUnavailable() ?? false;
let ns;
let sim;
let svc;
let browser;
let page;
let calls;
let errors;

before(async () => {
  if (skip) return;
  ({ ns, sim, svc } = await startHotel({ prefix: 'zswalk', net: NET, hosts: TVS.map((x) => x.host), sim: {
    tvs: TVS.map(({ room, ...cfg }) => cfg),
    feed: { port: FEED_PORT, caDir: CA_DIR, ...CURRENT, apkSize: 60000 },
  },
  // A short pause between dials; a bound well past the test's length.
  env: { ZANDOLIN_SETUP_KEEP_ASKING_MS: '500,600000' } }));
  browser = await launch();
  // The page talks to the service directly (the browser's own limit of connections holds); the
  // test notes what it asked for.
  ({ page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`));
  calls = [];
  page.on('request', (r) => {
    const m = /\/api\/([^/?#]+)$/.exec(new URL(r.url()).pathname);
    if (m) calls.push({ name: m[1], body: JSON.parse(r.postData() || 'null') });
  });
  page.setDefaultTimeout(60000);
}, { timeout: 120000 });

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await ns?.destroy();
});

const jobs = async () => Object.fromEntries((await svc.api('jobs')).json.map((j) => [j.ip, j]));
const waitingShown = () => page.evaluate(() => [...document.querySelectorAll('#waitList > li')].map((li) => li.dataset.ip));
const promptCount = () => page.evaluate(() => Number(document.querySelector('#counts .count[data-state="prompt"] .n').textContent));
const allow = (tv) => sim.control('POST', `/tv/${tv.host}/prompt`, { accept: true });
const listedAre = (n) => page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, n);

// The waiting list shows exactly these TVs, in room order.
async function waitingAre(list, what) {
  const want = byRoom(list).map((x) => x.host);
  await waitFor(async () => JSON.stringify(await waitingShown()) === JSON.stringify(want) || null,
    { timeoutMs: 60000, intervalMs: 200, what: `waiting list ${what}` })
    .catch(async (e) => { throw new Error(`${e.message}; shown ${JSON.stringify(await waitingShown())}`); });
}


test('a walk of 60 TVs: the approvals follow the technician, each allowed TV is set up, a reload keeps the clock, Stop ends one', { skip, timeout: 400000 }, async () => {
  // Walk mode on, then the search: every read keeps asking.
  await page.check('#keepAsk');
  await page.click('#scan');
  await listedAre(60);
  await waitFor(() => calls.filter((c) => c.name === 'start').length === 60, { timeoutMs: 60000, what: '60 reads' });
  const reads = calls.filter((c) => c.name === 'start').map((c) => c.body);
  assert.ok(reads.every((b) => b.info === true && b.keepAsking === true), JSON.stringify(reads.slice(0, 3)));
  await waitFor(async () => (await promptCount()) === 60 || null, { timeoutMs: 60000, what: '60 TVs asking' })
    .catch(async (e) => {
      throw new Error(`${e.message}; jobs ${JSON.stringify(Object.values(await jobs()).map((j) => [j.ip, j.step, j.code]))}`);
    });

  // The count opens the list of waiting TVs, in room order; on paper, one page holds them.
  await page.click('#counts .count[data-state="prompt"]');
  await page.waitForSelector('#waiting:not([hidden])');
  await waitingAre(TVS, 'at the start');
  // The printable width of A4 with the browser's usual margins, at 96 px per inch.
  await page.setViewportSize({ width: 718, height: 1046 });
  await page.emulateMedia({ media: 'print' });
  await page.evaluate(() => { window.zandolinTest.printWaiting(); window.dispatchEvent(new Event('beforeprint')); });
  const printed = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('#report tbody tr')].map((tr) => tr.querySelector('.ip').textContent),
    height: document.getElementById('report').getBoundingClientRect().height,
  }));
  await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
  await page.emulateMedia({ media: 'screen' });
  await page.setViewportSize({ width: 1366, height: 900 });
  assert.deepEqual(printed.rows, byRoom(TVS).map((x) => x.host));
  assert.ok(printed.height < 1046, `the printed list is ${printed.height}px tall, more than one A4 page`);

  // While they wait, each TV has had one connection open at a time (the search's look at its
  // port included) and shows one dialog.
  for (const tv of TVS) {
    const snap = await sim.control('GET', `/tv/${tv.host}`);
    assert.deepEqual([snap.connections, snap.mostOpen, snap.dialogs], [1, 1, 1], tv.host);
  }

  // Walking the floors: the TVs are allowed in an order of the technician's own.
  const order = shuffled(TVS, 11);
  const stopped = order[order.length - 1];
  const walked = order.slice(0, -1);
  let left = [...TVS];
  const allowSome = async (some, what) => {
    for (const tv of some) await allow(tv);
    left = left.filter((x) => !some.includes(x));
    await waitingAre(left, what);
  };
  await allowSome(walked.slice(0, 14), 'after 14 allowed');
  // The 15th, a TV with a room, allowed on its own: the page says which.
  const k = walked.findIndex((x, i) => i >= 14 && x.room);
  [walked[14], walked[k]] = [walked[k], walked[14]];
  await allowSome([walked[14]], 'after one more');
  await page.waitForFunction((r) => document.getElementById('walkmsg').textContent === `Room ${r} approved`, walked[14].room);
  await allowSome(walked.slice(15, 30), 'after 30 allowed');
  await screens(page, 'walk-waiting', 'h-tvs');

  // A reload in the middle: a search lists the TVs again (none is read again), and a waiting
  // TV's row shows the service's time left, not a clock started by the page.
  await page.reload();
  await page.click('#scan');
  await listedAre(60);
  const probe = left.find((x) => x.room);
  await page.waitForFunction((ip) => /left/.test(document.querySelector(`#tvs li[data-ip="${ip}"] .hint`)?.textContent || ''), probe.host);
  const hint = await page.textContent(`#tvs li[data-ip="${probe.host}"] .hint`);
  const service = (await jobs())[probe.host];
  const m = /Asking at the TV: (\d+):(\d\d) left; dialogs shown: 1\./.exec(hint);
  assert.ok(m, hint);
  const shownMs = (Number(m[1]) * 60 + Number(m[2])) * 1000;
  assert.ok(Math.abs(shownMs - service.promptLeftMs) < 5000, `page ${hint}, service ${service.promptLeftMs} ms`);
  assert.ok(service.waitedMs > 0 && service.asked === 1, JSON.stringify(service));
  await page.click('#counts .count[data-state="prompt"]');
  await waitingAre(left, 'after the reload');

  // Stop on one row ends that TV only.
  await page.click(`#tvs li[data-ip="${stopped.host}"] button.stop`);
  await waitFor(async () => (await jobs())[stopped.host].code === 'STOPPED' || null, { what: 'the stopped TV' });
  left = left.filter((x) => x !== stopped);
  await waitingAre(left, 'after the stop');
  assert.equal(Object.values(await jobs()).filter((j) => j.step === 'prompt').length, left.length);

  await allowSome(walked.slice(30, 45), 'after 45 allowed');
  await allowSome(walked.slice(45), 'all allowed');
  await page.waitForSelector('#waitNone:not([hidden])');

  // Every allowed TV ends set up, with no click but the walk switch, the search and Stop.
  await waitFor(async () => {
    const all = await jobs();
    return walked.every((x) => all[x.host].step === 'done' && all[x.host].done === true) || null;
  }, { timeoutMs: 180000, intervalMs: 500, what: '59 TVs set up' });
  const full = calls.filter((c) => c.name === 'start' && !c.body.info);
  assert.deepEqual(full.map((c) => c.body.ip).sort(), walked.map((x) => x.host).sort());
  assert.ok(full.every((c) => c.body.keepAsking === true));
  await page.waitForFunction(() => Number(document.querySelector('#counts .count[data-state="ready"] .n').textContent) === 59);
  // The whole list again (the count of waiting TVs filtered it).
  await page.click('#counts .count[data-state="all"]');
  const states = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#tvs > li.tv')].map((li) => [li.dataset.ip, li.dataset.state])));
  assert.equal(states[stopped.host], 'failed');
  assert.match(await page.textContent(`#tvs li[data-ip="${stopped.host}"] .status`), /Stopped on this computer/);

  // One dialog each over the whole walk: the setup that follows an allowed read is let in.
  for (const tv of TVS) {
    const snap = await sim.control('GET', `/tv/${tv.host}`);
    assert.equal(snap.dialogs, 1, `${tv.host} showed ${snap.dialogs} dialogs`);
  }
  assert.deepEqual(errors, []);
});
