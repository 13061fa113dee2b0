// The element ids the page's scripts look up, read from the scripts themselves:
//   - the text given to getElementById, or to a helper of the scripts that hands its first parameter to it
//     (`function on(id, ...) { ... getElementById(id) ... }`, `const $ = (id) => getElementById(id)`);
//   - '#id' at the start of a selector given to querySelector, querySelectorAll or closest;
//   - the ids of the control tables the scripts bind in a loop (`for (const [id, action] of Object.entries(T))`,
//     `for (const [id, type, action] of T)`, `for (const [key, id] of Object.entries(T))`).
// Ids a script gives to an element it creates itself (`el.id = '...'`) are reported apart.
import fs from 'node:fs';
import path from 'node:path';

const NAME = '[A-Za-z_$][\\w$]*';

function escapeName(name) {
  return name.replace(/\$/g, '\\$');
}

// The start of a call of `name`: document.getElementById, or one of the scripts' own functions (not a method).
function callOf(name) {
  return name === 'getElementById' ? '\\.getElementById\\(' : `(?<![\\w$.])${escapeName(name)}\\(`;
}

// The text of the bracketed literal that starts at `open` (a '{' or '['), quotes and nesting respected.
function bracketed(source, open) {
  const pairs = { '{': '}', '[': ']', '(': ')' };
  const stack = [];
  for (let i = open; i < source.length; i++) {
    const c = source[i];
    if (c === "'" || c === '"' || c === '`') {
      for (i++; i < source.length && source[i] !== c; i++) if (source[i] === '\\') i++;
    } else if (pairs[c]) {
      stack.push(pairs[c]);
    } else if (c === stack[stack.length - 1]) {
      stack.pop();
      if (stack.length === 0) return source.slice(open + 1, i);
    }
  }
  return '';
}

// The top-level entries of a literal's inside (split at commas outside quotes and brackets).
function entries(inside) {
  const out = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < inside.length; i++) {
    const c = inside[i];
    if (c === "'" || c === '"' || c === '`') {
      for (i++; i < inside.length && inside[i] !== c; i++) if (inside[i] === '\\') i++;
    } else if ('{[('.includes(c)) depth++;
    else if ('}])'.includes(c)) depth--;
    else if (c === ',' && depth === 0) {
      out.push(inside.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(inside.slice(start).trim());
  return out.filter(Boolean);
}

const quoted = (text) => {
  const m = /^'([^']*)'$|^"([^"]*)"$/.exec(text.trim());
  return m ? (m[1] ?? m[2]) : null;
};

// The ids held at position `index` of a table: an object's keys (0) or values (1), or an array's rows' elements.
function tableIds(source, table, index, fromEntries) {
  const decl = new RegExp(`^const ${escapeName(table)}\\s*=\\s*`, 'm').exec(source);
  if (!decl) return [];
  const open = decl.index + decl[0].length;
  const items = entries(bracketed(source, open));
  if (fromEntries) {
    return items.map((item) => {
      const colon = item.search(/:(?![^'"]*['"]\s*$)/);
      const [key, value] = colon < 0 ? [item, ''] : [item.slice(0, colon), item.slice(colon + 1)];
      return quoted(index === 0 ? key : value);
    }).filter(Boolean);
  }
  return items.map((row) => (row.startsWith('[') ? quoted(entries(row.slice(1, -1))[index] || '') : null)).filter(Boolean);
}

export function scriptIds(appDir) {
  const files = fs.readdirSync(appDir).filter((f) => f.endsWith('.js')).sort();
  const sources = files.map((f) => fs.readFileSync(path.join(appDir, f), 'utf8'));
  const all = sources.join('\n');

  // Functions (declared or arrows, at any depth) and the position of their parameter that reaches a lookup,
  // found again until no new one turns up.
  const functions = [];
  const declared = new RegExp(`(?:function\\s+(${NAME})\\s*\\(([^)]*)\\)\\s*\\{|(?:const|let)\\s+(${NAME})\\s*=\\s*(?:async\\s*)?\\(([^)]*)\\)\\s*=>\\s*)`, 'g');
  for (const m of all.matchAll(declared)) {
    const start = m.index + m[0].length;
    const body = all[start - 1] === '{' ? bracketed(all, start - 1) : all[start] === '{' ? bracketed(all, start) : all.slice(start, all.indexOf('\n', start));
    const params = (m[2] ?? m[4]).split(',').map((s) => s.trim().replace(/\s*=.*$/, ''))
      .map((p) => (new RegExp(`^${NAME}$`).test(p) ? p : null));
    functions.push({ name: m[1] ?? m[3], params, body });
  }
  // lookups: function name -> the positions of its parameters that reach document.getElementById.
  const lookups = new Map([['getElementById', new Set([0])]]);
  const reaches = (body, name) => [...lookups].some(([lookup, positions]) => [...positions].some((at) =>
    new RegExp(`${callOf(lookup)}(?:[^,()]*,){${at}}\\s*${escapeName(name)}\\s*[,)]`).test(body)));
  for (let grew = true; grew;) {
    grew = false;
    for (const f of functions) {
      const positions = lookups.get(f.name) || new Set();
      f.params.forEach((p, index) => {
        if (!p || positions.has(index)) return;
        const viaLoop = [...f.body.matchAll(new RegExp(`for \\(const (${NAME}) of \\[([^\\]]*)\\]\\)`, 'g'))]
          .some((m) => m[2].split(',').map((s) => s.trim()).includes(p) && reaches(f.body, m[1]));
        if (reaches(f.body, p) || viaLoop) {
          positions.add(index);
          grew = true;
        }
      });
      if (positions.size) lookups.set(f.name, positions);
    }
  }

  const ids = new Set();
  const addTexts = (text) => {
    for (const m of text.matchAll(/'([^']+)'/g)) ids.add(m[1]);
  };
  for (const [name, positions] of lookups) {
    for (const at of positions) {
      const call = new RegExp(`${callOf(name)}(?:[^,()]*,){${at}}\\s*'([^']+)'`, 'g');
      for (const m of all.matchAll(call)) ids.add(m[1]);
    }
  }
  // Lists of ids walked by a loop variable named id.
  for (const m of all.matchAll(/for \(const id of \[([^\]]*)\]\)/g)) addTexts(m[1]);
  for (const m of all.matchAll(/for \(const id of ([A-Z][A-Z0-9_]*)\)|\b([A-Z][A-Z0-9_]*)\.(?:map|forEach)\(\(id\) =>/g)) {
    const decl = new RegExp(`^const ${m[1] || m[2]}\\s*=\\s*\\[`, 'm').exec(all);
    if (decl) addTexts(bracketed(all, decl.index + decl[0].length - 1));
  }
  for (const m of all.matchAll(/\b(?:querySelector|querySelectorAll|closest)\(\s*'#([A-Za-z][\w-]*)/g)) ids.add(m[1]);
  for (const source of sources) {
    const loops = new RegExp(`for \\(const \\[([^\\]]*)\\] of (Object\\.entries\\()?([A-Z][A-Z0-9_]*)`, 'g');
    for (const m of source.matchAll(loops)) {
      const index = m[1].split(',').map((s) => s.trim()).indexOf('id');
      if (index >= 0) for (const id of tableIds(source, m[3], index, Boolean(m[2]))) ids.add(id);
    }
  }
  const created = new Set([...all.matchAll(/\.id\s*=\s*'([^']+)'/g)].map((m) => m[1]));
  return { ids: [...ids].filter((id) => !created.has(id)).sort(), created: [...created].sort(), lookups: [...lookups.keys()].sort() };
}
