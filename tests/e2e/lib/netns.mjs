// Private network namespaces for tests that scan. The product sweeps every private /24 of
// the machine it runs on, so a scan may only ever run inside a namespace made here: it
// starts with nothing but a loopback interface, gets veth pairs with test addresses, and is
// deleted at the end together with every process started in it.
//
// API (all async unless said otherwise):
//   netnsUnavailable()            sync: null when namespaces can be made (root, `ip` found),
//                                 else the reason; use it as node:test's `skip` option.
//   const ns = await createNetns({ prefix = 'zst' })
//                                 a fresh namespace with `lo` up. Throws (never skips) when
//                                 it cannot be made, or when it holds any IPv4 address other
//                                 than 127.0.0.1 right after creation.
//   ns.name                       the namespace's name (for `ip netns exec NAME ...`)
//   await ns.addVeth(ifname, { addrs = [], up = true })
//                                 a veth pair IFNAME / IFNAME+'p', both in the namespace and the
//                                 peer always up; addrs ('192.168.7.1/24', 'fd00::1/64', ...)
//                                 go on IFNAME; up=false leaves IFNAME administratively down.
//                                 With up, resolves once the link is running.
//   await ns.linkTo(other, ifname, otherIfname, { addrs = [], otherAddrs = [] })
//                                 a veth pair joining two namespaces: IFNAME here, OTHERIFNAME
//                                 in other, each with its addresses; resolves once both run.
//   await ns.waitLinkUp(ifname)   resolves once IFNAME is running (operstate UP).
//   await ns.addAddr(ifname, cidr) one more address on an interface.
//   await ns.ipv4()               every IPv4 address in the namespace, as 'a.b.c.d/p', sorted.
//   await ns.exec(cmd, args, { input, allowFail })
//                                 runs a command inside; resolves { code, stdout, stderr };
//                                 throws on a non-zero exit unless allowFail.
//   ns.spawn(cmd, args, opts)     a child_process started inside (opts as for spawn); killed
//                                 by destroy().
//   await ns.forward(nsPort, hostPort = nsPort)
//                                 makes 127.0.0.1:nsPort inside reachable at
//                                 127.0.0.1:hostPort outside, through a Unix socket (no
//                                 network path joins the two). Resolves hostPort.
//   await ns.startService(opts)   the real binary inside the namespace (the harness's
//                                 startService: stub browser, free UI port, private HOME,
//                                 opts.env), its UI port forwarded to the same port outside, so
//                                 svc.api(...) and a browser on http://127.0.0.1:PORT/ work
//                                 unchanged. Resolves once "/api/hello" answers.
//   await ns.startSim(config)     tests/sim/cli.mjs inside with config (see tests/sim/README.md);
//                                 resolves { ready, tvs, control(method, path, body) } where
//                                 control() talks to the simulator's control API through a
//                                 forward and resolves the parsed JSON reply.
//   await ns.destroy()            kills every process started inside, closes the forwards and
//                                 deletes the namespace. Also runs, synchronously, when the
//                                 test process exits; namespaces left behind by a test process
//                                 that died are removed by the next createNetns.
//   readLine(child, timeoutMs)    the first line a child writes to stdout.
//   await startHotel({ prefix, net, hosts, sim, env })
//                                 a namespace with the computer at NET.1/24 and the TVs' hosts on
//                                 one veth, the simulator started with sim, and the service with
//                                 env; resolves { ns, sim, svc }.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { freePort, startService as harnessStart, waitFor } from './harness.mjs';

const SIM_CLI = path.resolve(new URL('../../sim/cli.mjs', import.meta.url).pathname);

function findIp() {
  for (const p of ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip']) if (fs.existsSync(p)) return p;
  return null;
}
const IP = findIp();

export function netnsUnavailable() {
  if (process.platform !== 'linux') return 'network namespaces need Linux';
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'network namespaces need root (CI runs as root)';
  if (!IP) return 'the ip tool (iproute2) is not installed';
  return null;
}

const live = new Set();
process.on('exit', () => {
  for (const ns of live) ns.destroySync();
});

// Namespaces are named PREFIX-PID-N; those of processes that no longer exist are stale.
function removeStale(prefix) {
  let names = [];
  try {
    names = execFileSync(IP, ['netns', 'list'], { encoding: 'utf8' }).split('\n').map((l) => l.split(' ')[0]);
  } catch { return; }
  for (const n of names) {
    const m = new RegExp(`^${prefix}-(\\d+)-\\d+$`).exec(n);
    if (!m) continue;
    const pid = Number(m[1]);
    let alive = true;
    try { process.kill(pid, 0); } catch (e) { alive = e.code === 'EPERM'; }
    if (!alive) spawnSync(IP, ['netns', 'del', n]);
  }
}

let counter = 0;

function run(cmd, args, { input, allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('error', reject);
    p.stdin.on('error', () => {});
    p.on('close', (code) => {
      if (code !== 0 && !allowFail) reject(new Error(`${cmd} ${args.join(' ')} exited with ${code}: ${stderr.trim()}`));
      else resolve({ code, stdout, stderr });
    });
    p.stdin.end(input ?? '');
  });
}

