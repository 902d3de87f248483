// The Android shell as far as the setup tool and the stock adb reach it: getprop, settings,
// dumpsys | grep, appops, cmd package resolve-activity, am start, monkey, and the
// streamed installer's command line. State lives in the TV; this file only reads and changes it.

export const PACKAGE = 'app.zandolin';
export const LEANBACK = 'android.intent.category.LEANBACK_LAUNCHER';
export const LAUNCHER = 'android.intent.category.LAUNCHER';

// Splits a command line the way /system/bin/sh would for the simple forms we meet:
// blanks separate words, '…' and "…" quote, backslash escapes, | separates commands.
// Returns an array of commands, each an array of words.
export function splitCommandLine(line) {
  const cmds = [[]];
  let word = null;
  let i = 0;
  const s = String(line);
  const push = () => { if (word !== null) { cmds[cmds.length - 1].push(word); word = null; } };
  while (i < s.length) {
    const c = s[i];
    if (c === ' ' || c === '\t' || c === '\n') { push(); i++; continue; }
    if (c === '|') { push(); cmds.push([]); i++; continue; }
    if (c === "'") {
      const end = s.indexOf("'", i + 1);
      if (end < 0) throw new Error('unterminated quote');
      word = (word ?? '') + s.slice(i + 1, end);
      i = end + 1;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      let acc = '';
      while (j < s.length && s[j] !== '"') {
        if (s[j] === '\\' && j + 1 < s.length && '"\\$`'.includes(s[j + 1])) { acc += s[j + 1]; j += 2; continue; }
        acc += s[j++];
      }
      if (j >= s.length) throw new Error('unterminated quote');
      word = (word ?? '') + acc;
      i = j + 1;
      continue;
    }
    if (c === '\\' && i + 1 < s.length) { word = (word ?? '') + s[i + 1]; i += 2; continue; }
    word = (word ?? '') + c;
    i++;
  }
  push();
  return cmds;
}

// Recognises "cmd package install ... -S N" in either the quoted form that the stock adb
// sends or the plain one. Returns { size, args } or null when the line is not an install.
export function parseInstallCommand(line) {
  let cmds;
  try { cmds = splitCommandLine(line); } catch { return null; }
  if (cmds.length !== 1) return null;
  const w = cmds[0];
  let k = 0;
  if (w[k] === 'cmd' && w[k + 1] === 'package') k += 2;
  else if (w[k] === 'pm') k += 1;
  else return null;
  if (w[k] !== 'install') return null;
  const args = w.slice(k + 1);
  const si = args.indexOf('-S');
  if (si < 0 || si + 1 >= args.length || !/^\d+$/.test(args[si + 1])) return null;
  return { size: Number(args[si + 1]), args };
}

function dumpsysPackage(tv) {
  const app = tv.state.app;
  if (tv.behaviour.dumpsys !== undefined && tv.behaviour.dumpsys !== null) return String(tv.behaviour.dumpsys);
  const head = 'Activity Resolver Table:\n  Non-Data Actions:\n\nDexopt state:\n';
  if (!app) return `${head}  Unable to find package: ${PACKAGE}\n`;
  return `${head}  [${PACKAGE}]\n    path: /data/app/${PACKAGE}-1/base.apk\n\n`
    + 'Packages:\n'
    + `  Package [${PACKAGE}] (5e1c3a7):\n`
    + '    userId=10085\n'
    + `    pkg=Package{9b2d0e4 ${PACKAGE}}\n`
    + `    codePath=/data/app/${PACKAGE}-1\n`
    + (app.versionCode !== undefined && app.versionCode !== null
      ? `    versionCode=${app.versionCode} minSdk=21 targetSdk=30\n` : '')
    + (app.versionName !== undefined && app.versionName !== null ? `    versionName=${app.versionName}\n` : '')
    + '    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n'
    + '    timeStamp=2024-03-01 10:00:00\n';
}

function grep(args, input) {
  let extended = false;
  const pats = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '-E') extended = true;
    else if (args[i] === '-e') pats.push(args[++i]);
    else pats.push(args[i]);
  }
  const pattern = pats[0] ?? '';
  const re = new RegExp(extended ? pattern : pattern.replace(/[.*+?^${}()|[\]\\]/g, (m) => (m === '.' || m === '*' ? m : `\\${m}`)));
  const lines = input.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  const hit = lines.filter((l) => re.test(l));
  return { output: hit.map((l) => `${l}\n`).join(''), exit: hit.length ? 0 : 1 };
}

function getprop(tv, args) {
  if (!args.length) {
    return Object.entries(tv.state.props).map(([k, v]) => `[${k}]: [${v}]\n`).join('');
  }
  const v = tv.state.props[args[0]];
  return `${v === undefined || v === null ? (args[1] ?? '') : v}\n`;
}

