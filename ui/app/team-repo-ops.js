/*
 * team-repo-ops.js: team members, pull requests, issues, stashes and tags.
 */
'use strict';
