// The fault soak in short (tests/soak/soak.mjs runs the long one): twenty simulated TVs in a
// namespace of their own, nine of them faulty, activated all at once twice. Every job ends
// with the code its fault gives, within its deadlines, and the product's threads and
// descriptors come back to idle. The faults are those that end soon; two of them (a silent
// TV, a TV that trickles its first token) sit out the 10 s handshake wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { BIN, tempDir } from './lib/harness.mjs';

import { netnsUnavailable } from './lib/netns.mjs';
import { runSoak } from '../soak/soak.mjs';

const skip = netnsUnavailable() ?? false;
const SEED = Number(process.env.ZANDOLIN_SOAK_SEED || 20261216);

test('twenty TVs, nine of them faulty, activated all twice', { skip, timeout: 300000 }, async (t) => {
  const res = await runSoak({
    tvs: 20,
    seed: SEED,
    rounds: 2,
    faults: ['drop.hello', 'drop.read', 'drop.install', 'stall.hello', 'decline.key', 'decline.install', 'oversize.stream', 'trickle.hello', 'close.install'],
    log: (line) => t.diagnostic(line),
  });
  for (const line of res.text.split('\n')) t.diagnostic(line);
  assert.deepEqual(res.problems, []);
  // Every job of both rounds was seen to end and was judged.
  assert.equal(res.figures.rounds.length, 2);
  for (const r of res.figures.rounds) {
    const seen = Object.values(r.codes).flatMap((c) => Object.values(c)).reduce((a, b) => a + b, 0);
    assert.equal(seen, 20, `round ${r.round}`);
    assert.deepEqual(r.codes.decline, { UNAUTHORIZED: 1, 'INSTALL_FAILED: Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]': 1 });
  }
});

// A desktop session often starts programs with a soft limit of 1024 descriptors, and every
// running activation holds several. Started under a far lower soft limit (and the usual
// higher hard one), thirty TVs at once must still all be activated.
test('a low soft descriptor limit does not fail activations', { skip, timeout: 300000 }, async (t) => {
  const dir = tempDir('zs-soak-limit-');
  const wrapper = path.join(dir, 'low-limit.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nulimit -Sn 64 || exit 97\nexec ${JSON.stringify(BIN)} "$@"\n`, { mode: 0o755 });
  try {
    const res = await runSoak({ tvs: 30, faulty: 0, seed: SEED, rounds: 1, bin: wrapper, log: (line) => t.diagnostic(line) });
    for (const line of res.text.split('\n')) t.diagnostic(line);
    assert.deepEqual(res.problems, []);
    assert.deepEqual(res.figures.rounds[0].codes.healthy, { 'ready (updated)': 30 });
    assert.ok(res.figures.peak.fds > 64, `peak ${res.figures.peak.fds} descriptors: the limit was never tested`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
