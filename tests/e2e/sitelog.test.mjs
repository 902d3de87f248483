// The site log against the real binary, simulated TVs and feed, in a private network
// namespace made here: a hotel's TVs found, activated, and still there after a restart; a
// second day with the TVs on new addresses, matched by their serial numbers; the program
// killed during twenty activations; a damaged log put aside with the key untouched.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { createNetns, netnsUnavailable } from './lib/netns.mjs';
import { waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, pageCsv } from './lib/browser.mjs';
import { visibleRows, reportParts } from './lib/fleet.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const CURRENT = { versionCode: 300, versionName: '3.0.0' };
const OLD = { versionCode: 100, versionName: '1.0.0' };
const skip = netnsUnavailable() ?? false;

const homes = [];
const newHome = () => { const h = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-sitelog-')); homes.push(h); return h; };
after(() => { for (const h of homes) fs.rmSync(h, { recursive: true, force: true }); });

const hotelTv = (host, room, serial, app, extra = {}) => ({
  host, serial, app, deviceName: `Room ${room} TV`, installer: { afterInstall: CURRENT },
  info: { body: { app: 'zandolin', mode: 'hotel', hotel: 'Hotel Aurora', room: String(room), versionName: app.versionName,
    versionCode: app.versionCode, openOnBoot: true, overlay: true, name: `Room ${room} TV`, maker: 'Amazon', model: 'AFTMM', sdk: 28 } },
  ...extra,
});
const json = async (svc, name, body) => {
  const r = await svc.api(name, body);
  assert.equal(r.status, 200, `${name}: ${r.status} ${r.body}`);
  return r.json;
};
const jobsDone = (svc, ips) => waitFor(async () => {
  const jobs = await json(svc, 'jobs');
  const mine = jobs.filter((j) => ips.includes(j.ip));
  return mine.length === ips.length && mine.every((j) => j.done === true) ? mine : null;
}, { timeoutMs: 120000, intervalMs: 200, what: `jobs of ${ips.join(', ')} ended` });
const siteWith = (svc, pred, what) => waitFor(async () => {
  const s = await json(svc, 'sites');
  return pred(s) ? s : null;
}, { timeoutMs: 30000, intervalMs: 100, what });

test('a hotel job across a restart and a second day with new addresses', { skip, timeout: 300000 }, async () => {
  const NET = '10.77.63';
  const DAY1 = [11, 12, 13].map((n) => `${NET}.${n}`);
  const DAY2 = [21, 22, 23].map((n) => `${NET}.${n}`);
  const SERIALS = ['G070AA01', 'G070AA02', 'G070AA03'];
  const off = { refuse: true, info: { mode: 'closed' } };
  const ns = await createNetns({ prefix: 'zslog' });
  try {
    await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...DAY1.map((h) => `${h}/24`), ...DAY2.map((h) => `${h}/24`)] });
    const sim = await ns.startSim({
      tvs: [
        ...DAY1.map((h, i) => hotelTv(h, 101 + i, SERIALS[i], OLD)),
        // The same TVs on day two, after the hotel's DHCP gave them new addresses.
        ...DAY2.map((h, i) => hotelTv(h, 101 + i, SERIALS[i], CURRENT, off)),
      ],
      feed: { port: FEED_PORT, caDir: CA_DIR, ...CURRENT, apkSize: 100000 },
    });
    const home = newHome();

    // Day one: the search names the site after the hotel; every TV is set up.
    let svc = await ns.startService({ home });
    const scan = await json(svc, 'scan');
    assert.deepEqual(scan.tvs.map((f) => f.ip).sort(), DAY1);
    let sites = await siteWith(svc, (s) => s.sites.length === 1 && s.sites[0].tvs === 3, 'the site with its three TVs');
    assert.equal(sites.sites[0].name, 'Hotel Aurora');
    assert.deepEqual([sites.sites[0].ready, sites.sites[0].never], [0, 3]);
    assert.equal(sites.kept, true);
    for (const ip of DAY1) assert.equal((await svc.api('start', { ip })).status, 200);
    await jobsDone(svc, DAY1);
    sites = await siteWith(svc, (s) => s.sites[0].ready === 3, 'three ready');
    const id = sites.sites[0].id;
    const file = sites.file;
    await svc.stop();
    // The program's end leaves the file alone holding the day: a copy of just that file, the
    // backup beside the key, misses nothing.
    assert.equal(fs.statSync(`${file}-wal`, { throwIfNoEntry: false })?.size ?? 0, 0);
    const backup = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zs-backup-')), 'site-log.db');
    fs.copyFileSync(file, backup);
    assert.equal(execFileSync('sqlite3', [backup, "SELECT count(*) FROM run WHERE kind = 'activate' AND outcome = 'done';"])
      .toString().trim(), '3');
    fs.rmSync(path.dirname(backup), { recursive: true, force: true });

    // A restart: the site and its TVs are there, with what was done to them.
    svc = await ns.startService({ home });
    sites = await json(svc, 'sites');
    assert.deepEqual(sites.sites.map((s) => [s.id, s.name, s.tvs, s.ready]), [[id, 'Hotel Aurora', 3, 3]]);
    let site = await json(svc, 'site', { id });
    assert.deepEqual(site.tvs.map((t) => [t.ip, t.serial, t.room, t.state]).sort(),
      DAY1.map((ip, i) => [ip, SERIALS[i], String(101 + i), 'ready']));
    for (const t of site.tvs) {
      assert.deepEqual([t.last.kind, t.last.outcome, t.last.before, t.last.after], ['activate', 'done', '1.0.0', '3.0.0']);
      assert.ok(t.firstSetUp > 0 && t.firstSetUp === t.lastSetUp && t.last.ended >= t.last.started, JSON.stringify(t));
      assert.ok(t.last.steps.includes('install'), t.last.steps.join());
    }
    // The page of the restarted program offers the site; its TVs come back with rooms and states.
    const browser = await launch();
    try {
      const { page, errors, calls } = await openPage(browser, `http://127.0.0.1:${svc.port}/`,
        { hello: PASS, latest: PASS, jobs: PASS, sites: PASS, site: PASS, start: PASS });
      await page.waitForSelector('#sites:not([hidden])');
      assert.match(await page.textContent('#siteList button.primary'), /^Continue at Hotel Aurora: 3 TVs, 3 ready, 0 failed, last work /);
      await page.click('#siteList button.primary');
      await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 3);
      await page.selectOption('#sort', 'room');
      const rows = await visibleRows(page);
      assert.deepEqual(rows.map((r) => [r.ip, r.room]), DAY1.map((ip, i) => [ip, `Room ${101 + i}`]));
      const states = await page.evaluate(() => [...document.querySelectorAll('#tvs > li.tv')].map((li) => li.dataset.state));
      assert.deepEqual(states, ['ready', 'ready', 'ready']);
      assert.equal(calls.filter((c) => c.name === 'start').length, 0);
      // The report, read back, says what the log holds.
      const { header, head, lines } = reportParts(await pageCsv(page));
      assert.equal(header[0][1], 'Hotel Aurora');
      const col = (line, name) => line[head.indexOf(name)];
      const stamp = (ms) => page.evaluate((t) => {
        const d = new Date(t);
        const p = (n) => String(n).padStart(2, '0');
        return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
      }, ms);
      for (const t of site.tvs) {
        const line = lines.find((l) => l[0] === t.ip);
        assert.deepEqual([col(line, 'Room'), col(line, 'Version before'), col(line, 'Version after'), col(line, 'State')],
          [t.room, t.last.before, t.last.after, 'Ready'], t.ip);
        assert.deepEqual([col(line, 'Ended'), col(line, 'First set up'), col(line, 'Last set up')],
          [await stamp(t.last.ended), await stamp(t.firstSetUp), await stamp(t.lastSetUp)], t.ip);
      }
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
    await svc.stop();

    // Day two: the old addresses are silent, the TVs answer on new ones.
    for (let i = 0; i < 3; i++) {
      await sim.control('POST', `/tv/${DAY1[i]}/set`, off);
      await sim.control('POST', `/tv/${DAY2[i]}/set`, { refuse: false, info: { ...hotelTv(DAY2[i], 101 + i, SERIALS[i], CURRENT).info, mode: 'serve' } });
    }
    svc = await ns.startService({ home });
    // Work goes on at the hotel from the page: its search finds the TVs on their new addresses
    // and reads them. A read tells each TV's serial number: the log's record moves to its new
    // address, and the page lists each TV once, there, with what the log holds of it.
    const browser2 = await launch();
    try {
      const { page, errors } = await openPage(browser2, `http://127.0.0.1:${svc.port}/`,
        { hello: PASS, latest: PASS, jobs: PASS, sites: PASS, site: PASS, start: PASS, scan: PASS });
      await page.waitForSelector('#sites:not([hidden])');
      await page.click('#siteList button.primary');
      await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 3);
      await page.click('#scan');
      await jobsDone(svc, DAY2);
      await page.selectOption('#sort', 'room');
      const rows = await waitFor(async () => {
        const r = await visibleRows(page);
        return JSON.stringify(r.map((x) => x.ip)) === JSON.stringify(DAY2) ? r : null;
      }, { timeoutMs: 30000, what: 'one row per TV, at its new address' });
      assert.deepEqual(rows.map((r) => [r.room, r.hint]), DAY2.map((_, i) => [`Room ${101 + i}`, '']));
      const states = await page.evaluate(() => [...document.querySelectorAll('#tvs > li.tv')].map((li) => li.dataset.state));
      assert.deepEqual(states, ['ready', 'ready', 'ready']);
      const { head, lines } = reportParts(await pageCsv(page));
      assert.deepEqual(lines.map((l) => l[0]).sort(), DAY2);
      for (const l of lines) assert.notEqual(l[head.indexOf('First set up')], '', l[0]);
      assert.deepEqual(errors, []);
    } finally {
      await browser2.close();
    }
    site = await waitFor(async () => {
      const s = await json(svc, 'site', { id });
      return s.tvs.length === 3 && s.tvs.every((t) => DAY2.includes(t.ip)) ? s : null;
    }, { timeoutMs: 30000, intervalMs: 100, what: 'the three TVs at their new addresses, no duplicates' });
    assert.deepEqual(site.tvs.map((t) => [t.ip, t.serial, t.state]).sort(), DAY2.map((ip, i) => [ip, SERIALS[i], 'ready']));
    assert.deepEqual((await json(svc, 'sites')).sites.map((s) => [s.name, s.tvs]), [['Hotel Aurora', 3]]);
    // A site the technician names: what is done next is recorded there.
    await json(svc, 'site', { new: true, name: '  Annex  ' });
    assert.equal((await svc.api('start', { ip: DAY2[0], info: true })).status, 200);
    await siteWith(svc, (x) => x.sites.some((e) => e.name === 'Annex' && e.tvs === 1), 'the typed site with one TV');
    await svc.stop();
    assert.equal(execFileSync('sqlite3', [file, 'PRAGMA integrity_check;']).toString().trim(), 'ok');
  } finally {
    await ns.destroy();
  }
});

