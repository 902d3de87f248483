// One row per listed TV: its room, name, where it stands, pills, button, status line and
// hint, drawn from its view (model.js). Each text a TV gave sits in an element of its own.
import { $, setHTML, setText, setAttr, shownHTML, noteHTML, forgetHTML } from "./dom.js";
import { t, tIso, esc, iso, shortDate } from "./i18n.js";
import { STEPS, CODES, FIXES, str, num, offlineOf } from "./model.js";

// From this many listed TVs on, the long texts that every finished row would repeat are
// shortened; the overview's counts say the rest.
export const LONG_LIST = 40;

const pillHTML = (kind, html) => '<span class="pill ' + kind + '">' + html + "</span>";
const pill = (kind, text) => pillHTML(kind, esc(text));

// The status line of a job: a text per step (with a bar while it downloads or installs),
// the prompt box, or the end.
export function statusLine(j) {
  if (!j) return "";
  const progress = Math.min(1, Math.max(0, num(j.progress)));
  const p = Math.round(num(j.progress) * 100);
  switch (STEPS[j.step]) {
    case "error": {
      const code = str(j.code);
      if (CODES.includes(code)) return pill("bad", "✕") + " " + tIso("e_" + code, { m: str(j.detail) });
      return pill("bad", "✕") + " " + tIso("e_other", { m: str(j.error) });
    }
    case "prompt":
      return '<div class="prompt">' + esc(t("s_prompt")) + "</div>";
    case "done": {
      const html = j.updated === true
        ? tIso("s_doneUpd", { v: str(j.tv && j.tv.versionName) })
        : esc(t("s_done"));
      return pill("ok", "✓") + " " + html;
    }
    case "none":
      return "";
    default: {
      const text = t("s_" + str(j.step), { p });
      let html = "<span>" + esc(text) + "</span>";
      if (STEPS[j.step] === "bar") {
        html += '<progress max="1" value="' + esc(progress) + '" aria-label="' + esc(text) + '"></progress>';
      }
      return html;
    }
  }
}

// Where the TV stands, as [text, markup] pairs; the markup isolates the TV's own texts.
function locationOf(info) {
  if (info === null) return [];
  if (info.mode === "hotel") {
    const parts = [];
    if (str(info.hotel) !== "") parts.push([str(info.hotel), iso(info.hotel)]);
    if (str(info.room) !== "") parts.push([t("room", { r: info.room }), tIso("room", { r: info.room })]);
    return parts;
  }
  if (info.mode === "player") return [[t("account", { a: info.account }), tIso("account", { a: info.account })]];
  return [[t("notSignedIn"), esc(t("notSignedIn"))]];
}

function pillsOf(v, session) {
  const { tv, info, noAdb } = v;
  const out = [];
  if (tv) {
    const installed = tv.installed === true;
    if (installed) out.push(pillHTML("ok", tIso("installed", { v: str(tv.versionName) !== "" ? tv.versionName : tv.versionCode })));
    else out.push(pill("free", t("notInstalled")));
    const ref = session.reference();
    if (installed && ref && num(tv.versionCode) < num(ref.versionCode)) out.push(pill("warn", t("outdated")));
    if (installed) out.push(tv.overlay === true ? pill("ok", t("overlayOn")) : pill("warn", t("overlayOff")));
  } else if (info) {
    out.push(pillHTML("ok", tIso("installed", { v: info.versionName })));
    if (session.olderThanLatest(info.versionCode)) out.push(pill("warn", t("outdated")));
    out.push(info.openOnBoot === true && info.overlay === true ? pill("ok", t("overlayOn")) : pill("warn", t("overlayOff")));
    if (noAdb) out.push(pill("bad", t("adbOff")));
  }
  return out.join("");
}

