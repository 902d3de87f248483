// Starts the real zandolin-setup binary for a test: a free UI port, a stub xdg-open
// first on PATH that records the URLs it was asked to open, and a private HOME.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const BIN = process.env.ZANDOLIN_BIN ||
  path.resolve(new URL('../../../build/ci/zandolin-setup-testfeed', import.meta.url).pathname);

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'zs-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Makes a folder with an xdg-open stub that appends each URL to <dir>/urls, and before it
// the soft descriptor limit it was started with to <dir>/limits (so a test that has seen
// the URL finds the limit).
export function stubBrowser(dir) {
  const stub = path.join(dir, 'xdg-open');
  fs.writeFileSync(stub, `#!/bin/sh\nulimit -Sn >> "${dir}/limits"\necho "$1" >> "${dir}/urls"\n`, { mode: 0o755 });
  return () => lines(path.join(dir, 'urls'));
}

const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// Starts the binary. opts.env adds environment variables; opts.port picks the UI port.
// Returns { port, proc, urls(), exited (promise of exit code), api(), raw(), stop() }.
export async function startService(opts = {}) {
  const dir = tempDir();
  const urls = stubBrowser(dir);
  const port = opts.port ?? await freePort();
  const home = opts.home ?? path.join(dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    PATH: `${dir}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    ZANDOLIN_SETUP_UI_PORT: String(port),
    ...(opts.env || {}),
  };
  const proc = spawn(opts.bin || BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, sig) => resolve(sig ? sig : code)));
  const svc = {
    port, proc, dir, home, urls, exited, output: () => out,
    browserLimits: () => lines(path.join(dir, 'limits')),
    api: (name, body, headers) => api(port, name, body, headers),
    raw: (text) => raw(port, text),
    request: (o) => request({ port, ...o }),
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) {
        fs.rmSync(dir, { recursive: true, force: true });
        return;
      }
      try { await api(port, 'quit'); } catch { /* already gone */ }
      const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  await waitListening(port, proc);
  return svc;
}

async function waitListening(port, proc) {
  const until = Date.now() + 10000;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error(`service exited early with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('service did not start listening');
}

// One HTTP request; resolves { status, headers, body } (body as text).
// agent: an http.Agent to reuse connections through; by default each request has its own.
export function request({ port, method = 'POST', path: p = '/', headers = {}, body, agent = false }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: { Host: `127.0.0.1:${port}`, ...headers }, agent },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

// A guarded API call as the page makes it. Resolves { status, body, json }.
export async function api(port, name, body, headers = {}, { agent } = {}) {
  const r = await request({ port, path: `/api/${name}`, headers: { 'Content-Type': 'application/json', 'X-Setup': '1', ...headers }, body: body === undefined ? '{}' : body, agent });
  let json;
  try { json = JSON.parse(r.body); } catch { json = undefined; }
  return { ...r, json };
}

// Sends raw bytes and collects everything until the server closes (or 5 s pass).
export function raw(port, text, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    const t = setTimeout(() => { s.destroy(); resolve(data); }, timeoutMs);
    s.on('connect', () => s.write(text));
    s.on('data', (d) => { data += d; });
    s.on('close', () => { clearTimeout(t); resolve(data); });
    s.on('error', () => {});
  });
}

// The program's own folder of a service started here (the key, the kept package): the
// platform's config folder under the service's private HOME.
export const programDir = (svc) => path.join(svc.home, '.config', 'Zandolin Setup');

// Removes the package the service keeps for a network without internet, so that a feed
// that fails leaves it nothing to fall back on.
export function forgetKeptPackage(svc) {
  for (const f of ['package.json', 'package.apk']) fs.rmSync(path.join(programDir(svc), f), { force: true });
}

// The job the service holds for ip (undefined when it has none), from "/api/jobs" of svc.
export async function jobOf(svc, ip) {
  const r = await svc.api('jobs');
  if (r.status !== 200) throw new Error(`/api/jobs answered ${r.status}: ${r.body}`);
  return r.json.find((j) => j.ip === ip);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value or the time runs out.
export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 100, what = 'condition' } = {}) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}
