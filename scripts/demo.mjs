#!/usr/bin/env node
// Zandolin Setup without TVs: a dozen simulated TVs and a simulated release feed on a private
// network inside a network namespace made here, the tool running inside it, and its page
// forwarded to 127.0.0.1 on this computer, where the browser is opened on it. Ctrl-C (or
// Quit on the page) ends everything and removes the namespace.
//
//   node scripts/demo.mjs [BINARY]        (scripts/run.sh --demo builds BINARY and runs this)
//
// BINARY must be built with its feed setting on 127.0.0.1:FEED_PORT and the test CA of
// FEED_CA_DIR (scripts/run.sh --demo does that). Environment, all optional:
//   ZANDOLIN_DEMO_BIN          the binary (instead of the argument; default build/release/zandolin-setup-testfeed)
//   ZANDOLIN_DEMO_PORT         the page's port on this computer (default 47615, or a free one)
//   ZANDOLIN_DEMO_FEED_PORT    the simulated feed's port inside the namespace (default 47643)
//   ZANDOLIN_DEMO_FEED_CA_DIR  the folder of the feed's test CA (default /tmp/zandolin-demo-feed-ca-UID)
//
// As root the namespace is made directly. Otherwise the demo runs itself again inside a user
// namespace of its own (`unshare --user --map-root-user --mount --net`, no privileges needed
// where the kernel allows it) and joins the page to this computer's loopback through a Unix
// socket. Standard output carries only the line with the page address; progress and errors go
// to standard error.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createNetns, netnsUnavailable, readLine } from '../tests/e2e/lib/netns.mjs';
import { freePort, waitFor } from '../tests/e2e/lib/harness.mjs';
import { encodeAndroidKey } from '../tests/sim/wire.mjs';

const SELF = fileURLToPath(import.meta.url);
const ROOT = path.resolve(path.dirname(SELF), '..');
const args = process.argv.slice(2);
const INNER = args[0] === '--inner';
const BIN = path.resolve(process.env.ZANDOLIN_DEMO_BIN || (INNER ? args[2] : args[0])
  || path.join(ROOT, 'build/release/zandolin-setup-testfeed'));
const FEED_PORT = Number(process.env.ZANDOLIN_DEMO_FEED_PORT || 47643);
const CA_DIR = process.env.ZANDOLIN_DEMO_FEED_CA_DIR || `/tmp/zandolin-demo-feed-ca-${process.getuid?.() ?? 0}`;
const PAGE_PORT = Number(process.env.ZANDOLIN_DEMO_PORT || 47615);

const say = (line) => process.stderr.write(`${line}\n`);

// A signal while the demo is being set up ends the process at once; the namespace helper's
// exit handler then kills what was started and deletes the namespace. Once the demo runs, a
// signal starts the orderly end instead.
let onSignal = null;
for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(s, () => { if (onSignal) onSignal(s); else process.exit(130); });
}

// ---- the simulated hotel -------------------------------------------------------------

const NET = '10.77.90';
const FEED = { versionCode: 300, versionName: '3.0.0' };

// What the TV's app answers on its info port, as the app would describe itself.
function appInfo(t) {
  return {
    app: 'zandolin', mode: 'hotel', hotel: 'Hotel Demo', room: t.room,
    versionName: t.app.versionName, versionCode: t.app.versionCode, openOnBoot: true,
    // Below Android 10 (API 29) the app may draw over others without asking.
    overlay: t.appops === 'allow' || Number(t.sdk) < 29, name: t.deviceName, maker: 'Amazon', model: t.model, sdk: Number(t.sdk),
  };
}

function tv(n, room, opts) {
  const t = {
    host: `${NET}.${n}`, name: `room-${room}`, room: String(room), deviceName: `Room ${room} TV`,
    model: 'AFTKA', sdk: '30', prompt: 'accept', ...opts,
    // After an installation the TV reports the feed's version.
    installer: { afterInstall: FEED },
  };
  t.info = t.app ? { body: appInfo(t) } : { mode: 'closed' };   // without the app nobody answers there
  delete t.room;
  return t;
}

const TVS = [
  tv(11, 101, { app: FEED, appops: 'allow' }),                                   // current
  tv(12, 102, { app: FEED, appops: 'allow', model: 'AFTMM', sdk: '28' }),        // current
  tv(13, 103, { app: FEED }),                                                     // current, not yet allowed to open on power-on
  tv(14, 104, { app: { versionCode: 100, versionName: '1.0.0' } }),               // outdated
  tv(15, 105, { app: { versionCode: 200, versionName: '2.0.0' }, model: 'AFTMM', sdk: '28' }), // outdated
  tv(16, 106, { app: { versionCode: 251, versionName: '2.5.1' } }),               // outdated
  tv(17, 107, { app: null }),                                                     // without the app
  tv(18, 108, { app: null, model: 'AFTMM', sdk: '28' }),                          // without the app
  tv(19, 109, { app: { versionCode: 100, versionName: '1.0.0' }, asks: true, promptDelayMs: 5000 }), // asks, allowed after 5 s
  tv(20, 110, { app: { versionCode: 200, versionName: '2.0.0' }, asks: true, prompt: 'decline', promptDelayMs: 3000 }), // declines
  tv(21, 111, { app: { versionCode: 200, versionName: '2.0.0' }, refuse: true }), // ADB debugging off
  { ...tv(22, 0, { app: null, model: 'AFTM', sdk: '22' }), name: 'lobby', deviceName: 'Lobby TV' }, // Android 5.1
];

