// Two people meet through the page: the invite, the request, accepting it,
// and the contact list that both of them see.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// The list as a person reads it: labels and rows in order.
const listText = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#contact-list > *')].map((el) =>
      el.classList.contains('section-label')
        ? `# ${el.textContent}`
        : [
            el.querySelector('.name').textContent,
            el.querySelector('.preview').textContent,
            el.querySelector('.unread')?.textContent ?? '',
            el.getAttribute('aria-current') ?? '',
          ].join(' | '),
    ),
  );

async function send(page, text) {
  await page.fill('#compose', text);
  await page.press('#compose', 'Enter');
  await h.until(page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), text);
}

async function addContact(page, code, name = '') {
  await page.click('.sidebar [data-panel=add]');
  await h.visible(page, '#p-add');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'add-code');
  await page.fill('#add-code', code);
  await page.fill('#add-name', name);
  await page.click('#add-form button[type=submit]');
  await h.visible(page, '#p-chat');
}

test('an invite link, a request, accepting it and a reply, as both people see it', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'ct-a', 'Ana');
  const b = await h.accountWithPage(env.browser, env.host, 'ct-b', 'Ben');

  await a.page.click('.sidebar [data-panel=invite]');
  await h.visible(a.page, '#p-invite');
  const link = await a.page.textContent('#invite-link');

  await addContact(b.page, link);
  const add = b.calls.find((c) => c.command === 'add_contact');
  assert.deepEqual(add.args, { code: link, name: null });
  assert.deepEqual(await b.page.inputValue('#add-code'), '');
  await send(b.page, 'Hello Ana');
  assert.deepEqual(await listText(b.page), [`Contact ${(await b.page.getAttribute('#contact-list .contact', 'data-id')).slice(0, 8)} | Hello Ana |  | true`]);

  await h.pollNow(a);
  // A sync of Ana's own timer may have come between Ben's two deliveries and
  // drawn the request before its text; the sync of the focus brings the text.
  await h.until(a.page, () => document.querySelector('#contact-list .contact')?.textContent.includes('Hello Ana'));
  const bMe = await env.host.invoke('ct-b', 'me');
  assert.deepEqual(await listText(a.page), ['# Message requests', 'Ben | Hello Ana | 1 | ']);
  assert.equal(await a.page.getAttribute('#contact-list .unread', 'aria-label'), '1 unread');
  assert.equal(await a.page.isVisible('#p-invite'), true, 'the open panel stays');

  await a.page.click('#contact-list .contact');
  await h.visible(a.page, '#chat-request');
  assert.equal(await a.page.textContent('#chat-request p'), 'Ben wants to chat. Nothing is sent to them until you accept.');
  assert.equal(await a.page.isVisible('#composer'), false);
  assert.equal(await a.page.textContent('#chat-id'), bMe.short_id);
  await h.until(a.page, () => document.querySelector('#contact-list .unread') === null);
  assert.ok(a.commands().includes('mark_read'));

  await a.page.click('#req-accept');
  await h.visible(a.page, '#composer');
  assert.equal(await a.page.isVisible('#chat-request'), false);
  await h.until(a.page, () => document.activeElement.id === 'compose');
  await send(a.page, 'Hi Ben');
  assert.deepEqual(await listText(a.page), ['Ben | Hi Ben |  | true']);

  await h.pollNow(b);
  await h.until(b.page, () => [...document.querySelectorAll('#messages .bubble')].some((x) => x.textContent === 'Hi Ben'));
  // The reply brought Ana's name along.
  await h.until(b.page, () => document.querySelector('#chat-name').textContent === 'Ana');
  // Open and focused: the run marks the reply read and draws the list again.
  await h.until(b.page, () => document.querySelector('#contact-list .unread') === null);
  assert.deepEqual(await listText(b.page), ['Ana | Hi Ben |  | true']);
  await a.close();
  await b.close();
});

test('the bare invite code with a chosen name adds the contact too', async () => {
  await env.host.invoke('ct-c', 'create', { name: 'Cleo', mailbox: null });
  const code = (await env.host.invoke('ct-c', 'me')).invite.split('#').at(-1);
  assert.match(code, /^qv2-/);
  const d = await h.accountWithPage(env.browser, env.host, 'ct-d', 'Dan');
  await addContact(d.page, `  ${code}  `, 'My friend');
  assert.deepEqual(d.calls.find((c) => c.command === 'add_contact').args, { code: `  ${code}  `, name: 'My friend' });
  assert.equal(await d.page.textContent('#chat-name'), 'My friend');
  assert.equal(await d.page.textContent('#messages li.day'), 'Say hello. Messages are end-to-end encrypted.');

  // A code that is no invite: the back end's text, the fields kept.
  await d.page.click('.sidebar [data-panel=add]');
  await d.page.fill('#add-code', 'qv9-<b>nope</b>');
  await d.page.click('#add-form button[type=submit]');
  await h.until(d.page, () => document.querySelector('#add-form .error').textContent !== '');
  assert.match(await d.page.textContent('#add-form .error'), /^malformed input: /);
  assert.equal(await d.page.inputValue('#add-code'), 'qv9-<b>nope</b>');
  await d.close();
});

test('requests stand above conversations under their labels, each in the answer order', async () => {
  const names = { 'ct-e': 'Eve', 'ct-f': 'Fay', 'ct-g': 'Gus', 'ct-h': 'Hal' };
  for (const [ctx, name] of Object.entries(names)) await env.host.invoke(ctx, 'create', { name, mailbox: null });
  await h.befriend(env.host, 'ct-e', 'ct-f', 'first');
  const invite = (await env.host.invoke('ct-e', 'me')).invite;
  for (const ctx of ['ct-g', 'ct-h']) {
    const id = await env.host.invoke(ctx, 'add_contact', { code: invite, name: null });
    await env.host.invoke(ctx, 'send', { id, text: `from ${names[ctx]}` });
  }
  const e = await h.accountWithPage(env.browser, env.host, 'ct-e', null);
  await h.pollNow(e);
  await h.until(e.page, () => document.querySelectorAll('#contact-list .contact').length === 3);
  const rows = await listText(e.page);
  assert.deepEqual(rows.map((r) => r.split(' | ').slice(0, 3).join(' | ')), [
    '# Message requests',
    'Hal | from Hal | 1',
    'Gus | from Gus | 1',
    '# Conversations',
    'Fay | hi back | ',
  ]);
  await e.close();
});
