// A simulated Android TV: the ADB daemon side of the wire protocol on its ADB port, the
// Android shell and streamed package installer behind it, and the TV app's info endpoint.
// Every behaviour is a plain key of the TV's configuration (see README.md) and can be
// changed while the TV runs with tv.set({...}).
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import {
  AUTH_RSAPUBLICKEY, AUTH_SIGNATURE, AUTH_TOKEN, CMD, Decoder, VERSION_SKIP_CHECKSUM,
  checksum, cmdName, encode, parseAndroidKey, verifyToken,
} from './wire.mjs';
import { LAUNCHER, LEANBACK, PACKAGE, parseInstallCommand, runShell } from './shell.mjs';

const MAX_HOST_PAYLOAD_FALLBACK = 4096;
// The largest payload Android's adbd takes or offers (its MAX_PAYLOAD).
const ADBD_MAX_PAYLOAD = 1 << 20;

// What the TV's adbd does by Android release, from the daemon's source: the version it names
// in its CNXN, the largest payload it answers with (at most the host's offer), whether it
// verifies payload checksums (a wrong one ends the connection), and how it acknowledges a
// WRTE: once, or once for every piece it passes on to the service (Android 14's socket
// code; OKAY_PIECE bytes a piece, the size of a pipe).
export const OKAY_PIECE = 64 * 1024;
export function daemonKind(release) {
  const r = Number(release);
  if (!Number.isFinite(r)) throw new Error(`unknown Android release ${release}`);
  if (r < 7) return { release: r, version: 0x01000000, maxPayload: 4096, fixed: true, checksums: true, okays: 'one' };
  if (r < 9) return { release: r, version: 0x01000000, maxPayload: 256 * 1024, fixed: false, checksums: true, okays: 'one' };
  if (r < 14) return { release: r, version: 0x01000001, maxPayload: 1 << 20, fixed: false, checksums: false, okays: 'one' };
  return { release: r, version: 0x01000001, maxPayload: 1 << 20, fixed: false, checksums: false, okays: 'pieces' };
}

// The Android release of an API level (as the TV reports it), for a TV whose daemon should be
// that release's; null for a level without one here (below 21, or not a number).
export function releaseOfSdk(sdk) {
  const api = Number.parseInt(String(sdk ?? ''), 10);
  if (!(api >= 21)) return null;
  const byApi = { 21: 5, 22: 5, 23: 6, 24: 7, 25: 7, 26: 8, 27: 8, 28: 9, 29: 10, 30: 11, 31: 12, 32: 12, 33: 13 };
  return byApi[api] ?? 14;
}

export const TV_DEFAULTS = Object.freeze({
  name: null,
  host: '127.0.0.1',
  adbPort: 5555,
  infoPort: 47616,
  // handshake
  auth: true,
  knownKeys: [],
  prompt: 'accept',
  promptDelayMs: 100,
  rememberKeys: true,
  sendCnxn: true,
  // Android release whose daemon the TV plays (5 … 14, see daemonKind); null: the keys
  // version and maxPayload below decide, as a current TV (one OKAY per WRTE).
  release: null,
  // Android 14: the time between the OKAYs of the pieces of one WRTE (the installer taking them)
  okayPieceMs: 1,
  version: VERSION_SKIP_CHECKSUM,
  maxPayload: null,
  tokenLength: 20,
  features: ['cmd'],
  banner: null,
  bannerNuls: 0,
  acceptPayload: 1 << 20,
  transcriptLimit: 100000,
  // device
  model: 'AFTMM',
  manufacturer: 'Amazon',
  sdk: '28',
  deviceName: 'Room 101 TV',
  props: {},
  app: { versionCode: 100, versionName: '1.0.0' },
  appops: 'default',
  appopsSetSticks: true,
  appopsGet: null,
  dumpsys: null,
  launchers: {
    [LEANBACK]: `${PACKAGE}/.TvActivity`,
    [LAUNCHER]: `${PACKAGE}/.MainActivity`,
  },
  resolveOutput: {},
  amStart: null,
  commands: {},
  installer: {},
  // faults
  refuse: false,
  silent: false,
  closeAfterBytes: null,
  trickleAfterBytes: null,
  oversize: null,
  badChecksum: false,
  badMagic: false,
  interleave: false,
  // link latency, played by the TV: wait this long before each install chunk's OKAY and
  // before each shell reply (for benches on shaped links; netem is not always there)
  latencyMs: 0,
  // info endpoint
  info: {},
});

const INSTALLER_DEFAULTS = Object.freeze({
  output: null,
  expectSha256: null,
  closeAfterChunks: null,
  closeOutput: '',
  chunkOutput: {},
  stallAfterChunks: null,
  dropAfterChunks: null,
  stallResult: false,
  afterInstall: null,
});

const INFO_DEFAULTS = Object.freeze({
  mode: 'serve',
  status: 200,
  body: undefined,
  variant: null,
  delayMs: 0,
});

// behaviour objects that a patch merges key by key instead of replacing
const MERGED_KEYS = ['installer', 'info', 'launchers', 'resolveOutput', 'commands'];
const STATE_KEYS = ['model', 'manufacturer', 'sdk', 'serial', 'deviceName', 'app', 'appops', 'props'];

