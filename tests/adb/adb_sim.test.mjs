// The ADB client (through the zandolin-adb field tool) against simulated TVs:
// every handshake path, shell output byte for byte, streamed installs checked by
// SHA-256 on the TV's side, and the negotiated payload size seen as chunk sizes.
// Runs the tool of every build found (the plain one and, when built, the sanitizer one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startTV } from '../sim/index.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function toolBuilds() {
  const dirs = [];
  if (process.env.ZANDOLIN_BUILD) {
    dirs.push(process.env.ZANDOLIN_BUILD);
    dirs.push(path.join(path.dirname(process.env.ZANDOLIN_BUILD), 'asan'));
  } else {
    dirs.push(path.join(root, 'build/ci'), path.join(root, 'build/asan'), path.join(root, 'build/adb'));
  }
  const found = [...new Set(dirs)].map((d) => path.join(d, 'zandolin-adb')).filter((f) => fs.existsSync(f));
  if (!found.length) throw new Error('zandolin-adb not built (looked in ' + dirs.join(', ') + ')');
  return found;
}

const tools = toolBuilds();
let home;
let keyText;
const tvs = [];

// Runs the tool; resolves {code, stdout (Buffer), stderr, ms}.
function run(tool, args, { timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const child = spawn(tool, args, {
      // A sanitizer report gets an exit status of its own, and its text is looked for below.
      env: { ...process.env, XDG_CONFIG_HOME: home, ZANDOLIN_SETUP_ADB_PORT: '',
             ASAN_OPTIONS: 'detect_leaks=1:exitcode=86', UBSAN_OPTIONS: 'print_stacktrace=1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`zandolin-adb ${args.join(' ')} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (/AddressSanitizer|LeakSanitizer|runtime error:/.test(err)) {
        reject(new Error(`sanitizer report from zandolin-adb ${args.join(' ')}:\n${err}`));
        return;
      }
      resolve({ code, stdout: Buffer.concat(out), stderr: err, ms: Date.now() - t0 });
    });
  });
}

async function tv(opts) {
  const t = await startTV({ host: '127.0.0.1', adbPort: 0, infoPort: 0, promptDelayMs: 50, ...opts });
  tvs.push(t);
  return t;
}
const target = (t) => `127.0.0.1:${t.ports.adb}`;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-adb-sim-'));
  const r = await run(tools[0], ['pubkey']);
  assert.equal(r.code, 0, r.stderr);
  keyText = r.stdout.toString().trim();
});

after(async () => {
  for (const t of tvs) await t.close();
  fs.rmSync(home, { recursive: true, force: true });
});

