/*
 * panels-resize.js: drag-resizable panels and their stored sizes.
 */
'use strict';