function clone(v) { return v === undefined ? v : JSON.parse(JSON.stringify(v)); }

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onErr = (err) => { server.off('listening', onOk); reject(err); };
    const onOk = () => { server.off('error', onErr); resolve(server.address().port); };
    server.once('error', onErr);
    server.once('listening', onOk);
    server.listen({ port, host, exclusive: true });
  });
}

function closeServer(server) {
  return new Promise((resolve) => { if (!server?.listening) resolve(); else server.close(() => resolve()); });
}

export class SimTV {
  constructor(opts = {}) {
    this.behaviour = { ...clone(TV_DEFAULTS), installer: { ...INSTALLER_DEFAULTS }, info: { ...INFO_DEFAULTS } };
    for (const k of STATE_KEYS) delete this.behaviour[k];
    this.state = {
      props: {},
      deviceName: null,
      app: null,
      appops: 'default',
      appopsWritten: 0,
      started: [],
      allowedKeys: [],
      installs: 0,
    };
    this.transcript = [];
    this.t0 = Date.now();
    this.conns = new Set();
    this.connCount = 0;
    this.mostOpen = 0; // the most ADB connections that were ever open at once
    this.pendingPrompts = new Set();
    this.waiters = new Set();
    this.host = opts.host ?? TV_DEFAULTS.host;
    this.name = opts.name ?? null;
    this.adbServer = null;
    this.infoServer = null;
    this.ports = { adb: opts.adbPort ?? TV_DEFAULTS.adbPort, info: opts.infoPort ?? TV_DEFAULTS.infoPort };
    this._applyState({ ...pickState(TV_DEFAULTS), ...opts }, true);
    this._applyBehaviour(opts);
  }

  // ---- configuration ----

  _applyBehaviour(patch) {
    for (const [k, v] of Object.entries(patch)) {
      if (k === 'host' || k === 'adbPort' || k === 'infoPort' || k === 'name' || STATE_KEYS.includes(k)) continue;
      if (MERGED_KEYS.includes(k)) this.behaviour[k] = { ...this.behaviour[k], ...clone(v) };
      else if (k === 'knownKeys') {
        // replaces the configured keys; keys allowed at a prompt stay
        this.behaviour.knownKeys = clone(v);
        this.state.allowedKeys = this.state.allowedKeys.filter((a) => a.source !== 'known');
        for (const text of v) this._allowKey(text, 'known');
      } else this.behaviour[k] = clone(v);
    }
  }

  _applyState(patch, initial = false) {
    const st = this.state;
    if ('props' in patch) Object.assign(st.props, patch.props);
    if ('model' in patch) st.props['ro.product.model'] = patch.model;
    if ('manufacturer' in patch) st.props['ro.product.manufacturer'] = patch.manufacturer;
    if ('sdk' in patch) st.props['ro.build.version.sdk'] = patch.sdk === null ? '' : String(patch.sdk);
    if ('serial' in patch) st.props['ro.serialno'] = patch.serial === null ? '' : String(patch.serial);
    if ('deviceName' in patch) st.deviceName = patch.deviceName;
    if ('app' in patch) st.app = patch.app ? clone(patch.app) : null;
    if ('appops' in patch) st.appops = patch.appops;
    if (initial) {
      st.props['ro.product.name'] ??= 'sim_tv';
      st.props['ro.product.device'] ??= 'sim';
      st.props['ro.build.version.release'] ??= '9';
      // Every TV has a serial number of its own unless told otherwise.
      st.props['ro.serialno'] ??= `SIM-${this.host}`;
    }
  }

  // Changes behaviour and device state of a running TV. Listener changes (refuse, info.mode)
  // take effect before the returned promise resolves.
  async set(patch = {}) {
    this._applyState(patch);
    this._applyBehaviour(patch);
    await this._syncListeners();
    return this;
  }

  // ---- transcript ----

  note(conn, type, fields = {}) {
    this.seq = (this.seq ?? 0) + 1;
    const now = Date.now();
    // t: since the TV started; at: wall-clock milliseconds, to line entries up across processes
    const entry = { seq: this.seq, t: now - this.t0, at: now, conn: conn ?? null, type, ...fields };
    this.transcript.push(entry);
    // long load runs: keep the newest entries only
    const limit = this.behaviour.transcriptLimit;
    if (limit > 0 && this.transcript.length > limit) this.transcript.splice(0, this.transcript.length - limit);
    for (const w of [...this.waiters]) {
      if (w.pred(entry)) { this.waiters.delete(w); clearTimeout(w.timer); w.resolve(entry); }
    }
    return entry;
  }

