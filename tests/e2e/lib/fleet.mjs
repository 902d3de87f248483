// Readers for the page's view of many TVs: the rows a person sees (the filter applied), the
// report parsed back, and the contrast of every visible text.

// Runs in the page: every row not hidden by the filter, in list order.
const visibleNow = () => [...document.querySelectorAll('#tvs > li.tv')].filter((li) => !li.hidden).map((li) => {
  const btn = li.querySelector('button.act');
  return {
    ip: li.dataset.ip,
    room: li.querySelector('.roomtag')?.textContent ?? '',
    title: li.querySelector('.title').textContent,
    meta: li.querySelector('.meta').textContent,
    pills: [...li.querySelectorAll('.pills .pill')].map((p) => `${p.classList[1]}:${p.textContent}`),
    button: { text: btn.textContent, disabled: btn.disabled, primary: btn.classList.contains('primary') },
    label: btn.getAttribute('aria-label'),
    status: li.querySelector('.status').textContent,
    prompt: !!li.querySelector('.status .prompt'),
    hint: li.querySelector('.hint')?.textContent ?? '',
  };
});

export function visibleRows(page) {
  return page.evaluate(visibleNow);
}
export const visibleRowsSource = `(${visibleNow})`;

// Made-up answers for page tests: a TV app's read-out of a hotel room (app 3.0.0), and the
// service's record of a TV read over ADB.
export const hotelInfo = (room, extra = {}) => ({ app: 'zandolin', mode: 'hotel', hotel: 'Seaview', room, versionName: '3.0.0',
  versionCode: 300, openOnBoot: true, overlay: true, name: `TV ${room}`, maker: 'Amazon', model: 'AFTMM', sdk: 28, ...extra });
export const tvRec = (ip, extra = {}) => ({ ip, model: 'AFTMM', maker: 'Amazon', name: 'Lobby', sdk: 28, installed: true, versionCode: 300,
  versionName: '3.0.0', overlay: true, ...extra });

// RFC 4180: quoted fields with doubled quotes, CRLF or LF between records.
export function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(field); rows.push(row); row = []; field = '';
    } else field += c;
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows;
}

// A report file's parts: the header's [label, value] lines, the column names, and one line per
// TV. An empty line ends the header.
export function reportParts(text) {
  const rows = parseCsv(text);
  const blank = rows.findIndex((r) => r.length === 1 && r[0] === '');
  if (blank < 0) throw new Error('a report without its header');
  return { header: rows.slice(0, blank), head: rows[blank + 1], lines: rows.slice(blank + 2) };
}

// Runs in the page: every visible element with text of its own whose colour against what lies
// behind it reads below 4.5:1. Disabled controls (drawn faded on purpose) are left out.
function contrastNow(scope) {
  const parse = (s) => { const m = s.match(/[\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 }; };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c.a > 0) layers.push(c);
      if (c.a >= 1) break;
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (const l of layers.reverse()) bg = over(l, bg);
    return bg;
  };
  const out = [];
  for (const el of document.querySelectorAll(`${scope}, ${scope} *`)) {
    if (el.matches('option, script, style, progress')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim()).join(' ');
    if (!own || !el.getClientRects().length) continue;
    const st = getComputedStyle(el);
    if (st.visibility !== 'visible' || el.closest('[hidden], :disabled')) continue;
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    if (opacity < 1) continue;
    const fg = parse(st.color);
    const bg = background(el);
    const a = lum(over(fg, bg));
    const b = lum(bg);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 4.5) out.push({ text: own.slice(0, 40), color: st.color, ratio: Math.round(ratio * 100) / 100 });
  }
  return out;
}

export function contrastProblems(page, scope = 'main') {
  return page.evaluate(contrastNow, scope);
}
