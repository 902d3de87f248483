// What the page knows about the listed TVs, and the rules from a TV's job to the state it is
// shown in. Nothing here touches the page's elements.

import { t } from "./i18n.js";

export const str = (v) => (v === null || v === undefined ? "" : String(v));
export const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
// A version number the TV really gave: a JSON number, or digits in a text. Anything else
// is unknown, and an unknown version is never called outdated.
const knownNum = (v) => (typeof v === "number" || (typeof v === "string" && /^\s*\d+\s*$/.test(v))) && Number.isFinite(Number(v));
export const versionOf = (src) => (src ? str(str(src.versionName) !== "" ? src.versionName : src.versionCode || "") : "");

// Every step a job goes through (the service publishes the same list in "/api/hello"), and
// what a row shows while the job is at it: its text ("s_<step>"), that text with a progress
// bar, the box that asks the person at the TV, or the end of an activation, of a failed one
// or of a read. A step the page does not know is shown by its text key all the same.
export const STEPS = Object.freeze({
  __proto__: null,
  connect: "text",
  prompt: "prompt",
  download: "bar",
  install: "bar",
  permission: "text",
  open: "text",
  done: "done",
  error: "error",
  info: "none",
});
// The codes of a failed job with a text of their own ("e_<code>"); any other failure shows
// "e_other" with the job's error text.
export const CODES = ["REFUSED", "UNAUTHORIZED", "NO_INTERNET", "INSTALL_FAILED", "ANDROID_TOO_OLD", "STOPPED"];

// Every listed TV is in exactly one of these states (or none yet, while nothing is known);
// "all" is the count of every listed TV.
// "unchecked": the app is there but the feed could not say whether it is the newest;
// "asleep": nothing on the TV answered (asleep or off), apart from "adboff", where the app's
// read-out answers and only ADB is closed.
export const STATES = ["all", "ready", "update", "prompt", "working", "failed", "adboff", "old", "unchecked", "asleep"];

// Installer words and what the technician can do about them.
export const FIXES = [
  [/INSUFFICIENT_STORAGE/, "fix_storage"],
  [/VERSION_DOWNGRADE/, "fix_downgrade"],
  [/UPDATE_INCOMPATIBLE|INCONSISTENT_CERTIFICATES|SHARED_USER_INCOMPATIBLE|DUPLICATE_PERMISSION/, "fix_signature"],
  [/OLDER_SDK/, "fix_oldsdk"],
  [/NOT_APK|INVALID_APK|NO_CERTIFICATES|BAD_MANIFEST|UNEXPECTED_EXCEPTION|CORRUPT/, "fix_badApk"],
  [/USER_RESTRICTED|VERIFICATION_FAILURE|ABORTED/, "fix_blocked"],
  [/NO_MATCHING_ABIS|CPU_ABI_INCOMPATIBLE/, "fix_abi"],
];

const asObject = (v) => (v !== null && v !== undefined && typeof v === "object" ? v : null);

// The kept package an activation was held against while the feed was down (the job's
// "offline"): its version and when it was fetched; null for any other job.
export function offlineOf(j) {
  const o = j ? asObject(j.offline) : null;
  return o ? { v: versionOf(o), fetched: num(o.fetched) } : null;
}

// What a finished read shows: the last activation's outcome (the service keeps it in the read's
// "last"), with what the read found of the TV. Any other job is shown as it is.
export function outcomeOf(j) {
  if (!j || j.read !== true || j.done !== true || j.step !== "info") return j;
  const last = asObject(j.last);
  if (!last) return j;
  return { ...last, tv: j.tv !== undefined ? j.tv : last.tv, read: true, ip: j.ip };
}

// One per page: the listed TVs, what the search and the probes said about them, the
// service's jobs, the release the feed offers, and what only the page sees.
export class Session {
  constructor() {
    this.ips = [];                             // listed addresses, in the order found
    this.lan = Object.create(null);            // address → { adb, info } from the search or a probe
    this.jobs = Object.create(null);           // address → the service's job
    this.latest = null;                        // the feed's release, once known
    this.minSdk = 0;                           // the lowest Android level the app runs on, once the service said
    this.scanned = false;                      // a search has answered
    this.feedDown = false;                     // the feed could not be asked for its release
    this.siteLog = null;                       // what "/api/sites" said, once it answered
    this.site = null;                          // { id, name } of the site being worked at, once chosen
    this.computer = "";                        // this computer's name, for the report
    this.logged = Object.create(null);         // address → the site log's record of the TV
    this.unconfirmed = new Set();              // addresses listed from the log, not yet seen today
    this.stored = null;                        // the package kept on this computer, when the feed is down
    this.promptSince = Object.create(null);    // address → when the page first saw it asking
    this.endedAt = Object.create(null);        // address → when the page first saw its job ended
    this.before = Object.create(null);         // address → app version before the last activation
    this.run = new Set();                      // the activations that the progress bar counts
    this.polledAt = 0;                         // when the jobs shown were answered
  }

