// The simulated TV of tests/sim against Android's own ADB daemon, message by message: the
// same host steps go to both, and what comes back must be the same (stream ids of the TV
// side renamed in order of appearance). Each case also states the daemon's answer, so a
// change on either side shows. tests/adbd/run.sh builds the daemon and sets ZANDOLIN_ADBD.
//
// Left out on purpose, where the two differ by design: the banner's features (the simulated
// TV names only those it serves), the numbering of the TV's stream ids (the simulated TV
// never uses the host's numbers, so a client that mixes the two up fails), the checksum
// (checked by the simulated TV below version 0x01000001, as older daemons do), and an empty
// "shell:" (an interactive shell on the daemon, refused by the simulated TV).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createNetns, netnsUnavailable } from '../e2e/lib/netns.mjs';
import { freePort } from '../e2e/lib/harness.mjs';
import { startTV } from '../sim/index.mjs';
import { TestHost, makeKey } from '../sim/lib/host.mjs';
import { AUTH_RSAPUBLICKEY, AUTH_SIGNATURE, CMD, cmdName, encodeAndroidKey, signToken } from '../sim/wire.mjs';
import { ADBD, startAdbdTV } from './lib/adbd-tv.mjs';

const skip = (!ADBD ? 'ZANDOLIN_ADBD is not set: tests/adbd/run.sh builds the daemon and runs this file' : netnsUnavailable()) || false;

const key = makeKey();
const keyText = encodeAndroidKey(key.publicKey, 'tester@compare');
const LONG = 'z'.repeat(10000);
const DEVICE = { model: 'AFTKA', manufacturer: 'Amazon', sdk: '30', long: LONG };

let ns;
let real;
let sim;
const peers = {};

before(async () => {
  if (skip) return;
  ns = await createNetns({ prefix: 'zscmp' });
  real = await startAdbdTV(ns, {
    host: '127.0.0.1', port: 5556, keys: [keyText],
    props: { 'ro.product.model': DEVICE.model, 'ro.product.manufacturer': DEVICE.manufacturer, 'ro.build.version.sdk': DEVICE.sdk, 'ro.zandolin.long': LONG },
  });
  peers.real = { host: '127.0.0.1', port: await ns.forward(5556, await freePort()) };
  sim = await startTV({
    host: '127.0.0.1', adbPort: 0, infoPort: 0, knownKeys: [keyText], prompt: 'never',
    model: DEVICE.model, manufacturer: DEVICE.manufacturer, sdk: DEVICE.sdk, props: { 'ro.zandolin.long': LONG },
  });
  peers.sim = { host: '127.0.0.1', port: sim.ports.adb };
}, { timeout: 60000 });

after(async () => {
  await sim?.close();
  await real?.close();
  await ns?.destroy();
});

// A host connection that records what the TV sends, with the TV's stream ids renamed.
class Recorder {
  static async open(peer) {
    const r = new Recorder(await TestHost.connect(peer.host, peer.port));
    return r;
  }

  constructor(h) {
    this.h = h;
    this.ids = new Map();
  }

  dev(id) {
    if (id === 0) return 0;
    if (!this.ids.has(id)) this.ids.set(id, `tv${this.ids.size + 1}`);
    return this.ids.get(id);
  }

  // The next message (for local id `local` when given), as comparable text.
  async next(local) {
    const m = local === undefined ? await this.h.recv(20000) : await this.h.recvWhere((x) => x.arg1 === local, 20000);
    if (m === null) return { text: 'EOF', m };
    let text;
    if (m.cmd === CMD.AUTH) text = `AUTH ${m.arg0} ${m.arg1} <${m.data.length} bytes>`;
    else if (m.cmd === CMD.CNXN) text = `CNXN ${m.arg0.toString(16)} ${m.arg1} ${m.data.toString('latin1').split('::')[0]}:: nul=${m.data.includes(0)}`;
    else text = `${cmdName(m.cmd)} ${this.dev(m.arg0)} ${m.arg1}${m.data.length ? ` ${JSON.stringify(m.data.toString('latin1'))}` : ''}`;
    return { text, m };
  }

  async online(offer = 4096) {
    this.h.hello(0x01000000, offer);
    const { m } = await this.next();
    this.h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, m.data));
    return (await this.next()).text;
  }

  close() { this.h.close(); }
}

// Runs one case against both peers and checks that they agree, and with `want`.
async function both(fn, want) {
  const got = {};
  for (const name of ['real', 'sim']) {
    const r = await Recorder.open(peers[name]);
    try { got[name] = await fn(r, name); } finally { r.close(); }
  }
  assert.deepEqual(got.sim, got.real, 'the simulated TV answers like the daemon');
  if (want !== undefined) assert.deepEqual(got.real, want);
  return got;
}

test('handshake: fresh token after a bad signature, no answer to an offered key, CNXN with version 0x01000001 and the host\'s maxdata up to 1 MiB',
  { skip, timeout: 120000 }, async () => {
    const stranger = makeKey();
    await both(async (r) => {
      const seen = [];
      r.h.hello(0x01000000, 4096);
      const t1 = await r.next();
      seen.push(t1.text);
      r.h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(stranger.privateKey, t1.m.data));
      const t2 = await r.next();
      seen.push(t2.text);
      assert.notDeepEqual(t2.m.data, t1.m.data, 'a new token');
      // The offered key gets no answer: the next message is the CNXN for the good signature.
      r.h.send(CMD.AUTH, AUTH_RSAPUBLICKEY, 0, Buffer.from(`${encodeAndroidKey(stranger.publicKey, 'x@y')}\0`));
      r.h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, t2.m.data));
      seen.push((await r.next()).text);
      return seen;
    }, ['AUTH 1 0 <20 bytes>', 'AUTH 1 0 <20 bytes>', 'CNXN 1000001 4096 device:: nul=false']);

    for (const [offer, answer] of [[262144, 262144], [1 << 20, 1 << 20], [4 << 20, 1 << 20]]) {
      await both(async (r) => r.online(offer), `CNXN 1000001 ${answer} device:: nul=false`);
    }
  });

