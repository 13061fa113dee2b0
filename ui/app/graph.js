/*
 * graph.js: the commit graph canvas and the switching of the main view.
 *
 * The lane layout is computed once per change of the loaded history; a frame draws
 * only the rows and edges in view on a canvas the size of the viewport, moved along
 * with the scroll position over a spacer that gives the container its extent.
 */
/* exported GRAPH, getLaneColor, hexA, roundRect, fitText, getInitials, stringToColor, calculateGraphLayout,
   getGraphLayout, invalidateGraphLayout, drawGraphEdge, drawAvatar, renderGraph, scheduleGraphRender,
   graphContentPoint, getRowAtY, commitAt, commitRowAt, futureCommitAt, setupCanvas, setMainView, backToGraphView,
   initView */
'use strict';

const GRAPH = Object.freeze({
  LANE_W: 24,
  ROW_H: 36,
  OX: 170,
  OY: 34,
  HIT_R: 14,
  UNCOMMITTED_SPACING: 72,
  NODE_R: 6,
  HEAD_R: 7,
  MERGE_R: 6,
  EDGE_WIDTH: 2,
  EDGE_WIDTH_MAIN: 2.25,
  EDGE_ALPHA: 0.78,
  EDGE_CROSS_ALPHA: 0.88,
  EDGE_NODE_GAP: 2,
  EDGE_VIEWPORT_PAD: 40,
});

const GRAPH_FONTS = Object.freeze({
  pill: '500 10px Inter, sans-serif',
  pillHead: '600 10px Inter, sans-serif',
  msg: '400 14px Inter, sans-serif',
  ts: '400 11px Inter, sans-serif',
  wip: '600 14px Inter, sans-serif',
  badge: '600 12px Inter, sans-serif',
});

const LANE_FALLBACK = ['#00cfff', '#7c3aed', '#3b82f6', '#e879f9', '#22c55e', '#f59e0b', '#38bdf8', '#f87171'];
const THEME_KEYS = [
  ['bg', '--graph-bg', '#0a0f1c'],
  ['text', '--graph-text', '#a9b7d0'],
  ['textSel', '--graph-text-sel', '#f5f7ff'],
  ['selRing', '--graph-sel-ring', '#f5f7ff'],
  ['head', '--graph-head', '#00cfff'],
  ['wip', '--graph-wip', '#f59e0b'],
  ['branchLocal', '--graph-branch-local', '#3b82f6'],
  ['tag', '--graph-tag', '#fb923c'],
  ['textInv', '--text-inv', '#060913'],
];

// Ref pill icons drawn from 24-unit paths: a branch for local refs, one mark per provider.
const GRAPH_REF_ICONS = Object.freeze({
  local: { path: 'M6 3v12M18 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM18 9a9 9 0 0 1-9 9', stroke: true },
  github: { path: 'M12 2a10 10 0 0 0-3.2 19.5c.5.1.7-.2.7-.5v-1.7c-2.8.6-3.4-1.3-3.4-1.3-.5-1.2-1.1-1.5-1.1-1.5-.9-.6.1-.6.1-.6 1 .1 1.5 1 1.5 1 .9 1.5 2.4 1.1 2.9.8.1-.7.4-1.1.6-1.3-2.2-.3-4.6-1.1-4.6-5a3.9 3.9 0 0 1 1-2.7 3.6 3.6 0 0 1 .1-2.7s.8-.3 2.7 1a9.4 9.4 0 0 1 5 0c1.9-1.3 2.7-1 2.7-1a3.6 3.6 0 0 1 .1 2.7 3.9 3.9 0 0 1 1 2.7c0 3.9-2.4 4.7-4.6 5 .4.3.7.9.7 1.9V21c0 .3.2.6.7.5A10 10 0 0 0 12 2z', stroke: false },
  gitlab: { path: 'M12 21.5 3 14.9l1.4-4.3L7.2 2l2.7 8.6h4.2L16.8 2l2.8 8.6 1.4 4.3z', stroke: false },
  bitbucket: { path: 'M3 3.5h18l-2.6 17H5.6zM9.5 15h5l.9-6H8.6z', stroke: false },
});
const GRAPH_ICON_PATHS = new Map();

function graphIconPath(icon) {
  if (!GRAPH_ICON_PATHS.has(icon.path)) GRAPH_ICON_PATHS.set(icon.path, new Path2D(icon.path));
  return GRAPH_ICON_PATHS.get(icon.path);
}

let graphLayoutCache = null;
let graphFrameRequested = false;
let graphBackingSize = '';
let graphHeaderLefts = ['', '', ''];
let graphSpacerSize = { element: null, width: -1, height: -1 };
// Relative times of the rows drawn, reused within one minute (dates are slow to format).
let graphTimeTexts = new Map();
// The dated texts again by timestamp, so that a row in view for several frames finds its day's text without a Date.
let graphDatedTexts = new Map();
let graphTimeMinute = -1;

// ---------------------------------------------------------------------------
// Theme and small drawing helpers

// The colours come from the style sheets' custom properties; reading them is a style computation and twenty new
// strings, so they are read again only when the root's or the body's classes or inline style change.
let graphTheme = { key: null, theme: null };

function readGraphTheme() {
  const root = document.documentElement;
  const key = root.className + '|' + root.getAttribute('style') + '|' + (document.body ? document.body.className : '');
  if (graphTheme.key !== key) graphTheme = { key, theme: computeGraphTheme() };
  return graphTheme.theme;
}

function computeGraphTheme() {
  const style = getComputedStyle(document.documentElement);
  const read = (name, fallback) => {
    const value = style.getPropertyValue(name).trim();
    return value === '' ? fallback : value;
  };
  const theme = { lanes: LANE_FALLBACK.map((c, i) => read('--lane-' + i, c)) };
  for (const [key, name, fallback] of THEME_KEYS) theme[key] = read(name, fallback);
  return theme;
}

function getLaneColor(lane, theme) {
  const palette = theme && Array.isArray(theme.lanes) ? theme.lanes : LANE_FALLBACK;
  if (palette.length === 0) return '#00cfff';
  const n = palette.length;
  return palette[((Number(lane) % n) + n) % n];
}

// Every row asks for the same few colours; keeping the answers spares a parse and a new string per row.
const hexAColours = new Map();

function hexA(colour, alpha) {
  if (typeof colour !== 'string') return colour;
  let byAlpha = hexAColours.get(colour);
  if (byAlpha === undefined) {
    if (hexAColours.size > 1000) hexAColours.clear();
    byAlpha = new Map();
    hexAColours.set(colour, byAlpha);
  }
  let rgba = byAlpha.get(alpha);
  if (rgba === undefined) {
    rgba = rgbaOf(colour, alpha);
    byAlpha.set(alpha, rgba);
  }
  return rgba;
}

function rgbaOf(colour, alpha) {
  const m = /^#?([0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) return colour;
  const v = parseInt(m[1], 16);
  return 'rgba(' + ((v >> 16) & 255) + ',' + ((v >> 8) & 255) + ',' + (v & 255) + ',' + alpha + ')';
}

