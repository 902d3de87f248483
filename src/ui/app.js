// The page's composition root: makes the parts, wires them to the page's controls, polls
// the service's jobs once a second, and ends with Quit. What each part does:
//   api.js     the calls to the service          model.js   what is known, job → state
//   rows.js    one row per TV                    fleet.js   overview, filter, sorts, bulk actions
//   find.js    search and typed addresses        report.js  the report: CSV and printout
//   walk.js    keeping TVs asking, the list of those waiting    i18n.js  texts (lang/*.js)
import { $ } from "./dom.js";
import { t, tIso, esc, chooseLanguage, useLanguage, useSite, allTexts, shortDate } from "./i18n.js";
import { shortTime } from "./rows.js";
import { Api, ApiError } from "./api.js";
import { Session, num, str, versionOf } from "./model.js";
import { Rows } from "./rows.js";
import { Fleet, ask } from "./fleet.js";
import { Finder } from "./find.js";
import { csvText, drawPrint, download, titleParts } from "./report.js";
import { Walk } from "./walk.js";

const api = new Api();
const session = new Session();
const rows = new Rows(session, (ip) => start(ip), stop);
const fleet = new Fleet(session, render, start);
const walk = new Walk(api, session, render, start, stop);
const finder = new Finder(api, session, render, foldOnce, () => walk.keepReading());
fleet.onCount = (state) => { if (state === "prompt") walk.show(true); };
let timer = null;
let folded = false;
// Polls in a row that found no program behind the page; a few of them mean it has ended.
let unreached = 0;
const GONE_AFTER = 3;

function render() {
  if (api.closed) return;
  // Once TVs are listed, work goes on at the site they belong to: the offer has had its day.
  if (session.ips.length && !$("sites").hidden) $("sites").hidden = true;
  session.track(Date.now());
  fleet.drawOffer();
  if (!session.ips.length) {
    rows.drawEmpty(t(session.scanned ? "noneFound" : "none"));
    fleet.hide();
    $("walk").hidden = true;
    return;
  }
  const now = Date.now();
  const views = session.views();
  const order = fleet.arrange(views);
  fleet.draw(views, rows.draw(order, now));
  walk.draw(views, now);
}

// keep: the run keeps asking at the TV's prompt until someone allows this computer.
function start(ip, keep = false) {
  if (api.closed) return;
  session.starting(ip);
  render();
  api.start(ip, false, keep).catch(() => {});
}

// Stops one TV's run; the next poll shows how it ended.
function stop(ip) {
  if (api.closed) return;
  api.stop(ip).catch(() => {});
}

// A poll's answer: taken, followed by the walk (TVs just allowed, walked TVs to set up), drawn.
function takeJobs(list) {
  const before = session.jobs;
  session.takeJobs(list);
  walk.follow(before);
  render();
}

