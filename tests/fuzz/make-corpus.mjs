// Writes the fuzz targets' seed corpora from sessions with the simulated TVs and feed:
// the byte streams a TV sends during a handshake, the device read-out and an install;
// the shell outputs of the read-out; the info documents; version.json bodies; and the
// page's requests as an HTTP client puts them on the wire. Everything runs on loopback.
//
//   node tests/fuzz/make-corpus.mjs [corpus folder]   (default tests/fuzz/corpus)
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFeed, startTV } from '../sim/index.mjs';
import { makeKey, TestHost } from '../sim/lib/host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, 'corpus'));
const PACKAGE = 'app.zandolin';

// What the computer runs, in its order: the read-out, then the install.
const READOUT = [
  'getprop ro.product.model',
  'getprop ro.product.manufacturer',
  'settings get global device_name',
  'getprop ro.build.version.sdk',
  'getprop ro.serialno',
  `dumpsys package ${PACKAGE} | grep -E 'versionCode=|versionName='`,
];
const APPOPS = `appops get ${PACKAGE} SYSTEM_ALERT_WINDOW`;
// The package the client target streams: 10000 bytes, byte i is i*7 mod 256.
const APK = Buffer.from(Array.from({ length: 10000 }, (_, i) => (i * 7) & 0xff));

function save(target, name, bytes) {
  const dir = path.join(out, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), bytes);
}

// One session as the computer runs it, stream ids counted from 1 as it does. Returns the
// TV's bytes and each shell command's output.
async function session(tv, key, { install = true } = {}) {
  const host = await TestHost.connect(tv.host, tv.ports.adb);
  try {
    const cnxn = await host.handshake(key, { promptTimeoutMs: 10000 });
    const outputs = [];
    if (cnxn) {
      let id = 1;
      const commands = [...READOUT];
      for (let i = 0; i < commands.length; i += 1) {
        const r = await host.shell(id++, commands[i]);
        outputs.push(r.refused ? '' : r.output);
        if (i === 5 && /versionCode=\d/.test(outputs[5])) {
          const sdk = Number.parseInt(outputs[3].trim(), 10);
          if (sdk >= 29) commands.push(APPOPS);
        }
      }
      if (install) await host.install(id, APK, cnxn.arg1 || 4096, undefined, 10000);
    }
    return { bytes: Buffer.concat(host.raw), outputs };
  } finally {
    host.sock.destroy();
  }
}

function get(url, opts = {}) {
  const mod = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    mod.get(url, opts, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    }).on('error', reject);
  });
}

// The TVs: what their read-outs say and how their handshakes and installers go.
const TVS = [
  { name: 'known-key-sdk28', opts: { sdk: '28' }, twice: true },
  { name: 'prompt-sdk30-overlay', opts: { sdk: '30', appops: 'allow' } },
  { name: 'no-auth-no-app', opts: { auth: false, app: null, sdk: '25' } },
  { name: 'no-auth-old', opts: { auth: false, sdk: '19', deviceName: null } },
  { name: 'small-maxdata', opts: { auth: false, maxPayload: 4096, sdk: '31', appops: 'deny' } },
  { name: 'install-failure', opts: { auth: false, installer: { output: 'Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n' } } },
  { name: 'install-closes', opts: { auth: false, installer: { closeAfterChunks: 1, closeOutput: 'Error: stopped\n' }, maxPayload: 4096 } },
  { name: 'unicode-names', opts: { auth: false, model: 'Télé ÆØÅ 📺', manufacturer: 'Søny', deviceName: 'Zimmer 3 – Süd', sdk: '+29', app: { versionCode: 123456789012, versionName: 'v2.0-beta' } } },
  { name: 'banner-nuls', opts: { auth: false, bannerNuls: 3, features: ['cmd', 'shell_v2'] } },
  { name: 'interleaved', opts: { auth: false, interleave: true } },
];

async function tvSessions(key) {
  let n = 2;
  for (const t of TVS) {
    const tv = await startTV({ host: '127.0.0.1', adbPort: 0, infoPort: 0, name: t.name, ...t.opts });
    try {
      const runs = [await session(tv, key)];
      if (t.twice) runs.push(await session(tv, key)); // the key is known now: signature accepted
      runs.forEach((r, i) => {
        const tag = runs.length > 1 ? `${t.name}-${i + 1}` : t.name;
        save('fuzz_adb_client', tag, r.bytes);
        save('fuzz_adb_message', tag, r.bytes);
        if (r.outputs.length) save('fuzz_device_readout', tag, Buffer.from(r.outputs.join('\0')));
      });
      // The info document as the endpoint serves it, plus the variants a TV may send.
      for (const variant of [null, 'invalid', 'trailing', 'nomarker']) {
        await tv.set({ info: { variant } });
        const body = await get(`http://127.0.0.1:${tv.ports.info}/zandolin`);
        if (variant === null || n % 3 === 0) save('fuzz_info_doc', `${t.name}${variant ? `-${variant}` : ''}`, body);
        n += 1;
      }
    } finally {
      await tv.close();
    }
  }
}

