// The hotel's record: a header and one line per TV, as a CSV file and as a printed table
// (style.css's print rules show only that table).
import { t, esc, iso, shortDate } from "./i18n.js";
import { str, num, versionOf, CODES, offlineOf } from "./model.js";
import { hintOf, shortTime } from "./rows.js";

const pad = (n) => String(n).padStart(2, "0");
const stamp = (d, sep = " ", tsep = ":") =>
  d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + sep + pad(d.getHours()) + tsep + pad(d.getMinutes()) +
  (tsep === ":" ? ":" + pad(d.getSeconds()) : "");

// Control characters and the invisible marks that set the direction of text have no place in
// a report line: line breaks and tabs become blanks, the rest is dropped.
const CSV_BLANK = /[\t\n\r]/g;
const CSV_DROP = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
// What a spreadsheet program reads as the start of a formula, also behind blanks: = + - @
// and their full-width forms.
const FORMULA_START = /^\s*[=+\-@\uff1d\uff0b\uff0d\uff20]/;

// A cell a spreadsheet program shows as text: quoted, and never read as a formula. The test
// for a formula comes after the cleaning, so nothing dropped can hide a formula's start.
export function csvCell(v) {
  let s = str(v).replace(CSV_BLANK, " ").replace(CSV_DROP, "");
  if (FORMULA_START.test(s)) s = "'" + s;
  return '"' + s.replace(/"/g, '""') + '"';
}

// An activation held against the package kept on this computer says so after its state.
function offlineNote(j) {
  const off = offlineOf(j);
  return off ? " (" + t("offlineFrom", { v: off.v, d: shortDate(off.fetched) }) + ")" : "";
}

// What is known of one TV for the report: the page's view of it, in words.
function lineOf(v, session, now) {
  const s = v.src;
  const j = v.j;
  const done = !!j && j.step === "done";
  const installed = v.tv ? v.tv.installed === true : !!v.info;
  const overlay = !s ? "" : installed && (v.tv ? v.tv.overlay === true : v.info.openOnBoot === true && v.info.overlay === true);
  // The service's times and the version it read before the activation; what the page saw
  // itself only for a service that gives none.
  const ended = j && num(j.ended) > 0 ? new Date(num(j.ended)) : j && j.done === true ? session.endedAt[v.ip] || null : null;
  const started = j && num(j.started) > 0 ? new Date(num(j.started)) : null;
  const before = j && typeof j.before === "string" ? j.before
    : v.ip in session.before ? session.before[v.ip] : versionOf(v.info);
  // Every failed line says why, the bare codes too; a TV that cannot be reached says what to check.
  let message = v.detail;
  if (v.failed && message === "") message = CODES.includes(v.code) ? t("e_" + v.code, { m: "" }).trim() : str(j && j.error);
  else if (!v.failed && v.asleep) message = t("s_asleep");
  else if (!v.failed && v.state === "adboff") message = t("r_noAdb");
  // When the TV was set up first and last: the log's record, and an activation of this session
  // that ended since.
  const logged = session.logged[v.ip];
  const endedNow = done && ended ? ended.getTime() : 0;
  const firstMs = logged && num(logged.firstSetUp) > 0 ? num(logged.firstSetUp) : endedNow;
  const lastMs = Math.max(logged ? num(logged.lastSetUp) : 0, endedNow);
  return {
    firstSetUp: firstMs > 0 ? new Date(firstMs) : null, lastSetUp: lastMs > 0 ? new Date(lastMs) : null,
    v, ip: v.ip, hotel: v.info && v.info.mode === "hotel" ? str(v.info.hotel) : "", room: v.room,
    name: s ? str(s.name) : "", maker: s ? str(s.maker) : "", model: s ? str(s.model) : "", sdk: s && num(s.sdk) !== 0 ? num(s.sdk) : "",
    before, after: done ? versionOf(v.tv) : "",
    overlay: overlay === "" ? "" : t(overlay ? "yes" : "no"),
    state: v.state === "unknown" ? "" : t("c_" + v.state) + offlineNote(j),
    code: v.code, message, started, ended,
    todo: v.state === "prompt" ? "" : hintOf(v, now, session),
  };
}

// The site the report is about: the hotel most of the listed TVs name, else the network of the
// first listed TV.
export function siteOf(session) {
  const seen = new Map();
  for (const ip of session.ips) {
    const l = session.lan[ip];
    const info = l && l.info && typeof l.info === "object" ? l.info : null;
    const hotel = info && info.mode === "hotel" ? str(info.hotel).trim() : "";
    if (hotel) seen.set(hotel, (seen.get(hotel) || 0) + 1);
  }
  let best = "";
  for (const [h, n] of seen) if (!best || n > seen.get(best)) best = h;
  if (best) return best;
  const first = session.ips[0] || "";
  const net = first.split(".").slice(0, 3);
  return net.length === 3 ? t("rep_network", { n: net.join(".") + ".0/24" }) : "";
}

// The site and the day a printout names in its title.
export const titleParts = (session, now = Date.now()) =>
  ({ site: session.site ? session.site.name : siteOf(session), day: when(new Date(now), DAY) });

const when = (d, opts) => new Intl.DateTimeFormat(document.documentElement.lang || "en", opts).format(d);
const DAY = { day: "numeric", month: "short", year: "numeric" };
const DAYTIME = { ...DAY, hour: "2-digit", minute: "2-digit" };

// The report: a header (site, dates, computer, the app the feed offers, counts by state, and
// whether only some TVs are in it) and one line per TV, every listed TV or only those the filter
// shows, in the list's order.
export function reportOf(order, session, onlyShown, now = Date.now()) {
  const views = onlyShown ? order.filter((v) => v.shown) : order;
  const lines = views.map((v) => lineOf(v, session, now));
  const times = lines.flatMap((l) => [l.started, l.ended]).filter(Boolean).map((d) => d.getTime());
  const dates = times.length
    ? [new Date(Math.min(...times)), new Date(Math.max(...times))]
    : [];
  const counts = {};
  for (const l of lines) if (l.v.state !== "unknown") counts[l.v.state] = (counts[l.v.state] || 0) + 1;
  const latest = session.latest;
  const header = [
    [t("rep_site"), session.site ? session.site.name : siteOf(session)],
    [t("rep_dates"), dates.length ? (when(dates[0], DAYTIME) + (dates[1] - dates[0] >= 60000 ? " – " + when(dates[1], DAYTIME) : "")) : ""],
    [t("rep_computer"), str(session.computer)],
    [t("rep_offered"), latest ? versionOf(latest) : ""],
    [t("rep_counts"), lines.length + " (" + Object.entries(counts).map(([k, n]) => t("c_" + k) + " " + n).join(", ") + ")"],
  ];
  if (onlyShown) header.push(["", t("rep_filtered", { x: lines.length, n: order.length })]);
  return { header, lines, site: header[0][1], day: when(new Date(now), DAY) };
}

const stampOr = (d) => (d ? stamp(d) : "");

// The report as a CSV file: the header's lines, an empty line, then the table. Columns are
// those of earlier reports, in their order, and then the ones added since.
export function csvText(order, session, onlyShown = false) {
  const r = reportOf(order, session, onlyShown);
  const rows = r.header.map(([k, v]) => [k, v]);
  rows.push([]);
  rows.push([...t("csvCols").split("|"), ...t("csvMore").split("|")]);
  for (const l of r.lines) {
    rows.push([l.ip, l.hotel, l.room, l.name, l.maker, l.model, l.sdk, l.before, l.after, l.overlay, l.state, l.code, l.message,
      stampOr(l.ended), stampOr(l.started), l.todo, stampOr(l.firstSetUp), stampOr(l.lastSetUp)]);
  }
  return "\ufeff" + rows.map((l) => l.map(csvCell).join(",")).join("\r\n") + "\r\n";
}

// The printed report: a table built for paper (one short line per TV where the texts allow),
// with its header, and the document's title naming the site and the day while it prints.
export function drawPrint(el, order, session, onlyShown) {
  const r = reportOf(order, session, onlyShown);
  const cols = t("csvCols").split("|");
  const more = t("csvMore").split("|");
  // Room, name and address, model and Android, versions, state, message and what to do, end.
  const heads = [cols[2], cols[3], cols[5], cols[7] + " → " + cols[8], cols[10], cols[12] + " · " + more[1], cols[13]];
  const cell = (v, cls) => "<td" + (cls ? ' class="' + cls + '"' : "") + ">" + v + "</td>";
  let html = "<h1>" + esc(t("rep_title", { site: r.site, d: r.day })) + "</h1><dl>";
  for (const [k, v] of r.header) if (v !== "") html += "<div><dt>" + esc(k) + "</dt><dd>" + iso(v) + "</dd></div>";
  html += "</dl><table><thead><tr>" + heads.map((h) => "<th>" + esc(h) + "</th>").join("") + "</tr></thead><tbody>";
  for (const l of r.lines) {
    const who = (l.name ? iso(l.name) + " " : "") + '<span class="ip">' + esc(l.ip) + "</span>";
    const model = (l.model ? iso(l.model) : iso(l.maker)) + (l.sdk !== "" ? " · API " + esc(l.sdk) : "");
    const versions = l.before || l.after ? iso(l.before) + (l.after ? " → " + iso(l.after) : "") : "";
    const why = [l.code && !l.message.startsWith(l.code) ? esc(l.code) : "", l.message ? iso(l.message) : "", l.todo ? '<span class="todo">' + esc(l.todo) + "</span>" : ""]
      .filter(Boolean).join(" ");
    html += '<tr data-state="' + esc(l.v.state) + '">' + cell(iso(l.room)) + cell(who) + cell(model) + cell(versions) + cell(esc(l.state), "st") +
      cell(why, "why") + cell(l.ended ? esc(shortTime(l.ended)) : "", "end") + "</tr>";
  }
  el.innerHTML = html + "</tbody></table>";
  return t("rep_title", { site: r.site, d: r.day });
}

// Saves text as "zandolin-setup-<date>-<time>.csv".
export function download(text) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = "zandolin-setup-" + stamp(new Date(), "-", "") + ".csv";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
