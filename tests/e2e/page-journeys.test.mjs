// What a technician does on the page, in headless chromium, against the real binary and
// simulated TVs and release feed, all inside a private network namespace made here: the
// page's own Search button sweeps the namespace's test network and nothing else.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT with the CA in
// ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh); the simulated feed listens there inside the
// namespace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createNetns, netnsUnavailable } from './lib/netns.mjs';
import { sleep, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, readRows, clickThen, shotBoth, isolated, pageTexts } from './lib/browser.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const NET = '10.77.41';
const ip = (n) => `${NET}.${n}`;
const evil = (n) => `<img src=x onerror="window.__pwned=${n}">`;

const FULL = ip(11);     // asks its user; the first read is declined, then fully activated
const CURRENT = ip(12);  // already holds the feed's version
const ADB_OFF = ip(13);  // its app answers, its ADB port is closed
const MARKUP = ip(14);   // markup in every text it reports
const EMPTY = ip(15);    // no app yet
const NOBODY = ip(99);   // nothing there

// After an installation the TV reports the feed's version.
const afterInstall = { installer: { afterInstall: { versionCode: 300, versionName: '3.0.0' } } };
const TVS = [
  { host: FULL, name: 'full', prompt: 'manual', sdk: '30', deviceName: 'Room 101 TV', app: { versionCode: 100, versionName: '1.0.0' },
    // Slow enough that the page, polling once a second, sees these steps.
    ...afterInstall,
    commands: {
      'appops set app.zandolin SYSTEM_ALERT_WINDOW allow': { delayMs: 1500, shell: true },
      'am start -n app.zandolin/.TvActivity': { delayMs: 1500, output: 'Starting: Intent { cmp=app.zandolin/.TvActivity }\n' },
    } },
  { host: CURRENT, name: 'current', prompt: 'accept', deviceName: 'Room 102 TV', app: { versionCode: 300, versionName: '3.0.0' } },
  { host: ADB_OFF, name: 'adboff', refuse: true, deviceName: 'Room 103 TV' },
  { host: MARKUP, name: 'markup', prompt: 'accept', deviceName: `${evil(1)}TV`, ...afterInstall,
    info: { body: { app: 'zandolin', mode: 'hotel', hotel: `<script>window.__pwned=2</script>Grand`, room: '<b>104</b>',
      name: `${evil(3)}Lobby`, maker: 'Amazon', model: evil(4), versionName: '<i>1</i>', versionCode: 100, openOnBoot: true, overlay: true, sdk: 28 } } },
  { host: EMPTY, name: 'empty', prompt: 'accept', deviceName: 'Room 105 TV', app: null, ...afterInstall },
];

const skip = netnsUnavailable();
let ns;
let sim;
let svc;
let browser;
let page;
let calls;
let errors;
let en;

before(async () => {
  if (skip) return;
  ns = await createNetns({ prefix: 'zspage' });
  await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...TVS.map((t) => `${t.host}/24`)] });
  sim = await ns.startSim({
    tvs: TVS,
    // The package arrives in 15 pieces 200 ms apart: the download lasts about three polls.
    feed: { port: FEED_PORT, caDir: CA_DIR, versionCode: 300, versionName: '3.0.0', apkSize: 240000,
      package: { chunkSize: 16384, chunkDelayMs: 200 } },
  });
  svc = await ns.startService();
  browser = await launch();
  ({ page, calls, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, {
    hello: PASS, latest: PASS, jobs: PASS, scan: PASS, probe: PASS, start: PASS,
  }));
  en = (await pageTexts(page)).en;
}, { timeout: 120000 });

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  // Leaves no traffic shaping, service, simulator or namespace behind.
  await ns?.destroy();
});

const row = async (addr) => (await readRows(page)).find((r) => r.ip === addr);
const rowIs = (addr, pred, what, timeoutMs = 60000) =>
  waitFor(async () => { const r = await row(addr); return r && pred(r) ? r : null; }, { timeoutMs, intervalMs: 150, what: `${addr}: ${what}` });
const starts = () => calls.filter((c) => c.name === 'start').map((c) => ({ ...c.body, status: c.status }));