async function feedBodies() {
  const caDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-fuzz-ca-'));
  const feed = await startFeed({ caDir });
  try {
    const ca = fs.readFileSync(feed.ca.cert);
    const cases = [
      ['default', {}],
      ['big-code', { versionCode: 9007199254740993, versionName: '9.9.9-rc1' }],
      ['odd-url', { url: 'https://example.invalid/a?src=app&x=src=app' }],
      ['no-query', { urlQuery: '' }],
    ];
    for (const [name, patch] of cases) {
      feed.set(patch);
      save('fuzz_feed_version', name, await get(feed.versionURL, { ca }));
    }
    // Hand-made variants of the feed's document: other key cases, types and nesting.
    const doc = feed.versionDocument();
    const variants = {
      'key-case': JSON.stringify({ VERSIONCODE: doc.versionCode, VersionName: doc.versionName, URL: doc.url, Sha256: doc.sha256 }),
      'code-string': JSON.stringify({ ...doc, versionCode: '300' }),
      'missing-sha': JSON.stringify({ versionCode: 1, url: doc.url }),
      nested: `{"extra":${'['.repeat(70)}${']'.repeat(70)},"url":"u","sha256":"s"}`,
      'escapes': JSON.stringify({ ...doc, versionName: 'é\u0000\ud83d\ude00' }),
    };
    for (const [name, body] of Object.entries(variants)) save('fuzz_feed_version', name, Buffer.from(body));
  } finally {
    await feed.close();
    fs.rmSync(caDir, { recursive: true, force: true });
  }
}

// The page's requests, captured as Node's HTTP client writes them.
async function pageRequests() {
  const captured = [];
  const server = net.createServer((sock) => {
    const chunks = [];
    sock.on('data', (c) => {
      chunks.push(c);
      const all = Buffer.concat(chunks);
      const end = all.indexOf('\r\n\r\n');
      if (end < 0) return;
      const len = Number(/content-length: (\d+)/i.exec(all.subarray(0, end).toString())?.[1] ?? 0);
      if (all.length >= end + 4 + len) {
        captured.push(all);
        sock.end('HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const send = (method, p, headers, body) => new Promise((resolve, reject) => {
    // As the page's fetch sends them: a body always with its length.
    const length = body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: { Host: '127.0.0.1:47615', ...length, ...headers } }, (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
  const api = { 'X-Setup': '1', Origin: 'http://127.0.0.1:47615', 'Content-Type': 'application/json' };
  const reqs = [
    ['page', 'GET', '/', { Host: 'localhost:47615' }],
    ['index', 'GET', '/index.html?x=1', {}],
    ['hello', 'POST', '/api/hello', api, ''],
    ['scan', 'POST', '/api/scan', { 'X-Setup': '1' }, ''],
    ['probe', 'POST', '/api/probe', api, JSON.stringify({ ip: '192.168.1.20', info: true })],
    ['start', 'POST', '/api/start', api, JSON.stringify({ ip: '192.168.1.20' })],
    ['jobs-foreign-origin', 'POST', '/api/jobs', { ...api, Origin: 'http://evil.example' }, ''],
    ['latest-get', 'GET', '/api/latest', api],
    ['quit-foreign-host', 'POST', '/api/quit', { ...api, Host: 'evil.example:47615' }, ''],
    ['head-page', 'HEAD', '/%61pi/hello', {}],
    ['stop', 'POST', '/api/stop', api, JSON.stringify({ ip: '192.168.1.20' })],
    ['start-keep-asking', 'POST', '/api/start', api, JSON.stringify({ ip: '192.168.1.20', keepAsking: true })],
  ];
  for (const [name, method, p, headers, body] of reqs) {
    await send(method, p, headers, body);
    save('fuzz_http_request', name, captured.at(-1));
  }
  // Two requests on one connection, and an absolute target.
  const two = Buffer.concat([captured[2], captured[5]]);
  save('fuzz_http_request', 'pipelined', two);
  save('fuzz_http_request', 'absolute-target',
    Buffer.from('POST http://127.0.0.1:47615/api/jobs HTTP/1.1\r\nHost: x\r\nX-Setup: 1\r\nContent-Length: 0\r\n\r\n'));
  save('fuzz_http_request', 'chunked-body',
    Buffer.from('POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nX-Setup: 1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{"ip":\r\n7\r\n"1.2.3"\r\n1\r\n}\r\n0\r\n\r\n'));
  server.close();
}

fs.rmSync(out, { recursive: true, force: true });
const key = makeKey();
await tvSessions(key);
// Inputs that once crashed a target stay among its seeds. A model of 292 continuation
// bytes, longer than the field's cap, was cut to nothing.
save('fuzz_device_readout', 'continuation-bytes', Buffer.from(Array.from({ length: 292 }, (_, i) => 0x80 + (i % 64))));
await feedBodies();
await pageRequests();
let files = 0;
let bytes = 0;
for (const d of fs.readdirSync(out)) {
  for (const f of fs.readdirSync(path.join(out, d))) {
    files += 1;
    bytes += fs.statSync(path.join(out, d, f)).size;
  }
}
console.log(`${files} seeds, ${bytes} bytes in ${out}`);
