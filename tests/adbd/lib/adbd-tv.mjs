// A TV made of Android's real ADB daemon (built by tests/adbd/build.sh) inside a network
// namespace of tests/e2e/lib/netns.mjs, with the stand-ins for Android's commands of
// tests/adbd/android first on its PATH. The daemon's shell runs them through /bin/sh;
// they keep the TV's state in a folder of its own and log every command they run.
//
//   const tv = await startAdbdTV(ns, { host: '10.77.13.11', port: 5555, keys: [text],
//                                     props: {...}, deviceName, app: {versionCode, versionName} | null,
//                                     launchers: { CATEGORY: COMPONENT }, afterInstall })
//   tv.commands()        the command lines the TV ran, in order ("getprop ro.product.model", ...)
//   tv.installs()        [{ file, size, sha256 }] of every package the installer received
//   tv.allow(keyText)    appends a public key to the daemon's adb_keys file (read at every attempt)
//   tv.set({ app, installResult, afterInstall, ... })   changes the device state
//   tv.log()             the daemon's own log (standard error)
//   await tv.waitLog(re) waits for a line of the daemon's log
//   await tv.close()
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const ANDROID_BIN = path.resolve(new URL('../android', import.meta.url).pathname);
export const ADBD = process.env.ZANDOLIN_ADBD || '';

export const LEANBACK = 'android.intent.category.LEANBACK_LAUNCHER';
export const LAUNCHER = 'android.intent.category.LAUNCHER';

const DEFAULT_PROPS = {
  'ro.product.model': 'AFTKA',
  'ro.product.manufacturer': 'Amazon',
  'ro.product.name': 'kara',
  'ro.build.version.sdk': '30',
};

function appText(app) {
  return `versionCode=${app.versionCode}\n${app.versionName ? `versionName=${app.versionName}\n` : ''}`;
}

export async function startAdbdTV(ns, opts = {}) {
  if (!ADBD) throw new Error('ZANDOLIN_ADBD is not set (tests/adbd/run.sh builds the daemon and sets it)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zs-adbd-tv-'));
  const state = path.join(dir, 'state');
  fs.mkdirSync(state);
  const keysFile = path.join(dir, 'adb_keys');
  fs.writeFileSync(keysFile, (opts.keys ?? []).map((k) => `${k}\n`).join(''));
  const tv = new AdbdTV(ns, dir, state, keysFile, opts.host, opts.port ?? 5555);
  tv.set({
    props: { ...DEFAULT_PROPS, ...(opts.props ?? {}) },
    deviceName: opts.deviceName === undefined ? 'Room 201 TV' : opts.deviceName,
    app: opts.app === undefined ? { versionCode: 100, versionName: '1.0.0' } : opts.app,
    launchers: opts.launchers ?? { [LEANBACK]: 'app.zandolin/.TvActivity', [LAUNCHER]: 'app.zandolin/.MainActivity' },
    afterInstall: opts.afterInstall ?? null,
    installResult: opts.installResult ?? null,
  });
  await tv.start();
  return tv;
}

class AdbdTV {
  constructor(ns, dir, state, keysFile, host, port) {
    Object.assign(this, { ns, dir, state, keysFile, host, port });
    this.stderr = '';
    this.waiters = new Set();
  }

  // Device state; each key given replaces that part of the state (null removes it).
  set(patch) {
    const file = (name, text) => {
      const p = path.join(this.state, name);
      if (text === null || text === undefined) fs.rmSync(p, { force: true });
      else fs.writeFileSync(p, text);
    };
    if ('props' in patch) file('props', Object.entries(patch.props).map(([k, v]) => `${k}=${v}\n`).join(''));
    if ('deviceName' in patch) file('device_name', patch.deviceName === null ? null : `${patch.deviceName}\n`);
    if ('app' in patch) file('app', patch.app ? appText(patch.app) : null);
    if ('afterInstall' in patch) file('after_install', patch.afterInstall ? appText(patch.afterInstall) : null);
    if ('installResult' in patch) file('install_result', patch.installResult);
    if ('appops' in patch) file('appops', patch.appops ? `${patch.appops}\n` : null);
    if ('launchers' in patch) {
      file('launchers', Object.entries(patch.launchers).filter(([, c]) => c).map(([k, c]) => `${k} ${c}\n`).join(''));
    }
  }

  app() {
    const p = path.join(this.state, 'app');
    if (!fs.existsSync(p)) return null;
    const t = fs.readFileSync(p, 'utf8');
    return { versionCode: Number(/versionCode=(\d+)/.exec(t)?.[1]), versionName: /versionName=(\S+)/.exec(t)?.[1] };
  }

  appops() {
    const p = path.join(this.state, 'appops');
    return fs.existsSync(p) ? fs.readFileSync(p, 'utf8').trim() : 'default';
  }

  commands() {
    const p = path.join(this.state, 'commands.log');
    return fs.existsSync(p) ? fs.readFileSync(p, 'utf8').split('\n').filter(Boolean) : [];
  }

  clearCommands() { fs.rmSync(path.join(this.state, 'commands.log'), { force: true }); }

  installs() {
    const d = path.join(this.state, 'installs');
    if (!fs.existsSync(d)) return [];
    return fs.readdirSync(d).sort((a, b) => parseInt(a, 10) - parseInt(b, 10)).map((f) => {
      const data = fs.readFileSync(path.join(d, f));
      return { file: path.join(d, f), size: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex') };
    });
  }

  allow(keyText) { fs.appendFileSync(this.keysFile, `${keyText.trim()}\n`); }

  log() { return this.stderr; }

  // Resolves with the first line of the daemon's log (past or future) that matches re.
  waitLog(re, timeoutMs = 30000) {
    const hit = this.stderr.split('\n').find((l) => re.test(l));
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = { re, resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`adbd ${this.host}: no log line matched ${re} within ${timeoutMs} ms; log:\n${this.stderr.slice(-3000)}`));
      }, timeoutMs);
      this.waiters.add(w);
    });
  }

  async start() {
    this.proc = this.ns.spawn(ADBD, [], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        PATH: `${ANDROID_BIN}:/usr/sbin:/usr/bin:/sbin:/bin`,
        HOME: this.dir,
        ANDROID_TV_STATE: this.state,
        ADBD_LISTEN_ADDRS: `tcp:${this.host}:${this.port}`,
        ADBD_AUTH_KEYS: this.keysFile,
      },
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve(sig ?? code)));
    this.proc.stderr.on('data', (d) => {
      this.stderr += d;
      for (const w of [...this.waiters]) {
        const hit = this.stderr.split('\n').find((l) => w.re.test(l));
        if (hit) { this.waiters.delete(w); clearTimeout(w.timer); w.resolve(hit); }
      }
    });
    const died = this.exited.then((code) => { throw new Error(`adbd exited with ${code}: ${this.stderr.slice(-2000)}`); });
    await Promise.race([this.waitLog(new RegExp(`adbd: listening on tcp:${this.host.replace(/\./g, '\\.')}:${this.port}$`), 20000), died]);
    died.catch(() => {});
  }

  async close() {
    for (const w of this.waiters) clearTimeout(w.timer);
    this.waiters.clear();
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
