// The local service against a hostile web page and a hostile local program: a page of
// another origin that frames the tool, malformed and doubled requests, idle connections
// that try to hold the service, and a stranger on the tool's port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';

import fs from 'node:fs';
import path from 'node:path';

import { BIN, startService, freePort, tempDir, waitFor, api, sleep } from './lib/harness.mjs';
import { launch } from './lib/browser.mjs';

describe('a page of another origin', () => {
  let svc;
  let evil;
  let browser;
  before(async () => {
    svc = await startService();
    const evilPort = await freePort();
    // The bait: the tool's page in an invisible frame over a button.
    const bait = `<!doctype html><title>win a prize</title><button id="b">Click me</button>
<iframe id="f" src="http://127.0.0.1:${svc.port}/" style="opacity:0;position:absolute;top:0;left:0"></iframe>
<script>document.getElementById('f').addEventListener('load', () => { document.title = 'framed'; });</script>`;
    evil = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(bait); });
    await new Promise((r) => evil.listen(evilPort, '127.0.0.1', r));
    evil.port = evilPort;
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    evil?.close();
    await svc?.stop();
  });

  test('cannot show the tool in a frame: the frame stays blank and no API call leaves it', async () => {
    const page = await browser.ctx.newPage();
    const api = [];
    let framed = false;
    page.on('request', (r) => { if (r.url().includes('/api/')) api.push(r.url()); });
    page.on('response', (r) => {
      if (r.url() === `http://127.0.0.1:${svc.port}/`) framed = r.headers()['x-frame-options'] === 'DENY';
    });
    await page.goto(`http://127.0.0.1:${evil.port}/`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.title === 'framed');
    assert.ok(framed, 'the page was asked for and answered with X-Frame-Options: DENY');
    const child = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(child, 'the frame exists');
    // The browser replaced the refused page by its own error page: none of the tool's
    // script ran there.
    const tool = await child.evaluate(() => !!document.querySelector('#tvs')).catch(() => false);
    assert.equal(tool, false, 'the tool page did not render inside the frame');
    // Clicks where the tool's buttons would be under the bait.
    for (const [x, y] of [[20, 10], [50, 50], [150, 120]]) await page.mouse.click(x, y);
    assert.deepEqual(api, [], 'no API call left the frame');
    await page.close();
    // The same page opened directly still works under its policy.
    const own = await browser.ctx.newPage();
    const errors = [];
    own.on('pageerror', (e) => errors.push(String(e)));
    own.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) errors.push(m.text()); });
    const hello = own.waitForResponse((r) => r.url().endsWith('/api/hello'));
    await own.goto(`http://127.0.0.1:${svc.port}/`, { waitUntil: 'load' });
    assert.equal((await hello).status(), 200);
    assert.deepEqual(errors, []);
    await own.close();
  });
});

// Reads what a raw request gets back: the status line and whether the server closed.
function rawExchange(port, text, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    const t = setTimeout(() => { s.destroy(); resolve({ data, closed: false }); }, timeoutMs);
    s.on('connect', () => s.write(text));
    s.on('data', (d) => { data += d; });
    s.on('close', () => { clearTimeout(t); resolve({ data, closed: true }); });
    s.on('error', () => {});
  });
}

// A connection that made one request and now waits, as a browser's keep-alive one does.
function idleConnection(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    const c = { socket: s, closed: false };
    let data = '';
    s.on('error', () => {});
    s.on('close', () => { c.closed = true; resolve(c); });
    s.on('data', (d) => {
      data += d;
      if (data.includes('\r\n\r\n') && data.endsWith('\n')) resolve(c);
    });
    s.on('connect', () => s.write(`POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Setup: 1\r\nContent-Length: 0\r\n\r\n`));
    setTimeout(() => reject(new Error('no answer on an idle connection')), 15000);
  });
}