  // A search's or a probe's answer for one address; true when the address is new to the list.
  found(f) {
    const ip = f.ip;
    this.unconfirmed.delete(ip);
    this.lan[ip] = { adb: f.adb === true, info: f.info === undefined ? null : f.info };
    if (this.ips.includes(ip)) return false;
    this.ips.push(ip);
    return true;
  }

  // A poll's answer: the jobs the service holds now.
  takeJobs(list, now = Date.now()) {
    this.polledAt = now;
    const next = Object.create(null);
    if (Array.isArray(list)) {
      for (const j of list) if (j && typeof j === "object" && typeof j.ip === "string") next[j.ip] = j;
    }
    this.jobs = next;
    for (const ip in next) this.unconfirmed.delete(ip);
    this.foldMoved();
  }

  // A TV the log knew at one address, read now at another (the hotel's DHCP moved it): one row,
  // at the new address, with the log's record of it. The log keeps only serial numbers that
  // tell TVs apart, so an equal one is the same TV.
  foldMoved() {
    if (this.unconfirmed.size === 0) return;
    const oldAt = new Map();
    for (const ip of this.unconfirmed) {
      const serial = this.logged[ip] ? str(this.logged[ip].serial) : "";
      if (serial !== "") oldAt.set(serial, ip);
    }
    for (const ip in this.jobs) {
      const tv = asObject(this.jobs[ip].tv);
      const old = tv ? oldAt.get(str(tv.serial)) : undefined;
      if (old === undefined || old === ip) continue;
      if (!this.logged[ip]) this.logged[ip] = { ...this.logged[old], ip };
      this.ips = this.ips.filter((a) => a !== old);
      this.unconfirmed.delete(old);
      delete this.logged[old];
      delete this.lan[old];
    }
  }

  // The TVs of a site as the log knows them: listed (after those listed already), each with
  // what was last read of it, and marked as not seen yet until a search or a read confirms it.
  fromLog(site) {
    this.site = { id: site.id, name: str(site.name) };
    for (const tv of Array.isArray(site.tvs) ? site.tvs : []) {
      if (!tv || typeof tv.ip !== "string" || !tv.ip) continue;
      this.logged[tv.ip] = tv;
      if (this.ips.includes(tv.ip)) continue;
      this.ips.push(tv.ip);
      this.unconfirmed.add(tv.ip);
      const hotel = str(tv.hotel) !== "" || str(tv.room) !== "";
      this.lan[tv.ip] = { adb: null, info: hotel ? { mode: "hotel", hotel: str(tv.hotel), room: str(tv.room) } : null };
    }
  }

  // What the log says of a TV the program holds no job for, in the form of a job: the last
  // activation's end, or a read of what it last held.
  loggedJob(ip) {
    const r = this.logged[ip];
    if (!r) return undefined;
    const installed = str(r.versionName) !== "" || num(r.versionCode) > 0;
    const tv = { ip, model: str(r.model), maker: str(r.maker), name: str(r.name), sdk: num(r.sdk), installed,
      versionCode: num(r.versionCode), versionName: str(r.versionName), overlay: r.overlay === true };
    const last = asObject(r.last);
    if (!last || (last.outcome !== "done" && last.outcome !== "failed" && last.outcome !== "interrupted")) {
      return { ip, step: "info", progress: 0, tv, done: true, logged: true };
    }
    const base = { ip, progress: 0, tv, done: true, started: last.started, ended: last.ended, before: str(last.before), logged: true };
    if (last.outcome === "done") return { ...base, step: "done", updated: str(last.package) !== "" };
    const detail = last.outcome === "interrupted" ? t("r_interrupted") : str(last.message);
    const code = last.outcome === "interrupted" ? "" : str(last.code);
    return { ...base, step: "error", error: code && detail ? code + ": " + detail : code || detail, code, detail };
  }

  // The placeholder a start shows until the service's job arrives; a new round of work once
  // the last one has ended starts the progress bar again from zero.
  starting(ip) {
    if ([...this.run].every((a) => !this.jobs[a] || this.jobs[a].done !== false)) this.run = new Set();
    this.run.add(ip);
    const prev = this.jobs[ip];
    this.jobs[ip] = { ip, step: "connect", done: false, tv: prev ? prev.tv : undefined };
  }

