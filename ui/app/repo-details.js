/*
 * repo-details.js: the hosted repository details dialog.
 */
'use strict';
