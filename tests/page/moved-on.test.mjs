// Answers that arrive after the user has moved on: they change what the page
// knows, but they land only in the panel the user still has open, and a
// switch of panels that waited for them is dropped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// Stands in for the back end where it would fail: `messages` of the contact
// named in window.__failMessagesOf, and the invite of every `me` answer when
// the page is opened with noInvite.
function standIns(options) {
  window.__noInvite = options.noInvite;
  const real = window.__qvInvoke;
  window.__qvInvoke = async (command, args) => {
    if (command === 'messages' && args.id === window.__failMessagesOf) throw 'the account file is busy';
    const answer = await real(command, args);
    return command === 'me' && window.__noInvite ? { ...answer, invite: null, invite_qr: null } : answer;
  };
}

// A with two friends, B and C, on a page with the stand-ins above.
const trio = (prefix, options = {}) => h.trio(env.browser, env.host, prefix, { wrap: standIns, wrapArg: options });

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const bubbles = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .bubble')].map((b) => b.textContent));

async function openRow(a, id, name) {
  await a.page.click(row(id));
  await h.until(a.page, (n) => document.querySelector('#chat-name').textContent === n, name);
  await h.until(a.page, (n) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === `from ${n}`), name);
}

test("another contact's conversation never shows the last one's messages, and a failed load says so", async () => {
  const { a, ctx, bOnA, cOnA } = await trio('mo-msgs');
  await openRow(a, bOnA, 'Bib');

  // While the messages are on their way the list is empty.
  await env.host.hold(ctx.a, 'messages', cOnA);
  await a.page.click(row(cOnA));
  await env.host.waitHeld(ctx.a, 'messages', 1, cOnA);
  assert.equal(await a.page.textContent('#chat-name'), 'Cal');
  assert.deepEqual(await bubbles(a.page), []);
  await env.host.release(ctx.a, 'messages', cOnA);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'from Cal'));

  // When they can't be loaded, the error line tells it under an empty list.
  await openRow(a, bOnA, 'Bib');
  await a.page.evaluate((id) => {
    window.__failMessagesOf = id;
  }, cOnA);
  await a.page.click(row(cOnA));
  await h.until(a.page, () => document.querySelector('#send-error').textContent !== '');
  assert.equal(await a.page.textContent('#send-error'), "Couldn't load the messages: the account file is busy");
  assert.equal(await a.page.textContent('#chat-name'), 'Cal');
  assert.deepEqual(await bubbles(a.page), []);

  // Loaded again, the conversation is drawn and the line cleared.
  await a.page.evaluate(() => {
    window.__failMessagesOf = undefined;
  });
  await openRow(a, bOnA, 'Bib');
  await openRow(a, cOnA, 'Cal');
  assert.equal(await a.page.textContent('#send-error'), '');
  await a.close();
});

test('a conversation opened while Block runs stays open', async () => {
  await env.host.invoke('mo-block-a', 'create', { name: 'Ivy', mailbox: null });
  await env.host.invoke('mo-block-b', 'create', { name: 'Jon', mailbox: null });
  await env.host.invoke('mo-block-c', 'create', { name: 'Kip', mailbox: null });
  const ids = await h.befriend(env.host, 'mo-block-a', 'mo-block-b', 'from Jon');
  const invite = (await env.host.invoke('mo-block-a', 'me')).invite;
  const id = await env.host.invoke('mo-block-c', 'add_contact', { code: invite, name: null });
  await env.host.invoke('mo-block-c', 'send', { id, text: 'buy now' });
  await env.host.invoke('mo-block-a', 'sync');
  const a = await h.accountWithPage(env.browser, env.host, 'mo-block-a', null);
  await h.visible(a.page, '#chat-request');
  assert.equal(await a.page.textContent('#chat-name'), 'Kip');

  await env.host.hold('mo-block-a', 'block');
  await a.page.click('#req-block');
  await env.host.waitHeld('mo-block-a', 'block');
  await openRow(a, ids.a, 'Jon');
  await env.host.release('mo-block-a', 'block');
  await h.until(a.page, () => document.querySelectorAll('#contact-list .contact').length === 1);
  await a.quiet();
  assert.equal(await a.page.isVisible('#p-chat'), true);
  assert.equal(await a.page.textContent('#chat-name'), 'Jon');
  assert.equal(await a.page.getAttribute(row(ids.a), 'aria-current'), 'true');
  assert.deepEqual((await env.host.invoke('mo-block-a', 'contacts')).map((c) => c.name), ['Jon']);
  await a.close();
});

