// The look: both colour schemes, a wide and a narrow window, the fonts and
// reduced motion. Screenshots of every screen are kept under build/ for a
// person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const SIZES = [
  { width: 1000, height: 700 },
  { width: 380, height: 480 },
];
const SCHEMES = ['light', 'dark'];

// Shoots the page as it is in every scheme and size; answers the body's
// background colour per scheme.
async function shootAll(page, name, prepare) {
  const backgrounds = {};
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      if (prepare) await prepare(size);
      await h.screenshot(page, `${name}-${scheme}-${size.width}x${size.height}`);
      // Nothing is pushed sideways out of the window.
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
      );
      assert.ok(overflow <= 0, `${name} ${scheme} ${size.width}: ${overflow}px sideways`);
    }
    backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  }
  assert.notEqual(backgrounds.light, backgrounds.dark, `${name}: the schemes differ`);
  await page.setViewportSize(SIZES[0]);
}

test('every screen in both schemes, wide and narrow, with the three font families', async () => {
  const a = await h.openAccount(env.browser, env.host, 'st-a');
  await h.visible(a.page, '#welcome');
  await shootAll(a.page, 'welcome');

  await a.page.fill('#create-name', 'Stella');
  await a.page.click('#create-form button[type=submit]');
  await h.visible(a.page, '#recovery');
  await shootAll(a.page, 'recovery');
  // The recovery screen sets all three families: heading, text and key.
  await a.page.evaluate(() => document.fonts.ready);
  const families = await a.page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('"', '')),
  );
  for (const family of ['Albert Sans', 'Gloock', 'JetBrains Mono']) {
    assert.ok(families.includes(family), `${family} loaded (${families})`);
  }
  await a.page.check('#recovery-ok');
  await a.page.click('#recovery-done');
  await h.settled(a.page);
  await shootAll(a.page, 'main-empty');

  await env.host.invoke('st-b', 'create', { name: 'Bo', mailbox: null });
  const ids = await h.befriend(env.host, 'st-a', 'st-b', 'Are you there?');
  await a.page.reload();
  await h.settled(a.page);
  await h.visible(a.page, '#p-chat');
  await h.until(a.page, () => document.querySelectorAll('#messages li:not(.day)').length >= 1);
  await shootAll(a.page, 'conversation', async () => {
    // In a narrow window the row brings the pane forward.
    const row = a.page.locator(`#contact-list .contact[data-id="${ids.a}"]`);
    if (await row.isVisible()) await row.click();
  });

  await a.page.click('#chat-verify');
  await h.visible(a.page, '#p-verify');
  await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
  await shootAll(a.page, 'verify');

  await a.page.click('#me-button');
  await h.visible(a.page, '#p-settings');
  await shootAll(a.page, 'settings');

  await a.close();
});

test('narrow window: the list, then the pane on a row, and back to the list', async () => {
  await env.host.invoke('st-n', 'create', { name: 'Nia', mailbox: null });
  await env.host.invoke('st-m', 'create', { name: 'Mae', mailbox: null });
  await h.befriend(env.host, 'st-n', 'st-m');
  const a = await h.accountWithPage(env.browser, env.host, 'st-n', null, { viewport: SIZES[1] });
  const displayed = (sel) => a.page.locator(sel).isVisible();
  assert.equal(await displayed('.sidebar'), true);
  assert.equal(await displayed('.pane'), false);
  assert.equal(
    await a.page.getAttribute('#contact-list .contact', 'aria-current'),
    'true',
    'the first conversation is open behind the list',
  );
  await a.page.click('#contact-list .contact');
  await h.visible(a.page, '#p-chat');
  assert.equal(await displayed('.sidebar'), false);
  assert.equal(await displayed('#back'), true);
  await a.page.click('#back');
  assert.equal(await displayed('.sidebar'), true);
  assert.equal(await a.page.getAttribute('#contact-list .contact', 'aria-current'), 'true');
  await a.page.setViewportSize(SIZES[0]);
  assert.equal(await displayed('.sidebar'), true);
  assert.equal(await displayed('.pane'), true);
  assert.equal(await displayed('#back'), false);
  await a.close();
});

test('reduced motion: nothing moves', async () => {
  const durations = async (reducedMotion) => {
    const a = await h.openAccount(env.browser, env.host, `st-motion-${reducedMotion}`, { reducedMotion });
    await h.visible(a.page, '#welcome');
    const all = await a.page.evaluate(() => {
      const seconds = (list) => list.split(',').map((v) => parseFloat(v) * (v.trim().endsWith('ms') ? 0.001 : 1));
      const out = [];
      for (const el of document.querySelectorAll('*')) {
        const s = getComputedStyle(el);
        out.push(...seconds(s.transitionDuration), ...seconds(s.animationDuration));
      }
      return out;
    });
    await a.close();
    return Math.max(...all);
  };
  assert.ok((await durations('no-preference')) > 0, 'the page does move otherwise');
  assert.ok((await durations('reduce')) <= 0.01);
});