export function readLine(child, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    let err = '';
    const onErr = (d) => { err += d; };
    const t = setTimeout(() => done(new Error(`no line within ${timeoutMs} ms; stderr: ${err.trim()}`)), timeoutMs);
    const onData = (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) done(null, buf.slice(0, i));
    };
    const onExit = (code) => done(new Error(`exited with ${code} before writing a line; stderr: ${err.trim()}`));
    function done(e, line) {
      clearTimeout(t);
      child.stdout.off('data', onData);
      child.stderr?.off('data', onErr);
      child.off('exit', onExit);
      if (e) reject(e); else resolve(line);
    }
    child.stdout.on('data', onData);
    child.stderr?.on('data', onErr);
    child.on('exit', onExit);
  });
}

// Inside the namespace: accept on a Unix socket, connect to 127.0.0.1:PORT, pipe both ways.
const RELAY = `
import net from 'node:net';
const [sock, port] = process.argv.slice(1);
const srv = net.createServer((c) => {
  const t = net.connect(Number(port), '127.0.0.1');
  c.on('error', () => t.destroy()); t.on('error', () => c.destroy());
  c.pipe(t); t.pipe(c);
});
srv.listen(sock, () => process.stdout.write('ready\\n'));
process.stdin.on('end', () => process.exit(0)); process.stdin.resume();
`;

export async function createNetns({ prefix = 'zst' } = {}) {
  const why = netnsUnavailable();
  if (why) throw new Error(`cannot make a network namespace: ${why}`);
  removeStale(prefix);
  const name = `${prefix}-${process.pid}-${++counter}`;
  await run(IP, ['netns', 'add', name]);
  const ns = new Netns(name);
  live.add(ns);
  try {
    await ns.exec(IP, ['link', 'set', 'lo', 'up']);
    const v4 = await ns.ipv4();
    if (v4.length !== 1 || v4[0] !== '127.0.0.1/8') throw new Error(`fresh namespace is not empty: ${v4.join(', ')}`);
  } catch (e) {
    await ns.destroy();
    throw e;
  }
  return ns;
}

