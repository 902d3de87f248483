// Finding the TVs: the search of the network, an address typed by hand, and typed ranges
// (blocks such as 10.20.0.0/22, ranges such as 10.20.3.10-250, several at once), searched as a
// job of the service's that the page follows. The service judges what was typed; the page
// shows its refusal and lists only what the service found.
import { $ } from "./dom.js";
import { t, count } from "./i18n.js";
import { ApiError, refusedAddress } from "./api.js";

// What the service's refusal of typed ranges names: "bad range: <reason>: <entry>".
const RANGE_REFUSAL = /^bad range: ([a-z ]+): ([^]*)$/;
const REASONS = {
  "malformed": "r_malformed",
  "ends before it starts": "r_backwards",
  "not private": "r_private",
  "too many": "r_many",
};
// Text holding more than one address: a block, a range or a list, searched rather than probed.
export const isRanges = (text) => /[,;\s/\-\u2013]/.test(text.trim());
// How often a running search is asked how far it got.
const FOLLOW_MS = 500;

export class Finder {
  // render(): draws the page again; foldOnce(): folds the preparation steps away the first
  // time TVs are listed.
  // keepReading(ip): whether the read of a TV the search found keeps asking at its prompt.
  constructor(api, session, render, foldOnce, keepReading = () => false) {
    this.keepReading = keepReading;
    this.following = null;  // the timer that follows a running search
    this.followGen = 0;     // which following is the current one
    this.api = api;
    this.session = session;
    this.render = render;
    this.foldOnce = foldOnce;
  }

  // A TV the search or a probe reported: listed, and read once (information only) when it is
  // new, its ADB port is open and the service holds no job for it (a page opened anew lists
  // again the TVs the program has worked on; their records are kept, and a TV that has not
  // allowed this computer is not asked again).
  found(f, draw = true) {
    if (this.api.closed || !f || typeof f !== "object" || typeof f.ip !== "string" || !f.ip) return;
    const isNew = this.session.found(f);
    if (f.adb === true && isNew && !this.session.jobs[f.ip]) this.api.start(f.ip, true, this.keepReading(f.ip)).catch(() => {});
    if (draw) this.render();
  }

  async scan() {
    const b = $("scan");
    b.disabled = true;
    b.textContent = t("scanning");
    b.setAttribute("aria-busy", "true");
    try {
      const r = await this.api.scan();
      // The jobs as they stand now, so no TV the service knows is read again.
      const jobs = await this.api.jobs().catch(() => null);
      if (jobs) this.session.takeJobs(jobs);
      if (!this.api.closed) {
        this.session.scanned = true;
        const tvs = r && Array.isArray(r.tvs) ? r.tvs : [];
        for (const f of tvs) this.found(f);
        // Which networks that was: a TV on another one needs its range typed.
        if (r && Array.isArray(r.searched)) {
          const nets = r.searched.filter((n) => typeof n === "string");
          this.line(nets.length ? t("searchedNets", { nets: nets.join(", "), tvs: count(tvs.length) }) : t("searchedNone"));
        }
        // After the first search that lists TVs the preparation steps fold away, so the list
        // starts on the first screen of a small window.
        if (tvs.length) this.foldOnce();
        this.render();
      }
    } catch (e) {
      /* a failed scan changes nothing but the button */
    } finally {
      b.disabled = false;
      b.textContent = t("scan");
      b.removeAttribute("aria-busy");
    }
  }

  // Probes what was typed (blanks around it dropped). An address the service refuses is not
  // listed: the text comes back into the field with the message. A probe that failed in any
  // other way lists the address as a TV with its ADB port open, to be tried by a start.
  addTyped() {
    const field = $("ip");
    const msg = $("ipmsg");
    const typed = field.value;
    const ip = typed.trim();
    msg.textContent = "";
    field.removeAttribute("aria-invalid");
    if (isRanges(ip)) {
      this.searchRanges(ip);
      return;
    }
    field.value = "";
    this.api.probe(ip).then(
      (f) => this.found(f && typeof f === "object" && typeof f.ip === "string" ? f : { ip, adb: true }),
      (e) => {
        if (this.api.closed) return;
        if (!refusedAddress(e)) {
          this.found({ ip, adb: true });
          return;
        }
        if (field.value === "") field.value = typed;
        msg.textContent = t("badIp");
        field.setAttribute("aria-invalid", "true");
      });
  }

