#!/usr/bin/env node
// Runs simulated TVs and/or the release feed as a process of their own, for tests written
// in C++ or shell. Usage:
//   node tests/sim/cli.mjs <config.json | -> [--watch-stdin]     ("-": first line of stdin)
//   node tests/sim/cli.mjs --make-ca <dir>
// Prints one JSON line when ready (ports, control address), then serves the control API on
// 127.0.0.1 until POST /stop, SIGTERM, the configured lifetime, or (with --watch-stdin) the
// end of its standard input. See README.md.
import fs from 'node:fs';
import http from 'node:http';
import { makeTestCA, startFeed } from './feed.mjs';
import { startTV } from './tv.mjs';

function nextHost(host, k) {
  const parts = host.split('.').map(Number);
  if (parts.length !== 4 || parts.some((p) => !Number.isInteger(p))) throw new Error(`count needs an IPv4 host, got ${host}`);
  parts[3] += k;
  if (parts[3] > 254) throw new Error(`host range from ${host} runs past .254`);
  return parts.join('.');
}

function expandTVs(list = []) {
  const out = [];
  for (const entry of list) {
    const { count, ...opts } = entry;
    const n = count ?? 1;
    for (let k = 0; k < n; k++) {
      const o = { ...opts, host: n > 1 || count ? nextHost(opts.host ?? '127.0.0.2', k) : opts.host };
      if (n > 1 && opts.name) o.name = `${opts.name}-${k + 1}`;
      out.push(o);
    }
  }
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > (64 << 20)) { reject(new Error('body too large')); req.destroy(); return; }
      parts.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(parts).toString();
      try { resolve(text.trim() ? JSON.parse(text) : {}); } catch (e) { reject(e); }
    });
    req.on('error', reject);
  });
}

// With "-" the configuration is the first line of standard input, so that a parent can keep
// the pipe open afterwards (for --watch-stdin).
function readFirstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (c) => {
      text += c;
      const nl = text.indexOf('\n');
      if (nl >= 0) { done(); stream.unshift(Buffer.from(text.slice(nl + 1))); resolve(text.slice(0, nl)); }
    };
    const onEnd = () => { done(); resolve(text); };
    const done = () => { stream.off('data', onData); stream.off('end', onEnd); stream.off('error', reject); stream.pause(); };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.once('end', onEnd);
    stream.once('error', reject);
  });
}

