/*
 * auth-init.js: provider sign-in overlay, the signed-in user display and the page start (Auth.init, then setupApp).
 */
/* exported Auth */
'use strict';

// The page's provider sign-in state.
const Auth = {
  authenticated: false,
  localMode: false,
  provider: null,
  user: null,
  checking: true,
  pollInterval: null,
};