test('a search in a new tab keeps what was done: the ready stay ready, the failed stay failed', { skip, timeout: 300000 }, async () => {
  const NET = '10.77.65';
  const GOOD = [11, 12, 13, 14].map((n) => `${NET}.${n}`);
  const BAD = [15, 16].map((n) => `${NET}.${n}`);
  const ns = await createNetns({ prefix: 'zstab' });
  try {
    await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...GOOD.map((h) => `${h}/24`), ...BAD.map((h) => `${h}/24`)] });
    await ns.startSim({
      tvs: [
        ...GOOD.map((h, i) => hotelTv(h, 401 + i, `G${i}`, OLD)),
        ...BAD.map((h, i) => hotelTv(h, 501 + i, `B${i}`, OLD,
          { installer: { output: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' } })),
      ],
      feed: { port: FEED_PORT, caDir: CA_DIR, ...CURRENT, apkSize: 100000 },
    });
    const svc = await ns.startService({ home: newHome() });
    for (const ip of [...GOOD, ...BAD]) assert.equal((await svc.api('start', { ip })).status, 200);
    await jobsDone(svc, [...GOOD, ...BAD]);
    const outcome = async () => Object.fromEntries((await json(svc, 'jobs')).map((j) => {
      const o = j.read && j.last ? j.last : j;
      return [j.ip, [o.step, o.code ?? '']];
    }));
    const want = Object.fromEntries([...GOOD.map((ip) => [ip, ['done', '']]), ...BAD.map((ip) => [ip, ['error', 'INSTALL_FAILED']])]);
    assert.deepEqual(await outcome(), want);

    // A new tab, as after the browser was closed: the search lists every TV and reads none.
    const browser = await launch();
    try {
      const { page, errors, calls } = await openPage(browser, `http://127.0.0.1:${svc.port}/`,
        { hello: PASS, latest: PASS, jobs: PASS, sites: PASS, site: PASS, scan: PASS, start: PASS });
      await page.click('#scan');
      await page.waitForFunction((n) => document.querySelectorAll('#tvs li.tv').length === n && !document.getElementById('scan').disabled, 6);
      const polls = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
      const k = polls();
      await waitFor(() => polls() >= k + 2, { what: 'two answered polls' });
      assert.equal(calls.filter((c) => c.name === 'start').length, 0, 'no TV read again');
      const states = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#tvs > li.tv')].map((li) => [li.dataset.ip, li.dataset.state])));
      assert.deepEqual(states, Object.fromEntries([...GOOD.map((ip) => [ip, 'ready']), ...BAD.map((ip) => [ip, 'failed'])]));
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
    assert.deepEqual(await outcome(), want, 'the service still holds every outcome');
    await svc.stop();
  } finally {
    await ns.destroy();
  }
});

test('killed during twenty activations: every ended one is kept, the rest are interrupted', { skip, timeout: 300000 }, async () => {
  const NET = '10.77.64';
  const QUICK = Array.from({ length: 10 }, (_, i) => `${NET}.${11 + i}`);
  const SLOW = Array.from({ length: 10 }, (_, i) => `${NET}.${31 + i}`);
  const ns = await createNetns({ prefix: 'zskill' });
  try {
    await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...QUICK.map((h) => `${h}/24`), ...SLOW.map((h) => `${h}/24`)] });
    await ns.startSim({
      tvs: [
        // Current: the activation ends at once, nothing to install.
        ...QUICK.map((h, i) => hotelTv(h, 201 + i, `Q${i}`, CURRENT)),
        // Outdated: the package takes minutes to arrive, so these are still downloading.
        ...SLOW.map((h, i) => hotelTv(h, 301 + i, `S${i}`, OLD)),
      ],
      feed: { port: FEED_PORT, caDir: CA_DIR, ...CURRENT, apkSize: 200000, package: { chunkSize: 16384, chunkDelayMs: 5000 } },
    });
    const home = newHome();
    let svc = await ns.startService({ home });
    for (const ip of [...QUICK, ...SLOW]) assert.equal((await svc.api('start', { ip })).status, 200);
    await jobsDone(svc, QUICK);
    await waitFor(async () => {
      const jobs = await json(svc, 'jobs');
      return SLOW.every((ip) => jobs.some((j) => j.ip === ip && j.step === 'download')) || null;
    }, { timeoutMs: 60000, intervalMs: 200, what: 'the slow ones downloading' });
    // The log has every ended one before the end comes.
    const before = await siteWith(svc, (s) => s.sites.length === 1 && s.sites[0].ready === 10 && s.sites[0].running === 10,
      'ten ready and ten running in the log');
    const { file } = before;
    svc.proc.kill('SIGKILL');
    await svc.exited;
    assert.equal(execFileSync('sqlite3', [file, 'PRAGMA integrity_check;']).toString().trim(), 'ok');

    svc = await ns.startService({ home });
    const sites = await json(svc, 'sites');
    assert.deepEqual(sites.sites.map((s) => [s.tvs, s.ready, s.interrupted, s.running]), [[20, 10, 10, 0]]);
    const site = await json(svc, 'site', { id: sites.sites[0].id });
    const state = Object.fromEntries(site.tvs.map((t) => [t.ip, [t.state, t.last?.outcome]]));
    for (const ip of QUICK) assert.deepEqual(state[ip], ['ready', 'done'], ip);
    for (const ip of SLOW) assert.deepEqual(state[ip], ['interrupted', 'interrupted'], ip);
    await svc.stop();
  } finally {
    await ns.destroy();
  }
});

