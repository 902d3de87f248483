// The product and its field tool against Android's own ADB daemon (tests/adbd/build.sh),
// one daemon per TV address inside a private network namespace, with the stand-ins for
// Android's commands (tests/adbd/android) behind its shell. tests/adbd/run.sh builds the
// daemon and runs this file with ZANDOLIN_ADBD set; without it the tests are skipped.
//
// The test build's feed setting points at 127.0.0.1:ZANDOLIN_TEST_FEED_PORT with the CA in
// ZANDOLIN_TEST_FEED_CA_DIR (scripts/test.sh); the simulated feed listens there inside the
// namespace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { createNetns, netnsUnavailable } from '../e2e/lib/netns.mjs';
import { tempDir as makeTempDir, waitFor, jobOf as harnessJobOf } from '../e2e/lib/harness.mjs';
import { ADBD, LEANBACK, startAdbdTV } from './lib/adbd-tv.mjs';

const FEED_PORT = Number(process.env.ZANDOLIN_TEST_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_TEST_FEED_CA_DIR || '/tmp/zandolin-e2e-feed-ca';
const BUILD = process.env.ZANDOLIN_BUILD || path.resolve(new URL('../../build/ci', import.meta.url).pathname);
const TOOL = process.env.ZANDOLIN_ADB_TOOL || path.join(BUILD, 'zandolin-adb');

const NET = '10.77.13';
const KNOWN = `${NET}.11`;     // its adb_keys holds the product's key
const STRANGER = `${NET}.12`;  // does not know the product's key
const NOBODY = `${NET}.13`;    // an address of the namespace where nothing listens
const FIELD = `${NET}.14`;     // for the field tool, with its own key

const haveTshark = (() => {
  try { execFileSync('tshark', ['--version'], { stdio: 'ignore' }); return true; } catch { return false; }
})();
const skip = (!ADBD ? 'ZANDOLIN_ADBD is not set: tests/adbd/run.sh builds the daemon and runs this file' : netnsUnavailable()) || false;

const READ = ['getprop ro.product.model', 'getprop ro.product.manufacturer', 'settings get global device_name',
  'getprop ro.build.version.sdk', 'getprop ro.serialno', 'dumpsys package app.zandolin'];
const OVERLAY = 'appops get app.zandolin SYSTEM_ALERT_WINDOW';
const PERMIT = ['appops set app.zandolin SYSTEM_ALERT_WINDOW allow', 'appops write-settings'];
const START = [`cmd package resolve-activity --brief -c ${LEANBACK} app.zandolin`, 'am start -n app.zandolin/.TvActivity'];
// What the TV ran, group by group: the commands of one group run side by side, in any order,
// and a group starts only once the one before has ended. The read-out's six, then its
// overlay query; after the install the permission with the launcher's look-up and the second
// read-out, then the permission's keeping, the start and the overlay query.
const AFTER = [[PERMIT[0], START[0], ...READ], [PERMIT[1], START[1], OVERLAY]];
function assertGroups(ran, groups) {
  const got = [];
  let at = 0;
  for (const g of groups) {
    got.push([...ran.slice(at, at + g.length)].sort());
    at += g.length;
  }
  assert.deepEqual(got, groups.map((g) => [...g].sort()), JSON.stringify(ran));
  assert.equal(ran.length, at, JSON.stringify(ran));
}

let ns;
let sim;
let svc;
let productKey;
let version = 300;
const tvs = {};
const dirs = [];
const tempDir = (prefix) => { const d = makeTempDir(prefix); dirs.push(d); return d; };
let stranger;  // the running activation against STRANGER, started in before()

const feed = async (patch) => sim.control('POST', '/feed/set', patch);

const jobOf = (ip) => harnessJobOf(svc, ip);

// Starts an activation and follows its job to the end: the distinct steps in order, the
// final job and how long it took.
async function activate(ip, { timeoutMs = 180000 } = {}) {
  const t0 = Date.now();
  const r = await svc.api('start', { ip });
  assert.deepEqual(r.json, { ok: true });
  const steps = [];
  const job = await waitFor(async () => {
    const j = await jobOf(ip);
    if (j && steps.at(-1) !== j.step) steps.push(j.step);
    return j?.done ? j : null;
  }, { timeoutMs, intervalMs: 40, what: `job of ${ip} to end` });
  return { steps, job, ms: Date.now() - t0 };
}

// tshark inside the namespace, writing what goes to and from HOST:5555 to a file. It is
// live once it shows a marker: a connection attempt to HOST:5557, where nothing listens.
// stop() waits until the capture shows the host side's FIN or RST (the product closes the
// connection after the job's last step), then ends tshark so that the file is complete.
async function startCapture(host) {
  const file = path.join(tempDir('zs-adbd-cap-'), 'adb.pcapng');
  const p = ns.spawn('tshark', ['-n', '-l', '-P', '-i', 'lo', '-f', `host ${host} and (tcp port 5555 or tcp port 5557)`, '-w', file]);
  let out = '';
  let err = '';
  const seen = (re, get, what) => waitFor(() => re.test(get()) || p.exitCode !== null,
    { timeoutMs: 30000, intervalMs: 20, what: `tshark: ${what}` });
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { err += d; });
  await seen(/Capturing on/, () => err, 'capture start');
  for (let i = 0; !/\s5557\s/.test(out); i++) {
    assert.ok(i < 60 && p.exitCode === null, `tshark shows no marker: ${err}`);
    await ns.exec('bash', ['-c', `echo > /dev/tcp/${host}/5557`], { allowFail: true });
    await waitFor(() => /\s5557\s/.test(out), { timeoutMs: 1000, intervalMs: 20 }).catch(() => {});
  }
  return {
    file,
    async stop() {
      // A FIN, or a reset when the daemon's answer to our last OKAY (a second CLSE) was
      // still unread as the product closed the socket: the kernel then resets instead.
      await seen(new RegExp(`\\s${host.replace(/\./g, '\\.')}\\s+TCP\\s.*\\s5555 \\[(FIN|RST)`), () => out, 'the host side\'s FIN or RST');
      const exited = new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
      p.kill('SIGINT');
      await exited;
    },
  };
}

