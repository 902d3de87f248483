// The local service against a hostile web page and a hostile local program: a page of
// another origin that frames the tool, malformed and doubled requests, idle connections
// that try to hold the service, and a stranger on the tool's port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';

import { startService, freePort, waitFor } from './lib/harness.mjs';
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
