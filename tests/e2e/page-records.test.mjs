// What a page opened anew shows of the program's work, and what it says when it cannot know:
// a search keeps the records of earlier activations (no TV the service has a job for is read
// again, and a read's answer shows the last activation's outcome), the report takes the
// service's times and versions, a TV where nothing answers is not called "ADB off", the
// feed's silence is "not checked" rather than ready, and a program that has ended is said so.
// API answers are made up by the test, except in the last test, which kills the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startService, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, failure, pageTexts, pageCsv } from './lib/browser.mjs';
import { visibleRows, parseCsv, reportParts, hotelInfo, tvRec } from './lib/fleet.mjs';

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
const url = () => `http://127.0.0.1:${svc.port}/`;

const LATEST = { versionCode: 300, versionName: '3.0.0', url: 'https://feed.example/z.apk', sha256: 'ab'.repeat(32) };
const NET = '10.9.30';
const T0 = Date.UTC(2026, 11, 15, 16, 40, 0);

// What the service holds when the new tab opens: reads that kept the last activation, an
// activation that ended, and TVs it has never seen.
const FLEET = [
  { id: 'U', n: 11, found: { adb: true, info: hotelInfo('101') }, state: 'ready',
    job: { step: 'info', progress: 0, done: true, tv: tvRec('$ip'), read: true, started: T0 + 9000, ended: T0 + 9500,
      last: { ip: '$ip', step: 'done', progress: 0, tv: tvRec('$ip'), updated: true, done: true, started: T0, ended: T0 + 4000, before: '2.3.0' } } },
  { id: 'F', n: 12, found: { adb: true, info: hotelInfo('104', { versionName: '2.3.0', versionCode: 230 }) }, state: 'failed', hint: 'fix_storage',
    job: { step: 'info', progress: 0, done: true, tv: tvRec('$ip', { versionName: '2.3.0', versionCode: 230 }), read: true, started: T0 + 9000, ended: T0 + 9600,
      last: { ip: '$ip', step: 'error', progress: 1, ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]'),
        tv: tvRec('$ip', { versionName: '2.3.0', versionCode: 230 }), done: true, started: T0, ended: T0 + 5000, before: '2.3.0' } } },
  { id: 'D', n: 13, found: { adb: true, info: hotelInfo('105') }, state: 'ready',
    job: { step: 'done', progress: 0, done: true, tv: tvRec('$ip'), updated: true, started: T0, ended: T0 + 6000, before: '' } },
  { id: 'A', n: 14, found: { adb: true }, state: 'failed', job: { step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED'), started: T0, ended: T0 + 90000 } },
  { id: 'N', n: 15, found: { adb: true, info: hotelInfo('106') }, state: 'ready' },
  { id: 'O', n: 16, found: { adb: false, info: hotelInfo('107') }, state: 'adboff' },
  { id: 'S', n: 17, found: { adb: false }, state: 'asleep' },
];
for (const f of FLEET) f.ip = `${NET}.${f.n}`;
const byId = Object.fromEntries(FLEET.map((f) => [f.id, f]));

function fakeService(over = {}) {
  const jobs = new Map();
  for (const f of FLEET) if (f.job) jobs.set(f.ip, JSON.parse(JSON.stringify({ ip: f.ip, ...f.job }).replaceAll('$ip', f.ip)));
  return {
    jobs,
    table: {
      hello: PASS, latest: LATEST, jobs: () => [...jobs.values()],
      scan: { nets: 1, tvs: FLEET.map((f) => ({ ip: f.ip, ...f.found })) },
      start: () => ({ ok: true }),
      ...over,
    },
  };
}
const counts = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#counts .count')]
  .map((b) => [b.dataset.state, Number(b.querySelector('.n').textContent)])));
const statesOf = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#tvs > li.tv')].map((li) => [li.dataset.ip, li.dataset.state])));

