// The simulator as a separate process: the ready line, the control API, and the ways it ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { TestHost, makeKey } from './lib/host.mjs';
import { encodeAndroidKey } from './wire.mjs';

const CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), 'cli.mjs');

// Starts the CLI with `config` on stdin; resolves { proc, ready, exited, ctl(method, path, body) }.
function startCLI(config, { watchStdin = true } = {}) {
  const proc = spawn(process.execPath, [CLI, '-', ...(watchStdin ? ['--watch-stdin'] : [])], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  proc.stdin.write(`${JSON.stringify(config)}\n`);
  if (!watchStdin) proc.stdin.end();
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    const t = setTimeout(() => { proc.kill(); reject(new Error('no ready line')); }, 30000);
    rl.once('line', (line) => {
      clearTimeout(t);
      const ready = JSON.parse(line);
      const ctl = async (method, p, body) => {
        const r = await fetch(`${ready.controlURL}${p}`, { method, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(20000) });
        return { status: r.status, json: await r.json() };
      };
      resolve({ proc, ready, exited, ctl });
    });
  });
}

describe('simulator process', () => {
  test('starts N TVs and the feed, reports ports, and is steered over the control API', async () => {
    const key = makeKey();
    const sim = await startCLI({
      tvs: [{ host: '127.0.0.6', count: 2, name: 'room', adbPort: 0, infoPort: 0, knownKeys: [encodeAndroidKey(key.publicKey)] }],
      feed: { versionCode: 77 },
      lifetimeSec: 120,
    }, { watchStdin: false });
    try {
      const { ready, ctl } = sim;
      assert.equal(ready.ready, true);
      assert.deepEqual(ready.tvs.map((t) => [t.name, t.host]), [['room-1', '127.0.0.6'], ['room-2', '127.0.0.7']]);
      assert.ok(ready.tvs.every((t) => t.adbPort > 0 && t.infoPort > 0));
      assert.match(ready.feed.ca, /ca\.pem$/);

      assert.equal((await ctl('POST', '/tv/room-2/set', { model: 'CTL-MODEL', sdk: '31' })).status, 200);
      const tv = ready.tvs[1];
      const h = await TestHost.connect(tv.host, tv.adbPort);
      try {
        assert.ok(await h.handshake(key));
        assert.equal((await h.shell(1, 'getprop ro.product.model')).output, 'CTL-MODEL\n');
      } finally { h.close(); }
      const wait = await ctl('GET', '/tv/127.0.0.7/wait?type=shell&timeout=5000');
      assert.equal(wait.json.command, 'getprop ro.product.model');
      assert.deepEqual((await ctl('GET', '/tv/1/commands')).json, ['getprop ro.product.model']);
      const shells = (await ctl('GET', '/tv/room-2/transcript?type=shell')).json;
      assert.equal(shells.length, 1);
      assert.equal((await ctl('GET', '/tv/room-1/transcript')).json.length, 0);
      assert.equal((await ctl('GET', '/tv/room-9')).status, 404);
      assert.equal((await ctl('GET', '/tv/1/wait?type=install&timeout=200')).status, 408);
      const last = shells[0].seq;
      assert.equal((await ctl('GET', `/tv/1/wait?type=shell&since=${last}&timeout=200`)).status, 408, 'since skips what was seen');
      const rest = (await ctl('GET', `/tv/1/transcript?since=${last}`)).json;
      assert.ok(rest.length > 0 && rest.every((e) => e.seq > last), 'only entries after the shell command');
      assert.ok(rest.some((e) => e.type === 'disconnect'));

      const info = await fetch(`http://${tv.host}:${tv.infoPort}/zandolin`);
      assert.equal((await info.json()).model, 'CTL-MODEL');

      const fs1 = await ctl('POST', '/feed/set', { versionCode: 78, apkBase64: Buffer.from('abc').toString('base64') });
      assert.equal(fs1.json.version.versionCode, 78);
      assert.equal(fs1.json.apkSize, 3);
      assert.equal((await ctl('POST', '/stop')).json.ok, true);
      assert.equal(await sim.exited, 0);
    } finally {
      sim.proc.kill();
    }
  });

  test('prompts are answered over the control API', async () => {
    const key = makeKey();
    const sim = await startCLI({ tvs: [{ host: '127.0.0.8', adbPort: 0, infoPort: 0, prompt: 'manual' }] }, { watchStdin: false });
    try {
      const tv = sim.ready.tvs[0];
      const h = await TestHost.connect(tv.host, tv.adbPort);
      const done = h.handshake(key, { promptTimeoutMs: 10000 });
      assert.equal((await sim.ctl('GET', '/tv/0/wait?type=prompt&timeout=5000')).status, 200);
      assert.equal((await sim.ctl('POST', '/tv/0/prompt', { accept: true })).json.answered, 1);
      assert.ok(await done);
      h.close();
      assert.equal((await sim.ctl('GET', '/tv/0')).json.state.allowedKeys.length, 1);
    } finally {
      sim.proc.kill('SIGTERM');
      assert.equal(await sim.exited, 0);
    }
  });

  test('a start failure is reported on the ready line with exit status 1', async () => {
    const sim = await startCLI({ tvs: [{ host: '127.0.0.9', adbPort: 0, infoPort: 0 }, { host: '192.0.2.1', adbPort: 0, infoPort: 0 }] }, { watchStdin: false });
    assert.equal(sim.ready.ready, false);
    assert.match(sim.ready.error, /EADDRNOTAVAIL/);
    assert.equal(await sim.exited, 1);
  });

  test('with --watch-stdin it ends when its standard input closes', async () => {
    const sim = await startCLI({ tvs: [{ host: '127.0.0.10', adbPort: 0, infoPort: 0 }] }, { watchStdin: true });
    assert.equal(sim.ready.ready, true);
    assert.equal((await sim.ctl('GET', '/status')).json.tvs.length, 1, 'still running while stdin is open');
    sim.proc.stdin.end();
    const t = setTimeout(() => sim.proc.kill('SIGKILL'), 10000);
    assert.equal(await sim.exited, 0);
    clearTimeout(t);
  });
});