test('a damaged log is put aside once, a new one started, and the key beside it never touched', { skip, timeout: 120000 }, async () => {
  const ns = await createNetns({ prefix: 'zsdmg' });
  try {
    const home = newHome();
    const dir = path.join(home, '.config', 'Zandolin Setup');
    fs.mkdirSync(dir, { recursive: true });
    const key = Buffer.from('not a key the program reads unless it activates a TV\n');
    fs.writeFileSync(path.join(dir, 'adbkey'), key, { mode: 0o600 });
    fs.writeFileSync(path.join(dir, 'site-log.db'), Buffer.alloc(8192, 0x5a));
    const svc = await ns.startService({ home });
    const first = await json(svc, 'sites');
    assert.equal(first.kept, true);
    assert.ok(first.movedAside && /^site-log\.damaged-\d{8}-\d{6}(-\d+)?\.db$/.test(first.movedAside.movedTo), JSON.stringify(first.movedAside));
    assert.deepEqual(first.sites, []);
    assert.equal((await json(svc, 'sites')).movedAside, null, 'told once');
    assert.deepEqual(fs.readFileSync(path.join(dir, 'adbkey')), key);
    assert.deepEqual(fs.readFileSync(path.join(dir, first.movedAside.movedTo)), Buffer.alloc(8192, 0x5a));
    await svc.stop();
  } finally {
    await ns.destroy();
  }
});
