// The simulated TV's own tests, driven by the small test host in lib/host.mjs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { startTV } from './index.mjs';
import { TestHost, makeKey } from './lib/host.mjs';
import { AUTH_RSAPUBLICKEY, AUTH_SIGNATURE, CMD, encodeAndroidKey, parseAndroidKey, signToken } from './wire.mjs';

const HOST = '127.0.0.2';
const key = makeKey();
const keyText = encodeAndroidKey(key.publicKey, 'tester@sim');
const DUMP = "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='";

async function withTV(opts, fn) {
  const tv = await startTV({ host: HOST, adbPort: 0, infoPort: 0, ...opts });
  const hosts = [];
  const connect = async () => { const h = await TestHost.connect(HOST, tv.ports.adb); hosts.push(h); return h; };
  try {
    return await fn(tv, connect);
  } finally {
    for (const h of hosts) h.close();
    await tv.close();
  }
}

async function online(opts, fn) {
  return withTV({ knownKeys: [keyText], ...opts }, async (tv, connect) => {
    const h = await connect();
    const cnxn = await h.handshake(key);
    assert.ok(cnxn, 'handshake should end with the TV\'s CNXN');
    return fn(h, tv, cnxn);
  });
}

const types = (tv, conn = 1) => tv.transcript.filter((e) => e.conn === conn).map((e) => e.type);

describe('public-key text', () => {
  test('a correct key parses clean and its fields are all checked', () => {
    const p = parseAndroidKey(`${keyText}\0`);
    assert.equal(p.ok, true, p.problems.join('; '));
    assert.equal(p.comment, 'tester@sim');
    const blob = Buffer.from(keyText.split(' ')[0], 'base64');
    const cases = [
      ['word count', (b) => b.writeUInt32LE(63, 0), /modulus size word/],
      ['n0inv', (b) => b.writeUInt32LE((b.readUInt32LE(4) + 1) >>> 0, 4), /n0inv/],
      ['rr', (b) => { b[300] ^= 1; }, /rr is not/],
      ['exponent', (b) => b.writeUInt32LE(17, 520), /exponent/],
    ];
    for (const [name, spoil, re] of cases) {
      const b = Buffer.from(blob);
      spoil(b);
      const q = parseAndroidKey(`${b.toString('base64')} x`);
      assert.equal(q.ok, false, name);
      assert.match(q.problems.join('; '), re, name);
    }
    assert.equal(parseAndroidKey('!!!').ok, false);
    assert.equal(parseAndroidKey(blob.subarray(0, 500).toString('base64')).ok, false);
  });
});

