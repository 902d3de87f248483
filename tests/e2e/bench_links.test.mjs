// Keeps bench/links.mjs alive: its smoke run (2 TVs, a small package, one round, both link
// topologies, all inside the bench's own namespaces) must finish and report sane figures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { netnsUnavailable } from './lib/netns.mjs';

const root = path.resolve(new URL('../..', import.meta.url).pathname);
const have = (cmd, args) => { try { execFileSync(cmd, args, { stdio: 'ignore' }); return true; } catch { return false; } };
const skip = netnsUnavailable()
  ?? (have('adb', ['version']) ? null : 'Debian adb is not installed')
  ?? (have('curl', ['--version']) ? null : 'curl is not installed')
  ?? (have('tc', ['-V']) ? null : 'tc (iproute2) is not installed');

function runBench(out, extra = []) {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, [path.join(root, 'bench/links.mjs'), '--smoke', '--out', out, ...extra],
      { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    p.stdout.resume();
    p.stderr.on('data', (d) => { err += d; });
    p.on('close', (code) => resolve({ code, err }));
  });
}

test('the shaped-links bench completes its smoke run with a full table per topology', { skip: skip ?? false, timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-bench-smoke-'));
  try {
    const out = path.join(dir, 'links.md');
    const { code, err } = await runBench(out);
    assert.equal(code, 0, err);
    const text = fs.readFileSync(out, 'utf8');
    const sections = text.split('\n## ').slice(1);
    assert.deepEqual(sections.map((s) => s.split('\n')[0]),
      ['One link per TV (100 Mbit/s each)', 'One shared link for all TVs (100 Mbit/s)']);
    for (const sec of sections) {
      const rows = sec.split('\n').filter((l) => l.startsWith('| ') && !l.startsWith('| run'))
        .map((l) => l.split('|').slice(1, -1).map((c) => c.trim()));
      assert.deepEqual(rows.map((r) => `${r[0]} x${r[1]}`), [
        'stock adb, one after another x2', 'stock adb, all at once x2', 'this tool, all at once x2',
      ]);
      for (const [name, , wall, mbps, frac, chunk, cpu, rss] of rows) {
        const what = `${sec.split('\n')[0]}: ${name}`;
        assert.ok(Number(wall) > 0, `${what}: wall ${wall}`);
        assert.ok(Number(mbps) > 0, `${what}: throughput ${mbps}`);
        // the link's nominal rate bounds the throughput; headers keep it below
        assert.ok(Number(mbps) < 12.5, `${what}: throughput ${mbps} MB/s beats a 100 Mbit/s link`);
        // the shaper's burst lets a chunk start a little faster than the nominal rate
        assert.ok(Number(frac) > 0 && Number(frac) <= 1.5, `${what}: fraction of ideal ${frac}`);
        assert.ok(Number(chunk) >= 4, `${what}: chunk ${chunk} KiB`);
        assert.ok(Number(cpu) >= 0, `${what}: host CPU ${cpu}`);
        if (name.startsWith('this tool')) assert.ok(Number(rss) > 1, `${what}: peak RSS ${rss}`);
        else assert.equal(rss, '–');
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the bench with a relay giving the round trip and TVs of a chosen release completes its smoke run', { skip: skip ?? false, timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-bench-smoke-'));
  try {
    const out = path.join(dir, 'links.md');
    const { code, err } = await runBench(out, ['--rtt-ms', '10', '--release', '14', '--topology', 'per-tv']);
    assert.equal(code, 0, err);
    const text = fs.readFileSync(out, 'utf8');
    assert.match(text, /10 ms round trip given by a relay in front of the TVs, TVs playing the daemon of Android 14/);
    const rows = text.split('\n').filter((l) => l.startsWith('| ') && !l.startsWith('| run'))
      .map((l) => l.split('|').slice(1, -1).map((c) => c.trim()));
    assert.equal(rows.length, 3);
    for (const [name, , wall, mbps, , chunk] of rows) {
      assert.ok(Number(wall) > 0 && Number(mbps) > 0 && Number(mbps) < 12.5, `${name}: ${wall} s, ${mbps} MB/s`);
      // This tool offers 1 MiB, and a daemon of Android 14 takes it.
      if (name.startsWith('this tool')) assert.equal(Number(chunk), 1024, `${name}: chunk ${chunk} KiB`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
