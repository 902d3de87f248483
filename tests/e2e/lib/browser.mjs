// Headless Debian chromium for the page tests: a fresh profile per launch, the browser's
// language list set on its command line, API calls answered by the test (page.route) or
// passed to the real service, screenshots under tests/artifacts/.
//
// Safety: an API call the test did not answer and did not explicitly pass through is
// aborted inside the browser, so a page under test never makes the real service scan,
// probe, start or ask the release feed unless the test says so.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.ZANDOLIN_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = path.resolve(new URL('../../artifacts', import.meta.url).pathname);

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const WIDE = { width: 1200, height: 900 };
export const NARROW = { width: 560, height: 900 };

// languages: the browser's list of preferred languages, first one first.
export async function launch({ languages = ['en'], viewport = WIDE } = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no chromium at ${CHROMIUM} (scripts/deps.sh --test installs it)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-chromium-'));
  let ctx;
  try {
    ctx = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...FLAGS, `--lang=${languages[0]}`, `--accept-lang=${languages.join(',')}`],
      viewport,
      timeout: 60000,
    });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  ctx.setDefaultTimeout(20000);
  return {
    ctx,
    async close() {
      await ctx.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const PASS = Symbol('pass to the real service');
const REPLY = Symbol('reply');
// A reply with a status of its own (and an optional JSON body or raw text).
export const reply = (status, body) => ({ [REPLY]: true, status, body });

// Answers "/api/NAME" calls of the page from table[NAME]: a JSON value, reply(status, body),
// PASS, or a function (body, call) => one of those (it may wait). Returns the list of calls,
// each { name, body, headers, at, status }.
export async function routeApi(page, table = {}) {
  const calls = [];
  await page.route(/\/api\/[^?#]+$/, async (route) => {
    const req = route.request();
    const name = new URL(req.url()).pathname.slice('/api/'.length);
    let body;
    try { body = JSON.parse(req.postData() ?? 'null'); } catch { body = req.postData(); }
    const call = { name, body, headers: req.headers(), at: Date.now(), status: undefined };
    calls.push(call);
    let h = table[name];
    if (typeof h === 'function') h = await h(body, call);
    try {
      if (h === PASS) {
        const res = await route.fetch({ timeout: 30000 });
        call.status = res.status();
        await route.fulfill({ response: res });
      } else if (h === undefined) {
        call.status = 'aborted';
        await route.abort('failed');
      } else if (h && h[REPLY]) {
        call.status = h.status;
        await route.fulfill({ status: h.status, contentType: typeof h.body === 'string' ? 'text/plain' : 'application/json',
          body: typeof h.body === 'string' ? h.body : JSON.stringify(h.body ?? {}) });
      } else {
        call.status = 200;
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(h) });
      }
    } catch (e) {
      // The page may be gone (closed after a test) while a reply was being made.
      if (!/closed|disposed|Target/.test(String(e))) throw e;
    }
  });
  return calls;
}

// A failed job's error members as the service writes them: the bare code (or none), the
// message, and the two as one text.
export function failure(code, detail = '') {
  const bare = ['REFUSED', 'UNAUTHORIZED', 'ANDROID_TOO_OLD'].includes(code);
  return { error: !code ? detail : bare ? code : `${code}: ${detail}`, code, detail };
}

// Opens the page at url with a fresh tab; collects script errors and every request it makes.
export async function openPage(browser, url, table) {
  const page = await browser.ctx.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), at: Date.now() }));
  const calls = table ? await routeApi(page, table) : [];
  await page.goto(url, { waitUntil: 'load' });
  return { page, errors, requests, calls };
}

// The page's texts in every language as it shows them, once the service has described itself
// (the release feed's site is filled in then); read through the page's test seam.
export function pageTexts(page) {
  return page.evaluate(async () => { await window.zandolinTest.ready; return window.zandolinTest.texts(); });
}

// The report's text as Download would save it (through the test seam).
export function pageCsv(page) {
  return page.evaluate(() => window.zandolinTest.csv());
}

// Everything a person sees in each row of the TV list (runs in the page).
const rowsNow = () => [...document.querySelectorAll('#tvs > li.tv')].map((li) => {
    const btn = li.querySelector('button.act');
    const prog = li.querySelector('.status progress');
    return {
      ip: li.dataset.ip,
      title: li.querySelector('.title').textContent,
      meta: li.querySelector('.meta').textContent,
      pills: [...li.querySelectorAll('.pills .pill')].map((p) => `${p.classList[1]}:${p.textContent}`),
      button: { text: btn.textContent, disabled: btn.disabled, primary: btn.classList.contains('primary') },
      status: li.querySelector('.status').textContent,
      statusPill: li.querySelector('.status .pill') ? li.querySelector('.status .pill').className.replace('pill ', '') : null,
      prompt: !!li.querySelector('.status .prompt'),
      progress: prog ? Number(prog.value) : null,
    };
  });

export function readRows(page) {
  return page.evaluate(rowsNow);
}

// Clicks an element and runs `read` (a function without arguments, run in the page) in the
// same task, so that no poll or reply can change the page in between.
export function clickThen(page, selector, read) {
  return page.evaluate(`(() => { document.querySelector(${JSON.stringify(selector)}).click(); return (${read})(); })()`);
}

export const clickThenReadRows = (page, selector) => clickThen(page, selector, rowsNow);

// Runs in the page: every text node under `scope` that holds `mark` (e.g. U+202E, the
// right-to-left override), with the part of the page it is in and the element that isolates
// its direction (a <bdi>, or any element with a dir attribute), if any, and that element's
// whole text.
function isolatedNow({ scope, mark }) {
  const out = [];
  const root = document.querySelector(scope);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.includes(mark)) continue;
    const box = n.parentElement.closest('bdi, [dir]');
    const part = n.parentElement.closest('.title, .meta, .roomtag, .pills, .status, .hint, #latest, #feedmsg, #askText');
    out.push({
      part: part ? part.id || part.classList[0] : null,
      box: box && root.contains(box) ? (box.tagName === 'BDI' ? 'bdi' : `dir=${box.getAttribute('dir')}`) : null,
      text: box ? box.textContent : n.data,
    });
  }
  return out;
}

export function isolated(page, scope, mark = '\u202e') {
  return page.evaluate(isolatedNow, { scope, mark });
}

export async function shot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}

// The screens of the docs: the page's first screen at 1366 and 400 px (from the element with
// the id `from` on, when given), in the artifacts folder and, with ZANDOLIN_SCREENS_DIR set,
// there as well (docs/screens).
export async function screens(page, name, from = '') {
  const dir = process.env.ZANDOLIN_SCREENS_DIR || '';
  for (const [w, h] of [[1366, 900], [400, 860]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((id) => window.scrollTo(0, id ? document.getElementById(id).getBoundingClientRect().top + window.scrollY - 8 : 0), from);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}-${w}.png`);
    await page.screenshot({ path: file });
    if (dir) { fs.mkdirSync(dir, { recursive: true }); fs.copyFileSync(file, path.join(dir, `${name}-${w}.png`)); }
  }
  await page.setViewportSize({ width: 1366, height: 900 });
}

// Screenshots of the same state at the wide and the 560 px width.
export async function shotBoth(page, name) {
  const before = page.viewportSize();
  await page.setViewportSize(WIDE);
  await shot(page, `${name}-wide`);
  await page.setViewportSize(NARROW);
  await shot(page, `${name}-560`);
  await page.setViewportSize(before);
}