  // Resolves with the first transcript entry (past or future) that matches `pred`.
  waitFor(pred, timeoutMs = 15000) {
    const f = typeof pred === 'function' ? pred : (e) => e.type === pred;
    const hit = this.transcript.find(f);
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = { pred: f, resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`simulated TV ${this.host}: no transcript entry matched within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(w);
    });
  }

  clearTranscript() { this.transcript.length = 0; }

  // Shell command lines run so far, in order.
  commands() { return this.transcript.filter((e) => e.type === 'shell').map((e) => e.command); }

  installs() { return this.transcript.filter((e) => e.type === 'install'); }

  // Dialogs shown so far: each key offer that made the TV ask its user.
  dialogs() { return this.transcript.filter((e) => e.type === 'prompt').length; }

  // Ends every open ADB connection from the TV's side, as a TV that restarts or falls
  // asleep does (a dialog on screen goes with its connection). Answers how many there were.
  dropConnections() {
    const n = this.conns.size;
    for (const c of [...this.conns]) c.destroy();
    return n;
  }

  // Answers every open allow-prompt (behaviour prompt: "manual", or one still waiting).
  answerPrompt(accept) {
    const n = this.pendingPrompts.size;
    for (const p of [...this.pendingPrompts]) p(accept);
    return n;
  }

  snapshot() {
    return {
      name: this.name,
      host: this.host,
      adbPort: this.ports.adb,
      infoPort: this.ports.info,
      state: clone(this.state),
      behaviour: clone(this.behaviour),
      connections: this.conns.size,
      pendingPrompts: this.pendingPrompts.size,
      connectionsEver: this.connCount,
      mostOpen: this.mostOpen,
      dialogs: this.dialogs(),
    };
  }

  _allowKey(text, source) {
    const parsed = parseAndroidKey(text);
    if (!parsed.key) return parsed;
    if (!this.state.allowedKeys.some((k) => k.fingerprint === parsed.fingerprint)) {
      this.state.allowedKeys.push({ fingerprint: parsed.fingerprint, comment: parsed.comment, source, text: String(text).replace(/\0+$/, '') });
      (this._keyObjects ??= new Map()).set(parsed.fingerprint, parsed.key);
    }
    return parsed;
  }

  _keys() {
    const live = new Set(this.state.allowedKeys.map((a) => a.fingerprint));
    return [...(this._keyObjects ?? new Map()).entries()].filter(([fp]) => live.has(fp)).map(([, k]) => k);
  }

  // Forgets every allowed key, as when the TV's user revokes all authorisations.
  revokeKeys() {
    this.state.allowedKeys = [];
    this.behaviour.knownKeys = [];
  }

  // ---- lifecycle ----

  async start() {
    this.adbServer = net.createServer((s) => this._onAdb(s));
    this.infoServer = http.createServer((req, res) => this._onInfo(req, res));
    this.infoServer.on('connection', (s) => this._onInfoSocket(s));
    this.infoServer.keepAliveTimeout = 1000;
    // Bind both once so that port 0 turns into a fixed number kept across restarts.
    this.ports.adb = await listen(this.adbServer, this.ports.adb, this.host);
    try {
      this.ports.info = await listen(this.infoServer, this.ports.info, this.host);
    } catch (err) {
      await closeServer(this.adbServer);
      throw err;
    }
    await this._syncListeners();
    return this;
  }

  async _syncListeners() {
    if (!this.adbServer) return;
    const wantAdb = !this.behaviour.refuse;
    if (wantAdb && !this.adbServer.listening) await listen(this.adbServer, this.ports.adb, this.host);
    if (!wantAdb && this.adbServer.listening) await closeServer(this.adbServer);
    const wantInfo = (this.behaviour.info.mode ?? 'serve') !== 'closed';
    if (wantInfo && !this.infoServer.listening) await listen(this.infoServer, this.ports.info, this.host);
    if (!wantInfo && this.infoServer.listening) {
      const p = closeServer(this.infoServer);
      this.infoServer.closeAllConnections?.();
      await p;
    }
  }

  async close() {
    this.closed = true;
    for (const p of [...this.pendingPrompts]) p(null);
    for (const c of this.conns) c.destroy();
    const a = closeServer(this.adbServer);
    const b = closeServer(this.infoServer);
    this.infoServer?.closeAllConnections?.();
    for (const s of this._infoSockets ?? []) s.destroy();
    await Promise.all([a, b]);
    for (const w of this.waiters) clearTimeout(w.timer);
    this.waiters.clear();
  }

  // ---- info endpoint ----

  _onInfoSocket(sock) {
    (this._infoSockets ??= new Set()).add(sock);
    sock.on('close', () => this._infoSockets.delete(sock));
    if (this.behaviour.info.mode === 'hangup') sock.destroy();
  }

  infoDocument() {
    const st = this.state;
    const sdk = Number.parseInt(st.props['ro.build.version.sdk'], 10);
    return {
      app: 'zandolin',
      mode: 'hotel',
      hotel: 'Hotel Simulado',
      room: '101',
      versionName: st.app?.versionName ?? '',
      versionCode: st.app?.versionCode ?? 0,
      openOnBoot: true,
      overlay: st.appops === 'allow',
      name: st.deviceName ?? '',
      maker: st.props['ro.product.manufacturer'] ?? '',
      model: st.props['ro.product.model'] ?? '',
      sdk: Number.isFinite(sdk) ? sdk : 0,
    };
  }

  _infoBody() {
    const cfg = this.behaviour.info;
    if (cfg.body !== undefined && cfg.body !== null) {
      return typeof cfg.body === 'string' ? cfg.body : JSON.stringify(cfg.body);
    }
    const doc = this.infoDocument();
    switch (cfg.variant) {
      case 'invalid': return JSON.stringify(doc).slice(0, -5);
      case 'trailing': return `${JSON.stringify(doc)} x`;
      case 'nomarker': return JSON.stringify({ ...doc, app: 'Zandolin' });
      case 'oversized': return JSON.stringify({ pad: 'p'.repeat(9000), ...doc });
      default: return JSON.stringify(doc);
    }
  }

  _onInfo(req, res) {
    const cfg = this.behaviour.info;
    this.note(null, 'info', { method: req.method, path: req.url, remote: req.socket.remoteAddress });
    if (cfg.mode === 'silent') return; // holds the request open until the client gives up
    const answer = () => {
      if (res.destroyed) return;
      if (req.url !== '/zandolin') {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found\n');
        return;
      }
      const body = Buffer.from(this._infoBody());
      res.writeHead(cfg.status ?? 200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
    };
    if (cfg.delayMs > 0) {
      const t = setTimeout(answer, cfg.delayMs);
      res.on('close', () => clearTimeout(t));
    } else answer();
  }

  // ---- ADB daemon ----

  _onAdb(sock) {
    const id = ++this.connCount;
    if (this.closed) { sock.destroy(); return; }
    const conn = new DaemonConn(this, sock, id);
    this.conns.add(conn);
    this.mostOpen = Math.max(this.mostOpen, this.conns.size);
    sock.on('close', () => this.conns.delete(conn));
  }
}

function pickState(obj) {
  const out = {};
  for (const k of STATE_KEYS) if (k in obj) out[k] = obj[k];
  return out;
}

// One host connection to the daemon.
class DaemonConn {
  constructor(tv, sock, id) {
    this.tv = tv;
    this.sock = sock;
    this.id = id;
    this.phase = 'hello';
    this.sentBytes = 0;
    this.version = null;
    this.hostMax = MAX_HOST_PAYLOAD_FALLBACK;
    this.streams = new Map(); // by the host's local id
    this.nextDevId = 0x100 + id * 0x10; // never equal to the host's own numbering
    this.token = null;
    this.dead = false;
    sock.setNoDelay(true);
    tv.note(id, 'connect', { remote: `${sock.remoteAddress}:${sock.remotePort}` });
    this.decoder = new Decoder(() => tv.behaviour.acceptPayload);
    sock.on('data', (chunk) => this._onData(chunk));
    sock.on('error', () => {});
    sock.on('close', () => this._onClose());
  }

  get b() { return this.tv.behaviour; }

  destroy() { this.dead = true; this.sock.destroy(); }

  _onClose() {
    this.dead = true;
    if (this.trickle) clearInterval(this.trickle.timer);
    for (const p of this.prompts ?? []) this.tv.pendingPrompts.delete(p);
    for (const st of this.streams.values()) st.abandon?.();
    this.tv.note(this.id, 'disconnect', { phase: this.phase });
  }

  // Writes one message, applying the byte-level faults.
  _write(buf) {
    if (this.dead) return;
    const limit = this.b.closeAfterBytes;
    if (limit !== null && limit !== undefined) {
      const left = limit - this.sentBytes;
      if (buf.length >= left) {
        if (left > 0) this.sock.write(buf.subarray(0, left));
        this.sentBytes = limit;
        this.tv.note(this.id, 'fault', { what: `closed after ${limit} bytes` });
        this.dead = true;
        this.sock.end();
        setTimeout(() => this.sock.destroy(), 50).unref();
        return;
      }
    }
    const slow = this.b.trickleAfterBytes;
    if (this.trickle || (slow !== null && slow !== undefined && this.sentBytes + buf.length > slow)) {
      const now = this.trickle ? 0 : Math.max(0, slow - this.sentBytes);
      if (now > 0) this.sock.write(buf.subarray(0, now));
      this.sentBytes += buf.length;
      this._trickle(buf.subarray(now));
      return;
    }
    this.sentBytes += buf.length;
    this.sock.write(buf);
  }

  // From the first byte past trickleAfterBytes on, everything the TV sends on this
  // connection leaves one byte a second, in order, until the connection ends.
  _trickle(rest) {
    if (!this.trickle) {
      this.trickle = { queue: [], timer: null };
      this.tv.note(this.id, 'fault', { what: `one byte a second after ${this.b.trickleAfterBytes} bytes` });
      this.trickle.timer = setInterval(() => {
        const q = this.trickle.queue;
        if (this.dead || this.sock.destroyed) { clearInterval(this.trickle.timer); return; }
        if (!q.length) return;
        this.sock.write(q[0].subarray(0, 1));
        q[0] = q[0].subarray(1);
        if (!q[0].length) q.shift();
      }, 1000);
    }
    if (rest.length) this.trickle.queue.push(Buffer.from(rest));
  }

  send(cmd, a0, a1, payload) {
    this._write(encode(cmd, a0, a1, payload ?? Buffer.alloc(0), { badChecksum: this.b.badChecksum, badMagic: this.b.badMagic }));
  }

  // Messages for streams that do not exist, sent ahead of real ones when interleave is on.
  _noise(hostId) {
    if (!this.b.interleave) return;
    const other = (hostId + 1000) >>> 0;
    this.send(CMD.WRTE, 0x7000, other, Buffer.from('noise for another stream'));
    this.send(CMD.OKAY, 0x7001, other);
    this.send(CMD.CLSE, 0x7002, other);
  }

  _onData(chunk) {
    if (this.dead) return;
    if (this.b.silent) {
      this.tv.note(this.id, 'silent', { bytes: chunk.length });
      return;
    }
    const { messages, error } = this.decoder.push(chunk);
    for (const m of messages) {
      if (this.dead) return;
      this._onMessage(m);
    }
    if (error && !this.dead) {
      this.tv.note(this.id, 'error', { what: error });
      this.destroy();
    }
  }

  // Like adbd, a message with a bad header is dropped unread and the connection stays; a
  // payload over 1 MiB ends it (the decoder's acceptPayload). The checksum is checked while
  // the agreed version is below 0x01000001, as older daemons do; adbd 10 no longer checks it.
  _onMessage(m) {
    const tv = this.tv;
    if (m.magic !== ((~m.cmd) >>> 0)) {
      tv.note(this.id, 'error', { what: `bad magic on ${cmdName(m.cmd)}`, dropped: true });
      return;
    }
    const kind = this.kind ?? (this.b.release !== null && this.b.release !== undefined ? daemonKind(this.b.release) : null);
    const checked = kind ? kind.checksums || m.cmd === CMD.CNXN : this.version !== null && this.version < VERSION_SKIP_CHECKSUM;
    if ((checked || (m.cmd === CMD.CNXN && m.arg0 < VERSION_SKIP_CHECKSUM)) && m.check !== checksum(m.data)) {
      // A daemon of Android 8 or before reads a wrong checksum as a broken connection.
      const closes = kind?.checksums ?? false;
      tv.note(this.id, 'error', { what: `bad checksum on ${cmdName(m.cmd)}: ${m.check} != ${checksum(m.data)}`, dropped: !closes, closed: closes });
      if (closes) this.destroy();
      return;
    }
    // Such a daemon also cannot take a message larger than it announced.
    if (kind && this.phase === 'online' && m.data.length > this.maxPayload) {
      tv.note(this.id, 'error', { what: `${cmdName(m.cmd)} of ${m.data.length} bytes over the TV's ${this.maxPayload}`, closed: true });
      this.destroy();
      return;
    }
    // adbd holds the host to the host's own maxdata (at most 1 MiB).
    const hostLimit = Math.min(this.hostMax, ADBD_MAX_PAYLOAD);
    if (this.phase === 'online' && m.data.length > hostLimit) {
      tv.note(this.id, 'error', { what: `${cmdName(m.cmd)} of ${m.data.length} bytes over the host's maxdata ${hostLimit}`, dropped: true });
      return;
    }
    switch (m.cmd) {
      case CMD.CNXN: return this._onCnxn(m);
      case CMD.AUTH: return this._onAuth(m);
      default:
        if (this.phase !== 'online') {
          tv.note(this.id, 'ignored', { cmd: cmdName(m.cmd), phase: this.phase });
          return;
        }
        return this._onStreamMessage(m);
    }
  }

