// Answers that come late or twice: a second Enter during a send, typing
// while a send runs, a conversation or verify answer for a contact the user
// has left, and a message time no date can hold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const trio = (prefix) => h.trio(env.browser, env.host, prefix);

// A sends `text` with Enter; the host holds the send until released.
async function sendHeld(a, ctx, text) {
  await env.host.hold(ctx.a, 'send');
  await a.page.fill('#compose', text);
  await a.page.press('#compose', 'Enter');
  await env.host.waitHeld(ctx.a, 'send');
}

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const bubbles = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .bubble')].map((b) => b.textContent));

test('a second Enter while the send runs sends nothing more', async () => {
  const { a, ctx } = await trio('la-enter');
  await sendHeld(a, ctx, 'just once');
  await a.page.press('#compose', 'Enter');
  await a.page.dispatchEvent('#composer', 'submit');
  // A call made after both: a send that either of them started would have
  // come through the channel before it.
  await a.page.evaluate(() => window.__qvInvoke('status'));
  assert.equal(a.count('send'), 1);
  await env.host.release(ctx.a, 'send');
  await a.quiet();
  assert.equal(a.count('send'), 1);
  assert.equal((await bubbles(a.page)).filter((t) => t === 'just once').length, 1);
  await a.close();
});

test('text typed while the send runs stays in the field', async () => {
  const { a, ctx } = await trio('la-typing');
  await sendHeld(a, ctx, 'first part');
  await a.page.press('#compose', 'End');
  await a.page.keyboard.type(' and more');
  await env.host.release(ctx.a, 'send');
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'first part'));
  await a.quiet();
  assert.equal(await a.page.inputValue('#compose'), ' and more');
  await a.close();
});

test('the conversation of a row left while its messages were on the way is not drawn', async () => {
  const { a, ctx, bOnA, cOnA } = await trio('la-rows');
  await a.page.click(row(cOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Cal');
  await env.host.hold(ctx.a, 'messages', bOnA);
  await a.page.click(row(bOnA));
  await env.host.waitHeld(ctx.a, 'messages', 1, bOnA);
  await a.page.click(row(cOnA));
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'from Cal'));
  await env.host.release(ctx.a, 'messages', bOnA);
  await a.quiet();
  assert.equal(await a.page.textContent('#chat-name'), 'Cal');
  assert.deepEqual(await bubbles(a.page), ['from Cal', 'hi back']);
  assert.equal(await a.page.getAttribute(row(cOnA), 'aria-current'), 'true');
  await a.close();
});

test('verify for a second contact shows nothing of the first until its own answer', async () => {
  const { a, ctx, bOnA, cOnA } = await trio('la-verify');
  await a.page.click(row(bOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bib');
  await a.page.click('#chat-verify');
  await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
  const bNumber = await a.page.textContent('#v-number');

  await a.page.click(row(cOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Cal');
  await env.host.hold(ctx.a, 'safety', cOnA);
  await a.page.click('#chat-verify');
  await env.host.waitHeld(ctx.a, 'safety', 1, cOnA);
  await h.visible(a.page, '#p-verify');
  assert.equal(await a.page.textContent('#v-name'), 'Cal');
  assert.equal(await a.page.textContent('#v-number'), '');
  assert.equal(await a.page.locator('#v-qr svg').count(), 0);
  assert.equal(await a.page.isDisabled('#v-mark'), true);
  assert.equal(await a.page.getAttribute('#v-copy', 'data-code'), null);
  await a.page.evaluate(() => document.querySelector('#v-mark').click());
  assert.equal(a.count('set_verified'), 0);

  await env.host.release(ctx.a, 'safety', cOnA);
  await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
  assert.notEqual(await a.page.textContent('#v-number'), bNumber);
  assert.equal(await a.page.isEnabled('#v-mark'), true);
  await a.close();
});

test('a message time no date can hold shows a placeholder and the rest is drawn', async () => {
  const { a, ctx, aOnB, bOnA } = await trio('la-time');
  await a.page.click(row(bOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bib');
  // Beyond the platform's last date (8.64e15 ms), and near the end of 64 bits.
  await env.host.forge(ctx.b, aOnB, 'from the far future', 8640000000000001);
  await env.host.forge(ctx.b, aOnB, 'from further still', 10000000000000000000);
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'and now' });
  await h.pollNow(a);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'and now'));
  const items = await a.page.evaluate(() =>
    [...document.querySelectorAll('#messages li:not(.day)')].map((li) => [
      li.querySelector('.bubble').textContent,
      li.querySelector('time')?.textContent ?? null,
    ]),
  );
  const far = items.filter(([text]) => text.startsWith('from'));
  assert.equal(far.length, 3);
  for (const [, shown] of far.slice(1)) {
    assert.ok(shown !== null && shown !== '' && !/\d/.test(shown), `placeholder time, got ${shown}`);
  }
  assert.match(items.at(-1)[1], /\d/);
  assert.deepEqual(a.errors, []);
  await a.close();
});
