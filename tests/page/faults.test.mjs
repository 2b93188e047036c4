// A fault of the page's own code is never swallowed with the failures of
// commands that the page leaves unreported: it reaches the console.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

test("a fault in the page's own code during an action reaches the console", async () => {
  // A conversation whose messages come back in a shape the page cannot draw.
  const { a, bOnA } = await h.trio(env.browser, env.host, 'ft-shape', {
    wrap: () => {
      const real = window.__qvInvoke;
      window.__qvInvoke = async (command, args) =>
        command === 'messages' && args.id === window.__oddOf ? { not: 'a list' } : real(command, args);
    },
  });
  await a.page.evaluate((id) => {
    window.__oddOf = id;
  }, bOnA);
  await a.page.click(`#contact-list .contact[data-id="${bOnA}"]`);
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bib');
  await a.quiet();
  // Page errors come over the same channel as this answer, before it.
  await h.until(a.page, () => true);
  assert.ok(a.errors.length > 0, 'reported');
  for (const e of a.errors) assert.match(e, /TypeError/);
  await a.close();
});
