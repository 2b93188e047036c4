// A reload that fails on this device after an answer: what the answer made
// known is drawn all the same, the mailbox is not blamed, and the next
// polling run reloads what is still missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const trio = (prefix) => h.trio(env.browser, env.host, prefix, { wrap: h.standIns });
const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const shows = (page, text) =>
  h.until(page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), text);

test('the verify panel shows a mark at once although the contact list cannot be reloaded', async () => {
  const { a, bOnA } = await trio('rf-mark');
  await a.page.click(row(bOnA));
  await a.page.click('#chat-verify');
  await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
  await h.pauseClock(a.page);
  await h.failing(a.page, 'contacts', 'the account file is busy');
  await a.page.click('#v-mark');
  await a.quiet();
  assert.deepEqual(
    await a.page.evaluate(() => [
      document.querySelector('#v-state').textContent,
      document.querySelector('#v-mark').textContent,
      document.querySelector('#v-mark').ariaDisabled === 'true',
    ]),
    ['Verified', 'Mark as unverified', false],
  );
  await a.page.click('#v-back');
  await h.until(a.page, () => document.querySelector('#chat-badge').textContent === 'Verified');
  await a.close();
});

test('a message fetched by a run whose reload failed is drawn by the next run, without an offline notice', async () => {
  const { a, ctx, bOnA, aOnB } = await trio('rf-poll');
  await a.page.click(row(bOnA));
  await shows(a.page, 'from Bib');
  await h.pauseClock(a.page);
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'while the disk was busy' });
  await h.failing(a.page, `messages ${bOnA}`, 'the account file is busy');
  await h.pollNow(a);
  await h.runDue(a, 0);
  assert.equal(await a.page.isVisible('#offline'), false);
  await h.failing(a.page, `messages ${bOnA}`);

  // The next run brings no event of its own.
  const fetched = a.count('sync');
  await h.runDue(a, 15000);
  assert.equal(a.count('sync'), fetched + 1);
  await shows(a.page, 'while the disk was busy');
  assert.equal(await a.page.textContent('#send-error'), '');
  assert.equal(await a.page.isVisible('#offline'), false);
  await a.close();
});
