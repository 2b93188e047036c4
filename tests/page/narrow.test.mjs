// A window made narrow, and a narrow window's screens: the message field
// still shows all of its draft, a conversation read to its end stays at its
// end, and the recovery screen opens at its top.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const WIDE = { width: 1000, height: 700 };
const NARROW = { width: 380, height: 480 };
// One line in a wide window, two in a narrow one.
const DRAFT = 'see you at eight by the fountain in the old square';

async function shoot(page, name, size) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await h.screenshot(page, `${name}-${size.width}x${size.height}-${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

test('narrowed, the field shows its whole draft and the conversation stays at its end', async () => {
  await env.host.invoke('nw-a', 'create', { name: 'Nan', mailbox: null });
  await env.host.invoke('nw-b', 'create', { name: 'Ole', mailbox: null });
  const ids = await h.befriend(env.host, 'nw-a', 'nw-b');
  for (let i = 0; i < 30; i++) await env.host.invoke('nw-b', 'send', { id: ids.b, text: `line ${i}` });
  const a = await h.accountWithPage(env.browser, env.host, 'nw-a', null, { viewport: WIDE });
  await a.page.click('#contact-list .contact');
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'line 29'));
  await a.quiet();
  await a.page.keyboard.type(DRAFT);
  const looks = () =>
    a.page.evaluate(() => {
      const field = document.querySelector('#compose');
      const list = document.querySelector('#messages');
      return {
        hidden: field.scrollHeight - field.clientHeight,
        fromEnd: Math.round(list.scrollHeight - list.clientHeight - list.scrollTop),
      };
    });
  assert.deepEqual(await looks(), { hidden: 0, fromEnd: 0 }, 'wide');
  await shoot(a.page, 'narrowed-conversation', WIDE);

  await a.page.setViewportSize(NARROW);
  await h.until(a.page, () => innerWidth === 380 && document.querySelector('#messages').clientWidth > 0);
  // Both follow the new width within a frame or two.
  await a.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await looks(), { hidden: 0, fromEnd: 0 }, 'narrow');
  assert.ok((await a.page.evaluate(() => document.querySelector('#compose').clientHeight)) > 40, 'two lines tall');
  await shoot(a.page, 'narrowed-conversation', NARROW);
  await a.close();
});

test('the recovery screen opens at its top in a narrow window, whatever the welcome screen was scrolled to', async () => {
  for (const size of [NARROW, WIDE]) {
    const a = await h.openAccount(env.browser, env.host, `nw-recovery-${size.width}`, { viewport: size });
    await h.visible(a.page, '#welcome');
    await a.page.fill('#create-name', 'Rue');
    await a.page.click('#create-form summary');
    // The user has scrolled down to the button.
    await a.page.locator('#create-form button[type=submit]').scrollIntoViewIfNeeded();
    await a.page.click('#create-form button[type=submit]');
    await h.visible(a.page, '#recovery');
    await h.until(a.page, () => document.querySelector('#recovery-key').textContent !== '');
    const top = await a.page.evaluate(() => [
      document.scrollingElement.scrollTop,
      document.querySelector('#recovery .eyebrow').getBoundingClientRect().top >= 0,
    ]);
    assert.deepEqual(top, [0, true], `${size.width}`);
    await shoot(a.page, 'recovery-opened', size);
    await a.close();
  }
});
