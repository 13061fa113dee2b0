/*
 * repo-tabs.js: the repository tabs and the New Tab page.
 */
'use strict';
