// The hotel's record: one report line per TV as listed (the CSV file), and the printed page
// (style.css's print rules lay the list out as one line per TV).
import { t, shortDate } from "./i18n.js";
import { str, num, versionOf, offlineOf } from "./model.js";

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

// One line per TV shown in order (the views of a render: filter and order as on screen).
export function csvText(order, session) {
  const lines = [t("csvCols").split("|")];
  for (const v of order) {
    if (!v.shown) continue;
    const s = v.src;
    const done = !!v.j && v.j.step === "done";
    const installed = v.tv ? v.tv.installed === true : !!v.info;
    const overlay = !s ? "" : installed && (v.tv ? v.tv.overlay === true : v.info.openOnBoot === true && v.info.overlay === true);
    // The service's times and the version it read before the activation; what the page saw
    // itself only for a service that gives none.
    const ended = v.j && num(v.j.ended) > 0 ? new Date(num(v.j.ended)) : session.endedAt[v.ip];
    const before = v.j && typeof v.j.before === "string" ? v.j.before
      : v.ip in session.before ? session.before[v.ip] : versionOf(v.info);
    lines.push([
      v.ip, v.info && v.info.mode === "hotel" ? str(v.info.hotel) : "", v.room,
      s ? str(s.name) : "", s ? str(s.maker) : "", s ? str(s.model) : "", s && num(s.sdk) !== 0 ? num(s.sdk) : "",
      before, done ? versionOf(v.tv) : "",
      overlay === "" ? "" : t(overlay ? "yes" : "no"),
      v.state === "unknown" ? "" : t("c_" + v.state) + offlineNote(v.j),
      v.code, v.detail,
      v.j && v.j.done === true && ended ? stamp(ended) : "",
    ]);
  }
  return "\ufeff" + lines.map((l) => l.map(csvCell).join(",")).join("\r\n") + "\r\n";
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
