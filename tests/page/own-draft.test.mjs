// Each conversation keeps its own draft: a text goes only to the contact it
// was typed for, whatever answers land while the user moves between
// conversations, wide or narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const WIDE = { width: 1000, height: 700 };
const NARROW = { width: 380, height: 480 };
const BOB_TEXT = 'see you at 8, Bob';

const trio = (prefix, options = {}) => h.trio(env.browser, env.host, prefix, { ...options, wrap: h.standIns });

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const preview = (a, id) => a.page.textContent(`${row(id)} .preview`);
const sends = (a) => a.calls.filter((c) => c.command === 'send').map((c) => c.args);

async function openRow(a, id, name) {
  if (await a.page.isVisible('#back')) await a.page.click('#back');
  await a.page.click(row(id));
  await h.until(a.page, (n) => document.querySelector('#chat-name').textContent === n, name);
  await h.until(a.page, (n) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === `from ${n}`), name);
}

// Bob's send of `text`, held by the host until the test lets it go.
async function sendHeld(a, ctx, bOnA, text) {
  await env.host.hold(ctx.a, 'send', bOnA);
  await a.page.fill('#compose', text);
  await a.page.press('#compose', 'Enter');
  await env.host.waitHeld(ctx.a, 'send', 1, bOnA);
}

// The held send fails at the mailbox; answers once the page has drawn it.
async function failHeld(a, ctx, bOnA) {
  await env.host.failMailbox(503, 'try again later');
  await env.host.release(ctx.a, 'send', bOnA);
  await a.quiet();
}

test("a send that fails after the user moved on never goes to the next conversation", async () => {
  const cases = [
    {
      // "Back to conversations" before the failure: the conversation is
      // still open behind the list, but the user does not see it.
      what: 'narrow, back to the list, then Carol',
      viewport: NARROW,
      failsFirst: false,
      rowTells: true,
    },
    {
      // The failure is shown in Bob's conversation, then Carol is opened.
      what: 'wide, failing just before Carol opens',
      viewport: WIDE,
      failsFirst: true,
      rowTells: false,
    },
  ];
  for (const c of cases) {
    const { a, ctx, bOnA, cOnA } = await trio(`od-elsewhere-${c.viewport.width}`, { viewport: c.viewport });
    await h.pauseClock(a.page);
    await openRow(a, bOnA, 'Bib');
    await sendHeld(a, ctx, bOnA, BOB_TEXT);
    if (c.failsFirst) {
      await failHeld(a, ctx, bOnA);
      assert.match(await a.page.textContent('#send-error'), /^Not sent: mailbox: 503/, c.what);
    }
    await openRow(a, cOnA, 'Cal');
    if (!c.failsFirst) await failHeld(a, ctx, bOnA);

    assert.equal(await a.page.inputValue('#compose'), '', c.what);
    assert.equal(await a.page.textContent('#send-error'), '', c.what);
    assert.equal(/^Not sent/.test(await preview(a, bOnA)), c.rowTells, c.what);
    if (c.viewport === NARROW) {
      for (const colorScheme of ['light', 'dark']) {
        await a.page.emulateMedia({ colorScheme });
        await h.screenshot(a.page, `draft-elsewhere-carol-${c.viewport.width}x${c.viewport.height}-${colorScheme}`);
      }
      await a.page.click('#back');
      await h.visible(a.page, '#contact-list');
      for (const colorScheme of ['light', 'dark']) {
        await a.page.emulateMedia({ colorScheme });
        await h.screenshot(a.page, `draft-elsewhere-list-${c.viewport.width}x${c.viewport.height}-${colorScheme}`);
      }
      await a.page.click(row(cOnA));
    } else {
      for (const colorScheme of ['light', 'dark']) {
        await a.page.emulateMedia({ colorScheme });
        await h.screenshot(a.page, `draft-elsewhere-${c.viewport.width}x${c.viewport.height}-${colorScheme}`);
      }
    }

    // An Enter that looks like a retry sends nothing; Carol's own text goes to Carol.
    await a.page.press('#compose', 'Enter');
    await h.callsSoFar(a);
    assert.equal(sends(a).length, 1, c.what);
    await a.page.fill('#compose', 'hi Carol');
    await a.page.press('#compose', 'Enter');
    await h.until(a.page, () => document.querySelector('#compose').value === '');
    assert.deepEqual(sends(a).slice(1), [{ id: cOnA, text: 'hi Carol' }], c.what);

    // Bob's text and its failure wait in Bob's conversation.
    await openRow(a, bOnA, 'Bib');
    assert.equal(await a.page.inputValue('#compose'), BOB_TEXT, c.what);
    assert.match(await a.page.textContent('#send-error'), /^Not sent: mailbox: 503/, c.what);
    await a.close();
  }
});

