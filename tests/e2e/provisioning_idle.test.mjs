// The idle exit, for real: one copy that nobody calls after its last request ends by
// itself 180-195 s later; another whose last request started a long activation stays
// while the job runs and ends within one check period after it. Both run side by side
// (about four minutes in all).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService, freePort } from './lib/harness.mjs';
import { startTV } from '../sim/index.mjs';

const CHECK_PERIOD_MS = 15000;
const SLACK_MS = 2500;  // scheduling on a loaded machine

const READ = ['getprop ro.product.model', 'getprop ro.product.manufacturer', 'settings get global device_name',
  'getprop ro.build.version.sdk', 'getprop ro.serialno', "dumpsys package app.zandolin | grep -E 'versionCode=|versionName='"];

test('idle exit: 180-195 s after the last call, later while an activation runs', { timeout: 330000 }, async (t) => {
  const adbPort = await freePort();
  // Five slow answers of 42 s each (below the 60 s a shell read may wait) hold an
  // information read open for about 210 s.
  const commands = Object.fromEntries(READ.map((c) => [c, { delayMs: 42000 }]));
  const tv = await startTV({ host: '127.0.0.200', adbPort, infoPort: 47616, app: null, commands });
  const idle = await startService();
  const busy = await startService({ env: { ZANDOLIN_SETUP_ADB_PORT: String(adbPort) } });
  try {
    const r1 = await idle.api('hello');
    const idleLast = Date.now();
    assert.equal(r1.status, 200);
    const r2 = await busy.api('start', { ip: tv.host, info: true });
    const busyLast = Date.now();
    assert.deepEqual(r2.json, { ok: true });

    const exitAt = (svc) => svc.exited.then((code) => ({ code, at: Date.now() }));
    const [a, b] = await Promise.all([exitAt(idle), exitAt(busy)]);

    assert.equal(a.code, 0);
    const idleFor = a.at - idleLast;
    assert.ok(idleFor > 180000 - SLACK_MS && idleFor <= 195000 + SLACK_MS, `idle copy ended after ${idleFor} ms`);

    assert.equal(b.code, 0);
    const shells = tv.transcript.filter((e) => e.type === 'shell');
    assert.deepEqual(shells.map((e) => e.command), READ, 'the whole read ran');
    // The job's last mutation comes right before the connection is closed.
    const gone = tv.transcript.find((e) => e.type === 'disconnect');
    assert.ok(gone, 'the activation closed its connection');
    const jobEnd = tv.t0 + gone.t;
    assert.ok(gone.t - shells.at(-1).t >= 42000 - SLACK_MS, 'the last answer was waited for');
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
