// Static check of the page's scripts (ui/app/*.js).
//
// The scripts are classic scripts sharing one global scope, so for each file the
// names declared at the top of every *other* script are read-only globals:
//   - using a name no script declares fails (no-undef);
//   - declaring a name another script already declares fails (no-redeclare);
//   - assigning to another script's variable fails (no-global-assign);
//   - a top-level name nobody uses fails (no-unused-vars) unless the script lists it
//     in its `/* exported name, ... */` comment: that comment is the script's
//     interface for the scripts after it;
//   - writing a member of the shared state `S` outside core.js fails: use its setters;
//   - running an action no script registers fails (ruvo/known-action);
//   - writing markup as text (innerHTML, outerHTML, insertAdjacentHTML) fails outside the one
//     skeleton helper of core.js (ruvo/no-html-sinks);
//   - and ESLint's recommended rules.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import globals from 'globals';
import pageRules, { registeredActions } from './tests/ui/lib/page-lint-rules.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Top-level declarations start at the first column in our scripts.
const TOP_LEVEL = /^(?:async\s+)?(?:function\s*\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/gm;

export function topLevelNames(source) {
  return [...source.matchAll(TOP_LEVEL)].map((m) => m[1]);
}

const STATE_WRITE = 'Shared state is changed through the setters of core.js (setRepo, setBranch, setRepoData, ...)';

// One config entry per script of `dir` (relative to the config's base directory `base`).
export function pageConfig(dir, base = here) {
  const abs = path.resolve(base, dir);
  const scripts = fs.readdirSync(abs).filter((f) => f.endsWith('.js')).sort();
  const sources = new Map(scripts.map((f) => [f, fs.readFileSync(path.join(abs, f), 'utf8')]));
  const declared = new Map(scripts.map((f) => [f, topLevelNames(sources.get(f))]));
  const registered = [...registeredActions(sources.values())].sort();
  const rel = path.relative(base, abs).split(path.sep).join('/');
  return scripts.map((file) => {
    const shared = {};
    for (const [other, names] of declared) {
      if (other === file) continue;
      for (const name of names) shared[name] = 'readonly';
    }
    const rules = {
      ...js.configs.recommended.rules,
      'no-undef': 'error',
      'no-redeclare': ['error', { builtinGlobals: true }],
      'no-global-assign': 'error',
      'no-unused-vars': ['error', { vars: 'all', args: 'none', caughtErrors: 'none' }],
      'ruvo/known-action': ['error', { registered }],
      'ruvo/no-html-sinks': 'error',
    };
    if (file !== 'core.js') {
      rules['no-restricted-syntax'] = ['error',
        { selector: "AssignmentExpression > MemberExpression.left[object.name='S']", message: STATE_WRITE },
        { selector: "UpdateExpression > MemberExpression.argument[object.name='S']", message: STATE_WRITE },
        { selector: "UnaryExpression[operator='delete'] > MemberExpression[object.name='S']", message: STATE_WRITE },
      ];
    }
    return {
      files: [`${rel}/${file}`],
      languageOptions: {
        ecmaVersion: 2023,
        sourceType: 'script',
        globals: { ...globals.browser, ...shared },
      },
      linterOptions: { reportUnusedDisableDirectives: 'error' },
      plugins: { ruvo: pageRules },
      rules,
    };
  });
}

export default [
  { ignores: ['build*/**', 'node_modules/**', 'tests/**', 'bench/**'] },
  ...pageConfig('ui/app'),
];
