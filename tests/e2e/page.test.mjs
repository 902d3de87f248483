// The page from the real binary, with the API answers that need TVs made up by the test
// (page.route): rows and status lines for every step and error, pills, buttons, the search
// button, typed addresses, activate-all, markup from a TV, the narrow layout and quit.
// Nothing here reaches a TV or the network: scan, probe, start and latest never pass to the
// service (see lib/browser.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startService, sleep, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, reply, readRows, clickThen, clickThenReadRows, shotBoth, isolated, failure, pageTexts, NARROW, WIDE } from './lib/browser.mjs';

const LATEST = { versionCode: 240, versionName: '2.4.0', url: 'https://feed.example/zandolin.apk', sha256: 'ab'.repeat(32) };
const FEED_SITE = process.env.ZANDOLIN_FEED_SITE || 'zandolin.app';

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
const hotel = (extra = {}) => ({ app: 'zandolin', mode: 'hotel', hotel: 'Seaview', room: '101', versionName: '2.3.0', versionCode: 230,
  openOnBoot: true, overlay: true, name: 'Room 101 TV', maker: 'Amazon', model: 'AFTMM', sdk: 28, ...extra });
const tvRec = (ip, extra = {}) => ({ ip, model: 'AFTMM', maker: 'Amazon', name: 'Lobby', sdk: 28, installed: true, versionCode: 240,
  versionName: '2.4.0', overlay: true, ...extra });

