/*
 * commit-remote.js: the commit form with the generated message, and fetch, pull and push.
 */
'use strict';
