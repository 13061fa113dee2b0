/*
 * diff-enhanced.js: diff views with hunk and line actions.
 */
'use strict';