  // Notes what only the page sees: when a TV started asking, when a job ended, and the app
  // version a TV had before it was activated.
  track(now) {
    for (const ip in this.jobs) {
      const j = this.jobs[ip];
      if (j.done === false && j.step === "prompt") { if (!(ip in this.promptSince)) this.promptSince[ip] = now; } else delete this.promptSince[ip];
      if (j.done === true) { if (!(ip in this.endedAt)) this.endedAt[ip] = new Date(now); } else delete this.endedAt[ip];
      if (j.tv && typeof j.tv === "object" && j.step !== "done" && j.read !== true) this.before[ip] = j.tv.installed === true ? versionOf(j.tv) : "";
    }
  }

  // Addresses the service holds jobs for that are not listed (after a reload).
  unlisted() {
    const listed = new Set(this.ips);
    return Object.keys(this.jobs).filter((ip) => !listed.has(ip));
  }

  // The prompt's clocks, from the service's figures at its reply moved on to now: what is left
  // of the wait (null when the service gives none), and how long the TV has waited since its
  // first dialog (as the page saw it, when the service gives none).
  promptLeftMs(ip, now) {
    const j = this.jobs[ip];
    if (!j || typeof j.promptLeftMs !== "number") return null;
    return Math.max(0, j.promptLeftMs - Math.max(0, now - this.polledAt));
  }
  waitedMs(ip, now) {
    const j = this.jobs[ip];
    if (j && typeof j.waitedMs === "number") return j.waitedMs + Math.max(0, now - this.polledAt);
    return ip in this.promptSince ? Math.max(0, now - this.promptSince[ip]) : 0;
  }

  busyCount() { return Object.values(this.jobs).filter((j) => j && j.done === false).length; }

  // What a TV's app is held against: the feed's release, or, while the feed cannot be
  // asked, the package kept on this computer (activations then install that one).
  reference() { return this.latest || (this.feedDown ? this.stored : null); }
  olderThanLatest(v) { const r = this.reference(); return !!r && knownNum(v) && Number(v) < num(r.versionCode); }
  tooOld(src) { return !!src && this.minSdk > 0 && num(src.sdk) >= 1 && num(src.sdk) < this.minSdk; }

  views() { return this.ips.map((ip, index) => this.viewOf(ip, index)); }

  // What a TV's row shows of its runs: its job, a finished read with the last activation's
  // outcome (the service's; after a restart of the program, which then knows none, the site
  // log's), or the log's record of a TV the program holds no job for.
  outcome(ip) {
    const own = this.jobs[ip];
    const j = outcomeOf(own);
    if (!j) return this.loggedJob(ip);
    if (j !== own || own.read !== true || own.done !== true || own.step !== "info") return j;
    const logged = this.loggedJob(ip);
    if (!logged || logged.step === "info") return j;
    return { ...logged, tv: own.tv !== undefined ? own.tv : logged.tv, read: true, ip };
  }

  // Everything the page knows about one listed TV, once per render.
  viewOf(ip, index) {
    const j = this.outcome(ip);
    const tv = j ? asObject(j.tv) : null;
    const busy = !!j && j.done === false;
    const l = this.lan[ip];
    const info = l ? asObject(l.info) : null;
    const noAdb = !!l && l.adb === false && !tv;
    const asleep = noAdb && !info;
    const src = tv || info;
    const room = info && info.mode === "hotel" ? str(info.room) : "";
    const failed = !!j && j.step === "error";
    const code = failed ? str(j.code) : "";
    const detail = failed ? str(j.detail) : "";
    let state;
    if (busy) state = j.step === "prompt" ? "prompt" : "working";
    else if (asleep) state = "asleep";
    else if (noAdb) state = "adboff";
    else if (code === "ANDROID_TOO_OLD" || this.tooOld(tv) || (!tv && this.tooOld(info))) state = "old";
    else if (failed) state = "failed";
    else if (j && j.step === "done") state = "ready";
    else if (!src) state = "unknown";
    else {
      const installed = tv ? tv.installed === true : true;
      const outdated = installed && this.olderThanLatest(src.versionCode);
      const overlay = tv ? tv.overlay === true : info.openOnBoot === true && info.overlay === true;
      state = installed && !outdated && overlay ? (!this.reference() && this.feedDown ? "unchecked" : "ready") : "update";
    }
    return { ip, index, j, tv, busy, l, info, noAdb, src, room, failed, code, detail, state, asleep };
  }
}
