/*
 * auth-init.js: provider sign-in overlay, the signed-in user display and the page start (Auth.init, then setupApp).
 */
'use strict';
