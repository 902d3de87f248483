// Finding TVs beyond the computer's own /24, against the real binary: the laptop at
// 10.77.1.1/22 in a namespace of its own, joined by a veth to a second namespace that is the
// hotel's router and holds the simulated TVs: two on the laptop's own /24, one elsewhere on its
// /22, three on a routed TV network 10.78.0.0/22 (reached through the router at 10.77.1.254).
// The router forwards nothing, so every other address of the routed network stays silent.
//
// The default search covers the own /24 only and says so; a range search of the routed network
// finds every TV there, with progress up to the total; the computer's own /22 is offered with its
// real prefix; a stop ends the sweep at once; a page closed mid-search leaves the search to end
// by its own bound; typed entries the service refuses are named on the page; the ranges
// searched at a site are offered again after a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createNetns, netnsUnavailable } from './lib/netns.mjs';
import { waitFor, tempDir } from './lib/harness.mjs';
import { launch, openPage, PASS, screens } from './lib/browser.mjs';
import path from 'node:path';

const skip = netnsUnavailable();
const OWN24 = ['10.77.1.20', '10.77.1.21'];
const OWN22 = ['10.77.0.30'];
const ROUTED = ['10.78.0.5', '10.78.1.6', '10.78.3.250'];
const ALL = [...OWN24, ...OWN22, ...ROUTED];
const PAGE_CALLS = { hello: PASS, latest: PASS, jobs: PASS, scan: PASS, probe: PASS, start: PASS, sites: PASS, site: PASS,
  search: PASS, 'search/state': PASS, 'search/stop': PASS, networks: PASS };

let laptop;
let hotel;
let svc;
let browser;
let home;

const tvInfo = (ip, room) => ({ deviceName: `Room ${room} TV`, info: { body: { app: 'zandolin', mode: 'hotel', hotel: 'Hotel Meridian',
  room: String(room), versionName: '3.0.0', versionCode: 300, openOnBoot: true, overlay: true } } });

async function startService() {
  svc = await laptop.startService({ home });
  return svc;
}

before(async () => {
  if (skip) return;
  laptop = await createNetns({ prefix: 'zsrl' });
  hotel = await createNetns({ prefix: 'zsrh' });
  await laptop.linkTo(hotel, 'l0', 'h0', {
    addrs: ['10.77.1.1/22'],
    otherAddrs: ['10.77.1.254/22', ...[...OWN24, ...OWN22].map((ip) => `${ip}/22`)],
  });
  // The routed TV network lives behind the router: its TVs' addresses on an interface there.
  await hotel.addVeth('tv0', { addrs: ROUTED.map((ip) => `${ip}/22`) });
  await laptop.exec('ip', ['route', 'add', '10.78.0.0/22', 'via', '10.77.1.254']);
  await hotel.startSim({ tvs: ALL.map((host, i) => ({ host, app: { versionCode: 300, versionName: '3.0.0' }, ...tvInfo(host, 100 + i) })) });
  home = path.join(tempDir('zs-search-'), 'home');
  await startService();
  browser = await launch();
}, { timeout: 120000 });

after(async () => {
  await browser?.close();
  await laptop?.destroy();
  await hotel?.destroy();
});

const call = async (name, body) => {
  const r = await svc.api(name, body === undefined ? undefined : JSON.stringify(body));
  return { status: r.status, json: r.json, text: r.body };
};
const stateOf = async () => (await call('search/state')).json;
// Sockets of the laptop's namespace still connecting: the sweep's attempts in flight.
async function connecting() {
  const { stdout } = await laptop.exec('cat', ['/proc/net/tcp']);
  return stdout.split('\n').slice(1).filter((l) => l.trim().split(/\s+/)[3] === '02').length;
}
const doneState = (timeoutMs = 30000) => waitFor(async () => {
  const st = await stateOf();
  return st.done ? st : null;
}, { timeoutMs, intervalMs: 100, what: 'the search to end' });