describe('handshake', () => {
  test('auth off: CNXN answered at once with version, max payload and banner', () =>
    withTV({ auth: false, maxPayload: 4096, features: ['cmd', 'shell_v2'], model: 'M1' }, async (tv, connect) => {
      const h = await connect();
      h.hello(0x01000000, 262144);
      const m = await h.recv();
      assert.equal(m.cmd, CMD.CNXN);
      assert.equal(m.arg0, 0x01000001, 'the TV names its own version, as adbd does');
      assert.equal(m.arg1, 4096);
      assert.equal(m.data.toString(), 'device::ro.product.name=sim_tv;ro.product.model=M1;ro.product.device=sim;features=cmd,shell_v2');
      assert.deepEqual(types(tv), ['connect', 'cnxn', 'online']);
    }));

  test('known key: one token, one signature, CNXN; no prompt', () =>
    online({}, async (h, tv) => {
      assert.deepEqual(types(tv), ['connect', 'cnxn', 'token', 'signature', 'online']);
      assert.equal(tv.transcript.find((e) => e.type === 'signature').ok, true);
    }));

  test('unknown key: fresh token after a bad signature, prompt on the key, remembered next time', () =>
    withTV({ prompt: 'accept', promptDelayMs: 50 }, async (tv, connect) => {
      const h = await connect();
      assert.ok(await h.handshake(key));
      assert.deepEqual(types(tv, 1), ['connect', 'cnxn', 'token', 'signature', 'token', 'key', 'prompt', 'prompt-answer', 'online']);
      const k = tv.transcript.find((e) => e.type === 'key');
      assert.equal(k.valid, true);
      assert.equal(k.nulTerminated, true);
      h.close();
      const h2 = await connect();
      assert.ok(await h2.handshake(key));
      assert.deepEqual(types(tv, 2).filter((t) => t !== 'disconnect'), ['connect', 'cnxn', 'token', 'signature', 'online']);
      h2.close();
      tv.revokeKeys();
      const h3 = await connect();
      assert.ok(await h3.handshake(key));
      assert.ok(types(tv, 3).includes('prompt'), 'after a revoke the TV asks again');
    }));

  test('setting knownKeys replaces the configured list', () =>
    withTV({ knownKeys: [keyText], prompt: 'never' }, async (tv, connect) => {
      await tv.set({ knownKeys: [] });
      const h = await connect();
      await assert.rejects(h.handshake(key, { promptTimeoutMs: 300 }), /timeout/);
      assert.equal(tv.transcript.find((e) => e.type === 'signature').ok, false);
    }));

  test('prompt declined closes; never answered stays silent; manual waits for answerPrompt', async () => {
    await withTV({ prompt: 'decline', promptDelayMs: 10 }, async (tv, connect) => {
      const h = await connect();
      assert.equal(await h.handshake(key), null, 'declined: the TV closes the connection');
      assert.equal(tv.transcript.find((e) => e.type === 'prompt-answer').accept, false);
    });
    await withTV({ prompt: 'never' }, async (tv, connect) => {
      const h = await connect();
      await assert.rejects(h.handshake(key, { promptTimeoutMs: 500 }), /timeout/);
      assert.equal(tv.snapshot().pendingPrompts, 1);
    });
    await withTV({ prompt: 'manual', rememberKeys: false }, async (tv, connect) => {
      const h = await connect();
      const done = h.handshake(key, { promptTimeoutMs: 5000 });
      await tv.waitFor('prompt');
      assert.equal(tv.answerPrompt(true), 1);
      assert.ok(await done);
      assert.equal(tv.state.allowedKeys.length, 0, 'not remembered');
    });
  });

  test('a malformed offered key shows no prompt and is reported with its problems', () =>
    withTV({}, async (tv, connect) => {
      const h = await connect();
      h.hello();
      await h.recv();
      h.send(CMD.AUTH, AUTH_SIGNATURE, 0, Buffer.alloc(256, 1));
      await h.recv();
      const blob = Buffer.from(keyText.split(' ')[0], 'base64');
      blob.writeUInt32LE(0, 4); // n0inv wrong
      h.send(CMD.AUTH, AUTH_RSAPUBLICKEY, 0, Buffer.from(`${blob.toString('base64')} bad@host\0`));
      const k = await tv.waitFor('key');
      assert.equal(k.valid, false);
      assert.match(k.problems.join(), /n0inv/);
      await assert.rejects(h.recv(300), /timeout/);
      assert.ok(!tv.transcript.some((e) => e.type === 'prompt'));
    }));

  test('a signature over the wrong token is refused with a fresh token', () =>
    withTV({ knownKeys: [keyText] }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      const t1 = await h.recv();
      h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, Buffer.alloc(20, 9)));
      const t2 = await h.recv();
      assert.equal(t2.cmd, CMD.AUTH);
      assert.equal(t2.arg0, 1);
      assert.notDeepEqual(t2.data, t1.data);
      h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, t2.data));
      assert.equal((await h.recv()).cmd, CMD.CNXN);
    }));

  test('sendCnxn false and silent both leave the host waiting; tokenLength and max payload are configurable', async () => {
    for (const opts of [{ sendCnxn: false }, { silent: true }]) {
      await withTV({ knownKeys: [keyText], ...opts }, async (tv, connect) => {
        const h = await connect();
        await assert.rejects(h.handshake(key, { timeoutMs: 500 }), /timeout/);
      });
    }
    await withTV({ tokenLength: 16 }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      assert.equal((await h.recv()).data.length, 16);
    });
    for (const maxPayload of [0, 4096, 262144, 300000]) {
      await withTV({ auth: false, maxPayload }, async (tv, connect) => {
        const h = await connect();
        h.hello();
        assert.equal((await h.recv()).arg1, maxPayload);
      });
    }
    // Without a setting the TV answers like adbd: the host's offer, at most 1 MiB.
    for (const [offer, answer] of [[4096, 4096], [262144, 262144], [1 << 20, 1 << 20], [4 << 20, 1 << 20]]) {
      await withTV({ auth: false }, async (tv, connect) => {
        const h = await connect();
        h.hello(0x01000000, offer);
        assert.equal((await h.recv()).arg1, answer, `offer ${offer}`);
      });
    }
  });
});

