/*
 * avatars.js: the addresses of authors' pictures (the signed-in user's own, else the
 * avatar service's by the MD5 of the e-mail) and the loaded pictures.
 */
/* exported AvatarCache, getAvatarUrl, md5Hex */
'use strict';

// Author key (e-mail) -> loaded <img>, or "failed".
const AvatarCache = new Map();

// MD5 (RFC 1321) of a text's UTF-8 bytes, as 32 lower-case hex digits.
function md5Hex(text) {
  const bytes = new TextEncoder().encode(text);
  const words = new Uint32Array((((bytes.length + 8) >>> 6) + 1) * 16);
  for (let i = 0; i < bytes.length; i++) words[i >>> 2] |= bytes[i] << ((i % 4) * 8);
  words[bytes.length >>> 2] |= 0x80 << ((bytes.length % 4) * 8);
  const bitLength = bytes.length * 8;
  words[words.length - 2] = bitLength >>> 0;
  words[words.length - 1] = Math.floor(bitLength / 0x100000000);

  const shifts = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
  const K = new Uint32Array(64);
  for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000);

  let a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  for (let chunk = 0; chunk < words.length; chunk += 16) {
    let a = a0, b = b0, c = c0, d = d0;
    for (let i = 0; i < 64; i++) {
      let f, g;
      if (i < 16) { f = (b & c) | (~b & d); g = i; }
      else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
      else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
      else { f = c ^ (b | ~d); g = (7 * i) % 16; }
      const s = shifts[(i >>> 4) * 4 + (i % 4)];
      const sum = (a + f + K[i] + words[chunk + g]) >>> 0;
      a = d; d = c; c = b;
      b = (b + ((sum << s) | (sum >>> (32 - s)))) >>> 0;
    }
    a0 = (a0 + a) >>> 0; b0 = (b0 + b) >>> 0; c0 = (c0 + c) >>> 0; d0 = (d0 + d) >>> 0;
  }
  let hex = '';
  for (const word of [a0, b0, c0, d0]) {
    for (let i = 0; i < 4; i++) hex += ((word >>> (i * 8)) & 0xff).toString(16).padStart(2, '0');
  }
  return hex;
}

const AVATAR_SERVICE = 'https://www.gravatar.com';

function normalizedIdentity(value) {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}

// The graph asks for every visible row on every frame; an MD5 per row would make garbage the collector then has to
// stop a frame for. Answers are kept per signed-in user (the user's own avatar wins) and identity.
// By email, then name: a lookup builds no key.
const avatarUrls = { user: undefined, urls: new Map(), size: 0 };

function getAvatarUrl(email, name) {
  const user = Auth.user;
  if (avatarUrls.user !== user || avatarUrls.size > 10000) {
    avatarUrls.user = user;
    avatarUrls.urls = new Map();
    avatarUrls.size = 0;
  }
  const emailKey = typeof email === 'string' ? email : String(email || '');
  const nameKey = typeof name === 'string' ? name : String(name || '');
  let byName = avatarUrls.urls.get(emailKey);
  if (byName === undefined) {
    byName = new Map();
    avatarUrls.urls.set(emailKey, byName);
  }
  let url = byName.get(nameKey);
  if (url === undefined) {
    url = avatarUrlFor(user, email, name);
    byName.set(nameKey, url);
    avatarUrls.size++;
  }
  return url;
}

function avatarUrlFor(user, email, name) {
  if (user && user.avatar_url) {
    const authorEmail = normalizedIdentity(email);
    if (authorEmail && authorEmail === normalizedIdentity(user.email)) return user.avatar_url;
    const authorName = normalizedIdentity(name);
    if (authorName && (authorName === normalizedIdentity(user.name) || authorName === normalizedIdentity(user.username))) {
      return user.avatar_url;
    }
  }
  if (email) {
    return AVATAR_SERVICE + '/avatar/' + md5Hex(normalizedIdentity(email)) + '?d=identicon&s=64';
  }
  return null;
}