// The field tool inside the namespace, with its own key folder.
async function tool(cfg, args) {
  const r = await ns.exec('env', [`XDG_CONFIG_HOME=${cfg}`, TOOL, ...args], { allowFail: true });
  return { code: r.code, out: r.stdout, err: r.stderr };
}

before(async () => {
  if (skip) return;
  ns = await createNetns({ prefix: 'zsadbd' });
  await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...[KNOWN, STRANGER, NOBODY, FIELD].map((a) => `${a}/24`)] });
  sim = await ns.startSim({ tvs: [], feed: { port: FEED_PORT, caDir: CA_DIR, versionCode: version, versionName: '3.0.0', apkSize: 300000 } });

  // The product's key, made by the field tool in the home the service will use.
  const home = tempDir('zs-adbd-home-');
  const made = await tool(path.join(home, '.config'), ['pubkey']);
  assert.equal(made.code, 0, made.err);
  productKey = made.out.trim();

  tvs.known = await startAdbdTV(ns, { host: KNOWN, keys: [productKey], app: null, afterInstall: { versionCode: 300, versionName: '3.0.0' } });
  tvs.stranger = await startAdbdTV(ns, { host: STRANGER, keys: [], app: { versionCode: 999, versionName: '9.9.9' } });
  tvs.field = await startAdbdTV(ns, { host: FIELD, keys: [] });
  svc = await ns.startService({ home, env: { ZANDOLIN_SETUP_ADB_PORT: '5555' } });
  // The unknown key waits out the product's 90 s for an answer; it runs beside the other tests.
  stranger = activate(STRANGER);
  stranger.catch(() => {});
}, { timeout: 120000 });