class Netns {
  constructor(name) {
    this.name = name;
    this.children = new Set();
    this.servers = new Set();
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-`));
    this.services = new Set();
  }

  exec(cmd, args = [], opts) { return run(IP, ['netns', 'exec', this.name, cmd, ...args], opts); }

  spawn(cmd, args = [], opts = {}) {
    const child = spawn(IP, ['netns', 'exec', this.name, cmd, ...args], { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    this.children.add(child);
    child.stdin?.on('error', () => {});
    child.on('exit', () => this.children.delete(child));
    child.on('error', () => this.children.delete(child));
    return child;
  }

  async addVeth(ifname, { addrs = [], up = true } = {}) {
    await this.exec(IP, ['link', 'add', ifname, 'type', 'veth', 'peer', 'name', `${ifname}p`]);
    for (const a of addrs) await this.addAddr(ifname, a);
    await this.exec(IP, ['link', 'set', `${ifname}p`, 'up']);
    if (up) {
      await this.exec(IP, ['link', 'set', ifname, 'up']);
      await this.waitLinkUp(ifname);
    }
  }

  async linkTo(other, ifname, otherIfname, { addrs = [], otherAddrs = [] } = {}) {
    await this.exec(IP, ['link', 'add', ifname, 'type', 'veth', 'peer', 'name', otherIfname, 'netns', other.name]);
    for (const a of addrs) await this.addAddr(ifname, a);
    for (const a of otherAddrs) await other.addAddr(otherIfname, a);
    await this.exec(IP, ['link', 'set', ifname, 'up']);
    await other.exec(IP, ['link', 'set', otherIfname, 'up']);
    await this.waitLinkUp(ifname);
    await other.waitLinkUp(otherIfname);
  }

  // Waits until the link carries traffic: "up" only asks for it, and the kernel reports the
  // link running (and the program lists its networks) a moment later.
  async waitLinkUp(ifname) {
    await waitFor(async () => {
      const { stdout } = await this.exec(IP, ['-j', 'link', 'show', 'dev', ifname]);
      return JSON.parse(stdout)[0]?.operstate === 'UP';
    }, { timeoutMs: 10000, intervalMs: 20, what: `link ${ifname} in ${this.name} to be up` });
  }

  async addAddr(ifname, cidr) {
    // nodad: an IPv6 test address is usable at once.
    const extra = cidr.includes(':') ? ['nodad'] : [];
    await this.exec(IP, ['addr', 'add', cidr, 'dev', ifname, ...extra]);
  }

  async ipv4() {
    const { stdout } = await this.exec(IP, ['-4', '-o', 'addr', 'show']);
    return stdout.split('\n').map((l) => /\binet (\S+)/.exec(l)?.[1]).filter(Boolean).sort();
  }

  async forward(nsPort, hostPort = nsPort) {
    const sock = path.join(this.tmp, `fwd-${nsPort}.sock`);
    const relay = this.spawn(process.execPath, ['--input-type=module', '-e', RELAY, sock, String(nsPort)]);
    const line = await readLine(relay);
    if (line !== 'ready') throw new Error(`relay did not start: ${line}`);
    const server = net.createServer((c) => {
      const u = net.connect(sock);
      c.on('error', () => u.destroy());
      u.on('error', () => c.destroy());
      c.pipe(u);
      u.pipe(c);
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(hostPort, '127.0.0.1', resolve);
    });
    this.servers.add(server);
    return hostPort;
  }

  async startService(opts = {}) {
    const port = opts.port ?? await freePort();
    await this.forward(port);
    const bin = opts.bin ?? (await import('./harness.mjs')).BIN;
    const wrapper = path.join(this.tmp, `service-${port}.sh`);
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${IP} netns exec ${this.name} ${JSON.stringify(bin)} "$@"\n`, { mode: 0o755 });
    const svc = await harnessStart({ ...opts, port, bin: wrapper });
    this.services.add(svc);
    await waitFor(async () => {
      try { return (await svc.api('hello')).status === 200; } catch { return false; }
    }, { timeoutMs: 15000, what: 'the service inside the namespace' });
    return svc;
  }

  async startSim(config) {
    const file = path.join(this.tmp, `sim-${++counter}.json`);
    fs.writeFileSync(file, JSON.stringify({ lifetimeSec: 600, ...config }));
    const child = this.spawn(process.execPath, [SIM_CLI, file, '--watch-stdin']);
    const ready = JSON.parse(await readLine(child, 30000));
    if (!ready.ready) throw new Error(`simulator did not start: ${ready.error}`);
    const port = await this.forward(ready.control, await freePort());
    const control = async (method, p, body) => {
      const res = await fetch(`http://127.0.0.1:${port}${p}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
        headers: { 'Content-Type': 'application/json' },
      });
      const text = await res.text();
      try { return JSON.parse(text); } catch { return text; }
    };
    return { ready, tvs: ready.tvs, control, child };
  }

  async destroy() {
    live.delete(this);
    await Promise.allSettled([...this.services].map((s) => s.stop()));
    for (const s of this.servers) { s.close(); s.closeAllConnections?.(); }
    const exits = [...this.children].map((c) => new Promise((r) => {
      if (c.exitCode !== null || c.signalCode !== null) return r();
      c.once('exit', r);
      try { c.stdin?.end(); } catch { /* gone */ }
      try { c.kill('SIGTERM'); } catch { /* gone */ }
      setTimeout(() => { try { c.kill('SIGKILL'); } catch { /* gone */ } r(); }, 3000).unref();
    }));
    await Promise.all(exits);
    await run(IP, ['netns', 'del', this.name], { allowFail: true });
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }

  destroySync() {
    for (const c of this.children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
    for (const s of this.services) { try { s.proc.kill('SIGKILL'); } catch { /* gone */ } }
    spawnSync(IP, ['netns', 'del', this.name]);
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// A hotel in a namespace of its own: the computer at NET.1/24 beside every TV's address on one
// veth, the simulated TVs and feed (sim: the simulator's configuration), and the real binary
// (env: its settings). Resolves { ns, sim, svc }; ns.destroy() ends it all.
export async function startHotel({ prefix, net, hosts, sim: simConfig, env = {} }) {
  const ns = await createNetns({ prefix });
  try {
    await ns.addVeth('z0', { addrs: [`${net}.1/24`, ...hosts.map((h) => `${h}/24`)] });
    const sim = await ns.startSim(simConfig);
    const svc = await ns.startService({ env });
    return { ns, sim, svc };
  } catch (e) {
    await ns.destroy();
    throw e;
  }
}