// ---- the demo inside a namespace ---------------------------------------------------------

// Makes the namespace, the TVs, the feed and the tool, whose page answers on `port` of the
// loopback that this process sees. Resolves { ns, exited } (exited: the tool's end).
async function startDemo(port) {
  if (!fs.existsSync(BIN)) throw new Error(`no tool at ${BIN}: build it first (./scripts/run.sh --demo does)`);
  const ns = await createNetns({ prefix: 'zsdemo' });
  try {
    // The tool's key is made here, so that every TV but the two that ask already trusts it,
    // as TVs set up before would.
    const home = path.join(ns.tmp, 'home');
    const keyDir = path.join(home, '.config', 'Zandolin Setup');
    fs.mkdirSync(keyDir, { recursive: true, mode: 0o700 });
    const key = crypto.generateKeyPairSync('rsa', { modulusLength: 2048, publicExponent: 65537 });
    fs.writeFileSync(path.join(keyDir, 'adbkey'), key.privateKey.export({ type: 'pkcs1', format: 'pem' }), { mode: 0o600 });
    const trusted = encodeAndroidKey(key.publicKey, 'demo@zandolin-setup');
    const tvs = TVS.map(({ asks, ...t }) => (asks ? t : { ...t, knownKeys: [trusted] }));

    await ns.addVeth('z0', { addrs: [`${NET}.1/24`, ...TVS.map((t) => `${t.host}/24`)] });
    await ns.startSim({
      tvs,
      // The package arrives in 15 pieces 200 ms apart, so the download can be watched.
      feed: { port: FEED_PORT, caDir: CA_DIR, ...FEED, apkSize: 240000, package: { chunkSize: 16384, chunkDelayMs: 200 } },
      lifetimeSec: 86400,
    });
    // The tool runs with that private HOME and a browser stub inside: the
    // page is opened out here, on the forwarded address. ns.spawn ties it to the namespace.
    const bin = path.join(ns.tmp, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const tool = ns.spawn(BIN, [], {
      stdio: ['ignore', 'ignore', 'ignore'],
      env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
        ZANDOLIN_SETUP_UI_PORT: String(port) },
    });
    const exited = new Promise((resolve) => tool.on('exit', resolve));
    let gone = false;
    exited.then(() => { gone = true; });
    await ns.forward(port);
    await waitFor(async () => {
      if (gone) throw new Error('the tool ended at start');
      return hello(port);
    }, { timeoutMs: 60000, intervalMs: 200, what: 'the tool\'s page' });
    return { ns, exited };
  } catch (e) {
    await ns.destroy();
    throw e;
  }
}

async function hello(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/api/hello`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Setup': '1' }, body: '{}',
      signal: AbortSignal.timeout(5000),
    });
    return r.status === 200;
  } catch { return false; }
}

async function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function pagePort() {
  return (await portFree(PAGE_PORT)) ? PAGE_PORT : freePort();
}

// Opens the browser of the person at this computer; under sudo as that person, not as root.
function openBrowser(url) {
  const opts = { detached: true, stdio: 'ignore' };
  const uid = Number(process.env.SUDO_UID);
  if (process.getuid?.() === 0 && uid > 0) {
    const runtime = `/run/user/${uid}`;
    opts.uid = uid;
    opts.gid = Number(process.env.SUDO_GID) || uid;
    opts.env = { ...process.env, USER: process.env.SUDO_USER, LOGNAME: process.env.SUDO_USER };
    try {
      const entry = fs.readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.split(':')[2] === String(uid));
      if (entry) opts.env.HOME = entry.split(':')[5];
    } catch { /* keep HOME */ }
    if (fs.existsSync(runtime)) {
      opts.env.XDG_RUNTIME_DIR = runtime;
      if (!opts.env.DBUS_SESSION_BUS_ADDRESS && fs.existsSync(`${runtime}/bus`)) opts.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${runtime}/bus`;
    }
  }
  try {
    const p = spawn('xdg-open', [url], opts);
    p.on('error', () => {});
    p.unref();
  } catch { /* the address is printed all the same */ }
}

function announce(port) {
  const url = `http://127.0.0.1:${port}/`;
  say(`Zandolin Setup demo: ${TVS.length} simulated TVs on ${NET}.0/24 and a simulated release feed, in a private network namespace.`);
  say('Press "Search the network" on the page, then "Activate" or "Activate all". Ctrl-C ends the demo.');
  process.stdout.write(`Page: ${url}\n`);
  openBrowser(url);
}

