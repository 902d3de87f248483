// The page's view of a whole hotel, with API answers made up by the test (page.route):
// the state of every row and the counts, filters and sorts, the bulk actions and their
// question, the hints under a row, the report, Quit and leaving while work runs, 300 TVs
// polled without the page growing, contrast and the small window. Nothing here reaches a TV:
// scan, probe, start, latest and quit never pass to the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startService, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, clickThen, failure, pageTexts, pageCsv } from './lib/browser.mjs';
import { visibleRows, visibleRowsSource, reportParts, contrastProblems, hotelInfo, tvRec } from './lib/fleet.mjs';

const LATEST = { versionCode: 300, versionName: '3.0.0', url: 'https://feed.example/z.apk', sha256: 'ab'.repeat(32) };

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

const NET = '10.9.20';

// One TV per line, in the order the search lists them: what the search said, the service's
// job, and the state the page must put it in.
const FLEET = [
  { id: 'A', n: 21, found: { adb: true, info: hotelInfo('10') }, state: 'ready' },
  { id: 'B', n: 3, found: { adb: true, info: hotelInfo('2', { versionCode: 100, versionName: '1.0.0' }) }, state: 'update' },
  { id: 'C', n: 100, found: { adb: true, info: hotelInfo('101') }, state: 'failed',
    job: { step: 'error', progress: 0.4, done: true, tv: tvRec('$ip'), ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]') },
    hint: 'fix_storage' },
  { id: 'D', n: 4, found: { adb: true }, state: 'update',
    job: { step: 'info', progress: 0, done: true, tv: tvRec('$ip', { name: 'Bar TV', installed: false, overlay: false, versionCode: undefined, versionName: undefined }) } },
  { id: 'E', n: 12, found: { adb: false, info: hotelInfo('7') }, state: 'adboff' },
  { id: 'F', n: 2, found: { adb: true }, state: 'old', hint: 'h_old',
    job: { step: 'info', progress: 0, done: true, tv: tvRec('$ip', { name: 'Old Stick', sdk: 19 }) } },
  { id: 'G', n: 50, found: { adb: true }, state: 'prompt', hint: 'h_prompt', job: { step: 'prompt', progress: 0, done: false } },
  { id: 'H', n: 7, found: { adb: true }, state: 'working', job: { step: 'download', progress: 0.5, done: false } },
  { id: 'I', n: 9, found: { adb: true }, state: 'ready', job: { step: 'done', progress: 0, done: true, updated: true, tv: tvRec('$ip', { name: 'Bar 2' }) } },
  { id: 'J', n: 11, found: { adb: true }, state: 'old', job: { step: 'error', progress: 0, done: true, ...failure('ANDROID_TOO_OLD') } },
  { id: 'K', n: 13, found: { adb: true, info: hotelInfo('', { overlay: false }) }, state: 'update' },
  { id: 'L', n: 6, found: { adb: true }, state: 'failed', hint: 'fix_signature',
    job: { step: 'error', progress: 1, done: true, ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package app.zandolin signatures do not match]') } },
  { id: 'M', n: 8, found: { adb: true }, state: 'failed', job: { step: 'error', progress: 0, done: true, ...failure('REFUSED') } },
];
for (const f of FLEET) f.ip = `${NET}.${f.n}`;
const ipOf = Object.fromEntries(FLEET.map((f) => [f.id, f.ip]));
const ids = (rows) => rows.map((r) => FLEET.find((f) => f.ip === r.ip).id).join('');

// A service stand-in: jobs as listed above; a full start makes the TV's job busy.
function fakeService() {
  const jobs = new Map();
  for (const f of FLEET) if (f.job) jobs.set(f.ip, JSON.parse(JSON.stringify({ ip: f.ip, ...f.job }).replaceAll('$ip', f.ip)));
  return {
    jobs,
    table: {
      hello: PASS, latest: LATEST, jobs: () => [...jobs.values()],
      scan: { nets: 1, tvs: FLEET.map((f) => ({ ip: f.ip, ...f.found })) },
      start: (b) => {
        if (!b.info) jobs.set(b.ip, { ip: b.ip, step: 'connect', progress: 0, done: false });
        return { ok: true };
      },
    },
  };
}

async function scanned(page, calls, n) {
  await page.click('#scan');
  await page.waitForFunction((k) => document.querySelectorAll('#tvs li.tv').length === k, n);
  const polls = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
  const k = polls();
  await waitFor(() => polls() >= k + 2, { what: 'two answered polls' });
}
const counts = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#counts .count')]
  .map((b) => [b.dataset.state, Number(b.querySelector('.n').textContent)])));