test('finding every TV of a routed TV network', { skip: skip || false, timeout: 300000 }, async (t) => {
  await t.test('the default search covers the own /24 only, and says which network that was', async () => {
    const r = await call('scan');
    assert.equal(r.status, 200);
    assert.deepEqual((r.json.tvs ?? []).map((f) => f.ip), OWN24);
    assert.deepEqual(r.json.searched, ['10.77.1.0/24']);
    assert.equal(r.json.nets, 1);
  });

  await t.test('the computer\'s networks are offered with their real prefix', async () => {
    const r = await call('networks');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.own, [{ cidr: '10.77.0.0/22', addresses: 1022, address: '10.77.1.1' }]);
  });

  await t.test('a range search of the routed network finds every TV there, progress rising to the total', async () => {
    const idle = await connecting();
    const r = await call('search', { ranges: '10.78.0.0/22' });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['id', 'total']);
    assert.equal(r.json.total, 1022);
    const seen = [];
    const st = await waitFor(async () => {
      const s = await stateOf();
      seen.push(s.swept);
      return s.done ? s : null;
    }, { timeoutMs: 30000, intervalMs: 50, what: 'the search to end' });
    assert.deepEqual(Object.keys(st), ['id', 'swept', 'total', 'found', 'done', 'ranges']);
    assert.equal(st.id, r.json.id);
    assert.equal(st.swept, 1022);
    assert.equal(st.total, 1022);
    assert.deepEqual(st.found.map((f) => f.ip), ROUTED);
    for (const f of st.found) {
      assert.equal(f.adb, true, JSON.stringify(f));
      assert.ok(f.info, JSON.stringify(st.found));
      assert.equal(f.info.hotel, 'Hotel Meridian');
    }
    assert.ok(seen.some((n) => n > 0 && n < 1022), `progress between the ends: ${seen.join(',')}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], 'progress never goes back');
    assert.equal(await connecting(), idle);
  });

  await t.test('a stop ends the sweep at once', async () => {
    const idle = await connecting();
    assert.equal((await call('search', { ranges: '10.78.0.0/22, 10.77.0.0/22' })).status, 200);
    await waitFor(async () => (await stateOf()).swept > 100, { timeoutMs: 20000, intervalMs: 20, what: 'the sweep under way' });
    assert.ok(await connecting() > idle, 'attempts in flight during the sweep');
    const t0 = Date.now();
    const r = await call('search/stop');
    assert.deepEqual(r.json, { stopped: true });
    const st = await stateOf();
    assert.ok(Date.now() - t0 < 2500, `the stop took ${Date.now() - t0} ms`);
    assert.equal(st.done, true);
    assert.ok(st.swept < st.total, `${st.swept} of ${st.total}`);
    await waitFor(async () => (await connecting()) === idle, { timeoutMs: 2000, intervalMs: 20, what: 'sockets back to the idle count' });
    assert.deepEqual((await call('search/stop')).json, { stopped: false });
  });

  await t.test('typed entries the service refuses come back named', async () => {
    for (const [typed, reason, entry] of [
      ['8.8.8.0/24', 'not private', '8.8.8.0/24'],
      ['10.78.0.1, 127.0.0.1', 'not private', '127.0.0.1'],
      ['10.0.0.012', 'malformed', '10.0.0.012'],
      ['10.1.2.3-2', 'ends before it starts', '10.1.2.3-2'],
      ['10.0.0.0/8', 'too many', '10.0.0.0/8'],
    ]) {
      const r = await call('search', { ranges: typed });
      assert.equal(r.status, 400, typed);
      assert.equal(r.text, `bad range: ${reason}: ${entry}\n`, typed);
    }
    // Another kind of body is refused the same way: nothing to search.
    assert.equal((await call('search', { ranges: 7 })).status, 400);
  });

  await t.test('on the page: a typed range, its progress and its TVs; the own network one click away', async () => {
    const { page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, PAGE_CALLS);
    page.setDefaultTimeout(30000);
    try {
      // The own /22 and the ranges searched so far at this site are offered.
      await page.waitForSelector('#nets:not([hidden]) button.chip');
      const chips = await page.$$eval('#netList button.chip', (bs) => bs.map((b) => [b.dataset.ranges, b.textContent]));
      assert.deepEqual(chips[0], ['10.77.0.0/22', '10.77.0.0/22 — this computer, 1,022 addresses']);
      assert.ok(chips.some(([r, label]) => r === '10.78.0.0/22' && label === '10.78.0.0/22 — searched here before'),
        JSON.stringify(chips));

      // A refused entry is named, and the text stays to be mended.
      await page.fill('#ip', '10.78.0.0/22, 8.8.8.8');
      await page.press('#ip', 'Enter');
      await page.waitForFunction(() => document.getElementById('ipmsg').textContent !== '');
      assert.match(await page.textContent('#ipmsg'), /^“8\.8\.8\.8” is not a local network/);
      assert.equal(await page.inputValue('#ip'), '10.78.0.0/22, 8.8.8.8');
      assert.equal(await page.getAttribute('#ip', 'aria-invalid'), 'true');

      await page.fill('#ip', '10.78.0.0/22');
      await page.click('#add');
      await page.waitForFunction(() => /^Searching 10\.78\.0\.0\/22: /.test(document.getElementById('searchText').textContent));
      assert.equal(await page.isVisible('#searchStop'), true);
      await page.waitForFunction(() => /^Searched 10\.78\.0\.0\/22: 1,022 addresses, 3 TVs found\.$/.test(
        document.getElementById('searchText').textContent));
      assert.equal(await page.textContent('#ipmsg'), '');
      assert.equal(await page.inputValue('#ip'), '');
      const listed = await page.$$eval('#tvs > li.tv', (lis) => lis.map((li) => li.dataset.ip));
      for (const ip of ROUTED) assert.ok(listed.includes(ip), `${ip} listed: ${listed}`);

      // The own network, in one click: the TV elsewhere on the /22 is found too.
      await page.click('#netList button.chip[data-ranges="10.77.0.0/22"]');
      await page.waitForFunction(() => /^Searched 10\.77\.0\.0\/22: 1,022 addresses, 3 TVs found\.$/.test(
        document.getElementById('searchText').textContent));
      const now = await page.$$eval('#tvs > li.tv', (lis) => lis.map((li) => li.dataset.ip));
      for (const ip of ALL) assert.ok(now.includes(ip), `${ip} listed: ${now}`);
      await screens(page, 'search-ranges', 'h-find');
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  await t.test('a page closed mid-search leaves it to end by its own bound', async () => {
    const { page } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, PAGE_CALLS);
    await page.fill('#ip', '10.78.0.0/22');
    await page.click('#add');
    await page.waitForFunction(() => /^Searching /.test(document.getElementById('searchText').textContent));
    await page.close();
    const t0 = Date.now();
    // 1,022 addresses at the pace, the last attempts and the slack: well within 15 s.
    const st = await doneState(15000);
    assert.equal(st.swept, st.total);
    assert.ok(Date.now() - t0 < 15000);
    await waitFor(async () => (await connecting()) === 0, { timeoutMs: 2000, intervalMs: 20, what: 'no attempt left in flight' });
  });

  await t.test('after a restart, the site offers the ranges it searched', async () => {
    await call('quit');
    await waitFor(async () => { try { await svc.api('hello'); return false; } catch { return true; } },
      { timeoutMs: 10000, intervalMs: 100, what: 'the program to end' }).catch(() => {});
    await svc.stop();
    await startService();
    const sites = (await call('sites')).json;
    const site = sites.sites.find((s) => s.name === 'Hotel Meridian');
    assert.ok(site, JSON.stringify(sites));
    assert.equal((await call('site', { id: site.id })).status, 200);
    const r = await call('networks');
    assert.deepEqual(r.json.searched.slice(0, 2), ['10.78.0.0/22', '10.77.0.0/22']);
  });
});
