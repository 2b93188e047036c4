// Actions whose answer settles what may happen next: a request accepted or
// blocked stays so on the page even when the list can't be reloaded after
// it, Block leaves the narrow window's column where the user put it, and an
// account being made or restored can't be swapped for another halfway.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// `contacts` fails while window.__contactsFail holds a text.
function standIns() {
  const real = window.__qvInvoke;
  window.__qvInvoke = (command, args) =>
    command === 'contacts' && window.__contactsFail !== undefined
      ? Promise.reject(window.__contactsFail)
      : real(command, args);
}

const row = (id) => `#contact-list .contact[data-id="${id}"]`;

// A (`prefix`-a, "Ivy") with a friend ("Jon", first row) and a message
// request from "Kip" (open at start-up, the newest row), on a page opened
// with these options; with `lea`, a request from "Lea" came before Kip's.
async function withRequest(prefix, options = {}, lea = false) {
  const [a, b] = [`${prefix}-a`, `${prefix}-b`];
  await env.host.invoke(a, 'create', { name: 'Ivy', mailbox: null });
  await env.host.invoke(b, 'create', { name: 'Jon', mailbox: null });
  const friend = await h.befriend(env.host, a, b, 'from Jon');
  const invite = (await env.host.invoke(a, 'me')).invite;
  const requests = {};
  for (const name of lea ? ['Lea', 'Kip'] : ['Kip']) {
    const ctx = `${prefix}-${name}`;
    await env.host.invoke(ctx, 'create', { name, mailbox: null });
    const id = await env.host.invoke(ctx, 'add_contact', { code: invite, name: null });
    await env.host.invoke(ctx, 'send', { id, text: 'buy now' });
    await env.host.invoke(a, 'sync');
    requests[name] = (await env.host.invoke(a, 'contacts')).find((x) => x.name === name).id;
  }
  const page = await h.accountWithPage(env.browser, env.host, a, null, { ...options, wrap: standIns });
  await page.quiet();
  return { page, ctx: a, jon: friend.a, kip: requests.Kip, lea: requests.Lea };
}

test('Block in a narrow window leaves the list shown when the user went back to it', async () => {
  const { page: a, ctx, kip } = await withRequest('fc-narrow', { viewport: { width: 380, height: 480 } });
  await a.page.click(row(kip));
  await h.visible(a.page, '#chat-request');
  await env.host.hold(ctx, 'block');
  await a.page.click('#req-block');
  await env.host.waitHeld(ctx, 'block');
  await a.page.click('#back');
  await h.visible(a.page, '#contact-list');
  await env.host.release(ctx, 'block');
  await h.until(a.page, () => document.querySelectorAll('#contact-list .contact').length === 1);
  await a.quiet();
  assert.equal(await a.page.isVisible('#contact-list'), true);
  assert.equal(await a.page.isVisible('.pane'), false);
  // Behind the list, the blocked request gave way.
  assert.equal(await a.page.evaluate(() => document.querySelector('#p-empty').hidden), false);
  await a.close();
});

test('Accept or Block whose list reload fails leaves no request on offer', async () => {
  const cases = [
    ['Block', '#req-block', async (a) => assert.equal(await a.page.isVisible('#p-empty'), true), []],
    [
      'Accept',
      '#req-accept',
      async (a) => {
        assert.equal(await a.page.isVisible('#composer'), true);
        assert.equal(await a.page.isVisible('#chat-request'), false);
      },
      ['Accepted'],
    ],
  ];
  for (const [what, button, shown, kipAfter] of cases) {
    const { page: a, ctx, kip } = await withRequest(`fc-reload-${what}`);
    assert.equal(await a.page.isVisible('#chat-request'), true, what);
    await a.page.evaluate(() => {
      window.__contactsFail = 'the account file is busy';
    });
    await a.page.click(button);
    await a.quiet();
    await shown(a);
    assert.equal(await a.page.locator(row(kip)).count(), kipAfter.length, what);
    await a.page.evaluate(() => {
      window.__contactsFail = undefined;
    });
    const back = (await env.host.invoke(ctx, 'contacts')).filter((c) => c.id === kip).map((c) => c.status);
    assert.deepEqual(back, kipAfter, what);
    await a.close();
  }
});

test("a request accepted while another's Accept still runs is accepted at once", async () => {
  const { page: a, ctx, jon, kip, lea } = await withRequest('fc-two', {}, true);
  await a.page.click(row(kip));
  await h.visible(a.page, '#chat-request');
  await env.host.hold(ctx, 'accept', kip);
  await a.page.click('#req-accept');
  await env.host.waitHeld(ctx, 'accept', 1, kip);
  await a.page.click(row(lea));
  await h.until(a.page, () => document.querySelector('#req-name').textContent === 'Lea');
  assert.equal(await a.page.isEnabled('#req-accept'), true);
  await a.page.click('#req-accept');
  await h.visible(a.page, '#composer');
  await env.host.release(ctx, 'accept', kip);
  await a.quiet();
  const statuses = (await env.host.invoke(ctx, 'contacts')).filter((c) => c.id !== jon).map((c) => c.status);
  assert.deepEqual(statuses, ['Accepted', 'Accepted']);
  // Kip's request, open again, offers nothing more to decide.
  await a.page.click(row(kip));
  await h.visible(a.page, '#composer');
  assert.equal(await a.page.isVisible('#chat-request'), false);
  await a.close();
});

test('an account being made cannot be left for the restore screen', async () => {
  const a = await h.openAccount(env.browser, env.host, 'fc-create');
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', 'Ada');
  await env.host.hold('fc-create', 'create');
  await a.page.click('#create-form button[type=submit]');
  await env.host.waitHeld('fc-create', 'create');
  assert.equal(await a.page.isDisabled('#welcome [data-go=restore]'), true);
  await a.page.evaluate(() => document.querySelector('#welcome [data-go=restore]').click());
  assert.equal(await a.page.isVisible('#welcome'), true);
  await env.host.release('fc-create', 'create');
  await h.visible(a.page, '#recovery');
  await h.until(a.page, () => document.querySelector('#recovery-key').textContent !== '');
  assert.equal(await a.page.isEnabled('#welcome [data-go=restore]'), true);
  await a.close();
});

test('an account being restored cannot be left for the screen it came from', async () => {
  await env.host.invoke('fc-restore-src', 'create', { name: 'Hal', mailbox: null });
  const key = await env.host.invoke('fc-restore-src', 'recovery');
  const bytes = readFileSync(await env.host.invoke('fc-restore-src', 'export_backup'));
  const a = await h.openAccount(env.browser, env.host, 'fc-restore');
  await h.visible(a.page, '#welcome');
  await a.page.click('#welcome [data-go=restore]');
  await a.page.setInputFiles('#restore-file', { name: 'h.qvbackup', mimeType: 'application/octet-stream', buffer: bytes });
  await a.page.fill('#restore-key', key);
  await env.host.hold('fc-restore', 'restore');
  await a.page.click('#restore-form button[type=submit]');
  await env.host.waitHeld('fc-restore', 'restore');
  assert.equal(await a.page.isDisabled('#restore [data-go=back]'), true);
  await a.page.evaluate(() => document.querySelector('#restore [data-go=back]').click());
  assert.equal(await a.page.isVisible('#restore'), true);
  await env.host.release('fc-restore', 'restore');
  await h.settled(a.page);
  assert.equal(await a.page.textContent('#me-name'), 'Hal');
  // Loaded again in the same run: the main screen, no key to write down.
  await a.page.reload();
  await h.settled(a.page);
  assert.equal(a.count('recovery'), 0);
  await a.close();
});