describe('daemons by Android release', () => {
  // What each release's adbd answers a host that offers 0x01000001 and 1 MiB (or less), and
  // what it makes of a wrong checksum and of a message larger than it announced.
  const kinds = [
    { release: 5, version: 0x01000000, answers: [[1 << 20, 4096], [262144, 4096]], checksums: true },
    { release: 7, version: 0x01000000, answers: [[1 << 20, 262144], [65536, 65536]], checksums: true },
    { release: 9, version: 0x01000001, answers: [[1 << 20, 1 << 20], [4 << 20, 1 << 20]], checksums: false },
    { release: 14, version: 0x01000001, answers: [[1 << 20, 1 << 20]], checksums: false },
  ];
  test('CNXN answer, and a wrong checksum after it: the connection ends on a daemon that checks', async () => {
    for (const k of kinds) {
      for (const [offer, answer] of k.answers) {
        await withTV({ auth: false, release: k.release }, async (tv, connect) => {
          const h = await connect();
          h.hello(0x01000001, offer);
          const m = await h.recv();
          assert.equal(m.arg0, k.version, `release ${k.release}`);
          assert.equal(m.arg1, answer, `release ${k.release}, offer ${offer}`);
          h.send(CMD.OPEN, 1, 0, Buffer.from('shell:getprop ro.product.model\0'), { badChecksum: true });
          h.send(CMD.OPEN, 2, 0, Buffer.from('shell:getprop ro.product.model\0'));
          const r = await h.recvWhere((x) => x.cmd === CMD.OKAY, 2000);
          if (k.checksums) {
            assert.equal(r, null, `release ${k.release}: a wrong checksum ends the connection`);
            assert.ok(tv.transcript.some((e) => e.type === 'error' && e.closed && /bad checksum/.test(e.what)));
          } else {
            assert.equal(r.arg1, 1, `release ${k.release}: checksums are not looked at`);
          }
        });
      }
    }
  });

  test('a message over what the daemon announced ends the connection', () =>
    withTV({ auth: false, release: 5 }, async (tv, connect) => {
      const h = await connect();
      h.hello(0x01000001, 1 << 20);
      await h.recv();
      const o = await h.open(1, 'exec:cmd package install -r -S 8192');
      h.send(CMD.WRTE, 1, o.remote, Buffer.alloc(8192, 1));
      assert.equal(await h.recvWhere((x) => x.cmd === CMD.OKAY), null);
      assert.match((await tv.waitFor('error')).what, /over the TV's 4096/);
    }));

  test('one OKAY per WRTE before Android 14; then one for every 64 KiB passed on', async () => {
    const apk = crypto.randomBytes(1 << 20);
    for (const [release, okays] of [[9, 1], [14, 16]]) {
      await withTV({ knownKeys: [keyText], release, installer: { expectSha256: crypto.createHash('sha256').update(apk).digest('hex') } }, async (tv, connect) => {
        const h = await connect();
        assert.equal((await h.handshake(key, { version: 0x01000001, maxPayload: 1 << 20 })).arg1, 1 << 20);
        const o = await h.open(1, `exec:cmd package install -r -S ${apk.length}`);
        h.send(CMD.WRTE, 1, o.remote, apk);
        const seen = [];
        for (;;) {
          const m = await h.recvWhere((x) => x.arg1 === 1);
          assert.ok(m, 'the installer reports');
          seen.push(m.cmd);
          if (m.cmd === CMD.CLSE) break;
        }
        assert.equal(seen.filter((c) => c === CMD.OKAY).length, okays, `release ${release}`);
        assert.equal(tv.installs()[0].result, 'success');
        assert.equal(tv.installs()[0].okays, okays);
      });
    }
  });
});

describe('framing checks and faults', () => {
  test('bad magic always, bad checksum only below version 0x01000001: the message is dropped, the connection stays', async () => {
    const cases = [
      { name: 'bad magic', version: 0x01000001, opts: { badMagic: true }, dropped: true },
      { name: 'bad checksum, old version', version: 0x01000000, opts: { badChecksum: true }, dropped: true },
      { name: 'bad checksum, new version', version: 0x01000001, opts: { badChecksum: true }, dropped: false },
    ];
    for (const c of cases) {
      await withTV({ auth: false }, async (tv, connect) => {
        const h = await connect();
        h.send(CMD.CNXN, c.version, 4096, Buffer.from('host::\0'), c.opts);
        h.send(CMD.CNXN, 0x01000001, 8192, Buffer.from('host::\0'));
        const m = await h.recv();
        assert.equal(m.cmd, CMD.CNXN, c.name);
        assert.equal(m.arg1, c.dropped ? 8192 : 4096, `${c.name}: answered the ${c.dropped ? 'second' : 'first'} CNXN`);
        const errors = tv.transcript.filter((e) => e.type === 'error');
        assert.equal(errors.length, c.dropped ? 1 : 0, c.name);
        if (c.dropped) assert.match(errors[0].what, /bad/, c.name);
      });
    }
  });

  test('a host payload over acceptPayload is an error', () =>
    withTV({ auth: false, acceptPayload: 4096 }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      await h.recv();
      h.send(CMD.OPEN, 1, 0, Buffer.alloc(5000, 65));
      assert.equal(await h.recv(), null);
      assert.match((await tv.waitFor('error')).what, /payload too large/);
    }));

  test('closeAfterBytes cuts the TV mid-header; oversize declares 16777217 bytes', async () => {
    await withTV({ auth: false, closeAfterBytes: 10 }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      assert.equal(await h.recv(), null);
      assert.equal(Buffer.concat(h.raw).length, 10);
    });
    await withTV({ oversize: 'hello' }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      // The header arrives; then nothing more (bounded wait for the 24 bytes, then a short look).
      for (const until = Date.now() + 10000; Buffer.concat(h.raw).length < 24 && Date.now() < until;) {
        await new Promise((r) => setTimeout(r, 10));
      }
      await new Promise((r) => setTimeout(r, 100));
      const raw = Buffer.concat(h.raw);
      assert.equal(raw.length, 24);
      assert.equal(raw.readUInt32LE(12), 16777217);
    });
  });

  test('trickleAfterBytes sends the first N bytes at once and the rest one byte a second', () =>
    withTV({ auth: false, trickleAfterBytes: 20 }, async (tv, connect) => {
      const h = await connect();
      const size = () => Buffer.concat(h.raw).length;
      const reach = (n) => new Promise((resolve) => {
        const check = () => { if (size() >= n) { h.sock.off('data', check); resolve(Date.now()); } };
        h.sock.on('data', check);
        check();
      });
      h.hello();
      await reach(20);
      const first = await reach(21);
      const third = await reach(23);
      assert.equal(size(), 23, 'one byte per tick');
      assert.ok(third - first >= 1900, `bytes 21 to 23 took ${third - first} ms`);
      assert.equal(h.closed, false);
      assert.match((await tv.waitFor('fault')).what, /one byte a second after 20 bytes/);
    }));

  test('badChecksum/badMagic are applied to what the TV sends', () =>
    withTV({ auth: false, badChecksum: true, badMagic: true }, async (tv, connect) => {
      const h = await connect();
      h.hello();
      const m = await h.recv();
      assert.notEqual(m.magic, (~m.cmd) >>> 0);
      assert.notEqual(m.check, m.data.reduce((a, b) => a + b, 0));
    }));

  test('interleave puts messages for other streams around a shell stream', () =>
    online({ interleave: true }, async (h, tv) => {
      const r = await h.shell(1, 'getprop ro.product.model');
      assert.equal(r.output, 'AFTMM\n');
      // recvWhere dropped them; the raw stream holds WRTE/OKAY/CLSE for another local id
      const raw = Buffer.concat(h.raw);
      let foreign = 0;
      for (let off = 0; off + 24 <= raw.length; off += 24 + raw.readUInt32LE(off + 12)) {
        if (raw.readUInt32LE(off + 8) === 1001) foreign++;
      }
      assert.ok(foreign >= 6, `foreign messages: ${foreign}`);
    }));

  test('refuse toggles the listener at run time', () =>
    withTV({}, async (tv) => {
      const tryConnect = () => new Promise((resolve) => {
        const s = net.connect({ host: HOST, port: tv.ports.adb });
        s.once('connect', () => { s.destroy(); resolve('connected'); });
        s.once('error', (e) => resolve(e.code));
      });
      assert.equal(await tryConnect(), 'connected');
      await tv.set({ refuse: true });
      assert.equal(await tryConnect(), 'ECONNREFUSED');
      await tv.set({ refuse: false });
      assert.equal(await tryConnect(), 'connected');
    }));
});

