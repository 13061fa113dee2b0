/*
 * chat.js: the AI chat panel.
 *
 * AIConversations holds, per conversation key (the open repository's path, or "general"
 * with no repository open), the chat messages sent to the backend so far ({ role, content }).
 * It lives only as long as the page; signing out of the account service forgets all of it.
 *
 * One answer streams at a time (AIStream): the backend's "ai-chat-chunk" pieces grow the
 * answer's bubble, "ai-chat-model" names the model, "ai-tool-status" lists the agent's tools
 * as they run and "ai-chat-done" ends it. Model text reaches the page only through
 * renderAIMarkdown, whose escaped output is turned into elements by a converter that knows
 * its handful of tags and nothing else; links open only through openExternalUrl (HTTPS only).
 */
/* exported renderAIMarkdown, cutAIHistory, readAIHistory */
'use strict';

const AIConversations = new Map();

const AI_MAX_HISTORY = 20;
const AI_HISTORY_KEY = 'ruvo-ai-history';
const AI_MAX_MESSAGES = 12;
const AI_MAX_HISTORY_BYTES = 40000;
const AI_TITLE_CHARS = 30;
const AI_CURSOR = '\u258d';
const AI_SIGN_IN_HINT = '. Use Help \u2192 Sign in to RUVO AI.';

// The one answer in progress.
const AIStream = { active: false, typingId: null, buffer: '', bubble: null };

// The session line's text before the agent's tools wrote into it (restored when the answer ends).
let sessionLineBeforeTools = null;
// A fresh copy of the welcome screen for New Chat.
let welcomeTemplate = null;

function clearAIConversations() {
  AIConversations.clear();
}

function chatElement(id) {
  return document.getElementById(id);
}

function conversationKey(repo) {
  return repo || 'general';
}

// ---------------------------------------------------------------------------
// History sent with a message

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

/*
 * The messages to send: cut from the front to at most AI_MAX_MESSAGES and AI_MAX_HISTORY_BYTES of JSON (the last
 * message always stays), then to start with a user message.
 */
function cutAIHistory(messages) {
  const list = messages.slice();
  while (list.length > AI_MAX_MESSAGES || (list.length > 1 && utf8Length(JSON.stringify(list)) > AI_MAX_HISTORY_BYTES)) {
    list.shift();
  }
  while (list.length > 1 && list[0].role !== 'user') list.shift();
  return list;
}

// ---------------------------------------------------------------------------
// Markdown

/*
 * HTML for a chat bubble: the text is escaped first, then bold, emphasis, fenced code blocks, inline code and line
 * breaks are formatted in that order. Links are made later, from the text of the elements (see appendAIMarkup).
 */
