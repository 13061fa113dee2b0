/*
 * team.js: the Team panel (contributors and their metrics).
 */
'use strict';

function initials(name) {
  return String(name || '').split(' ').filter((w) => w !== '').slice(0, 2)
    .map((w) => [...w][0]).join('').toUpperCase();
}

function qualityClass(score) {
  if (score >= 90) return 'excellent';
  if (score >= 75) return 'good';
  if (score >= 60) return 'fair';
  return 'poor';
}

function teamRow(member, total) {
  const lines = (Number(member.lines_added) || 0) + (Number(member.lines_removed) || 0);
  const row = makeElement('div', 'list-item team-member');
  row.title = (member.name || '') + ' <' + (member.email || '') + '>';
  const info = makeElement('div', 'team-info');
  const stats = makeElement('div', 'team-stats');
  const files = Array.isArray(member.files_touched) ? member.files_touched.length : 0;
  stats.append(makeElement('span', 'team-commits', member.commit_count || 0),
    makeElement('span', 'team-lines', countText(lines, 'line')),
    makeElement('span', 'team-files', countText(files, 'file')),
    makeElement('span', 'team-participation', (Number(member.participation_pct) || 0).toFixed(1) + '%'));
  const bar = makeElement('div', 'team-bar');
  const fill = makeElement('div', 'team-bar-fill');
  fill.style.width = Math.round((lines / total) * 100) + '%';
  bar.appendChild(fill);
  const score = Math.round(Number(member.code_quality) || 0);
  const quality = makeElement('div', 'team-quality');
  quality.append(makeElement('span', 'team-quality-label', 'Quality'),
    makeElement('span', 'team-quality-score ' + qualityClass(score), score));
  info.append(makeElement('div', 'team-name title', member.name || ''), stats, bar, quality);
  row.append(makeElement('span', 'member-avatar', initials(member.name)), info);
  return row;
}

function renderTeam(reply) {
  const list = opsEl('team-list');
  if (!list) return;
  list.replaceChildren();
  const members = Array.isArray(S.team) ? S.team : [];
  if (members.length === 0) {
    const empty = opsEmptyState('No team members');
    empty.id = 'team-empty';
    empty.prepend(makeIcon('icons/sidebar/team.svg'));
    list.appendChild(empty);
    return;
  }
  const sum = members.reduce((n, m) => n + (Number(m.lines_added) || 0) + (Number(m.lines_removed) || 0), 0);
  const total = sum === 0 ? 1 : sum;
  const velocity = reply && reply.code_velocity;
  if (velocity) {
    const summary = makeElement('div', 'team-summary');
    summary.append(makeElement('span', '', members.length + ' contributors'),
      makeElement('span', '', (Number(velocity.commits_per_week) || 0).toFixed(1) + ' commits/wk'));
    list.appendChild(summary);
  }
  for (const member of members) list.appendChild(teamRow(member, total));
}

// Only the newest reply for the still-open repository is drawn.
async function loadTeam() {
  const repo = S.repo;
  if (!repo) return;
  try {
    const reply = await invokeCurrent('get_team_metrics', { sinceDays: 30, expectedRepo: repo }, 'team-list');
    if (reply === DROPPED) return;
    setRepoData({ team: reply && Array.isArray(reply.contributors) ? reply.contributors : [] });
    renderTeam(reply);
  } catch (err) {
    const list = opsEl('team-list');
    if (list) list.replaceChildren(opsEmptyState('Team metrics unavailable'));
  }
}

registerAction('loadTeam', loadTeam);
registerView('team', {
  reset: () => {
    nextRequestNumber('team-list');
    renderTeam(null);
  },
});