function appops(tv, args) {
  const [sub, ...rest] = args;
  if (sub === 'write-settings') {
    tv.state.appopsWritten++;
    return { output: '', exit: 0 };
  }
  if (sub === 'get' || sub === 'set') {
    if (rest[0] !== PACKAGE || !tv.state.app) {
      return { output: `Error: No UID for ${rest[0]} in user 0\n`, exit: 255 };
    }
    const op = rest[1];
    if (sub === 'get') {
      if (tv.behaviour.appopsGet !== undefined && tv.behaviour.appopsGet !== null) {
        return { output: String(tv.behaviour.appopsGet), exit: 0 };
      }
      if (op && op !== 'SYSTEM_ALERT_WINDOW') return { output: 'No operations.\n', exit: 0 };
      const mode = tv.state.appops;
      if (mode === 'default') return { output: 'SYSTEM_ALERT_WINDOW: default\n', exit: 0 };
      return { output: `SYSTEM_ALERT_WINDOW: ${mode}; time=+3m12s ago\n`, exit: 0 };
    }
    if (op !== 'SYSTEM_ALERT_WINDOW' || !['allow', 'default', 'deny', 'ignore'].includes(rest[2])) {
      return { output: `Error: invalid arguments\n`, exit: 255 };
    }
    if (tv.behaviour.appopsSetSticks !== false) tv.state.appops = rest[2];
    return { output: '', exit: 0 };
  }
  return { output: 'usage: appops ...\n', exit: 255 };
}

function resolveActivity(tv, args) {
  const ci = args.indexOf('-c');
  const category = ci >= 0 ? args[ci + 1] : '';
  const pkg = args[args.length - 1];
  const over = tv.behaviour.resolveOutput?.[category];
  if (over !== undefined && over !== null) return String(over);
  const comp = pkg === PACKAGE && tv.state.app ? tv.behaviour.launchers?.[category] : null;
  if (!comp) return 'No activity found\n';
  return 'priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\n'
    + `${comp}\n`;
}

function amStart(tv, args) {
  const ni = args.indexOf('-n');
  const comp = ni >= 0 ? args[ni + 1] : '';
  const cfg = tv.behaviour.amStart;
  const over = typeof cfg === 'string' ? cfg : cfg?.[comp];
  if (over !== undefined && over !== null) {
    if (!/Error/.test(over)) tv.state.started.push(comp);
    return String(over);
  }
  const known = tv.state.app && Object.values(tv.behaviour.launchers || {}).includes(comp);
  if (!known) {
    return `Starting: Intent { cmp=${comp} }\nError type 3\nError: Activity class {${comp}} does not exist.\n`;
  }
  tv.state.started.push(comp);
  return `Starting: Intent { cmp=${comp} }\n`;
}

function monkey(tv, args) {
  const pi = args.indexOf('-p');
  const pkg = pi >= 0 ? args[pi + 1] : '';
  if (pkg !== PACKAGE || !tv.state.app) {
    return '** No activities found to run, monkey aborted.\n';
  }
  tv.state.started.push(`${PACKAGE} (monkey)`);
  return '  bash arg: -p\n  bash arg: app.zandolin\n  bash arg: 1\nargs: [-p, app.zandolin, 1]\nEvents injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not connected)\n';
}

function runOne(tv, words, input) {
  const [prog, ...args] = words;
  switch (prog) {
    case 'getprop': return { output: getprop(tv, args), exit: 0 };
    case 'settings': {
      if (args[0] === 'get' && args[1] === 'global' && args[2] === 'device_name') {
        const n = tv.state.deviceName;
        return { output: `${n === null || n === undefined ? 'null' : n}\n`, exit: 0 };
      }
      if (args[0] === 'get') return { output: 'null\n', exit: 0 };
      return { output: '', exit: 0 };
    }
    case 'dumpsys':
      if (args[0] === 'package') return { output: dumpsysPackage(tv), exit: 0 };
      return { output: '', exit: 0 };
    case 'grep': return grep(args, input);
    case 'appops': return appops(tv, args);
    case 'cmd':
      if (args[0] === 'package' && args[1] === 'resolve-activity') {
        return { output: resolveActivity(tv, args.slice(2)), exit: 0 };
      }
      return { output: `cmd: unsupported: ${args.join(' ')}\n`, exit: 255 };
    case 'am':
      if (args[0] === 'start') return { output: amStart(tv, args.slice(1)), exit: 0 };
      return { output: '', exit: 0 };
    case 'monkey': return { output: monkey(tv, args), exit: 0 };
    case 'echo': return { output: `${args.join(' ')}\n`, exit: 0 };
    case 'true': return { output: '', exit: 0 };
    case undefined: return { output: '', exit: 0 };
    default: return { output: `/system/bin/sh: ${prog}: not found\n`, exit: 127 };
  }
}

// Runs one command line against the TV's state. Returns { output, exit }.
export function runShell(tv, line) {
  let cmds;
  try {
    cmds = splitCommandLine(line);
  } catch (err) {
    return { output: `/system/bin/sh: syntax error: ${err.message}\n`, exit: 2 };
  }
  let input = '';
  let last = { output: '', exit: 0 };
  for (const words of cmds) {
    last = runOne(tv, words, input);
    input = last.output;
  }
  return last;
}