describe('a hostile local program', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test('malformed requests and doubled Host headers get 400 and a closed connection', async () => {
    const host = `Host: 127.0.0.1:${svc.port}\r\n`;
    const cases = [
      ['two Host headers', `POST /api/hello HTTP/1.1\r\n${host}Host: evil.example\r\nX-Setup: 1\r\nContent-Length: 0\r\n\r\n`],
      ['two Host headers, the foreign one first', `POST /api/hello HTTP/1.1\r\nHost: evil.example\r\n${host}X-Setup: 1\r\nContent-Length: 0\r\n\r\n`],
      ['no request line', 'GARBAGE\r\n\r\n'],
      ['a header line without a colon', `GET / HTTP/1.1\r\n${host}nonsense\r\n\r\n`],
      ['a bad content length', `POST /api/hello HTTP/1.1\r\n${host}X-Setup: 1\r\nContent-Length: -5\r\n\r\n`],
    ];
    for (const [name, text] of cases) {
      const r = await rawExchange(svc.port, text);
      assert.match(r.data, /^HTTP\/1\.1 400 /, name);
      assert.ok(r.data.endsWith('\r\n\r\nbad request\n'), `${name}: ${JSON.stringify(r.data.slice(-40))}`);
      assert.ok(r.closed, `${name}: the connection is closed`);
    }
    assert.equal((await svc.api('hello')).status, 200);
  });

  test('a body over 1 MiB is answered from its first bytes, then the connection closes', async () => {
    const pad = 'x'.repeat(1536 * 1024);
    const head = (body) => `POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nX-Setup: 1\r\nContent-Length: ${body.length}\r\n\r\n`;
    let body = `{"pad":"${pad}"}`;
    let r = await rawExchange(svc.port, head(body) + body);
    assert.match(r.data, /^HTTP\/1\.1 400 /);
    assert.ok(r.data.endsWith('\r\n\r\nbad ip\n'), JSON.stringify(r.data.slice(-40)));
    assert.ok(r.closed);
    // The service goes on with the next connection.
    assert.equal((await svc.api('hello')).status, 200);
  });

  test('many idle connections cannot lock the page out: the longest idle make room', async (t) => {
    const idle = [];
    for (let i = 0; i < 80; i++) idle.push(await idleConnection(svc.port));
    // The page's next call, on a connection of its own, is served.
    const r = await svc.api('hello');
    assert.equal(r.status, 200);
    await waitFor(() => idle.filter((c) => c.closed).length >= 80 - 64 + 1, { what: 'the oldest idle connections to be closed' });
    const closed = idle.map((c) => c.closed);
    t.diagnostic(`${closed.filter(Boolean).length} of 80 idle connections closed`);
    // Those closed are the oldest: no younger connection was closed before an older one.
    const firstOpen = closed.indexOf(false);
    assert.ok(closed.slice(firstOpen).every((c) => !c), `closed: ${closed.map((c) => (c ? 'x' : '.')).join('')}`);
    for (const c of idle) c.socket.destroy();
  });

  // Local programs that hold connections busy instead of idle, each reconnecting at once when
  // the service closes it, while the page polls as it does (one kept-alive connection, a
  // request every quarter second here): every poll must be answered, and a new connection (a
  // new tab) must still get in.
  const holders = [
    { name: 'a trickled body', count: 64, start: (s, port) => {
      s.write(`POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Setup: 1\r\nContent-Length: 100\r\n\r\n`);
      return setInterval(() => s.write('x'), 5000);
    } },
    { name: 'a slow header', count: 100, start: (s) => {
      s.write('POST /api/jobs HTTP/1.1\r\nX-Pad: ');
      return setInterval(() => s.write('x'), 1000);
    } },
    { name: 'replies never read', count: 64, start: (s, port) => {
      // The page is large enough that a few of its replies fill the socket's buffers.
      s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(200));
      return null;
    } },
  ];
  for (const h of holders) {
    test(`busy connections cannot lock the page out: ${h.name}`, async (t) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const poll = () => api(svc.port, 'jobs', undefined, {}, { agent }).then((r) => r.status === 200, () => false);
      assert.ok(await poll());
      assert.ok(await poll(), 'the page\'s connection is in use before the attack');
      const live = new Set();
      let opened = 0;
      let running = true;
      const open = () => {
        if (!running) return;
        const s = net.connect(svc.port, '127.0.0.1');
        opened++;
        live.add(s);
        let timer = null;
        s.on('connect', () => { timer = h.start(s, svc.port); });
        s.on('error', () => {});
        s.on('close', () => { clearInterval(timer); live.delete(s); setImmediate(open); });
      };
      for (let i = 0; i < h.count; i++) open();
      const polls = [];
      try {
        // Long enough for every hold to pass the service's grace times several times over.
        const until = Date.now() + 6000;
        while (Date.now() < until) {
          polls.push(await poll());
          await sleep(250);
        }
        // A new tab: a connection of its own gets in (a few tries: the holders reconnect at once).
        const fresh = await waitFor(async () => (await api(svc.port, 'hello').catch(() => null))?.status === 200,
          { timeoutMs: 10000, intervalMs: 200, what: 'a new connection to be answered' });
        assert.ok(fresh);
      } finally {
        running = false;
        for (const s of live) s.destroy();
        agent.destroy();
      }
      t.diagnostic(`${polls.filter(Boolean).length} of ${polls.length} polls answered; ${opened} connections by the holders`);
      assert.deepEqual(polls.filter((ok) => !ok), [], 'every poll of the page was answered');
    });
  }

  test('a stranger on the port: the tool takes a port of its own and opens the browser there', async () => {
    const strangerPort = await freePort();
    const stranger = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<h1>someone else</h1>'); });
    await new Promise((r) => stranger.listen(strangerPort, '127.0.0.1', r));
    const tool = await startService({ port: strangerPort });
    try {
      const urls = await waitFor(() => (tool.urls().length ? tool.urls() : null), { what: 'the browser to be opened' });
      assert.equal(urls.length, 1);
      const m = /^http:\/\/127\.0\.0\.1:(\d+)\/$/.exec(urls[0]);
      assert.ok(m, urls[0]);
      const own = Number(m[1]);
      assert.notEqual(own, strangerPort);
      const r = await api(own, 'hello');
      assert.equal(r.status, 200);
      assert.deepEqual(Object.keys(r.json), ['os', 'version', 'feedSite', 'minSdk', 'steps']);
      assert.equal(tool.proc.exitCode, null, 'the tool keeps serving');
      await api(own, 'quit');
      assert.equal(await tool.exited, 0);
    } finally {
      stranger.close();
      await tool.stop();
    }
  });

  // AddressSanitizer reserves terabytes of address space for its shadow memory, so a
  // sanitizer build cannot start under this limit at all.
  const sanitized = Boolean(process.env.ZANDOLIN_SANITIZED);
  test('when no task can be had for a connection, that one is closed and the service goes on',
    { skip: sanitized && 'the sanitizer build cannot run with a limited address space' }, async (t) => {
    // With the address space limited, thread stacks run out after a few dozen connections.
    const dir = tempDir();
    const wrapper = path.join(dir, 'limited');
    fs.writeFileSync(wrapper, `#!/bin/sh\nulimit -v 1048576\nexec "${BIN}"\n`, { mode: 0o755 });
    const tool = await startService({ bin: wrapper });
    try {
      const conns = [];
      for (let i = 0; i < 60; i++) conns.push(await idleConnection(tool.port));
      const refused = conns.filter((c) => c.closed).length;
      assert.equal(tool.proc.exitCode, null, 'the service is still running');
      assert.equal(tool.proc.signalCode, null, 'the service is still running');
      for (const c of conns) c.socket.destroy();
      const r = await waitFor(async () => {
        const a = await api(tool.port, 'hello').catch(() => null);
        return a && a.status === 200 ? a : null;
      }, { what: 'the service to answer again' });
      assert.equal(r.status, 200);
      t.diagnostic(`${refused} of 60 connections closed for want of a task`);
      assert.ok(refused > 0, 'the limit was reached');
    } finally {
      await tool.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
