// A hotel of 60 TVs on the page, in headless chromium, against the real binary and simulated
// TVs and release feed, all inside a private network namespace made here: the search, the
// counts at every stage, setting up those that need it, the failed ones and their retry, the
// report, Quit while work runs, and a reload that gets the session's TVs back in one click.
//
// With ZANDOLIN_SCREENS_DIR set, the screenshots are written there as well (docs/screens).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startHotel, netnsUnavailable } from './lib/netns.mjs';
import { waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, pageTexts, screens } from './lib/browser.mjs';
import { visibleRows, reportParts } from './lib/fleet.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const NET = '10.77.61';
const CURRENT = { versionCode: 300, versionName: '3.0.0' };
const afterInstall = { installer: { afterInstall: CURRENT } };
const noInfo = { info: { mode: 'closed' } };
const infoDoc = (room, app, extra = {}) => ({ deviceName: `Room ${room} TV`, info: { body: { app: 'zandolin', mode: 'hotel', hotel: 'Hotel Aurora', room: String(room),
  versionName: app.versionName, versionCode: app.versionCode, openOnBoot: true, overlay: true, name: `Room ${room} TV`, maker: 'Amazon',
  model: 'AFTMM', sdk: 28, ...extra } } });

// Names that a report must carry as they are.
const TRICKY = ['=HYPERLINK("http://x.example","y")', 'Zimmer "Süd", Nord', 'Café Ñandú · Ærø'];
// Rooms of the TVs whose app answers, out of order on purpose.
const ROOMS = [101, 2, 10, 9, 100, 20, 3, 1, 11, 12, 205, 31, 7, 44, 300, 15, 8, 21, 4, 22, 5, 6];

// Groups of TVs and the state each must reach after the first reads.
const GROUPS = [
  { group: 'fresh', count: 24, state: 'update', cfg: (k) => ({ app: null, ...noInfo, ...afterInstall, deviceName: TRICKY[k] ?? `Zimmer ${400 + k}` }) },
  { group: 'current', count: 10, state: 'ready', cfg: (k) => ({ app: CURRENT, ...infoDoc(ROOMS[k], CURRENT) }) },
  { group: 'outdated', count: 8, state: 'update', cfg: (k) => ({ app: { versionCode: 100, versionName: '1.0.0' }, ...afterInstall,
    ...infoDoc(ROOMS[10 + k], { versionCode: 100, versionName: '1.0.0' }) }) },
  { group: 'old', count: 4, state: 'old', cfg: (k) => ({ app: null, sdk: '22', ...noInfo, deviceName: `Old ${k}` }) },
  { group: 'adboff', count: 4, state: 'adboff', cfg: (k) => ({ refuse: true, ...infoDoc(ROOMS[18 + k], CURRENT) }) },
  { group: 'nospace', count: 6, state: 'update', cfg: (k) => ({ app: null, ...noInfo, deviceName: `Suite ${k + 1}`,
    installer: { output: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n', afterInstall: CURRENT } }) },
  { group: 'asking', count: 4, state: 'prompt', cfg: (k) => ({ app: CURRENT, prompt: 'manual', ...noInfo, deviceName: `Lobby ${k + 1}` }) },
];
const TVS = [];
for (const g of GROUPS) {
  for (let k = 0; k < g.count; k++) {
    TVS.push({ host: `${NET}.${11 + TVS.length}`, name: `${g.group}-${k + 1}`, group: g.group, state: g.state, ...g.cfg(k) });
  }
}
const of = (group) => TVS.filter((x) => x.group === group);
const ips = (list) => list.map((x) => x.host);

const skip = netnsUnavailable();
let ns;
let sim;
let svc;
let browser;
let page;
let calls;
let errors;

before(async () => {
  if (skip) return;
  ({ ns, sim, svc } = await startHotel({ prefix: 'zsfleet', net: NET, hosts: TVS.map((x) => x.host), sim: {
    tvs: TVS.map(({ group, state, ...cfg }) => cfg),
    // The package arrives in 13 pieces 400 ms apart: every activation waits several polls for it.
    feed: { port: FEED_PORT, caDir: CA_DIR, ...CURRENT, apkSize: 200000, package: { chunkSize: 16384, chunkDelayMs: 400 } },
  } }));
  browser = await launch();
  ({ page, calls, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, {
    hello: PASS, latest: PASS, jobs: PASS, scan: PASS, probe: PASS, start: PASS,
  }));
  page.setDefaultTimeout(60000);
}, { timeout: 120000 });

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await ns?.destroy();
});

const counts = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#counts .count')]
  .map((b) => [b.dataset.state, Number(b.querySelector('.n').textContent)])));
const countsAre = (want, what, timeoutMs = 90000) => waitFor(async () => {
  const c = await counts();
  return Object.entries(want).every(([k, v]) => c[k] === v) ? c : null;
}, { timeoutMs, intervalMs: 200, what: `counts ${what}: ${JSON.stringify(want)}` }).catch(async (e) => {
  throw new Error(`${e.message}; shown ${JSON.stringify(await counts())}`);
});
const statesByIp = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#tvs > li.tv')].map((li) => [li.dataset.ip, li.dataset.state])));
const serviceJobs = async () => (await svc.api('jobs')).json;
const fullStarts = () => calls.filter((c) => c.name === 'start' && !c.body.info);
const sorted = (list) => [...list].sort();


