// ADB wire framing as the device side sees it, and the Android public-key text form.
// Written for the simulator alone: nothing here is shared with the product's sources.
import crypto from 'node:crypto';

export const CMD = {
  SYNC: 0x434e5953,
  CNXN: 0x4e584e43,
  AUTH: 0x48545541,
  OPEN: 0x4e45504f,
  OKAY: 0x59414b4f,
  CLSE: 0x45534c43,
  WRTE: 0x45545257,
  STLS: 0x534c5453,
};
const NAMES = Object.fromEntries(Object.entries(CMD).map(([k, v]) => [v, k]));

export const AUTH_TOKEN = 1;
export const AUTH_SIGNATURE = 2;
export const AUTH_RSAPUBLICKEY = 3;

// The first protocol version at which both sides stop computing payload checksums.
export const VERSION_SKIP_CHECKSUM = 0x01000001;

export function cmdName(word) {
  return NAMES[word] ?? `0x${(word >>> 0).toString(16).padStart(8, '0')}`;
}

export function checksum(buf) {
  let sum = 0;
  for (const b of buf) sum = (sum + b) >>> 0;
  return sum;
}

// One message: 24-byte header and the payload. `opts` lets a fault bend the header.
export function encode(cmd, arg0, arg1, payload = Buffer.alloc(0), opts = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const h = Buffer.alloc(24);
  h.writeUInt32LE(cmd >>> 0, 0);
  h.writeUInt32LE(arg0 >>> 0, 4);
  h.writeUInt32LE(arg1 >>> 0, 8);
  h.writeUInt32LE((opts.declaredLength ?? data.length) >>> 0, 12);
  h.writeUInt32LE((checksum(data) + (opts.badChecksum ? 1 : 0)) >>> 0, 16);
  h.writeUInt32LE((~cmd ^ (opts.badMagic ? 0x10 : 0)) >>> 0, 20);
  return Buffer.concat([h, data]);
}

// Splits a byte stream into messages. `limit()` gives the largest payload accepted;
// a larger declared length is reported as an error instead of being waited for.
export class Decoder {
  constructor(limit = () => 1 << 20) {
    this.limit = limit;
    this.buf = Buffer.alloc(0);
  }

  // Returns { messages, error }; after an error the decoder should be dropped.
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const messages = [];
    while (this.buf.length >= 24) {
      const len = this.buf.readUInt32LE(12);
      const cmd = this.buf.readUInt32LE(0);
      if (len > this.limit()) {
        return { messages, error: `payload too large: ${cmdName(cmd)} declares ${len} bytes` };
      }
      if (this.buf.length < 24 + len) break;
      messages.push({
        cmd,
        arg0: this.buf.readUInt32LE(4),
        arg1: this.buf.readUInt32LE(8),
        check: this.buf.readUInt32LE(16),
        magic: this.buf.readUInt32LE(20),
        data: Buffer.from(this.buf.subarray(24, 24 + len)),
      });
      this.buf = this.buf.subarray(24 + len);
    }
    return { messages, error: null };
  }
}

// ---- Android public-key text: Base64 of a 524-byte blob, a blank and a comment ----

const KEY_WORDS = 64;
const BLOB_LEN = 4 + 4 + 256 + 256 + 4;
const SHA1_DIGEST_INFO = Buffer.from('3021300906052b0e03021a05000414', 'hex');