  _onCnxn(m) {
    const banner = m.data.toString('latin1');
    this.tv.note(this.id, 'cnxn', { version: m.arg0, maxPayload: m.arg1, banner, length: m.data.length });
    this.kind = this.b.release !== null && this.b.release !== undefined ? daemonKind(this.b.release) : null;
    this.tvVersion = this.kind ? this.kind.version : this.b.version >>> 0;
    this.version = Math.min(m.arg0 >>> 0, this.tvVersion);
    this.hostMax = m.arg1 > 0 ? m.arg1 : MAX_HOST_PAYLOAD_FALLBACK;
    // adbd answers with the host's offer, at most its own largest (4096 whatever the offer
    // before Android 7); a number in maxPayload stands for a TV that announces something else.
    const own = this.kind ? this.kind.maxPayload : ADBD_MAX_PAYLOAD;
    this.maxPayload = this.b.maxPayload ?? (this.kind?.fixed ? own : Math.min(m.arg1 >>> 0, own));
    if (this.b.oversize === 'hello') {
      this._write(encode(CMD.AUTH, AUTH_TOKEN, 0, Buffer.alloc(0), { declaredLength: 0x1000001 }));
      this.tv.note(this.id, 'fault', { what: 'declared 16777217-byte payload' });
      return;
    }
    if (this.b.interleave) this.send(CMD.OKAY, 0x7003, 0x7004);
    if (!this.b.auth) { this._online(); return; }
    this.phase = 'auth';
    this._sendToken();
  }

