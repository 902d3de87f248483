#!/usr/bin/env node
// How long the page takes to redraw its TV list for one poll answer, with N TVs listed
// (default 300), in headless chromium. The page is the one the binary serves; its API answers
// are made up here (nothing reaches a TV). Each sample hands the page a new jobs answer (the
// progress figures of the working TVs move, some TVs finish), redraws, and forces style and
// layout, timed inside the page. Two kinds of poll answer: the usual one (the working TVs'
// figures move, one TV in 30 moves to its next step) and the worst one (every TV changes step,
// so every row is drawn anew); for each sort order and with a text filter.
//
//   node bench/redraw.mjs [N] [samples per case]
// with ZANDOLIN_BIN (default build/ci/zandolin-setup-testfeed). Writes bench/redraw-results.md.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService } from '../tests/e2e/lib/harness.mjs';
import { launch, openPage } from '../tests/e2e/lib/browser.mjs';

const N = Number(process.argv[2] || 300);
const SAMPLES = Number(process.argv[3] || 60);

const ipOf = (i) => `10.9.${30 + Math.floor(i / 200)}.${(i % 200) + 1}`;
const tvs = Array.from({ length: N }, (_, i) => ({ ip: ipOf(i), adb: true, info: {
  app: 'zandolin', mode: 'hotel', hotel: 'Hotel Aurora', room: String(100 + ((i * 37) % N)), versionName: '2.0.0', versionCode: 200,
  openOnBoot: true, overlay: true, name: `Room ${100 + i} TV`, maker: 'Amazon', model: 'AFTMM', sdk: 28 } }));

const svc = await startService();
const browser = await launch({ viewport: { width: 1366, height: 900 } });
const results = [];
try {
  const { page, errors } = await openPage(browser, `http://127.0.0.1:${svc.port}/`, {
    hello: { version: 'bench' }, latest: { versionCode: 300, versionName: '3.0.0', url: 'x', sha256: 'x' }, jobs: [],
    start: { ok: true }, scan: { nets: 1, tvs },
  });
  await page.click('#scan');
  await page.waitForFunction((n) => document.querySelectorAll('#tvs li.tv').length === n, N);
  // The page's own polls would redraw in between: stop them, the samples drive the redraws
  // (through the page's test seam).
  await page.evaluate(() => window.zandolinTest.stopPolling());

  const cases = [
    { name: 'usual poll, as found', sort: 'found', q: '', every: false },
    { name: 'usual poll, by room', sort: 'room', q: '', every: false },
    { name: 'usual poll, attention first', sort: 'state', q: '', every: false },
    { name: 'usual poll, text filter "room 1"', sort: 'found', q: 'room 1', every: false },
    { name: 'every row changes step, as found', sort: 'found', q: '', every: true },
    { name: 'every row changes step, attention first', sort: 'state', q: '', every: true },
  ];
  for (const c of cases) {
    const times = await page.evaluate(({ n, samples, c }) => {
      document.getElementById('sort').value = c.sort;
      document.getElementById('sort').dispatchEvent(new Event('change'));
      const q = document.getElementById('q');
      q.value = c.q;
      q.dispatchEvent(new Event('input'));
      const ipList = [...document.querySelectorAll('#tvs li.tv')].map((li) => li.dataset.ip).sort();
      const out = [];
      const STEPS = ['done', 'download', 'install'];
      const stepOf = ipList.map((_, i) => i % 3);
      for (let k = 0; k < samples; k++) {
        // A third finished, the rest downloading or installing at moving figures.
        stepOf.forEach((s, i) => { if (c.every || (i + k) % 30 === 0) stepOf[i] = (s + 1) % 3; });
        const answer = ipList.map((ip, i) => (stepOf[i] === 0
          ? { ip, step: 'done', progress: 0, done: true, updated: true,
            tv: { ip, model: 'AFTMM', maker: 'Amazon', name: `TV ${i}`, sdk: 28, installed: true, versionCode: 300, versionName: '3.0.0', overlay: true } }
          : { ip, step: STEPS[stepOf[i]], progress: ((k * 7 + i) % 100) / 100, done: false }));
        const t0 = performance.now();
        window.zandolinTest.showJobs(answer);
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
      }
      return out;
    }, { n: N, samples: SAMPLES, c });
    const s = times.slice(3).sort((a, b) => a - b);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
    results.push({ name: c.name, min: s[0], median: q(0.5), p95: q(0.95), max: s.at(-1) });
  }
  if (errors.length) throw new Error(errors.join('\n'));
} finally {
  await browser.close();
  await svc.stop();
}

const f = (v) => v.toFixed(1);
const md = [
  `# Page redraw for one poll answer (${new Date().toISOString()}, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}, ${N} TVs listed)`,
  '',
  '| list | min (ms) | median (ms) | 95th percentile (ms) | max (ms) |',
  '|---|---:|---:|---:|---:|',
  ...results.map((r) => `| ${r.name} | ${f(r.min)} | ${f(r.median)} | ${f(r.p95)} | ${f(r.max)} |`),
  '',
  `Each of ${SAMPLES} samples per row (the first 3 left out as warm-up): a new jobs answer, the`,
  `redraw of the list and the overview, and a forced style and layout pass, timed in the page.`,
  `Usual poll: 200 of the TVs download or install at moving figures and one TV in 30 moves on to`,
  `its next step. Every row changes step: every TV's row is drawn anew (the worst case).`,
  '',
].join('\n');
fs.writeFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'redraw-results.md'), md);
process.stdout.write(md);
