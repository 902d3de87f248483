// A TV that vanishes without closing while a run keeps asking at its prompt (power pulled,
// Wi-Fi gone): the connection's keep-alive ends the silent wait, the run dials again after its
// pause, and a TV that comes back is asked again. The service and the simulated TV sit in two
// network namespaces joined by one veth pair; the TV vanishes when its end of the pair goes
// down, and its daemon forgets the connection meanwhile (its goodbye is lost on the dead link),
// so nothing but the keep-alive's probes can tell the service. The probe times are shortened
// through the third value of ZANDOLIN_SETUP_KEEP_ASKING_MS; the bound stays far beyond the
// test's waits, so the bound cannot be what ends the connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createNetns, netnsUnavailable } from './lib/netns.mjs';
import { waitFor, jobOf as harnessJobOf } from './lib/harness.mjs';

const skip = netnsUnavailable() ?? false;
const SVC_ADDR = '10.77.96.1';
const TV_ADDR = '10.77.96.2';
const ADB_PORT = 15555;
const PAUSE_MS = 200;
const BOUND_MS = 600000;
const PROBE_MS = 1000; // idle 1 s, a probe every 1 s, 3 probes: a vanished TV is seen in about 4 s

let nsSvc;
let nsTV;
let sim;
let svc;

const jobOf = (ip) => harnessJobOf(svc, ip);

const jobWhere = (pred, what, timeoutMs = 20000) =>
  waitFor(async () => { const j = await jobOf(TV_ADDR); return j && pred(j) ? j : null; },
    { timeoutMs, intervalMs: 50, what: `${TV_ADDR}: ${what}` });

const dialogs = async () => (await sim.control('GET', `/tv/${TV_ADDR}/transcript?type=prompt`)).length;

const dialogsReach = (n, timeoutMs = 20000) =>
  waitFor(async () => (await dialogs()) >= n, { timeoutMs, intervalMs: 50, what: `${n} dialogs on the TV` });

// The service's established TCP connections to the TV's ADB port, as its kernel lists them,
// each with what it has sent that the TV has not acknowledged yet (its Send-Q).
async function connsToTV() {
  const { stdout } = await nsSvc.exec('ss', ['-Htn', 'state', 'established', 'dst', `${TV_ADDR}:${ADB_PORT}`]);
  return stdout.split('\n').filter((l) => l.trim()).map((l) => ({ unacked: Number(l.trim().split(/\s+/)[1]) }));
}
const openToTV = async () => (await connsToTV()).length;

async function tvLink(up) {
  await nsTV.exec('ip', ['link', 'set', 'zk0p', up ? 'up' : 'down']);
  if (up) {
    await nsTV.waitLinkUp('zk0p');
    await nsSvc.waitLinkUp('zk0');
  }
}

before(async () => {
  if (skip) return;
  nsSvc = await createNetns({ prefix: 'zka' });
  nsTV = await createNetns({ prefix: 'zkt' });
  // Both ends are made in the service's namespace, then the TV's end moves to its own.
  await nsSvc.addVeth('zk0', { addrs: [`${SVC_ADDR}/24`], up: false });
  await nsSvc.exec('ip', ['link', 'set', 'zk0p', 'netns', nsTV.name]);
  await nsTV.addAddr('zk0p', `${TV_ADDR}/24`);
  await nsSvc.exec('ip', ['link', 'set', 'zk0', 'up']);
  await tvLink(true);
  sim = await nsTV.startSim({
    tvs: [{ host: TV_ADDR, adbPort: ADB_PORT, infoPort: 47616, sdk: '30', app: null, prompt: 'manual' }],
  });
  svc = await nsSvc.startService({
    env: { ZANDOLIN_SETUP_ADB_PORT: String(ADB_PORT), ZANDOLIN_SETUP_KEEP_ASKING_MS: `${PAUSE_MS},${BOUND_MS},${PROBE_MS}` },
  });
});

after(async () => {
  await nsSvc?.destroy();
  await nsTV?.destroy();
});

test('a TV that vanishes during a kept wait is noticed by keep-alive and asked again when it is back', { skip, timeout: 90000 }, async () => {
  const r = await svc.api('start', { ip: TV_ADDR, info: true, keepAsking: true });
  assert.equal(r.status, 200, r.body);
  await dialogsReach(1);
  await jobWhere((j) => j.step === 'prompt' && j.asked === 1, 'the first dialog');
  // The connection is silent: the TV has acknowledged everything (the key, last). Data still
  // unacknowledged when a TV vanishes is TCP's retransmission's to give up on, not keep-alive's.
  await waitFor(async () => { const c = await connsToTV(); return c.length === 1 && c[0].unacked === 0; },
    { timeoutMs: 10000, intervalMs: 50, what: 'the connection at the prompt, with nothing unacknowledged' });

  // Power pulled: the link goes dead first, then the daemon forgets its connection, so its
  // close never reaches the service.
  await tvLink(false);
  const dropped = await sim.control('POST', `/tv/${TV_ADDR}/drop`);
  assert.equal(dropped.dropped, 1);

  // Only the probes can end the service's side now: the bound is ten minutes away.
  await waitFor(async () => (await openToTV()) === 0, { timeoutMs: 30000, intervalMs: 100, what: 'keep-alive to end the silent connection' });
  const waiting = await jobOf(TV_ADDR);
  assert.equal(waiting.done, false, 'the run keeps asking while the TV is away');
  assert.equal(waiting.step, 'prompt');
  assert.ok(waiting.promptLeftMs > BOUND_MS - 60000, `the bound still runs from the first dialog: ${waiting.promptLeftMs}`);
  assert.equal(await dialogs(), 1, 'nothing reached the TV while it was away');

  // The TV is back: the next dial after the pause reaches it and it asks again.
  await tvLink(true);
  await dialogsReach(2, 30000);
  await jobWhere((j) => j.asked === 2, 'the second dialog counted');
  const answered = await sim.control('POST', `/tv/${TV_ADDR}/prompt`, { accept: true });
  assert.equal(answered.answered, 1);
  const done = await jobWhere((j) => j.done, 'the read to end', 30000);
  assert.equal(done.code, undefined, JSON.stringify(done));
  assert.equal(done.step, 'info', 'the read goes on once the TV allows this computer');

  const tv = await sim.control('GET', `/tv/${TV_ADDR}`);
  assert.equal(tv.mostOpen, 1, 'the TV never had two connections open at once');
});
