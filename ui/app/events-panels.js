/*
 * events-panels.js: control bindings, keyboard shortcuts, sidebar panels, the changes panel tabs and the conflict editor.
 */
'use strict';