test('a search in a page opened anew keeps every earlier outcome, and the report takes the service\'s times and versions', async () => {
  const fake = fakeService();
  const { page, errors, calls } = await openPage(browser, url(), fake.table);
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await page.click('#scan');
    await page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, FLEET.length);

    // The rows are drawn before the reads are asked for: wait for the read, then for every state.
    await waitFor(() => calls.some((c) => c.name === 'start'), { what: 'the read of the unknown TV' });
    const want = Object.fromEntries(FLEET.map((f) => [f.ip, f.state]));
    await waitFor(async () => JSON.stringify(await statesOf(page)) === JSON.stringify(want) || null,
      { what: `states ${JSON.stringify(want)}` }).catch(async (e) => { throw new Error(`${e.message}; shown ${JSON.stringify(await statesOf(page))}`); });
    // Only the TV the service has never seen, with its ADB port open, is read.
    const starts = calls.filter((c) => c.name === 'start');
    assert.deepEqual(starts.map((c) => c.body), [{ ip: byId.N.ip, info: true }]);
    assert.deepEqual(await counts(page), { all: 7, ready: 3, update: 0, prompt: 0, working: 0, failed: 2, adboff: 1, old: 0, unchecked: 0, asleep: 1 });

    const rows = Object.fromEntries((await visibleRows(page)).map((r) => [FLEET.find((f) => f.ip === r.ip).id, r]));
    assert.equal(rows.U.status, `✓ ${en.s_doneUpd.replace('{v}', '3.0.0')}`, 'a read keeps the update it follows');
    assert.equal(rows.F.status, `✕ ${en.e_INSTALL_FAILED.replace('{m}', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]')}`);
    assert.equal(rows.F.hint, en.fix_storage);
    assert.equal(rows.O.status, en.s_noAdb);
    assert.equal(rows.S.status, en.s_asleep, 'nothing answered: asleep or off, not ADB off');

    // The report: the version before and the end time are the service's, for reads too.
    const csv = parseCsv(await pageCsv(page));
    const cols = [...en.csvCols.split('|'), ...en.csvMore.split('|')];
    const line = (id) => Object.fromEntries(cols.map((c, i) => [c, csv.find((r) => r[0] === byId[id].ip)[i]]));
    const stamp = (ms) => page.evaluate((t) => {
      const d = new Date(t);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
    }, ms);
    assert.deepEqual([line('U')['Version before'], line('U')['Version after'], line('U').Ended], ['2.3.0', '3.0.0', await stamp(T0 + 4000)]);
    assert.deepEqual([line('F')['Version before'], line('F')['Error code'], line('F').Ended], ['2.3.0', 'INSTALL_FAILED', await stamp(T0 + 5000)]);
    assert.deepEqual([line('D')['Version before'], line('D')['Version after'], line('D').Ended], ['', '3.0.0', await stamp(T0 + 6000)]);
    assert.deepEqual([line('A')['Error code'], line('A').Ended], ['UNAUTHORIZED', await stamp(T0 + 90000)]);
    // Every failed line says why, a bare code too; a TV out of reach says what to check.
    assert.equal(line('A')['Error message'], en.e_UNAUTHORIZED.replace('{m}', '').trim());
    assert.equal(line('S')['Error message'], en.s_asleep);
    assert.equal(line('F')['What to do'], en.fix_storage);
    assert.equal(reportParts(await pageCsv(page)).lines.length, FLEET.length);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('with the feed silent, TVs whose app looks current are "not checked", not ready', async () => {
  const fake = fakeService({ latest: { error: 'Could not resolve host: feed.example' } });
  const { page, errors } = await openPage(browser, url(), fake.table);
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForSelector('#feedmsg:not([hidden])');
    await page.click('#scan');
    await page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, FLEET.length);
    // Finished activations keep their outcome; a TV only read cannot be called ready.
    await waitFor(async () => (await statesOf(page))[byId.N.ip] === 'unchecked' || null, { what: 'N not checked' });
    const states = await statesOf(page);
    assert.deepEqual([states[byId.U.ip], states[byId.D.ip], states[byId.F.ip]], ['ready', 'ready', 'failed']);
    const rows = Object.fromEntries((await visibleRows(page)).map((r) => [FLEET.find((f) => f.ip === r.ip).id, r]));
    assert.equal(rows.N.hint, en.h_unchecked);
    assert.equal((await counts(page)).unchecked, 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a program that no longer answers: the page says so and nothing can be pressed', async () => {
  let alive = true;
  const fake = fakeService();
  const { page, errors } = await openPage(browser, url(), { ...fake.table, jobs: () => (alive ? [...fake.jobs.values()] : undefined) });
  try {
    const en = (await pageTexts(page)).en;
    await page.click('#scan');
    await page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, FLEET.length);
    assert.equal(await page.isVisible('#gone'), false);
    alive = false;  // every later poll fails as a vanished program's does
    await page.waitForSelector('#gone:not([hidden])', { timeout: 15000 });
    assert.equal(await page.textContent('#gone'), en.gone);
    const enabled = await page.evaluate(() => [...document.querySelectorAll('button, input, select')].filter((el) => !el.disabled && el.offsetParent !== null).map((el) => el.id || el.className));
    assert.deepEqual(enabled, []);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the real program killed: the open page says it has ended within a few seconds', async () => {
  const own = await startService();
  const b = await launch();
  try {
    const { page, errors } = await openPage(b, `http://127.0.0.1:${own.port}/`);
    const en = (await pageTexts(page)).en;
    // The page has heard from the program before it goes.
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    own.proc.kill('SIGKILL');
    await own.exited;
    const t0 = Date.now();
    await page.waitForSelector('#gone:not([hidden])', { timeout: 20000 });
    assert.ok(Date.now() - t0 < 20000);
    assert.equal(await page.textContent('#gone'), en.gone);
    assert.equal(await page.isDisabled('#scan'), true);
    assert.equal(await page.isDisabled('#quit'), true);
    assert.deepEqual(errors, []);
  } finally {
    await b.close();
    await own.stop();
  }
});

test('the printed report: the site and the day as its title, remedies and reasons shown, 60 TVs on two A4 pages', async () => {
  // Sixty rooms of one hotel: most ready, some failed with the installer's long words, some too
  // old, some with ADB off.
  const tvs = [];
  const jobs = [];
  for (let i = 0; i < 60; i++) {
    const ip = `10.9.31.${10 + i}`;
    const room = String(100 + i);
    if (i % 10 === 3) {
      tvs.push({ ip, adb: true, info: hotelInfo(room, { hotel: 'Hotel Aurora', versionName: '2.3.0', versionCode: 230 }) });
      jobs.push({ ip, step: 'error', progress: 1, done: true, tv: tvRec(ip, { versionName: '2.3.0', versionCode: 230 }), started: T0 + i * 1000,
        ended: T0 + i * 1000 + 500, before: '2.3.0',
        ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: Failed to allocate 41943040 bytes to the package in /data/app]') });
    } else if (i % 10 === 7) {
      tvs.push({ ip, adb: true, info: hotelInfo(room, { hotel: 'Hotel Aurora', sdk: 21 }) });
    } else if (i % 20 === 9) {
      tvs.push({ ip, adb: false, info: hotelInfo(room, { hotel: 'Hotel Aurora' }) });
    } else {
      tvs.push({ ip, adb: true, info: hotelInfo(room, { hotel: 'Hotel Aurora' }) });
      jobs.push({ ip, step: 'done', progress: 0, done: true, updated: true, tv: tvRec(ip, { name: `Room ${room} TV` }), started: T0 + i * 1000,
        ended: T0 + i * 1000 + 800, before: '2.3.0' });
    }
  }
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: () => jobs, start: { ok: true }, scan: { nets: 1, tvs },
  });
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await page.click('#scan');
    await page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, tvs.length);
    const polls = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
    const k = polls();
    await waitFor(() => polls() >= k + 2, { what: 'two answered polls' });
    // A filter on screen leaves the printed report whole.
    await page.click('#counts [data-state="failed"]');

    // As wide as an A4 page's printable width (190 mm at 96 dpi).
    await page.setViewportSize({ width: 718, height: 1000 });
    await page.emulateMedia({ media: 'print' });
    // The report is drawn when the page turns to print.
    await page.waitForFunction(() => document.querySelectorAll('#report tbody tr').length > 0);
    const printed = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      title: document.title,
      h1: document.querySelector('#report h1')?.textContent,
      rows: document.querySelectorAll('#report tbody tr').length,
      todo: [...document.querySelectorAll('#report tbody tr .todo')].map((e) => e.textContent),
    }));
    assert.equal(printed.rows, 60);
    assert.ok(printed.width <= 718, `the report is ${printed.width} px wide: a column would be cut off`);
    assert.match(printed.title, /Hotel Aurora/);
    assert.equal(printed.h1, printed.title);
    assert.equal(printed.todo.filter((x) => x === en.fix_storage).length, 6, 'every failed line says what to do');
    assert.equal(printed.todo.filter((x) => x === en.h_old.replace('{v}', '21')).length, 6, 'every too-old line says why');
    const pdf = await page.pdf({ format: 'A4', printBackground: false });
    if (process.env.ZANDOLIN_REPORT_PDF) fs.writeFileSync(process.env.ZANDOLIN_REPORT_PDF, pdf);
    const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page(?![s\w])/g) || []).length;
    assert.ok(pages >= 1 && pages <= 2, `${pages} A4 pages`);
    await page.emulateMedia({ media: null });
    await waitFor(async () => (await page.title()) === 'Zandolin Setup' || null, { what: 'the title back after printing' });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the site log: the offer to go on at a site, its TVs with their last state, "last seen" until a search, forgetting', async () => {
  const ip = (n) => `10.9.32.${n}`;
  const run = (outcome, extra = {}) => ({ kind: 'activate', outcome, started: T0, ended: outcome === 'interrupted' ? undefined : T0 + 60000,
    steps: ['connect', 'download', 'install'], code: '', message: '', before: '2.3.0', after: outcome === 'done' ? '3.0.0' : '', package: outcome === 'done' ? '3.0.0' : '', offline: false, ...extra });
  const logTv = (n, room, state, last, extra = {}) => ({ ip: ip(n), serial: `S${n}`, name: `Room ${room} TV`, maker: 'Amazon', model: 'AFTMM', sdk: 28,
    hotel: 'Hotel Aurora', room: String(room), versionName: '3.0.0', versionCode: 300, overlay: true, firstSeen: T0 - 86400000, lastSeen: T0 + 60000,
    state, ...(last ? { last } : {}), ...extra });
  const TVS = [
    logTv(1, 101, 'ready', run('done')),
    logTv(2, 102, 'failed', run('failed', { code: 'INSTALL_FAILED', message: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]' }), { versionName: '2.3.0', versionCode: 230 }),
    logTv(3, 103, 'interrupted', run('interrupted'), { versionName: '2.3.0', versionCode: 230 }),
    logTv(4, 104, 'never', null),
  ];
  let sites = [{ id: 7, name: 'Hotel Aurora', tvs: 4, ready: 1, failed: 1, interrupted: 1, running: 0, never: 1, lastWork: T0 + 60000 }];
  const forgotten = [];
  let jobs = [];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: () => jobs, start: { ok: true },
    sites: () => ({ sites, current: null, computer: 'front-desk-laptop', kept: false, reason: 'read-only folder',
      movedAside: { reason: 'not a SQLite file', movedTo: 'site-log.damaged-20261215-174000.db' }, file: '/x/site-log.db' }),
    site: (b) => (b.id === 7 ? { id: 7, name: 'Hotel Aurora', tvs: TVS } : { ok: true }),
    forget: (b) => { forgotten.push(b.id); sites = []; return { ok: true }; },
    scan: { nets: 1, tvs: [{ ip: ip(1), adb: true, info: hotelInfo('101', { hotel: 'Hotel Aurora' }) }] },
  });
  try {
    const en = (await pageTexts(page)).en;
    // The log's troubles are said once, at the top.
    await page.waitForSelector('#logmsg:not([hidden])');
    assert.equal(await page.textContent('#logmsg'),
      `${en.logOff.replace('{m}', 'read-only folder')} ${en.logMoved.replace('{f}', 'site-log.damaged-20261215-174000.db')}`);
    await page.waitForSelector('#sites:not([hidden])');
    assert.equal(await page.isHidden('#restore'), true, 'the site offer stands in for the reload offer');
    const offer = await page.textContent('#siteList button.primary');
    // The interrupted TV counts as failed, as its row shows it.
    assert.match(offer, /^Continue at Hotel Aurora: 4 TVs, 1 ready, 2 failed, last work /);

    await page.click('#siteList button.primary');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 4);
    assert.equal(await page.isHidden('#sites'), true);
    assert.deepEqual(calls.filter((c) => c.name === 'start').length, 0, 'listing the site starts nothing');
    const states = await statesOf(page);
    assert.deepEqual([1, 2, 3, 4].map((n) => states[ip(n)]), ['ready', 'failed', 'failed', 'ready']);
    let rows = Object.fromEntries((await visibleRows(page)).map((r) => [r.ip, r]));
    assert.equal(rows[ip(2)].status, `✕ ${en.e_INSTALL_FAILED.replace('{m}', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]')}`);
    assert.equal(rows[ip(3)].status, `✕ ${en.e_other.replace('{m}', en.r_interrupted)}`);
    assert.equal(rows[ip(1)].room, 'Room 101');
    assert.match(rows[ip(4)].hint, /^Last seen /);
    // "By room" sorts them, the report names the site and this computer.
    await page.selectOption('#sort', 'room');
    assert.deepEqual((await visibleRows(page)).map((r) => r.ip), [1, 2, 3, 4].map(ip));
    const report = reportParts(await pageCsv(page));
    assert.deepEqual(report.header.slice(0, 3).map((h) => h[1]).filter((_, i) => i !== 1), ['Hotel Aurora', 'front-desk-laptop']);
    assert.equal(report.lines.length, 4);

    // A search confirms what it finds: that TV is no longer "last seen".
    await page.click('#scan');
    await waitFor(async () => {
      rows = Object.fromEntries((await visibleRows(page)).map((r) => [r.ip, r]));
      return rows[ip(1)].hint === '' || null;
    }, { what: 'the found TV confirmed' });
    assert.match(rows[ip(2)].hint, /^What to do/);
    assert.match(rows[ip(4)].hint, /^Last seen /);
    assert.equal(calls.filter((c) => c.name === 'start').length, 0, 'a TV the log knows is not read again by the search');

    // A read by the program started anew, which knows no earlier activation of the TV: the row
    // keeps the log's outcome beside what the read found.
    jobs = [{ ip: ip(2), step: 'info', progress: 0, done: true, updated: false, read: true, started: T0 + 90000, ended: T0 + 91000,
      tv: { name: 'Room 102 TV, read again', maker: 'Amazon', model: 'AFTMM', sdk: 28, installed: true, versionCode: 230, versionName: '2.3.0', overlay: true } }];
    await waitFor(async () => {
      rows = Object.fromEntries((await visibleRows(page)).map((r) => [r.ip, r]));
      return rows[ip(2)].title === 'Room 102 TV, read again' || null;
    }, { what: 'the read shown' });
    assert.equal(rows[ip(2)].status, `✕ ${en.e_INSTALL_FAILED.replace('{m}', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]')}`);
    assert.equal((await statesOf(page))[ip(2)], 'failed');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }

  // Forgetting asks first, then the offer is gone.
  const second = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: [], sites: () => ({ sites, current: null, computer: 'x', kept: true, reason: '', movedAside: null }),
    forget: (b) => { forgotten.push(b.id); sites = []; return { ok: true }; },
  });
  try {
    await second.page.waitForSelector('#sites:not([hidden])');
    await second.page.click('#siteList button.link');
    await second.page.waitForSelector('#ask[open]');
    await second.page.click('#askNo');
    assert.deepEqual(forgotten, []);
    await second.page.click('#siteList button.link');
    await second.page.click('#askYes');
    await second.page.waitForSelector('#sites[hidden]', { state: 'attached' });
    assert.deepEqual(forgotten, [7]);
    assert.equal(await second.page.isHidden('#logmsg'), true);
    assert.deepEqual(second.errors, []);
  } finally {
    await second.page.close();
  }
});