test('streams: open, output, CLSE; a late OKAY is answered with CLSE; unknown service refused; messages before auth ignored',
  { skip, timeout: 120000 }, async () => {
    await both(async (r) => {
      const seen = [await r.online()];
      r.h.send(CMD.OPEN, 1, 0, Buffer.from('shell:getprop ro.product.model\0'));
      for (;;) {
        const { text, m } = await r.next(1);
        seen.push(text);
        if (m.cmd === CMD.WRTE) r.h.send(CMD.OKAY, 1, m.arg0);
        if (m.cmd === CMD.CLSE) { r.h.send(CMD.CLSE, 1, m.arg0); break; }
      }
      // An OKAY for the stream the TV has closed: it answers with CLSE.
      r.h.send(CMD.OKAY, 1, [...r.ids.keys()][0]);
      seen.push((await r.next(1)).text);
      r.h.send(CMD.OPEN, 2, 0, Buffer.from('bogus:thing\0'));
      seen.push((await r.next(2)).text);
      return seen;
    }, ['CNXN 1000001 4096 device:: nul=false', 'OKAY tv1 1', 'WRTE tv1 1 "AFTKA\\n"', 'CLSE tv1 1', 'CLSE tv1 1', 'CLSE 0 2']);

    await both(async (r) => {
      r.h.hello(0x01000000, 4096);
      const { m } = await r.next();
      r.h.send(CMD.OPEN, 1, 0, Buffer.from('shell:getprop ro.product.model\0'));
      r.h.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, m.data));
      const seen = [(await r.next()).text];
      r.h.send(CMD.OPEN, 2, 0, Buffer.from('shell:getprop ro.product.manufacturer\0'));
      seen.push((await r.h.recvWhere((x) => x.arg1 === 1 || x.arg1 === 2, 20000)).arg1);
      return seen;
    }, ['CNXN 1000001 4096 device:: nul=false', 2]);
  });

test('long output comes in WRTEs of at most the agreed maxdata, one in flight', { skip, timeout: 120000 }, async () => {
  await both(async (r) => {
    await r.online(4096);
    r.h.send(CMD.OPEN, 1, 0, Buffer.from('shell:getprop ro.zandolin.long\0'));
    const sizes = [];
    let out = '';
    for (;;) {
      const { m } = await r.next(1);
      if (m.cmd === CMD.WRTE) { sizes.push(m.data.length); out += m.data.toString('latin1'); r.h.send(CMD.OKAY, 1, m.arg0); }
      if (m.cmd === CMD.CLSE) break;
    }
    // How the daemon cuts the output depends on its reads of the command's pipe.
    assert.ok(sizes.every((n) => n > 0 && n <= 4096), `sizes ${sizes}`);
    return out;
  }, `${LONG}\n`);
});

test('installer: one OKAY per chunk, then the output and CLSE; a WRTE over maxdata and one with a bad magic are dropped unanswered',
  { skip, timeout: 120000 }, async () => {
    const apk = Buffer.alloc(10000, 7);
    await both(async (r, name) => {
      await r.online(4096);
      r.h.send(CMD.OPEN, 1, 0, Buffer.from(`exec:cmd package install -r -S ${apk.length}\0`));
      const seen = [];
      const open = await r.next(1);
      seen.push(open.text);
      for (let off = 0; off < apk.length; off += 4096) {
        r.h.send(CMD.WRTE, 1, open.m.arg0, apk.subarray(off, off + 4096));
        seen.push((await r.next(1)).text);
      }
      for (;;) {
        const { text, m } = await r.next(1);
        seen.push(text);
        if (m.cmd === CMD.WRTE) r.h.send(CMD.OKAY, 1, m.arg0);
        if (m.cmd === CMD.CLSE) break;
      }
      const received = name === 'real' ? real.installs().at(-1).size : sim.installs().at(-1).received;
      return { seen, received };
    }, {
      seen: ['OKAY tv1 1', 'OKAY tv1 1', 'OKAY tv1 1', 'OKAY tv1 1', 'WRTE tv1 1 "Success\\n"', 'CLSE tv1 1'],
      received: 10000,
    });

    await both(async (r, name) => {
      await r.online(4096);
      r.h.send(CMD.OPEN, 1, 0, Buffer.from('exec:cmd package install -r -S 4096\0'));
      const open = await r.next(1);
      const seen = [open.text];
      r.h.send(CMD.WRTE, 1, open.m.arg0, Buffer.alloc(5000, 1));
      r.h.send(CMD.WRTE, 1, open.m.arg0, Buffer.alloc(4096, 2), { badMagic: true });
      r.h.send(CMD.WRTE, 1, open.m.arg0, Buffer.alloc(4096, 3));
      for (;;) {
        const { text, m } = await r.next(1);
        seen.push(text);
        if (m.cmd === CMD.WRTE) r.h.send(CMD.OKAY, 1, m.arg0);
        if (m.cmd === CMD.CLSE) break;
      }
      const stored = name === 'real' ? real.installs().at(-1).size : sim.installs().at(-1).received;
      return { seen, stored };
    }, { seen: ['OKAY tv1 1', 'OKAY tv1 1', 'WRTE tv1 1 "Success\\n"', 'CLSE tv1 1'], stored: 4096 });
  });
