// "Walk the floors" on the page against made-up API answers: which TVs it starts (and that
// they keep asking), the list of waiting TVs with the service's clocks, its Stop, and the
// word that a TV was allowed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startService, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, failure, pageTexts } from './lib/browser.mjs';
import { hotelInfo, tvRec } from './lib/fleet.mjs';

let svc;
let browser;
before(async () => {
  svc = await startService();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

const LATEST = { versionCode: 300, versionName: '3.0.0', url: 'https://feed.example/z.apk', sha256: 'ab'.repeat(32) };
const ip = (n) => `10.9.40.${n}`;
const old = { versionName: '2.0.0', versionCode: 200 };
// Each TV as the search reports it and the job the service holds for it, and whether a walk
// starts it.
const FLEET = [
  { n: 1, found: { adb: true, info: hotelInfo('204', old) }, job: { step: 'info', progress: 0, done: true, read: true, tv: tvRec(ip(1), old) }, walks: true },
  { n: 2, found: { adb: true, info: hotelInfo('12') }, job: { step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED') }, walks: true },
  { n: 3, found: { adb: true }, walks: true },
  { n: 4, found: { adb: true, info: hotelInfo('9') }, job: { step: 'done', progress: 0, done: true, updated: true, tv: tvRec(ip(4)) }, walks: false },
  { n: 5, found: { adb: false, info: hotelInfo('101') }, walks: false },
  { n: 6, found: { adb: true, info: hotelInfo('300') }, job: { step: 'install', progress: 0.5, done: false, tv: tvRec(ip(6), old) }, walks: false },
  { n: 7, found: { adb: false }, walks: false },
  // Asking in the search's read, which gives up after 90 s: the walk stops it and asks again.
  { n: 8, found: { adb: true, info: hotelInfo('15') }, job: { step: 'prompt', progress: 0, done: false, read: true, promptLeftMs: 60000, asked: 1, waitedMs: 30000 }, walks: true },
];

test('walking the floors starts the TVs that need setup or are unknown, keeping them asking; the waiting list, its Stop and the word on approval', async () => {
  const jobs = new Map();
  for (const f of FLEET) if (f.job) jobs.set(ip(f.n), { ip: ip(f.n), ...f.job });
  const { page, errors, calls } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, {
    hello: PASS, latest: LATEST, jobs: () => [...jobs.values()], sites: { sites: [] },
    scan: { nets: 1, tvs: FLEET.map((f) => ({ ip: ip(f.n), ...f.found })) },
    start: { ok: true }, stop: { stopped: true },
  });
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 8);
    // The TV nothing is known of is read once, as always: the walk switch is off.
    const starts = () => calls.filter((c) => c.name === 'start').map((c) => c.body);
    await waitFor(() => starts().length === 1, { what: 'the read of the unknown TV' });
    assert.deepEqual(starts(), [{ ip: ip(3), info: true }]);
    await page.waitForFunction(() => !document.getElementById('walk').hidden);
    const walkers = FLEET.filter((f) => f.walks).map((f) => ip(f.n));
    assert.equal(await page.textContent('#walk'), en.walkN.replace('{n}', String(walkers.length)));

    // The question names how many; only the confirmed walk starts them, each keeping asking.
    // The TV asking in the search's read is stopped first, and asked again once that has ended.
    await page.click('#walk');
    assert.equal(await page.textContent('#askText'), en.askWalk.replace('{n}', '4'));
    await page.click('#askYes');
    await page.waitForSelector('#waiting:not([hidden])');
    const started = () => starts().slice(1).sort((a, b) => a.ip.localeCompare(b.ip));
    const stops = () => calls.filter((c) => c.name === 'stop').map((c) => c.body);
    await waitFor(() => started().length === 3 && stops().length === 1, { what: 'the walk\'s starts and stop' });
    assert.deepEqual(started(), walkers.slice(0, 3).map((x) => ({ ip: x, keepAsking: true })));
    assert.deepEqual(stops(), [{ ip: ip(8) }]);
    jobs.set(ip(8), { ip: ip(8), step: 'error', progress: 0, done: true, read: true, ...failure('STOPPED') });
    await waitFor(() => started().length === 4, { what: 'the stopped TV asked again' });
    assert.deepEqual(started()[3], { ip: ip(8), keepAsking: true });

    // The service's clocks: the list follows the rooms, the unknown TV last by its address.
    const now = Date.now();
    jobs.set(ip(1), { ip: ip(1), step: 'prompt', progress: 0, done: false, tv: tvRec(ip(1), old), promptLeftMs: 3541000, asked: 2, waitedMs: 59000, kept: true });
    jobs.set(ip(2), { ip: ip(2), step: 'prompt', progress: 0, done: false, promptLeftMs: 3590000, asked: 1, waitedMs: 10000, kept: true });
    jobs.set(ip(3), { ip: ip(3), step: 'prompt', progress: 0, done: false, promptLeftMs: 3599000, asked: 1, waitedMs: 1000, kept: true });
    jobs.set(ip(8), { ip: ip(8), step: 'prompt', progress: 0, done: false, promptLeftMs: 3599500, asked: 1, waitedMs: 500, kept: true });
    await page.waitForFunction(() => document.querySelectorAll('#waitList > li').length === 4);
    assert.equal(await page.isHidden('#walk'), true, 'every TV that needed it is walked');
    const list = await page.evaluate(() => [...document.querySelectorAll('#waitList > li')].map((li) => ({
      ip: li.dataset.ip, who: li.querySelector('.who').textContent, waited: li.querySelector('.waited').textContent,
      asked: li.querySelector('.asked').textContent })));
    assert.deepEqual(list.map((l) => [l.ip, l.who, l.asked]), [[ip(2), 'Room 12', ''], [ip(8), 'Room 15', ''], [ip(1), 'Room 204', '×2'], [ip(3), ip(3), '']]);
    // Waited: the service's figure moved on by the time since its answer, never the page's own.
    const secs = (s) => s.split(':').reduce((a, p) => a * 60 + Number(p), 0);
    const late = Math.ceil((Date.now() - now) / 1000) + 2;
    assert.ok(secs(list[2].waited) >= 59 && secs(list[2].waited) <= 59 + late, list[2].waited);
    assert.equal(await page.textContent('#h-wait'), en.waitTitle.replace('{n}', '4'));
    const hint = await page.textContent(`#tvs li[data-ip="${ip(1)}"] .hint`);
    assert.match(hint, /^Asking at the TV: 59:0\d left; dialogs shown: 2\. No message on the TV\?/);

    // Stop in the list stops that TV only.
    await page.click(`#waitList li[data-ip="${ip(3)}"] button.stop`);
    await waitFor(() => stops().length === 2, { what: 'the stop' });
    assert.deepEqual(stops()[1], { ip: ip(3) });

    // Room 204 is allowed: it leaves the list, and the page says so.
    jobs.set(ip(1), { ip: ip(1), step: 'download', progress: 0.1, done: false, tv: tvRec(ip(1), old), asked: 2 });
    jobs.set(ip(3), { ip: ip(3), step: 'error', progress: 0, done: true, ...failure('STOPPED') });
    await page.waitForFunction(() => document.querySelectorAll('#waitList > li').length === 2);
    await page.waitForFunction(() => document.getElementById('walkmsg').textContent !== '');
    assert.equal(await page.textContent('#walkmsg'), en.approved.replace('{who}', 'Room 204'));
    assert.equal(await page.textContent(`#tvs li[data-ip="${ip(3)}"] .status`), `✕ ${en.e_STOPPED}`);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
