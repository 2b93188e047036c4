// Answers that land after the user clicked on: each one tells its news in
// the place it belongs to, never in the conversation that happens to be open,
// and nothing counts as seen that was never drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const trio = (prefix, options = {}) => h.trio(env.browser, env.host, prefix, { ...options, wrap: h.standIns });
const { failing, gate, waitGated, openGate } = h;

const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const bubbles = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#messages .bubble')].map((b) => b.textContent));
// Until the list shows a message with this text.
const shows = (page, text) =>
  h.until(page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), text);
const unreadAt = async (ctx, id) => (await env.host.invoke(ctx, 'contacts')).find((c) => c.id === id).unread;

// A polling run, now, on a page whose clock the test holds; it has ended.
async function poll(a) {
  await h.pollNow(a);
  await h.runDue(a, 0);
}

async function openRow(a, id, name) {
  await a.page.click(row(id));
  await h.until(a.page, (n) => document.querySelector('#chat-name').textContent === n, name);
  await shows(a.page, `from ${name}`);
}

test('the header badge follows a mark that answers after the user went back to the chat', async () => {
  const { a, ctx, bOnA } = await trio('wa-badge');
  await openRow(a, bOnA, 'Bib');
  for (const [button, after] of [
    ['Mark as verified', 'Verified'],
    ['Mark as unverified', 'Unverified'],
  ]) {
    await a.page.click('#chat-verify');
    await h.until(
      a.page,
      (t) => document.querySelector('#v-mark').textContent === t && document.querySelector('#v-mark').ariaDisabled !== 'true',
      button,
    );
    await env.host.hold(ctx.a, 'set_verified');
    await a.page.click('#v-mark');
    await env.host.waitHeld(ctx.a, 'set_verified');
    await a.page.click('#v-back');
    await h.visible(a.page, '#p-chat');
    await env.host.release(ctx.a, 'set_verified');
    await a.quiet();
    const held = (await env.host.invoke(ctx.a, 'contacts')).find((c) => c.id === bOnA);
    assert.equal(held.verified, after === 'Verified');
    assert.equal(await a.page.textContent('#chat-badge'), after, button);
  }
  await a.close();
});

// Bob's send fails while Carol's conversation is open: the failure and the
// text stay with Bob, and Carol's field holds nothing of it.
test('a send that fails after the user opened another conversation stays with its own', async () => {
  const { a, ctx, bOnA, cOnA } = await trio('wa-send');
  // Only the test's steps reach the mailbox.
  await h.pauseClock(a.page);
  await openRow(a, bOnA, 'Bib');
  await env.host.hold(ctx.a, 'send');
  await a.page.fill('#compose', 'for Bib only');
  await a.page.press('#compose', 'Enter');
  await env.host.waitHeld(ctx.a, 'send');
  await openRow(a, cOnA, 'Cal');
  // Carol's opening has ended: it puts the focus into the field last.
  await h.until(a.page, () => document.activeElement?.id === 'compose');
  await env.host.failMailbox(503, 'try again later');
  await env.host.release(ctx.a, 'send');
  await a.quiet();

  assert.equal(await a.page.textContent('#send-error'), '');
  assert.equal(await a.page.inputValue('#compose'), '');
  assert.match(await a.page.textContent(`${row(bOnA)} .preview`), /^Not sent/);
  // An Enter that looks like a retry sends nothing to Carol.
  await a.page.press('#compose', 'Enter');
  await h.callsSoFar(a);
  assert.equal(a.count('send'), 1);

  for (const scheme of ['light', 'dark']) {
    await a.page.emulateMedia({ colorScheme: scheme });
    await a.page.setViewportSize({ width: 1000, height: 700 });
    await h.screenshot(a.page, `send-failed-elsewhere-1000x700-${scheme}`);
    await a.page.setViewportSize({ width: 380, height: 480 });
    await a.page.click('#back');
    await h.screenshot(a.page, `send-failed-elsewhere-380x480-${scheme}`);
    await a.page.click(row(cOnA));
    await h.visible(a.page, '#p-chat');
  }

  // Back in Bob's conversation: the failure and the text are there again,
  // and his row no longer tells of it, while his messages are still loading.
  await a.page.setViewportSize({ width: 1000, height: 700 });
  await env.host.hold(ctx.a, 'messages');
  await a.page.click(row(bOnA));
  await env.host.waitHeld(ctx.a, 'messages');
  assert.equal(await a.page.textContent('#chat-name'), 'Bib');
  assert.match(await a.page.textContent('#send-error'), /^Not sent: mailbox: 503/);
  assert.equal(await a.page.inputValue('#compose'), 'for Bib only');
  assert.doesNotMatch(await a.page.textContent(`${row(bOnA)} .preview`), /^Not sent/);
  await env.host.release(ctx.a, 'messages');
  await shows(a.page, 'hi back');
  for (const scheme of ['light', 'dark']) {
    await a.page.emulateMedia({ colorScheme: scheme });
    for (const [width, height] of [
      [1000, 700],
      [380, 480],
    ]) {
      await a.page.setViewportSize({ width, height });
      await h.screenshot(a.page, `send-failed-returned-${width}x${height}-${scheme}`);
    }
  }
  // Sent from its own conversation, it reaches Bob.
  await a.page.press('#compose', 'Enter');
  await shows(a.page, 'for Bib only');
  assert.equal(await a.page.textContent('#send-error'), '');
  await a.close();
});