  // The search line: what was covered, or how far a running search is.
  line(text, { bar = null, stop = false } = {}) {
    $("searchLine").hidden = !text;
    $("searchText").textContent = text;
    const b = $("searchBar");
    b.hidden = bar === null;
    if (bar !== null) b.value = bar;
    $("searchStop").hidden = !stop;
  }

  // Starts a search of the typed ranges; a refusal names the entry, and the text stays in the
  // field to be mended.
  async searchRanges(text) {
    const field = $("ip");
    const msg = $("ipmsg");
    try {
      const r = await this.api.search(text);
      if (this.api.closed) return;
      if (field.value.trim() === text) field.value = "";
      this.follow();
    } catch (e) {
      if (this.api.closed) return;
      const m = e instanceof ApiError && e.status === 400 ? RANGE_REFUSAL.exec(e.text.trim()) : null;
      if (!m) return;
      msg.textContent = t(REASONS[m[1]] || "r_malformed", { e: m[2] });
      field.setAttribute("aria-invalid", "true");
    }
  }

  // Follows the search the service runs: its progress on the line, its TVs into the list as
  // they are found, until it is done. A later call takes over from an earlier one.
  follow() {
    const gen = ++this.followGen;
    clearTimeout(this.following);
    const tick = async () => {
      this.following = null;
      let st;
      try { st = await this.api.searchState(); } catch (e) { st = null; }
      if (this.api.closed || gen !== this.followGen) return;
      // A poll that failed ends the following (the line keeps what it said last).
      if (!st || typeof st.id !== "number") return;
      this.show(st);
      if (st.done === false) this.following = setTimeout(tick, FOLLOW_MS);
      else this.offerNets();
    };
    tick();
  }

  show(st) {
    if (!st || typeof st.id !== "number" || st.id === 0) return;
    const list = Array.isArray(st.found) ? st.found : [];
    for (const f of list) this.found(f, false);
    if (list.length) this.foldOnce();
    this.render();
    const vals = { r: String(st.ranges ?? ""), n: count(st.swept), total: count(st.total), tvs: count(list.length) };
    if (st.done === false) this.line(t("searchingRanges", vals), { bar: st.total > 0 ? st.swept / st.total : 0, stop: true });
    else if (st.swept < st.total) this.line(t("searchStopped", vals));
    else this.line(t("searchedRanges", vals));
  }

  stopSearch() {
    this.api.searchStop().then(() => this.follow(), () => {});
  }

  // This computer's networks, with their real prefixes, and the ranges searched at this site
  // before: each one click away.
  async offerNets() {
    let r;
    try { r = await this.api.networks(); } catch (e) { return; }
    if (this.api.closed || !r) return;
    const list = $("netList");
    list.textContent = "";
    const add = (ranges, label) => {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "chip";
      b.dataset.ranges = ranges;
      b.textContent = label;
      b.addEventListener("click", () => this.searchRanges(ranges));
      list.append(b, " ");
    };
    const shown = new Set();
    for (const n of Array.isArray(r.own) ? r.own : []) {
      if (!n || typeof n.cidr !== "string" || shown.has(n.cidr)) continue;
      shown.add(n.cidr);
      add(n.cidr, t("ownNet", { c: n.cidr, n: count(n.addresses) }));
    }
    for (const s of Array.isArray(r.searched) ? r.searched : []) {
      if (typeof s !== "string" || shown.has(s)) continue;
      shown.add(s);
      add(s, t("searchedBefore", { r: s }));
    }
    $("nets").hidden = list.children.length === 0;
  }

  wire() {
    $("searchStop").addEventListener("click", () => this.stopSearch());
    $("scan").addEventListener("click", () => this.scan());
    $("add").addEventListener("click", () => this.addTyped());
    $("ip").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); this.addTyped(); }
    });
  }
}
