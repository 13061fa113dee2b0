/*
 * terminal.js: the terminal panel.
 */
'use strict';