after(async () => {
  for (const tv of Object.values(tvs)) await tv.close().catch(() => {});
  await ns?.destroy();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('full activation against the real daemon: done, the package byte for byte, the commands in order', { skip, timeout: 200000 }, async (t) => {
  const tv = tvs.known;
  const capture = haveTshark ? await startCapture(KNOWN) : null;
  const { steps, job } = await activate(KNOWN);
  assert.deepEqual(steps.filter((s) => s === 'prompt'), [], 'a known key is never offered');
  assert.equal(job.step, 'done', job.error);
  assert.equal(job.updated, true);
  assert.deepEqual(job.tv, {
    ip: KNOWN, model: 'AFTKA', maker: 'Amazon', name: 'Room 201 TV', sdk: 30,
    installed: true, versionCode: 300, versionName: '3.0.0', overlay: true,
  });
  const snap = await sim.control('GET', '/feed');
  const [inst] = tv.installs();
  assert.equal(inst.size, 300000);
  assert.equal(inst.sha256, snap.sha256, 'the TV stored exactly the feed\'s package');
  assertGroups(tv.commands(), [READ, ['cmd package install -r -S 300000'], ...AFTER]);
  assert.equal(tv.appops(), 'allow');
  assert.doesNotMatch(tv.log(), /key offered/);

  if (!capture) {
    t.diagnostic('tshark is not installed: the capture is not checked');
    return;
  }
  // Wireshark's ADB dissector reads every message both ways without complaint, and the
  // streams the product opened, in order, are the commands the TV ran.
  await capture.stop();
  const shark = async (filter, fields) => {
    const r = await ns.exec('tshark', ['-n', '-r', capture.file, '-d', 'tcp.port==5555,adb', '-Y', filter,
      '-T', 'fields', '-E', 'occurrence=a', '-E', 'aggregator=\t', ...fields.flatMap((f) => ['-e', f])]);
    return r.stdout.split('\n').filter(Boolean);
  };
  // Not its length check (adb.expert.data_error): the daemon writes a message's header and
  // payload as two segments, and with several streams at once the computer's messages fall
  // between them; the dissector then pairs the header with the other direction's next
  // segment and reports a length mismatch that says nothing about the bytes.
  assert.deepEqual(await shark('_ws.malformed || adb.expert.invalid_magic || adb.expert.crc_error',
    ['frame.number']), [], 'frames that do not parse as ADB');
  const sent = (await shark('tcp.dstport == 5555 && adb.command', ['adb.command'])).flatMap((l) => l.split('\t'));
  assert.deepEqual(sent.slice(0, 2), ['0x4e584e43', '0x48545541'], 'CNXN, then AUTH');
  const OPEN = '0x4e45504f';
  const opened = (await shark(`tcp.dstport == 5555 && adb.command == ${OPEN}`, ['adb.service'])).flatMap((l) => l.split('\t'));
  const services = tv.commands().length;
  assert.equal(sent.filter((c) => c === OPEN).length, services, 'one stream per command');
  assert.deepEqual([...new Set(opened)], [...new Set([
    "shell:getprop ro.product.model", 'shell:getprop ro.product.manufacturer', 'shell:settings get global device_name',
    'shell:getprop ro.build.version.sdk', 'shell:getprop ro.serialno', "shell:dumpsys package app.zandolin | grep -E 'versionCode=|versionName='",
    'exec:cmd package install -r -S 300000', `shell:${PERMIT[0]}`, `shell:${START[0]}`, `shell:${PERMIT[1]}`,
    `shell:${START[1]}`, `shell:${OVERLAY}`])]);
});

test('a package of several hundred chunks, and installer failure words, through the real daemon', { skip, timeout: 300000 }, async () => {
  const tv = tvs.known;
  // 64 full chunks of the negotiated 1 MiB (the daemon takes the offer) and a short one.
  const size = 256 * 262144 + 4321;
  version += 1;
  await feed({ versionCode: version, versionName: `3.0.${version}`, apkSize: size, apkSeed: version });
  tv.set({ afterInstall: { versionCode: version, versionName: `3.0.${version}` } });
  tv.clearCommands();
  const { job } = await activate(KNOWN);
  assert.equal(job.step, 'done', job.error);
  assert.equal(job.tv.versionCode, version);
  const inst = tv.installs().at(-1);
  assert.equal(inst.size, size);
  assert.equal(inst.sha256, (await sim.control('GET', '/feed')).sha256);
  assert.ok(tv.commands().includes(`cmd package install -r -S ${size}`));

  version += 1;
  await feed({ versionCode: version, versionName: `3.0.${version}`, apkSize: 200000, apkSeed: version });
  tv.set({ installResult: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' });
  tv.clearCommands();
  const failed = await activate(KNOWN);
  tv.set({ installResult: null });
  assert.equal(failed.job.step, 'error');
  assert.equal(failed.job.error, 'INSTALL_FAILED: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]');
  assertGroups(tv.commands(), [READ, [OVERLAY], ['cmd package install -r -S 200000']]);
});

test('nothing listening on the address: REFUSED, from the product and the field tool', { skip, timeout: 60000 }, async () => {
  const { steps, job } = await activate(NOBODY);
  assert.deepEqual(steps.at(-1), 'error');
  assert.equal(job.error, 'REFUSED');
  assert.equal('tv' in job, false);
  const r = await tool(tempDir('zs-adbd-tool-'), ['shell', NOBODY, 'true']);
  assert.equal(r.code, 3, r.err);
  assert.match(r.err, /REFUSED/);
});

test('the field tool against the real daemon: unknown key, then pubkey allowed, shell and install', { skip, timeout: 120000 }, async () => {
  const tv = tvs.field;
  const cfg = tempDir('zs-adbd-tool-');
  const key = await tool(cfg, ['pubkey']);
  assert.equal(key.code, 0, key.err);
  const denied = await tool(cfg, ['--wait', '2', 'shell', FIELD, 'true']);
  assert.equal(denied.code, 4, denied.err);
  assert.match(denied.err, /allow this computer on the TV's screen[\s\S]*UNAUTHORIZED/);
  await tv.waitLog(/key offered, not allowed/);

  tv.allow(key.out);
  const hello = await tool(cfg, ['shell', FIELD, 'echo', 'hello', 'world']);
  assert.equal(hello.code, 0, hello.err);
  assert.equal(hello.out, 'hello world\n');
  assert.doesNotMatch(hello.err, /allow this computer/);
  const model = await tool(cfg, ['shell', `${FIELD}:5555`, 'getprop', 'ro.product.model']);
  assert.equal(model.out, 'AFTKA\n');

  const apk = path.join(cfg, 'app.apk');
  const bytes = crypto.randomBytes(1000003);
  fs.writeFileSync(apk, bytes);
  const inst = await tool(cfg, ['install', FIELD, apk]);
  assert.equal(inst.code, 0, inst.err);
  assert.equal(inst.out, 'Success\n');
  assert.match(inst.err, /installing: 100%/);
  const stored = tv.installs().at(-1);
  assert.equal(stored.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));

  tv.set({ installResult: 'Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n' });
  const down = await tool(cfg, ['install', FIELD, apk]);
  assert.equal(down.code, 1);
  assert.match(down.err, /install failed: Failure \[INSTALL_FAILED_VERSION_DOWNGRADE\]/);
  assert.equal(tv.commands().filter((c) => c.startsWith('cmd package install')).length, 2);
});

test('an unknown key: prompt, then UNAUTHORIZED after the wait; allowed in its file, the next activation needs no prompt', { skip, timeout: 200000 }, async () => {
  const tv = tvs.stranger;
  const first = await stranger;
  assert.ok(first.steps.includes('prompt'), `steps ${first.steps}`);
  assert.equal(first.job.step, 'error');
  assert.equal(first.job.error, 'UNAUTHORIZED');
  assert.ok(first.ms >= 85000, `the product gave up after ${first.ms} ms, before its wait for the person at the TV`);
  const offered = tv.log().match(/key offered, not allowed \((.*)\)/g) ?? [];
  assert.equal(offered.length, 1);
  assert.match(offered[0], /Zandolin-Setup@/);
  assert.deepEqual(tv.commands(), []);

  tv.allow(productKey);
  const second = await activate(STRANGER);
  assert.deepEqual(second.steps.filter((s) => s === 'prompt'), []);
  assert.equal(second.job.step, 'done', second.job.error);
  assert.equal('updated' in second.job, false, 'the app was current');
  assert.equal((tv.log().match(/key offered/g) ?? []).length, 1, 'the key was not offered again');
  assertGroups(tv.commands(), [READ, [OVERLAY], ...AFTER]);
});
