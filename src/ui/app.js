// The page's composition root: makes the parts, wires them to the page's controls, polls
// the service's jobs once a second, and ends with Quit. What each part does:
//   api.js     the calls to the service          model.js   what is known, job → state
//   rows.js    one row per TV                    fleet.js   overview, filter, sorts, bulk actions
//   find.js    search and typed addresses        report.js  the CSV report
//   i18n.js    texts in the browser's language (lang/*.js)
import { $ } from "./dom.js";
import { t, tIso, esc, chooseLanguage, useLanguage, useSite, allTexts, shortDate } from "./i18n.js";
import { Api, ApiError } from "./api.js";
import { Session, num, str, versionOf } from "./model.js";
import { Rows } from "./rows.js";
import { Fleet, ask } from "./fleet.js";
import { Finder } from "./find.js";
import { csvText, download } from "./report.js";

const api = new Api();
const session = new Session();
const rows = new Rows(session, start);
const fleet = new Fleet(session, render, start);
const finder = new Finder(api, session, render, foldOnce);
let timer = null;
let folded = false;
// Polls in a row that found no program behind the page; a few of them mean it has ended.
let unreached = 0;
const GONE_AFTER = 3;

function render() {
  if (api.closed) return;
  session.track(Date.now());
  fleet.drawOffer();
  if (!session.ips.length) {
    rows.drawEmpty(t(session.scanned ? "noneFound" : "none"));
    fleet.hide();
    return;
  }
  const views = session.views();
  const order = fleet.arrange(views);
  fleet.draw(views, rows.draw(order, Date.now()));
}

function start(ip) {
  if (api.closed) return;
  session.starting(ip);
  render();
  api.start(ip).catch(() => {});
}

async function poll() {
  try {
    const list = await api.jobs();
    unreached = 0;
    if (list === null) return;
    session.takeJobs(list);
    render();
  } catch (e) {
    // Keep the last known jobs; the next poll tries again. An answer with an error status
    // means the program is there; no answer at all, several times running, means it is not.
    if (e instanceof ApiError) unreached = 0;
    else if (++unreached >= GONE_AFTER) gone();
  }
}

// The program behind the page has ended (quit, closed or killed): the page says so, and how
// to go on, and nothing on it can be pressed any more.
function gone() {
  clearInterval(timer);
  api.closed = true;
  const m = $("gone");
  m.textContent = t("gone");
  m.hidden = false;
  document.querySelectorAll("button, input, select").forEach((el) => { el.disabled = true; });
}

function fold(on) {
  folded = on;
  $("prep").classList.toggle("folded", on);
  const b = $("fold");
  b.hidden = false;
  b.textContent = t(on ? "prepShow" : "prepHide");
  b.setAttribute("aria-expanded", String(!on));
}
// The first time TVs are listed the preparation steps fold away; later, only the person folds.
function foldOnce() { if (!$("fold").textContent) fold(true); }

// The report as the list shows it now.
function report() {
  render();
  return csvText(fleet.order, session);
}

async function quit() {
  const n = session.busyCount();
  if (n > 0 && !(await ask(t("askQuit", { n }), t("quitAnyway")))) return;
  // Polls and other calls stop at once, so nothing reaches the service after the quit call.
  clearInterval(timer);
  $("quit").disabled = true;
  try {
    await api.quit();
  } catch (e) { /* the closing text is shown all the same */ }
  $("main").innerHTML = '<p class="muted">' + esc(t("bye")) + "</p>";
}

function fillStatic() {
  document.querySelectorAll("[data-t]").forEach((el) => { el.textContent = t(el.dataset.t); });
  document.querySelectorAll("[data-th]").forEach((el) => { el.innerHTML = t(el.dataset.th); });
  $("q").placeholder = t("filter");
  $("q").setAttribute("aria-label", t("filter"));
}

// What the service says of itself: its version, and the feed's web site and the lowest
// Android level that texts and states depend on. Rows drawn before are drawn again.
function describe(r) {
  if (api.closed || !r) return;
  if (r.version !== undefined && r.version !== null) $("ver").textContent = "v" + r.version;
  useSite(r.feedSite);
  session.minSdk = num(r.minSdk);
  rows.invalidate();
  render();
}

function showLatest(r) {
  if (api.closed || !r) return;
  // The feed cannot be reached: one banner now, instead of every row failing later. With a
  // package kept on this computer, the banner says that one will be installed instead.
  if (typeof r.error === "string") {
    const kept = r.stored && typeof r.stored === "object" && str(r.stored.versionName) !== "" ? r.stored : null;
    $("feedmsg").innerHTML = kept
      ? tIso("feedDownStored", { m: r.error, v: kept.versionName, d: shortDate(kept.fetched) })
      : tIso("feedDown", { m: r.error });
    $("feedmsg").hidden = false;
    session.feedDown = true;
    session.stored = kept;
    render();
    return;
  }
  if (typeof r.versionName !== "string" || r.versionName === "") return;
  session.latest = r;
  $("latest").innerHTML = tIso("latest", { v: r.versionName });
  render();
}

// "Prepare for offline use": the newest package is fetched and kept on this computer, for
// a TV network without internet; the line beside the button says how it went.
async function prepare() {
  const b = $("prepare");
  const m = $("offlinemsg");
  b.disabled = true;
  m.textContent = t("preparing");
  try {
    const r = await api.prepare();
    if (api.closed) return;
    if (r && typeof r.error === "string") m.innerHTML = tIso("prepareFailed", { m: r.error });
    else m.innerHTML = tIso("offlineReady", { v: versionOf(r) });
  } catch (e) {
    if (api.closed) return;
    m.innerHTML = tIso("prepareFailed", { m: e instanceof ApiError ? e.text.trim() || e.status : String(e.message || e) });
  } finally {
    if (!api.closed) b.disabled = false;
  }
}

function load() {
  const lang = chooseLanguage(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language].filter(Boolean));
  useLanguage(lang);
  document.documentElement.lang = lang;
  fillStatic();
  finder.wire();
  fleet.wire();
  $("restoreBtn").addEventListener("click", () => {
    if (fleet.restore()) foldOnce();
    render();
  });
  $("fold").addEventListener("click", () => fold(!folded));
  $("csv").addEventListener("click", () => download(report()));
  $("print").addEventListener("click", () => window.print());
  $("prepare").addEventListener("click", prepare);
  $("quit").addEventListener("click", quit);
  // Leaving the page while TVs are being set up asks first (the work goes on at the service).
  window.addEventListener("beforeunload", (e) => {
    if (!api.closed && session.busyCount() > 0) { e.preventDefault(); e.returnValue = ""; }
  });
  timer = setInterval(poll, 1000);
  const hello = api.hello().then(describe, () => {});
  const latest = api.latest().catch(() => null);
  // The banner names the feed's site, which the service's description gives.
  hello.then(() => latest).then(showLatest);
  return hello;
}

const told = load();

// The one way tests and benches reach into the page (see docs/ARCHITECTURE.md); nothing else
// of its state is reachable from outside.
window.zandolinTest = Object.freeze({
  ready: told,                                   // settles once the service's description is applied
  texts: () => allTexts(),                       // every language's texts as shown
  csv: report,                                   // the report's text, as Download would save it
  stopPolling: () => clearInterval(timer),       // no more polls; showJobs drives the list
  showJobs: (list) => { session.takeJobs(list); render(); },  // a poll's answer, drawn at once
});
