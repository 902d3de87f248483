// "/api/scan" and "/api/probe" against simulated TVs, with the service and the TVs inside
// private network namespaces made by the test (the scan sweeps every private /24 it sees,
// so it never runs anywhere else).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import http from 'node:http';

import { waitFor } from './lib/harness.mjs';
import { createNetns, netnsUnavailable, readLine } from './lib/netns.mjs';

const skip = netnsUnavailable() ?? false;
const ADB_PORT = 7555; // not the default: the service must take it from ZANDOLIN_SETUP_ADB_PORT

// An info endpoint the simulator cannot serve: invalid UTF-8 inside a string.
const RAW_INFO = `
import http from 'node:http';
const body = Buffer.concat([Buffer.from('{"app":"zandolin","n":"a'), Buffer.from([0xff, 0xc3]), Buffer.from('b"}')]);
const s = http.createServer((req, res) => { res.writeHead(200, { 'Content-Length': body.length }); res.end(body); });
s.listen(47616, process.argv[1], () => process.stdout.write('ready\\n'));
process.stdin.on('end', () => process.exit(0)); process.stdin.resume();
`;

// Samples how many TCP sockets of this namespace are in use (the kernel's per-namespace
// counter: connecting, connected and listening sockets) until its standard input closes,
// then prints the count it started with and the largest it saw.
const SAMPLER = `
import fs from 'node:fs';
const inuse = () => Number(/TCP: inuse (\\d+)/.exec(fs.readFileSync('/proc/net/sockstat', 'utf8'))[1]);
const base = inuse();
let max = base, stop = false;
process.stdin.on('end', () => { stop = true; }); process.stdin.resume();
process.stdout.write('ready\\n');
while (!stop) {
  max = Math.max(max, inuse());
  await new Promise((r) => setTimeout(r, 2));
}
process.stdout.write(JSON.stringify({ base, max }) + '\\n');
`;

async function startSampler(ns) {
  const p = ns.spawn(process.execPath, ['--input-type=module', '-e', SAMPLER]);
  assert.equal(await readLine(p), 'ready');
  return async () => {
    const line = readLine(p);
    p.stdin.end();
    const { base, max } = JSON.parse(await line);
    return max - base;
  };
}

const doc = (o) => JSON.stringify(o);
const esc = (s) => s.replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');

