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

// At the start, and back on the list, a conversation stays open behind the
// list. A message that comes into it then is unread: the list, which the
// user looks at, counts it, and the back end keeps it unread until the
// conversation is shown.
test('messages of the conversation behind the list of a narrow window stay unread until it is shown', async () => {
  const cases = [
    {
      what: 'a polling run brings it while the list is shown',
      async arrive(a, { ctx, aOnB }) {
        await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'are you there?' });
        await h.pollNow(a);
      },
    },
    {
      what: 'the row was left for the list while its messages were on the way',
      async leave(a, { ctx, aOnB, bOnA }) {
        await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'are you there?' });
        await h.pollNow(a);
        await h.until(a.page, (sel) => document.querySelector(sel) !== null, `#contact-list .contact[data-id="${bOnA}"] .unread`);
        await a.quiet();
        await env.host.hold(ctx.a, 'messages', bOnA);
        await a.page.click(`#contact-list .contact[data-id="${bOnA}"]`);
        await env.host.waitHeld(ctx.a, 'messages', 1, bOnA);
        await a.page.click('#back');
        await env.host.release(ctx.a, 'messages', bOnA);
      },
    },
  ];
  for (const [i, c] of cases.entries()) {
    const t = await h.trio(env.browser, env.host, `nw-behind-${i}`, { viewport: NARROW });
    const { a, ctx, bOnA } = t;
    const row = `#contact-list .contact[data-id="${bOnA}"]`;
    const unreadAt = async () => (await env.host.invoke(ctx.a, 'contacts')).find((x) => x.id === bOnA).unread;
    const pill = () => a.page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, `${row} .unread`);
    // The program started on the list: each friend's first message, drawn
    // behind it or not, is unread.
    const pills = await a.page.evaluate(() =>
      [...document.querySelectorAll('#contact-list .contact')].map((r) => r.querySelector('.unread')?.textContent ?? null),
    );
    assert.deepEqual(pills, ['1', '1'], 'at the start');
    assert.deepEqual((await env.host.invoke(ctx.a, 'contacts')).map((x) => x.unread), [1, 1], 'at the start');
    await a.page.click(row);
    await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'from Bib'));
    await a.quiet();
    if (c.leave) {
      await a.page.click('#back');
      await c.leave(a, t);
    } else {
      await a.page.click('#back');
      await c.arrive(a, t);
    }
    await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'are you there?'));
    await a.quiet();
    assert.equal(await a.page.isVisible('#contact-list'), true, c.what);
    assert.equal(await pill(), '1', c.what);
    assert.equal(await unreadAt(), 1, c.what);

    await a.page.click(row);
    await h.until(a.page, (sel) => document.querySelector(sel) === null, `${row} .unread`);
    await a.quiet();
    assert.equal(await unreadAt(), 0, c.what);
    await a.close();
  }
});