// One TV per case: what the scan reported, the job the service holds, and what the row shows.
const CASES = [
  { found: { adb: true }, job: null,
    want: { title: '$ip', meta: '$ip', pills: [], button: ['Activate', false, true], status: '' } },
  { found: { adb: true }, job: { step: 'connect', progress: 0, done: false },
    want: { button: ['Activate', true, true], status: 'Connecting…' } },
  { found: { adb: true }, job: { step: 'prompt', progress: 0, done: false },
    want: { status: '$s_prompt', prompt: true, button: ['Activate', true, true] } },
  { found: { adb: true }, job: { step: 'download', progress: 0.426, done: false },
    want: { status: 'Downloading Zandolin… 43 %', progress: 0.426 } },
  { found: { adb: true }, job: { step: 'install', done: false },
    want: { status: 'Installing on the TV… 0 %', progress: 0 } },
  { found: { adb: true }, job: { step: 'install', progress: 1, done: false },
    want: { status: 'Installing on the TV… 100 %', progress: 1 } },
  { found: { adb: true }, job: { step: 'permission', progress: 0, done: false },
    want: { status: '$s_permission', progress: null } },
  { found: { adb: true }, job: { step: 'open', progress: 0, done: false },
    want: { status: 'Opening Zandolin…', progress: null } },
  { found: { adb: true }, job: { step: 'done', progress: 0, done: true, updated: true, tv: tvRec('$ip') },
    want: { title: 'Lobby', meta: '$ip · Amazon AFTMM · Android API 28', pills: ['ok:Zandolin 2.4.0', 'ok:opens on power-on'],
      button: ['Activate again', false, false], statusPill: 'ok',
      status: '✓ Ready: Zandolin 2.4.0 was installed and opens when the TV turns on.' } },
  { found: { adb: true }, job: { step: 'done', progress: 0, done: true, tv: tvRec('$ip', { name: undefined, versionName: undefined, versionCode: 7, overlay: false, sdk: undefined, model: 'AFTKA' }) },
    want: { title: 'Amazon AFTKA', meta: '$ip', pills: ['ok:Zandolin 7', 'warn:update available', "warn:won't open on power-on"],
      status: '✓ $s_done' } },
  { found: { adb: true }, job: { step: 'info', progress: 0, done: true, tv: tvRec('$ip', { installed: false, overlay: false, versionCode: undefined, versionName: undefined, name: 'Bar', sdk: 25 }) },
    want: { title: 'Bar', meta: '$ip · Amazon AFTMM · Android API 25', pills: ['free:Zandolin not installed'], status: '', button: ['Activate', false, true] } },
  { found: { adb: true }, job: { step: 'error', progress: 0.3, done: true, ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: no space left]') },
    want: { statusPill: 'bad', status: '✕ The TV refused the installation: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: no space left]', progress: null } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('INSTALL_FAILED', '') },
    want: { status: '✕ The TV refused the installation: ' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('REFUSED') },
    want: { statusPill: 'bad', status: '✕ $e_REFUSED', button: ['Activate', false, true] } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED') },
    want: { status: '✕ $e_UNAUTHORIZED' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('ANDROID_TOO_OLD') },
    want: { status: '✕ $e_ANDROID_TOO_OLD' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('NO_INTERNET', 'Could not resolve host: feed') },
    want: { status: '✕ $e_NO_INTERNET' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('', 'dial tcp $ip:5555: connect: no route to host') },
    want: { status: '✕ Error: dial tcp $ip:5555: connect: no route to host' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true, ...failure('', 'other: boom') },
    want: { status: '✕ Error: other: boom' } },
  { found: { adb: true }, job: { step: 'error', progress: 0, done: true },
    want: { status: '✕ Error: ' } },
  { found: { adb: true }, job: { step: 'calibrate', progress: 0, done: false },
    want: { status: 's_calibrate', progress: null } },
  // The app answered but the ADB port is closed.
  { found: { adb: false, info: hotel() }, job: null,
    want: { title: 'Room 101 TV', meta: '$ip · Seaview · Room 101 · Amazon AFTMM · Android API 28',
      pills: ['ok:Zandolin 2.3.0', 'warn:update available', 'ok:opens on power-on', 'bad:ADB debugging off'],
      button: ['Activate', true, true], status: '$s_noAdb' } },
  // Nothing answered at a typed address: asleep or off, not "ADB off".
  { found: { adb: false }, job: null,
    want: { title: '$ip', meta: '$ip', pills: [], button: ['Activate', true, true], status: '$s_asleep' } },
  // A TV read over ADB after its app answered: the pills and the title follow the device record.
  { found: { adb: false, info: hotel() }, job: { step: 'done', progress: 0, done: true, tv: tvRec('$ip', { name: 'Suite TV' }) },
    want: { title: 'Suite TV', meta: '$ip · Seaview · Room 101 · Amazon AFTMM · Android API 28', pills: ['ok:Zandolin 2.4.0', 'ok:opens on power-on'],
      button: ['Activate again', false, false] } },
  { found: { adb: true, info: hotel({ mode: 'player', account: 'Casa Rosa', openOnBoot: false, versionCode: 240, versionName: '2.4.0', name: '', sdk: 0 }) }, job: null,
    want: { title: 'Amazon AFTMM', meta: '$ip · Account Casa Rosa', pills: ['ok:Zandolin 2.4.0', "warn:won't open on power-on"] } },
  { found: { adb: true, info: hotel({ mode: 'demo', name: '', maker: '', model: '' }) }, job: null,
    want: { title: '$ip', meta: '$ip · not signed in · Android API 28' } },
  { found: { adb: true, info: hotel({ room: '', hotel: 'Seaview' }) }, job: null,
    want: { meta: '$ip · Seaview · Amazon AFTMM · Android API 28' } },
  // An info document without a usable version number: nothing says the app is outdated.
  { found: { adb: true, info: hotel({ room: '7', versionCode: undefined }) }, job: null,
    want: { pills: ['ok:Zandolin 2.3.0', 'ok:opens on power-on'] } },
  { found: { adb: true, info: hotel({ room: '8', versionCode: 'new' }) }, job: null,
    want: { pills: ['ok:Zandolin 2.3.0', 'ok:opens on power-on'] } },
  { found: { adb: true, info: hotel({ room: '9', versionCode: '230' }) }, job: null,
    want: { pills: ['ok:Zandolin 2.3.0', 'warn:update available', 'ok:opens on power-on'] } },
];

const fill = (v, ip, en) => (typeof v === 'string'
  ? v.replace(/\$ip/g, ip).replace(/\$([a-zA-Z_]+)/g, (m, k) => (k in en ? en[k] : m))
  : v);

