/*
 * icons.js: the page's SVG icons drawn inline, so that they take the theme's colours.
 */
/* exported initInlineIcons, inlineIcon */
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

// Icon path -> promise of its SVG text.
const inlineIconCache = new Map();

function fetchIconText(path) {
  if (!inlineIconCache.has(path)) {
    const pending = fetch(path).then((response) => {
      if (!response.ok) {
        inlineIconCache.delete(path);
        console.warn('[Ruvo] icon could not be loaded:', path, response.status);
        return null;
      }
      return response.text();
    }, (err) => {
      inlineIconCache.delete(path);
      console.warn('[Ruvo] icon could not be loaded:', path, err);
      return null;
    });
    inlineIconCache.set(path, pending);
  }
  return inlineIconCache.get(path);
}

// Our icons are plain drawings; strip anything that could run or load on its own.
function sanitizeSvg(svg) {
  for (const el of svg.querySelectorAll('script, foreignObject, iframe, image, use')) el.remove();
  for (const el of [svg, ...svg.querySelectorAll('*')]) {
    for (const attr of [...el.attributes]) {
      const name = attr.name.toLowerCase();
      if (name.startsWith('on') || name === 'href' || name === 'xlink:href') el.removeAttribute(attr.name);
    }
  }
}

/*
 * Replaces an icon's <img data-inline="icons/….svg"> by the drawing's markup. The image names its file in data-inline
 * and has no src, so the browser does not load the file as an image as well: each icon file is fetched once, here.
 * An icon whose markup cannot be had is shown as a plain image.
 */
async function inlineIcon(img) {
  const src = img.dataset.inline;
  if (!src) {
    console.warn('[Ruvo] icon without a source was not inlined');
    return;
  }
  if (img.dataset.inlineProcessed === 'true') return;
  img.dataset.inlineProcessed = 'true';
  const text = await fetchIconText(src);
  if (!img.isConnected) return;
  if (!text) {
    img.src = src;
    return;
  }
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const svg = doc.documentElement;
  if (!svg || svg.namespaceURI !== SVG_NS || svg.localName !== 'svg' || doc.querySelector('parsererror')) {
    console.warn('[Ruvo] icon is not an SVG image:', src);
    img.src = src;
    return;
  }
  sanitizeSvg(svg);
  const node = document.importNode(svg, true);
  for (const cls of img.classList) node.classList.add(cls);
  if (img.id) node.id = img.id;
  const alt = img.getAttribute('alt');
  if (alt) node.setAttribute('title', alt);
  else node.setAttribute('aria-hidden', 'true');
  node.setAttribute('data-inlined', '');
  node.setAttribute('focusable', 'false');
  img.replaceWith(node);
}

// Inlines every marked SVG icon; the icons load side by side, not one after another.
async function initInlineIcons(container) {
  const root = container || document;
  const pending = [];
  for (const img of root.querySelectorAll('img[data-inline]')) {
    if (img.dataset.inline.toLowerCase().endsWith('.svg')) pending.push(inlineIcon(img));
  }
  await Promise.all(pending);
}