test('a hotel of 60 TVs: counts, setting up those that need it, retry, report, quit and reload', { skip: skip || false, timeout: 400000 }, async (t) => {
  await t.test('the search lists 60 TVs; after the first reads the counts match their states', async () => {
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await page.click('#scan');
    await page.waitForFunction(() => !document.getElementById('scan').disabled, null, { timeout: 90000 });
    assert.deepEqual((await visibleRows(page)).map((r) => r.ip), ips(TVS));
    const want = { all: 60, ready: 0, update: 0, prompt: 0, working: 0, failed: 0, adboff: 0, old: 0, unchecked: 0, asleep: 0 };
    for (const x of TVS) want[x.state]++;
    await countsAre(want, 'after the first reads');
    const st = await statesByIp();
    assert.deepEqual(TVS.filter((x) => st[x.host] !== x.state).map((x) => [x.name, st[x.host]]), []);
    // The TVs that ask say how long is left of the service's 90 s (a long list leaves the
    // help to the list of waiting TVs), and the preparation steps have folded away.
    const asking = (await visibleRows(page)).filter((r) => ips(of('asking')).includes(r.ip));
    for (const r of asking) assert.match(r.hint, /^Asking at the TV: (1:[0-2]\d|0:[0-5]\d) left; dialogs shown: 1\.$/);
    assert.equal(await page.isVisible('#steps'), false);
  });

  await t.test('allowed at the TV, the asking ones count as ready; filters and sorts', async () => {
    for (const x of of('asking')) await sim.control('POST', `/tv/${x.name}/prompt`, { accept: true });
    await countsAre({ ready: 14, prompt: 0 }, 'after the prompts were allowed');

    await page.click('#counts [data-state="old"]');
    assert.deepEqual((await visibleRows(page)).map((r) => r.ip), ips(of('old')));
    assert.match((await visibleRows(page))[0].hint, /^Android API 22: too old/);
    await page.click('#counts [data-state="old"]');
    await page.fill('#q', 'room 10');
    assert.deepEqual(sorted((await visibleRows(page)).map((r) => r.room)), sorted(['Room 10', 'Room 100', 'Room 101']));
    await page.fill('#q', '');
    await page.selectOption('#sort', 'room');
    const rooms = (await visibleRows(page)).map((r) => r.room).filter(Boolean);
    assert.deepEqual(rooms, [...ROOMS].sort((a, b) => a - b).map((r) => `Room ${r}`));
    await page.selectOption('#sort', 'found');
  });

  await t.test('"set up those that need it" starts exactly the missing and outdated ones', async () => {
    const need = [...of('fresh'), ...of('outdated'), ...of('nospace')];
    assert.equal(await page.textContent('#setup'), `Set up ${need.length} that need it`);
    await page.click('#setup');
    assert.equal(await page.textContent('#askText'), `Start the setup on ${need.length} TVs now? The app opens on each TV when it is done.`);
    await page.click('#askYes');
    await waitFor(() => fullStarts().length === need.length && fullStarts().every((c) => c.status === 200), { what: 'the starts answered' });
    assert.deepEqual(sorted(fullStarts().map((c) => c.body.ip)), sorted(ips(need)));
    // While they work, the current, too old and ADB-off ones keep their counts.
    await countsAre({ working: need.length, ready: 14, old: 4, adboff: 4 }, 'while they work', 60000);
    assert.match(await page.textContent('#summary'), new RegExp(`^\\d+ of ${need.length} finished$`));
    await screens(page, 'fleet-activating');

    // The service ran a full activation for exactly those TVs (an information read ends "info").
    await countsAre({ working: 0 }, 'after the activations', 180000);
    const jobs = await serviceJobs();
    assert.deepEqual(sorted(jobs.filter((j) => j.step !== 'info').map((j) => j.ip)), sorted(ips(need)));
    assert.deepEqual(sorted(jobs.filter((j) => j.step === 'error').map((j) => j.ip)), sorted(ips(of('nospace'))));
    await countsAre({ all: 60, ready: 14 + 32, update: 0, failed: 6, prompt: 0, old: 4, adboff: 4 }, 'at the end');
    assert.equal(await page.textContent('#summary'), `${need.length} of ${need.length} finished`);
    await screens(page, 'fleet-done');
  });

  await t.test('the failed filter shows the remedy beside the installer\'s words', async () => {
    await page.click('#counts [data-state="failed"]');
    const rows = await visibleRows(page);
    assert.deepEqual(rows.map((r) => r.ip), ips(of('nospace')));
    for (const r of rows) {
      assert.equal(r.status, '✕ The TV refused the installation: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]');
      assert.equal(r.hint, 'What to do: free space on the TV (uninstall unused apps), then retry.');
    }
    await screens(page, 'fleet-failed');
    await page.click('#counts [data-state="failed"]');
  });

  await t.test('the report holds every listed TV as the page shows it', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const { head, lines } = reportParts(bytes.toString('utf8').slice(1));
    const rec = lines.map((l) => Object.fromEntries(head.map((h, i) => [h, l[i]])));
    const rows = await visibleRows(page);
    const st = await statesByIp();
    const en = (await pageTexts(page)).en;
    assert.deepEqual(rec.map((r) => r['IP address']), rows.map((r) => r.ip));
    assert.deepEqual(rec.map((r) => r.Name.replace(/^'(?=[=+\-@])/, '')), rows.map((r) => (r.title === r.ip ? '' : r.title)));
    assert.deepEqual(rec.map((r) => r.Room), rows.map((r) => r.room.replace(/^Room /, '')));
    assert.deepEqual(rec.map((r) => r.State), rows.map((r) => en[`c_${st[r.ip]}`]));
    const byName = Object.fromEntries(rec.map((r) => [r.Name, r]));
    assert.ok(byName["'" + TRICKY[0]], 'a name starting with = is neutralised');
    for (const n of TRICKY.slice(1)) assert.ok(byName[n], n);
    const fresh = byName[TRICKY[1]];
    assert.deepEqual([fresh['Version before'], fresh['Version after'], fresh.State, fresh['Error code']], ['', '3.0.0', 'Ready', '']);
    const failed = rec.find((r) => r['IP address'] === of('nospace')[0].host);
    assert.deepEqual([failed.State, failed['Error code'], failed['Error message']], ['Failed', 'INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]']);
    const outdated = rec.find((r) => r['IP address'] === of('outdated')[0].host);
    assert.deepEqual([outdated['Version before'], outdated['Version after'], outdated.Hotel], ['1.0.0', '3.0.0', 'Hotel Aurora']);
  });

  await t.test('retry failed; Quit asks while they run; a reload offers the session back in one click', async () => {
    // Space freed, and the TVs ask again: the retry waits at each TV.
    for (const x of of('nospace')) {
      await sim.control('POST', `/tv/${x.name}/set`, { installer: { output: null }, prompt: 'manual' });
      await sim.control('POST', `/tv/${x.name}/revoke`);
    }
    const before = fullStarts().length;
    await page.click('#retry');
    assert.equal(await page.textContent('#askYes'), 'Start 6');
    await page.click('#askYes');
    await waitFor(() => fullStarts().length === before + 6 && fullStarts().every((c) => c.status === 200), { what: 'six starts answered' });
    assert.deepEqual(sorted(fullStarts().slice(before).map((c) => c.body.ip)), sorted(ips(of('nospace'))));
    await countsAre({ prompt: 6, failed: 0 }, 'the retried ones asking');

    await page.click('#quit');
    assert.equal(await page.textContent('#askText'), '6 TVs are still being set up; quitting stops them.');
    await page.click('#askNo');
    assert.equal((await svc.api('hello')).status, 200, 'the service still runs');
    assert.equal(calls.some((c) => c.name === 'quit'), false);

    const beforeReload = await statesByIp();
    let asked = null;
    page.once('dialog', (d) => { asked = d.type(); d.accept(); });
    await page.reload({ waitUntil: 'load' });
    assert.equal(asked, 'beforeunload');
    const withJobs = (await serviceJobs()).map((j) => j.ip);
    await page.waitForFunction((n) => document.getElementById('restoreBtn').textContent === `Show the ${n} TVs of this session`, withJobs.length);
    assert.equal(await page.textContent('#tvs'), 'No TVs yet. Search the network or add an IP.');
    const startsNow = calls.filter((c) => c.name === 'start').length;
    await page.click('#restoreBtn');
    const after = await statesByIp();
    assert.deepEqual(sorted(Object.keys(after)), sorted(withJobs));
    assert.deepEqual(Object.fromEntries(withJobs.map((ip) => [ip, after[ip]])), Object.fromEntries(withJobs.map((ip) => [ip, beforeReload[ip]])));
    assert.equal(calls.filter((c) => c.name === 'start').length, startsNow, 'nothing restarted');

    // The same session in German, for the screenshots.
    const de = await launch({ languages: ['de'] });
    try {
      const other = await openPage(de, `http://127.0.0.1:${svc.port}/`, { hello: PASS, latest: PASS, jobs: PASS });
      await other.page.waitForFunction(() => !document.getElementById('restore').hidden);
      await other.page.click('#restoreBtn');
      await other.page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length > 0);
      await screens(other.page, 'fleet-german');
      assert.deepEqual(other.errors, []);
    } finally {
      await de.close();
    }

    for (const x of of('nospace')) await sim.control('POST', `/tv/${x.name}/prompt`, { accept: true });
    await countsAre({ all: withJobs.length, ready: withJobs.length - 4, old: 4, failed: 0, prompt: 0, working: 0 }, 'after the retry', 120000);
    assert.deepEqual(errors, []);
  });
});
