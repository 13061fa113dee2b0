/*
 * status-staging.js: the working-tree status and the staging lists.
 */
'use strict';
