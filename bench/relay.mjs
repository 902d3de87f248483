#!/usr/bin/env node
// A TCP relay that gives every byte a round trip: each direction's bytes are held for half
// of it before they go on, in the order they came. Back-pressure is kept: a side that
// cannot take more stops the reading of the other once a bounded amount is held (a link's
// worth, `maxHeld`), and a closed or reset side ends the other. Used by the benches in
// place of netem, which these machines lack; it only ever listens on the addresses it is
// given.
//
//   node bench/relay.mjs RTT_MS LISTEN_HOST:PORT=TARGET_HOST:PORT [...]
// prints one JSON line {"ready":true,...} once every listener is up; ends on SIGTERM or when
// its standard input closes.
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const MAX_HELD = 8 * 1024 * 1024;

// Bytes from src reach dst delayMs after they arrived, in order.
function delayed(src, dst, delayMs, maxHeld) {
  const queue = [];
  let held = 0;
  let timer = null;
  let blocked = false;
  const schedule = () => {
    if (timer || blocked || !queue.length) return;
    timer = setTimeout(release, Math.max(0, queue[0].at - performance.now()));
  };
  function release() {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].at <= now && !blocked) {
      const item = queue.shift();
      if (item.end) { dst.end(); return; }
      held -= item.buf.length;
      if (!dst.write(item.buf)) {
        blocked = true;
        dst.once('drain', () => { blocked = false; release(); });
      }
    }
    if (held <= maxHeld / 2 && src.isPaused()) src.resume();
    schedule();
  }
  src.on('data', (buf) => {
    queue.push({ at: performance.now() + delayMs, buf });
    held += buf.length;
    if (held > maxHeld) src.pause();
    schedule();
  });
  src.on('end', () => { queue.push({ at: performance.now() + delayMs, end: true }); schedule(); });
}

// One listener per mapping; resolves { close() } once all listen.
export async function startRelay({ rttMs, mappings, maxHeld = MAX_HELD }) {
  const half = rttMs / 2;
  const servers = [];
  const sockets = new Set();
  for (const m of mappings) {
    const server = net.createServer({ noDelay: true }, (client) => {
      const upstream = net.connect({ host: m.to.host, port: m.to.port, noDelay: true });
      for (const s of [client, upstream]) {
        sockets.add(s);
        s.setNoDelay(true);
        s.on('error', () => { client.destroy(); upstream.destroy(); });
        s.on('close', () => {
          sockets.delete(s);
          // Our reading end is gone: the other side goes too once what it still holds left.
          (s === client ? upstream : client).end();
        });
      }
      delayed(client, upstream, half, maxHeld);
      delayed(upstream, client, half, maxHeld);
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen({ host: m.listen.host, port: m.listen.port, exclusive: true }, resolve);
    });
    servers.push(server);
  }
  return {
    close: () => {
      for (const s of sockets) s.destroy();
      return Promise.all(servers.map((s) => new Promise((r) => s.close(() => r()))));
    },
  };
}

function hostPort(text) {
  const at = text.lastIndexOf(':');
  return { host: text.slice(0, at), port: Number(text.slice(at + 1)) };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [rtt, ...maps] = process.argv.slice(2);
  const rttMs = Number(rtt);
  if (!(rttMs >= 0) || !maps.length) {
    console.error('usage: relay.mjs RTT_MS LISTEN_HOST:PORT=TARGET_HOST:PORT [...]');
    process.exit(2);
  }
  const mappings = maps.map((m) => {
    const [l, t] = m.split('=');
    return { listen: hostPort(l), to: hostPort(t) };
  });
  try {
    const relay = await startRelay({ rttMs, mappings });
    const end = async () => { await relay.close(); process.exit(0); };
    process.on('SIGTERM', end);
    process.stdin.on('end', end);
    process.stdin.on('close', end);
    process.stdin.resume();
    console.log(JSON.stringify({ ready: true, pid: process.pid, rttMs, listeners: mappings.length }));
  } catch (e) {
    console.log(JSON.stringify({ ready: false, error: String(e?.message ?? e) }));
    process.exit(1);
  }
}