// The extra line under a row: how long the TV has been asking, why it cannot be set up, or
// what to do about an installer's refusal.
// A time of an earlier day as the person reads it: "15 Dec, 17:40".
export const shortTime = (ms) => new Intl.DateTimeFormat(document.documentElement.lang || "en",
  { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(new Date(ms));

// A wait as the person reads it: "4:07", or "1:02:09" from an hour on.
export function duration(ms) {
  const s = Math.max(0, Math.floor(num(ms) / 1000));
  const pad = (n) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (h ? h + ":" + pad(m) : String(m)) + ":" + pad(s % 60);
}

// long: many TVs are listed, and the help that every waiting row would repeat is left to the
// list of waiting TVs.
export function hintOf(v, now, session, long = false) {
  if (v.state === "prompt") {
    const left = session.promptLeftMs(v.ip, now);
    if (left === null) return t("h_prompt", { s: Math.max(0, Math.floor((now - session.promptSince[v.ip]) / 1000)) });
    const clock = t("h_promptLeft", { t: duration(left), n: Math.max(1, num(v.j && v.j.asked)) });
    return long ? clock : clock + " " + t("waitHelp");
  }
  if (v.state === "old" && v.code !== "ANDROID_TOO_OLD") return t("h_old", { v: num(v.src && v.src.sdk) });
  if (v.state === "unchecked") return t("h_unchecked");
  if (v.code === "INSTALL_FAILED") {
    for (const [re, key] of FIXES) if (re.test(v.detail)) return t(key);
  }
  // Held against the package kept on this computer, the feed being down.
  const off = offlineOf(v.j);
  if (off) return t("offlineFrom", { v: off.v, d: shortDate(off.fetched) });
  const seen = session.unconfirmed.has(v.ip) && session.logged[v.ip] ? num(session.logged[v.ip].lastSeen) : 0;
  if (seen > 0) return t("lastSeen", { d: shortTime(seen) });
  return "";
}

// A running download or installation only moves its figure: the text and the bar that are
// shown already are updated in place instead of parsing the row's markup again every second.
function moveBar(el, j, html) {
  if (!j || STEPS[j.step] !== "bar" || shownHTML(el) === html) return false;
  const span = el.firstElementChild;
  const bar = el.lastElementChild;
  if (!span || !bar || bar.tagName !== "PROGRESS" || el.children.length !== 2 || el.dataset.step !== j.step) {
    el.dataset.step = j.step;
    return false;
  }
  const text = t("s_" + j.step, { p: Math.round(num(j.progress) * 100) });
  if (span.textContent !== text) span.textContent = text;
  const value = String(Math.min(1, Math.max(0, num(j.progress))));
  if (bar.getAttribute("value") !== value) bar.setAttribute("value", value);
  if (bar.getAttribute("aria-label") !== text) bar.setAttribute("aria-label", text);
  noteHTML(el, html);
  return true;
}

export class Rows {
  // session: the model; onStart(ip): what a row's button does; onStop(ip): its Stop, shown
  // while the TV is busy.
  constructor(session, onStart, onStop) {
    this.session = session;
    this.onStart = onStart;
    this.onStop = onStop;
    this.list = $("tvs");
    this.rows = Object.create(null);
  }

  // The list's one line while no TV is listed.
  drawEmpty(text) {
    setHTML(this.list, '<li class="muted">' + esc(text) + "</li>");
    setAttr(this.list, "aria-live", "polite");
  }

  // Puts the rows of order in that order, hides those the filter leaves out and draws the
  // others; answers how many are shown.
  draw(order, now) {
    const list = this.list;
    const empty = list.querySelector(":scope > li.muted");
    if (empty) { empty.remove(); forgetHTML(list); }
    // With TVs listed, the overview's line is what screen readers hear, not every row's tick.
    setAttr(list, "aria-live", "off");
    const long = order.length >= LONG_LIST;
    list.classList.toggle("compact", long);
    // Rows are put in order from the end, each before the one that follows it, touching only
    // those out of place.
    let next = null;
    for (let i = order.length - 1; i >= 0; i--) {
      const li = this.rowFor(order[i].ip).li;
      if (li.parentNode !== list || li.nextSibling !== next) list.insertBefore(li, next);
      next = li;
    }
    // A row whose TV is no longer listed (the log's old address of a TV that moved) leaves.
    if (Object.keys(this.rows).length > order.length) {
      const listed = new Set(order.map((v) => v.ip));
      for (const ip in this.rows) if (!listed.has(ip)) { this.rows[ip].li.remove(); delete this.rows[ip]; }
    }
    let visible = 0;
    for (const v of order) {
      const r = this.rows[v.ip];
      if (r.li.hidden !== !v.shown) r.li.hidden = !v.shown;
      // A row the filter hides is drawn when it is shown again.
      if (v.shown) { visible++; this.drawRow(r, v, long, now); }
    }
    return visible;
  }

  // Every row is drawn anew at the next render (after the service told what it runs on).
  invalidate() { for (const ip in this.rows) this.rows[ip].sig = undefined; }

  rowFor(ip) {
    if (this.rows[ip]) return this.rows[ip];
    const li = document.createElement("li");
    li.className = "tv";
    li.dataset.ip = ip;
    li.innerHTML = '<div class="body"><div class="line"><span class="roomtag"></span><span class="title"></span>' +
      '<span class="meta"></span><span class="pills"></span></div></div>' +
      '<button type="button" class="act"></button><button type="button" class="link stop" hidden></button>' +
      '<div class="status"></div><div class="hint"></div>';
    const r = {
      li,
      room: li.querySelector(".roomtag"), title: li.querySelector(".title"), meta: li.querySelector(".meta"),
      pills: li.querySelector(".pills"), button: li.querySelector(".act"), status: li.querySelector(".status"),
      hint: li.querySelector(".hint"), stop: li.querySelector(".stop"),
    };
    r.button.addEventListener("click", () => this.onStart(ip));
    r.stop.addEventListener("click", () => this.onStop(ip));
    this.rows[ip] = r;
    return r;
  }

  // What a row is drawn from, apart from the progress figure and the clock.
  sigOf(v, long) {
    const j = v.j;
    const latest = this.session.reference();
    return v.state + "\u0001" + long + "\u0001" + (latest ? latest.versionCode : "") + "\u0001" +
      (this.session.unconfirmed.has(v.ip) ? "unconfirmed\u0001" : "") +
      (j ? [j.step, j.done, j.error, j.code, j.detail, j.updated, j.tv ? JSON.stringify(j.tv) : "",
        j.offline ? JSON.stringify(j.offline) : ""].join("\u0001") : "-");
  }

  drawRow(r, v, long, now) {
    const { ip, j, src, info, noAdb, busy } = v;
    const session = this.session;
    // Most rows of a poll only moved their figure, or nothing at all.
    const sig = this.sigOf(v, long);
    if (r.sig === sig && r.lan === v.l) {
      if (v.state === "prompt") setText(r.hint, hintOf(v, now, session, long));
      else if (j && STEPS[j.step] === "bar") {
        const html = statusLine(j);
        if (!moveBar(r.status, j, html)) setHTML(r.status, html);
      }
      return;
    }
    r.sig = sig;
    r.lan = v.l;
    const name = src ? str(src.name) : "";
    const mm = src ? [str(src.maker), str(src.model)].filter((s) => s !== "") : [];
    const makerModel = mm.join(" ");
    const title = name || makerModel || ip;
    if (r.li.dataset.state !== v.state) r.li.dataset.state = v.state;
    setHTML(r.room, v.room ? tIso("room", { r: v.room }) : "");
    setHTML(r.title, iso(title));
    // Each of the TV's texts in the line is isolated on its own.
    const parts = [[ip, esc(ip)]];
    if (src) {
      parts.push(...locationOf(info));
      if (name && mm.length) parts.push([makerModel, mm.map(iso).join(" ")]);
      if (num(src.sdk) !== 0) parts.push(["Android API " + str(src.sdk), "Android API " + iso(src.sdk)]);
    }
    const meta = parts.map((p) => p[0]).join(" · ");
    setHTML(r.meta, parts.map((p) => p[1]).join(" · "));
    // Without anything read the title is the address already; the meta line would repeat it.
    if (r.meta.hidden !== (meta === title)) r.meta.hidden = meta === title;
    setHTML(r.pills, pillsOf(v, session));

    const done = !!j && j.step === "done";
    // A TV too old for the app cannot succeed: its button is not the one to press.
    r.button.className = done || v.state === "old" ? "act" : "act primary";
    r.button.disabled = busy || noAdb;
    const label = t(done ? "again" : "activate");
    setText(r.button, label);
    const who = v.room ? t("room", { r: v.room }) : title;
    setAttr(r.button, "aria-label", who === ip ? label + " " + ip : t("a11yAct", { b: label, tv: who, ip }));

    let status;
    if (noAdb && !j) status = esc(t(info ? (long ? "r_noAdb" : "s_noAdb") : "s_asleep"));
    else if (long && done) {
      status = pill("ok", "✓") + " " + (j.updated === true ? tIso("r_doneUpd", { v: str(v.tv && v.tv.versionName) }) : esc(t("r_done")));
    } else status = statusLine(j);
    if (!moveBar(r.status, j, status)) setHTML(r.status, status);
    r.status.classList.toggle("short", long && done);
    setText(r.hint, hintOf(v, now, session, long));
    if (r.stop.hidden !== !busy) r.stop.hidden = !busy;
    if (busy) {
      setText(r.stop, t("stop"));
      setAttr(r.stop, "aria-label", who === ip ? t("stop") + " " + ip : t("a11yAct", { b: t("stop"), tv: who, ip }));
    }
  }
}
