// scripts/start.sh, the end of `./scripts/run.sh`: it starts the program and prints where its
// page is, from the address the program hands to xdg-open, and says so when the browser could
// not be opened. The program's own silence is untouched; the script waits for its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { BIN, api, freePort, tempDir, waitFor } from './lib/harness.mjs';

const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);
const START = path.join(ROOT, 'scripts/start.sh');

// Runs start.sh with a browser helper that records the address and ends with `browserExit`.
// Resolves once the script has printed its first line.
async function start({ port, browserExit }) {
  const dir = tempDir('zsstart-');
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${dir}/urls"\nexit ${browserExit}\n`, { mode: 0o755 });
  const child = spawn(START, [BIN], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      ZANDOLIN_SETUP_UI_PORT: String(port) },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig ?? code)));
  await waitFor(() => out.includes('\n') || child.exitCode !== null, { timeoutMs: 30000, what: 'the first line' });
  const urls = () => (fs.existsSync(path.join(dir, 'urls')) ? fs.readFileSync(path.join(dir, 'urls'), 'utf8').split('\n').filter(Boolean) : []);
  return { child, exited, out: () => out, err: () => err, urls, dir };
}

const served = (url) => url.match(/^http:\/\/127\.0\.0\.1:(\d+)\/$/)?.[1];

test('start.sh prints the address the program serves, and says when the browser failed', { timeout: 120000 }, async (t) => {
  const cases = [
    { name: 'the browser opens: one line', browserExit: 0, hint: false },
    { name: 'the browser cannot be opened: the address is to be opened by hand', browserExit: 3, hint: true },
    { name: 'another program holds the port: the line names the port the program took', browserExit: 0, hint: false, taken: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const port = await freePort();
      let holder;
      if (c.taken) {
        holder = net.createServer((s) => s.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'));
        await new Promise((r) => holder.listen(port, '127.0.0.1', r));
      }
      const run = await start({ port, browserExit: c.browserExit });
      try {
        const first = run.out().split('\n')[0];
        const m = first.match(/^Zandolin Setup is running at (http:\/\/127\.0\.0\.1:\d+\/)$/);
        assert.ok(m, `first line: ${JSON.stringify(first)}; stderr: ${run.err()}`);
        const url = m[1];
        const at = Number(served(url));
        if (c.taken) assert.notEqual(at, port); else assert.equal(at, port);
        // The address is the program's own: it answers there, and it is what the browser got.
        const hello = await api(at, 'hello', {});
        assert.equal(hello.status, 200);
        assert.deepEqual(run.urls(), [url]);
        const hint = `The browser could not be opened (xdg-open ended with status ${c.browserExit}): open ${url} in a browser by hand.`;
        if (c.hint) await waitFor(() => run.out().includes(hint), { timeoutMs: 20000, what: 'the hint' });
        await api(at, 'quit', {});
        assert.equal(await run.exited, 0);
        assert.equal(run.out(), `Zandolin Setup is running at ${url}\n${c.hint ? hint + '\n' : ''}`);
      } finally {
        if (run.child.exitCode === null) run.child.kill('SIGTERM');
        holder?.close();
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }

  await t.test('a second start brings the running page forward and names it', async () => {
    const port = await freePort();
    const first = await start({ port, browserExit: 0 });
    try {
      const second = await start({ port, browserExit: 0 });
      assert.equal(await second.exited, 0);
      assert.equal(second.out(), `Zandolin Setup is running at http://127.0.0.1:${port}/\n`);
      fs.rmSync(second.dir, { recursive: true, force: true });
      await api(port, 'quit', {});
      assert.equal(await first.exited, 0);
    } finally {
      if (first.child.exitCode === null) first.child.kill('SIGTERM');
      fs.rmSync(first.dir, { recursive: true, force: true });
    }
  });

  await t.test('a signal to the script ends the program with it', async () => {
    const port = await freePort();
    const run = await start({ port, browserExit: 0 });
    try {
      run.child.kill('SIGINT');
      await run.exited;
      await waitFor(async () => {
        try { await api(port, 'hello', {}); return false; } catch { return true; }
      }, { timeoutMs: 20000, what: 'the program gone' });
    } finally {
      if (run.child.exitCode === null) run.child.kill('SIGKILL');
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });
});
