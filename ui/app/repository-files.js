/*
 * repository-files.js: the Files panel tree and the file preview.
 */
'use strict';
