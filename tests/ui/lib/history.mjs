// Commit histories shaped like the backend's `get_commit_graph` pages, for the graph tests.

const DAY = 86400;
export const NOW = Math.floor(Date.parse('2024-05-01T12:00:00Z') / 1000);

export function hashOf(i) {
  return (i.toString(16).padStart(8, '0') + 'c0ffee').repeat(4).slice(0, 40);
}

// A commit record; `i` gives its hash and age.
export function commit(i, fields = {}) {
  const hash = fields.hash || hashOf(i);
  return {
    hash,
    short_hash: hash.slice(0, 8),
    message: `Commit number ${i}\n\nBody of ${i}`,
    author: i % 2 ? 'Ada Lovelace' : 'Grace Hopper',
    email: i % 2 ? 'ada@example.com' : 'grace@example.com',
    timestamp: NOW - i * DAY,
    parents: [hashOf(i + 1)],
    branches: [],
    tags: [],
    is_head: false,
    ...fields,
  };
}

// `n` commits in one line, newest first; the last is a root.
export function linear(n, from = 0) {
  const list = [];
  for (let i = from; i < from + n; i++) list.push(commit(i));
  return list;
}

// The fake bridge answers get_commit_graph from this list: the first page by
// `offset`, older pages by `afterHash`.
export function pagedGraph(all) {
  return {
    byArg: 'afterHash',
    replies: Object.fromEntries(all.map((c, i) => [c.hash, { result: all.slice(i + 1, i + 101) }])),
    otherwise: { result: all.slice(0, 100) },
  };
}