function renderAIMarkdown(text) {
  let html = esc(text);
  html = html.replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*([^\n]+?)\*/g, '<em>$1</em>');
  html = html.replace(/```(?:\w+)?\n([\s\S]*?)```/g, '<pre><code>$1</code></pre>');
  html = html.replace(/`([^`\n]+)`/g, '<code>$1</code>');
  html = html.replace(/\n/g, '<br>');
  return html;
}

const AI_MARKUP_TOKEN = /<(\/?)(strong|em|pre|code|br)>|&(amp|lt|gt|quot|#39);|([^<&]+)|([<&])/g;
const AI_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };
const AI_LINK = /\[([^\]\n]+)\]\((https:\/\/[^\s)]+)\)/g;

/*
 * Appends renderAIMarkdown's output to `container` as elements: only its own tags (strong, em, pre, code, br) become
 * elements and only its five entities are decoded; anything else stays text. No markup parser ever sees model text.
 */
function appendAIMarkup(container, html) {
  const stack = [container];
  for (const m of html.matchAll(AI_MARKUP_TOKEN)) {
    const top = stack[stack.length - 1];
    if (m[2]) {
      const tag = m[2];
      if (tag === 'br') top.append(document.createElement('br'));
      else if (m[1] !== '/') {
        const el = document.createElement(tag);
        top.append(el);
        stack.push(el);
      } else if (stack.length > 1 && top.localName === tag) stack.pop();
    } else if (m[3]) top.append(AI_ENTITIES[m[3]]);
    else top.append(m[4] !== undefined ? m[4] : m[5]);
  }
  container.normalize();
  linkifyAIText(container);
}

function isHttpsUrl(value) {
  try {
    const url = new URL(value);
    return url.protocol === 'https:' && url.username === '' && url.password === '';
  } catch (_) {
    return false;
  }
}

// Turns [label](https://...) outside code into links that open through the shell's HTTPS-only opener.
function linkifyAIText(container) {
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.parentElement.closest('code, pre')) nodes.push(node);
  }
  for (const node of nodes) {
    const text = node.nodeValue;
    const links = [...text.matchAll(AI_LINK)].filter((m) => isHttpsUrl(m[2]));
    if (links.length === 0) continue;
    const parts = document.createDocumentFragment();
    let at = 0;
    for (const m of links) {
      parts.append(text.slice(at, m.index));
      const link = document.createElement('a');
      link.className = 'ai-link';
      link.textContent = m[1];
      link.title = m[2];
      link.tabIndex = 0;
      link.setAttribute('role', 'link');
      const url = m[2];
      link.addEventListener('click', (event) => {
        event.preventDefault();
        openExternalUrl(url);
      });
      parts.append(link);
      at = m.index + m[0].length;
    }
    parts.append(text.slice(at));
    node.replaceWith(parts);
  }
}

function fillAIText(element, text) {
  element.replaceChildren();
  appendAIMarkup(element, renderAIMarkdown(text));
}

// ---------------------------------------------------------------------------
// Bubbles

function scrollAIToBottom() {
  const list = chatElement('ai-msgs');
  if (list) list.scrollTop = list.scrollHeight;
}

function aiAvatar(role) {
  const avatar = document.createElement('div');
  avatar.className = 'ai-avatar';
  avatar.append(makeIcon(role === 'user' ? 'icons/status/avatar.svg' : 'icons/status/ai.svg'));
  return avatar;
}

// A message bubble with its rendered text; returns the bubble (null without the list).
function addAIMsg(role, text, extraClass) {
  const list = chatElement('ai-msgs');
  if (!list) return null;
  const msg = document.createElement('div');
  msg.className = 'ai-msg ' + role + (extraClass ? ' ' + extraClass : '');
  const body = document.createElement('div');
  body.className = 'ai-msg-body';
  const textArea = document.createElement('div');
  textArea.className = 'ai-msg-text';
  fillAIText(textArea, text);
  body.append(textArea);
  msg.append(aiAvatar(role), body);
  list.append(msg);
  scrollAIToBottom();
  return msg;
}

function addTypingBubble() {
  const list = chatElement('ai-msgs');
  if (!list) return null;
  const id = 'typing-' + Date.now();
  const msg = document.createElement('div');
  msg.className = 'ai-msg assistant ai-typing';
  msg.id = id;
  const dots = document.createElement('div');
  dots.className = 'ai-msg-body ai-dots';
  for (let i = 0; i < 3; i++) dots.append(document.createElement('span'));
  msg.append(aiAvatar('assistant'), dots);
  list.append(msg);
  scrollAIToBottom();
  return id;
}

function removeTypingBubble() {
  if (!AIStream.typingId) return;
  const typing = document.getElementById(AIStream.typingId);
  if (typing) typing.remove();
  AIStream.typingId = null;
}

// The answer's bubble, made on the stream's first sign of life: text area, cursor, hidden model line, tool list.
function streamBubble() {
  if (AIStream.bubble) return AIStream.bubble;
  removeTypingBubble();
  const msg = addAIMsg('assistant', '', 'streaming');
  if (!msg) return null;
  const body = msg.querySelector('.ai-msg-body');
  const tools = document.createElement('div');
  tools.className = 'ai-tools hidden';
  const cursor = document.createElement('span');
  cursor.className = 'ai-cursor';
  cursor.textContent = AI_CURSOR;
  const model = document.createElement('div');
  model.className = 'ai-model hidden';
  body.prepend(tools);
  body.append(cursor, model);
  AIStream.bubble = msg;
  return msg;
}

function resetStream() {
  AIStream.active = false;
  AIStream.typingId = null;
  AIStream.buffer = '';
  AIStream.bubble = null;
}

function removeCursor(bubble) {
  if (!bubble) return;
  const cursor = bubble.querySelector('.ai-cursor');
  if (cursor) cursor.remove();
  bubble.classList.remove('streaming');
}

function restoreSessionLine() {
  if (sessionLineBeforeTools === null) return;
  set('ai-ruvo-session', sessionLineBeforeTools);
  sessionLineBeforeTools = null;
}

function renderStreamBuffer() {
  const bubble = streamBubble();
  if (!bubble) return;
  fillAIText(bubble.querySelector('.ai-msg-text'), AIStream.buffer);
  scrollAIToBottom();
}

function finishStream() {
  if (AIStream.bubble) removeCursor(AIStream.bubble);
  else {
    removeTypingBubble();
    addAIMsg('assistant', 'No response from the AI backend.');
  }
  resetStream();
  restoreSessionLine();
}

function onAIChatChunk(payload) {
  if (!AIStream.active) return;
  AIStream.buffer += typeof payload === 'string' ? payload : '';
  renderStreamBuffer();
}

function onAIChatModel(payload) {
  if (!AIStream.active || typeof payload !== 'string' || payload === '') return;
  const bubble = streamBubble();
  if (!bubble) return;
  const line = bubble.querySelector('.ai-model');
  line.textContent = 'Answered by ' + payload;
  line.classList.remove('hidden');
  line.classList.toggle('cloud', payload.toLowerCase().includes('claude'));
}

// One row per tool call in the answer's bubble: "{tool} · running", then its final state.
function onAIToolStatus(payload) {
  if (!AIStream.active || !payload || typeof payload !== 'object') return;
  const tool = typeof payload.tool === 'string' ? payload.tool : '';
  const state = typeof payload.state === 'string' ? payload.state : '';
  if (sessionLineBeforeTools === null) {
    const line = chatElement('ai-ruvo-session');
    sessionLineBeforeTools = line ? line.textContent : '';
  }
  set('ai-ruvo-session', tool + ' \u00b7 ' + state);
  const bubble = streamBubble();
  if (!bubble) return;
  const tools = bubble.querySelector('.ai-tools');
  tools.classList.remove('hidden');
  let row = [...tools.querySelectorAll('.ai-tool.running')].reverse().find((r) => r.dataset.tool === tool);
  if (!row || state === 'running') {
    row = document.createElement('div');
    row.dataset.tool = tool;
    const name = document.createElement('span');
    name.className = 'ai-tool-name';
    name.textContent = tool;
    const stateText = document.createElement('span');
    stateText.className = 'ai-tool-state';
    row.append(name, stateText);
    tools.append(row);
  }
  row.className = 'ai-tool ' + (['running', 'completed', 'failed'].includes(state) ? state : 'other');
  row.querySelector('.ai-tool-state').textContent = state;
  scrollAIToBottom();
}

function onAIChatDone() {
  if (AIStream.active) finishStream();
}

// ---------------------------------------------------------------------------
// Sending

function aiErrorText(err) {
  const text = errorText(err);
  if (text.includes('Sign in') || text.includes('session expired')) return text + AI_SIGN_IN_HINT;
  return 'AI request failed: ' + text;
}

function removeWelcome() {
  const list = chatElement('ai-msgs');
  const welcome = list && list.querySelector('.ai-welcome');
  if (welcome) welcome.remove();
}

async function sendAI() {
  const input = chatElement('ai-input');
  if (!input || S.aiTyping) return;
  const message = input.value.trim();
  if (message === '') return;
  const mode = chatElement('ai-mode');
  const agent = Boolean(mode) && mode.value === 'agent';
  if (agent && !S.repo) {
    toast('Open a repository to use local agent tools', true);
    return;
  }
  const repo = S.repo || null;
  const key = conversationKey(repo);
  const history = cutAIHistory([...(AIConversations.get(key) || []), { role: 'user', content: message }]);

  removeWelcome();
  input.value = '';
  addAIMsg('user', message);
  setAiTyping(true);
  // The next message waits until this call has returned (its answer may be drawn before): Send says so.
  const send = chatElement('btn-ai-send');
  if (send) send.disabled = true;
  resetStream();
  AIStream.active = true;
  AIStream.typingId = addTypingBubble();
  try {
    const answer = await invoke(agent ? 'agent_chat' : 'stream_chat', { message, history, expectedRepo: repo });
    const text = typeof answer === 'string' ? answer : '';
    AIConversations.set(key, [...history, { role: 'assistant', content: text }]);
    if (AIStream.active) {
      AIStream.buffer = text;
      if (text !== '') renderStreamBuffer();
      finishStream();
    }
  } catch (err) {
    const partial = AIStream.bubble;
    removeTypingBubble();
    removeCursor(partial);
    const answeredBy = partial && partial.querySelector('.ai-model');
    if (answeredBy) answeredBy.classList.add('hidden');
    resetStream();
    restoreSessionLine();
    addAIMsg('assistant', aiErrorText(err), 'error');
    // The backend may have gone: look again, so the status line and Generate follow at once.
    runAction('checkAIStatus');
  } finally {
    setAiTyping(false);
    if (send) send.disabled = false;
  }
}

function onAIInputKey(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  sendAI();
}

// ---------------------------------------------------------------------------
// New chat, clear, saved titles

function messageCount() {
  const list = chatElement('ai-msgs');
  return list ? list.querySelectorAll('.ai-msg:not(.ai-typing)').length : 0;
}

function newAIChat() {
  if (S.aiTyping) {
    toast('Wait for the current AI request before starting a new chat');
    return;
  }
  AIConversations.delete(conversationKey(S.repo));
  const list = chatElement('ai-msgs');
  if (!list) return;
  if (messageCount() > 1) {
    const first = list.querySelector('.ai-msg.user .ai-msg-text');
    const title = first ? first.textContent.slice(0, AI_TITLE_CHARS) + '...' : 'Chat ' + new Date().toLocaleTimeString();
    saveAIHistoryTitle(title);
  }
  list.replaceChildren();
  if (welcomeTemplate) list.append(welcomeTemplate.cloneNode(true));
  toast('New chat started');
}

function clearAI() {
  if (messageCount() >= 1 && !window.confirm('Clear current chat?')) return;
  newAIChat();
}

function readAIHistory() {
  let records = [];
  try {
    const raw = localStorage.getItem(AI_HISTORY_KEY);
    const value = raw === null ? [] : JSON.parse(raw);
    if (Array.isArray(value)) records = value;
  } catch (_) {
    records = [];
  }
  return records
    .filter((r) => r && typeof r === 'object' && typeof r.title === 'string' && typeof r.timestamp === 'string' &&
      !Number.isNaN(Date.parse(r.timestamp)))
    .slice(0, AI_MAX_HISTORY);
}

function saveAIHistoryTitle(title) {
  const now = new Date();
  const records = [{ id: now.getTime(), title, timestamp: now.toISOString() }, ...readAIHistory()];
  if (records.length > AI_MAX_HISTORY) records.pop();
  try {
    localStorage.setItem(AI_HISTORY_KEY, JSON.stringify(records));
  } catch (err) {
    console.warn('[Ruvo] could not save the chat title:', err);
  }
  renderAIHistory();
}

function renderAIHistory() {
  const list = chatElement('ai-history-list');
  if (!list) return;
  const records = readAIHistory();
  if (records.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty-state';
    empty.textContent = 'No chat history';
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(...records.map((r) => {
    const row = document.createElement('div');
    row.className = 'ai-history-item';
    const icon = makeIcon('icons/status/message.svg');
    const title = document.createElement('span');
    title.className = 'ai-history-title';
    title.textContent = r.title;
    const date = document.createElement('span');
    date.className = 'ai-history-date';
    date.textContent = new Date(r.timestamp).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    row.append(icon, title, date);
    return row;
  }));
}

function toggleAIHistory() {
  const box = chatElement('ai-history');
  if (box) box.classList.toggle('collapsed');
}

// ---------------------------------------------------------------------------
// Session line and the backend's availability

function accountSignedIn() {
  const state = S.customerSession && S.customerSession.state;
  return state === 'signed_in' || state === 'renewing';
}

async function onAISessionClick() {
  if (accountSignedIn()) {
    await callAction('checkAIStatus');
    if (S.aiAvailable && S.aiBackend === 'account') chatElement('menu-ruvo-account')?.click();
    else if (!S.aiAvailable) toast(backendDownText(), true);
    return;
  }
  chatElement('menu-ruvo-sign-in')?.click();
}

const NO_LOCAL_BACKEND = 'No AI backend answers. Start one, or sign in to RUVO AI, then send your message.';
const LOCAL_BACKEND_DOWN = 'The local AI backend does not answer. Start it, then send your message.';
const GATEWAY_DOWN = 'RUVO is temporarily unavailable. Try again shortly.';

// What would help when nothing answers: a signed-in account only has to wait for the service; a local backend the
// program is set to use has to be started.
function backendDownText() {
  if (!accountSignedIn()) return NO_LOCAL_BACKEND;
  return S.aiBackend === 'account' ? GATEWAY_DOWN : LOCAL_BACKEND_DOWN;
}

// After each status check: one line under the input says when no AI backend answers, and what would help.
function updateAIBackendLine() {
  const line = chatElement('ai-backend-line');
  if (!line) return;
  line.textContent = backendDownText();
  line.classList.toggle('hidden', S.aiAvailable === true);
}

function setupAIChat() {
  const list = chatElement('ai-msgs');
  const welcome = list && list.querySelector('.ai-welcome');
  if (welcome) welcomeTemplate = welcome.cloneNode(true);
  if (list) {
    list.addEventListener('click', (event) => {
      const suggestion = event.target.closest('.ai-suggestion');
      const input = chatElement('ai-input');
      if (!suggestion || !input) return;
      input.value = suggestion.dataset.prompt || '';
      input.focus();
    });
  }
  chatElement('ai-input')?.addEventListener('keydown', onAIInputKey);
  chatElement('btn-ai-send')?.addEventListener('click', () => sendAI());
  chatElement('btn-new-chat')?.addEventListener('click', () => newAIChat());
  chatElement('btn-clear-ai')?.addEventListener('click', () => clearAI());
  document.querySelector('#ai-history .ai-history-hdr')?.addEventListener('click', () => toggleAIHistory());
  chatElement('ai-ruvo-session')?.addEventListener('click', () => onAISessionClick());
  listen('ai-chat-chunk', onAIChatChunk);
  listen('ai-chat-done', onAIChatDone);
  listen('ai-chat-model', onAIChatModel);
  listen('ai-tool-status', onAIToolStatus);
  renderAIHistory();
}

registerAction('clearAIConversations', clearAIConversations);
registerAction('updateAIBackendLine', updateAIBackendLine);
document.addEventListener('DOMContentLoaded', setupAIChat);
