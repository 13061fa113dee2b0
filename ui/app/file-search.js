/*
 * file-search.js: the Search in Files dialog.
 */
'use strict';