async function main(argv) {
  if (argv[0] === '--make-ca') {
    const ca = await makeTestCA(argv[1]);
    process.stdout.write(`${JSON.stringify({ ca: ca.cert, key: ca.key })}\n`);
    return;
  }
  const file = argv.find((a) => !a.startsWith('--'));
  if (!file) throw new Error('usage: cli.mjs <config.json | -> [--watch-stdin] | --make-ca <dir>');
  const config = JSON.parse(file === '-' ? await readFirstLine(process.stdin) : fs.readFileSync(file, 'utf8'));

  const tvs = [];
  let feed = null;
  let control = null;
  let stopping = false;
  const stop = async (code = 0) => {
    if (stopping) return;
    stopping = true;
    await Promise.allSettled([...tvs.map((t) => t.close()), feed?.close(), new Promise((r) => (control ? control.close(r) : r()))]);
    control?.closeAllConnections?.();
    process.exit(code);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));

  try {
    for (const opts of expandTVs(config.tvs)) tvs.push(await startTV(opts));
    if (config.feed) feed = await startFeed(config.feed);
  } catch (err) {
    process.stdout.write(`${JSON.stringify({ ready: false, error: err.message })}\n`);
    await stop(1);
    return;
  }

  const find = (id) => {
    const dec = decodeURIComponent(id);
    if (/^\d+$/.test(dec) && Number(dec) < tvs.length) return tvs[Number(dec)];
    return tvs.find((t) => t.name === dec || t.host === dec || `${t.host}:${t.ports.adb}` === dec) ?? null;
  };

  control = http.createServer(async (req, res) => {
    const reply = (status, value) => {
      const body = JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    try {
      const url = new URL(req.url, 'http://control.invalid');
      const parts = url.pathname.split('/').filter(Boolean);
      const post = req.method === 'POST';
      if (parts[0] === 'status' && !post) return reply(200, { tvs: tvs.map((t) => t.snapshot()), feed: feed?.snapshot() ?? null });
      if (parts[0] === 'stop' && post) { reply(200, { ok: true }); setTimeout(() => stop(0), 20); return undefined; }
      if (parts[0] === 'tv') {
        const tv = find(parts[1] ?? '');
        if (!tv) return reply(404, { error: `no TV ${parts[1]}` });
        const what = parts[2] ?? '';
        if (what === '' && !post) return reply(200, tv.snapshot());
        if (what === 'transcript' && !post) {
          const since = Number(url.searchParams.get('since') ?? 0);
          const type = url.searchParams.get('type');
          return reply(200, tv.transcript.filter((e) => e.seq > since && (!type || e.type === type)));
        }
        if (what === 'commands' && !post) return reply(200, tv.commands());
        if (what === 'wait' && !post) {
          const type = url.searchParams.get('type');
          const since = Number(url.searchParams.get('since') ?? 0);
          const timeout = Math.min(Number(url.searchParams.get('timeout') ?? 10000), 120000);
          try { return reply(200, await tv.waitFor((e) => e.type === type && e.seq > since, timeout)); } catch (e) { return reply(408, { error: e.message }); }
        }
        if (what === 'set' && post) { await tv.set(await readBody(req)); return reply(200, tv.snapshot()); }
        if (what === 'prompt' && post) {
          const body = await readBody(req);
          return reply(200, { answered: tv.answerPrompt(body.accept !== false) });
        }
        if (what === 'drop' && post) return reply(200, { dropped: tv.dropConnections() });
        if (what === 'clear' && post) { tv.clearTranscript(); return reply(200, { ok: true }); }
        if (what === 'revoke' && post) { tv.revokeKeys(); return reply(200, { ok: true }); }
        return reply(404, { error: 'unknown TV request' });
      }
      if (parts[0] === 'feed') {
        if (!feed) return reply(404, { error: 'no feed configured' });
        const what = parts[1] ?? '';
        if (what === '' && !post) return reply(200, feed.snapshot());
        if (what === 'requests' && !post) return reply(200, feed.requests);
        if (what === 'set' && post) {
          const body = await readBody(req);
          if (typeof body.apkBase64 === 'string') { body.apk = Buffer.from(body.apkBase64, 'base64'); delete body.apkBase64; }
          feed.set(body);
          return reply(200, feed.snapshot());
        }
        if (what === 'clear' && post) { feed.clearRequests(); return reply(200, { ok: true }); }
        return reply(404, { error: 'unknown feed request' });
      }
      return reply(404, { error: 'unknown request' });
    } catch (err) {
      return reply(400, { error: err.message });
    }
  });
  const cfg = config.control ?? {};
  await new Promise((resolve, reject) => {
    control.once('error', reject);
    control.listen({ port: cfg.port ?? 0, host: '127.0.0.1' }, resolve);
  });
  const port = control.address().port;

  const lifetime = Number(config.lifetimeSec ?? 900);
  setTimeout(() => stop(0), lifetime * 1000).unref();
  if (argv.includes('--watch-stdin')) {
    if (process.stdin.readableEnded) stop(0);
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => stop(0));
    process.stdin.on('error', () => stop(0));
    process.stdin.resume();
  }
  // keep the process alive while the control server is open
  const ready = {
    ready: true,
    pid: process.pid,
    control: port,
    controlURL: `http://127.0.0.1:${port}`,
    tvs: tvs.map((t) => ({ name: t.name, host: t.host, adbPort: t.ports.adb, infoPort: t.ports.info })),
    feed: feed ? {
      port: feed.port, origin: feed.origin, hostPort: feed.hostPort, ca: feed.ca.cert,
      versionURL: feed.versionURL, apkURL: feed.apkURL, sha256: feed.sha256, apkSize: feed.apk.length,
    } : null,
  };
  process.stdout.write(`${JSON.stringify(ready)}\n`);
}

main(process.argv.slice(2)).catch((err) => {
  process.stdout.write(`${JSON.stringify({ ready: false, error: err.message })}\n`);
  process.exit(1);
});
