/*
 * submodules.js: the submodule list and its actions.
 */
'use strict';