test('a slow Invite does not cover what the user opened meanwhile', async () => {
  // No invite is ever known, so every click of Invite asks `me` first.
  const { a, ctx, bOnA } = await trio('mo-invite', { noInvite: true });
  const meanwhile = [
    ['the add form', '.sidebar [data-panel=add]', '#p-add'],
    ['a conversation', row(bOnA), '#p-chat'],
    ['the settings', '#me-button', '#p-settings'],
  ];
  for (const [what, control, panel] of meanwhile) {
    await a.quiet();
    await env.host.hold(ctx.a, 'me');
    await a.page.click('.sidebar [data-panel=invite]');
    await env.host.waitHeld(ctx.a, 'me');
    await a.page.click(control);
    await h.visible(a.page, panel);
    await env.host.release(ctx.a, 'me');
    await a.quiet();
    assert.equal(await a.page.isVisible(panel), true, what);
    assert.equal(await a.page.isVisible('#p-invite'), false, what);
  }
  // Left alone, Invite opens its panel when `me` has answered.
  await env.host.hold(ctx.a, 'me');
  await a.page.click('.sidebar [data-panel=invite]');
  await env.host.waitHeld(ctx.a, 'me');
  await env.host.release(ctx.a, 'me');
  await h.visible(a.page, '#p-invite');
  await a.close();
});

test('a panel opened while the program starts is not covered by the first conversation', async () => {
  const sizes = [
    ['wide', { width: 1000, height: 700 }],
    ['narrow', { width: 380, height: 480 }],
  ];
  for (const [what, viewport] of sizes) {
    const [a, b] = [`mo-start-${what}-a`, `mo-start-${what}-b`];
    await env.host.invoke(a, 'create', { name: 'Abe', mailbox: null });
    await env.host.invoke(b, 'create', { name: 'Bib', mailbox: null });
    await h.befriend(env.host, a, b, 'from Bib');
    // The contact list is on its way when the user opens the add form.
    await env.host.hold(a, 'contacts');
    const page = await h.openAccount(env.browser, env.host, a, { viewport });
    await env.host.waitHeld(a, 'contacts');
    await page.page.click('.sidebar [data-panel=add]');
    await h.visible(page.page, '#p-add');
    await env.host.release(a, 'contacts');
    await h.until(page.page, () => document.querySelectorAll('#contact-list .contact').length === 1);
    await page.quiet();
    assert.equal(await page.page.isVisible('#p-add'), true, what);
    assert.equal(await page.page.isVisible('#p-chat'), false, what);
    await page.close();
  }
});

test('a contact added slowly does not cover the conversation opened meanwhile', async () => {
  const { a, ctx, bOnA } = await trio('mo-add');
  await env.host.invoke('mo-add-d', 'create', { name: 'Dot', mailbox: null });
  const invite = (await env.host.invoke('mo-add-d', 'me')).invite;
  await a.page.click('.sidebar [data-panel=add]');
  await a.page.fill('#add-code', invite);
  await env.host.hold(ctx.a, 'add_contact');
  await a.page.click('#add-form button[type=submit]');
  await env.host.waitHeld(ctx.a, 'add_contact');
  await openRow(a, bOnA, 'Bib');
  await env.host.release(ctx.a, 'add_contact');
  await h.until(a.page, () => document.querySelectorAll('#contact-list .contact').length === 3);
  await a.quiet();
  assert.equal(await a.page.textContent('#chat-name'), 'Bib');
  assert.equal(await a.page.getAttribute(row(bOnA), 'aria-current'), 'true');
  assert.equal(await a.page.inputValue('#add-code'), '', 'the form was sent');
  await a.close();
});

test('a verify code checked after the user left the panel verifies without writing into it', async () => {
  const { a, ctx, bOnA, cOnA, aOnB, aOnC } = await trio('mo-verify');
  const leaving = [
    // To another conversation; the verified one shows its new state when opened.
    { who: 'Bib', id: bOnA, peer: ctx.b, peerId: aOnB, leave: () => openRow(a, cOnA, 'Cal'), back: () => openRow(a, bOnA, 'Bib') },
    // Back to the same conversation, which shows the new state at once.
    { who: 'Cal', id: cOnA, peer: ctx.c, peerId: aOnC, leave: () => a.page.click('#v-back'), back: async () => {} },
  ];
  for (const { who, id, peer, peerId, leave, back } of leaving) {
    await openRow(a, id, who);
    await a.page.click('#chat-verify');
    await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
    const details = a.page.locator('#p-verify details');
    if (!(await details.evaluate((d) => d.open))) await a.page.click('#p-verify summary');
    await a.page.fill('#v-code', (await env.host.invoke(peer, 'safety', { id: peerId })).my_code);
    await env.host.hold(ctx.a, 'scan_verify');
    await a.page.click('#v-form button[type=submit]');
    await env.host.waitHeld(ctx.a, 'scan_verify');
    await leave();
    await h.visible(a.page, '#p-chat');
    await env.host.release(ctx.a, 'scan_verify');
    await a.quiet();
    assert.equal(await a.page.textContent('#v-form .error'), '', who);
    assert.equal((await env.host.invoke(ctx.a, 'contacts')).find((c) => c.id === id).verified, true, who);
    await back();
    await h.until(a.page, () => document.querySelector('#chat-badge').textContent === 'Verified');
  }
  await a.close();
});