  _sendToken() {
    this.token = crypto.randomBytes(this.b.tokenLength);
    this.tv.note(this.id, 'token', { length: this.token.length });
    this.send(CMD.AUTH, AUTH_TOKEN, 0, this.token);
  }

  _banner() {
    if (this.b.banner !== null && this.b.banner !== undefined) return String(this.b.banner);
    const p = this.tv.state.props;
    return `device::ro.product.name=${p['ro.product.name'] ?? ''};ro.product.model=${p['ro.product.model'] ?? ''};`
      + `ro.product.device=${p['ro.product.device'] ?? ''};features=${(this.b.features ?? []).join(',')}`;
  }

  _online() {
    if (this.dead || this.phase === 'online') return;
    this.phase = 'online';
    if (!this.b.sendCnxn) {
      this.tv.note(this.id, 'cnxn-withheld');
      return;
    }
    const banner = Buffer.concat([Buffer.from(this._banner()), Buffer.alloc(this.b.bannerNuls ?? 0)]);
    // adbd names its own protocol version here, whatever the host's; the lower of the two
    // is what both then speak.
    this.tv.note(this.id, 'online', { version: this.version, maxPayload: this.maxPayload, banner: this._banner() });
    this.send(CMD.CNXN, this.tvVersion ?? this.b.version, this.maxPayload, banner);
  }

