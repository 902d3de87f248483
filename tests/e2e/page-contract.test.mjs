// What the page and the service must agree on, checked against the real binary: the steps
// of a job the page knows how to show, the codes it has texts for, and the lowest Android
// level, which the page takes from the service's description and its texts name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { startService, waitFor } from './lib/harness.mjs';
import { launch, openPage, PASS, pageTexts } from './lib/browser.mjs';
import { visibleRows } from './lib/fleet.mjs';

const UI = path.resolve(new URL('../../src/ui', import.meta.url).pathname);

let svc;
let hello;
before(async () => {
  svc = await startService();
  hello = (await svc.api('hello')).json;
});
after(async () => { await svc?.stop(); });

test('the page shows exactly the steps the service reports, and has a text for every code', async () => {
  const { STEPS, CODES } = await import(path.join(UI, 'model.js'));
  assert.deepEqual(Object.keys(STEPS), hello.steps);
  const b = await launch();
  try {
    const { page, errors } = await openPage(b, `http://127.0.0.1:${svc.port}/`, { hello: PASS, jobs: [] });
    const texts = await pageTexts(page);
    for (const [lang, table] of Object.entries(texts)) {
      for (const code of CODES) assert.equal(typeof table[`e_${code}`], 'string', `${lang}.e_${code}`);
      for (const [step, shown] of Object.entries(STEPS)) {
        if (shown === 'text' || shown === 'bar') assert.equal(typeof table[`s_${step}`], 'string', `${lang}.s_${step}`);
      }
      // The hint under a too old TV names the service's lowest level in words.
      assert.match(table.h_old, new RegExp(`\\b${hello.minSdk}\\b`), `${lang}.h_old`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await b.close();
  }
});

test('a TV is too old below the level the service names, and not at it', async () => {
  const info = (sdk, room) => ({ app: 'zandolin', mode: 'hotel', hotel: 'Seaview', room, versionName: '3.0.0', versionCode: 300,
    openOnBoot: true, overlay: true, name: `TV ${room}`, maker: 'Amazon', model: 'AFTMM', sdk });
  const tvs = [
    { ip: '10.9.40.1', adb: true, info: info(hello.minSdk - 1, '1') },
    { ip: '10.9.40.2', adb: true, info: info(hello.minSdk, '2') },
    { ip: '10.9.40.3', adb: true },
    { ip: '10.9.40.4', adb: true },
  ];
  const tv = (ip, sdk) => ({ ip, model: 'AFTMM', maker: 'Amazon', name: 'Lobby', sdk, installed: false, overlay: false });
  const jobs = [
    { ip: '10.9.40.3', step: 'info', progress: 0, done: true, tv: tv('10.9.40.3', hello.minSdk - 1) },
    { ip: '10.9.40.4', step: 'info', progress: 0, done: true, tv: tv('10.9.40.4', hello.minSdk) },
  ];
  const b = await launch();
  try {
    const { page, errors, calls } = await openPage(b, `http://127.0.0.1:${svc.port}/`, {
      hello: PASS, jobs: () => jobs, start: { ok: true }, latest: { versionCode: 300, versionName: '3.0.0', url: 'x', sha256: 'x' },
      scan: { nets: 1, tvs },
    });
    await page.click('#scan');
    await page.waitForFunction(() => document.querySelectorAll('#tvs li.tv').length === 4);
    const polls = () => calls.filter((c) => c.name === 'jobs' && c.status !== undefined).length;
    const n = polls();
    await waitFor(() => polls() >= n + 2, { what: 'two answered polls' });
    const states = await page.evaluate(() => [...document.querySelectorAll('#tvs > li.tv')].map((li) => li.dataset.state));
    // By what the app's document says, and by what a read of the TV says.
    assert.deepEqual(states, ['old', 'ready', 'old', 'update']);
    const rows = await visibleRows(page);
    for (const i of [0, 2]) assert.match(rows[i].hint, new RegExp(`^Android API ${hello.minSdk - 1}: too old`));
    for (const i of [1, 3]) assert.equal(rows[i].hint, '');
    assert.deepEqual(errors, []);
  } finally {
    await b.close();
  }
});
