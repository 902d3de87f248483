// Proof of the simulated TV against the Debian `adb` host tool, which nobody here wrote.
// The adb server gets its own port, a temporary HOME and no emulator scan; the TV sits on
// 127.0.0.2 on an ephemeral port, well away from 127.0.0.1:5555-5585.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startTV } from './index.mjs';

let haveAdb = true;
try { execFileSync('adb', ['version'], { stdio: 'ignore' }); } catch { haveAdb = false; }

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('stock adb against a simulated TV', { skip: haveAdb ? false : 'Debian adb is not installed' }, () => {
  let home;
  let env;
  let serverPort;
  let tv;
  let addr;

  const adb = (...args) => new Promise((resolve) => {
    execFile('adb', ['-P', String(serverPort), ...args], { env, timeout: 30000 }, (err, stdout, stderr) => {
      resolve({ code: err ? (err.code ?? err.signal) : 0, stdout, stderr });
    });
  });

  const waitState = async (want, timeoutMs = 15000) => {
    const until = Date.now() + timeoutMs;
    let last;
    while (Date.now() < until) {
      last = await adb('-s', addr, 'get-state');
      if (last.stdout.trim() === want) return last;
      await sleep(200);
    }
    assert.fail(`adb get-state never said ${want}; last: ${JSON.stringify(last)}`);
  };

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-adb-home-'));
    env = { PATH: process.env.PATH, HOME: home, ADB_EMU: '0', ADB_MDNS: '0', TMPDIR: home };
    serverPort = await freePort();
    tv = await startTV({
      host: '127.0.0.2', adbPort: 0, infoPort: 0,
      prompt: 'manual', model: 'SIM-ADB-42', features: ['cmd'],
      installer: { afterInstall: { versionCode: 4242, versionName: '42.0' } },
    });
    addr = `127.0.0.2:${tv.ports.adb}`;
    const r = await adb('start-server');
    assert.equal(r.code, 0, r.stderr);
  });

  after(async () => {
    if (serverPort) await adb('kill-server');
    await tv?.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('first connect: signature refused, adb\'s own key offered and prompted; allowed, it goes online', async () => {
    const r = await adb('connect', addr);
    assert.equal(r.code, 0, r.stderr);
    await tv.waitFor('prompt');
    // while the prompt is open, adb sees the TV as not yet authorised
    assert.notEqual((await adb('-s', addr, 'get-state')).stdout.trim(), 'device');
    const sig = tv.transcript.find((e) => e.type === 'signature');
    assert.equal(sig.ok, false);
    assert.equal(sig.length, 256);
    const key = tv.transcript.find((e) => e.type === 'key');
    assert.equal(key.valid, true, `adb's key was judged malformed: ${key.problems}`);
    assert.equal(key.nulTerminated, true);
    const pub = fs.readFileSync(path.join(home, '.android', 'adbkey.pub'), 'latin1').trim();
    assert.equal(key.text.split(' ')[0], pub.split(' ')[0], 'the offered key is adb\'s own adbkey.pub');
    const cnxn = tv.transcript.find((e) => e.type === 'cnxn');
    assert.equal(cnxn.version, 0x01000001);
    assert.equal(cnxn.maxPayload, 1 << 20);

    assert.equal(tv.answerPrompt(true), 1);
    await waitState('device');
  });

  test('adb shell getprop reads the model', async () => {
    const r = await adb('-s', addr, 'shell', 'getprop', 'ro.product.model');
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'SIM-ADB-42\n');
    assert.ok(tv.transcript.some((e) => e.type === 'open' && e.service === 'shell:getprop ro.product.model'));
  });

  test('adb install streams the file, received byte for byte, and the version changes', async () => {
    const apk = crypto.randomBytes(300000);
    const file = path.join(home, 'small.apk');
    fs.writeFileSync(file, apk);
    const r = await adb('-s', addr, 'install', '-r', file);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /Success/);
    const inst = tv.installs().at(-1);
    assert.equal(inst.service, "exec:cmd package 'install' '-r' -S 300000");
    assert.equal(inst.quoted, true);
    assert.equal(inst.received, apk.length);
    assert.equal(inst.sha256, crypto.createHash('sha256').update(apk).digest('hex'));
    // Like adbd, the TV announced the host's own offer (1 MiB): adb keeps every chunk within it.
    const online = tv.transcript.filter((e) => e.type === 'online').at(-1);
    assert.equal(online.maxPayload, 1 << 20);
    assert.ok(inst.chunkSizes.every((n) => n <= online.maxPayload), `chunks ${inst.chunkSizes}`);
    assert.equal(inst.result, 'success');
    const dump = await adb('-s', addr, 'shell', "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='");
    assert.match(dump.stdout, /versionCode=4242 .*\n\s+versionName=42\.0\n/);
  });

  test('a failing installer is reported by adb with the installer\'s words', async () => {
    await tv.set({ installer: { output: 'Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n' } });
    const file = path.join(home, 'old.apk');
    fs.writeFileSync(file, crypto.randomBytes(5000));
    const r = await adb('-s', addr, 'install', '-r', file);
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /INSTALL_FAILED_VERSION_DOWNGRADE/);
    await tv.set({ installer: { output: null } });
  });

  test('next connect is accepted by signature alone, without a prompt', async () => {
    await adb('disconnect', addr);
    const before = tv.connCount;
    const r = await adb('connect', addr);
    assert.match(r.stdout, /connected to/);
    await waitState('device');
    const mine = tv.transcript.filter((e) => e.conn > before);
    assert.deepEqual(mine.filter((e) => ['token', 'signature', 'key', 'prompt', 'online'].includes(e.type)).map((e) => e.type),
      ['token', 'signature', 'online']);
    assert.equal(mine.find((e) => e.type === 'signature').ok, true);
  });

  test('with shell_v2 in the banner adb switches to v2 packets and gets exit codes', async () => {
    await tv.set({ features: ['cmd', 'shell_v2'] });
    await adb('disconnect', addr);
    await adb('connect', addr);
    await waitState('device');
    const ok = await adb('-s', addr, 'shell', 'getprop', 'ro.product.model');
    assert.equal(ok.stdout, 'SIM-ADB-42\n');
    const bad = await adb('-s', addr, 'shell', 'frobnicate');
    assert.equal(bad.code, 127);
    assert.match(bad.stdout + bad.stderr, /frobnicate: not found/);
    assert.ok(tv.transcript.some((e) => e.type === 'open' && /^shell,v2,/.test(e.service)));
  });
});
