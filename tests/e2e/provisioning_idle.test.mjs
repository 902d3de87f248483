// The idle exit, for real: one copy that nobody calls after its last request ends by
// itself 180-195 s later; another whose last request started a long activation (a run
// that keeps asking) stays while the job runs and ends within one check period after it. Both run side by side
// (about four minutes in all).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService, freePort } from './lib/harness.mjs';
import { startTV } from '../sim/index.mjs';

const CHECK_PERIOD_MS = 15000;
const SLACK_MS = 2500;  // scheduling on a loaded machine

// The long activation: a run that keeps asking at a TV whose dialog nobody answers holds its
// job until the run's bound, well past the idle time. (A read-out cannot: its commands run side
// by side, so even answers as slow as a shell stream allows end it within a minute.)
const BOUND_MS = 202000;  // its end falls mid-way between two of the watchdog's checks

test('idle exit: 180-195 s after the last call, later while an activation runs', { timeout: 330000 }, async (t) => {
  const adbPort = await freePort();
  const tv = await startTV({ host: '127.0.0.200', adbPort, infoPort: 47616, app: null, prompt: 'never' });
  const idle = await startService();
  const busy = await startService({
    env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort), ZANDOLIN_SETUP_KEEP_ASKING_MS: `30000,${BOUND_MS}` },
  });
  try {
    const r1 = await idle.api('hello');
    const idleLast = Date.now();
    assert.equal(r1.status, 200);
    const r2 = await busy.api('start', { ip: tv.host, info: true, keepAsking: true });
    const busyLast = Date.now();
    assert.deepEqual(r2.json, { ok: true });

    const exitAt = (svc) => svc.exited.then((code) => ({ code, at: Date.now() }));
    const [a, b] = await Promise.all([exitAt(idle), exitAt(busy)]);

    assert.equal(a.code, 0);
    const idleFor = a.at - idleLast;
    assert.ok(idleFor > 180000 - SLACK_MS && idleFor <= 195000 + SLACK_MS, `idle copy ended after ${idleFor} ms`);

    assert.equal(b.code, 0);
    assert.equal(tv.dialogs(), 1, 'one dialog, left open until the bound');
    // The job's last mutation comes right after the connection is closed at the bound.
    const asked = tv.transcript.find((e) => e.type === 'prompt');
    const gone = tv.transcript.find((e) => e.type === 'disconnect');
    assert.ok(asked && gone, 'the activation asked, then closed its connection');
    const jobEnd = tv.t0 + gone.t;
    assert.ok(gone.t - asked.t >= BOUND_MS - SLACK_MS, `the dialog was waited for ${gone.t - asked.t} ms`);
    const busyFor = b.at - busyLast;
    assert.ok(busyFor > 195000 + SLACK_MS, `busy copy ended after ${busyFor} ms, while its job ran`);
    assert.ok(b.at >= jobEnd, `ended ${jobEnd - b.at} ms before the job did`);
    assert.ok(b.at - jobEnd <= CHECK_PERIOD_MS + SLACK_MS, `ended ${b.at - jobEnd} ms after the job`);
    t.diagnostic(`idle copy ended ${idleFor} ms after its last call; busy copy ${busyFor} ms after its last call, ${b.at - jobEnd} ms after its job`);
  } finally {
    await idle.stop();
    await busy.stop();
    await tv.close();
  }
});
