// Walking the floors: the TVs keep asking "Allow USB debugging?" while the technician goes from
// room to room, each TV that is allowed is set up without another click, and the list of the
// TVs still waiting for someone is at hand, on screen and on paper.
import { $, setText, setAttr } from "./dom.js";
import { t, esc, iso } from "./i18n.js";
import { str, num } from "./model.js";
import { ask, byRoom, ipKey } from "./fleet.js";
import { duration } from "./rows.js";

// The states a walk starts: TVs that need the app or a retry, and those nothing is known of yet
// (the search could not read them: they wait for someone to allow this computer).
const WALKABLE = ["update", "failed", "unknown"];
const STORE = "zandolin.walk";

// Who a TV is to the person walking: its room, else its name, else its address.
export const whoOf = (v) => (v.room ? t("room", { r: v.room }) : (v.src && str(v.src.name)) || v.ip);

// The TVs at the prompt, in the order of the rooms (numbers as numbers), those without a room
// after them by address.
export function waitingOrder(views) {
  return views.filter((v) => v.state === "prompt")
    .sort((a, b) => byRoom(a, b) || ipKey(a.ip) - ipKey(b.ip));
}

export class Walk {
  // start(ip, keep): starts one TV's activation; stop(ip): stops one TV's run; render(): draws
  // the page again.
  constructor(api, session, render, start, stop) {
    this.api = api;
    this.session = session;
    this.render = render;
    this.start = start;
    this.stop = stop;
    this.open = false;
    this.items = Object.create(null);  // address → its line in the waiting list
    // The kept reads whose setup this page has started (address → when that read ended), and
    // the TVs a walk stopped to ask them again, keeping at it; both outlive a reload of the tab.
    this.continued = new Map();
    this.restart = new Set();
    this.searchKeeps = false;
    try {
      const saved = JSON.parse(sessionStorage.getItem(STORE) || "null");
      if (saved && typeof saved === "object") {
        if (saved.continued && typeof saved.continued === "object") {
          for (const [ip, ended] of Object.entries(saved.continued)) this.continued.set(ip, num(ended));
        }
        for (const ip of Array.isArray(saved.restart) ? saved.restart : []) if (typeof ip === "string") this.restart.add(ip);
        this.searchKeeps = saved.searchKeeps === true;
      }
    } catch (e) { /* a tab without storage walks without memory */ }
  }

  save() {
    try {
      sessionStorage.setItem(STORE, JSON.stringify({ continued: Object.fromEntries(this.continued), restart: [...this.restart],
        searchKeeps: this.searchKeeps }));
    } catch (e) { /* as above */ }
  }

  // The TVs a walk starts: those that need setup or are not known yet, and those asking in a
  // run that gives up after its 90 s (the search's reads, typically; the service marks a run
  // that keeps asking "kept").
  walkable(views) {
    return views.filter((v) => (!v.busy && WALKABLE.includes(v.state) && !(v.l && v.l.adb === false)) ||
      (v.state === "prompt" && !(v.j && v.j.kept === true) && !this.restart.has(v.ip)));
  }

  // Whether the reads a search starts keep asking (the switch).
  keepReading() { return this.searchKeeps; }

  // "Walk the floors": every TV that needs setup or is not known yet starts, keeping asking.
  async begin() {
    const pick = () => this.walkable(this.session.views()).map((v) => v.ip);
    const n = pick().length;
    if (n === 0) return;
    if (!(await ask(t("askWalk", { n }), t("walkYes", { n })))) return;
    if (this.api.closed) return;
    for (const v of this.walkable(this.session.views())) {
      // A TV asking in a run of its own is stopped, and asked again once that run has ended.
      if (v.busy) { this.restart.add(v.ip); this.stop(v.ip); } else this.start(v.ip, true);
    }
    this.save();
    this.show(true);
  }

