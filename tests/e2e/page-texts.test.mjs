// The page's texts: the translation table in all six languages, the language the browser's
// list chooses, and the page loading nothing but itself and its API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startService } from './lib/harness.mjs';
import { launch, openPage, PASS, shotBoth, failure, pageTexts } from './lib/browser.mjs';

// Every key the page needs, with the placeholders its text carries.
const KEYS = {
  quit: [], beforeTitle: [], before1: [], before2: [], before3: [], findTitle: [], scan: [], scanning: [],
  or: [], ipLabel: [], add: [], badIp: [], tvsTitle: [], none: [], noneFound: [], activate: [], again: [],
  activateAll: [], notInstalled: [], installed: ['v'], outdated: [], overlayOn: [], overlayOff: [], adbOff: [],
  room: ['r'], account: ['a'], notSignedIn: [], s_connect: [], s_prompt: [], s_download: ['p'],
  s_install: ['p'], s_permission: [], s_open: [], s_done: [], s_doneUpd: ['v'], s_noAdb: [], e_REFUSED: [],
  e_UNAUTHORIZED: [], e_NO_INTERNET: [], e_INSTALL_FAILED: ['m'], e_ANDROID_TOO_OLD: [], e_other: ['m'],
  latest: ['v'], playerNote: [], bye: [],
  // The overview of many TVs, its bulk actions, the report and the hints under a row.
  c_all: [], c_ready: [], c_update: [], c_prompt: [], c_working: [], c_failed: [], c_adboff: [], c_old: [],
  byState: [], progress: ['n', 'x'], filter: [], sortLabel: [], sort_found: [], sort_room: [], sort_state: [],
  sort_ip: [], setupN: ['n'], retryN: ['n'], askStart: ['n'], startN: ['n'], cancel: [], askQuit: ['n'],
  quitAnyway: [], restore: ['n'], csv: [], print: [], csvCols: [], yes: [], no: [], noMatch: [], feedDown: ['m'],
  h_prompt: ['s'], h_old: ['v'], fix_storage: [], fix_downgrade: [], fix_signature: [], fix_oldsdk: [],
  fix_badApk: [], fix_blocked: [], fix_abi: [], r_done: [], r_doneUpd: ['v'], r_noAdb: [], prepShow: [],
  prepHide: [], a11yAct: ['b', 'ip', 'tv'],
  // Added since: the states of a TV whose app could not be checked and of one that does not
  // answer, and the page's word that the program has ended.
  c_unchecked: [], h_unchecked: [], c_asleep: [], s_asleep: [], gone: [],
  // The report's header, its choice of lines and its further columns.
  onlyShown: [], csvMore: [], rep_title: ['d', 'site'], rep_site: [], rep_dates: [], rep_computer: [], rep_offered: [],
  rep_counts: [], rep_filtered: ['n', 'x'], rep_network: ['n'],
  // The site log: the offer to go on at a site, forgetting one, a TV not seen yet today, the
  // log's own troubles, and an activation the program's end cut short.
  siteOffer: ['d', 'f', 'n', 'r', 'site'], newSite: [], forgetSite: [], askForget: ['n', 'site'], forgetYes: [],
  lastSeen: ['d'], logOff: ['m'], logMoved: ['f'], r_interrupted: [], siteNameLabel: [],
  // The package kept on this computer: preparing it, the banner while the feed is down, and
  // the note on an activation that used it.
  prepare: [], preparing: [], offlineReady: ['v'], prepareFailed: ['m'], feedDownStored: ['d', 'm', 'v'],
  offlineFrom: ['d', 'v'],
  // A TV whose run was stopped on its own.
  e_STOPPED: [],
  // Walking the floors: keeping the TVs asking, the list of those waiting for someone, its
  // printout, a row's Stop, the word that a TV was allowed, and the prompt's clock.
  walkN: ['n'], askWalk: ['n'], walkYes: ['n'], keepAsk: [], waitTitle: ['n'], waitHelp: [], waitNone: [],
  waitPrint: [], waitClose: [], waitCols: [], waitPrintTitle: ['d', 'site'], stop: [], approved: ['who'],
  h_promptLeft: ['n', 't'], keepAskTip: [],
  // Searching typed ranges: the hint, the search's line, the networks offered, the refusals.
  rangeTip: [], netsTitle: [], searchedNets: ['nets'], searchedNone: [],
  searchingRanges: ['n', 'r', 'total', 'tvs'], searchedRanges: ['r', 'total', 'tvs'], searchStopped: ['n', 'r', 'total', 'tvs'],
  ownNet: ['c', 'n'], searchedBefore: ['r'], r_malformed: ['e'], r_backwards: ['e'], r_private: ['e'], r_many: ['e'],
};
// Texts that may read the same as the English one in another language.
const MAY_MATCH_ENGLISH = new Set(['installed', 'tvsTitle', 'account', 'e_other', 'a11yAct', 'no',
  'rep_site', 'rep_dates', 'rep_computer', 'rep_counts']);
