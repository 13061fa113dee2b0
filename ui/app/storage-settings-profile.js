/*
 * storage-settings-profile.js: saved repositories, settings and profile dialogs, and the file-change listener.
 */
'use strict';
