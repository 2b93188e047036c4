// Start-up: what the first answer of the back end makes the page show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const shownScreens = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.screen')].filter((s) => !s.hidden).map((s) => s.id));

test('a first start shows the welcome screen and calls nothing else', async () => {
  const a = await h.openAccount(env.browser, env.host, 'start-none');
  await h.visible(a.page, '#welcome');
  // Focus and visibility changes start no polling run before the main screen.
  await h.pollNow(a);
  await a.page.clock.runFor(130000);
  assert.deepEqual(await shownScreens(a.page), ['welcome']);
  assert.deepEqual(a.calls, [{ command: 'status', args: undefined, hasArgs: false }]);
  await a.close();
});

test('an account whose key is gone shows the locked screen with the reason', async () => {
  await env.host.invoke('start-locked', 'create', { name: 'Lee', mailbox: null });
  await env.host.restart('start-locked', true);
  const a = await h.openAccount(env.browser, env.host, 'start-locked');
  await h.visible(a.page, '#locked');
  assert.equal(
    await a.page.textContent('#locked-reason'),
    'the key for this account is not in the system key store',
  );
  assert.deepEqual(await shownScreens(a.page), ['locked']);
  assert.deepEqual(a.commands(), ['status']);
  await a.close();
});

// Answers that the real back end gives only in rare states stand in for it.
const startCases = [
  {
    name: 'locked without a reason leaves the reason line empty',
    wrap: () => {
      window.__qvInvoke = async () => ({ state: 'locked', error: null });
    },
    check: async (page) => {
      await h.visible(page, '#locked');
      assert.equal(await page.textContent('#locked-reason'), '');
    },
  },
  {
    name: 'a failing status gives the fatal start message with its text, as text',
    wrap: () => {
      window.__qvInvoke = () => Promise.reject('disk gone <b id="bold">away</b>');
    },
    check: async (page) => {
      await h.until(page, () => document.body.textContent.includes('couldn'));
      assert.equal(
        (await page.textContent('body')).trim(),
        'Quorvantis couldn\'t start: disk gone <b id="bold">away</b>',
      );
      assert.equal(await page.locator('#bold').count(), 0);
      assert.equal(await page.locator('.screen').count(), 0);
    },
  },
  {
    name: 'a missing invoke function gives the fatal start message',
    invoke: false,
    check: async (page) => {
      await h.until(page, () => document.body.textContent.includes('couldn'));
      const text = (await page.textContent('body')).trim();
      assert.match(text, /^Quorvantis couldn't start: \S/);
      assert.equal(await page.locator('.screen').count(), 0);
    },
  },
];

for (const c of startCases) {
  test(c.name, async () => {
    const a = await h.openAccount(env.browser, env.host, `start-${c.name}`, {
      wrap: c.wrap,
      invoke: c.invoke,
    });
    await c.check(a.page);
    assert.deepEqual(a.errors, []);
    await a.close();
  });
}

test('a ready account enters the main screen in order: me, contacts, first chat, then sync', async () => {
  await env.host.invoke('start-ready', 'create', { name: 'Rae', mailbox: null });
  await env.host.invoke('start-peer', 'create', { name: 'Pia', mailbox: null });
  await h.befriend(env.host, 'start-ready', 'start-peer');
  const a = await h.openAccount(env.browser, env.host, 'start-ready');
  await h.visible(a.page, '#p-chat');
  await h.until(a.page, () => document.querySelectorAll('#messages li:not(.day)').length === 2);
  await h.until(a.page, () => document.querySelector('#app').hidden === false);
  // The first polling run starts by itself once the conversation is drawn.
  await a.page.clock.runFor(10);
  const deadline = Date.now() + h.WAIT_MS;
  while (!a.commands().includes('sync') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const order = a.commands().filter((c) => c !== 'mark_read');
  assert.deepEqual(order.slice(0, 4), ['status', 'me', 'contacts', 'messages']);
  assert.ok(order.indexOf('sync') > order.indexOf('messages'));
  assert.equal(await a.page.textContent('#me-name'), 'Rae');
  assert.equal(await a.page.textContent('#chat-name'), 'Pia');
  // Narrow windows start on the list.
  assert.equal(await a.page.evaluate(() => document.querySelector('#app').classList.contains('in-pane')), false);
  await a.close();
});
