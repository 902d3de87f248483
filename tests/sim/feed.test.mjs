// The simulated release feed, checked with curl and the test CA.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeTestCA, startFeed } from './index.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

function curl(args, timeoutMs = 20000) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', ...args], { encoding: 'buffer', timeout: timeoutMs, maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      resolve({ code: err ? (err.code ?? err.signal) : 0, body: stdout, stderr: stderr.toString() });
    });
  });
}

describe('release feed', () => {
  let feed;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-feed-test-'));
    feed = await startFeed({ caDir: path.join(dir, 'ca'), versionCode: 321, versionName: '3.2.1', apkSize: 150000, names: ['localhost'] });
  });
  after(async () => {
    await feed.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const reset = (patch = {}) => {
    const plain = { status: 200, body: null, delayMs: 0, redirects: 0, noLength: false, chunkSize: 65536, chunkDelayMs: 0, breakAfter: null, stallAfter: null };
    feed.set({ wrongDigest: false, ...patch, version: { ...plain, ...patch.version }, package: { ...plain, ...patch.package } });
    feed.clearRequests();
  };

  test('curl with the test CA fetches version.json and the APK byte for byte', async () => {
    reset();
    const v = await curl(['--cacert', feed.ca.cert, feed.versionURL]);
    assert.equal(v.code, 0, v.stderr);
    const doc = JSON.parse(v.body);
    assert.deepEqual(Object.keys(doc), ['versionCode', 'versionName', 'url', 'sha256']);
    assert.equal(doc.versionCode, 321);
    assert.equal(doc.versionName, '3.2.1');
    assert.equal(doc.url, `https://localhost:${feed.port}/download/zandolin-tv.apk?src=app`);
    const setupURL = doc.url.replace('src=app', 'src=setup');
    const a = await curl(['--cacert', feed.ca.cert, setupURL]);
    assert.equal(a.code, 0, a.stderr);
    assert.equal(a.body.length, 150000);
    assert.equal(sha(a.body), doc.sha256);
    assert.equal(a.body.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
    assert.equal(feed.count('/download/version.json'), 1);
    assert.equal(feed.count('/download/zandolin-tv.apk'), 1);
    assert.equal(feed.requests[1].query, 'src=setup');
  });

  test('without the test CA the certificate is not trusted', async () => {
    reset();
    const r = await curl([feed.versionURL]);
    assert.equal(r.code, 60, r.stderr);
  });

  test('redirect chains are followed hop by hop, within the client\'s limit', async () => {
    reset({ package: { redirects: 3 } });
    const ok = await curl(['--cacert', feed.ca.cert, '-L', feed.apkURL]);
    assert.equal(ok.code, 0, ok.stderr);
    assert.equal(sha(ok.body), feed.sha256);
    assert.deepEqual(feed.requests.map((r) => [r.hop, r.status]), [[0, 302], [1, 302], [2, 302], [3, 200]]);
    assert.ok(feed.requests.every((r) => r.query === 'src=app'), 'the query survives the hops');
    const tooMany = await curl(['--cacert', feed.ca.cert, '-L', '--max-redirs', '2', feed.apkURL]);
    assert.equal(tooMany.code, 47);
    reset({ version: { redirects: 1, redirectStatus: 307, status: 204, body: '' } });
    const r = await curl(['--cacert', feed.ca.cert, '-L', '-o', '/dev/null', '-w', '%{http_code}', feed.versionURL]);
    assert.equal(r.body.toString(), '204');
  });

  test('status and body are configurable; a 404 can still carry a descriptor', async () => {
    const body = { url: 'https://x.invalid/a.apk', sha256: 'AB'.repeat(32) };
    reset({ version: { status: 404, body } });
    const r = await curl(['--cacert', feed.ca.cert, '-w', '\n%{http_code}', feed.versionURL]);
    assert.equal(r.body.toString(), `${JSON.stringify(body)}\n404`);
    reset({ version: { body: 'null' } });
    assert.equal((await curl(['--cacert', feed.ca.cert, feed.versionURL])).body.toString(), 'null');
  });

  test('wrong digest, no declared length, slow, broken and stalled transfers', async () => {
    reset({ wrongDigest: true });
    const v = JSON.parse((await curl(['--cacert', feed.ca.cert, feed.versionURL])).body);
    assert.notEqual(v.sha256, feed.sha256);

    reset({ package: { noLength: true } });
    const nl = await curl(['--cacert', feed.ca.cert, '-D', '-', '-o', path.join(dir, 'nl'), feed.apkURL]);
    assert.doesNotMatch(nl.body.toString(), /content-length/i);
    assert.match(nl.body.toString(), /transfer-encoding: chunked/i);
    assert.equal(sha(fs.readFileSync(path.join(dir, 'nl'))), feed.sha256);

    reset({ package: { chunkSize: 15000, chunkDelayMs: 60 } });
    const t = Date.now();
    const slow = await curl(['--cacert', feed.ca.cert, feed.apkURL]);
    assert.equal(sha(slow.body), feed.sha256);
    assert.ok(Date.now() - t >= 500, `slow transfer took ${Date.now() - t} ms`);

    reset({ package: { breakAfter: 70000 } });
    const br = await curl(['--cacert', feed.ca.cert, feed.apkURL]);
    assert.equal(br.code, 18, br.stderr);
    assert.equal(br.body.length, 70000);
    assert.equal(feed.requests[0].fault, 'broken');

    reset({ package: { stallAfter: 1000 } });
    const st = await curl(['--cacert', feed.ca.cert, '--max-time', '3', feed.apkURL]);
    assert.equal(st.code, 28);
    assert.equal(st.body.length, 1000);
    assert.equal(feed.requests[0].fault, 'stalled');
  });

  test('a test CA folder is made once and shared, also by makers racing for it', async () => {
    const caDir = path.join(dir, 'shared-ca');
    const [a, b] = await Promise.all([makeTestCA(caDir), makeTestCA(caDir)]);
    assert.equal(fs.readFileSync(a.cert, 'utf8'), fs.readFileSync(b.cert, 'utf8'));
    const other = await startFeed({ caDir, apk: Buffer.from('tiny') });
    try {
      assert.equal(other.ca.cert, a.cert);
      const r = await curl(['--cacert', a.cert, other.apkURL]);
      assert.equal(r.body.toString(), 'tiny');
      assert.equal(other.versionDocument().sha256, sha(Buffer.from('tiny')));
    } finally {
      await other.close();
    }
    assert.ok(fs.existsSync(a.cert), 'a CA folder that was given is kept');
    const oldCert = fs.readFileSync(a.cert, 'utf8');
    fs.rmSync(a.key);
    const c = await makeTestCA(caDir);
    assert.ok(fs.existsSync(c.key), 'half a CA is made anew');
    assert.notEqual(fs.readFileSync(c.cert, 'utf8'), oldCert);
  });
});
