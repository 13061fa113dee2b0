/*
 * worktrees.js: the linked worktree list and its actions.
 */
'use strict';