function roundRect(ctx, x, y, w, h, r) {
  if (!(w > 0) || !(h > 0)) return false;
  const radius = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + radius, y);
  ctx.lineTo(x + w - radius, y);
  ctx.arcTo(x + w, y, x + w, y + radius, radius);
  ctx.lineTo(x + w, y + h - radius);
  ctx.arcTo(x + w, y + h, x + w - radius, y + h, radius);
  ctx.lineTo(x + radius, y + h);
  ctx.arcTo(x, y + h, x, y + h - radius, radius);
  ctx.lineTo(x, y + radius);
  ctx.arcTo(x, y, x + radius, y, radius);
  ctx.closePath();
  return true;
}

/*
 * Measures of the texts drawn in the graph, per font. A row stays in view for several frames and most texts (times,
 * ref names) repeat, while measuring shapes the text anew each time. A width depends on the font and the text only
 * (the graph changes no other text setting of the context), so it is kept until a font finishes loading. Each font
 * is drawn with one baseline (pills "middle", the rest "alphabetic"), the one the extents above and below it are
 * measured from.
 */
let graphTextWidths = new Map();
const GRAPH_TEXT_WIDTHS_MAX = 4000;

// The last cut of each message: { width, text } by message, for the message font.
let graphMessageFits = new Map();

function forgetGraphTextWidths() {
  graphTextWidths = new Map();
  graphMessageFits = new Map();
}

if (typeof document !== 'undefined' && document.fonts && typeof document.fonts.addEventListener === 'function') {
  document.fonts.addEventListener('loadingdone', forgetGraphTextWidths);
}

// { width, up, down } of `text` in `font`, which must be the context's font at the time (up and down: how far the
// ink reaches above and below the baseline).
function textMeasure(ctx, font, text) {
  let measures = graphTextWidths.get(font);
  if (measures === undefined) {
    measures = new Map();
    graphTextWidths.set(font, measures);
  } else if (measures.size > GRAPH_TEXT_WIDTHS_MAX) {
    measures.clear();
  }
  let measure = measures.get(text);
  if (measure === undefined) {
    const m = ctx.measureText(text);
    measure = { width: m.width, up: m.actualBoundingBoxAscent, down: m.actualBoundingBoxDescent };
    measures.set(text, measure);
  }
  return measure;
}

function textWidth(ctx, font, text) {
  return textMeasure(ctx, font, text).width;
}

function widthIn(ctx, font, text) {
  return font === undefined ? ctx.measureText(text).width : textWidth(ctx, font, text);
}

// The longest prefix that fits `width` together with "…" (the text itself when it fits). With `font`, the
// context's current font, widths come from the graph's cache.
function fitText(ctx, text, width, font) {
  const s = String(text);
  if (!(width > 0)) return '';
  if (widthIn(ctx, font, s) <= width) return s;
  if (widthIn(ctx, font, '…') > width) return '';
  let lo = 0;
  let hi = s.length;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (widthIn(ctx, font, s.slice(0, mid) + '…') <= width) lo = mid;
    else hi = mid - 1;
  }
  return s.slice(0, lo) + '…';
}

function getInitials(name) {
  const words = String(name || '').split(' ');
  let out = '';
  for (const w of words) if (w.length > 0) out += w[0];
  return out.slice(0, 2).toUpperCase();
}

function stringToColor(text) {
  const s = String(text || '');
  let h = 0;
  for (let i = 0; i < s.length; i++) {
    const shifted = (h | 0) << 5;
    h = s.charCodeAt(i) + (shifted - h);
  }
  const hue = Math.abs(h % 360);
  return 'hsl(' + hue + ', 60%, 45%)';
}

// ---------------------------------------------------------------------------
// Lane layout