  _onAuth(m) {
    const tv = this.tv;
    if (this.phase !== 'auth') {
      tv.note(this.id, 'ignored', { cmd: 'AUTH', type: m.arg0, phase: this.phase });
      return;
    }
    if (m.arg0 === AUTH_SIGNATURE) {
      const ok = this.token !== null && tv._keys().some((k) => verifyToken(k, this.token, m.data));
      tv.note(this.id, 'signature', { ok, length: m.data.length });
      if (ok) this._online();
      else this._sendToken();
      return;
    }
    if (m.arg0 === AUTH_RSAPUBLICKEY) {
      const text = m.data.toString('latin1');
      const parsed = parseAndroidKey(text);
      tv.note(this.id, 'key', {
        valid: parsed.ok,
        problems: parsed.problems,
        comment: parsed.comment,
        fingerprint: parsed.fingerprint ?? null,
        nulTerminated: m.data.length > 0 && m.data[m.data.length - 1] === 0,
        text: text.replace(/\0+$/, ''),
      });
      if (!parsed.ok) return; // an unusable key shows no prompt; the host waits in vain
      this._prompt(text);
      return;
    }
    tv.note(this.id, 'ignored', { cmd: 'AUTH', type: m.arg0 });
  }

  _prompt(text) {
    const tv = this.tv;
    if (this.promptOpen) return;
    this.promptOpen = true;
    const mode = this.b.prompt;
    tv.note(this.id, 'prompt', { mode });
    let timer = null;
    const answer = (accept) => {
      if (timer) clearTimeout(timer);
      tv.pendingPrompts.delete(answer);
      this.prompts.delete(answer);
      if (accept === null || this.dead) return;
      tv.note(this.id, 'prompt-answer', { accept });
      if (accept) {
        if (this.b.rememberKeys) tv._allowKey(text, 'prompt');
        this._online();
      } else {
        this.destroy();
      }
    };
    (this.prompts ??= new Set()).add(answer);
    tv.pendingPrompts.add(answer);
    if (mode === 'accept' || mode === 'decline') {
      timer = setTimeout(() => answer(mode === 'accept'), this.b.promptDelayMs ?? 0);
    }
  }

  // ---- streams ----

  _chunkLimit() {
    const mp = this.maxPayload ?? this.b.maxPayload;
    const own = mp >= 1 && mp <= ADBD_MAX_PAYLOAD ? mp : MAX_HOST_PAYLOAD_FALLBACK;
    return Math.max(1, Math.min(own, this.hostMax));
  }

  _onStreamMessage(m) {
    const tv = this.tv;
    if (m.cmd === CMD.OPEN) {
      const service = m.data.toString('latin1').replace(/\0$/, '');
      const nul = m.data.length > 0 && m.data[m.data.length - 1] === 0;
      tv.note(this.id, 'open', { service, localId: m.arg0, nulTerminated: nul });
      if (this.streams.has(m.arg0)) tv.note(this.id, 'error', { what: `local id ${m.arg0} reused while open` });
      this._openService(m.arg0, service);
      return;
    }
    const st = this.streams.get(m.arg0);
    if (st && st.devId === m.arg1 && st.closed && m.cmd === CMD.CLSE) {
      // the host's answer to the TV's own CLSE
      tv.note(this.id, 'host-close', { localId: m.arg0 });
      this.streams.delete(m.arg0);
      return;
    }
    if (!st || st.devId !== m.arg1 || st.closed) {
      tv.note(this.id, 'stray', { cmd: cmdName(m.cmd), arg0: m.arg0, arg1: m.arg1, length: m.data.length });
      // adbd answers an OKAY for a stream it no longer has with a CLSE, so that the other
      // side lets go of it too; a WRTE or CLSE for it gets nothing.
      if (m.cmd === CMD.OKAY && m.arg0 !== 0 && m.arg1 !== 0) this.send(CMD.CLSE, m.arg1, m.arg0);
      return;
    }
    if (m.cmd === CMD.OKAY) st.onOkay();
    else if (m.cmd === CMD.WRTE) {
      if (m.data.length > this._chunkLimit()) {
        tv.note(this.id, 'oversized-write', { length: m.data.length, limit: this._chunkLimit() });
      }
      st.onWrite(m.data);
    } else if (m.cmd === CMD.CLSE) {
      tv.note(this.id, 'host-close', { localId: m.arg0 });
      this.streams.delete(m.arg0);
      st.onHostClose();
    }
  }

  _refuse(hostId, service, why) {
    this.tv.note(this.id, 'refused', { service, why });
    this._noise(hostId);
    this.send(CMD.CLSE, 0, hostId);
  }

