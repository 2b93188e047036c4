// The keyboard stays where the user put it: an answer that lands while a
// name is being typed takes no key of it, and a list that changes keeps the
// focus on its row. What changes in a row without a look at it is told to
// assistive technology.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const editor = '#chat-name input';

// A with friends Bob and Carol and a message request from Dot.
async function withRequest(prefix) {
  const ids = await h.trio(env.browser, env.host, prefix);
  const dot = `${prefix}-d`;
  await env.host.invoke(dot, 'create', { name: 'Dot', mailbox: null });
  const invite = (await env.host.invoke(ids.ctx.a, 'me')).invite;
  const aOnD = await env.host.invoke(dot, 'add_contact', { code: invite, name: null });
  await env.host.invoke(dot, 'send', { id: aOnD, text: 'from Dot' });
  await h.pollNow(ids.a);
  await h.until(ids.a.page, () => document.querySelectorAll('#contact-list .contact').length === 3);
  await ids.a.quiet();
  const dOnA = (await env.host.invoke(ids.ctx.a, 'contacts')).find((c) => c.status === 'Request').id;
  return { ...ids, dOnA };
}

// The user starts something slow, then renames the contact while it runs.
const slowThenRename = [
  {
    what: "a conversation whose messages come late",
    command: 'messages',
    async start(a, { bOnA }) {
      await a.page.click(row(bOnA));
      return bOnA;
    },
    landed: (a) => h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'from Bib')),
  },
  {
    what: 'a request accepted late',
    command: 'accept',
    async start(a, { dOnA }) {
      await a.page.click(row(dOnA));
      await h.visible(a.page, '#chat-request');
      await a.page.click('#req-accept');
      return dOnA;
    },
    landed: (a) => h.visible(a.page, '#composer'),
    shots: true,
  },
];

test('an answer that lands while a name is typed leaves the editor the keys', async () => {
  for (const c of slowThenRename) {
    const ids = await withRequest(`fs-${c.command}`);
    const { a, ctx } = ids;
    await env.host.hold(ctx.a, c.command);
    const id = await c.start(a, ids);
    await env.host.waitHeld(ctx.a, c.command);
    await a.page.click('#chat-rename');
    await h.visible(a.page, editor);
    await a.page.keyboard.type('Zed');
    await env.host.release(ctx.a, c.command);
    await c.landed(a);
    await a.quiet();
    // The composer that the answer brought shows whole, its placeholder included.
    assert.deepEqual(
      await a.page.evaluate(() => {
        const field = document.querySelector('#compose');
        return field.clientHeight > 0 && field.scrollHeight <= field.clientHeight;
      }),
      true,
      c.what,
    );
    await a.page.keyboard.type('ekiah');
    assert.deepEqual(
      await a.page.evaluate((sel) => [document.querySelector(sel)?.value, document.activeElement?.matches(sel)], editor),
      ['Zedekiah', true],
      c.what,
    );
    if (c.shots) {
      for (const colorScheme of ['light', 'dark']) {
        await a.page.emulateMedia({ colorScheme });
        for (const size of [
          { width: 1000, height: 700 },
          { width: 380, height: 480 },
        ]) {
          await a.page.setViewportSize(size);
          await h.screenshot(a.page, `rename-while-accepted-${size.width}x${size.height}-${colorScheme}`);
        }
      }
      await a.page.setViewportSize({ width: 1000, height: 700 });
    }
    await a.page.keyboard.press('Enter');
    await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Zedekiah');
    await a.quiet();
    assert.deepEqual(
      a.calls.filter((call) => call.command === 'rename').map((call) => call.args),
      [{ id, name: 'Zedekiah' }],
      c.what,
    );
    assert.equal(a.count('send'), 0, c.what);
    assert.equal(await a.page.inputValue('#compose'), '', c.what);
    await a.close();
  }
});

test('a row keeps the keyboard focus through a reload, and a failure kept with a row is announced', async () => {
  const { a, ctx, bOnA, cOnA, aOnC } = await h.trio(env.browser, env.host, 'fs-row');
  await h.pauseClock(a.page);
  // The user tabs to Bob's row; Carol's new message moves her row up.
  await a.page.focus(row(bOnA));
  await env.host.invoke(ctx.c, 'send', { id: aOnC, text: 'news from Cal' });
  await h.pollNow(a);
  await h.runDue(a, 0);
  await h.until(a.page, (sel) => document.querySelector(sel).textContent === 'news from Cal', `${row(cOnA)} .preview`);
  assert.equal(await a.page.evaluate(() => document.activeElement?.dataset.id), bOnA);

  // Bob's send fails while Carol's conversation is open: the row's change
  // is said, not only shown.
  await a.page.click(row(bOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bib');
  await env.host.hold(ctx.a, 'send');
  await a.page.fill('#compose', 'are you there, Bob?');
  await a.page.press('#compose', 'Enter');
  await env.host.waitHeld(ctx.a, 'send');
  await a.page.click(row(cOnA));
  await env.host.failMailbox(503, 'try again later');
  await env.host.release(ctx.a, 'send');
  await a.quiet();
  const told = a.page.getByRole('status').filter({ hasText: 'Not sent' });
  assert.equal(await told.count(), 1);
  assert.match(await told.textContent(), /^Not sent to Bib: are you there, Bob\?$/);
  await a.close();
});
