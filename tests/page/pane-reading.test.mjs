// What the conversation pane gives its reader: a screen reader hears the
// messages that arrive, not the whole list each time it is drawn again, and
// a narrow window shows the contact's name whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const row = (id) => `#contact-list .contact[data-id="${id}"]`;

// Records the text that each change inside a shown live region adds: what
// assistive technology would read out.
function recordTold() {
  window.__told = [];
  const live = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
  new MutationObserver((records) => {
    for (const r of records) {
      const at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const region = at?.closest(live);
      if (!region || !region.checkVisibility()) continue;
      const text = r.type === 'characterData' ? r.target.data : [...r.addedNodes].map((n) => n.textContent).join(' ');
      if (text.trim() !== '') window.__told.push(text);
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
}

test('only the messages that arrive are read out, not every drawing of the list', async () => {
  const { a, ctx, bOnA, cOnA, aOnB } = await h.trio(env.browser, env.host, 'pr-told');
  await a.page.evaluate(recordTold);
  const opened = async (id, text) => {
    await a.page.click(row(id));
    await h.until(a.page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), text);
    await a.quiet();
  };
  // Opening conversations, and opening the shown one again, draw lists the
  // reader asked for.
  await opened(cOnA, 'from Cal');
  await opened(bOnA, 'from Bib');
  await opened(bOnA, 'from Bib');
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'news from Bib' });
  await h.pollNow(a);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'news from Bib'));
  await a.quiet();
  // A second message with the same text is news as well.
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'news from Bib' });
  await h.pollNow(a);
  await h.until(a.page, () => document.querySelectorAll('#messages .bubble').length === 4);
  await a.quiet();
  // A run without events, and a sent message, tell nothing new.
  await h.pollNow(a);
  await a.quiet();
  await a.page.fill('#compose', 'thanks');
  await a.page.press('#compose', 'Enter');
  await h.until(a.page, () => document.querySelectorAll('#messages .bubble').length === 5);
  await a.quiet();
  assert.deepEqual(await a.page.evaluate(() => window.__told), ['Bib: news from Bib', 'Bib: news from Bib']);
  await a.close();
});

test("a narrow window shows a conversation's name whole, beside its buttons", async () => {
  const { a, ctx, bOnA } = await h.trio(env.browser, env.host, 'pr-head', { viewport: { width: 380, height: 480 } });
  const name = 'Maximiliana Featherstone';
  await env.host.invoke(ctx.a, 'rename', { id: bOnA, name });
  await a.page.reload();
  await h.settled(a.page);
  await a.page.click(row(bOnA));
  await h.until(a.page, (n) => document.querySelector('#chat-name').textContent === n, name);
  const shown = await a.page.evaluate(() => {
    const heading = document.querySelector('#chat-name');
    const inWindow = (el) => {
      const box = el.getBoundingClientRect();
      return box.left >= 0 && box.right <= innerWidth;
    };
    return {
      whole: heading.scrollWidth <= heading.clientWidth,
      buttons: inWindow(document.querySelector('#chat-verify')) && inWindow(document.querySelector('#chat-rename')),
      sideways: document.scrollingElement.scrollWidth > innerWidth,
    };
  });
  assert.deepEqual(shown, { whole: true, buttons: true, sideways: false });
  for (const colorScheme of ['light', 'dark']) {
    await a.page.emulateMedia({ colorScheme });
    await h.screenshot(a.page, `long-name-380x480-${colorScheme}`);
  }
  await a.close();
});