  _openService(hostId, service) {
    const colon = service.indexOf(':');
    const kind = colon < 0 ? service : service.slice(0, colon);
    const rest = colon < 0 ? '' : service.slice(colon + 1);
    const kindName = kind.split(',')[0];
    if (kindName !== 'shell' && kindName !== 'exec') return this._refuse(hostId, service, 'unknown service');
    if (rest.trim() === '') return this._refuse(hostId, service, 'interactive shell not offered');
    const v2 = kindName === 'shell' && kind.split(',').includes('v2');
    const install = parseInstallCommand(rest);
    const stream = install
      ? new InstallStream(this, hostId, service, rest, install)
      : new ShellStream(this, hostId, rest, v2);
    this.streams.set(hostId, stream);
    this._noise(hostId);
    this.send(CMD.OKAY, stream.devId, hostId);
    stream.start();
  }
}

// Output side shared by both stream kinds: one WRTE in flight, the next only after OKAY.
class Stream {
  constructor(conn, hostId) {
    this.conn = conn;
    this.tv = conn.tv;
    this.hostId = hostId;
    this.devId = conn.nextDevId++;
    this.queue = [];
    this.inFlight = false;
    this.closeWhenDrained = false;
    this.closed = false;
    this.drainWaiters = [];
  }

  write(data) {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(String(data));
    const lim = this.conn._chunkLimit();
    for (let i = 0; i < buf.length; i += lim) this.queue.push(buf.subarray(i, i + lim));
    this._pump();
  }

  _pump() {
    if (this.closed || this.conn.dead) return;
    if (!this.inFlight && this.queue.length) {
      const chunk = this.queue.shift();
      this.inFlight = true;
      this.conn._noise(this.hostId);
      if (this.conn.b.oversize === 'stream') {
        this.conn._write(encode(CMD.WRTE, this.devId, this.hostId, Buffer.alloc(0), { declaredLength: 0x1000001 }));
        this.tv.note(this.conn.id, 'fault', { what: 'declared 16777217-byte payload' });
        return;
      }
      this.conn.send(CMD.WRTE, this.devId, this.hostId, chunk);
      // adbd reads the command's last output and its end in one go and closes the stream
      // right behind that WRTE, without waiting for its OKAY.
      if (!this.queue.length && this.closeWhenDrained) this.finish();
      return;
    }
    if (!this.inFlight && !this.queue.length) {
      const w = this.drainWaiters;
      this.drainWaiters = [];
      for (const f of w) f();
      if (this.closeWhenDrained) this.finish();
    }
  }

  onOkay() {
    this.inFlight = false;
    this._pump();
  }

  drained() {
    return new Promise((resolve) => { this.drainWaiters.push(resolve); this._pump(); });
  }

  // The command has ended: the stream closes behind its last output, even while that is
  // still waiting for its OKAY.
  endAfterOutput() {
    this.closeWhenDrained = true;
    if (!this.queue.length) this.finish();
    else this._pump();
  }

  finish() {
    if (this.closed) return;
    this.closed = true;
    this.conn._noise(this.hostId);
    this.conn.send(CMD.CLSE, this.devId, this.hostId);
    this.tv.note(this.conn.id, 'close', { localId: this.hostId });
  }

  onHostClose() { this.closed = true; }

  abandon() {}
}

class ShellStream extends Stream {
  constructor(conn, hostId, command, v2) {
    super(conn, hostId);
    this.command = command;
    this.v2 = v2;
  }

  start() {
    const tv = this.tv;
    const over = tv.behaviour.commands?.[this.command];
    let result;
    if (over?.shell) {
      // the command runs as the shell would (its effect at once); only its reply waits
      result = runShell(tv, this.command);
    } else if (over) {
      let output = over.output ?? '';
      if (over.repeat) output = output.repeat(over.repeat);
      result = { output, exit: over.exit ?? 0 };
    } else {
      result = runShell(tv, this.command);
    }
    this.entry = tv.note(this.conn.id, 'shell', { command: this.command, output: result.output, exit: result.exit, v2: this.v2 });
    const go = () => {
      if (this.conn.dead || this.closed) return;
      if (over?.stall) return; // stream stays open, nothing more is said
      if (this.v2) {
        const out = Buffer.from(result.output);
        if (out.length) this.write(Buffer.concat([v2Header(1, out.length), out]));
        this.write(Buffer.concat([v2Header(3, 1), Buffer.from([result.exit & 0xff])]));
      } else if (result.output.length) this.write(result.output);
      if (over?.close === 'abort') { this.conn.destroy(); return; }
      this.endAfterOutput();
    };
    const wait = (over?.delayMs ?? 0) + (tv.behaviour.latencyMs ?? 0);
    if (wait > 0) setTimeout(go, wait);
    else go();
  }

  onWrite() {
    // stdin is not used by any command here; acknowledge and drop it
    this.conn.send(CMD.OKAY, this.devId, this.hostId);
  }
}

function v2Header(id, len) {
  const h = Buffer.alloc(5);
  h[0] = id;
  h.writeUInt32LE(len, 1);
  return h;
}

