// Test page driven by the test program: steps arrive as "ruvo-test" events, answers leave through the test channel.
(function () {
  const report = (message) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.ruvoTest) return handlers.ruvoTest.postMessage(message);
    return fetch('/__ruvo/report', { method: 'POST', body: JSON.stringify(message) });
  };
  const pageId = Math.random().toString(36).slice(2);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push({ blocked: e.blockedURI, directive: e.effectiveDirective }));

  const actions = {
    invoke: (step) => window.__RUVO__.invoke(step.cmd, step.args),
    echo: (step) => step.data,
    async fetch(step) {
      try {
        const response = await fetch(step.url);
        return {
          status: response.status,
          csp: response.headers.get('Content-Security-Policy'),
          type: response.headers.get('Content-Type'),
        };
      } catch (e) {
        return { failed: String(e) };
      }
    },
    navigate(step) { window.location.href = step.url; return null; },
    location: () => ({ href: window.location.href, page: pageId }),
    storage_set(step) { window.localStorage.setItem(step.key, step.value); return null; },
    storage_get: (step) => window.localStorage.getItem(step.key),
    open_url: (step) => window.__RUVO__.openUrl(step.url),
    close_window: () => window.__RUVO__.closeWindow(),
    violations: () => violations,
    unlisten_twice() {
      const seen = [];
      const stop = window.__RUVO__.listen('ruvo-probe', (p) => seen.push(p));
      stop();
      stop();
      return seen.length;
    },
  };

  window.__RUVO__.listen('ruvo-test', async (step) => {
    try {
      const action = actions[step.action];
      if (!action) throw new Error('unknown test action ' + step.action);
      const value = await action(step);
      report({ step: step.id, ok: value === undefined ? null : value });
    } catch (e) {
      report({ step: step.id, error: e instanceof Error ? e.message : String(e), is_error: e instanceof Error });
    }
  });
  document.getElementById('status') && (document.getElementById('status').textContent = 'ready');
  report({ ready: window.location.href, page: pageId, inline_ran: window.inlineRan === true, bridge: typeof window.__RUVO__ });
})();