test('a conversation is marked read only once its messages are drawn', async () => {
  const cases = [
    {
      // Bob (slow), Carol, Bob again whose load fails: Bob's first answer is
      // still Bob's to draw.
      what: 'open again',
      async act(a, { bOnA, cOnA }) {
        await gate(a.page, `messages ${bOnA}`);
        await a.page.click(row(bOnA));
        await waitGated(a.page, `messages ${bOnA}`);
        await openRow(a, cOnA, 'Cal');
        await failing(a.page, `messages ${bOnA}`, 'disk gone');
        await a.page.click(row(bOnA));
        await h.until(a.page, () => document.querySelector('#send-error').textContent !== '');
        await failing(a.page, `messages ${bOnA}`);
        await openGate(a.page, `messages ${bOnA}`);
      },
      drawn: ['from Bib', 'hi back', 'are you there'],
      unread: 0,
    },
    {
      // A polling run draws Bob slowly; meanwhile Carol's load fails: the
      // run marks nothing of Carol's read.
      what: 'polling',
      async act(a, { ctx, bOnA, cOnA, aOnB, aOnC }) {
        await openRow(a, bOnA, 'Bib');
        await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'one more' });
        await env.host.invoke(ctx.c, 'send', { id: aOnC, text: 'are you there' });
        await gate(a.page, `messages ${bOnA}`);
        await h.pollNow(a);
        await a.page.clock.runFor(0);
        await waitGated(a.page, `messages ${bOnA}`);
        await failing(a.page, `messages ${cOnA}`, 'disk gone');
        await a.page.click(row(cOnA));
        await h.until(a.page, () => document.querySelector('#send-error').textContent !== '');
        await openGate(a.page, `messages ${bOnA}`);
      },
      drawn: [],
      unread: 1,
    },
  ];
  for (const { what, act, drawn, unread } of cases) {
    const ids = await trio(`wa-read-${what.replace(' ', '-')}`);
    const { a, ctx, bOnA, cOnA } = ids;
    await h.pauseClock(a.page);
    await openRow(a, cOnA, 'Cal');
    await env.host.invoke(ctx.b, 'send', { id: ids.aOnB, text: 'are you there' });
    await poll(a);
    const preview = `${row(bOnA)} .preview`;
    await h.until(a.page, (sel) => document.querySelector(sel)?.textContent === 'are you there', preview);
    await act(a, ids);
    await a.quiet();
    const open = await a.page.textContent('#chat-name');
    const openId = open === 'Bib' ? bOnA : cOnA;
    assert.deepEqual(await bubbles(a.page), drawn, what);
    assert.equal(await unreadAt(ctx.a, openId), unread, what);
    await a.close();
  }
});

test('a failed load is told only while no newer drawing shows the conversation, and a drawing clears it', async () => {
  const { a, ctx, bOnA, cOnA, aOnB } = await trio('wa-failed-load');
  await h.pauseClock(a.page);
  await openRow(a, bOnA, 'Bib');
  // Two clicks on Bob's row: the first load fails after the second has drawn.
  await gate(a.page, `messages ${bOnA}`);
  await a.page.click(row(bOnA));
  await waitGated(a.page, `messages ${bOnA}`);
  await a.page.click(row(bOnA));
  await a.quiet();
  await openGate(a.page, `messages ${bOnA}`, 'disk gone');
  await a.quiet();
  assert.equal(await a.page.textContent('#send-error'), '');
  assert.deepEqual(await bubbles(a.page), ['from Bib', 'hi back']);

  // A load that fails with nothing newer drawn is told; the next drawing
  // (here a polling run's) clears the line.
  await openRow(a, cOnA, 'Cal');
  await failing(a.page, `messages ${bOnA}`, 'disk gone');
  await a.page.click(row(bOnA));
  await h.until(a.page, () => document.querySelector('#send-error').textContent !== '');
  assert.equal(await a.page.textContent('#send-error'), "Couldn't load the messages: disk gone");
  await failing(a.page, `messages ${bOnA}`);
  await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'still here' });
  await poll(a);
  await shows(a.page, 'still here');
  await a.quiet();
  assert.equal(await a.page.textContent('#send-error'), '');
  await a.close();
});