test('rows show every step, error code, pill and button state', async () => {
  const ips = CASES.map((_, i) => `10.9.0.${i + 1}`);
  const jobs = [];
  CASES.forEach((c, i) => {
    if (c.job) jobs.push(JSON.parse(JSON.stringify({ ip: ips[i], ...c.job }).replaceAll('$ip', ips[i])));
  });
  const tvs = CASES.map((c, i) => ({ ip: ips[i], ...c.found }));
  let scanReplies = 0;
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: () => jobs, start: { ok: true },
    scan: () => { scanReplies++; return { nets: 1, tvs }; },
  });
  try {
    const en = (await pageTexts(page)).en;
    await page.waitForFunction(() => document.getElementById('latest').textContent === 'Latest Zandolin: 2.4.0');
    assert.equal(await page.isHidden('#all'), true);
    await page.click('#scan');
    await page.waitForFunction((n) => document.querySelectorAll('#tvs li.tv').length === n, CASES.length);
    // Wait for a poll after the list was filled.
    const polled = calls.filter((c) => c.name === 'jobs').length;
    await waitFor(() => calls.filter((c) => c.name === 'jobs').length > polled + 1, { what: 'two more polls' });
    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.ip), ips, 'rows in the order the scan listed them');
    CASES.forEach((c, i) => {
      const row = rows[i];
      const w = c.want;
      const where = `case ${i + 1} (${JSON.stringify(c.job?.step ?? c.found)})`;
      if (w.title !== undefined) assert.equal(row.title, fill(w.title, ips[i], en), where);
      if (w.meta !== undefined) assert.equal(row.meta, fill(w.meta, ips[i], en), where);
      if (w.pills !== undefined) assert.deepEqual(row.pills, w.pills, where);
      if (w.button !== undefined) {
        assert.deepEqual([row.button.text, row.button.disabled, row.button.primary], w.button, where);
      }
      if (w.status !== undefined) assert.equal(row.status, fill(w.status, ips[i], en), where);
      if (w.statusPill !== undefined) assert.equal(row.statusPill, w.statusPill, where);
      if (w.prompt !== undefined) assert.equal(row.prompt, w.prompt, where);
      if (w.progress !== undefined) assert.equal(row.progress, w.progress, where);
    });
    assert.ok(rows.find((r) => r.ip === ips[16]).status.includes(FEED_SITE), 'NO_INTERNET names the feed site');

    // Exactly one info-only start per new address with an open ADB port that the service holds
    // no job for (its record is kept, not read over), none on a second scan.
    const infoStarts = () => calls.filter((c) => c.name === 'start').map((c) => c.body);
    const wantStarts = tvs.filter((f, i) => f.adb && !CASES[i].job).map((f) => ({ ip: f.ip, info: true }));
    assert.ok(wantStarts.length > 0 && wantStarts.length < tvs.filter((f) => f.adb).length);
    assert.deepEqual(infoStarts(), wantStarts);
    await page.click('#scan');
    await waitFor(() => scanReplies === 2);
    await page.waitForFunction(() => !document.getElementById('scan').disabled);
    assert.deepEqual(infoStarts(), wantStarts);
    assert.equal((await readRows(page)).length, CASES.length);

    assert.equal(await page.isVisible('#all'), true);
    assert.equal(await page.isDisabled('#all'), false);
    await shotBoth(page, 'page-all-states');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('every API call is a POST with the JSON and X-Setup headers and a JSON body', async () => {
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: PASS, probe: (b) => ({ ip: b.ip, adb: true }), start: { ok: true },
  });
  try {
    await page.fill('#ip', '10.9.1.1');
    await page.click('#add');
    await waitFor(() => calls.some((c) => c.name === 'start'), { what: 'the info-only start' });
    await waitFor(() => calls.some((c) => c.name === 'jobs' && c.status !== undefined), { what: 'an answered poll' });
    for (const c of calls) {
      assert.equal(c.headers['content-type'], 'application/json', c.name);
      assert.equal(c.headers['x-setup'], '1', c.name);
    }
    assert.deepEqual(calls.find((c) => c.name === 'hello').body, {});
    assert.deepEqual(calls.find((c) => c.name === 'jobs').body, {});
    assert.deepEqual(calls.find((c) => c.name === 'probe').body, { ip: '10.9.1.1' });
    // The real service answered the poll: no job yet.
    assert.equal(calls.find((c) => c.name === 'jobs').status, 200);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('search button: busy while scanning, resting after; empty and failed scans', async () => {
  let release;
  let mode = 'null';
  const { page, errors } = await openPage(browser, url(), {
    hello: PASS, latest: reply(500, 'no feed'), jobs: [],
    scan: async () => {
      await new Promise((r) => { release = r; });
      return mode === 'fail' ? reply(500, 'boom') : { nets: 2, tvs: null };
    },
  });
  try {
    const state = () => page.evaluate(() => {
      const b = document.getElementById('scan');
      return { text: b.textContent, disabled: b.disabled, busy: b.getAttribute('aria-busy'), list: document.getElementById('tvs').textContent };
    });
    mode = 'fail';
    await page.click('#scan');
    await waitFor(() => release, { what: 'the scan call' });
    assert.deepEqual(await state(), { text: 'Searching…', disabled: true, busy: 'true', list: 'No TVs yet. Search the network or add an IP.' });
    release();
    release = null;
    await page.waitForFunction(() => !document.getElementById('scan').disabled);
    assert.deepEqual(await state(), { text: 'Search the network', disabled: false, busy: null, list: 'No TVs yet. Search the network or add an IP.' });

    mode = 'null';
    await page.click('#scan');
    await waitFor(() => release, { what: 'the second scan call' });
    release();
    await page.waitForFunction(() => !document.getElementById('scan').disabled);
    assert.deepEqual(await state(), { text: 'Search the network', disabled: false, busy: null,
      list: 'No TVs with ADB debugging found on this network. Check step 1 or add the IP.' });
    assert.equal(await page.isHidden('#all'), true);
    assert.equal(await page.textContent('#latest'), '', 'failed latest leaves the line empty');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('typed address: blanks trimmed, the service judges it, a refused one is the message line and never listed', async () => {
  // Texts the service does not take for a TV's address. They go to the real service, which
  // answers 400 "bad ip" before anything reaches the network.
  const BAD = ['192.168.1.256', '10.0.0', '10.0.0.1.2', 'tv.local', '1.2.3.4x', '１.2.3.4', '1234.1.1.1', '', '10.9.2.001', '0.1.2.3'];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: [], start: { ok: true },
    probe: (b) => (BAD.includes(b.ip) ? PASS : b.ip === '10.9.2.2' ? reply(500, 'boom') : { ip: b.ip, adb: false }),
  });
  try {
    const field = () => page.evaluate(() => ({
      value: document.getElementById('ip').value,
      invalid: document.getElementById('ip').getAttribute('aria-invalid'),
      msg: document.getElementById('ipmsg').textContent,
    }));
    const badIp = (await pageTexts(page)).en.badIp;
    const probes = () => calls.filter((c) => c.name === 'probe');
    for (const [i, bad] of BAD.entries()) {
      await page.fill('#ip', bad);
      await page.press('#ip', 'Enter');
      await waitFor(() => probes().length === i + 1 && probes()[i].status !== undefined, { what: `the probe of ${JSON.stringify(bad)}` });
      const want = { value: bad, invalid: 'true', msg: badIp };
      await waitFor(async () => JSON.stringify(await field()) === JSON.stringify(want), { what: `the message for ${JSON.stringify(bad)}` });
    }
    assert.equal(await page.getAttribute('#ipmsg', 'role'), 'alert');
    assert.equal(await page.getAttribute('#ip', 'aria-describedby'), 'ipmsg');
    assert.deepEqual(probes().map((c) => [c.body.ip, c.status]), BAD.map((b) => [b, 400]), 'each asked of the service and refused');
    assert.deepEqual(await readRows(page), [], 'a refused address is never listed');

    await page.fill('#ip', '  10.9.2.1\t ');
    await page.click('#add');
    assert.deepEqual(await field(), { value: '', invalid: null, msg: '' });
    await page.waitForSelector('#tvs li.tv');
    assert.deepEqual(probes().slice(BAD.length).map((c) => c.body), [{ ip: '10.9.2.1' }]);
    let [row] = await readRows(page);
    assert.deepEqual([row.ip, row.status, row.button.disabled], ['10.9.2.1', (await pageTexts(page)).en.s_asleep, true]);
    assert.equal(calls.filter((c) => c.name === 'start').length, 0, 'no info-only start with ADB closed');

    // A probe that failed for another reason: listed as a TV with an open ADB port, with its
    // info-only start.
    await page.fill('#ip', '10.9.2.2');
    await page.press('#ip', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 2);
    row = (await readRows(page))[1];
    assert.deepEqual([row.ip, row.status, row.button.disabled, row.pills], ['10.9.2.2', '', false, []]);
    await waitFor(() => calls.some((c) => c.name === 'start'));
    assert.deepEqual(calls.filter((c) => c.name === 'start').map((c) => c.body), [{ ip: '10.9.2.2', info: true }]);
    assert.deepEqual(await field(), { value: '', invalid: null, msg: '' });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('markup in a TV\'s texts is shown as text: no script runs, no element is added', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const info = hotel({ name: `${evil}TV`, hotel: `<b>Grand</b>${evil}`, room: '<i>7</i>"\'&', versionName: '<u>2</u>',
    model: '<svg onload="window.__pwned=3">', account: evil });
  const jobs = [{ ip: '10.9.3.2', step: 'error', progress: 0, done: true, ...failure('INSTALL_FAILED', evil) },
    { ip: '10.9.3.3', step: 'error', progress: 0, done: true, ...failure('', '<script>window.__pwned=4</script>') },
    { ip: '10.9.3.4', step: '<img src=x onerror="window.__pwned=5">', progress: '"><img src=x onerror="window.__pwned=6">', done: false },
    { ip: '10.9.3.5', step: 'done', progress: 0, done: true, updated: true, tv: tvRec('10.9.3.5', { name: evil, versionName: evil }) }];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: { ...LATEST, versionName: evil }, jobs: () => jobs, start: { ok: true },
    scan: { nets: 1, tvs: [{ ip: '10.9.3.1', adb: false, info }, { ip: '10.9.3.2', adb: true, info },
      { ip: '10.9.3.3', adb: true }, { ip: '10.9.3.4', adb: true }, { ip: '10.9.3.5', adb: true, info: { ...info, mode: 'player' } }] },
  });
  try {
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 5);
    const polled = calls.filter((c) => c.name === 'jobs').length;
    await waitFor(() => calls.filter((c) => c.name === 'jobs').length > polled + 1, { what: 'two more polls' });
    await sleep(300);
    const rows = await readRows(page);
    assert.equal(rows[0].title, `${evil}TV`);
    assert.ok(rows[0].meta.includes(`<b>Grand</b>${evil} · Room <i>7</i>"'&`), rows[0].meta);
    assert.ok(rows[0].pills.includes('ok:Zandolin <u>2</u>'));
    assert.equal(rows[1].status, `✕ The TV refused the installation: ${evil}`);
    assert.equal(rows[2].status, '✕ Error: <script>window.__pwned=4</script>');
    assert.equal(rows[3].status, 's_<img src=x onerror="window.__pwned=5">');
    assert.equal(rows[4].title, evil);
    assert.ok(rows[4].meta.includes(`Account ${evil}`));
    assert.equal(rows[4].status, `✓ Ready: Zandolin ${evil} was installed and opens when the TV turns on.`);
    assert.equal(await page.textContent('#latest'), `Latest Zandolin: ${evil}`);
    const found = await page.evaluate(() => ({
      pwned: window.__pwned,
      added: document.querySelectorAll('main img, main script, main svg, main b:not(.steps b), main i, main u').length,
    }));
    assert.deepEqual(found, { pwned: undefined, added: 0 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a right-to-left override in a TV\'s text stays inside that text: each is isolated on its own', async () => {
  const R = '\u202e';
  // Every text below is one a TV, its app or the feed gave; each must be the whole text of
  // the element that isolates it, so what the page writes after it is never reordered.
  const info = hotel({ hotel: `${R}letoH`, room: `${R}101`, name: `${R}VT`, maker: `${R}nozamA`, model: `${R}MMTFA`, versionName: `${R}2.3.0` });
  const jobs = [
    { ip: '10.9.8.2', step: 'error', progress: 0, done: true, ...failure('INSTALL_FAILED', `Failure [${R}egarots]`) },
    { ip: '10.9.8.3', step: 'error', progress: 0, done: true, ...failure('', `${R}moob`) },
    { ip: '10.9.8.4', step: 'done', progress: 0, done: true, updated: true, tv: tvRec('10.9.8.4', { name: `${R}ybboL`, maker: `${R}A`, versionName: `${R}2.4.0` }) },
  ];
  const given = [info.hotel, info.room, info.name, info.maker, info.model, info.versionName, `${R}tnuocca`,
    `Failure [${R}egarots]`, `${R}moob`, `${R}ybboL`, `${R}A`, `${R}2.4.0`, `${R}3.0.0`, `${R}feed down`];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: { ...LATEST, versionName: `${R}3.0.0` }, jobs: () => jobs, start: { ok: true },
    scan: { nets: 1, tvs: [{ ip: '10.9.8.1', adb: false, info }, { ip: '10.9.8.2', adb: true, info },
      { ip: '10.9.8.3', adb: true }, { ip: '10.9.8.4', adb: true }, { ip: '10.9.8.5', adb: true, info: { ...info, mode: 'player', account: `${R}tnuocca` } }] },
  });
  const feedDown = await openPage(browser, url(), { hello: PASS, jobs: [], latest: { error: `${R}feed down` } });
  try {
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 5);
    const polled = calls.filter((c) => c.name === 'jobs').length;
    await waitFor(() => calls.filter((c) => c.name === 'jobs').length > polled + 1, { what: 'two more polls' });
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    await feedDown.page.waitForFunction(() => !document.getElementById('feedmsg').hidden);
    const found = [...await isolated(page, 'main'), ...await isolated(feedDown.page, 'main')];
    for (const f of found) {
      assert.ok(f.box, `not isolated in ${f.part}: ${JSON.stringify(f.text)}`);
      assert.ok(given.includes(f.text), `the isolating element in ${f.part} holds more than the TV's text: ${JSON.stringify(f.text)}`);
    }
    assert.deepEqual([...new Set(found.map((f) => f.part))].sort(), ['feedmsg', 'latest', 'meta', 'pills', 'roomtag', 'status', 'title']);
    assert.deepEqual([...new Set(found.map((f) => f.text))].sort(), [...given].sort(), 'every text was shown');
    // Shown as text all the same.
    const rows = await readRows(page);
    assert.equal(rows[1].status, `✕ The TV refused the installation: Failure [${R}egarots]`);
    assert.equal(rows[0].meta, `10.9.8.1 · ${R}letoH · Room ${R}101 · ${R}nozamA ${R}MMTFA · Android API 28`);
    assert.deepEqual([...errors, ...feedDown.errors], []);
  } finally {
    await page.close();
    await feedDown.page.close();
  }
});

test('activate, activate-all and the busy states of both buttons', async () => {
  const jobs = new Map();
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: () => [...jobs.values()], start: { ok: true },
    scan: { nets: 1, tvs: [{ ip: '10.9.4.1', adb: true }, { ip: '10.9.4.2', adb: true }, { ip: '10.9.4.3', adb: false, info: hotel() }] },
  });
  const fullStarts = () => calls.filter((c) => c.name === 'start' && !c.body.info).map((c) => c.body.ip);
  const polls = () => calls.filter((c) => c.name === 'jobs').length;
  const nextPoll = async () => { const n = polls(); await waitFor(() => polls() > n + 1, { what: 'a poll' }); };
  try {
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 3);
    assert.equal(await page.isVisible('#all'), true);

    // One TV: its row shows the connecting placeholder and a disabled button at once.
    let rows = await clickThenReadRows(page, '#tvs li[data-ip="10.9.4.1"] button');
    assert.deepEqual([rows[0].status, rows[0].button.disabled], ['Connecting…', true]);
    await waitFor(() => fullStarts().length === 1);
    assert.deepEqual(fullStarts(), ['10.9.4.1']);
    // The service holds no job yet: the next poll drops the placeholder.
    await nextPoll();
    rows = await readRows(page);
    assert.deepEqual([rows[0].status, rows[0].button.disabled], ['', false]);

    // One TV busy: activate-all starts only the other one (never the TV with ADB off).
    jobs.set('10.9.4.1', { ip: '10.9.4.1', step: 'download', progress: 0.5, done: false });
    await nextPoll();
    assert.equal(await page.isDisabled('#all'), false);
    // Both busy (the third has ADB off): activate-all is disabled.
    assert.equal(await clickThen(page, '#all', () => document.getElementById('all').disabled), true);
    await waitFor(() => fullStarts().length === 2);
    assert.deepEqual(fullStarts(), ['10.9.4.1', '10.9.4.2']);
    jobs.set('10.9.4.2', { ip: '10.9.4.2', step: 'prompt', progress: 0, done: false });
    await nextPoll();
    assert.equal(await page.isDisabled('#all'), true);
    rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.button.disabled), [true, true, true]);
    await shotBoth(page, 'page-activating');

    // One done, one failed: activate-all starts both again; the done one reads "Activate again".
    jobs.set('10.9.4.1', { ip: '10.9.4.1', step: 'done', progress: 0, done: true, updated: true, tv: tvRec('10.9.4.1') });
    jobs.set('10.9.4.2', { ip: '10.9.4.2', step: 'error', progress: 0, done: true, ...failure('UNAUTHORIZED') });
    await nextPoll();
    assert.equal(await page.isDisabled('#all'), false);
    rows = await readRows(page);
    assert.deepEqual(rows[0].button, { text: 'Activate again', disabled: false, primary: false });
    rows = await clickThenReadRows(page, '#all');
    await waitFor(() => fullStarts().length === 4);
    assert.deepEqual(fullStarts().slice(2), ['10.9.4.1', '10.9.4.2']);
    // The placeholder keeps the device record that was read before.
    assert.deepEqual([rows[0].title, rows[0].status, rows[0].pills], ['Lobby', 'Connecting…', ['ok:Zandolin 2.4.0', 'ok:opens on power-on']]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('keyboard: the focused button keeps its focus across polls', async () => {
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, start: { ok: true },
    jobs: [{ ip: '10.9.5.1', step: 'done', progress: 0, done: true, tv: tvRec('10.9.5.1') }],
    probe: (b) => ({ ip: b.ip, adb: true }),
  });
  try {
    await page.fill('#ip', '10.9.5.1');
    await page.press('#ip', 'Enter');
    await page.waitForSelector('#tvs li.tv');
    await page.focus('#tvs li.tv button');
    const n = calls.filter((c) => c.name === 'jobs').length;
    await waitFor(() => calls.filter((c) => c.name === 'jobs').length > n + 2, { what: 'polls' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Activate again');
    await page.keyboard.press('Enter');
    await waitFor(() => calls.some((c) => c.name === 'start' && c.body.info === undefined));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a poll answer that comes back late never replaces a newer one', async () => {
  // Each poll answers with the jobs as they were when it was sent; while `holding`, polls wait.
  const IP = '10.9.6.1';
  const DONE = '✓ Ready: Zandolin is installed and opens when the TV turns on.';
  let current = [{ ip: IP, step: 'connect', progress: 0, done: false }];
  let holding = false;
  const held = [];
  const { page, errors, calls } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, start: { ok: true }, probe: (b) => ({ ip: b.ip, adb: true }),
    jobs: async () => {
      const answer = current;
      if (holding) await new Promise((r) => held.push(r));
      return answer;
    },
  });
  const answered = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
  const status = async () => (await readRows(page)).find((r) => r.ip === IP)?.status;
  try {
    await page.fill('#ip', IP);
    await page.press('#ip', 'Enter');
    await waitFor(async () => (await status()) === 'Connecting…', { what: 'connecting shown' });
    // One poll leaves with the old jobs and is held.
    holding = true;
    await waitFor(() => held.length === 1, { what: 'a held poll' });
    const stale = calls.filter((c) => c.name === 'jobs').at(-1);
    // Newer polls answer with the finished job.
    current = [{ ip: IP, step: 'done', progress: 0, done: true, tv: tvRec(IP) }];
    holding = false;
    const n = answered();
    await waitFor(async () => answered() >= n + 2 && (await status()) === DONE, { what: 'done shown' });
    // Later polls wait; the old answer arrives now and must not bring "Connecting…" back.
    holding = true;
    await waitFor(() => held.length === 2, { what: 'the next poll held' });
    held[0]();
    await waitFor(() => stale.status !== undefined, { what: 'the old answer delivered' });
    await sleep(400);
    assert.equal(await status(), DONE);
    assert.deepEqual(errors, []);
  } finally {
    holding = false;
    for (const r of held) r();
    await page.close();
  }
});