describe('shell', () => {
  test('device read-out commands answer like an Android TV', async () => {
    const cases = [
      [{}, 'getprop ro.product.model', 'AFTMM\n'],
      [{ manufacturer: 'TCL' }, 'getprop ro.product.manufacturer', 'TCL\n'],
      [{ sdk: '+28' }, 'getprop ro.build.version.sdk', '+28\n'],
      [{ sdk: '' }, 'getprop ro.build.version.sdk', '\n'],
      [{ deviceName: null }, 'settings get global device_name', 'null\n'],
      [{ deviceName: 'Lobby' }, 'settings get global device_name', 'Lobby\n'],
      [{}, DUMP, '    versionCode=100 minSdk=21 targetSdk=30\n    versionName=1.0.0\n'],
      [{ app: { versionCode: 7 } }, DUMP, '    versionCode=7 minSdk=21 targetSdk=30\n'],
      [{ app: null }, DUMP, ''],
      [{ appops: 'allow' }, 'appops get app.zandolin SYSTEM_ALERT_WINDOW', 'SYSTEM_ALERT_WINDOW: allow; time=+3m12s ago\n'],
      [{}, 'appops get app.zandolin SYSTEM_ALERT_WINDOW', 'SYSTEM_ALERT_WINDOW: default\n'],
      [{}, 'cmd package resolve-activity --brief -c android.intent.category.LEANBACK_LAUNCHER app.zandolin',
        'priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\napp.zandolin/.TvActivity\n'],
      [{ launchers: { 'android.intent.category.LAUNCHER': null } },
        'cmd package resolve-activity --brief -c android.intent.category.LAUNCHER app.zandolin', 'No activity found\n'],
      [{}, 'am start -n app.zandolin/.TvActivity', 'Starting: Intent { cmp=app.zandolin/.TvActivity }\n'],
      [{ amStart: 'Error: boom\n' }, 'am start -n app.zandolin/.TvActivity', 'Error: boom\n'],
      [{ app: null }, 'monkey -p app.zandolin 1', '** No activities found to run, monkey aborted.\n'],
      [{ commands: { 'getprop ro.product.model': { output: 'X', repeat: 3 } } }, 'getprop ro.product.model', 'XXX'],
      [{}, 'frobnicate', '/system/bin/sh: frobnicate: not found\n'],
    ];
    for (const [opts, command, want] of cases) {
      await online(opts, async (h) => {
        const r = await h.shell(1, command);
        assert.equal(r.output, want, `${JSON.stringify(opts)} ${command}`);
        assert.equal(r.closed, true);
      });
    }
  });

  test('state sticks: appops set changes get; am start and monkey are recorded', () =>
    online({ sdk: '30' }, async (h, tv) => {
      assert.equal((await h.shell(1, 'appops set app.zandolin SYSTEM_ALERT_WINDOW allow')).output, '');
      assert.equal((await h.shell(2, 'appops write-settings')).output, '');
      assert.match((await h.shell(3, 'appops get app.zandolin SYSTEM_ALERT_WINDOW')).output, /: allow;/);
      await h.shell(4, 'am start -n app.zandolin/.TvActivity');
      await h.shell(5, 'monkey -p app.zandolin 1');
      assert.deepEqual(tv.state.started, ['app.zandolin/.TvActivity', 'app.zandolin (monkey)']);
      assert.equal(tv.state.appopsWritten, 1);
      assert.equal(tv.infoDocument().overlay, true);
      assert.deepEqual(tv.commands().slice(0, 2), ['appops set app.zandolin SYSTEM_ALERT_WINDOW allow', 'appops write-settings']);
      await tv.set({ appopsSetSticks: false, appops: 'default' });
      await h.shell(6, 'appops set app.zandolin SYSTEM_ALERT_WINDOW allow');
      assert.equal(tv.state.appops, 'default');
    }));

  test('long output is split by the agreed payload, one WRTE in flight', () =>
    online({ maxPayload: 4096, commands: { big: { output: 'y', repeat: 10000 } } }, async (h) => {
      const r = await h.shell(1, 'big');
      assert.equal(r.output.length, 10000);
      const raw = Buffer.concat(h.raw);
      const sizes = [];
      for (let off = 0; off + 24 <= raw.length; off += 24 + raw.readUInt32LE(off + 12)) {
        if (raw.readUInt32LE(off) === CMD.WRTE) sizes.push(raw.readUInt32LE(off + 12));
      }
      assert.deepEqual(sizes, [4096, 4096, 1808]);
    }));

  test('shell v2 packets; unknown services and an empty shell are refused with CLSE', () =>
    online({}, async (h, tv) => {
      const o = await h.open(1, 'shell,v2,raw:getprop ro.product.model');
      const r = await h.readAll(1, o.remote);
      assert.deepEqual([...r.output], [1, 6, 0, 0, 0, ...Buffer.from('AFTMM\n'), 3, 1, 0, 0, 0, 0]);
      for (const [id, svc] of [[2, 'sync:'], [3, 'shell:'], [4, 'reboot:']]) {
        assert.deepEqual(await h.open(id, svc), { refused: true }, svc);
      }
      assert.equal(tv.transcript.filter((e) => e.type === 'refused').length, 3);
    }));

  test('a stalled command keeps its stream open; a delayed one answers late', () =>
    online({ commands: { hang: { stall: true }, late: { output: 'ok\n', delayMs: 300 } } }, async (h) => {
      const o = await h.open(1, 'shell:hang');
      await assert.rejects(h.readAll(1, o.remote, 400), /timeout/);
      const t = Date.now();
      assert.equal((await h.shell(2, 'late')).output, 'ok\n');
      assert.ok(Date.now() - t >= 250);
    }));
});