// Resolves with the reason the demo should end: a signal, the tool's own end, or (inner) the
// outer process going away.
function endSignal(exited, { watchStdin = false } = {}) {
  return new Promise((resolve) => {
    onSignal = resolve;
    exited.then(() => resolve('the tool ended (Quit on the page, or three minutes without the page)'));
    if (watchStdin) {
      process.stdin.on('end', () => resolve('stdin'));
      process.stdin.on('error', () => resolve('stdin'));
      process.stdin.resume();
    }
  });
}

async function stop(ns) {
  // A stuck clean-up must not keep the terminal: the exit handler of the namespace helper
  // still kills what is left and deletes the namespace.
  setTimeout(() => process.exit(1), 20000).unref();
  await ns.destroy();
}

// As root: everything in this process, the page forwarded to this computer's loopback.
async function runAsRoot() {
  const port = await pagePort();
  const { ns, exited } = await startDemo(port);
  announce(port);
  const why = await endSignal(exited);
  if (!why.startsWith('SIG')) say(`Demo over: ${why}.`);
  await stop(ns);
  say('Demo ended; the namespace and everything in it are gone.');
}

// Inside `unshare --user --map-root-user --mount --net`: root of a user namespace, in a network
// namespace of its own. `ip netns` keeps its names under /run/netns, which only the real root
// may write, so a private /run goes over it (this mount namespace only).
async function runInner(sock) {
  const m = spawnSync('mount', ['-t', 'tmpfs', 'zsdemo', '/run'], { encoding: 'utf8' });
  if (m.status !== 0) throw new Error(`cannot mount a private /run: ${(m.stderr || '').trim()}`);
  // This process's own network namespace only joins the page's relays; its loopback starts down.
  const ipTool = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => fs.existsSync(p)) ?? 'ip';
  const lo = spawnSync(ipTool, ['link', 'set', 'lo', 'up'], { encoding: 'utf8' });
  if (lo.status !== 0) throw new Error(`cannot bring up the loopback: ${(lo.stderr || lo.error?.message || '').trim()}`);
  // The same port number as outside: the tool only answers requests addressed to its own port.
  const port = PAGE_PORT;
  const { ns, exited } = await startDemo(port);
  const server = net.createServer((c) => {
    const t = net.connect(port, '127.0.0.1');
    c.on('error', () => t.destroy());
    t.on('error', () => c.destroy());
    c.pipe(t);
    t.pipe(c);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(sock, resolve); });
  process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
  const why = await endSignal(exited, { watchStdin: true });
  server.close();
  if (!why.startsWith('SIG') && why !== 'stdin') say(`Demo over: ${why}.`);
  await stop(ns);
}

// Without root: the same demo one user namespace down, its page joined to this loopback.
async function runUnprivileged() {
  const probe = spawnSync('unshare', ['--user', '--map-root-user', '--mount', '--net', 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    say('The demo needs network namespaces, which this system allows only to root: run it as root (sudo ./scripts/run.sh --demo).');
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zsdemo-'));
  const sock = path.join(dir, 'page.sock');
  const port = await pagePort();
  const child = spawn('unshare', ['--user', '--map-root-user', '--mount', '--net', process.execPath, SELF, '--inner', sock, BIN],
    { stdio: ['pipe', 'pipe', 'inherit'],
      // Inside, the user id is 0: pass the settings that derive from the real one.
      env: { ...process.env, ZANDOLIN_DEMO_FEED_PORT: String(FEED_PORT), ZANDOLIN_DEMO_FEED_CA_DIR: CA_DIR,
        ZANDOLIN_DEMO_PORT: String(port) } });
  child.stdin.on('error', () => {});
  // The inner demo cleans up on SIGINT (or when this process's pipe to it closes).
  onSignal = () => { try { child.kill('SIGINT'); } catch { /* gone */ } };
  const childExit = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig ?? code)));
  let server;
  const cleanup = () => { server?.close(); fs.rmSync(dir, { recursive: true, force: true }); };
  try {
    const ready = JSON.parse(await readLine(child, 120000));
    if (!ready.ready) throw new Error('not ready');
  } catch {
    try { child.kill('SIGTERM'); } catch { /* gone */ }
    await childExit;
    cleanup();
    // The inner demo wrote its reason to the shared standard error.
    throw new Error('the demo did not start');
  }
  server = net.createServer((c) => {
    const u = net.connect(sock);
    c.on('error', () => u.destroy());
    u.on('error', () => c.destroy());
    c.pipe(u);
    u.pipe(c);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
  announce(port);
  const code = await childExit;
  cleanup();
  say('Demo ended; the namespace and everything in it are gone.');
  process.exit(code === 0 || code === 'SIGINT' ? 0 : 1);
}

async function main() {
  if (INNER) return runInner(args[1]);
  if (process.platform !== 'linux') throw new Error('the demo needs Linux network namespaces');
  if (process.getuid() === 0) {
    const why = netnsUnavailable();
    if (why) throw new Error(why);
    return runAsRoot();
  }
  return runUnprivileged();
}

main().then(() => process.exit(0), (e) => {
  say(`demo: ${e.message}`);
  process.exit(1);
});
