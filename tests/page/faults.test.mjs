// A fault of the page's own code is never swallowed with the failures of
// commands that the page leaves unreported: it reaches the console.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

test("a fault in the page's own code during an action reaches the console", async () => {
  // A conversation whose messages come back in a shape the page cannot draw.
  const { a, bOnA } = await h.trio(env.browser, env.host, 'ft-shape', {
    wrap: () => {
      const real = window.__qvInvoke;
      window.__qvInvoke = async (command, args) =>
        command === 'messages' && args.id === window.__oddOf ? { not: 'a list' } : real(command, args);
    },
  });
  await a.page.evaluate((id) => {
    window.__oddOf = id;
  }, bOnA);
  await a.page.click(`#contact-list .contact[data-id="${bOnA}"]`);
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bib');
  await a.quiet();
  // Page errors come over the same channel as this answer, before it.
  await h.until(a.page, () => true);
  assert.ok(a.errors.length > 0, 'reported');
  for (const e of a.errors) assert.match(e, /TypeError/);
  await a.close();
});

// `me` fails while window.__meFails holds a text (from the start), as it
// does when the mailbox cannot be reached; every other command is real.
function meFails() {
  window.__meFails = 'the mailbox did not answer';
  const real = window.__qvInvoke;
  window.__qvInvoke = async (command, args) => {
    if (command === 'me' && window.__meFails !== null) throw window.__meFails;
    return real(command, args);
  };
}

// A polling run, now, on a page whose clock the test holds; it has ended.
async function poll(a) {
  await h.pollNow(a);
  await h.runDue(a, 0);
}

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const previewIs = (a, id, text) =>
  h.until(a.page, ([sel, t]) => document.querySelector(sel)?.textContent === t, [`${row(id)} .preview`, text]);

test('a new link made before any answer of `me` leaves the page drawing and polling', async () => {
  for (const viewport of [
    { width: 380, height: 480 },
    { width: 1000, height: 700 },
  ]) {
    const size = `${viewport.width}x${viewport.height}`;
    const [ca, cb] = [`ft-me-${size}-a`, `ft-me-${size}-b`];
    await env.host.invoke(ca, 'create', { name: 'Abe', mailbox: null });
    await env.host.invoke(cb, 'create', { name: 'Bib', mailbox: null });
    const ids = await h.befriend(env.host, ca, cb, 'from Bib');
    const oldLink = (await env.host.invoke(ca, 'me')).invite;
    const a = await h.openAccount(env.browser, env.host, ca, { viewport, wrap: meFails });
    await h.visible(a.page, '#app');
    await h.until(a.page, () => document.querySelector('.pane .panel:not([hidden])') !== null);
    await a.quiet();
    await h.pauseClock(a.page);
    assert.equal(await a.page.textContent('#me-name'), '', size);

    await a.page.click('.sidebar [data-panel=invite]');
    await h.visible(a.page, '#p-invite');
    await a.quiet();
    await a.page.click('#invite-new');
    await h.until(a.page, () => document.querySelector('#invite-note').textContent.startsWith('The old link no longer works.'));
    assert.equal(await a.page.textContent('#invite-link'), '', size);
    assert.equal(await a.page.isVisible('#invite-qr'), false, size);

    // Bob writes; the next polling run brings his message into the list.
    await env.host.invoke(cb, 'send', { id: ids.b, text: 'are you there' });
    await poll(a);
    await previewIs(a, ids.a, 'are you there');
    for (const colorScheme of ['light', 'dark']) {
      await a.page.emulateMedia({ colorScheme });
      await h.screenshot(a.page, `no-me-new-link-${size}-${colorScheme}`);
    }
    if (viewport.width < 720) {
      await a.page.click('#back');
      await h.visible(a.page, '#contact-list');
      for (const colorScheme of ['light', 'dark']) {
        await a.page.emulateMedia({ colorScheme });
        await h.screenshot(a.page, `no-me-new-link-list-${size}-${colorScheme}`);
      }
    }

    // Once `me` answers, the new link and the profile are shown.
    await a.page.evaluate(() => {
      window.__meFails = null;
    });
    await poll(a);
    await h.until(a.page, () => document.querySelector('#invite-link').textContent.startsWith('https://'));
    assert.notEqual(await a.page.textContent('#invite-link'), oldLink, size);
    assert.equal(await a.page.textContent('#invite-note'), 'New link ready. The old one no longer works.', size);
    assert.equal(await a.page.textContent('#me-name'), 'Abe', size);
    await a.page.click(row(ids.a));
    await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'are you there'));
    assert.deepEqual(a.errors, [], size);
    await a.close();
  }
});

// A region whose element has gone (a fault of the page) cannot be drawn.
test('a region that fails to draw leaves the others and the polling going, and reaches the console once', async () => {
  const { a, ctx, bOnA, aOnB } = await h.trio(env.browser, env.host, 'ft-region');
  await h.pauseClock(a.page);
  await a.page.click(row(bOnA));
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'from Bib'));
  await a.quiet();
  await a.page.evaluate(() => document.querySelector('#me-id').remove());

  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'still drawn' });
  await poll(a);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'still drawn'));
  await previewIs(a, bOnA, 'still drawn');
  await h.until(a.page, () => true);
  assert.equal(a.errors.length, 1);
  assert.match(a.errors[0], /TypeError/);
  await a.close();
});