describe('discovery endpoints on a namespace with several networks', { skip }, () => {
  let ns;
  let svc;
  let sim;
  // Documents as the TVs send them (whitespace and repeated names on purpose) and as the
  // reply must carry them: the same value, compact.
  const infoA = ' {\n  "app": "zandolin", "mode": "hotel",\n  "room": "<101>" }\n';
  const infoB = '{"zandolin":true,"room":"1","room":"2","list":[1, 2.5,{"x":null}]}';

  before(async () => {
    ns = await createNetns();
    await ns.addVeth('z0', { addrs: ['192.168.7.1/24', 'fd00::1/64', ...[5, 9, 10, 20, 21, 30, 40, 50].map((h) => `192.168.7.${h}/24`)] });
    await ns.addVeth('z1', { addrs: ['10.20.30.40/16', '10.20.30.7/16'] }); // a /16: only 10.20.30.0/24
    await ns.addVeth('z2', { addrs: ['192.168.7.201/24'] }); // the same /24 again
    await ns.addVeth('z3', { addrs: ['169.254.3.4/16', '100.64.0.1/10'] }); // not private
    await ns.addVeth('z4', { addrs: ['172.16.9.1/24'], up: false }); // down
    assert.deepEqual(await ns.ipv4(), [
      '10.20.30.40/16', '10.20.30.7/16', '100.64.0.1/10', '127.0.0.1/8', '169.254.3.4/16', '172.16.9.1/24',
      '192.168.7.1/24', '192.168.7.10/24', '192.168.7.20/24', '192.168.7.201/24', '192.168.7.21/24',
      '192.168.7.30/24', '192.168.7.40/24', '192.168.7.5/24', '192.168.7.50/24', '192.168.7.9/24',
    ]);
    const tv = (host, o = {}) => ({ host, adbPort: ADB_PORT, infoPort: 47616, name: host, ...o });
    sim = await ns.startSim({
      tvs: [
        tv('10.20.30.7', { info: { body: infoA } }), // both
        tv('192.168.7.5', { info: { mode: 'closed' } }), // ADB only
        tv('192.168.7.9', { refuse: true, info: { body: infoA } }), // info only
        tv('192.168.7.10', { info: { body: infoB } }), // both
        tv('192.168.7.20', { refuse: true, info: { variant: 'nomarker' } }), // info open, not the app
        tv('192.168.7.21', { refuse: true, info: { status: 404 } }), // info open, not found
        tv('192.168.7.30', { info: { mode: 'silent' } }), // ADB, info never answers
        tv('192.168.7.40', { refuse: true, info: { mode: 'silent' } }), // nothing usable
      ],
    });
    const raw = ns.spawn(process.execPath, ['--input-type=module', '-e', RAW_INFO, '192.168.7.50']);
    assert.equal(await readLine(raw), 'ready');
    svc = await ns.startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(ADB_PORT) } });
  });

  after(async () => { await ns?.destroy(); });

  const expectedTVs = () => [
    `{"ip":"10.20.30.7","adb":true,"info":${esc(doc(JSON.parse(infoA)))}}`,
    '{"ip":"192.168.7.5","adb":true}',
    `{"ip":"192.168.7.9","adb":false,"info":${esc(doc(JSON.parse(infoA)))}}`,
    '{"ip":"192.168.7.10","adb":true,"info":{"zandolin":true,"room":"1","room":"2","list":[1,2.5,{"x":null}]}}',
    '{"ip":"192.168.7.30","adb":true}',
    '{"ip":"192.168.7.50","adb":false,"info":{"app":"zandolin","n":"a\ufffd\ufffdb"}}',
  ];

  test('a scan lists exactly the TVs, in address order, with at most 128 attempts in flight', async (t) => {
    await sim.control('POST', '/tv/192.168.7.5/clear');
    const extra = await startSampler(ns);
    const t0 = Date.now();
    const r = await svc.api('scan');
    const took = Date.now() - t0;
    const inFlight = await extra();
    t.diagnostic(`scan took ${took} ms; at most ${inFlight} more sockets in use`);
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'application/json');
    // The networks it covered come after the Part's members, in the order they were found.
    assert.equal(r.body, `{"nets":2,"tvs":[${expectedTVs().join(',')}],"searched":["192.168.7.0/24","10.20.30.0/24"]}\n`);
    // The sweeps run one after the other, each with 128 slots. Besides their attempts, only
    // the scan request itself (the forward's socket and the service's) is open, and each of
    // the 8 hosts that accept holds two closing sockets for a moment (ours and the TV's);
    // the identification after the sweeps needs the same 2 per host.
    const others = 2 + 2 * 8;
    assert.ok(inFlight <= 128 + others, `${inFlight} more sockets in use during the scan`);
    assert.ok(inFlight >= 100, `${inFlight}: the sweep should fill its slots`);
    // Two sweeps of 508 hosts (about four rounds of 700 ms each) plus the 2 s of the info
    // endpoint that never answers.
    assert.ok(took >= 5000 && took < 12000, `took ${took} ms`);
    // The sweeps never sent the TV a byte on its ADB port.
    await sim.control('GET', '/tv/192.168.7.5/wait?type=disconnect&timeout=5000');
    const entries = await sim.control('GET', '/tv/192.168.7.5/transcript');
    assert.equal(entries.filter((e) => e.type === 'connect').length, 1);
    assert.deepEqual(entries.filter((e) => e.conn !== null).map((e) => [e.type, e.phase]), [['connect', undefined], ['disconnect', 'hello']]);
  });

  test('two scans at once run side by side and give the same reply', async (t) => {
    const extra = await startSampler(ns);
    const [a, b] = await Promise.all([svc.api('scan'), svc.api('scan')]);
    const inFlight = await extra();
    t.diagnostic(`at most ${inFlight} more sockets in use`);
    const want = `{"nets":2,"tvs":[${expectedTVs().join(',')}],"searched":["192.168.7.0/24","10.20.30.0/24"]}\n`;
    assert.equal(a.body, want);
    assert.equal(b.body, want);
    // More than one sweep's 128 at a time, and no more than two sweeps' worth, besides what
    // each scan's request and found hosts hold (see above).
    const others = 2 * (2 + 2 * 8);
    assert.ok(inFlight > 128 + others, `${inFlight} more sockets in use`);
    assert.ok(inFlight <= 256 + others, `${inFlight} more sockets in use`);
  });

  test('probe of each kind of host', async () => {
    const cases = [
      ['192.168.7.5', '{"ip":"192.168.7.5","adb":true}'],
      ['192.168.7.9', `{"ip":"192.168.7.9","adb":false,"info":${esc(doc(JSON.parse(infoA)))}}`],
      ['192.168.7.10', expectedTVs()[3]],
      ['192.168.7.20', '{"ip":"192.168.7.20","adb":false}'],
      ['192.168.7.21', '{"ip":"192.168.7.21","adb":false}'],
      ['192.168.7.50', expectedTVs()[5]],
      ['10.20.30.7', expectedTVs()[0]],
    ];
    for (const [ip, want] of cases) {
      const r = await svc.api('probe', { ip });
      assert.equal(r.status, 200, ip);
      assert.equal(r.body, `${want}\n`, ip);
    }
  });

  test('probe waits out the info request and the connection attempt, and no longer', async () => {
    // ADB open, info never answers: 2 s for the info request.
    let t0 = Date.now();
    let r = await svc.api('probe', { ip: '192.168.7.30' });
    let took = Date.now() - t0;
    assert.equal(r.body, '{"ip":"192.168.7.30","adb":true}\n');
    assert.ok(took >= 1900 && took < 3500, `took ${took} ms`);
    // Nobody at the address: 2 s for the info request, then at most 2 s for the connection
    // attempt (less when the failed address resolution ends it first).
    t0 = Date.now();
    r = await svc.api('probe', { ip: '192.168.7.99' });
    took = Date.now() - t0;
    assert.equal(r.body, '{"ip":"192.168.7.99","adb":false}\n');
    assert.ok(took >= 1900 && took < 6000, `took ${took} ms`);
  });

  test('probe closes an accepted ADB connection without sending a byte', async () => {
    await sim.control('POST', '/tv/192.168.7.5/clear');
    await svc.api('probe', { ip: '192.168.7.5' });
    await sim.control('GET', '/tv/192.168.7.5/wait?type=disconnect&timeout=5000');
    const entries = await sim.control('GET', '/tv/192.168.7.5/transcript');
    assert.deepEqual(entries.map((e) => [e.type, e.phase]), [['connect', undefined], ['disconnect', 'hello']]);
  });

  test('probe refuses what is not a dotted quad with 400 "bad ip"', async () => {
    const bodies = [
      { ip: '1.2.3' }, { ip: '256.1.1.1' }, { ip: '010.0.0.1' }, { ip: 'tv.local' }, { ip: '192.168.7.5\n' },
      { ip: ' 192.168.7.5' }, { ip: '::ffff:192.168.7.5' }, { ip: '' }, { ip: 5 }, {}, [], 'not json',
      `{"ip":"192.168.7.5","pad":"${'x'.repeat(5000)}"}`, // beyond the 4096 bytes that are read
    ];
    for (const body of bodies) {
      const r = await svc.api('probe', body);
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 60));
      assert.equal(r.body, 'bad ip\n');
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    }
    // Keys are matched without regard to case.
    const r = await svc.api('probe', { IP: '192.168.7.5' });
    assert.equal(r.body, '{"ip":"192.168.7.5","adb":true}\n');
  });
});