const fullStarts = (calls) => calls.filter((c) => c.name === 'start' && !c.body.info).map((c) => c.body.ip);

test('states, counts, filters, sorts and the hints under a row', async () => {
  const fake = fakeService();
  const { page, errors, calls } = await openPage(browser, url(), fake.table);
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await scanned(page, calls, FLEET.length);

    const want = { all: FLEET.length, ready: 0, update: 0, prompt: 0, working: 0, failed: 0, adboff: 0, old: 0, unchecked: 0, asleep: 0 };
    for (const f of FLEET) want[f.state]++;
    assert.deepEqual(await counts(page), want);

    // Each count filters the list to its state; pressed again it shows every TV.
    for (const s of ['failed', 'update', 'old', 'ready']) {
      const rows = await clickThen(page, `#counts [data-state="${s}"]`, visibleRowsSource);
      assert.deepEqual(ids(rows), FLEET.filter((f) => f.state === s).map((f) => f.id).join(''), s);
      assert.equal(await page.getAttribute(`#counts [data-state="${s}"]`, 'aria-pressed'), 'true');
      await page.click(`#counts [data-state="${s}"]`);
      assert.equal((await visibleRows(page)).length, FLEET.length);
    }

    // Text filter: room, hotel, name, model, address; nothing matching shows the note.
    const filtered = async (q) => { await page.fill('#q', q); return ids(await visibleRows(page)); };
    assert.equal(await filtered('room 101'), 'C');
    assert.equal(await filtered('bar'), 'DI');
    assert.equal(await filtered(`${NET}.50`), 'G');
    assert.equal(await filtered('old stick'), 'F');
    assert.equal(await filtered('SEAVIEW'), 'ABCEK');
    assert.equal(await filtered('nothing like this'), '');
    assert.equal(await page.isVisible('#nomatch'), true);
    assert.equal(await filtered(''), FLEET.map((f) => f.id).join(''));
    assert.equal(await page.isVisible('#nomatch'), false);

    // Sorts: rooms in natural order (2 < 7 < 10 < 101), attention first, address.
    const sortedBy = async (v) => { await page.selectOption('#sort', v); return ids(await visibleRows(page)); };
    assert.equal(await sortedBy('room'), 'BEAC' + 'DFGHIJKLM');
    assert.equal(await sortedBy('state'), 'CLM' + 'G' + 'E' + 'BDK' + 'H' + 'FJ' + 'AI');
    assert.equal(await sortedBy('ip'), 'FBDLHMIJEKAGC');
    assert.equal(await sortedBy('found'), FLEET.map((f) => f.id).join(''));

    // Rows: the room leads, too-old TVs get no primary button, hints say what to do.
    const rows = Object.fromEntries((await visibleRows(page)).map((r) => [FLEET.find((f) => f.ip === r.ip).id, r]));
    assert.deepEqual([rows.A.room, rows.A.title], ['Room 10', 'TV 10']);
    assert.equal(rows.A.label, `Activate Room 10, ${ipOf.A}`);
    assert.equal(rows.D.label, `Activate Bar TV, ${ipOf.D}`);
    assert.equal(rows.I.label, `Activate again Bar 2, ${ipOf.I}`);
    assert.equal(rows.M.label, `Activate ${ipOf.M}`);
    for (const f of FLEET) {
      const r = rows[f.id];
      if (f.hint === 'h_prompt') assert.match(r.hint, /^The TV has been asking for \d+ s; it gives up after 90 s\.$/, f.id);
      else if (f.hint === 'h_old') assert.equal(r.hint, en.h_old.replace('{v}', '19'), f.id);
      else assert.equal(r.hint, f.hint ? en[f.hint] : '', f.id);
      assert.equal(r.button.primary, !['old', 'ready'].includes(f.state) || (f.state === 'ready' && !f.job), f.id);
    }
    // The installer's own words stay in the status line beside the remedy.
    assert.equal(rows.C.status, '✕ The TV refused the installation: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]');
    assert.equal(rows.J.status, `✕ ${en.e_ANDROID_TOO_OLD}`);
    // The waiting time counts up while the TV asks.
    const secs = async () => Number((await visibleRows(page)).find((r) => r.ip === ipOf.G).hint.match(/(\d+) s/)[1]);
    const s0 = await secs();
    await waitFor(async () => (await secs()) >= s0 + 2, { what: 'the waiting time to count up', timeoutMs: 20000 });

    // With TVs listed the overview's line is the live region, not the list.
    assert.equal(await page.getAttribute('#tvs', 'aria-live'), 'off');
    assert.equal(await page.getAttribute('#summary', 'aria-live'), 'polite');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('bulk actions start exactly the TVs that need it, after one question', async () => {
  const fake = fakeService();
  const { page, errors, calls } = await openPage(browser, url(), fake.table);
  const dialog = () => page.evaluate(() => ({ open: document.getElementById('ask').open, text: document.getElementById('askText').textContent,
    yes: document.getElementById('askYes').textContent }));
  try {
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await scanned(page, calls, FLEET.length);
    assert.equal(await page.textContent('#setup'), 'Set up 6 that need it');
    assert.equal(await page.textContent('#retry'), 'Retry 3 failed');

    // Retry failed: asked once with the count; cancelled, nothing starts.
    await page.click('#retry');
    assert.deepEqual(await dialog(), { open: true, text: 'Start the setup on 3 TVs now? The app opens on each TV when it is done.', yes: 'Start 3' });
    await page.click('#askNo');
    assert.equal((await dialog()).open, false);
    await page.click('#retry');
    await page.click('#askYes');
    await waitFor(() => fullStarts(calls).length === 3, { what: 'three starts' });
    assert.deepEqual(fullStarts(calls), ['C', 'L', 'M'].map((x) => ipOf[x]));

    // Set up those that need it: the rest of them, never the current, too old, ADB-off or busy ones.
    await page.waitForFunction(() => document.getElementById('setup').textContent === 'Set up 3 that need it');
    await page.click('#setup');
    assert.equal((await dialog()).yes, 'Start 3');
    await page.click('#askYes');
    await waitFor(() => fullStarts(calls).length === 6, { what: 'three more starts' });
    assert.deepEqual(fullStarts(calls).slice(3), ['B', 'D', 'K'].map((x) => ipOf[x]));
    await page.waitForFunction(() => document.getElementById('setup').hidden && document.getElementById('retry').hidden);

    // One TV that needs it starts without a question.
    fake.jobs.set(ipOf.B, { ip: ipOf.B, step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED') });
    await page.waitForFunction(() => document.getElementById('setup').textContent === 'Set up 1 that need it' && !document.getElementById('setup').hidden);
    assert.equal(await clickThen(page, '#setup', '() => document.getElementById("ask").open'), false);
    await waitFor(() => fullStarts(calls).length === 7, { what: 'the single start' });
    assert.equal(fullStarts(calls)[6], ipOf.B);

    // The bar counts this round of work: six TVs started, none ended yet.
    await page.waitForFunction(() => document.getElementById('summary').textContent === '0 of 6 finished');
    for (const x of ['C', 'L', 'M']) fake.jobs.set(ipOf[x], { ip: ipOf[x], step: 'done', progress: 0, done: true, tv: tvRec(ipOf[x]) });
    await page.waitForFunction(() => document.getElementById('summary').textContent === '3 of 6 finished');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('quit asks while TVs are being set up, and leaving the page warns', async () => {
  const fake = fakeService();
  const table = { ...fake.table, quit: { ok: true } };
  const { page, errors, calls } = await openPage(browser, url(), table);
  try {
    await scanned(page, calls, FLEET.length);
    await page.click('#quit');
    assert.equal(await page.textContent('#askText'), '2 TVs are still being set up; quitting stops them.');
    assert.equal(await page.textContent('#askYes'), 'Quit anyway');
    await page.click('#askNo');
    assert.equal(calls.some((c) => c.name === 'quit'), false);
    assert.equal(await page.isVisible('#tvs'), true);

    // Leaving while work runs: the browser asks first (accepted here).
    let asked = null;
    page.once('dialog', (d) => { asked = d.type(); d.accept(); });
    await page.reload({ waitUntil: 'load' });
    assert.equal(asked, 'beforeunload');
    // After the reload the list is empty as before; the session's TVs are offered back.
    await page.waitForFunction(() => !document.getElementById('restore').hidden);
    assert.equal(await page.textContent('#tvs'), 'No TVs yet. Search the network or add an IP.');
    assert.equal(await page.textContent('#restoreBtn'), `Show the ${fake.jobs.size} TVs of this session`);
    const startsBefore = calls.filter((c) => c.name === 'start').length;
    await page.click('#restoreBtn');
    const rows = await visibleRows(page);
    assert.deepEqual(rows.map((r) => r.ip), [...fake.jobs.keys()].sort((a, b) => Number(a.split('.')[3]) - Number(b.split('.')[3])));
    assert.equal(rows.find((r) => r.ip === ipOf.H).status, 'Downloading Zandolin… 50 %');
    assert.equal(calls.filter((c) => c.name === 'start').length, startsBefore, 'nothing restarted');
    assert.equal(await page.isHidden('#restore'), true);

    // Work ended: Quit goes at once.
    fake.jobs.set(ipOf.G, { ip: ipOf.G, step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED') });
    fake.jobs.set(ipOf.H, { ip: ipOf.H, step: 'done', progress: 0, done: true, tv: tvRec(ipOf.H) });
    await page.waitForFunction((ip) => document.querySelector(`#tvs li[data-ip="${ip}"] .status`).textContent.startsWith('✓'), ipOf.H);
    await page.click('#quit');
    await page.waitForFunction(() => document.querySelector('main').textContent.includes('closed'));
    assert.equal(calls.filter((c) => c.name === 'quit').length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// Names a spreadsheet must show as they are: accents, formulas, commas, quotes.
const TRICKY = ['=HYPERLINK("http://x.example","click")', 'Zimmer "Süd", Nord', 'Café Ñandú · Ærø', '+49 lobby', '@SUM(A1)', '-1 basement', 'plain'];

test('the report: one quoted line per listed TV, BOM, neutralised formulas, a dated file name', async () => {
  const tvs = TRICKY.map((name, i) => ({ ip: `${NET}.${200 + i}`, adb: true,
    info: hotelInfo(String(300 + i), { name, hotel: i === 1 ? 'Hôtel "Le Lac", Genève' : 'Seaview', versionName: '2.0.0', versionCode: 200 }) }));
  const jobs = [
    { ip: tvs[0].ip, step: 'done', progress: 0, done: true, updated: true, tv: tvRec(tvs[0].ip, { name: TRICKY[0] }) },
    { ip: tvs[1].ip, step: 'error', progress: 0, done: true, ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: a, "b"]'),
      tv: tvRec(tvs[1].ip, { name: TRICKY[1], versionName: '2.0.0', versionCode: 200 }) },
  ];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: () => jobs, start: { ok: true }, scan: { nets: 1, tvs },
  });
  try {
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await scanned(page, calls, tvs.length);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const d = new Date();
    const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    assert.match(download.suggestedFilename(), new RegExp(`^zandolin-setup-${day}-\\d{4}\\.csv$`));
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'UTF-8 byte-order mark');
    const text = bytes.toString('utf8').slice(1);
    // Every field is quoted.
    for (const line of text.split('\r\n').filter(Boolean)) assert.match(line, /^".*"$/);
    const { header, head, lines } = reportParts(text);
    const en = (await pageTexts(page)).en;
    // The columns of earlier reports, in their order, then those added since.
    assert.deepEqual(head, [...en.csvCols.split('|'), ...en.csvMore.split('|')]);
    assert.deepEqual(header.map((h) => h[0]), [en.rep_site, en.rep_dates, en.rep_computer, en.rep_offered, en.rep_counts]);
    const rec = lines.map((l) => Object.fromEntries(head.map((h, i) => [h, l[i]])));
    const rows = await visibleRows(page);
    assert.deepEqual(rec.map((r) => r['IP address']), rows.map((r) => r.ip));
    assert.deepEqual(rec.map((r) => r.Name.replace(/^'(?=[=+\-@])/, '')), rows.map((r) => r.title));
    assert.deepEqual(rec.map((r) => r.Name), ["'" + TRICKY[0], TRICKY[1], TRICKY[2], "'" + TRICKY[3], "'" + TRICKY[4], "'" + TRICKY[5], 'plain']);
    assert.deepEqual(rec.map((r) => r.Room), tvs.map((x) => x.info.room));
    assert.equal(rec[1].Hotel, 'Hôtel "Le Lac", Genève');
    assert.deepEqual([rec[0]['Version before'], rec[0]['Version after'], rec[0].State, rec[0].Ended === '', rec[0]['Opens on power-on']],
      ['2.0.0', '3.0.0', 'Ready', false, 'yes']);
    assert.match(rec[0].Ended, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual([rec[1].State, rec[1]['Error code'], rec[1]['Error message'], rec[1]['Version after']],
      ['Failed', 'INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: a, "b"]', '']);
    assert.deepEqual([rec[2].State, rec[2]['Android API'], rec[2].Maker, rec[2].Model, rec[2].Ended], ['Need setup', '28', 'Amazon', 'AFTMM', '']);

    // A filter leaves the report whole; asked to, the report holds only what the filter shows,
    // and its header says so.
    await page.click('#counts [data-state="failed"]');
    assert.deepEqual(reportParts((await pageCsv(page)).slice(1)).lines.map((l) => l[0]), tvs.map((x) => x.ip));
    await page.check('#onlyShown');
    const failedOnly = reportParts((await pageCsv(page)).slice(1));
    assert.deepEqual(failedOnly.lines.map((l) => l[0]), [tvs[1].ip]);
    assert.deepEqual(failedOnly.header.at(-1), ['', en.rep_filtered.replace('{x}', '1').replace('{n}', String(tvs.length))]);
    await page.uncheck('#onlyShown');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// Names whose formula hides behind characters a spreadsheet does not show, and the cell each
// must become: control characters and direction marks are dropped (line breaks and tabs turn
// into blanks) before the test for a formula's start.
const HIDDEN = [
  ['\u0000=1+2', "'=1+2"],
  ['\u0007\u001b+49 lobby', "'+49 lobby"],
  ['\u202e=cmd|calc', "'=cmd|calc"],
  ['\u2066-1 basement\u2069', "'-1 basement"],
  ['\u0085@SUM(A1)', "'@SUM(A1)"],
  ['\t=A1', "' =A1"],
  [' \r\n@A1', "'   @A1"],
  ['\uff1d1+2', "'\uff1d1+2"],
  ['Lobby\u0000 TV\n2', 'Lobby TV 2'],
  ['Suite \u202eA\u202c', 'Suite A'],
];

test('the report drops control and direction characters before it neutralises a formula', async () => {
  const tvs = HIDDEN.map(([name], i) => ({ ip: `${NET}.${220 + i}`, adb: true, info: hotelInfo(String(500 + i), { name }) }));
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: [], start: { ok: true }, scan: { nets: 1, tvs },
  });
  try {
    await scanned(page, calls, tvs.length);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const { head, lines } = reportParts(fs.readFileSync(await download.path(), 'utf8').slice(1));
    const name = head.indexOf('Name');
    assert.deepEqual(lines.map((l) => [l[0], l[name]]), HIDDEN.map(([, cell], i) => [tvs[i].ip, cell]));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the release feed out of reach: one banner at the top', async () => {
  const { page, errors } = await openPage(browser, url(), {
    hello: PASS, jobs: [], latest: { error: 'NO_INTERNET: could not resolve host' },
  });
  try {
    await page.waitForFunction(() => !document.getElementById('feedmsg').hidden);
    const text = await page.textContent('#feedmsg');
    assert.ok(text.includes('could not resolve host') && text.startsWith("The app's download site"), text);
    assert.equal(await page.textContent('#latest'), '');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('300 TVs: the page does not grow from poll to poll, and long lists use the short texts', async () => {
  const N = 300;
  const tvs = Array.from({ length: N }, (_, i) => ({ ip: `10.9.${30 + Math.floor(i / 200)}.${(i % 200) + 1}`, adb: true,
    info: hotelInfo(String(100 + i)) }));
  let tick = 0;
  const jobs = () => {
    tick++;
    return tvs.map((x, i) => (i % 3 === 0
      ? { ip: x.ip, step: 'done', progress: 0, done: true, updated: true, tv: tvRec(x.ip) }
      : { ip: x.ip, step: i % 3 === 1 ? 'download' : 'install', progress: ((tick * 7 + i) % 100) / 100, done: false }));
  };
  const { page, errors, calls } = await openPage(browser, url(), { hello: PASS, latest: LATEST, jobs, start: { ok: true }, scan: { nets: 1, tvs } });
  try {
    await scanned(page, calls, N);
    const size = () => page.evaluate(() => ({ nodes: document.getElementsByTagName('*').length, html: document.body.innerHTML.length }));
    const polls = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
    const first = await size();
    const sizes = [];
    const shownStatus = new Set();
    for (let k = 0; k < 4; k++) {
      const n = polls();
      await waitFor(() => polls() >= n + 1, { what: 'a poll' });
      sizes.push(await size());
      shownStatus.add(await page.textContent('#tvs > li:nth-child(2) .status'));
    }
    for (const s of sizes) assert.equal(s.nodes, first.nodes, JSON.stringify(sizes));
    // The rows did change between those polls.
    assert.ok(shownStatus.size > 1, [...shownStatus].join(' / '));
    const rows = await visibleRows(page);
    assert.equal(rows.length, N);
    assert.equal(rows[0].status, '✓ Ready: 3.0.0 installed');
    assert.match(rows[1].status, /^Downloading Zandolin… \d+ %$/);
    assert.deepEqual(await counts(page), { all: N, ready: 100, update: 0, prompt: 0, working: 200, failed: 0, adboff: 0, old: 0, unchecked: 0, asleep: 0 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('readable: contrast of every text, and the list on the first screen at 400 px', async () => {
  const fake = fakeService();
  const { page, errors, calls } = await openPage(browser, url(), fake.table);
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await scanned(page, calls, FLEET.length);
    await page.evaluate(() => window.scrollTo(0, 0));
    const top = await page.evaluate(() => document.querySelector('#tvs li.tv').getBoundingClientRect().top);
    assert.ok(top < 800 - 60, `first row starts at ${top}px`);
    assert.equal(await page.isVisible('#steps'), false, 'the preparation steps folded away');
    await page.click('#fold');
    assert.equal(await page.isVisible('#steps'), true);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
    for (const width of [400, 1366]) {
      await page.setViewportSize({ width, height: 800 });
      assert.deepEqual(await contrastProblems(page), [], `contrast at ${width}px`);
    }
    // The dialog too.
    await page.click('#setup');
    assert.deepEqual(await contrastProblems(page, '#ask'), []);
    await page.click('#askNo');

    // Printed: the report's header and one short line per TV, without the controls, dark on white.
    await page.emulateMedia({ media: 'print' });
    // The report is drawn when the page turns to print.
    await page.waitForFunction(() => document.querySelectorAll('#report tbody tr').length > 0);
    const printed = await page.evaluate(() => {
      const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
      const rows = [...document.querySelectorAll('#report tbody tr')];
      return {
        header: shown(document.querySelector('#report dl')),
        rows: rows.filter(shown).length,
        short: rows.every((tr) => tr.getBoundingClientRect().height < 60),
        controls: ['scan', 'ip', 'quit', 'setup', 'q', 'csv', 'tvs', 'counts'].filter((id) => shown(document.getElementById(id))),
        bg: getComputedStyle(document.body).backgroundColor,
      };
    });
    await page.emulateMedia({ media: null });
    assert.deepEqual(printed, { header: true, rows: FLEET.length, short: true, controls: [], bg: 'rgb(255, 255, 255)' });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