class InstallStream extends Stream {
  constructor(conn, hostId, service, command, parsed) {
    super(conn, hostId);
    this.size = parsed.size;
    this.cfg = { ...INSTALLER_DEFAULTS, ...conn.b.installer };
    this.hash = crypto.createHash('sha256');
    this.received = 0;
    this.chunks = 0;
    this.done = false;
    this.entry = conn.tv.note(conn.id, 'install', {
      service,
      command,
      quoted: command.includes("'"),
      args: parsed.args,
      size: parsed.size,
      received: 0,
      chunkSizes: [],
      sha256: null,
      result: 'receiving',
      output: '',
      // monotonic milliseconds (performance.now): the stream's OKAY sent, the last chunk's OKAY sent
      openedAt: performance.now(),
      lastOkayAt: null,
    });
  }

  start() {
    if (this.size === 0) this._complete();
  }

  onWrite(data) {
    const e = this.entry;
    this.chunks++;
    e.chunkSizes.push(data.length);
    if (this.done) {
      e.extraBytes = (e.extraBytes ?? 0) + data.length;
      this.conn.send(CMD.OKAY, this.devId, this.hostId);
      return;
    }
    const take = Math.min(data.length, this.size - this.received);
    this.hash.update(data.subarray(0, take));
    if (take < data.length) e.extraBytes = (e.extraBytes ?? 0) + data.length - take;
    this.received += take;
    e.received = this.received;
    const n = this.chunks;
    const between = this.cfg.chunkOutput?.[n] ?? this.cfg.chunkOutput?.[String(n)];
    if (between) {
      e.output += between;
      this.write(between);
    }
    if (this.cfg.closeAfterChunks !== null && n >= this.cfg.closeAfterChunks) {
      this.done = true;
      e.result = 'closed';
      if (this.cfg.closeOutput) { e.output += this.cfg.closeOutput; this.write(this.cfg.closeOutput); }
      this.endAfterOutput();
      return;
    }
    if (this.cfg.dropAfterChunks !== null && n >= this.cfg.dropAfterChunks) {
      this.done = true;
      e.result = 'dropped';
      this.tv.note(this.conn.id, 'fault', { what: `connection dropped at chunk ${n}` });
      this.conn.destroy();
      return;
    }
    if (this.cfg.stallAfterChunks !== null && n > this.cfg.stallAfterChunks) {
      e.result = 'stalled';
      return;
    }
    const ack = () => {
      if (this.conn.dead) return;
      // Android 14's daemon acknowledges each piece it passes on to the installer; older
      // ones the whole WRTE once.
      // ones the whole WRTE once. The pieces go on as the installer takes them, one every
      // okayPieceMs; the installer reports once the last one has gone.
      const pieces = this.conn.kind?.okays === 'pieces' ? Math.max(1, Math.ceil(data.length / OKAY_PIECE)) : 1;
      e.okays = (e.okays ?? 0) + pieces;
      const okay = (i) => {
        if (this.conn.dead) return;
        this.conn.send(CMD.OKAY, this.devId, this.hostId);
        if (i < pieces - 1 || this.received < this.size) return;
        // when the last byte was acknowledged, on the clock of the entry's `t`
        if (this.entry.ackedT === undefined) this.entry.ackedT = Date.now() - this.tv.t0;
        e.lastOkayAt = performance.now();
        this._complete();
      };
      const gap = this.conn.b.okayPieceMs ?? 0;
      for (let i = 0; i < pieces; i++) {
        if (i > 0 && gap > 0) setTimeout(() => okay(i), i * gap);
        else okay(i);
      }
    };
    const wait = this.conn.b.latencyMs ?? 0;
    if (wait > 0) setTimeout(ack, wait);
    else ack();
  }

  _complete() {
    if (this.done) return;
    this.done = true;
    const e = this.entry;
    e.sha256 = this.hash.digest('hex');
    const tv = this.tv;
    if (this.cfg.stallResult) { e.result = 'stalled'; return; }
    let output;
    let ok;
    const expect = this.cfg.expectSha256;
    if (expect && expect.toLowerCase() !== e.sha256) {
      output = 'Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl1042.tmp/base.apk: digest does not match]\n';
      ok = false;
    } else if (this.cfg.output !== null && this.cfg.output !== undefined) {
      output = String(this.cfg.output);
      ok = output.includes('Success');
    } else {
      output = 'Success\n';
      ok = true;
    }
    e.output += output;
    e.result = ok ? 'success' : 'failure';
    if (ok) {
      tv.state.installs++;
      const prev = tv.state.app;
      tv.state.app = this.cfg.afterInstall
        ? clone(this.cfg.afterInstall)
        : { versionCode: (prev?.versionCode ?? 0) + 1, versionName: `sim-${(prev?.versionCode ?? 0) + 1}` };
    }
    if (output.length) this.write(output);
    this.endAfterOutput();
  }

  abandon() {
    if (!this.done) this.entry.result = 'incomplete';
  }

  onHostClose() {
    super.onHostClose();
    if (!this.done) this.entry.result = 'incomplete';
  }
}

// Starts one simulated TV; resolves once both ports listen (or are deliberately closed).
export async function startTV(opts = {}) {
  const tv = new SimTV(opts);
  await tv.start();
  return tv;
}
