// A button pressed from the keyboard keeps the focus while its command runs:
// it says that it is busy, refuses a second press, and when the command
// ends the focus is on it again or where the action led. A focus that fell
// to the page's body would leave a keyboard or screen-reader user nowhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const row = (id) => `#contact-list .contact[data-id="${id}"]`;

// A with friends Bob and Carol, and message requests from Dot and Eve.
async function withRequests(prefix) {
  const ids = await h.trio(env.browser, env.host, prefix);
  const invite = (await env.host.invoke(ids.ctx.a, 'me')).invite;
  for (const [context, name] of [
    [`${prefix}-d`, 'Dot'],
    [`${prefix}-e`, 'Eve'],
  ]) {
    await env.host.invoke(context, 'create', { name, mailbox: null });
    const aOnThem = await env.host.invoke(context, 'add_contact', { code: invite, name: null });
    await env.host.invoke(context, 'send', { id: aOnThem, text: `from ${name}` });
  }
  await h.pollNow(ids.a);
  await h.until(ids.a.page, () => document.querySelectorAll('#contact-list .contact').length === 4);
  await ids.a.quiet();
  const requests = (await env.host.invoke(ids.ctx.a, 'contacts')).filter((c) => c.status === 'Request');
  const idOf = (name) => requests.find((c) => c.name === name).id;
  return { ...ids, dotOnA: idOf('Dot'), eveOnA: idOf('Eve') };
}

async function openRow(a, id) {
  await a.page.click(row(id));
  await h.until(a.page, (i) => document.querySelector('#contact-list [aria-current="true"]')?.dataset.id === i, id);
  await a.quiet();
}

// Each action: how the user gets to its button, the command it waits on,
// and where the focus belongs once that command has answered.
const actions = [
  {
    what: 'Send',
    command: 'send',
    button: '#composer [type=submit]',
    async prepare(a, ids) {
      await openRow(a, ids.bOnA);
      await a.page.fill('#compose', 'sent from the button');
    },
    after: '#composer [type=submit]',
  },
  {
    what: 'Accept',
    command: 'accept',
    button: '#req-accept',
    prepare: (a, ids) => openRow(a, ids.dotOnA),
    after: '#compose',
  },
  {
    what: 'Block',
    command: 'block',
    button: '#req-block',
    prepare: (a, ids) => openRow(a, ids.eveOnA),
    after: '#p-empty [data-panel=invite]',
  },
  {
    what: 'Save in settings',
    command: 'set_profile',
    button: '#settings-form [type=submit]',
    async prepare(a) {
      await a.page.click('#me-button');
      await h.visible(a.page, '#p-settings');
      await a.page.fill('#s-name', 'Abe Again');
    },
    after: '#settings-form [type=submit]',
  },
  {
    what: 'Add contact',
    command: 'add_contact',
    button: '#add-form [type=submit]',
    async prepare(a, ids) {
      const fay = `${ids.ctx.a}-fay`;
      await env.host.invoke(fay, 'create', { name: 'Fay', mailbox: null });
      const invite = (await env.host.invoke(fay, 'me')).invite;
      await a.page.click('.actions [data-panel=add]');
      await h.visible(a.page, '#p-add');
      await a.page.fill('#add-code', invite);
    },
    after: '#compose',
  },
  {
    what: 'Mark as verified',
    command: 'set_verified',
    button: '#v-mark',
    async prepare(a, ids) {
      await openRow(a, ids.bOnA);
      await a.page.click('#chat-verify');
      await h.until(a.page, () => document.querySelector('#v-number').childElementCount > 0);
      await a.quiet();
    },
    after: '#v-mark',
  },
  {
    what: 'Check code',
    command: 'scan_verify',
    button: '#v-form [type=submit]',
    async prepare(a) {
      await a.page.click('#p-verify summary');
      await a.page.fill('#v-code', 'qv2q-not-a-code');
    },
    after: '#v-form [type=submit]',
  },
  {
    what: 'Make a new link',
    command: 'new_invite',
    button: '#invite-new',
    async prepare(a) {
      await a.page.click('.actions [data-panel=invite]');
      await h.until(a.page, () => document.querySelector('#invite-link').textContent.startsWith('https://'));
      await a.quiet();
    },
    after: '#invite-new',
  },
];

// Where the focus is, and what assistive technology is told of that element.
function focusOf(selector) {
  const el = document.activeElement;
  return {
    on: el === document.querySelector(selector) ? selector : el === document.body ? 'the page body' : el?.outerHTML,
    busy: el?.getAttribute('aria-disabled') ?? null,
  };
}

test('a busy button keeps the keyboard focus, tells that it is busy and refuses a second press', async () => {
  const ids = await withRequests('busy');
  const { a, ctx } = ids;
  for (const c of actions) {
    await c.prepare(a, ids);
    await env.host.hold(ctx.a, c.command);
    const ink = () => a.page.$eval(c.button, (b) => getComputedStyle(b).color);
    const usableInk = await ink();
    await a.page.focus(c.button);
    await a.page.keyboard.press('Enter');
    await env.host.waitHeld(ctx.a, c.command);
    assert.deepEqual(await a.page.evaluate(focusOf, c.button), { on: c.button, busy: 'true' }, c.what);
    // It looks busy, too.
    assert.notEqual(await ink(), usableInk, c.what);
    await a.page.keyboard.press('Enter');
    await h.callsSoFar(a);
    assert.equal(a.count(c.command), 1, `${c.what}: one press, one command`);
    await env.host.release(ctx.a, c.command);
    await a.quiet();
    assert.deepEqual(await a.page.evaluate(focusOf, c.after), { on: c.after, busy: null }, `${c.what}, answered`);
  }
  assert.deepEqual(a.errors, []);
  await a.close();
});

test('Send reached by Tab stays focused and marked busy while the send runs, at both sizes and in both schemes', async () => {
  const { a, ctx, bOnA } = await h.trio(env.browser, env.host, 'busy-shots');
  await openRow(a, bOnA);
  await a.page.fill('#compose', 'on its way');
  await env.host.hold(ctx.a, 'send');
  await a.page.keyboard.press('Tab');
  await a.page.keyboard.press('Enter');
  await env.host.waitHeld(ctx.a, 'send');
  const button = '#composer [type=submit]';
  for (const colorScheme of ['light', 'dark']) {
    await a.page.emulateMedia({ colorScheme });
    for (const size of [
      { width: 1000, height: 700 },
      { width: 380, height: 480 },
    ]) {
      await a.page.setViewportSize(size);
      assert.deepEqual(await a.page.evaluate(focusOf, button), { on: button, busy: 'true' }, `${size.width} ${colorScheme}`);
      assert.equal(await a.page.$eval(button, (b) => b.matches(':focus-visible')), true);
      await h.screenshot(a.page, `busy-send-focused-${size.width}x${size.height}-${colorScheme}`);
    }
  }
  await env.host.release(ctx.a, 'send');
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'on its way'));
  await a.quiet();
  assert.deepEqual(await a.page.evaluate(focusOf, button), { on: button, busy: null });
  await a.close();
});
