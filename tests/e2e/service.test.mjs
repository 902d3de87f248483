// The service frame of the real binary: start-up, host check, API guard, reply forms, hand-over, quit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startService, tempDir, stubBrowser, BIN, sleep, waitFor } from './lib/harness.mjs';

const FEED_SITE = process.env.ZANDOLIN_FEED_SITE || 'zandolin.app';
// The service's description, members in their order: the two the program has always given,
// then what the page needs (the feed's web site, the lowest Android level, a job's steps).
const HELLO = `{"os":"linux","version":"1.1.0","feedSite":"${FEED_SITE}","minSdk":23,`
  + '"steps":["connect","prompt","download","install","permission","open","done","error","info"]}\n';

function parseRaw(text) {
  const [head, ...rest] = text.split('\r\n\r\n');
  const lines = head.split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status, headers, body: rest.join('\r\n') };
}

test('service frame', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const { port } = svc;

  await t.test('opens the browser on the page address once', async () => {
    await waitFor(() => svc.urls().length > 0, { what: 'browser start' });
    assert.deepEqual(svc.urls(), [`http://127.0.0.1:${port}/`]);
  });

  await t.test('hello answers exact bytes and headers', async () => {
    const r = await svc.api('hello');
    assert.equal(r.status, 200);
    assert.equal(r.body, HELLO);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.headers['cache-control'], 'no-store');
  });

  await t.test('host check refuses every name but the two loopback ones with the port', async () => {
    const cases = [
      [`localhost:${port}`, 200], [`127.0.0.1:${port}`, 200],
      ['127.0.0.1', 403], ['localhost', 403], [`LOCALHOST:${port}`, 403], [`[::1]:${port}`, 403],
      [`evil.example:${port}`, 403], [`192.168.1.10:${port}`, 403],
    ];
    for (const [host, want] of cases) {
      for (const path of ['/', '/api/hello']) {
        const r = await svc.request({ path, method: path === '/' ? 'GET' : 'POST', headers: { Host: host, 'X-Setup': '1' } });
        assert.equal(r.status, want, `${host} ${path}`);
        if (want === 403) {
          assert.equal(r.body, 'forbidden\n');
          assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
          assert.equal(r.headers['x-content-type-options'], 'nosniff');
        }
      }
    }
  });

  await t.test('an absolute request target is judged by its authority', async () => {
    const bad = parseRaw(await svc.raw(`POST http://evil.example:${port}/api/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Setup: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`));
    assert.equal(bad.status, 403);
    const good = parseRaw(await svc.raw(`POST http://localhost:${port}/api/hello HTTP/1.1\r\nHost: evil.example\r\nX-Setup: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`));
    assert.equal(good.status, 200);
    assert.equal(good.body, HELLO);
  });

  await t.test('API guard: POST only, X-Setup exactly 1, header name in any case', async () => {
    const cases = [
      ['POST', { 'X-Setup': '1' }, 200], ['POST', { 'x-setup': '1' }, 200],
      ['GET', { 'X-Setup': '1' }, 403], ['PUT', { 'X-Setup': '1' }, 403],
      ['POST', {}, 403], ['POST', { 'X-Setup': '2' }, 403], ['POST', { 'X-Setup': 'true' }, 403],
      ['POST', { 'X-Setup': '01' }, 403],
    ];
    for (const [method, headers, want] of cases) {
      const r = await svc.request({ path: '/api/hello', method, headers });
      assert.equal(r.status, want, `${method} ${JSON.stringify(headers)}`);
    }
  });

  await t.test('page folder: page, redirect, 404 for anything else', async () => {
    const page = await svc.request({ path: '/', method: 'GET' });
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.body, /<title>Zandolin Setup<\/title>/);
    const redirect = await svc.request({ path: '/index.html', method: 'GET' });
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, '/');
    for (const path of ['/api/hello/', '/nope', '/ui/index.html', '/api']) {
      const r = await svc.request({ path, method: 'POST', headers: { 'X-Setup': '1' } });
      assert.equal(r.status, 404, path);
      assert.equal(r.body, '404 page not found\n', path);
    }
  });

  await t.test('keep-alive: several requests on one connection', async () => {
    const req = `POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Setup: 1\r\nContent-Length: 0\r\n\r\n`;
    const text = await svc.raw(req + req + req.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
    assert.equal(text.split('HTTP/1.1 200 OK').length - 1, 3);
  });

  await t.test('a second copy brings the first forward and exits 0', async () => {
    const dir = tempDir();
    const urls = stubBrowser(dir);
    const second = spawn(BIN, [], { env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, ZANDOLIN_SETUP_UI_PORT: String(port) }, stdio: 'pipe' });
    let out = '';
    second.stdout.on('data', (d) => { out += d; });
    second.stderr.on('data', (d) => { out += d; });
    const code = await new Promise((resolve) => second.on('exit', resolve));
    assert.equal(code, 0);
    assert.equal(out, '', 'the program prints nothing');
    // The browser helper is started, not waited for: give it a moment to record.
    await waitFor(() => urls().length > 0, { what: 'browser start' });
    assert.deepEqual(urls(), [`http://127.0.0.1:${port}/`]);
    const r = await svc.api('hello');
    assert.equal(r.status, 200, 'the first copy keeps serving');
  });

  await t.test('a header that dribbles in for more than 10 s is cut off', async () => {
    const started = Date.now();
    const closedAfter = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      let i = 0;
      const parts = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-A: ${'a'.repeat(40)}\r\n`.split('');
      const tick = setInterval(() => { if (i < parts.length) s.write(parts[i++]); }, 250);
      s.on('close', () => { clearInterval(tick); resolve(Date.now() - started); });
      s.on('error', () => {});
      setTimeout(() => { clearInterval(tick); s.destroy(); resolve(-1); }, 25000);
    });
    assert.ok(closedAfter >= 9500 && closedAfter < 15000, `closed after ${closedAfter} ms`);
  });

  await t.test('an idle keep-alive connection is not cut off after a request', async () => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.on('data', (d) => { data += d; });
    let closed = false;
    s.on('close', () => { closed = true; });
    await new Promise((r) => s.on('connect', r));
    const req = `POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Setup: 1\r\nContent-Length: 0\r\n\r\n`;
    s.write(req);
    await sleep(11500);
    assert.equal(closed, false);
    s.write(req);
    await waitFor(() => data.split('HTTP/1.1 200 OK').length - 1 === 2, { what: 'the second answer on the same connection' });
    assert.equal(closed, false);
    s.destroy();
  });

  assert.equal(svc.output(), '', 'the program prints nothing');
});

test('quit answers and exits 0 about 300 ms later', async () => {
  const svc = await startService();
  const r = await svc.api('quit');
  const answered = Date.now();
  assert.equal(r.body, '{"ok":true}\n');
  const code = await svc.exited;
  const after = Date.now() - answered;
  assert.equal(code, 0);
  assert.ok(after >= 200 && after < 3000, `exited ${after} ms after the reply`);
});

// A setting that names no port cannot be served: the program ends with status 1 and opens
// no browser (an address that nothing can answer would only show the browser's error page).
test('a variable that names no port: exit 1, no browser', async () => {
  const cases = [
    { ZANDOLIN_SETUP_UI_PORT: '70000' },
    { ZANDOLIN_SETUP_UI_PORT: '65536' },
    { ZANDOLIN_SETUP_ADB_PORT: '0' },
    { ZANDOLIN_SETUP_ADB_PORT: '5555x' },
  ];
  for (const vars of cases) {
    const dir = tempDir();
    const urls = stubBrowser(dir);
    const p = spawn(BIN, [], { env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, ...vars }, stdio: 'ignore' });
    const code = await new Promise((resolve) => p.on('exit', resolve));
    assert.equal(code, 1, JSON.stringify(vars));
    await sleep(300); // a browser helper, had one been started, records at once
    assert.deepEqual(urls(), [], JSON.stringify(vars));
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without the variable the page is on 47615', async (t) => {
  const inUse = await new Promise((resolve) => {
    const s = net.connect(47615, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
  if (inUse) { t.skip('47615 is taken on this machine'); return; }
  const svc = await startService({ port: 47615, env: { ZANDOLIN_SETUP_UI_PORT: '' } });
  try {
    // The browser helper is started, not waited for: wait for it to record the address.
    await waitFor(() => svc.urls().length > 0, { what: 'browser start' });
    assert.deepEqual(svc.urls(), ['http://127.0.0.1:47615/']);
    const r = await svc.api('hello');
    assert.equal(r.status, 200);
  } finally {
    await svc.stop();
  }
});

test('the browser gets the descriptor limit the program started with, not the raised one', async (t) => {
  const dir = tempDir();
  const wrapper = path.join(dir, 'limited');
  fs.writeFileSync(wrapper, `#!/bin/sh\nulimit -Sn 1024 || exit 99\nexec "${BIN}"\n`, { mode: 0o755 });
  const svc = await startService({ bin: wrapper });
  t.after(async () => { await svc.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  await waitFor(() => svc.urls().length > 0, { what: 'browser start' });
  assert.deepEqual(svc.browserLimits(), ['1024']);
  const own = /^Max open files\s+(\d+)/m.exec(fs.readFileSync(`/proc/${svc.proc.pid}/limits`, 'utf8'));
  const hard = /^Max open files\s+\d+\s+(\d+)/m.exec(fs.readFileSync(`/proc/${svc.proc.pid}/limits`, 'utf8'));
  if (Number(hard[1]) > 1024) assert.equal(own[1], hard[1], 'the program itself runs with the raised limit');
});
