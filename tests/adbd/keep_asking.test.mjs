// A run that keeps asking, against Android's own ADB daemon: the daemon does not know the
// product's key, and its approval library never answers, so the connection and the TV's
// dialog stay open until the product lets go. The wait ends at the technician's stop, or at
// the bound (shortened through ZANDOLIN_SETUP_KEEP_ASKING_MS), and all the while the daemon
// serves another client: the field tool with its own, allowed key. tests/adbd/run.sh runs
// this file with ZANDOLIN_ADBD set; without it the tests are skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createNetns, netnsUnavailable } from '../e2e/lib/netns.mjs';
import { tempDir as makeTempDir, waitFor, jobOf } from '../e2e/lib/harness.mjs';
import { ADBD, startAdbdTV } from './lib/adbd-tv.mjs';

const BUILD = process.env.ZANDOLIN_BUILD || path.resolve(new URL('../../build/ci', import.meta.url).pathname);
const TOOL = process.env.ZANDOLIN_ADB_TOOL || path.join(BUILD, 'zandolin-adb');

const TV = '10.77.14.11';
const BOUND_MS = 3000;

const skip = (!ADBD ? 'ZANDOLIN_ADBD is not set: tests/adbd/run.sh builds the daemon and runs this file' : netnsUnavailable()) || false;

let ns;
let tv;
let toolCfg;
let waiting;   // keeps asking with the service's own bound (60 minutes)
let bounded;   // keeps asking with a bound of BOUND_MS
const dirs = [];
const tempDir = (prefix) => { const d = makeTempDir(prefix); dirs.push(d); return d; };

async function tool(args) {
  const r = await ns.exec('env', [`XDG_CONFIG_HOME=${toolCfg}`, TOOL, ...args], { allowFail: true });
  return { code: r.code, out: r.stdout, err: r.stderr };
}

// The other client at work: a shell command through the daemon, with its own key.
async function otherClientServed(word) {
  const r = await tool(['shell', TV, 'getprop', 'ro.product.model']);
  assert.equal(r.code, 0, `${word}: ${r.err}`);
  assert.equal(r.out, 'AFTKA\n', word);
  assert.doesNotMatch(r.err, /allow this computer/, word);
}

// The service's TCP connections to the daemon, as the kernel lists them.
async function connsOf(svc) {
  const r = await ns.exec('ss', ['-Htnp', 'state', 'established', 'dst', `${TV}:5555`]);
  return r.stdout.split('\n').filter((l) => l.includes(`pid=${svc.proc.pid},`)).length;
}

const offers = () => (tv.log().match(/key offered, not allowed/g) ?? []).length;


const jobWhere = (svc, pred, what, timeoutMs = 20000) =>
  waitFor(async () => { const j = await jobOf(svc, TV); return j && pred(j) ? j : null; },
    { timeoutMs, intervalMs: 40, what: `${TV}: ${what}` });

// Starts a kept wait and returns once the daemon has been offered the key and the job shows
// the prompt, with its one connection open.
async function startKeptWait(svc) {
  const before = offers();
  const r = await svc.api('start', { ip: TV, keepAsking: true });
  assert.deepEqual(r.json, { ok: true });
  await waitFor(() => offers() > before, { timeoutMs: 20000, intervalMs: 20, what: 'the daemon offered the key' });
  const j = await jobWhere(svc, (x) => x.step === 'prompt', 'prompt');
  assert.equal(j.asked, 1);
  assert.equal(await connsOf(svc), 1);
  return { offersBefore: before, t0: Date.now() };
}

before(async () => {
  if (skip) return;
  ns = await createNetns({ prefix: 'zsadka' });
  await ns.addVeth('z0', { addrs: ['10.77.14.1/24', `${TV}/24`] });
  toolCfg = tempDir('zs-adbd-tool-');
  const key = await tool(['pubkey']);
  assert.equal(key.code, 0, key.err);
  tv = await startAdbdTV(ns, { host: TV, keys: [key.out.trim()] });
  waiting = await ns.startService({ env: { ZANDOLIN_SETUP_ADB_PORT: '5555' } });
  bounded = await ns.startService({ env: { ZANDOLIN_SETUP_ADB_PORT: '5555', ZANDOLIN_SETUP_KEEP_ASKING_MS: `300,${BOUND_MS}` } });
}, { timeout: 60000 });

after(async () => {
  await tv?.close().catch(() => {});
  await ns?.destroy();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('a kept wait for a key the daemon does not allow ends at the stop; the daemon serves another client meanwhile', { skip, timeout: 60000 }, async () => {
  tv.clearCommands();
  const { offersBefore } = await startKeptWait(waiting);
  await otherClientServed('during the wait');
  const still = await jobOf(waiting, TV);
  assert.equal(still.done, false);
  assert.equal(still.step, 'prompt');
  assert.equal(still.asked, 1, 'the open dialog is kept, not asked again');

  const r = await waiting.api('stop', { ip: TV });
  assert.deepEqual(r.json, { stopped: true });
  const j = await jobWhere(waiting, (x) => x.done, 'job to end', 5000);
  assert.equal(j.step, 'error');
  assert.equal(j.code, 'STOPPED', JSON.stringify(j));
  await waitFor(async () => (await connsOf(waiting)) === 0, { timeoutMs: 5000, intervalMs: 40, what: 'the held connection closed' });

  await otherClientServed('after the stop');
  assert.equal(offers() - offersBefore, 1, 'one dialog for the whole wait');
  assert.deepEqual(tv.commands(), ['getprop ro.product.model', 'getprop ro.product.model'],
    'only the other client\'s commands ran');
});

test('a kept wait for a key the daemon does not allow ends UNAUTHORIZED at the bound; the daemon serves on', { skip, timeout: 60000 }, async () => {
  tv.clearCommands();
  const { offersBefore, t0 } = await startKeptWait(bounded);
  const j = await jobWhere(bounded, (x) => x.done, 'job to end at the bound', BOUND_MS + 20000);
  const waited = Date.now() - t0;
  assert.equal(j.step, 'error');
  assert.equal(j.code, 'UNAUTHORIZED', JSON.stringify(j));
  // The bound runs from the first dialog, which came before t0.
  assert.ok(waited >= BOUND_MS - 1000, `ended ${waited} ms after the prompt was seen, before the bound`);
  await waitFor(async () => (await connsOf(bounded)) === 0, { timeoutMs: 5000, intervalMs: 40, what: 'the held connection closed' });

  await otherClientServed('after the bound');
  assert.equal(offers() - offersBefore, 1, 'the dialog stayed open: never asked again');
  assert.deepEqual(tv.commands(), ['getprop ro.product.model']);
});