// Records every distinct status line a row shows, with its progress bar and prompt box.
function watchStatus(addr) {
  return page.evaluate((a) => {
    const el = document.querySelector(`#tvs li[data-ip="${a}"] .status`);
    const seen = [];
    const note = () => {
      const p = el.querySelector('progress');
      const s = { text: el.textContent, prompt: !!el.querySelector('.prompt'), progress: p ? Number(p.value) : null };
      const last = seen.at(-1);
      if (!last || last.text !== s.text || last.progress !== s.progress) seen.push(s);
    };
    new MutationObserver(note).observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    note();
    window.__seen = window.__seen || {};
    window.__seen[a] = seen;
  }, addr);
}
const seenBy = (addr) => page.evaluate((a) => window.__seen[a], addr);

test('search, activate one TV through every step, activate all, and typed addresses', { skip: skip || false, timeout: 400000 }, async (t) => {
  await t.test('the search lists the TVs in address order and reads those with ADB open', async () => {
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    assert.equal(await page.textContent('#ver'), 'v1.1.0');
    await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
    assert.equal(await page.textContent('#latest'), 'Latest Zandolin: 3.0.0');
    await page.click('#scan');
    assert.equal(await page.getAttribute('#scan', 'aria-busy'), 'true');
    await page.waitForFunction(() => !document.getElementById('scan').disabled, null, { timeout: 60000 });
    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => r.ip), TVS.map((x) => x.host));
    assert.equal((calls.find((c) => c.name === 'scan')).status, 200);
    // Info-only reads for the TVs with ADB open, one each.
    await waitFor(() => starts().length === 4 && starts().every((x) => x.status !== undefined), { what: 'info-only starts answered' });
    assert.deepEqual(starts().map((s) => [s.ip, s.info, s.status]), [FULL, CURRENT, MARKUP, EMPTY].map((a) => [a, true, 200]));

    // The ADB-off TV: its app's document, the closed port, no way to start it.
    const off = await row(ADB_OFF);
    assert.equal(off.title, 'Room 103 TV');
    assert.equal(off.meta, `${ADB_OFF} · Hotel Simulado · Room 101 · Amazon AFTMM · Android API 28`);
    assert.deepEqual(off.pills, ['ok:Zandolin 1.0.0', 'warn:update available', "warn:won't open on power-on", 'bad:ADB debugging off']);
    assert.deepEqual(off.button, { text: 'Activate', disabled: true, primary: true });
    assert.equal(off.status, en.s_noAdb);
    assert.equal(await page.isVisible('#all'), true);
  });

  await t.test('the first read waits at the prompt box; declined, it shows the UNAUTHORIZED text', async () => {
    const asking = await rowIs(FULL, (r) => r.prompt, 'prompt box', 30000);
    assert.equal(asking.status, en.s_prompt);
    assert.equal(asking.button.disabled, true);
    await shotBoth(page, 'journey-search');
    await sim.control('POST', '/tv/full/prompt', { accept: false });
    const declined = await rowIs(FULL, (r) => r.statusPill === 'bad', 'UNAUTHORIZED', 30000);
    assert.equal(declined.status, `✕ ${en.e_UNAUTHORIZED}`);
    assert.deepEqual(declined.button, { text: 'Activate', disabled: false, primary: true });
    // The others were read: the pills follow what their device records say.
    const cur = await rowIs(CURRENT, (r) => r.pills.length === 2 && r.status === '', 'info read');
    assert.deepEqual([cur.title, cur.pills[0]], ['Room 102 TV', 'ok:Zandolin 3.0.0']);
    const empty = await rowIs(EMPTY, (r) => r.pills.length === 1, 'info read');
    assert.deepEqual([empty.title, empty.pills], ['Room 105 TV', ['free:Zandolin not installed']]);
  });

  await t.test('markup from a TV and its app is shown as text and runs nothing', async () => {
    const r = await rowIs(MARKUP, (x) => x.title === `${evil(1)}TV`, 'device record');
    assert.equal(r.meta, `${MARKUP} · <script>window.__pwned=2</script>Grand · Room <b>104</b> · Amazon AFTMM · Android API 28`);
    assert.deepEqual(await page.evaluate(() => ({
      pwned: window.__pwned,
      added: document.querySelectorAll('#tvs img, #tvs script, #tvs b, #tvs i').length,
    })), { pwned: undefined, added: 0 });
  });

  await t.test('a full activation shows connect, the prompt box, download and install with bars, permission, open, done', async () => {
    // Loopback in the namespace at about 1 Mbit/s: the download and the install take seconds.
    await ns.exec('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', '1mbit', 'burst', '80kb', 'latency', '30s']);
    try {
      await watchStatus(FULL);
      await page.click(`#tvs li[data-ip="${FULL}"] button`);
      await rowIs(FULL, (r) => r.prompt, 'prompt box', 30000);
      await sim.control('POST', '/tv/full/prompt', { accept: true });
      await rowIs(FULL, (r) => r.progress !== null && r.status.startsWith('Downloading'), 'download bar', 60000);
      await shotBoth(page, 'journey-download');
      await rowIs(FULL, (r) => r.statusPill, 'the end', 120000);
    } finally {
      await ns.exec('tc', ['qdisc', 'del', 'dev', 'lo', 'root'], { allowFail: true });
    }
    const seen = await seenBy(FULL);
    const kinds = seen.slice(seen.findIndex((s) => s.text === en.s_connect)).map((s) => {
      if (s.prompt) return 'prompt';
      if (s.text.startsWith('Downloading Zandolin… ') && s.progress !== null) return 'download';
      if (s.text.startsWith('Installing on the TV… ') && s.progress !== null) return 'install';
      return { [en.s_connect]: 'connect', [en.s_permission]: 'permission', [en.s_open]: 'open' }[s.text]
        ?? (s.text.startsWith('✓') ? 'done' : s.text);
    });
    const order = [...new Set(kinds)];
    assert.deepEqual(order, ['connect', 'prompt', 'download', 'install', 'permission', 'open', 'done'], JSON.stringify(seen));
    // Percentages match their bars; the download was seen under way.
    for (const s of seen.filter((x) => x.progress !== null)) {
      assert.equal(s.text.match(/(\d+) %$/)[1], String(Math.round(s.progress * 100)), s.text);
    }
    assert.ok(seen.some((s) => s.text.startsWith('Downloading') && s.progress > 0 && s.progress < 1), JSON.stringify(seen));
    const last = await row(FULL);
    assert.equal(last.status, `✓ ${en.s_doneUpd.replace('{v}', '3.0.0')}`);
    assert.deepEqual(last.pills, ['ok:Zandolin 3.0.0', 'ok:opens on power-on']);
    assert.deepEqual(last.button, { text: 'Activate again', disabled: false, primary: false });
    assert.equal(last.meta, `${FULL} · Hotel Simulado · Room 101 · Amazon AFTMM · Android API 30`);
  });

  await t.test('activate all starts every TV that can be started and none with ADB off', async () => {
    const before = starts().length;
    assert.equal(await clickThen(page, '#all', () => document.getElementById('all').disabled), true, 'every startable TV is busy at once');
    const fresh = () => starts().slice(before);
    await waitFor(() => fresh().length === 4 && fresh().every((x) => x.status !== undefined), { what: 'four starts answered' });
    assert.deepEqual(fresh().map((s) => [s.ip, s.info, s.status]), [FULL, CURRENT, MARKUP, EMPTY].map((a) => [a, undefined, 200]));
    for (const a of [FULL, CURRENT, MARKUP, EMPTY]) await rowIs(a, (r) => r.statusPill === 'ok', 'done', 120000);
    const rows = Object.fromEntries((await readRows(page)).map((r) => [r.ip, r]));
    assert.equal(rows[FULL].status, `✓ ${en.s_done}`, 'already current: nothing installed');
    assert.equal(rows[CURRENT].status, `✓ ${en.s_done}`);
    assert.equal(rows[EMPTY].status, `✓ ${en.s_doneUpd.replace('{v}', '3.0.0')}`);
    assert.equal(rows[EMPTY].pills[0], 'ok:Zandolin 3.0.0');
    assert.equal(rows[ADB_OFF].status, en.s_noAdb);
    assert.equal(await page.isDisabled('#all'), false);
    await shotBoth(page, 'journey-done');
  });

  await t.test('a typed address where nothing answers is listed as not answering; one the service refuses is the message, never a TV', async () => {
    await page.fill('#ip', ` ${NOBODY} `);
    await page.press('#ip', 'Enter');
    const none = await rowIs(NOBODY, (r) => r.status !== '', 'probe answer', 30000);
    assert.deepEqual([none.title, none.status, none.button.disabled, none.pills], [NOBODY, en.s_asleep, true, []]);
    assert.deepEqual(calls.filter((c) => c.name === 'probe').map((c) => [c.body.ip, c.status]), [[NOBODY, 200]]);

    // Dotted quads the service does not take for a TV's address: a leading zero (read as
    // octal by some systems) and "this network".
    const listed = (await readRows(page)).map((r) => r.ip);
    const startsBefore = starts().length;
    for (const typed of [`${NET}.012`, '10.0.0.012', '0.1.2.3']) {
      const probes = () => calls.filter((c) => c.name === 'probe');
      const n = probes().length;
      await page.fill('#ip', typed);
      await page.click('#add');
      await waitFor(() => probes().length === n + 1 && probes()[n].status !== undefined, { what: `the probe of ${typed}` });
      assert.deepEqual([probes()[n].body.ip, probes()[n].status], [typed, 400]);
      await page.waitForFunction(() => document.getElementById('ipmsg').textContent !== '');
      assert.deepEqual(await page.evaluate(() => ({
        value: document.getElementById('ip').value,
        invalid: document.getElementById('ip').getAttribute('aria-invalid'),
        msg: document.getElementById('ipmsg').textContent,
      })), { value: typed, invalid: 'true', msg: en.badIp }, typed);
    }
    // Nothing was listed and nothing started; a later poll does not bring them either.
    const polled = calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
    await waitFor(() => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length >= polled + 2, { what: 'two more polls' });
    assert.deepEqual((await readRows(page)).map((r) => r.ip), listed);
    assert.equal(starts().length, startsBefore);
    assert.deepEqual(errors, []);
  });

  await t.test('a right-to-left override in what a TV reports stays inside that text', async () => {
    const R = '\u202e';
    // The TV and its app now report reversed texts, and its installer refuses with one.
    await sim.control('POST', '/tv/current/set', {
      deviceName: `${R}VT 201 mooR`, manufacturer: `${R}nozamA`, app: { versionCode: 100, versionName: `${R}1.0.0` },
      installer: { output: `Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: ${R}ecaps on]\n` },
      info: { body: { app: 'zandolin', mode: 'hotel', hotel: `${R}letoH`, room: `${R}201`, name: `${R}VT 201 mooR`, maker: `${R}nozamA`,
        model: 'AFTMM', versionName: `${R}1.0.0`, versionCode: 100, openOnBoot: true, overlay: true, sdk: 28 } },
    });
    // Typed again, the address is probed again: the app's document is read anew.
    await page.fill('#ip', CURRENT);
    await page.press('#ip', 'Enter');
    await rowIs(CURRENT, (r) => r.meta.includes(`${R}letoH`), 'the new document');
    await page.click(`#tvs li[data-ip="${CURRENT}"] button`);
    const r = await rowIs(CURRENT, (x) => x.statusPill === 'bad', 'the installation refused', 120000);
    assert.equal(r.status, `✕ The TV refused the installation: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: ${R}ecaps on]`);
    assert.equal(r.title, `${R}VT 201 mooR`);
    const found = await isolated(page, `#tvs li[data-ip="${CURRENT}"]`);
    const given = [`${R}VT 201 mooR`, `${R}nozamA`, `${R}1.0.0`, `${R}letoH`, `${R}201`, `Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: ${R}ecaps on]`];
    for (const f of found) {
      assert.ok(f.box, `not isolated in ${f.part}: ${JSON.stringify(f.text)}`);
      assert.ok(given.includes(f.text), `the isolating element in ${f.part} holds more than the TV's text: ${JSON.stringify(f.text)}`);
    }
    assert.deepEqual([...new Set(found.map((f) => f.part))].sort(), ['meta', 'pills', 'roomtag', 'status', 'title']);
    assert.deepEqual(errors, []);
  });
});