describe('installer', () => {
  const apk = crypto.randomBytes(10000);
  const sha = crypto.createHash('sha256').update(apk).digest('hex');

  test('both service forms install byte for byte and change the reported version', async () => {
    for (const service of [`exec:cmd package install -r -S ${apk.length}`, `exec:cmd package 'install' '-r' -S ${apk.length}`]) {
      await online({ installer: { expectSha256: sha, afterInstall: { versionCode: 300, versionName: '3.0.0' } } }, async (h, tv) => {
        const r = await h.install(1, apk, 4096, service);
        assert.equal(r.output, 'Success\n');
        const e = tv.installs()[0];
        assert.equal(e.sha256, sha);
        assert.equal(e.received, apk.length);
        assert.deepEqual(e.chunkSizes, [4096, 4096, 1808]);
        assert.equal(e.result, 'success');
        assert.equal(e.quoted, service.includes("'"));
        assert.equal((await h.shell(2, DUMP)).output, '    versionCode=300 minSdk=21 targetSdk=30\n    versionName=3.0.0\n');
      });
    }
  });

  test('failure words, wrong digest and empty output leave the version alone', async () => {
    const cases = [
      [{ output: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' }, 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n'],
      [{ expectSha256: '0'.repeat(64) }, /^Failure \[INSTALL_PARSE_FAILED_NOT_APK/],
      [{ output: '' }, ''],
    ];
    for (const [installer, want] of cases) {
      await online({ installer }, async (h, tv) => {
        const r = await h.install(1, apk, 4096);
        if (want instanceof RegExp) assert.match(r.output, want);
        else assert.equal(r.output, want);
        assert.equal(tv.installs()[0].result, 'failure');
        assert.equal(tv.state.app.versionCode, 100);
      });
    }
  });

  test('output between chunks comes before the OKAY of that chunk', () =>
    online({ installer: { chunkOutput: { 2: 'progress 50%\n' } } }, async (h) => {
      const r = await h.install(1, apk, 4096);
      assert.equal(r.between, 'progress 50%\n');
      assert.equal(r.output, 'progress 50%\nSuccess\n');
    }));

  test('close after N chunks, stall after N chunks, stall before the result', async () => {
    await online({ installer: { closeAfterChunks: 2, closeOutput: 'Failure [aborted]\n' } }, async (h, tv) => {
      const r = await h.install(1, apk, 2000);
      assert.equal(r.stopped, 'closed');
      assert.equal(r.at, 2000, 'the second chunk is not acknowledged');
      assert.equal(r.output, 'Failure [aborted]\n');
      assert.equal(tv.installs()[0].result, 'closed');
    });
    await online({ installer: { stallAfterChunks: 1 } }, async (h, tv) => {
      await assert.rejects(h.install(1, apk, 4096, undefined, 500), /timeout/);
      assert.equal(tv.installs()[0].result, 'stalled');
    });
    await online({ installer: { dropAfterChunks: 3 } }, async (h, tv) => {
      const r = await h.install(1, apk, 2000);
      assert.equal(r.stopped, 'connection closed');
      assert.equal(tv.installs()[0].result, 'dropped');
      assert.equal(tv.installs()[0].chunkSizes.length, 3);
      await tv.waitFor('disconnect');
    });
    await online({ installer: { stallResult: true } }, async (h, tv) => {
      await assert.rejects(h.install(1, apk, 4096, undefined, 500), /timeout/);
      assert.equal(tv.installs()[0].received, apk.length);
      assert.equal(tv.installs()[0].result, 'stalled');
    });
  });

  test('an empty package reports at once; extra bytes are logged', async () => {
    await online({}, async (h, tv) => {
      const r = await h.install(1, Buffer.alloc(0), 4096);
      assert.equal(r.output, 'Success\n');
      assert.equal(tv.installs()[0].sha256, crypto.createHash('sha256').digest('hex'));
    });
    await online({}, async (h, tv) => {
      await h.install(1, apk, 4096, 'exec:cmd package install -r -S 9000').catch(() => {});
      await tv.waitFor((e) => e.type === 'install' && e.extraBytes > 0, 3000);
      assert.equal(tv.installs()[0].received, 9000);
    });
  });

  test('a WRTE larger than the agreed payload is flagged', () =>
    online({ maxPayload: 4096 }, async (h, tv) => {
      await h.install(1, apk, 8192);
      assert.equal((await tv.waitFor('oversized-write')).length, 8192);
    }));

  test('a message over the host\'s own maxdata is dropped unanswered, as adbd does', () =>
    withTV({ knownKeys: [keyText] }, async (tv, connect) => {
      const h = await connect();
      assert.ok(await h.handshake(key, { maxPayload: 4096 }));
      const o = await h.open(1, `exec:cmd package install -r -S ${apk.length}`);
      h.send(CMD.WRTE, 1, o.remote, apk.subarray(0, 5000));
      h.send(CMD.WRTE, 1, o.remote, apk.subarray(0, 4096));
      const m = await h.recvWhere((x) => x.arg1 === 1);
      assert.equal(m.cmd, CMD.OKAY);
      assert.equal(tv.installs()[0].received, 4096, 'only the second WRTE reached the installer');
      const dropped = tv.transcript.find((e) => e.type === 'error');
      assert.equal(dropped.dropped, true);
      assert.match(dropped.what, /WRTE of 5000 bytes over the host's maxdata 4096/);
    }));
});

describe('info endpoint and several TVs', () => {
  let tvs;
  before(async () => {
    // several TVs on the same ports, one address each, as the product sees them
    const probe = await startTV({ host: '127.0.0.3', adbPort: 0, infoPort: 0 });
    const { adb, info } = probe.ports;
    await probe.close();
    tvs = [];
    for (const host of ['127.0.0.3', '127.0.0.4', '127.0.0.5']) tvs.push(await startTV({ host, adbPort: adb, infoPort: info }));
  });
  after(async () => { for (const tv of tvs) await tv.close(); });

  const get = async (tv, path = '/zandolin') => {
    const r = await fetch(`http://${tv.host}:${tv.ports.info}${path}`, { signal: AbortSignal.timeout(3000) });
    return { status: r.status, body: await r.text() };
  };

  test('each TV answers with its own state on the shared ports', async () => {
    await tvs[1].set({ model: 'SECOND', app: { versionCode: 5, versionName: '0.5' } });
    const docs = await Promise.all(tvs.map((tv) => get(tv)));
    assert.deepEqual(docs.map((d) => JSON.parse(d.body).model), ['AFTMM', 'SECOND', 'AFTMM']);
    assert.equal(JSON.parse(docs[1].body).versionCode, 5);
    assert.ok(docs[0].body.includes('"zandolin"'));
    assert.equal((await get(tvs[0], '/other')).status, 404);
  });

  test('status, body variants, delay, closed, hangup', async () => {
    const tv = tvs[2];
    const check = async (info, fn) => { await tv.set({ info: { status: 200, body: null, variant: null, delayMs: 0, mode: 'serve', ...info } }); await fn(); };
    await check({ status: 404 }, async () => assert.equal((await get(tv)).status, 404));
    await check({ body: { zandolin: 1 } }, async () => assert.equal((await get(tv)).body, '{"zandolin":1}'));
    await check({ variant: 'invalid' }, async () => { const b = (await get(tv)).body; assert.throws(() => JSON.parse(b)); });
    await check({ variant: 'nomarker' }, async () => { const b = (await get(tv)).body; assert.ok(!b.includes('"zandolin"') && b.includes('"Zandolin"')); });
    await check({ variant: 'oversized' }, async () => { const b = (await get(tv)).body; assert.ok(b.length > 9000 && b.indexOf('"zandolin"') > 8192); });
    await check({ variant: 'trailing' }, async () => { const b = (await get(tv)).body; assert.throws(() => JSON.parse(b)); });
    await check({ delayMs: 400 }, async () => { const t = Date.now(); await get(tv); assert.ok(Date.now() - t >= 350); });
    await check({ mode: 'hangup' }, async () => assert.rejects(get(tv)));
    await check({ mode: 'closed' }, async () => assert.rejects(get(tv), (e) => /ECONNREFUSED/.test(String(e.cause?.code ?? e.cause))));
    await check({ mode: 'silent' }, async () => assert.rejects(fetch(`http://${tv.host}:${tv.ports.info}/zandolin`, { signal: AbortSignal.timeout(300) })));
    await tv.set({ info: { mode: 'serve' } });
    assert.equal((await get(tv)).status, 200);
    assert.ok(tv.transcript.filter((e) => e.type === 'info').length >= 8);
  });
});