async function poll() {
  try {
    const list = await api.jobs();
    unreached = 0;
    if (list === null) return;
    takeJobs(list);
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
  // The hint on typing ranges goes with the steps: once TVs are listed, the search's line says
  // which networks were covered.
  $("rangeTip").hidden = on;
  const b = $("fold");
  b.hidden = false;
  b.textContent = t(on ? "prepShow" : "prepHide");
  b.setAttribute("aria-expanded", String(!on));
}
// The first time TVs are listed the preparation steps fold away; later, only the person folds.
function foldOnce() { if (!$("fold").textContent) fold(true); }

// The report as the list stands now: every listed TV, or only those the filter shows when the
// person chose so.
const onlyShown = () => !$("only").hidden && $("onlyShown").checked;
function report() {
  render();
  return csvText(fleet.order, session, onlyShown());
}

// The printed report is drawn just before printing, however the printing was asked for; the
// document's title, which browsers print at the top, names the site and the day meanwhile.
let screenTitle = "";
// Set while the list of the TVs waiting at the prompt is printed instead of the report.
let printWaiting = false;
function beforePrint() {
  render();
  const { site, day } = titleParts(session);
  const title = printWaiting
    ? walk.drawPrint($("report"), session.views(), Date.now(), site, day)
    : drawPrint($("report"), fleet.order, session, onlyShown());
  if (!screenTitle) screenTitle = document.title;
  document.title = title;
}
function afterPrint() {
  if (screenTitle) document.title = screenTitle;
  screenTitle = "";
  printWaiting = false;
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
  $("siteName").placeholder = t("siteNameLabel");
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

// The offer counts as failed what the list shows failed: a run that was cut off (interrupted) too.
const failedOf = (s) => num(s.failed) + num(s.interrupted);

// What the site log holds: the offer to go on at one of its sites (while nothing is listed),
// this computer's name for the report, and a word when the log is not kept or was put aside.
function showSites(r) {
  if (api.closed || !r || !Array.isArray(r.sites)) return;
  session.siteLog = r;
  session.computer = typeof r.computer === "string" ? r.computer : "";
  const notes = [];
  if (r.kept === false) notes.push(t("logOff", { m: typeof r.reason === "string" ? r.reason : "" }));
  if (r.movedAside && typeof r.movedAside.movedTo === "string") notes.push(t("logMoved", { f: r.movedAside.movedTo }));
  $("logmsg").textContent = notes.join(" ");
  $("logmsg").hidden = notes.length === 0;
  const list = $("siteList");
  list.textContent = "";
  // The sites worked at last, first; a handful is all a technician picks from.
  for (const s of r.sites.slice(0, 5)) {
    if (!s || typeof s.id !== "number") continue;
    const li = document.createElement("li");
    const go = document.createElement("button");
    go.type = "button";
    go.className = "primary";
    go.textContent = t("siteOffer", { site: String(s.name), n: s.tvs, r: s.ready, f: failedOf(s),
      d: s.lastWork ? shortTime(s.lastWork) : "" });
    go.addEventListener("click", () => continueAt(s.id));
    const forget = document.createElement("button");
    forget.type = "button";
    forget.className = "link";
    forget.textContent = t("forgetSite");
    forget.addEventListener("click", () => forgetSite(s));
    li.append(go, " ", forget);
    list.appendChild(li);
  }
  $("sites").hidden = list.children.length === 0 || session.ips.length > 0;
  render();
}

async function continueAt(id) {
  try {
    const site = await api.site(id);
    if (api.closed || !site) return;
    session.fromLog(site);
    $("sites").hidden = true;
    finder.offerNets();
    if (session.ips.length) foldOnce();
    render();
  } catch (e) { /* the offer stays; the person may try again */ }
}

async function forgetSite(s) {
  if (!(await ask(t("askForget", { site: String(s.name), n: s.tvs }), t("forgetYes")))) return;
  try {
    await api.forget(s.id);
    showSites(await api.sites());
  } catch (e) { /* the offer stays as it was */ }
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
  walk.wire();
  $("waitPrint").addEventListener("click", () => { printWaiting = true; beforePrint(); window.print(); });
  $("newSite").addEventListener("click", () => {
    $("sites").hidden = true;
    const name = $("siteName").value.trim();
    if (name) session.site = { id: 0, name };
    api.newSite(name).then(() => finder.offerNets(), () => {});
  });
  $("restoreBtn").addEventListener("click", () => {
    if (fleet.restore()) foldOnce();
    render();
  });
  $("fold").addEventListener("click", () => fold(!folded));
  $("csv").addEventListener("click", () => download(report()));
  $("print").addEventListener("click", () => { beforePrint(); window.print(); });
  window.addEventListener("beforeprint", beforePrint);
  window.addEventListener("afterprint", afterPrint);
  window.matchMedia("print").addEventListener("change", (e) => (e.matches ? beforePrint() : afterPrint()));
  $("prepare").addEventListener("click", prepare);
  $("quit").addEventListener("click", quit);
  // Leaving the page while TVs are being set up asks first (the work goes on at the service).
  window.addEventListener("beforeunload", (e) => {
    if (!api.closed && session.busyCount() > 0) { e.preventDefault(); e.returnValue = ""; }
  });
  timer = setInterval(poll, 1000);
  const hello = api.hello().then(describe, () => {});
  api.sites().then(showSites, () => {});
  // A search that runs (the page was reloaded during it) is followed again; the networks to
  // search are offered.
  finder.follow();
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
  showJobs: takeJobs,                            // a poll's answer, drawn at once
  printWaiting: () => { printWaiting = true; },  // the next printout is the list of waiting TVs
});