const FEED_SITE = process.env.ZANDOLIN_FEED_SITE || 'zandolin.app';

const UI = path.resolve(new URL('../../src/ui', import.meta.url).pathname);
// Every language's table as it was when the page was one file (with the feed site's
// placeholder as written there), taken from that file.
const BEFORE = JSON.parse(fs.readFileSync(new URL('./fixtures/page-texts.json', import.meta.url), 'utf8'));
const files = (dir) => fs.readdirSync(dir, { withFileTypes: true })
  .flatMap((e) => (e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]));

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
const bolds = (s) => (s.match(/<b>/g) || []).length;

let svc;
before(async () => { svc = await startService(); });
after(async () => { await svc?.stop(); });

const fakes = { hello: PASS, jobs: PASS, latest: { versionCode: 240, versionName: '2.4.0', url: 'https://x/a.apk', sha256: 'ab' } };

test('every language has every key with the same placeholders, translated, and the feed site filled in', async () => {
  const b = await launch();
  try {
    const { page, errors, requests } = await openPage(b, `http://127.0.0.1:${svc.port}/`, fakes);
    const T = await pageTexts(page);
    assert.deepEqual(Object.keys(T).sort(), ['de', 'en', 'es', 'fr', 'it', 'pt']);
    for (const [lang, table] of Object.entries(T)) {
      assert.deepEqual(Object.keys(table).sort(), Object.keys(KEYS).sort(), `keys of ${lang}`);
      for (const [key, want] of Object.entries(KEYS)) {
        const text = table[key];
        assert.equal(typeof text, 'string', `${lang}.${key}`);
        assert.ok(text.trim().length > 0, `${lang}.${key} is empty`);
        assert.deepEqual(placeholders(text), want, `placeholders of ${lang}.${key}: ${text}`);
        if (/^before\d$/.test(key)) assert.equal(bolds(text), bolds(T.en[key]), `bold passages of ${lang}.${key}`);
        else assert.doesNotMatch(text, /[<>]/, `${lang}.${key} holds markup`);
        if (lang !== 'en' && !MAY_MATCH_ENGLISH.has(key)) assert.notEqual(text, T.en[key], `${lang}.${key} is not translated`);
      }
      assert.ok(table.e_NO_INTERNET.includes(FEED_SITE), `${lang}.e_NO_INTERNET names ${FEED_SITE}`);
      assert.doesNotMatch(table.e_NO_INTERNET, /@/);
      assert.ok(table.feedDown.includes(FEED_SITE), `${lang}.feedDown names ${FEED_SITE}`);
      assert.ok(table.feedDownStored.includes(FEED_SITE), `${lang}.feedDownStored names ${FEED_SITE}`);
      assert.equal(table.csvCols.split('|').length, T.en.csvCols.split('|').length, `columns of ${lang}.csvCols`);
      assert.equal(table.waitCols.split('|').length, T.en.waitCols.split('|').length, `columns of ${lang}.waitCols`);
    }

    // Every element that names a key got its text; nothing else was loaded.
    const unfilled = await page.evaluate(() => [...document.querySelectorAll('[data-t],[data-th]')]
      .filter((el) => !el.textContent.trim()).map((el) => el.dataset.t || el.dataset.th));
    assert.deepEqual(unfilled, []);
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    assert.equal(await page.textContent('#ver'), 'v1.1.0');
    // The version is the page's footer, below everything else.
    assert.equal(await page.textContent('main > footer:last-child'), 'Zandolin Setup v1.1.0');
    assert.equal(await page.title(), 'Zandolin Setup');
    const foreign = requests.filter((r) => !r.url.startsWith(`http://127.0.0.1:${svc.port}/`));
    assert.deepEqual(foreign, []);
    // The page's own files: each file of its folder but index.html (served at "/"), once.
    const own = files(UI).map((f) => '/' + path.relative(UI, f)).filter((p) => p !== '/index.html');
    const paths = [...new Set(requests.map((r) => new URL(r.url).pathname))].sort();
    assert.deepEqual(paths.filter((p) => !/^\/api\//.test(p)), ['/', ...own].sort());
    assert.ok(paths.every((p) => !/^\/api\//.test(p) || /^\/api\/(hello|latest|jobs|sites|search\/state|networks)$/.test(p)), paths.join(' '));
    assert.deepEqual(errors, []);
  } finally {
    await b.close();
  }
});

// The texts a table has as it stands cut to the keys the page had before its modules (texts
// added since come after those, in every table).
const asBefore = (table, lang) => Object.fromEntries(Object.entries(table).slice(0, Object.keys(BEFORE[lang]).length));

test('the six languages are byte for byte those of the page before its modules', async () => {
  // The modules as written, key order included.
  for (const lang of Object.keys(BEFORE)) {
    const table = (await import(path.join(UI, 'lang', `${lang}.js`))).default;
    assert.equal(JSON.stringify(asBefore(table, lang)), JSON.stringify(BEFORE[lang]), lang);
  }
  assert.deepEqual(fs.readdirSync(path.join(UI, 'lang')).sort(), Object.keys(BEFORE).map((l) => `${l}.js`).sort());
  // As the page shows them: the release feed's site, from the service, in its place.
  const b = await launch();
  try {
    const { page, errors } = await openPage(b, `http://127.0.0.1:${svc.port}/`, fakes);
    const shown = await pageTexts(page);
    const filled = JSON.parse(JSON.stringify(BEFORE).replaceAll('@ZANDOLIN_FEED_SITE@', FEED_SITE));
    const shownBefore = Object.fromEntries(Object.entries(shown).map(([lang, table]) => [lang, asBefore(table, lang)]));
    assert.equal(JSON.stringify(shownBefore), JSON.stringify(filled));
    assert.deepEqual(errors, []);
  } finally {
    await b.close();
  }
});

// The browser's own language list, as the person's system sets it.
const LANGS = [
  { languages: ['de-AT', 'en'], want: 'de' },
  { languages: ['pt-BR'], want: 'pt' },
  { languages: ['ja'], want: 'en' },
  { languages: ['ja', 'fr-CA', 'es'], want: 'fr' },
];

for (const { languages, want } of LANGS) {
  test(`browser languages ${languages.join(', ')} choose ${want}`, async () => {
    const b = await launch({ languages });
    try {
      const info = { app: 'zandolin', mode: 'hotel', hotel: 'Hotel Zur Post', room: '12', versionName: '2.3.0', versionCode: 230,
        openOnBoot: true, overlay: false, name: 'Zimmer-TV', maker: 'Amazon', model: 'AFTMM', sdk: 28 };
      let jobs = [];
      const { page, errors } = await openPage(b, `http://127.0.0.1:${svc.port}/`, {
        ...fakes,
        jobs: () => jobs,
        probe: (body) => ({ ip: body.ip, adb: true, info }),
        start: { ok: true },
      });
      const T = await pageTexts(page);
      assert.equal(await page.evaluate(() => navigator.languages.join(',')), languages.join(','));
      assert.equal(await page.getAttribute('html', 'lang'), want);
      assert.equal(await page.textContent('#quit'), T[want].quit);
      assert.equal(await page.textContent('#scan'), T[want].scan);
      assert.equal(await page.textContent('#tvs'), T[want].none);
      assert.equal(await page.getAttribute('#ip', 'placeholder'), '192.168.1.50');
      await page.waitForFunction(() => document.getElementById('latest').textContent !== '');
      assert.equal(await page.textContent('#latest'), T[want].latest.replace('{v}', '2.4.0'));

      // A TV row and an error in the chosen language.
      await page.fill('#ip', '10.20.0.7');
      await page.press('#ip', 'Enter');
      await page.waitForSelector('#tvs li.tv');
      const pills = await page.$$eval('#tvs .pills .pill', (els) => els.map((e) => e.textContent));
      assert.deepEqual(pills, ['Zandolin 2.3.0', T[want].outdated, T[want].overlayOff]);
      assert.match(await page.textContent('#tvs .meta'), new RegExp(T[want].room.replace('{r}', '12')));
      jobs = [{ ip: '10.20.0.7', step: 'error', progress: 0.5, ...failure('INSTALL_FAILED', 'Failure [INSTALL_FAILED_OLDER_SDK]'), done: true }];
      const wantStatus = `✕ ${T[want].e_INSTALL_FAILED.replace('{m}', 'Failure [INSTALL_FAILED_OLDER_SDK]')}`;
      await page.waitForFunction((s) => document.querySelector('#tvs .status').textContent === s, wantStatus);
      if (want === 'de') await shotBoth(page, 'page-german');
      assert.deepEqual(errors, []);
    } finally {
      await b.close();
    }
  });
}
