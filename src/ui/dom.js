// Small helpers over the page's elements. Markup and texts are written only when they
// changed, so a poll that changes nothing leaves the list, the keyboard focus and the screen
// reader's live region alone.
export const $ = (id) => document.getElementById(id);

const shown = new WeakMap();  // element → the markup last written by setHTML

export function setHTML(el, html) {
  if (shown.get(el) !== html) { el.innerHTML = html; shown.set(el, html); }
}
export const shownHTML = (el) => shown.get(el);
export const noteHTML = (el, html) => shown.set(el, html);
export const forgetHTML = (el) => shown.delete(el);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
