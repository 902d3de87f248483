// The page's texts: the language the browser's list chooses, and each text with its
// {placeholders} filled in, as plain text (t) or as markup whose values are isolated (tIso).
import en from "./lang/en.js";
import es from "./lang/es.js";
import pt from "./lang/pt.js";
import fr from "./lang/fr.js";
import it from "./lang/it.js";
import de from "./lang/de.js";

const TEXTS = { en, es, pt, fr, it, de };
// Where a text names the release feed's web site; the service says which site that is.
const SITE = "@ZANDOLIN_FEED_SITE@";
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

let lang = "en";
let site = "";

const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

// The first of the browser's languages that the page speaks, by its first two letters; else
// English.
export function chooseLanguage(list) {
  for (const l of list && list.length ? list : ["en"]) {
    const code = String(l).slice(0, 2).toLowerCase();
    if (has(TEXTS, code)) return code;
  }
  return "en";
}

export function useLanguage(code) { lang = has(TEXTS, code) ? code : "en"; }
export function useSite(name) { site = typeof name === "string" ? name : ""; }

// The text of key in the chosen language, else in English, else the key itself.
function template(key) {
  const s = has(TEXTS[lang], key) ? TEXTS[lang][key] : has(TEXTS.en, key) ? TEXTS.en[key] : String(key);
  return s.replaceAll(SITE, site);
}

export const hasText = (key) => has(TEXTS[lang], key) || has(TEXTS.en, key);

// Placeholders whose value is null or undefined print nothing; 0 and false are printed.
export function t(key, vals) {
  return template(key).replace(PLACEHOLDER, (_, name) =>
    vals && vals[name] !== null && vals[name] !== undefined ? String(vals[name]) : "");
}

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export function esc(v) { return String(v).replace(/[&<>"']/g, (c) => ESC[c]); }

// A text a TV (or the feed) gave, in an element of its own that isolates its direction: a
// right-to-left override inside it cannot reorder the page's own text that follows it.
export const iso = (v) => "<bdi>" + esc(v === null || v === undefined ? "" : v) + "</bdi>";

// t() as markup, with every placeholder's value isolated.
export function tIso(key, vals) {
  const s = template(key);
  let out = "";
  let at = 0;
  for (const m of s.matchAll(PLACEHOLDER)) {
    out += esc(s.slice(at, m.index)) + iso(vals ? vals[m[1]] : undefined);
    at = m.index + m[0].length;
  }
  return out + esc(s.slice(at));
}

// A day as "14 Dec" in the chosen language (ms since 1970); empty for no time.
export function shortDate(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return "";
  return new Date(n).toLocaleDateString(lang === "en" ? "en-GB" : lang, { day: "numeric", month: "short" });
}

// A count as the chosen language writes it ("1,022"; "1.022" in German).
export function count(n) {
  const v = Number(n);
  return Number.isFinite(v) ? v.toLocaleString(lang === "en" ? "en-GB" : lang) : "";
}

// Every language's table as the page shows it (the site filled in).
export function allTexts() {
  const fill = (table) => Object.fromEntries(Object.entries(table).map(([k, v]) => [k, v.replaceAll(SITE, site)]));
  return Object.fromEntries(Object.entries(TEXTS).map(([code, table]) => [code, fill(table)]));
}
