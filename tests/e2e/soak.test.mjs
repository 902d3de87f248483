// The fault soak in short (tests/soak/soak.mjs runs the long one): twenty simulated TVs in a
// namespace of their own, eight of them faulty, activated all at once twice. Every job ends
// with the code its fault gives, within its deadlines, and the product's threads and
// descriptors come back to idle. The faults are those that end soon; two of them (a silent
// TV, a TV that trickles its first token) sit out the 10 s handshake wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { netnsUnavailable } from './lib/netns.mjs';
import { runSoak } from '../soak/soak.mjs';

const skip = netnsUnavailable() ?? false;
const SEED = Number(process.env.ZANDOLIN_SOAK_SEED || 20261216);

test('twenty TVs, eight of them faulty, activated all twice', { skip, timeout: 300000 }, async (t) => {
  const res = await runSoak({
    tvs: 20,
    seed: SEED,
    rounds: 2,
    faults: ['drop.hello', 'drop.install', 'stall.hello', 'decline.key', 'decline.install', 'oversize.stream', 'trickle.hello', 'close.install'],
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