  // A poll's answer has been taken (before: the jobs as they were): says which TVs were just
  // allowed, asks again the TVs a walk stopped, and sets up a TV whose kept read found it
  // needs the app.
  follow(before) {
    const session = this.session;
    const allowed = [];
    for (const ip in session.jobs) {
      const was = before[ip];
      const j = session.jobs[ip];
      if (was && was.done === false && was.step === "prompt" && j.step !== "prompt" && j.step !== "error") allowed.push(ip);
    }
    if (allowed.length) {
      const views = Object.fromEntries(session.views().map((v) => [v.ip, v]));
      const words = allowed.filter((ip) => views[ip]).map((ip) => t("approved", { who: whoOf(views[ip]) }));
      // The last few only: the line sits in the overview, and one TV at a time is the walk's pace.
      if (words.length) setText($("walkmsg"), words.slice(-3).join(" · "));
    }
    let changed = false;
    for (const ip of [...this.restart]) {
      const j = session.jobs[ip];
      if (!j || j.done !== true) continue;
      this.restart.delete(ip);
      this.start(ip, true);
      changed = true;
    }
    // A kept read that was allowed and found the TV needs the app: its setup, once per read.
    for (const ip of session.ips) {
      const j = session.jobs[ip];
      if (!j || j.kept !== true || j.read !== true || j.done !== true || j.step !== "info") continue;
      const ended = num(j.ended);
      // What this read found, whatever the TV's last activation did.
      const tv = j.tv && typeof j.tv === "object" ? j.tv : null;
      const needs = !!tv && !session.tooOld(tv) &&
        (tv.installed !== true || session.olderThanLatest(tv.versionCode) || tv.overlay !== true);
      if (this.continued.get(ip) === ended || !needs) continue;
      this.continued.set(ip, ended);
      this.start(ip, true);
      changed = true;
    }
    if (changed) this.save();
  }

  show(on) {
    this.open = on;
    $("waiting").hidden = !on;
    if (on) this.render();
  }

  // The bulk button, and the list of the TVs waiting at the prompt while it is open.
  draw(views, now) {
    const n = this.walkable(views).length;
    const b = $("walk");
    b.hidden = n === 0;
    setText(b, t("walkN", { n }));
    const waiting = waitingOrder(views);
    setText($("h-wait"), t("waitTitle", { n: waiting.length }));
    $("waitNone").hidden = waiting.length > 0;
    $("waitPrint").disabled = waiting.length === 0;
    if (!this.open) return;
    const list = $("waitList");
    const keep = new Set(waiting.map((v) => v.ip));
    for (const ip in this.items) {
      if (!keep.has(ip)) { this.items[ip].li.remove(); delete this.items[ip]; }
    }
    let next = null;
    for (let i = waiting.length - 1; i >= 0; i--) {
      const it = this.itemFor(waiting[i].ip);
      if (it.li.parentNode !== list || it.li.nextSibling !== next) list.insertBefore(it.li, next);
      next = it.li;
    }
    for (const v of waiting) {
      const it = this.items[v.ip];
      const who = whoOf(v);
      const html = iso(who);
      if (it.html !== html) { it.who.innerHTML = html; it.html = html; }
      const name = v.src ? str(v.src.name) : "";
      setText(it.what, [name && name !== who ? name : "", who !== v.ip ? v.ip : ""].filter(Boolean).join(" · "));
      setText(it.waited, duration(this.session.waitedMs(v.ip, now)));
      setText(it.asked, v.j && num(v.j.asked) > 1 ? "×" + num(v.j.asked) : "");
      setAttr(it.stop, "aria-label", t("stop") + " " + who);
    }
  }

  itemFor(ip) {
    if (this.items[ip]) return this.items[ip];
    const li = document.createElement("li");
    li.dataset.ip = ip;
    li.innerHTML = '<span class="who"></span><span class="what muted"></span><span class="waited"></span>' +
      '<span class="asked muted"></span><button type="button" class="link stop"></button>';
    const it = { li, who: li.children[0], what: li.children[1], waited: li.children[2], asked: li.children[3], stop: li.children[4], html: "" };
    it.stop.textContent = t("stop");
    it.stop.addEventListener("click", () => this.stop(ip));
    this.items[ip] = it;
    return it;
  }

  // The list for paper: a title, and one line per waiting TV with a box to tick when allowed.
  drawPrint(el, views, now, site, day) {
    const cols = t("waitCols").split("|");
    const title = t("waitPrintTitle", { site, d: day });
    let html = "<h1>" + esc(title) + '</h1><table class="waitprint"><thead><tr>' + cols.map((c) => "<th>" + esc(c) + "</th>").join("") + "</tr></thead><tbody>";
    for (const v of waitingOrder(views)) {
      const name = v.src ? str(v.src.name) : "";
      html += '<tr data-state="prompt"><td>' + iso(v.room) + "</td><td>" + iso(name) + '</td><td class="ip">' + esc(v.ip) + "</td><td>" +
        esc(duration(this.session.waitedMs(v.ip, now))) + "</td><td>" + esc(num(v.j && v.j.asked)) + '</td><td class="tick">☐</td></tr>';
    }
    el.innerHTML = html + "</tbody></table>";
    return title;
  }

  wire() {
    $("walk").addEventListener("click", () => this.begin());
    $("waitClose").addEventListener("click", () => this.show(false));
    const sw = $("keepAsk");
    sw.checked = this.searchKeeps;
    sw.addEventListener("change", () => { this.searchKeeps = sw.checked; this.save(); });
  }
}
