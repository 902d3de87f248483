// The whole hotel at once: the overview's counts by state (each a filter), the progress of
// this round of work, the text filter and the sorts, and the bulk actions with their question.
import { $, setText, setAttr } from "./dom.js";
import { t, esc } from "./i18n.js";
import { STATES, str } from "./model.js";

// Order of the "needs attention first" sort.
const ATTENTION = { failed: 0, prompt: 1, adboff: 2, asleep: 2, update: 3, working: 4, unchecked: 5, unknown: 5, old: 6, ready: 7 };
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
export const ipKey = (ip) => ip.split(".").reduce((a, p) => a * 256 + (Number(p) || 0), 0);
// Views in the order of their rooms (numbers as numbers), those without a room last.
export const byRoom = (a, b) => (a.room === "") - (b.room === "") || collator.compare(a.room, b.room);

// Asks once; resolves true when the person confirms.
export function ask(text, yes) {
  const d = $("ask");
  if (d.open) return Promise.resolve(false);
  $("askText").textContent = text;
  $("askYes").textContent = yes;
  return new Promise((resolve) => {
    const done = (ok) => {
      $("askYes").onclick = null;
      $("askNo").onclick = null;
      d.onclose = null;
      if (d.open) d.close();
      resolve(ok);
    };
    $("askYes").onclick = () => done(true);
    $("askNo").onclick = () => done(false);
    d.onclose = () => done(false);
    d.showModal();
    $("askNo").focus();
  });
}

export class Fleet {
  // session: the model; render(): draws the page again; start(ip): starts one TV.
  constructor(session, render, start) {
    this.session = session;
    this.render = render;
    this.start = start;
    this.stateFilter = "all";
    this.query = "";
    this.sortBy = "found";
    this.order = [];  // the views of the last render, in list order
    this.onCount = () => {};  // a count of the overview was pressed (its state)
  }

  matches(v) {
    if (this.stateFilter !== "all" && v.state !== this.stateFilter) return false;
    if (!this.query) return true;
    const s = v.src;
    const hay = [v.ip, v.room, v.room ? t("room", { r: v.room }) : "", v.info ? str(v.info.hotel) : "",
      s ? str(s.name) : "", s ? str(s.maker) : "", s ? str(s.model) : ""].join("\n").toLowerCase();
    return hay.includes(this.query);
  }

  // The views in list order, each marked whether the filter shows it.
  arrange(views) {
    const byFound = (a, b) => a.index - b.index;
    const list = views.slice();
    if (this.sortBy === "room") {
      list.sort((a, b) => byRoom(a, b) || byFound(a, b));
    } else if (this.sortBy === "state") {
      list.sort((a, b) => ATTENTION[a.state] - ATTENTION[b.state] || byFound(a, b));
    } else if (this.sortBy === "ip") {
      list.sort((a, b) => ipKey(a.ip) - ipKey(b.ip) || byFound(a, b));
    }
    for (const v of list) v.shown = this.matches(v);
    this.order = list;
    return list;
  }

  // Nothing listed: no overview, tools or bulk actions.
  hide() {
    for (const id of ["all", "fleet", "tools", "setup", "retry", "nomatch"]) $(id).hidden = true;
    this.order = [];
  }

  // The overview, the bulk buttons and the note when the filter leaves nothing.
  draw(views, visible) {
    const session = this.session;
    $("fleet").hidden = false;
    $("tools").hidden = false;
    const counts = Object.fromEntries(STATES.map((s) => [s, 0]));
    counts.all = views.length;
    for (const v of views) if (v.state in counts) counts[v.state]++;
    const box = $("counts");
    if (!box.children.length) {
      box.setAttribute("aria-label", t("byState"));
      for (const s of STATES) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "count k-" + s;
        b.dataset.state = s;
        b.innerHTML = "<span>" + esc(t("c_" + s)) + '</span><span class="n"></span>';
        b.addEventListener("click", () => { this.stateFilter = this.stateFilter === s ? "all" : s; this.onCount(s); this.render(); });
        box.appendChild(b);
      }
    }
    for (const b of box.children) {
      const s = b.dataset.state;
      setText(b.lastChild, String(counts[s]));
      setAttr(b, "aria-pressed", String(this.stateFilter === s));
      b.classList.toggle("zero", counts[s] === 0);
    }
    // The bar counts the activations started from this page since it was last idle.
    const run = session.run;
    const ended = [...run].filter((ip) => session.jobs[ip] && session.jobs[ip].done === true).length;
    $("runline").classList.toggle("on", ended < run.size);
    $("runbar").value = run.size ? ended / run.size : 0;
    setText($("summary"), run.size ? t("progress", { x: ended, n: run.size }) : "");

    const setup = $("setup");
    const need = counts.update + counts.failed;
    setup.hidden = need === 0;
    setText(setup, t("setupN", { n: need }));
    const retry = $("retry");
    retry.hidden = counts.failed === 0;
    setText(retry, t("retryN", { n: counts.failed }));

    $("nomatch").hidden = visible > 0;
    // The report may leave out what the filter hides only while something is filtered.
    const filtered = this.stateFilter !== "all" || this.query !== "";
    if ($("only").hidden === filtered) $("only").hidden = !filtered;
    const all = $("all");
    all.hidden = views.length < 2;
    all.disabled = views.every((v) => v.busy || (v.l && v.l.adb === false));
  }

  // The offer to list again the TVs the service holds jobs for (after a reload), when the site
  // log cannot offer the site instead.
  drawOffer() {
    const n = this.session.siteLog ? 0 : this.session.unlisted().length;
    $("restore").hidden = n === 0;
    if (n) setText($("restoreBtn"), t("restore", { n }));
  }

  // Lists those TVs again, in address order; answers whether any came back.
  restore() {
    const session = this.session;
    const back = session.unlisted().sort((a, b) => ipKey(a) - ipKey(b));
    for (const ip of back) {
      session.ips.push(ip);
      if (session.jobs[ip].done === false) session.run.add(ip);
    }
    return back.length > 0;
  }

  // Starts every TV that is not busy and whose ADB port is not known to be closed.
  activateAll() {
    const session = this.session;
    for (const ip of session.ips) {
      const j = session.jobs[ip];
      const l = session.lan[ip];
      if ((!j || j.done === true) && !(l && l.adb === false)) this.start(ip);
    }
  }

  // Starts the TVs that are in one of the given states when the person confirms; the states
  // are read again after the question, so a TV that got busy meanwhile is left alone.
  async startWhere(states) {
    const pick = () => this.session.views().filter((v) => states.includes(v.state)).map((v) => v.ip);
    const n = pick().length;
    if (n === 0) return;
    if (n > 1 && !(await ask(t("askStart", { n }), t("startN", { n })))) return;
    for (const ip of pick()) this.start(ip);
  }

  // The filter field, the sort and the two bulk buttons.
  wire() {
    $("q").addEventListener("input", () => { this.query = $("q").value.trim().toLowerCase(); this.render(); });
    $("sort").addEventListener("change", () => { this.sortBy = $("sort").value; this.render(); });
    $("all").addEventListener("click", () => this.activateAll());
    $("setup").addEventListener("click", () => this.startWhere(["update", "failed"]));
    $("retry").addEventListener("click", () => this.startWhere(["failed"]));
  }
}
