// The release feed is known only by its certificate: a feed whose certificate chains to
// another CA, or is made out to another host, is not the feed. The real binary must then
// find no release ("latest" fails), end an activation NO_INTERNET, send the TV nothing to
// install, and never even send the impostor its request.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT and trusts the
// CA kept in ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh sets both for build/ci).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, waitFor, freePort, forgetKeptPackage } from './lib/harness.mjs';
import { startTV, startFeed } from '../sim/index.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const VERSION_PATH = '/download/version.json';

let svc;
let adbPort;
let hostNo = 60;
const tvs = [];

before(async () => {
  adbPort = await freePort();
  svc = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
});

after(async () => {
  await svc?.stop();
  for (const t of tvs) await t.close().catch(() => {});
});

async function activate(ip) {
  const r = await svc.api('start', { ip });
  assert.equal(r.status, 200);
  return waitFor(async () => {
    const j = (await svc.api('jobs')).json.find((x) => x.ip === ip);
    return j?.done ? j : null;
  }, { timeoutMs: 120000, intervalMs: 100, what: `job of ${ip} to end` });
}

const cases = [
  { name: 'the trusted test feed (the setup itself works)', feed: { caDir: CA_DIR }, trusted: true },
  { name: 'a certificate from another CA', feed: {}, trusted: false },
  { name: 'a trusted CA\'s certificate for another host', feed: { caDir: CA_DIR, certNames: ['feed.example.net'] }, trusted: false },
];

for (const c of cases) {
  test(`feed with ${c.name}`, async () => {
    const feed = await startFeed({ port: FEED_PORT, versionCode: 500, apkSize: 50000, ...c.feed });
    // A feed that is not the feed must leave the TV without the app, not with a package
    // an earlier case kept.
    forgetKeptPackage(svc);
    try {
      const latest = await svc.api('latest');
      assert.equal(latest.status, 200);
      const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, sdk: '30', app: null });
      tvs.push(t);
      const job = await activate(t.host);
      if (c.trusted) {
        assert.equal(latest.json.versionCode, 500, latest.body);
        assert.equal(job.step, 'done', JSON.stringify(job));
        assert.equal(t.installs().length, 1);
        return;
      }
      assert.deepEqual(Object.keys(latest.json), ['error'], latest.body);
      assert.equal(job.step, 'error');
      assert.match(job.error, /^NO_INTERNET: ./);
      assert.equal(t.installs().length, 0, 'the TV must receive no install');
      assert.equal(feed.count(VERSION_PATH), 0, 'no request may reach a feed that failed its certificate check');
    } finally {
      await feed.close();
    }
  });
}

// A hop to plain HTTP, in the descriptor's redirects or the package's, could be answered by
// anyone on the hotel network: the trusted feed's answer is not followed there, nothing is
// installed, and the failure says why.
const downgrades = [
  { name: 'version.json redirected to plain HTTP', resource: 'version', code: /^NO_INTERNET: .*not https/ },
  { name: 'the package redirected to plain HTTP', resource: 'package', code: /^refused an address that is not https:\/\// },
];

for (const c of downgrades) {
  test(`feed with ${c.name}`, async () => {
    const feed = await startFeed({ port: FEED_PORT, caDir: CA_DIR, plainPort: 0, versionCode: 501, apkSize: 50000,
      [c.resource]: { redirects: 1, redirectTo: 'plain' } });
    forgetKeptPackage(svc);
    try {
      const latest = await svc.api('latest');
      if (c.resource === 'version') assert.deepEqual(Object.keys(latest.json), ['error'], latest.body);
      else assert.equal(latest.json.versionCode, 501, latest.body);
      const t = await startTV({ host: `127.0.0.${hostNo++}`, adbPort, infoPort: 47616, sdk: '30', app: null });
      tvs.push(t);
      const job = await activate(t.host);
      assert.equal(job.step, 'error', JSON.stringify(job));
      assert.match(job.error, c.code);
      assert.equal(t.installs().length, 0, 'the TV must receive no install');
      assert.ok(feed.requests.some((r) => r.status === 302), 'the redirect was served');
      assert.deepEqual(feed.requests.filter((r) => r.plain), [], 'nothing may be asked of the plain-HTTP listener');
    } finally {
      await feed.close();
    }
  });
}
