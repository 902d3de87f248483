// A small ADB host used only by the simulator's own tests, to drive the simulated TV message
// by message. It is deliberately plain: a queue of received messages and explicit steps.
import crypto from 'node:crypto';
import net from 'node:net';
import { AUTH_RSAPUBLICKEY, AUTH_SIGNATURE, CMD, Decoder, encode, encodeAndroidKey, signToken } from '../wire.mjs';

export function makeKey() {
  return crypto.generateKeyPairSync('rsa', { modulusLength: 2048, publicExponent: 65537 });
}

export class TestHost {
  static connect(host, port, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const s = net.connect({ host, port });
      const t = setTimeout(() => { s.destroy(); reject(new Error('connect timeout')); }, timeoutMs);
      s.once('connect', () => { clearTimeout(t); resolve(new TestHost(s)); });
      s.once('error', (e) => { clearTimeout(t); reject(e); });
    });
  }

  constructor(sock) {
    this.sock = sock;
    sock.setNoDelay(true);
    this.decoder = new Decoder(() => 0x1000000);
    this.queue = [];
    this.waiting = null;
    this.closed = false;
    this.raw = [];
    this.error = null;
    sock.on('data', (c) => {
      this.raw.push(c);
      const { messages, error } = this.decoder.push(c);
      if (error) this.error = error;
      this.queue.push(...messages);
      this._wake();
    });
    sock.on('close', () => { this.closed = true; this._wake(); });
    sock.on('error', () => {});
  }

  _wake() { if (this.waiting) { const w = this.waiting; this.waiting = null; w(); } }

  send(cmd, a0, a1, payload = Buffer.alloc(0), opts = {}) { this.sock.write(encode(cmd, a0, a1, payload, opts)); }

  // Next message, or null when the TV closed the connection; throws on time-out.
  async recv(timeoutMs = 5000) {
    const until = Date.now() + timeoutMs;
    while (!this.queue.length) {
      if (this.closed || this.error) return null;
      const left = until - Date.now();
      if (left <= 0) throw new Error('recv timeout');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiting = () => { clearTimeout(t); resolve(); };
      });
    }
    return this.queue.shift();
  }

  // Waits for a message that `pred` accepts, dropping others.
  async recvWhere(pred, timeoutMs = 5000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const m = await this.recv(Math.max(1, until - Date.now()));
      if (m === null || pred(m)) return m;
    }
  }

  hello(version = 0x01000000, maxPayload = 262144) {
    this.send(CMD.CNXN, version, maxPayload, Buffer.from('host::\0'));
  }

  // Full handshake with `key` ({privateKey, publicKey}); returns the TV's CNXN message.
  async handshake(key, { promptTimeoutMs = 5000, timeoutMs = 5000, version, maxPayload } = {}) {
    this.hello(version, maxPayload);
    let signed = false;
    let offered = false;
    for (;;) {
      const m = await this.recv(offered ? promptTimeoutMs : timeoutMs);
      if (m === null) return null;
      if (m.cmd === CMD.CNXN) return m;
      if (m.cmd !== CMD.AUTH || m.arg0 !== 1) continue;
      if (!signed) {
        this.send(CMD.AUTH, AUTH_SIGNATURE, 0, signToken(key.privateKey, m.data));
        signed = true;
      } else if (!offered) {
        this.send(CMD.AUTH, AUTH_RSAPUBLICKEY, 0, Buffer.from(`${encodeAndroidKey(key.publicKey)}\0`));
        offered = true;
      }
    }
  }

  // Opens a service; resolves { remote } or { refused: true }.
  async open(localId, service) {
    this.send(CMD.OPEN, localId, 0, Buffer.from(`${service}\0`));
    const m = await this.recvWhere((x) => (x.cmd === CMD.OKAY || x.cmd === CMD.CLSE) && x.arg1 === localId);
    if (m === null) throw new Error('connection closed during open');
    if (m.cmd === CMD.CLSE) return { refused: true };
    return { remote: m.arg0 };
  }

  // Reads a stream to its end, acknowledging every WRTE; answers the TV's CLSE.
  async readAll(localId, remote, timeoutMs = 5000) {
    const out = [];
    for (;;) {
      const m = await this.recvWhere((x) => x.arg1 === localId, timeoutMs);
      if (m === null) return { output: Buffer.concat(out), closed: false };
      if (m.cmd === CMD.WRTE) {
        out.push(m.data);
        this.send(CMD.OKAY, localId, remote);
      } else if (m.cmd === CMD.CLSE) {
        this.send(CMD.CLSE, localId, remote);
        return { output: Buffer.concat(out), closed: true };
      }
    }
  }

  async shell(localId, command) {
    const o = await this.open(localId, `shell:${command}`);
    if (o.refused) return { refused: true };
    const r = await this.readAll(localId, o.remote);
    return { output: r.output.toString(), closed: r.closed };
  }

  // Streams `apk` in chunks of `chunk` bytes, one in flight; collects output in between.
  async install(localId, apk, chunk, service = `exec:cmd package install -r -S ${apk.length}`, timeoutMs = 5000) {
    const o = await this.open(localId, service);
    if (o.refused) return { refused: true };
    let between = '';
    for (let off = 0; off < apk.length; off += chunk) {
      this.send(CMD.WRTE, localId, o.remote, apk.subarray(off, off + chunk));
      for (;;) {
        const m = await this.recvWhere((x) => x.arg1 === localId, timeoutMs);
        if (m === null) return { output: between, stopped: 'connection closed' };
        if (m.cmd === CMD.OKAY) break;
        if (m.cmd === CMD.WRTE) { between += m.data.toString(); this.send(CMD.OKAY, localId, o.remote); }
        if (m.cmd === CMD.CLSE) return { output: between, stopped: 'closed', at: off };
      }
    }
    const r = await this.readAll(localId, o.remote, timeoutMs);
    return { output: between + r.output.toString(), between };
  }

  close() { this.sock.destroy(); }
}