for (const tool of tools) {
  const label = path.basename(path.dirname(tool));

  test(`${label}: handshake paths`, async () => {
    const cases = [
      { what: 'auth off', opts: { auth: false }, code: 0, prompt: false },
      { what: 'known key', opts: { knownKeys: [keyText] }, code: 0, prompt: false },
      { what: 'prompt accepted', opts: { prompt: 'accept' }, code: 0, prompt: true },
      { what: 'prompt declined', opts: { prompt: 'decline' }, code: 4, prompt: true, err: /UNAUTHORIZED/ },
      { what: 'prompt never answered', opts: { prompt: 'never' }, code: 4, prompt: true, err: /UNAUTHORIZED/,
        args: ['--wait', '1.5'], minMs: 1400 },
      { what: 'CNXN never sent', opts: { sendCnxn: false, auth: false }, code: 1, prompt: false,
        err: /timeout/, minMs: 9500 },
      { what: 'connection refused', opts: { refuse: true }, code: 3, prompt: false, err: /REFUSED/ },
    ];
    for (const c of cases) {
      const t = await tv({ rememberKeys: false, ...c.opts });
      const r = await run(tool, [...(c.args || []), 'shell', target(t), 'echo', 'hello']);
      assert.equal(r.code, c.code, `${c.what}: ${r.stderr}`);
      if (c.code === 0) assert.equal(r.stdout.toString(), 'hello\n', c.what);
      if (c.err) assert.match(r.stderr, c.err, c.what);
      if (c.err) assert.equal(r.stderr.trim().split('\n').filter((l) => !/on the TV's screen/.test(l)).length, 1,
        `${c.what}: one error line: ${r.stderr}`);
      if (c.minMs) assert.ok(r.ms >= c.minMs && r.ms < c.minMs + 8000, `${c.what}: took ${r.ms} ms`);
      const types = t.transcript.map((e) => e.type);
      assert.equal(types.includes('prompt'), c.prompt, `${c.what}: ${types.join(',')}`);
      assert.equal(/on the TV's screen/.test(r.stderr), c.prompt, `${c.what}: prompt callback`);
      if (c.opts.knownKeys) {
        const sig = t.transcript.find((e) => e.type === 'signature');
        assert.ok(sig && sig.ok, `${c.what}: the signature verifies on the TV`);
      }
      const key = t.transcript.find((e) => e.type === 'key');
      if (key) {
        assert.ok(key.valid, `${c.what}: offered key: ${JSON.stringify(key.problems)}`);
        assert.ok(key.nulTerminated);
        assert.equal(key.text, keyText);
      }
    }
  });

  test(`${label}: shell output exactly as sent`, async () => {
    const raw = '  leading blanks\r\nCRLF line\n\ttab\n\nno newline at end';
    const big = Array.from({ length: 20000 }, (_, i) => `line ${i} ${'x'.repeat(i % 50)}\n`).join('');
    const t = await tv({ knownKeys: [keyText], maxPayload: 4096,
      commands: { 'print raw': { output: raw }, 'print big': { output: big }, 'print none': { output: '' } } });
    for (const [cmd, want] of [['print raw', raw], ['print big', big], ['print none', '']]) {
      const r = await run(tool, ['shell', target(t), ...cmd.split(' ')]);
      assert.equal(r.code, 0, r.stderr);
      assert.ok(r.stdout.equals(Buffer.from(want)), `${cmd}: ${r.stdout.length} bytes vs ${want.length}`);
    }
    assert.deepEqual(t.commands(), ['print raw', 'print big', 'print none']);
    // Messages of other streams mixed in are ignored.
    await t.set({ interleave: true });
    const r = await run(tool, ['shell', target(t), 'print', 'raw']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout.toString(), raw);
  });

  test(`${label}: installs by size and negotiated payload`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-adb-apk-'));
    try {
      const cases = [
        { maxPayload: 4096, sizes: [0, 1, 4096, 4097], chunk: 4096 },
        { maxPayload: 262144, sizes: [262144, 262145, 50 * 1024 * 1024], chunk: 262144 },
        { maxPayload: 0, sizes: [10000], chunk: 4096 },
        { maxPayload: 300000, sizes: [10000, 700000], chunk: 300000 },
        { maxPayload: 1048577, sizes: [10000], chunk: 4096 },
        // The daemons by release, each answering the tool's offer of 1 MiB its own way.
        { release: 5, sizes: [10000], chunk: 4096 },
        { release: 7, sizes: [600000], chunk: 262144 },
        { release: 9, sizes: [3 * 1048576 + 5], chunk: 1048576 },
        { release: 14, sizes: [3 * 1048576 + 5], chunk: 1048576 },
        // Below 4096 (no daemon announces less) is taken as 4096, or a hostile TV could make
        // an install take one message per byte.
        { maxPayload: 1, sizes: [3, 5000], chunk: 4096 },
      ];
      for (const c of cases) {
        const t = await tv({ knownKeys: [keyText], ...('release' in c ? { release: c.release } : { maxPayload: c.maxPayload }) });
        for (const size of c.sizes) {
          const what = `${'release' in c ? `Android ${c.release}` : `maxPayload ${c.maxPayload}`}, ${size} bytes`;
          const apk = crypto.randomBytes(size);
          const file = path.join(dir, `apk-${size}`);
          fs.writeFileSync(file, apk);
          const r = await run(tool, ['install', target(t), file], { timeoutMs: 120000 });
          assert.equal(r.code, 0, `${what}: ${r.stderr}`);
          assert.equal(r.stdout.toString(), 'Success\n', what);
          const inst = t.installs().at(-1);
          assert.equal(inst.size, size, what);
          assert.equal(inst.received, size, what);
          assert.equal(inst.sha256, crypto.createHash('sha256').update(apk).digest('hex'), what);
          assert.equal(inst.quoted, false, what);
          const expectChunks = [];
          for (let off = 0; off < size; off += c.chunk) expectChunks.push(Math.min(c.chunk, size - off));
          assert.deepEqual(inst.chunkSizes, expectChunks, what);
          if (size > 0) assert.match(r.stderr, /installing: 100%/, what);
          else assert.doesNotMatch(r.stderr, /installing/, what);
        }
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${label}: installer failures are reported, never as success`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-adb-apk-'));
    try {
      const file = path.join(dir, 'apk');
      fs.writeFileSync(file, crypto.randomBytes(5 * 4096));
      const t = await tv({ knownKeys: [keyText], maxPayload: 4096 });

      await t.set({ installer: { closeAfterChunks: 2, closeOutput: '\nFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' } });
      let r = await run(tool, ['install', target(t), file]);
      assert.equal(r.code, 1);
      assert.match(r.stderr, /install stopped: Failure \[INSTALL_FAILED_INSUFFICIENT_STORAGE\]\n/);
      assert.equal(r.stdout.toString(), '\nFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n');
      assert.equal(t.installs().at(-1).chunkSizes.length, 2);

      await t.set({ installer: { closeAfterChunks: null, output: 'Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n' } });
      r = await run(tool, ['install', target(t), file]);
      assert.equal(r.code, 1);
      assert.match(r.stderr, /install failed: Failure \[INSTALL_FAILED_VERSION_DOWNGRADE\]/);

      await t.set({ installer: { output: null, chunkOutput: { 2: 'early note\n' } } });
      r = await run(tool, ['install', target(t), file]);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout.toString(), 'early note\nSuccess\n');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${label}: faults on the wire end with a clear error`, async () => {
    const cases = [
      { what: 'header cut after 10 bytes', opts: { closeAfterBytes: 10 }, err: /unexpected end of stream/ },
      { what: 'oversized first message', opts: { oversize: 'hello' }, err: /payload too large \(16777217\)/ },
      { what: 'oversized shell output', opts: { oversize: 'stream', knownKeys: [keyText] },
        err: /payload too large \(16777217\)/ },
      { what: 'bad checksum and magic accepted', opts: { badChecksum: true, badMagic: true, knownKeys: [keyText] },
        code: 0 },
      { what: 'wrong token length', opts: { tokenLength: 19 }, err: /adb: sign/ },
    ];
    for (const c of cases) {
      const t = await tv(c.opts);
      const r = await run(tool, ['shell', target(t), 'echo', 'ok']);
      assert.equal(r.code, c.code ?? 1, `${c.what}: ${r.stderr}`);
      if (c.err) assert.match(r.stderr, c.err, c.what);
      else assert.equal(r.stdout.toString(), 'ok\n', c.what);
    }
  });
}
