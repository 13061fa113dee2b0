/*
 * menubar.js: the menu bar, the Actions menu, the account sign-in and updates.
 */
'use strict';