function leToBig(buf) {
  let v = 0n;
  for (let i = buf.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(buf[i]);
  return v;
}

function bigToLe(v, len) {
  const out = Buffer.alloc(len);
  for (let i = 0; i < len; i++) { out[i] = Number(v & 0xffn); v >>= 8n; }
  return out;
}

function bigToB64url(v) {
  let hex = v.toString(16);
  if (hex.length % 2) hex = `0${hex}`;
  return Buffer.from(hex, 'hex').toString('base64url');
}

function modPow(base, exp, mod) {
  let r = 1n;
  base %= mod;
  while (exp > 0n) {
    if (exp & 1n) r = (r * base) % mod;
    base = (base * base) % mod;
    exp >>= 1n;
  }
  return r;
}

// Parses the key text a host sends in AUTH(3). Every field of the blob is checked,
// including the two precomputed Montgomery values that older daemons use directly,
// so a host that gets them wrong is caught here. Returns
// { ok, problems[], comment, key (a node KeyObject), fingerprint }.
export function parseAndroidKey(text) {
  const problems = [];
  const s = String(text).replace(/\0+$/, '');
  const sp = s.indexOf(' ');
  const b64 = sp < 0 ? s : s.slice(0, sp);
  const comment = sp < 0 ? '' : s.slice(sp + 1);
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(b64)) {
    return { ok: false, problems: ['not Base64'], comment };
  }
  const blob = Buffer.from(b64, 'base64');
  if (blob.length !== BLOB_LEN) {
    return { ok: false, problems: [`blob is ${blob.length} bytes, not ${BLOB_LEN}`], comment };
  }
  const words = blob.readUInt32LE(0);
  if (words !== KEY_WORDS) problems.push(`modulus size word is ${words}, not ${KEY_WORDS}`);
  const n0inv = BigInt(blob.readUInt32LE(4));
  const n = leToBig(blob.subarray(8, 264));
  const rr = leToBig(blob.subarray(264, 520));
  const e = BigInt(blob.readUInt32LE(520));
  if (n === 0n || (n & 1n) === 0n) {
    problems.push('modulus is zero or even');
    return { ok: false, problems, comment };
  }
  const r32 = 1n << 32n;
  if (((n % r32) * n0inv) % r32 !== r32 - 1n) problems.push('n0inv is not -1/N mod 2^32');
  if (rr !== modPow(2n, 4096n, n)) problems.push('rr is not 2^4096 mod N');
  if (e !== 3n && e !== 65537n) problems.push(`unexpected public exponent ${e}`);
  let key = null;
  try {
    key = crypto.createPublicKey({ key: { kty: 'RSA', n: bigToB64url(n), e: bigToB64url(e) }, format: 'jwk' });
  } catch (err) {
    problems.push(`not an RSA key: ${err.message}`);
  }
  const fingerprint = crypto.createHash('sha256').update(blob.subarray(8, 264)).digest('hex').slice(0, 16);
  return { ok: problems.length === 0 && key !== null, problems, comment, key, fingerprint };
}

// True when `sig` is a PKCS#1 v1.5 signature of `token` taken as an already computed SHA-1 digest.
export function verifyToken(key, token, sig) {
  let plain;
  try {
    plain = crypto.publicDecrypt({ key, padding: crypto.constants.RSA_PKCS1_PADDING }, sig);
  } catch {
    return false;
  }
  return plain.equals(Buffer.concat([SHA1_DIGEST_INFO, token]));
}

// ---- host-side helpers used by the simulator's own tests (the test host in lib/) ----

export function encodeAndroidKey(publicKey, comment = 'sim-test@host') {
  const jwk = publicKey.export({ format: 'jwk' });
  const n = leToBig(Buffer.from(jwk.n, 'base64url').reverse());
  const e = leToBig(Buffer.from(jwk.e, 'base64url').reverse());
  const r32 = 1n << 32n;
  // inverse of N mod 2^32 by Newton iteration (N is odd)
  let inv = 1n;
  for (let i = 0; i < 5; i++) inv = (inv * (2n - (n % r32) * inv)) % r32;
  inv = ((inv % r32) + r32) % r32;
  const n0inv = (r32 - inv) % r32;
  const blob = Buffer.alloc(BLOB_LEN);
  blob.writeUInt32LE(KEY_WORDS, 0);
  blob.writeUInt32LE(Number(n0inv), 4);
  bigToLe(n, 256).copy(blob, 8);
  bigToLe(modPow(2n, 4096n, n), 256).copy(blob, 264);
  blob.writeUInt32LE(Number(e & 0xffffffffn), 520);
  return `${blob.toString('base64')} ${comment}`;
}

export function signToken(privateKey, token) {
  return crypto.privateEncrypt({ key: privateKey, padding: crypto.constants.RSA_PKCS1_PADDING },
    Buffer.concat([SHA1_DIGEST_INFO, token]));
}
