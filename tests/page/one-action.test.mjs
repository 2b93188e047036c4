// One action at a time: Accept and Block on one request, and a rename that
// an input method or a second Enter must not send early or twice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// A's page open on a message request from a stranger.
async function requestOpen(prefix) {
  const [a, c] = [`${prefix}-a`, `${prefix}-c`];
  await env.host.invoke(a, 'create', { name: 'Ona', mailbox: null });
  await env.host.invoke(c, 'create', { name: 'Pim', mailbox: null });
  const invite = (await env.host.invoke(a, 'me')).invite;
  const id = await env.host.invoke(c, 'add_contact', { code: invite, name: null });
  await env.host.invoke(c, 'send', { id, text: 'may I?' });
  await env.host.invoke(a, 'sync');
  const page = await h.accountWithPage(env.browser, env.host, a, null);
  await h.visible(page.page, '#chat-request');
  return page;
}

const answers = [
  {
    first: 'accept',
    then: 'block',
    async outcome(a, ctx) {
      await h.visible(a.page, '#composer');
      assert.equal(await a.page.isVisible('#chat-request'), false);
      assert.deepEqual((await env.host.invoke(ctx, 'contacts')).map((c) => [c.name, c.status]), [['Pim', 'Accepted']]);
    },
  },
  {
    first: 'block',
    then: 'accept',
    async outcome(a, ctx) {
      await h.visible(a.page, '#p-empty');
      assert.deepEqual(await env.host.invoke(ctx, 'contacts'), []);
    },
  },
];

test('Accept and Block on one request: while one runs neither can be pressed, and the first one decides', async () => {
  for (const { first, then, outcome } of answers) {
    const ctx = `oa-${first}-a`;
    const a = await requestOpen(`oa-${first}`);
    await env.host.hold(ctx, first);
    await a.page.click(`#req-${first}`);
    await env.host.waitHeld(ctx, first);
    assert.equal(await a.page.isDisabled(`#req-${first}`), true, first);
    assert.equal(await a.page.isDisabled(`#req-${then}`), true, `${then} while ${first} runs`);
    await a.page.click(`#req-${then}`, { force: true });
    await env.host.release(ctx, first);
    await outcome(a, ctx);
    await a.quiet();
    await h.callsSoFar(a);
    assert.equal(a.count(then), 0, `no ${then} after ${first}`);
    await a.close();
  }
});

test('rename: Enter while an input method composes saves nothing, and a second Enter sends no second rename', async () => {
  await env.host.invoke('oa-rn-a', 'create', { name: 'Ray', mailbox: null });
  await env.host.invoke('oa-rn-b', 'create', { name: 'Sol', mailbox: null });
  const ids = await h.befriend(env.host, 'oa-rn-a', 'oa-rn-b');
  const a = await h.accountWithPage(env.browser, env.host, 'oa-rn-a', null);
  const editor = '#chat-name input';
  await a.page.click('#chat-rename');
  await h.visible(a.page, editor);
  await a.page.fill(editor, 'Solveig');

  // Both ways a browser tells that the key belongs to a composition.
  for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
    await a.page.dispatchEvent(editor, 'keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
    await h.callsSoFar(a);
    assert.equal(a.count('rename'), 0, JSON.stringify(init));
    assert.equal(await a.page.inputValue(editor), 'Solveig');
  }

  await env.host.hold('oa-rn-a', 'rename');
  await a.page.press(editor, 'Enter');
  await env.host.waitHeld('oa-rn-a', 'rename');
  await a.page.press(editor, 'Enter');
  await h.callsSoFar(a);
  assert.equal(a.count('rename'), 1);
  await env.host.release('oa-rn-a', 'rename');
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Solveig');
  await a.quiet();
  assert.deepEqual(
    a.calls.filter((c) => c.command === 'rename').map((c) => c.args),
    [{ id: ids.a, name: 'Solveig' }],
  );
  await a.close();
});