test("a send that answers late takes nothing out of another conversation's draft", async () => {
  const { a, ctx, bOnA, cOnA } = await trio('od-cut');
  await openRow(a, bOnA, 'Bib');
  await sendHeld(a, ctx, bOnA, 'hi');
  await openRow(a, cOnA, 'Cal');
  await a.page.fill('#compose', 'this is fine');
  await env.host.release(ctx.a, 'send', bOnA);
  // Sent: Bob's row shows it once the list is reloaded after the answer.
  await h.until(a.page, (sel) => document.querySelector(sel).textContent === 'hi', `${row(bOnA)} .preview`);
  await a.quiet();
  assert.equal(await a.page.inputValue('#compose'), 'this is fine');
  await a.close();
});

test('a send that answers late takes out of the field only its own text, untouched since', async () => {
  const cases = [
    ['typed on after it', async (page) => {
      await page.press('#compose', 'End');
      await page.keyboard.type(' and more');
    }, ' and more'],
    ['typed over it, the same way at first', async (page) => {
      await page.press('#compose', 'Control+A');
      await page.keyboard.type('hi again');
    }, 'hi again'],
    ['pasted over it', async (page) => page.fill('#compose', 'hi, pasted'), 'hi, pasted'],
    ['its last letter taken back', async (page) => {
      await page.press('#compose', 'End');
      await page.press('#compose', 'Backspace');
      await page.keyboard.type('i there');
    }, 'hi there'],
  ];
  for (const [what, edit, left] of cases) {
    const { a, ctx, bOnA } = await trio(`od-own-${cases.findIndex((c) => c[0] === what)}`);
    await openRow(a, bOnA, 'Bib');
    await sendHeld(a, ctx, bOnA, 'hi');
    await edit(a.page);
    await env.host.release(ctx.a, 'send', bOnA);
    await h.until(a.page, (sel) => document.querySelector(sel).textContent === 'hi', `${row(bOnA)} .preview`);
    await a.quiet();
    assert.equal(await a.page.inputValue('#compose'), left, what);
    await a.close();
  }
});

// "hello" is sent slowly; meanwhile the user types on and moves the caret
// back, or selects. The answer takes "hello" out of the field as an edit:
// the next key lands where the user put the caret, and undo still reaches
// back through the text as typed.
test('a send that answers while the user types on leaves the caret, the selection and the undo history', async () => {
  const back3 = async (page, key) => {
    for (let i = 0; i < 3; i++) await page.keyboard.press(key);
  };
  const cases = [
    ['the caret three places back', (page) => back3(page, 'ArrowLeft'), ' wrXold'],
    ['a selection made backwards', (page) => back3(page, 'Shift+ArrowLeft'), ' wrX'],
  ];
  const selection = (page) =>
    page.evaluate(() => {
      const field = document.querySelector('#compose');
      return [field.selectionStart, field.selectionEnd, field.selectionDirection];
    });
  for (const [what, move, typed] of cases) {
    const { a, ctx, bOnA } = await trio(`od-caret-${cases.findIndex((c) => c[0] === what)}`);
    await openRow(a, bOnA, 'Bib');
    await env.host.hold(ctx.a, 'send', bOnA);
    await a.page.focus('#compose');
    await a.page.keyboard.type('hello');
    await a.page.keyboard.press('Enter');
    await env.host.waitHeld(ctx.a, 'send', 1, bOnA);
    await a.page.keyboard.type(' wrold');
    await move(a.page);
    const [start, end, direction] = await selection(a.page);
    await env.host.release(ctx.a, 'send', bOnA);
    await h.until(a.page, () => document.querySelector('#compose').value === ' wrold');
    await a.quiet();
    assert.deepEqual(await selection(a.page), [start - 5, end - 5, direction], what);
    await a.page.keyboard.type('X');
    assert.equal(await a.page.inputValue('#compose'), typed, what);
    await a.page.keyboard.press('Control+z');
    assert.equal(await a.page.inputValue('#compose'), ' wrold', what);
    await a.page.keyboard.press('Control+z');
    assert.equal(await a.page.inputValue('#compose'), 'hello wrold', what);
    await a.close();
  }
});

