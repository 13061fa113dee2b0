/*
 * commits-history.js: history paging and commit details, the rebase editor, bisect, reflog and history search.
 */
'use strict';