describe('discovery endpoints on namespaces without TVs', { skip }, () => {
  test('a silent /24 takes the two sweeps of two 700 ms rounds each, and finds nothing', async () => {
    const ns = await createNetns();
    try {
      await ns.addVeth('z0', { addrs: ['10.9.9.1/24'] });
      assert.deepEqual(await ns.ipv4(), ['10.9.9.1/24', '127.0.0.1/8']);
      const svc = await ns.startService();
      const t0 = Date.now();
      const r = await svc.api('scan');
      const took = Date.now() - t0;
      assert.equal(r.body, '{"nets":1,"tvs":null,"searched":["10.9.9.0/24"]}\n');
      assert.ok(took >= 2700 && took < 6000, `took ${took} ms`);
    } finally {
      await ns.destroy();
    }
  });

  test('no private network: the scan answers at once with nets 0 and tvs null', async () => {
    const ns = await createNetns();
    try {
      await ns.addVeth('z0', { addrs: ['169.254.3.4/16', '100.64.0.1/10', 'fd00::1/64'] });
      await ns.addVeth('z1', { addrs: ['192.168.7.1/24'], up: false });
      assert.deepEqual(await ns.ipv4(), ['100.64.0.1/10', '127.0.0.1/8', '169.254.3.4/16', '192.168.7.1/24']);
      const svc = await ns.startService();
      const t0 = Date.now();
      const r = await svc.api('scan');
      const took = Date.now() - t0;
      assert.equal(r.status, 200);
      assert.equal(r.body, '{"nets":0,"tvs":null,"searched":[]}\n');
      assert.ok(took < 1500, `took ${took} ms`);
    } finally {
      await ns.destroy();
    }
  });

  test('a scan whose page goes away stops its sweep at once', async (t) => {
    const ns = await createNetns();
    try {
      // Four silent /24s: two sweeps of eight 700 ms rounds each, about 11 s in all.
      await ns.addVeth('z0', { addrs: ['10.9.1.1/24', '10.9.2.1/24', '10.9.3.1/24', '10.9.4.1/24'] });
      const svc = await ns.startService();
      const inuse = async () => Number(/TCP: inuse (\d+)/.exec((await ns.exec('cat', ['/proc/net/sockstat'])).stdout)[1]);
      const base = await inuse();
      const req = http.request({
        host: '127.0.0.1', port: svc.port, method: 'POST', path: '/api/scan', agent: false,
        headers: { Host: `127.0.0.1:${svc.port}`, 'X-Setup': '1', 'Content-Type': 'application/json' },
      });
      req.on('error', () => {});
      req.end('{}');
      await waitFor(async () => (await inuse()) > base + 100, { timeoutMs: 10000, intervalMs: 20, what: 'the sweep to fill its slots' });
      const t0 = Date.now();
      req.destroy();
      await waitFor(async () => (await inuse()) <= base + 4, { timeoutMs: 10000, intervalMs: 20, what: 'the sweep to end' });
      const took = Date.now() - t0;
      t.diagnostic(`sockets back to the idle count ${took} ms after the page closed its connection`);
      // Left alone the sweeps would hold their 128 attempts for about 10 s more.
      assert.ok(took < 2500, `took ${took} ms`);
      // The service goes on serving, and a later scan runs whole.
      assert.equal((await svc.api('hello')).status, 200);
    } finally {
      await ns.destroy();
    }
  });
});
