// A simulated release feed: HTTPS with a certificate from a test CA made by the openssl CLI,
// serving /download/version.json and the APK, with faults on demand and a request log.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

function openssl(args, cwd) {
  return new Promise((resolve, reject) => {
    execFile('openssl', args, { cwd, timeout: 60000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`openssl ${args[0]} failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

// True when the certificate is valid for at least another day.
async function stillValid(cert) {
  try {
    await openssl(['x509', '-in', cert, '-noout', '-checkend', '86400']);
    return true;
  } catch {
    return false;
  }
}

// Makes (or reuses) a test CA in `dir`: ca.pem (certificate) and ca.key. Several processes may
// race for the same folder; the first complete one wins and the others use it.
export async function makeTestCA(dir) {
  dir = dir ? path.resolve(dir) : fs.mkdtempSync(path.join(os.tmpdir(), 'zs-ca-'));
  const cert = path.join(dir, 'ca.pem');
  const key = path.join(dir, 'ca.key');
  if (fs.existsSync(cert) && fs.existsSync(key) && await stillValid(cert)) return { dir, cert, key };
  // half a CA (one file lost) or an expired one is of no use: start that folder afresh
  fs.rmSync(cert, { force: true });
  fs.rmSync(key, { force: true });
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  const work = fs.mkdtempSync(`${dir}.tmp-`);
  await openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '3650',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=Zandolin Sim Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], work);
  fs.mkdirSync(dir, { recursive: true });
  for (const f of ['ca.key', 'ca.pem']) {
    // link fails when a concurrent maker got there first; its files are as good as ours
    try { fs.linkSync(path.join(work, f), path.join(dir, f)); } catch { /* keep the existing one */ }
  }
  fs.rmSync(work, { recursive: true, force: true });
  if (!fs.existsSync(cert) || !fs.existsSync(key)) throw new Error(`test CA in ${dir} is incomplete`);
  return { dir, cert, key };
}

// A server certificate for `names` (IP addresses and DNS names), signed by the CA.
async function issueCert(ca, names) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-leaf-'));
  try {
    const san = names.map((n) => (/^[\d.]+$/.test(n) || n.includes(':') ? `IP:${n}` : `DNS:${n}`)).join(',');
    fs.writeFileSync(path.join(work, 'ext.cnf'),
      `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n`);
    await openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr',
      '-subj', `/CN=${names[0]}`], work);
    await openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', ca.cert, '-CAkey', ca.key,
      '-set_serial', `0x${crypto.randomBytes(8).toString('hex')}`, '-days', '30', '-sha256',
      '-extfile', 'ext.cnf', '-out', 'leaf.pem'], work);
    return { key: fs.readFileSync(path.join(work, 'leaf.key')), cert: fs.readFileSync(path.join(work, 'leaf.pem')) };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Deterministic package bytes that begin like a zip file.
export function makeApk(size, seed = 1) {
  const out = Buffer.alloc(size);
  Buffer.from('PK\x03\x04', 'latin1').copy(out, 0, 0, Math.min(4, size));
  let x = (seed >>> 0) || 1;
  for (let i = 4; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

const RESPONSE_DEFAULTS = Object.freeze({
  status: 200,
  body: undefined,
  delayMs: 0,
  redirects: 0,
  redirectStatus: 302,
  // 'plain': the last redirect leads to the same path on the feed's plain-HTTP listener
  // (plainPort), as a hostile hop or a careless CDN would.
  redirectTo: null,
  noLength: false,
  chunkSize: 65536,
  chunkDelayMs: 0,
  breakAfter: null,
  stallAfter: null,
});

export const FEED_DEFAULTS = Object.freeze({
  host: '127.0.0.1',
  port: 0,
  names: null,
  certNames: null,
  caDir: null,
  // A second listener speaking plain HTTP with the same content (null: none; 0: any port).
  plainPort: null,
  versionCode: 200,
  versionName: '2.0.0',
  apkSize: 100000,
  apkSeed: 1,
  apkPath: '/download/zandolin-tv.apk',
  urlQuery: 'src=app',
  url: null,
  sha256: null,
  wrongDigest: false,
  version: {},
  package: {},
});

export class SimFeed {
  constructor(opts = {}) {
    this.cfg = { ...FEED_DEFAULTS, version: { ...RESPONSE_DEFAULTS }, package: { ...RESPONSE_DEFAULTS } };
    this.apk = null;
    this.requests = [];
    this.t0 = Date.now();
    this.sockets = new Set();
    this._apply(opts);
  }

  _apply(patch) {
    for (const [k, v] of Object.entries(patch)) {
      if (k === 'version' || k === 'package') this.cfg[k] = { ...this.cfg[k], ...v };
      else if (k === 'apk') this.apk = Buffer.isBuffer(v) ? v : Buffer.from(v);
      else this.cfg[k] = v;
    }
    if ('apkSize' in patch || 'apkSeed' in patch || !this.apk) {
      if (!('apk' in patch)) this.apk = makeApk(this.cfg.apkSize, this.cfg.apkSeed);
    }
  }

  // Changes what the feed serves; takes effect for the next request.
  set(patch = {}) { this._apply(patch); return this; }

  get sha256() { return crypto.createHash('sha256').update(this.apk).digest('hex'); }

  get origin() { return `https://${this.urlHost}:${this.port}`; }

  get plainOrigin() { return `http://${this.urlHost}:${this.plainServer.address().port}`; }

  // The host text for ZANDOLIN_FEED_HOST: "name:port".
  get hostPort() { return `${this.urlHost}:${this.port}`; }

  get versionURL() { return `${this.origin}/download/version.json`; }

  get apkURL() {
    return this.cfg.url ?? `${this.origin}${this.cfg.apkPath}${this.cfg.urlQuery ? `?${this.cfg.urlQuery}` : ''}`;
  }

  // Served on the plain listener, the descriptor names the package there too.
  versionDocument(plain = false) {
    let sha = this.cfg.sha256 ?? this.sha256;
    if (this.cfg.wrongDigest) sha = crypto.createHash('sha256').update('not the package').digest('hex');
    const url = plain ? `${this.plainOrigin}${this.cfg.apkPath}` : this.apkURL;
    return { versionCode: this.cfg.versionCode, versionName: this.cfg.versionName, url, sha256: sha };
  }

  count(pathname) { return this.requests.filter((r) => r.path === pathname).length; }

  clearRequests() { this.requests.length = 0; }

  snapshot() {
    return {
      host: this.cfg.host, port: this.port, origin: this.origin, hostPort: this.hostPort,
      versionURL: this.versionURL, apkURL: this.apkURL, ca: this.ca.cert, sha256: this.sha256,
      apkSize: this.apk.length, version: this.versionDocument(), requests: this.requests,
    };
  }

  async start() {
    this.ca = await makeTestCA(this.cfg.caDir);
    this.ownCA = !this.cfg.caDir;
    this.urlHost = this.cfg.names?.[0] ?? this.cfg.host;
    // certNames: exactly these names and no other (a certificate made out to another host)
    const names = this.cfg.certNames
      ?? [...new Set([...(this.cfg.names ?? []), this.cfg.host, '127.0.0.1', 'localhost'])];
    const leaf = await issueCert(this.ca, names);
    this.server = https.createServer({ key: leaf.key, cert: leaf.cert }, (req, res) => this._onRequest(req, res));
    this.server.keepAliveTimeout = 1000;
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen({ port: this.cfg.port, host: this.cfg.host }, () => { this.server.off('error', reject); resolve(); });
    });
    this.port = this.server.address().port;
    if (this.cfg.plainPort !== null && this.cfg.plainPort !== undefined) {
      this.plainServer = http.createServer((req, res) => this._onRequest(req, res, true));
      this.plainServer.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
      await new Promise((resolve, reject) => {
        this.plainServer.once('error', reject);
        this.plainServer.listen({ port: this.cfg.plainPort, host: this.cfg.host }, () => { this.plainServer.off('error', reject); resolve(); });
      });
    }
    return this;
  }

  async close() {
    for (const t of this.timers ?? []) clearTimeout(t);
    const done = [this.server, this.plainServer].filter(Boolean)
      .map((srv) => new Promise((resolve) => srv.close(() => resolve())));
    for (const s of this.sockets) s.destroy();
    await Promise.all(done);
    if (this.ownCA) fs.rmSync(this.ca.dir, { recursive: true, force: true });
  }

  _later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    (this.timers ??= new Set()).add(t);
  }

  _onRequest(req, res, plain = false) {
    const url = new URL(req.url, 'https://feed.invalid');
    let pathname = url.pathname;
    let hop = 0;
    const m = /^\/hop\/(\d+)(\/.*)$/.exec(pathname);
    if (m) { hop = Number(m[1]); pathname = m[2]; }
    const entry = { t: Date.now() - this.t0, method: req.method, path: pathname, query: url.search.slice(1), hop, url: req.url, userAgent: req.headers['user-agent'] ?? null, plain };
    this.requests.push(entry);
    let which = null;
    if (pathname === '/download/version.json') which = 'version';
    else if (pathname === this.cfg.apkPath) which = 'package';
    if (!which) {
      entry.status = 404;
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    const r = this.cfg[which];
    if (!plain && hop < r.redirects) {
      const next = r.redirectTo === 'plain' && hop + 1 === r.redirects
        ? `${this.plainOrigin}${pathname}${url.search}` : `/hop/${hop + 1}${pathname}${url.search}`;
      entry.status = r.redirectStatus;
      res.writeHead(r.redirectStatus, { Location: next, 'Content-Length': 0 });
      res.end();
      return;
    }
    let body;
    if (r.body !== undefined && r.body !== null) body = Buffer.from(typeof r.body === 'string' ? r.body : JSON.stringify(r.body));
    else if (which === 'version') body = Buffer.from(JSON.stringify(this.versionDocument(plain)));
    else body = this.apk;
    const go = () => this._send(res, entry, r, body, which === 'version' ? 'application/json' : 'application/vnd.android.package-archive');
    if (r.delayMs > 0) this._later(r.delayMs, go);
    else go();
  }

  _send(res, entry, r, body, type) {
    if (res.destroyed) return;
    entry.status = r.status;
    const headers = { 'Content-Type': type };
    if (!r.noLength) headers['Content-Length'] = body.length;
    res.writeHead(r.status, headers);
    if (res.req.method === 'HEAD') { res.end(); return; }
    const limit = r.breakAfter ?? r.stallAfter ?? body.length;
    let off = 0;
    const step = () => {
      if (res.destroyed) return;
      if (off >= limit) {
        if (off >= body.length) { res.end(); entry.sent = off; return; }
        entry.sent = off;
        if (r.breakAfter !== null && r.breakAfter !== undefined) {
          entry.fault = 'broken';
          res.socket?.destroy();
        } else entry.fault = 'stalled';
        return;
      }
      const n = Math.min(r.chunkSize, limit - off);
      const piece = body.subarray(off, off + n);
      off += n;
      const more = res.write(piece);
      const next = () => (r.chunkDelayMs > 0 ? this._later(r.chunkDelayMs, step) : setImmediate(step));
      if (more) next();
      else res.once('drain', next);
    };
    step();
  }
}

// Starts the feed; resolves once it listens. The CA file for clients is feed.ca.cert.
export async function startFeed(opts = {}) {
  const feed = new SimFeed(opts);
  await feed.start();
  return feed;
}
