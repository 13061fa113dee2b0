/*
 * views-canvas.js: the commit graph canvas and the switching of the main view.
 */
'use strict';
