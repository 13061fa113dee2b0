/*
 * repo-branch.js: opening and refreshing a repository, and the branch lists with their menu.
 */
'use strict';
