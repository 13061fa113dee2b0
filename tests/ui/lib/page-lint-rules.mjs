// ESLint rules of the page's own conventions (used by eslint.config.mjs as the plugin "ruvo").
//
//   known-action:  runAction('name') / callAction('name'), and the control tables of events-panels.js
//                  (CONTROL_TABLES), name only actions some script registers with
//                  registerAction('name', ...): an action nobody registered would do nothing.
//   no-html-sinks: innerHTML, outerHTML and insertAdjacentHTML are written nowhere but in the one
//                  helper of core.js that fills constant skeleton markup; every other text goes in
//                  through textContent or built elements.

// The names that run an action by name; hasAction only asks and may name an optional one.
const ACTION_CALLERS = new Set(['runAction', 'callAction']);
// The tables that bind controls to actions: an object of id -> action, or rows whose last text is the action.
export const CONTROL_TABLES = new Set(['TOOLBAR_ACTIONS', 'TOOLBAR_ACTIONS_WITH_ARGS', 'FIELD_ACTIONS', 'FIELD_VALUE_ACTIONS']);
const REGISTERED = /\bregisterAction\(\s*(['"])([^'"]+)\1/g;

const HTML_SINKS = new Set(['innerHTML', 'outerHTML', 'insertAdjacentHTML']);
export const SKELETON_HELPER = { file: 'core.js', name: 'setSkeletonMarkup' };

// The action names registered by the given script sources.
export function registeredActions(sources) {
  const names = new Set();
  for (const source of sources) for (const m of source.matchAll(REGISTERED)) names.add(m[2]);
  return names;
}

function stringValue(node) {
  return node && node.type === 'Literal' && typeof node.value === 'string' ? node.value : null;
}

const knownAction = {
  meta: {
    type: 'problem',
    schema: [{ type: 'object', properties: { registered: { type: 'array', items: { type: 'string' } } } }],
    messages: { unknown: "No script registers the action '{{name}}' (registerAction), so running it does nothing" },
  },
  create(context) {
    const registered = new Set((context.options[0] || {}).registered || []);
    const check = (node) => {
      const name = stringValue(node);
      if (name !== null && !registered.has(name)) context.report({ node, messageId: 'unknown', data: { name } });
    };
    return {
      CallExpression(node) {
        if (node.callee.type === 'Identifier' && ACTION_CALLERS.has(node.callee.name)) check(node.arguments[0]);
      },
      VariableDeclarator(node) {
        if (node.id.type !== 'Identifier' || !CONTROL_TABLES.has(node.id.name) || !node.init) return;
        if (node.init.type === 'ObjectExpression') {
          for (const property of node.init.properties) if (property.type === 'Property') check(property.value);
        } else if (node.init.type === 'ArrayExpression') {
          for (const row of node.init.elements) {
            if (!row || row.type !== 'ArrayExpression') continue;
            const texts = row.elements.filter((e) => stringValue(e) !== null);
            check(texts[texts.length - 1]);
          }
        }
      },
    };
  },
};

function enclosingFunctionName(node) {
  for (let n = node.parent; n; n = n.parent) {
    if (n.type === 'FunctionDeclaration') return n.id ? n.id.name : null;
  }
  return null;
}

const noHtmlSinks = {
  meta: {
    type: 'problem',
    schema: [],
    messages: {
      sink: "'{{name}}' parses markup: build elements and set textContent (constant skeletons use setSkeletonMarkup)",
    },
  },
  create(context) {
    const inSkeletonFile = context.filename.split(/[\\/]/).pop() === SKELETON_HELPER.file;
    return {
      MemberExpression(node) {
        const name = node.computed ? stringValue(node.property) : node.property.name;
        if (!HTML_SINKS.has(name)) return;
        if (inSkeletonFile && enclosingFunctionName(node) === SKELETON_HELPER.name) return;
        context.report({ node, messageId: 'sink', data: { name } });
      },
    };
  },
};

export default { rules: { 'known-action': knownAction, 'no-html-sinks': noHtmlSinks } };