test("a text kept after a failed send comes back alone in its own conversation", async () => {
  const { a, ctx, bOnA, cOnA } = await trio('od-join');
  await openRow(a, bOnA, 'Bib');
  await sendHeld(a, ctx, bOnA, BOB_TEXT);
  await openRow(a, cOnA, 'Cal');
  await failHeld(a, ctx, bOnA);
  await a.page.fill('#compose', 'for Carol only');

  await openRow(a, bOnA, 'Bib');
  assert.equal(await a.page.inputValue('#compose'), BOB_TEXT);
  await a.page.press('#compose', 'Enter');
  await h.until(a.page, () => document.querySelector('#compose').value === '');
  assert.deepEqual(sends(a).at(-1), { id: bOnA, text: BOB_TEXT });

  await openRow(a, cOnA, 'Cal');
  assert.equal(await a.page.inputValue('#compose'), 'for Carol only');
  await a.close();
});

test("while Bob's send runs, Carol's conversation sends", async () => {
  const { a, ctx, bOnA, cOnA } = await trio('od-both');
  await openRow(a, bOnA, 'Bib');
  await sendHeld(a, ctx, bOnA, 'to Bob, slowly');
  assert.equal(await a.page.isDisabled('#composer button[type=submit]'), true);
  await openRow(a, cOnA, 'Cal');
  assert.equal(await a.page.isEnabled('#composer button[type=submit]'), true);
  await a.page.fill('#compose', 'to Carol, now');
  await a.page.press('#compose', 'Enter');
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'to Carol, now'));
  assert.deepEqual(sends(a), [
    { id: bOnA, text: 'to Bob, slowly' },
    { id: cOnA, text: 'to Carol, now' },
  ]);
  await env.host.release(ctx.a, 'send', bOnA);
  await a.quiet();
  await openRow(a, bOnA, 'Bib');
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'to Bob, slowly'));
  assert.equal(await a.page.inputValue('#compose'), '');
  await a.close();
});

test('the "Not sent" line of a kept text stays through a failed load, a drawing and a second click', async () => {
  const { a, ctx, bOnA, cOnA, aOnB } = await trio('od-line');
  await h.pauseClock(a.page);
  await openRow(a, bOnA, 'Bib');
  await sendHeld(a, ctx, bOnA, BOB_TEXT);
  await openRow(a, cOnA, 'Cal');
  await failHeld(a, ctx, bOnA);

  await h.failing(a.page, `messages ${bOnA}`, 'disk gone');
  await a.page.click(row(bOnA));
  await h.until(a.page, () => document.querySelector('#send-error').textContent.includes("Couldn't load"));
  const line = () => a.page.textContent('#send-error');
  assert.match(await line(), /^Not sent: mailbox: 503 .*\nCouldn't load the messages: disk gone$/);
  await h.failing(a.page, `messages ${bOnA}`);

  // A polling run draws the conversation; then a double click opens it twice.
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'still there?' });
  await h.pollNow(a);
  await h.runDue(a, 0);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'still there?'));
  assert.match(await line(), /^Not sent: mailbox: 503 [^\n]*$/);
  await a.page.dblclick(row(bOnA));
  await a.quiet();
  assert.match(await line(), /^Not sent: mailbox: 503 [^\n]*$/);
  assert.equal(await a.page.inputValue('#compose'), BOB_TEXT);
  await a.close();
});

// An input method composes in the field while the send of the text before
// it runs. Its answer must not cut the composition short: the half-typed
// word would stay in the field as text, and what the input method makes of
// the next keys would go in beside it.
test('a send that answers while an input method composes leaves the composition whole', async () => {
  const { a, ctx, bOnA } = await trio('od-ime');
  await openRow(a, bOnA, 'Bib');
  const ime = await a.context.newCDPSession(a.page);
  await sendHeld(a, ctx, bOnA, 'see you at');
  await ime.send('Input.imeSetComposition', { text: 'はち', selectionStart: 2, selectionEnd: 2 });
  await env.host.release(ctx.a, 'send', bOnA);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'see you at'));
  await a.quiet();

  await ime.send('Input.imeSetComposition', { text: 'はちじ', selectionStart: 3, selectionEnd: 3 });
  await ime.send('Input.insertText', { text: '8時' });
  await h.until(a.page, () => !document.querySelector('#compose').value.startsWith('see you'));
  assert.equal(await a.page.inputValue('#compose'), '8時');
  await a.page.press('#compose', 'Enter');
  await h.until(a.page, () => document.querySelector('#compose').value === '');
  assert.deepEqual(sends(a), [
    { id: bOnA, text: 'see you at' },
    { id: bOnA, text: '8時' },
  ]);
  await a.close();
});