function lowerBound(sorted, value) {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (sorted[mid] < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function nodeRadius(commit) {
  if (commit && commit.is_head) return GRAPH.HEAD_R;
  if (commit && Array.isArray(commit.parents) && commit.parents.length > 1) return GRAPH.MERGE_R;
  return GRAPH.NODE_R;
}

function cleanParents(parents) {
  const list = Array.isArray(parents) ? parents : [];
  if (list.length <= 1) return list;
  const seen = new Set();
  const out = [];
  for (const p of list) {
    if (!p || seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

function calculateGraphLayout(commits) {
  const rows = Array.isArray(commits) ? commits : [];
  const lanes = new Array(rows.length).fill(-1);
  const laneByHash = new Map();
  const rowByHash = new Map();
  const edges = [];
  rows.forEach((c, i) => {
    if (c && c.hash) rowByHash.set(c.hash, i);
  });
  if (rows.length === 0) return { lanes, laneByHash, rowByHash, edges, maxLane: 0 };

  const active = [];
  const freeLanes = [];
  const expectedBy = new Map();
  let nextLane = 0;
  let maxLane = 0;

  const takeLane = () => {
    const lane = freeLanes.length > 0 ? freeLanes.shift() : nextLane++;
    active[lane] = '';
    if (lane > maxLane) maxLane = lane;
    return lane;
  };
  const releaseLane = (lane) => {
    if (lane < 0 || active[lane]) return;
    const at = lowerBound(freeLanes, lane);
    if (freeLanes[at] !== lane) freeLanes.splice(at, 0, lane);
  };
  const expect = (lane, hash) => {
    active[lane] = hash;
    const list = expectedBy.get(hash);
    if (list) list.push(lane);
    else expectedBy.set(hash, [lane]);
  };

  for (let row = 0; row < rows.length; row++) {
    const commit = rows[row];
    if (!commit || !commit.hash) continue;
    const hash = commit.hash;
    let lane;
    const waiting = expectedBy.get(hash);
    if (waiting && waiting.length > 0) {
      lane = Math.min(...waiting);
      expectedBy.delete(hash);
      for (const other of waiting) {
        if (other === lane) continue;
        active[other] = '';
        releaseLane(other);
      }
    } else {
      if (waiting) expectedBy.delete(hash);
      lane = takeLane();
    }
    active[lane] = '';
    lanes[row] = lane;
    laneByHash.set(hash, lane);

    const parents = cleanParents(commit.parents);
    if (parents.length === 0 || !parents[0]) {
      releaseLane(lane);
      continue;
    }
    const radius = nodeRadius(commit);
    const first = parents[0];
    expect(lane, first);
    for (let p = 1; p < parents.length; p++) {
      const parent = parents[p];
      const expecting = expectedBy.get(parent);
      let route;
      if (expecting && expecting.length > 0) {
        route = expecting[0];
      } else {
        route = takeLane();
        expect(route, parent);
      }
      if (rowByHash.has(parent)) {
        edges.push({ childRow: row, parentRow: rowByHash.get(parent), childLane: lane, routeLane: route, parentHash: parent, childRadius: radius });
      }
    }
    if (rowByHash.has(first)) {
      edges.push({ childRow: row, parentRow: rowByHash.get(first), childLane: lane, routeLane: lane, parentHash: first, childRadius: radius });
    }
    // Lanes whose expectation was emptied at this row become free.
    for (let l = 0; l < active.length; l++) if (!active[l]) releaseLane(l);
  }

  const kept = [];
  for (const e of edges) {
    if (!laneByHash.has(e.parentHash)) continue;
    e.parentLane = laneByHash.get(e.parentHash);
    e.parentRadius = nodeRadius(rows[e.parentRow]);
    e.top = Math.min(e.childRow, e.parentRow);
    e.bottom = Math.max(e.childRow, e.parentRow);
    e.minLane = Math.min(e.childLane, e.parentLane, e.routeLane);
    e.maxLane = Math.max(e.childLane, e.parentLane, e.routeLane);
    kept.push(e);
  }
  return { lanes, laneByHash, rowByHash, edges: kept, maxLane };
}

function headHash(commits) {
  const head = commits.find((c) => c && c.is_head);
  return head ? head.hash : null;
}

function getGraphLayout() {
  const commits = S.commits;
  const head = headHash(commits);
  const c = graphLayoutCache;
  if (c && c.commits === commits && c.version === S.commitsVersion && c.length === commits.length && c.head === head) {
    return c.layout;
  }
  graphLayoutCache = null;
  const layout = packGraphLayout(calculateGraphLayout(commits));
  graphLayoutCache = { commits, version: S.commitsVersion, length: commits.length, head, layout };
  return layout;
}

// Rows per block of the edge index.
const EDGE_BLOCK_ROWS = 32;

/*
 * The layout the frames draw from, kept while the history stays: lanes and edges in typed arrays (one column per
 * edge field) rather than an object per commit and per edge, so that a long history adds little for the collector
 * to trace. It also holds, per block of rows, the edges whose row interval meets the block (`blockStart` indexes
 * `blockEdges`), so that a frame looks only at the edges near the rows in view.
 */
function packGraphLayout(layout) {
  const edges = layout.edges;
  const n = edges.length;
  const packed = {
    lanes: Int32Array.from(layout.lanes),
    maxLane: layout.maxLane,
    edgeCount: n,
    childRow: new Int32Array(n),
    parentRow: new Int32Array(n),
    childLane: new Int32Array(n),
    parentLane: new Int32Array(n),
    routeLane: new Int32Array(n),
    minLane: new Int32Array(n),
    maxLanes: new Int32Array(n),
    childRadius: new Float64Array(n),
    parentRadius: new Float64Array(n),
    blockStart: null,
    blockEdges: null,
  };
  let blocks = 0;
  for (let i = 0; i < n; i++) {
    const e = edges[i];
    packed.childRow[i] = e.childRow;
    packed.parentRow[i] = e.parentRow;
    packed.childLane[i] = e.childLane;
    packed.parentLane[i] = e.parentLane;
    packed.routeLane[i] = e.routeLane;
    packed.minLane[i] = e.minLane;
    packed.maxLanes[i] = e.maxLane;
    packed.childRadius[i] = e.childRadius;
    packed.parentRadius[i] = e.parentRadius;
    blocks = Math.max(blocks, Math.floor(e.bottom / EDGE_BLOCK_ROWS) + 1);
  }
  // Counting pass, then each block's edges in layout order.
  const start = new Int32Array(blocks + 1);
  for (const e of edges) {
    for (let b = Math.floor(e.top / EDGE_BLOCK_ROWS); b <= Math.floor(e.bottom / EDGE_BLOCK_ROWS); b++) start[b + 1]++;
  }
  for (let b = 0; b < blocks; b++) start[b + 1] += start[b];
  const fill = start.slice(0, blocks);
  const list = new Int32Array(start[blocks]);
  for (let i = 0; i < n; i++) {
    const e = edges[i];
    for (let b = Math.floor(e.top / EDGE_BLOCK_ROWS); b <= Math.floor(e.bottom / EDGE_BLOCK_ROWS); b++) list[fill[b]++] = i;
  }
  packed.blockStart = start;
  packed.blockEdges = list;
  return packed;
}

function invalidateGraphLayout() {
  graphLayoutCache = null;
}

// ---------------------------------------------------------------------------
// Geometry

function graphYOffset() {
  return S.staged.length > 0 || S.unstaged.length > 0 ? GRAPH.UNCOMMITTED_SPACING : 0;
}

// The branch column's width, set by dragging its edge in the header and kept between starts; GRAPH.OX until then.
const GRAPH_COLUMN_KEY = 'graph-branch-column';
const GRAPH_COLUMN_MIN = 60;
const GRAPH_COLUMN_MAX = 480;
let graphColumnWidth = null;

function graphColumnLeft() {
  if (graphColumnWidth === null) {
    let stored = NaN;
    try {
      stored = Number.parseInt(localStorage.getItem(GRAPH_COLUMN_KEY) || '', 10);
    } catch (_) {
      stored = NaN;
    }
    graphColumnWidth = stored >= GRAPH_COLUMN_MIN && stored <= GRAPH_COLUMN_MAX ? stored : GRAPH.OX;
  }
  return graphColumnWidth;
}

function setGraphColumnLeft(width, store) {
  graphColumnWidth = Math.round(Math.min(GRAPH_COLUMN_MAX, Math.max(GRAPH_COLUMN_MIN, width)));
  if (store) {
    try {
      localStorage.setItem(GRAPH_COLUMN_KEY, String(graphColumnWidth));
    } catch (err) {
      console.warn('[Ruvo] could not store the branch column width:', err);
    }
  }
  scheduleGraphRender();
}

function laneX(lane) {
  return graphColumnLeft() + lane * GRAPH.LANE_W;
}

function rowY(row, yOffset) {
  return GRAPH.OY + yOffset + row * GRAPH.ROW_H;
}

function messageX(layout) {
  return graphColumnLeft() + (layout.maxLane + 1) * GRAPH.LANE_W + 10;
}

// ---------------------------------------------------------------------------
// Edges

function edgeTransition(ctx, xa, ya, xb, yb) {
  const h = (yb - ya) / 2;
  ctx.bezierCurveTo(xa, ya + h, xb, yb - h, xb, yb);
}

function drawGraphEdge(ctx, x1, y1, x2, y2, childRadius, parentRadius, xr) {
  const start = y1 + childRadius + GRAPH.EDGE_NODE_GAP;
  const end = y2 - parentRadius - GRAPH.EDGE_NODE_GAP;
  if (!(end > start)) return;
  ctx.beginPath();
  ctx.moveTo(x1, start);
  if (Math.abs(x1 - x2) < 0.5 && Math.abs(x1 - xr) < 0.5) {
    ctx.lineTo(x2, end);
  } else if (y2 - y1 < 1.35 * GRAPH.ROW_H) {
    edgeTransition(ctx, x1, start, x2, end);
  } else {
    const span = Math.min(GRAPH.ROW_H - childRadius - 2, (end - start) / 2);
    let x = x1;
    let y = start;
    if (Math.abs(xr - x1) >= 0.5) {
      edgeTransition(ctx, x, y, xr, y + span);
      x = xr;
      y += span;
    }
    if (Math.abs(xr - x2) >= 0.5) {
      const turn = Math.max(y, end - span);
      ctx.lineTo(x, turn);
      edgeTransition(ctx, x, turn, x2, end);
    } else {
      ctx.lineTo(x, end);
    }
  }
  ctx.stroke();
}

// The edges of one frame, reused from frame to frame.
const graphFrameEdges = [];
const byIndex = (a, b) => a - b;

// The indexes, in layout order, of the edges whose rows meet [from, to] (valid until the next call).
function edgesInRows(layout, from, to) {
  const { blockStart, blockEdges, childRow, parentRow } = layout;
  const out = graphFrameEdges;
  out.length = 0;
  const low = Math.max(0, from);
  const lastBlock = Math.min(Math.floor(to / EDGE_BLOCK_ROWS), blockStart.length - 2);
  for (let b = Math.floor(low / EDGE_BLOCK_ROWS); b <= lastBlock; b++) {
    for (let k = blockStart[b]; k < blockStart[b + 1]; k++) {
      const index = blockEdges[k];
      const top = Math.min(childRow[index], parentRow[index]);
      const bottom = Math.max(childRow[index], parentRow[index]);
      if (bottom < from || top > to) continue;
      // An edge over several blocks is taken once, in the first block of the range it meets.
      if (Math.floor(Math.max(top, low) / EDGE_BLOCK_ROWS) === b) out.push(index);
    }
  }
  return out.sort(byIndex);
}

function drawGraphEdges(ctx, layout, theme, yOffset, first, last, viewLeft, viewRight) {
  const pad = GRAPH.EDGE_VIEWPORT_PAD;
  let colour = null;
  let alpha = null;
  let width = null;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const edges = edgesInRows(layout, first - 1, last + 1);
  for (let k = 0; k < edges.length; k++) {
    const index = edges[k];
    if (laneX(layout.maxLanes[index]) + pad < viewLeft - pad || laneX(layout.minLane[index]) - pad > viewRight + pad) {
      continue;
    }
    const childLane = layout.childLane[index];
    const parentLane = layout.parentLane[index];
    const routeLane = layout.routeLane[index];
    const sameLane = childLane === parentLane;
    const c = getLaneColor(routeLane, theme);
    const a = sameLane ? GRAPH.EDGE_ALPHA : GRAPH.EDGE_CROSS_ALPHA;
    const w = sameLane ? GRAPH.EDGE_WIDTH_MAIN : GRAPH.EDGE_WIDTH;
    if (c !== colour) { ctx.strokeStyle = c; colour = c; }
    if (a !== alpha) { ctx.globalAlpha = a; alpha = a; }
    if (w !== width) { ctx.lineWidth = w; width = w; }
    drawGraphEdge(ctx, laneX(childLane), rowY(layout.childRow[index], yOffset), laneX(parentLane),
      rowY(layout.parentRow[index], yOffset), layout.childRadius[index], layout.parentRadius[index], laneX(routeLane));
  }
  ctx.globalAlpha = 1;
}

// ---------------------------------------------------------------------------
// Avatars

function drawAvatar(ctx, x, y, radius, url, key) {
  const k = String(key || '');
  let img = null;
  if (url) {
    img = AvatarCache.get(k);
    if (img === undefined) {
      img = new Image();
      img.crossOrigin = 'anonymous';
      AvatarCache.set(k, img);
      img.onload = () => {
        AvatarCache.set(k, img);
        scheduleGraphRender();
      };
      img.onerror = () => AvatarCache.set(k, 'failed');
      img.src = url;
    }
  }
  if (img && img !== 'failed' && img.complete && img.naturalWidth > 0) {
    ctx.save();
    ctx.beginPath();
    ctx.arc(x, y, radius - 1, 0, Math.PI * 2);
    ctx.clip();
    ctx.drawImage(img, x - radius, y - radius, radius * 2, radius * 2);
    ctx.restore();
    return;
  }
  const look = initialsLook(k, radius);
  ctx.beginPath();
  ctx.arc(x, y, radius - 1, 0, Math.PI * 2);
  ctx.fillStyle = look.colour;
  ctx.fill();
  ctx.fillStyle = '#fff';
  ctx.font = look.font;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(look.initials, x, y + radius * 0.3);
  ctx.textAlign = 'left';
}

// The circle colour, initials and font of an author without a picture, worked out once per author and size
// rather than on every frame.
// Kept by radius, then author, so that a lookup builds no key.
const initialsLooks = new Map();

function initialsLook(key, radius) {
  let byKey = initialsLooks.get(radius);
  if (byKey === undefined) {
    byKey = new Map();
    initialsLooks.set(radius, byKey);
  }
  let look = byKey.get(key);
  if (look === undefined) {
    if (byKey.size > 5000) byKey.clear();
    const at = key.indexOf('@');
    look = {
      colour: stringToColor(key),
      initials: getInitials(at > 0 ? key.slice(0, at) : key),
      font: '600 ' + Math.floor(radius * 0.85) + 'px Inter, sans-serif',
    };
    byKey.set(key, look);
  }
  return look;
}

// ---------------------------------------------------------------------------
// Ref pills

function groupBranchNames(names) {
  const groups = new Map();
  for (const raw of Array.isArray(names) ? names : []) {
    const name = String(raw);
    if (name === 'HEAD') continue;
    const remote = name.startsWith('origin/');
    const key = remote ? name.slice('origin/'.length) : name;
    if (!groups.has(key)) groups.set(key, { name: key, local: false, remote: false });
    const g = groups.get(key);
    if (remote) g.remote = true;
    else g.local = true;
  }
  return [...groups.values()];
}

function drawRefIcon(ctx, icon, x, cy) {
  if (!icon) return;
  ctx.save();
  ctx.translate(x, cy - 6);
  ctx.scale(12 / 24, 12 / 24);
  const path = graphIconPath(icon);
  if (icon.stroke) {
    ctx.strokeStyle = 'rgba(255,255,255,0.92)';
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.stroke(path);
  } else {
    ctx.fillStyle = 'rgba(255,255,255,0.92)';
    ctx.fill(path);
  }
  ctx.restore();
}

function providerIcon() {
  const provider = typeof Auth !== 'undefined' && Auth && Auth.provider ? String(Auth.provider).toLowerCase() : 'github';
  return GRAPH_REF_ICONS[provider] || null;
}

function fillPill(ctx, x, cy, w, fill, selected) {
  roundRect(ctx, x, cy - 10, w, 20, 5);
  ctx.fillStyle = fill;
  ctx.fill();
  if (selected) {
    ctx.strokeStyle = 'rgba(255,255,255,0.8)';
    ctx.lineWidth = 1;
    ctx.stroke();
  }
}

// The local branch HEAD is on: its name, null when HEAD is detached, undefined while the branch list is unknown.
function headBranchName() {
  if (!Array.isArray(S.branches) || S.branches.length === 0) return undefined;
  const head = S.branches.find((b) => b && b.is_head === true && b.is_remote !== true);
  return head ? String(head.name) : null;
}

function drawBranchConnector(ctx, commit, cx, cy, colour, theme, selected) {
  const tags = Array.isArray(commit.tags) ? commit.tags : [];
  const branches = Array.isArray(commit.branches) ? commit.branches : [];
  if (branches.length === 0 && tags.length === 0 && !commit.is_head) return;
  const limit = cx - 30;
  let x = 10;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  const groups = groupBranchNames(branches);
  // Only the branch HEAD is on gets the check (several may point at its commit); HEAD detached at a branch's commit
  // gets its own pill. Until the branch list is read, every local branch at HEAD counts.
  const current = commit.is_head ? headBranchName() : undefined;
  const checked = (g) => Boolean(commit.is_head) && g.local && (current === undefined || g.name === current);
  if (commit.is_head && !groups.some(checked)) {
    ctx.font = GRAPH_FONTS.pillHead;
    const w = textWidth(ctx, GRAPH_FONTS.pillHead, 'HEAD') + 16;
    if (x + w <= limit) {
      fillPill(ctx, x, cy, w, theme.head, false);
      ctx.fillStyle = theme.textInv;
      ctx.fillText('HEAD', x + 8, cy + 1);
      x += w + 4;
    }
  }
  ctx.font = GRAPH_FONTS.pill;
  for (const g of groups) {
    const icons = (g.local ? 1 : 0) + (g.remote ? 1 : 0);
    const fixed = icons * 12 + (icons === 2 ? 2 : 0) + 4 + 16;
    const room = limit - x;
    if (room < fixed + 12) break;
    let label = (checked(g) ? '✓ ' : '') + g.name;
    let truncated = false;
    if (textWidth(ctx, GRAPH_FONTS.pill, label) > room - fixed) {
      label = fitText(ctx, label, room - fixed, GRAPH_FONTS.pill);
      if (label === '' || label === '…') break;
      truncated = true;
    }
    const w = fixed + textWidth(ctx, GRAPH_FONTS.pill, label);
    fillPill(ctx, x, cy, w, colour, selected);
    let ix = x + 8;
    if (g.local) {
      drawRefIcon(ctx, GRAPH_REF_ICONS.local, ix, cy);
      ix += 12 + (g.remote ? 2 : 0);
    }
    if (g.remote) {
      drawRefIcon(ctx, providerIcon(), ix, cy);
      ix += 12;
    }
    ctx.font = GRAPH_FONTS.pill;
    ctx.fillStyle = '#ffffff';
    ctx.textBaseline = 'middle';
    ctx.fillText(label, ix + 4, cy + 1);
    if (truncated) return;
    x += w + 4;
  }
  for (const tag of tags) {
    const room = limit - x;
    if (room < 16 + 12) break;
    let label = String(tag);
    let truncated = false;
    if (textWidth(ctx, GRAPH_FONTS.pill, label) > room - 16) {
      label = fitText(ctx, label, room - 16, GRAPH_FONTS.pill);
      if (label === '' || label === '…') break;
      truncated = true;
    }
    const w = textWidth(ctx, GRAPH_FONTS.pill, label) + 16;
    fillPill(ctx, x, cy, w, theme.tag, selected);
    ctx.fillStyle = theme.textInv;
    ctx.fillText(label, x + 8, cy + 1);
    if (truncated) return;
    x += w + 4;
  }
}

// ---------------------------------------------------------------------------
// Rows

function firstLine(text) {
  const s = String(text || '');
  const end = s.indexOf('\n');
  return end < 0 ? s : s.slice(0, end);
}

// A message cut at its "#123" references: text and reference parts alternate, starting with text ('' when the
// message starts with a reference). Kept per message while its row stays in view.
let graphMessageParts = new Map();

function messageParts(text) {
  let parts = graphMessageParts.get(text);
  if (parts === undefined) {
    if (graphMessageParts.size > GRAPH_TEXT_WIDTHS_MAX) graphMessageParts = new Map();
    parts = text.split(/(#\d+)/);
    graphMessageParts.set(text, parts);
  }
  return parts;
}

// fitText for a message in the message font; a row keeps its cut while the room for it stays the same.
function fitMessage(ctx, text, width) {
  let fit = graphMessageFits.get(text);
  if (fit === undefined || fit.width !== width) {
    if (graphMessageFits.size > GRAPH_TEXT_WIDTHS_MAX) graphMessageFits = new Map();
    fit = { width, text: fitText(ctx, text, width, GRAPH_FONTS.msg) };
    graphMessageFits.set(text, fit);
  }
  return fit.text;
}

// Message text (in the message font) with "#123" references drawn in the branch colour.
function drawMessage(ctx, text, x, y, theme) {
  if (!text.includes('#')) {
    ctx.fillStyle = theme.textSel;
    ctx.fillText(text, x, y);
    return;
  }
  const parts = messageParts(text);
  let at = x;
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (part === '') continue;
    // split() with a capturing group puts the references at the odd places.
    ctx.fillStyle = i % 2 === 1 ? theme.branchLocal : theme.textSel;
    ctx.fillText(part, at, y);
    // The last part needs no measuring: nothing follows it.
    if (i < parts.length - 1) at += textWidth(ctx, GRAPH_FONTS.msg, part);
  }
}

// Commits older than a year show their local date, the same for every commit of one day: those texts are kept per
// day, so that scrolling through a long history neither formats a date per row nor keeps a text per commit.
const DATED_AFTER_SECONDS = 31536000;

function graphTimeText(timestamp) {
  const now = Date.now();
  const minute = Math.floor(now / 60000);
  if (minute !== graphTimeMinute || graphTimeTexts.size > 5000 || graphDatedTexts.size > 5000) {
    graphTimeMinute = minute;
    graphTimeTexts = new Map();
    graphDatedTexts = new Map();
  }
  const seconds = Number(timestamp);
  const dated = Number.isFinite(seconds) && Math.floor(now / 1000) - seconds >= DATED_AFTER_SECONDS;
  let key = timestamp;
  if (dated) {
    const known = graphDatedTexts.get(seconds);
    if (known !== undefined) return known;
    const day = new Date(seconds * 1000);
    // A negative number, so that it never meets a timestamp key.
    key = -(day.getFullYear() * 10000 + day.getMonth() * 100 + day.getDate()) - 1;
  }
  let text = graphTimeTexts.get(key);
  if (text === undefined) {
    text = relTime(timestamp);
    graphTimeTexts.set(key, text);
  }
  if (dated) graphDatedTexts.set(seconds, text);
  return text;
}

// Everything of a row but its time and message.
function drawCommitRowShapes(ctx, commit, row, lane, view) {
  const { theme, yOffset, msgX, left, right } = view;
  const cx = laneX(lane);
  const cy = rowY(row, yOffset);
  const colour = getLaneColor(lane, theme);
  const selected = Boolean(S.selectedCommit && S.selectedCommit.hash === commit.hash);
  const radius = commit.is_head ? GRAPH.HEAD_R : GRAPH.NODE_R;

  if (selected) {
    ctx.fillStyle = hexA(colour, 0.12);
    ctx.fillRect(left, cy - GRAPH.ROW_H / 2, right - left, GRAPH.ROW_H);
  } else if (commit.is_head) {
    ctx.fillStyle = hexA(theme.head, 0.06);
    ctx.fillRect(left, cy - GRAPH.ROW_H / 2, right - left, GRAPH.ROW_H);
  }
  drawBranchConnector(ctx, commit, cx, cy, colour, theme, selected);
  ctx.textBaseline = 'alphabetic';
  const key = commit.email ? commit.email : String(commit.author || '');
  drawAvatar(ctx, cx, cy, radius, getAvatarUrl(commit.email, commit.author), key);

  ctx.lineWidth = 2;
  ctx.strokeStyle = colour;
  ctx.beginPath();
  ctx.arc(cx, cy, radius, 0, Math.PI * 2);
  ctx.stroke();
  if (selected) {
    ctx.strokeStyle = theme.selRing;
    ctx.beginPath();
    ctx.arc(cx, cy, radius + 3, 0, Math.PI * 2);
    ctx.stroke();
    ctx.lineWidth = 1;
    ctx.strokeStyle = hexA(colour, 0.35);
    ctx.beginPath();
    ctx.arc(cx, cy, radius + 6, 0, Math.PI * 2);
    ctx.stroke();
  }
  if (roundRect(ctx, msgX - 14, cy - 9, 3, 18, 1.5)) {
    ctx.fillStyle = colour;
    ctx.fill();
  }
  ctx.fillStyle = hexA(theme.text, 0.05);
  ctx.fillRect(msgX - 20, cy + GRAPH.ROW_H / 2, right - (msgX - 20), 1);
}

// The time's left edge in a row (in the time font).
function rowTimeX(ctx, time, right) {
  return right - 12 - textWidth(ctx, GRAPH_FONTS.ts, time);
}

// The row's message cut to the room left of its time, or null when there is too little room (in the message font).
function rowMessage(ctx, commit, timeX, msgX) {
  const avail = timeX - msgX - 24;
  return avail >= 30 ? fitMessage(ctx, firstLine(commit.message), avail) : null;
}

function drawCommitRow(ctx, commit, row, lane, view) {
  const { theme, yOffset, msgX, right } = view;
  const cy = rowY(row, yOffset);
  drawCommitRowShapes(ctx, commit, row, lane, view);
  ctx.font = GRAPH_FONTS.ts;
  const time = graphTimeText(commit.timestamp);
  const timeX = rowTimeX(ctx, time, right);
  ctx.globalAlpha = 0.65;
  ctx.fillStyle = theme.text;
  ctx.fillText(time, timeX, cy + 4);
  ctx.globalAlpha = 1;

  ctx.font = GRAPH_FONTS.msg;
  const message = rowMessage(ctx, commit, timeX, msgX);
  if (message !== null) drawMessage(ctx, message, msgX, cy + 5, theme);
}

/*
 * Drawing the rows one after another switches the font three times per row, and the first text drawn after a
 * switch is shaped anew: most of a frame's time. So the rows in view are drawn in three passes instead: shapes and
 * avatars, then every time, then every message, each pass in one font. Row after row, each row's drawing stays
 * inside its own band of ROW_H (the highlight and the line under it exactly on its edges, the rest well inside),
 * so the texts meet nothing of another row and the pixels are the same as row after row. A text whose ink would
 * reach near a band's edge (a tall script, stacked marks) breaks that; then the frame is drawn row after row.
 */
const graphFrameRows = { times: [], timeXs: [], messages: [] };

// The band's room for ink around a row's centre, keeping a pixel to its edges.
const ROW_INK_ABOVE = GRAPH.ROW_H / 2 - 2;
const ROW_INK_BELOW = GRAPH.ROW_H / 2 - 1;

function inkInRow(measure, baselineBelowCentre) {
  return measure.up - baselineBelowCentre <= ROW_INK_ABOVE && measure.down + baselineBelowCentre <= ROW_INK_BELOW;
}

function pillInkInRow(ctx, commit) {
  const branches = Array.isArray(commit.branches) ? commit.branches : [];
  const tags = Array.isArray(commit.tags) ? commit.tags : [];
  if (branches.length === 0 && tags.length === 0 && !commit.is_head) return true;
  ctx.textBaseline = 'middle';
  ctx.font = GRAPH_FONTS.pillHead;
  let inside = inkInRow(textMeasure(ctx, GRAPH_FONTS.pillHead, 'HEAD'), 1);
  ctx.font = GRAPH_FONTS.pill;
  const labels = ['…', ...tags.map(String)];
  for (const g of groupBranchNames(branches)) labels.push(g.name, '✓ ' + g.name);
  for (const label of labels) inside = inside && inkInRow(textMeasure(ctx, GRAPH_FONTS.pill, label), 1);
  ctx.textBaseline = 'alphabetic';
  return inside;
}

// Works out the times and messages of rows first..last; false when one of them might leave its row's band.
function prepareRowTexts(ctx, layout, first, last, view) {
  const { times, timeXs, messages } = graphFrameRows;
  let inside = true;
  ctx.textBaseline = 'alphabetic';
  ctx.font = GRAPH_FONTS.ts;
  for (let row = first; row <= last; row++) {
    if (layout.lanes[row] < 0) continue;
    const time = graphTimeText(S.commits[row].timestamp);
    times[row - first] = time;
    timeXs[row - first] = rowTimeX(ctx, time, view.right);
    inside = inside && inkInRow(textMeasure(ctx, GRAPH_FONTS.ts, time), 4);
  }
  ctx.font = GRAPH_FONTS.msg;
  for (let row = first; row <= last; row++) {
    if (layout.lanes[row] < 0) continue;
    const message = rowMessage(ctx, S.commits[row], timeXs[row - first], view.msgX);
    messages[row - first] = message;
    if (message === null || !inside) continue;
    inside = inkInRow(textMeasure(ctx, GRAPH_FONTS.msg, message), 5);
    if (inside && message.includes('#')) {
      for (const part of messageParts(message)) inside = inside && inkInRow(textMeasure(ctx, GRAPH_FONTS.msg, part), 5);
    }
  }
  for (let row = first; row <= last && inside; row++) {
    if (layout.lanes[row] >= 0) inside = pillInkInRow(ctx, S.commits[row]);
  }
  return inside;
}

function drawCommitRows(ctx, layout, first, last, view) {
  if (!prepareRowTexts(ctx, layout, first, last, view)) {
    for (let row = first; row <= last; row++) {
      const lane = layout.lanes[row];
      if (lane >= 0) drawCommitRow(ctx, S.commits[row], row, lane, view);
    }
    return;
  }
  const { times, timeXs, messages } = graphFrameRows;
  for (let row = first; row <= last; row++) {
    const lane = layout.lanes[row];
    if (lane >= 0) drawCommitRowShapes(ctx, S.commits[row], row, lane, view);
  }
  ctx.font = GRAPH_FONTS.ts;
  ctx.globalAlpha = 0.65;
  ctx.fillStyle = view.theme.text;
  for (let row = first; row <= last; row++) {
    if (layout.lanes[row] >= 0) ctx.fillText(times[row - first], timeXs[row - first], rowY(row, view.yOffset) + 4);
  }
  ctx.globalAlpha = 1;
  ctx.font = GRAPH_FONTS.msg;
  for (let row = first; row <= last; row++) {
    const message = messages[row - first];
    if (layout.lanes[row] >= 0 && message !== null) {
      drawMessage(ctx, message, view.msgX, rowY(row, view.yOffset) + 5, view.theme);
    }
  }
  times.length = 0;
  messages.length = 0;
}

function drawBadge(ctx, x, y, text, fill, theme) {
  const w = ctx.measureText(text).width + 10;
  if (roundRect(ctx, x, y - 10, w, 20, 4)) {
    ctx.fillStyle = fill;
    ctx.fill();
  }
  ctx.fillStyle = theme.textInv;
  ctx.fillText(text, x + 5, y + 4);
  return w;
}

function drawFutureCommit(ctx, layout, view) {
  const { theme, msgX, left, right, top, bottom } = view;
  const head = S.commits.findIndex((c) => c && c.is_head);
  if (head < 0 || layout.lanes[head] < 0) return;
  const y = GRAPH.OY + GRAPH.UNCOMMITTED_SPACING / 2;
  if (y < top - GRAPH.ROW_H || y > bottom + GRAPH.ROW_H) return;
  const x = laneX(layout.lanes[head]);
  const headY = rowY(head, view.yOffset);

  ctx.fillStyle = hexA(theme.wip, 0.08);
  ctx.fillRect(left, y - GRAPH.ROW_H / 2, right - left, GRAPH.ROW_H);
  ctx.save();
  ctx.setLineDash([5, 3]);
  ctx.lineWidth = 2;
  ctx.lineCap = 'round';
  ctx.strokeStyle = theme.wip;
  ctx.beginPath();
  ctx.moveTo(x, y + GRAPH.NODE_R + 3);
  ctx.lineTo(x, headY - GRAPH.HEAD_R - 3);
  ctx.stroke();
  ctx.restore();
  ctx.save();
  ctx.shadowBlur = 12;
  ctx.shadowColor = theme.wip;
  ctx.strokeStyle = theme.wip;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.arc(x, y, GRAPH.NODE_R + 1, 0, Math.PI * 2);
  ctx.stroke();
  ctx.restore();
  ctx.fillStyle = theme.wip;
  ctx.beginPath();
  ctx.arc(x, y, 2, 0, Math.PI * 2);
  ctx.fill();

  ctx.textBaseline = 'alphabetic';
  ctx.font = GRAPH_FONTS.wip;
  ctx.fillStyle = theme.wip;
  ctx.fillText('UNCOMMITTED', msgX - 2, y + 5);
  const count = S.staged.length + S.unstaged.length;
  const label = count + ' file' + (count > 1 ? 's' : '');
  ctx.font = GRAPH_FONTS.msg;
  ctx.fillStyle = theme.text;
  const textX = msgX - 2 + 110;
  ctx.fillText(label, textX, y + 5);
  let bx = textX + ctx.measureText(label).width + 12;
  ctx.font = GRAPH_FONTS.badge;
  if (S.staged.length > 0) bx += drawBadge(ctx, bx, y, '+' + S.staged.length, theme.head, theme) + 6;
  if (S.unstaged.length > 0) drawBadge(ctx, bx, y, '~' + S.unstaged.length, theme.wip, theme);
}

// ---------------------------------------------------------------------------
// Frames

function graphContainer() {
  return S.canvas ? S.canvas.parentElement : null;
}

// The branch column's header label is cut to the column (written only when the width changes).
let branchHeaderWidth = '';
function fitBranchHeader(width) {
  const value = Math.max(0, width) + 'px';
  if (branchHeaderWidth === value) return;
  const cell = document.querySelector('.graph-col-branch');
  if (!cell) return;
  cell.style.maxWidth = value;
  branchHeaderWidth = value;
}

// A history of few lanes leaves the graph column narrower than its title: the title is cut rather than run into the
// message column's.
let graphHeaderWidth = null;
function fitGraphHeader(width) {
  const value = Math.max(0, width) + 'px';
  if (graphHeaderWidth === value) return;
  const cell = document.querySelector('.graph-col-graph');
  if (!cell) return;
  cell.style.maxWidth = value;
  cell.title = 'Graph';
  graphHeaderWidth = value;
}

function setGraphHeaderLeft(index, selector, left) {
  const value = left + 'px';
  if (graphHeaderLefts[index] === value) return;
  const cell = document.querySelector(selector);
  if (!cell) return;
  cell.style.left = value;
  graphHeaderLefts[index] = value;
}

function renderGraph() {
  const ctx = S.ctx;
  const canvas = S.canvas;
  const container = graphContainer();
  if (!ctx || !canvas || !container) return;
  const theme = readGraphTheme();
  const yOffset = graphYOffset();
  const changes = S.staged.length + S.unstaged.length;
  const layout = getGraphLayout();
  const msgX = messageX(layout);
  const count = S.commits.length;

  const spacer = document.getElementById('graph-spacer');
  if (spacer) {
    // Written only when they change: a write invalidates the style that the reads below then recompute.
    const spacerWidth = msgX + 240;
    const spacerHeight = GRAPH.OY + yOffset + count * GRAPH.ROW_H + 40;
    if (graphSpacerSize.element !== spacer || graphSpacerSize.width !== spacerWidth
      || graphSpacerSize.height !== spacerHeight) {
      spacer.style.width = spacerWidth + 'px';
      spacer.style.height = spacerHeight + 'px';
      graphSpacerSize = { element: spacer, width: spacerWidth, height: spacerHeight };
    }
  }
  const width = Math.max(1, container.clientWidth);
  const height = Math.max(1, container.clientHeight);
  const ratio = Math.max(1, window.devicePixelRatio || 1);
  const scrollLeft = container.scrollLeft;
  const scrollTop = container.scrollTop;
  const bw = Math.floor(width * ratio);
  const bh = Math.floor(height * ratio);
  const backing = bw + 'x' + bh;
  if (graphBackingSize !== backing) {
    canvas.width = bw;
    canvas.height = bh;
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
    graphBackingSize = backing;
  }
  canvas.style.transform = 'translate(' + scrollLeft + 'px, ' + scrollTop + 'px)';

  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = theme.bg;
  ctx.fillRect(0, 0, width, height);
  ctx.translate(-scrollLeft, -scrollTop);

  setGraphHeaderLeft(0, '.graph-col-branch', 10);
  setGraphHeaderLeft(1, '.graph-col-graph', graphColumnLeft());
  setGraphHeaderLeft(3, '.graph-col-resizer', graphColumnLeft() - 6);
  fitBranchHeader(graphColumnLeft() - 24);
  setGraphHeaderLeft(2, '.graph-col-msg', msgX);
  fitGraphHeader(msgX - graphColumnLeft() - 6);

  const empty = document.getElementById('graph-empty');
  if (count === 0 && changes === 0) {
    if (empty) empty.style.display = 'flex';
    return;
  }
  if (empty) empty.style.display = 'none';

  const first = Math.max(0, Math.floor((scrollTop - GRAPH.OY - yOffset) / GRAPH.ROW_H) - 1);
  const last = Math.min(count - 1, Math.ceil((scrollTop + height - GRAPH.OY - yOffset) / GRAPH.ROW_H) + 1);
  const view = {
    theme, yOffset, msgX, left: scrollLeft, right: scrollLeft + width, top: scrollTop, bottom: scrollTop + height,
  };
  if (changes > 0) drawFutureCommit(ctx, layout, view);
  if (count === 0) return;
  drawGraphEdges(ctx, layout, theme, yOffset, first, last, view.left, view.right);
  drawCommitRows(ctx, layout, first, last, view);
}

// Where each repository's graph was scrolled to, kept while another tab shows. The place is noted as the user
// scrolls, while the rows of the repository it belongs to are shown (a hidden graph reads as scrolled to the top).
const graphPlaces = new Map();
let graphPlaceRepo = null;

function noteGraphPlace(container) {
  if (graphPlaceRepo && graphPlaceRepo === S.repo && container.clientHeight > 0) {
    graphPlaces.set(graphPlaceRepo, container.scrollTop);
  }
}

// Before another repository's history loads: its graph starts at the top until its rows are placed.
function keepGraphPlace() {
  graphPlaceRepo = null;
  const container = graphContainer();
  if (container) container.scrollTop = 0;
}

/*
 * After a first page of history was drawn. The scroll area would keep its old offset (the canvas moves with it), so
 * a reload deep in history showed no rows: a tab that was switched to goes back to its own place; otherwise the
 * selected commit stays in view when it is loaded again, and without one the graph starts at the top.
 */
function placeGraphAfterReload(switched) {
  const container = graphContainer();
  if (!container) return;
  const height = container.clientHeight;
  const content = GRAPH.OY + graphYOffset() + S.commits.length * GRAPH.ROW_H + 40;
  const limit = Math.max(0, content - height);
  const now = container.scrollTop;
  let top = 0;
  if (switched) {
    top = graphPlaces.get(S.repo) || 0;
  } else if (S.selectedCommit) {
    const row = S.commits.findIndex((c) => c && c.hash === S.selectedCommit.hash);
    if (row >= 0) {
      const y = rowY(row, graphYOffset());
      top = y - GRAPH.ROW_H >= now && y + GRAPH.ROW_H <= now + height ? now : y - height / 2;
    }
  }
  top = Math.min(Math.max(0, top), limit);
  if (top !== now) container.scrollTop = top;
  graphPlaceRepo = S.repo;
  noteGraphPlace(container);
  renderGraph();
}

function scheduleGraphRender() {
  if (graphFrameRequested) return;
  graphFrameRequested = true;
  requestAnimationFrame(() => {
    graphFrameRequested = false;
    renderGraph();
  });
}

// ---------------------------------------------------------------------------
// Pointer input

// An event's position in the graph's content coordinates.
function graphContentPoint(event) {
  const container = graphContainer();
  if (!container) return null;
  const rect = container.getBoundingClientRect();
  return { x: event.clientX - rect.left + container.scrollLeft, y: event.clientY - rect.top + container.scrollTop };
}

function getRowAtY(y) {
  const r = y - GRAPH.OY - graphYOffset();
  if (r < -GRAPH.ROW_H / 2) return -1;
  const row = Math.round(r / GRAPH.ROW_H);
  return row >= 0 && row < S.commits.length ? row : -1;
}

function commitAt(x, y) {
  const row = getRowAtY(y);
  if (row < 0) return null;
  const lane = getGraphLayout().lanes[row];
  if (lane < 0) return null;
  const dx = x - laneX(lane);
  const dy = y - rowY(row, graphYOffset());
  return dx * dx + dy * dy <= GRAPH.HIT_R * GRAPH.HIT_R ? S.commits[row] : null;
}

function commitRowAt(x, y) {
  const row = getRowAtY(y);
  return row < 0 ? null : S.commits[row] || null;
}

function futureCommitAt(x, y) {
  if (S.staged.length === 0 && S.unstaged.length === 0) return null;
  const head = S.commits.findIndex((c) => c && c.is_head);
  if (head < 0) return null;
  const lane = getGraphLayout().lanes[head];
  if (lane < 0) return null;
  // The whole row answers, from its circle to the right edge: its label is what a user clicks.
  const dy = y - (GRAPH.OY + GRAPH.UNCOMMITTED_SPACING / 2);
  return Math.abs(dy) <= GRAPH.ROW_H / 2 && x >= laneX(lane) - GRAPH.HIT_R ? { uncommitted: true } : null;
}

function selectGraphCommit(commit) {
  setRepoData({ selectedCommit: commit });
  renderGraph();
}

// A commit's subject or date, right of the lanes: what a user reads is what they click.
function commitMessageAt(x, y) {
  return x >= messageX(getGraphLayout()) ? commitRowAt(x, y) : null;
}

function onGraphClick(event) {
  const p = graphContentPoint(event);
  if (!p) return;
  const commit = commitAt(p.x, p.y) || commitMessageAt(p.x, p.y);
  if (commit) {
    selectGraphCommit(commit);
    runAction('showCommitChanges', commit);
    return;
  }
  if (futureCommitAt(p.x, p.y)) runAction('showUncommittedChanges');
}

function onGraphContextMenu(event) {
  const p = graphContentPoint(event);
  if (!p) return;
  const commit = commitAt(p.x, p.y) || commitRowAt(p.x, p.y);
  if (!commit) return;
  event.preventDefault();
  event.stopPropagation();
  selectGraphCommit(commit);
  runAction('showCommitContextMenu', event, commit);
}

function setupCanvas() {
  const canvas = document.getElementById('graph-canvas');
  if (!canvas) {
    console.warn('[Ruvo] element not found:', 'graph-canvas');
    return;
  }
  setGraphCanvas(canvas, canvas.getContext('2d'));
  const container = canvas.parentElement;
  window.addEventListener('resize', scheduleGraphRender);
  if (container) {
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => scheduleGraphRender()).observe(container);
    container.addEventListener('scroll', () => {
      canvas.style.transform = 'translate(' + container.scrollLeft + 'px, ' + container.scrollTop + 'px)';
      noteGraphPlace(container);
      const track = document.getElementById('graph-cols-track');
      if (track) track.style.transform = 'translateX(' + -container.scrollLeft + 'px)';
      scheduleGraphRender();
    }, { passive: true });
  }
  canvas.addEventListener('click', onGraphClick);
  canvas.addEventListener('contextmenu', onGraphContextMenu);
  canvas.addEventListener('mousemove', onGraphHover);
  setupGraphColumnResizer();
}

// A row's whole subject as the tooltip, since the row may show it cut.
function onGraphHover(event) {
  const p = graphContentPoint(event);
  const commit = p ? commitRowAt(p.x, p.y) : null;
  const title = commit ? firstLine(commit.message) : '';
  if (S.canvas && S.canvas.title !== title) S.canvas.title = title;
}

// Dragging the branch column's edge in the header widens or narrows it.
function setupGraphColumnResizer() {
  const handle = document.querySelector('.graph-col-resizer');
  if (!handle) return;
  handle.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = graphColumnLeft();
    handle.setPointerCapture(event.pointerId);
    const move = (e) => setGraphColumnLeft(startWidth + e.clientX - startX, false);
    const end = (e) => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', end);
      handle.removeEventListener('pointercancel', end);
      setGraphColumnLeft(startWidth + e.clientX - startX, true);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
  });
  handle.addEventListener('dblclick', () => setGraphColumnLeft(GRAPH.OX, true));
}

// ---------------------------------------------------------------------------
// Main views

function setMainView(view) {
  const main = document.getElementById('main-content');
  if (main) main.dataset.view = view;
  if (view !== 'newtab') runAction('onLeaveNewTab');
  if (view === 'graph') renderGraph();
}

function backToGraphView() {
  setRepoData({ selectedCommit: null, selectedConflictFile: null });
  setMainView('graph');
}

function initView() {
  if (!S.repo) runAction('openNewRepoTab');
  else setMainView('graph');
  renderGraph();
  runAction('loadStatus');
}

registerAction('setupCanvas', setupCanvas);
registerAction('initView', initView);
registerAction('setMainView', setMainView);
registerAction('backToGraphView', backToGraphView);
registerAction('renderGraph', renderGraph);
registerAction('scheduleGraphRender', scheduleGraphRender);
registerAction('keepGraphPlace', keepGraphPlace);
registerAction('placeGraphAfterReload', placeGraphAfterReload);
registerView('commit-graph', {
  reset: invalidateGraphLayout,
  render: scheduleGraphRender,
});