test('layout: two columns when wide, one at 560 px with the address field at full width', async () => {
  const { page, errors } = await openPage(browser, url(), {
    hello: PASS, latest: LATEST, jobs: [], probe: (b) => ({ ip: b.ip, adb: false, info: hotel() }),
  });
  try {
    await page.fill('#ip', '10.9.6.1');
    await page.press('#ip', 'Enter');
    await page.waitForSelector('#tvs li.tv');
    const measure = () => page.evaluate(() => {
      const li = document.querySelector('#tvs li.tv');
      const box = (el) => el.getBoundingClientRect();
      const card = box(document.getElementById('ip').closest('.card'));
      return {
        columns: getComputedStyle(li).gridTemplateColumns.split(' ').length,
        buttonRightOfTitle: box(li.querySelector('.act')).left > box(li.querySelector('.title')).left + 100,
        fieldShare: box(document.getElementById('ip')).width / (card.width - 2 * parseFloat(getComputedStyle(document.getElementById('ip').closest('.card')).paddingLeft)),
        mainWidth: box(document.querySelector('main')).width,
        bg: getComputedStyle(document.body).backgroundColor,
        color: getComputedStyle(document.body).color,
        overflow: document.documentElement.scrollWidth > window.innerWidth,
      };
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    const wide = await measure();
    assert.equal(wide.columns, 2);
    assert.equal(wide.buttonRightOfTitle, true);
    assert.ok(wide.mainWidth <= 860, `column ${wide.mainWidth}px`);
    assert.ok(wide.fieldShare < 0.5);
    assert.equal(wide.overflow, false);
    // Dark: a dark background and light text.
    const lum = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
    assert.ok(lum(wide.bg) < 40 && lum(wide.color) > 200, `${wide.bg} / ${wide.color}`);
    await page.setViewportSize(NARROW);
    const narrow = await measure();
    assert.equal(narrow.columns, 1);
    assert.equal(narrow.buttonRightOfTitle, false);
    assert.ok(narrow.fieldShare > 0.98, `field takes ${narrow.fieldShare}`);
    assert.equal(narrow.overflow, false);
    await page.setViewportSize(WIDE);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('empty page at load, wide and narrow', async () => {
  const { page, errors } = await openPage(browser, url(), { hello: PASS, latest: LATEST, jobs: PASS });
  try {
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    assert.equal(await page.textContent('#tvs'), 'No TVs yet. Search the network or add an IP.');
    assert.equal(await page.getAttribute('#tvs', 'aria-live'), 'polite');
    assert.equal(await page.isHidden('#all'), true);
    assert.equal(await page.getAttribute('#ip', 'inputmode'), 'decimal');
    assert.equal(await page.getAttribute('#ip', 'autocomplete'), 'off');
    assert.equal(await page.evaluate(() => document.querySelector('label[for=ip]').textContent), 'TV IP address');
    await shotBoth(page, 'page-empty');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('quit: the closing text replaces the page, the service ends and no call follows', async () => {
  const own = await startService();
  let page;
  try {
    let opened;
    ({ page, ...opened } = await openPage(browser, `http://127.0.0.1:${own.port}/`, {
      hello: PASS, latest: LATEST, jobs: PASS, quit: PASS, probe: (b) => ({ ip: b.ip, adb: true }), start: { ok: true },
    }));
    const { requests, errors, calls } = opened;
    await page.fill('#ip', '10.9.7.1');
    await page.press('#ip', 'Enter');
    await waitFor(() => calls.filter((c) => c.name === 'jobs' && c.status === 200).length >= 2, { what: 'two polls' });
    await page.click('#quit');
    await page.waitForFunction(() => document.querySelector('main').textContent.includes('closed'));
    assert.deepEqual(await page.evaluate(() => [...document.querySelector('main').children].map((e) => [e.tagName, e.className, e.textContent])),
      [['P', 'muted', 'Zandolin Setup has been closed. You can close this tab.']]);
    const quitCall = calls.find((c) => c.name === 'quit');
    assert.equal(quitCall.status, 200);
    assert.equal(await own.exited, 0);
    await sleep(2500);
    const apiAfter = requests.filter((r) => r.at >= quitCall.at && r.url.includes('/api/') && !r.url.endsWith('/api/quit'));
    assert.deepEqual(apiAfter.map((r) => r.url), [], 'no call after quit');
    assert.deepEqual(errors, []);
    await shotBoth(page, 'page-bye');
  } finally {
    await page?.close();
    await own.stop();
  }
});