test('an Accept or a send that ends in another conversation leaves its scroll and focus alone', async () => {
  const { a, ctx, bOnA, cOnA, aOnB } = await trio('wa-elsewhere');
  // A request from Dot, and a long conversation with Bob.
  await env.host.invoke('wa-elsewhere-d', 'create', { name: 'Dot', mailbox: null });
  const invite = (await env.host.invoke(ctx.a, 'me')).invite;
  const dOnD = await env.host.invoke('wa-elsewhere-d', 'add_contact', { code: invite, name: null });
  await env.host.invoke('wa-elsewhere-d', 'send', { id: dOnD, text: 'hello from Dot' });
  for (let i = 0; i < 30; i++) await env.host.invoke(ctx.b, 'send', { id: aOnB, text: `line ${i}` });
  await h.pollNow(a);
  await h.until(a.page, () => document.querySelectorAll('#contact-list .contact').length === 3);
  await a.quiet();
  const dOnA = (await env.host.invoke(ctx.a, 'contacts')).find((c) => c.status === 'Request').id;

  const starts = [
    ['Accept', 'accept', dOnA, async () => a.page.click('#req-accept')],
    [
      'send',
      'send',
      cOnA,
      async () => {
        await a.page.fill('#compose', 'to Cal');
        await a.page.press('#compose', 'Enter');
      },
    ],
  ];
  for (const [what, command, from, start] of starts) {
    await a.page.click(row(from));
    await h.until(a.page, (sel) => document.querySelector(sel)?.getAttribute('aria-current') === 'true', row(from));
    await a.quiet();
    await env.host.hold(ctx.a, command);
    await start();
    await env.host.waitHeld(ctx.a, command);
    await a.page.click(row(bOnA));
    await shows(a.page, 'line 29');
    // Bob's opening has ended: it puts the focus into the field last.
    await h.until(a.page, () => document.activeElement?.id === 'compose');
    // The reader scrolls to the top and puts the focus on Rename.
    await a.page.evaluate(() => {
      document.querySelector('#messages').scrollTop = 0;
    });
    await a.page.focus('#chat-rename');
    await env.host.release(ctx.a, command);
    await a.quiet();
    assert.equal(await a.page.evaluate(() => document.querySelector('#messages').scrollTop), 0, what);
    assert.equal(await a.page.evaluate(() => document.activeElement.id), 'chat-rename', what);
  }
  await a.close();
});

// A write held at the back end while the user asks for the same thing to be
// read again; the write answers first. The read, asked after the write was
// sent, knows of it: its answer is drawn when it comes.
test("a write's answer leaves a read asked after it was sent to be drawn", async () => {
  const cases = [
    {
      what: 'Mark as verified, then Back to chat and Verify again',
      write: 'set_verified',
      key: ({ bOnA }) => `safety ${bOnA}`,
      async start(a) {
        await a.page.click('#chat-verify');
        await h.until(a.page, () => !document.querySelector('#v-mark').disabled);
        await a.page.click('#v-mark');
      },
      async read(a) {
        await a.page.click('#v-back');
        await h.visible(a.page, '#p-chat');
        await a.page.click('#chat-verify');
      },
      async drawn(a) {
        await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
        assert.equal(await a.page.textContent('#v-state'), 'Verified');
        assert.equal(await a.page.textContent('#v-mark'), 'Mark as unverified');
        assert.equal(await a.page.isEnabled('#v-mark'), true);
      },
    },
    {
      what: 'a rename, then a polling run that brings news',
      write: 'rename',
      key: () => 'contacts',
      async start(a) {
        await a.page.click('#chat-rename');
        await a.page.fill('#chat-name input', 'Bobby');
        await a.page.press('#chat-name input', 'Enter');
      },
      async read(a, { ctx, aOnC }) {
        await env.host.invoke(ctx.c, 'send', { id: aOnC, text: 'news from Cal' });
        await h.pollNow(a.page);
        await a.page.clock.runFor(0);
      },
      async drawn(a, { bOnA, cOnA }) {
        await h.until(a.page, (sel) => document.querySelector(sel).textContent === 'news from Cal', `${row(cOnA)} .preview`);
        assert.equal(await a.page.textContent(`${row(bOnA)} .name`), 'Bobby');
      },
    },
  ];
  for (const c of cases) {
    const ids = await trio(`wa-after-${c.write}`);
    const { a, ctx, bOnA } = ids;
    const key = c.key(ids);
    await h.pauseClock(a.page);
    await openRow(a, bOnA, 'Bib');
    await env.host.hold(ctx.a, c.write, bOnA);
    await c.start(a);
    await env.host.waitHeld(ctx.a, c.write, 1, bOnA);
    await gate(a.page, key);
    await c.read(a, ids);
    await waitGated(a.page, key);
    // The write's own reload after its answer waits too, so that only the
    // read asked after the write can draw.
    await gate(a.page, key);
    await env.host.release(ctx.a, c.write, bOnA);
    await h.until(a.page, (k) => window.__gated.filter((g) => g.key === k).length === 2, key);
    await openGate(a.page, key);
    await c.drawn(a, ids);
    await openGate(a.page, key);
    await a.quiet();
    assert.deepEqual(a.errors, [], c.what);
    await a.close();
  }
});
