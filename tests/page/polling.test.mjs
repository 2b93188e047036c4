// The polling loop on the page's clock: its delays, what starts a run at
// once, reading while focused only, and the offline notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// A's page on the main screen with the clock stopped right after the first
// run: from here on only the test moves time.
async function pausedAccount(name, peer) {
  await env.host.invoke(name, 'create', { name: 'Pol', mailbox: null });
  let ids = null;
  if (peer) {
    await env.host.invoke(peer, 'create', { name: 'Pat', mailbox: null });
    ids = await h.befriend(env.host, name, peer);
  }
  const a = await h.accountWithPage(env.browser, env.host, name, null);
  await h.until(a.page, () => true);
  const deadline = Date.now() + h.WAIT_MS;
  while (a.count('sync') === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  await a.quiet();
  await h.pauseClock(a.page);
  // A run at the stopped time, so the pending timer counts from here.
  await h.pollNow(a);
  await h.runDue(a, 0);
  return { a, ids };
}

// Moves the page's time on and lets the page finish what that started.
async function advance(a, ms) {
  await a.page.clock.runFor(ms);
  await a.quiet();
}

test('runs 15 s after the last while visible, 2 min while hidden, at once on focus or visibility', async () => {
  const { a } = await pausedAccount('pl-timing');
  const syncs = () => a.count('sync');
  let n = syncs();
  await advance(a, 14999);
  assert.equal(syncs(), n, 'not before 15000 ms');
  await h.runDue(a, 1);
  assert.equal(syncs(), ++n, 'at 15000 ms');

  // Hidden: the pending 15 s timer fires as set; the next delay is 2 min.
  await h.setVisibility(a.page, 'hidden');
  await a.quiet();
  assert.equal(syncs(), n, 'becoming hidden starts nothing');
  await h.runDue(a, 15000);
  assert.equal(syncs(), ++n);
  await advance(a, 119999);
  assert.equal(syncs(), n, 'not before 120000 ms while hidden');
  await h.runDue(a, 1);
  assert.equal(syncs(), ++n, 'at 120000 ms');

  // Visible again: a run at once, replacing the 2 min timer.
  await advance(a, 50000);
  await h.setVisibility(a.page, 'visible');
  await h.runDue(a, 0);
  assert.equal(syncs(), ++n, 'at once on becoming visible');
  await advance(a, 14999);
  assert.equal(syncs(), n);
  await h.runDue(a, 1);
  assert.equal(syncs(), ++n);

  await advance(a, 5000);
  await h.pollNow(a);
  await h.runDue(a, 0);
  assert.equal(syncs(), ++n, 'at once on focus');
  await h.runDue(a, 15000);
  assert.equal(syncs(), ++n, 'the focus run replaced the pending timer');
  await a.close();
});

test('a run asked for while one waits starts no second sync and leaves one timer behind', async () => {
  const { a } = await pausedAccount('pl-overlap');
  await env.host.hold('pl-overlap', 'sync');
  await h.pollNow(a);
  await a.page.clock.runFor(0);
  await env.host.waitHeld('pl-overlap', 'sync', 1);
  const asked = a.count('sync');
  // While the first run still waits for its answer: focus, and the page
  // shown again.
  await h.pollNow(a.page);
  await a.page.clock.runFor(0);
  await h.setVisibility(a.page, 'visible');
  await a.page.clock.runFor(0);
  assert.equal(a.count('sync'), asked, 'no second sync while the first waits');
  const armed = await a.page.evaluate(() => syncTimer);
  await env.host.release('pl-overlap', 'sync');
  await h.until(a.page, (before) => syncTimer !== before, armed);
  await a.quiet();
  const n = a.count('sync');
  await h.runDue(a, 15000);
  assert.equal(a.count('sync'), n + 1, 'one run, not two');
  await h.runDue(a, 15000);
  assert.equal(a.count('sync'), n + 2);
  await a.close();
});

test('new messages of the open conversation are marked read only while the window has focus', async () => {
  const { a, ids } = await pausedAccount('pl-read', 'pl-read-b');
  const unread = () => a.page.evaluate(() => document.querySelector('#contact-list .unread')?.textContent ?? null);
  await h.setFocus(a.page, false);
  await a.quiet();
  await env.host.invoke('pl-read-b', 'send', { id: ids.b, text: 'unseen' });
  await h.runDue(a, 15000);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === 'unseen'));
  assert.equal(await unread(), '1', 'drawn, but still unread');
  const marks = a.count('mark_read');

  // Focus alone marks nothing when its run brings nothing new.
  await h.setFocus(a.page, true);
  await h.runDue(a, 0);
  assert.equal(a.count('mark_read'), marks);
  assert.equal(await unread(), '1');

  await env.host.invoke('pl-read-b', 'send', { id: ids.b, text: 'seen' });
  await h.runDue(a, 15000);
  assert.equal(a.count('mark_read'), marks + 1);
  assert.deepEqual(a.calls.findLast((c) => c.command === 'mark_read').args, { id: ids.a });
  assert.equal(await unread(), null);
  await a.close();
});

test('the offline notice shows while the mailbox server is down and goes once it is back', async () => {
  const { a } = await pausedAccount('pl-offline');
  assert.equal(await a.page.isVisible('#offline'), false);
  await env.host.stopMailbox();
  try {
    await h.runDue(a, 15000);
    await h.visible(a.page, '#offline');
    assert.equal(
      await a.page.textContent('#offline'),
      "Can't reach the mailbox. New messages will arrive when you are back online.",
    );
    // A failed run schedules the next one like any other.
    const n = a.count('sync');
    await h.runDue(a, 15000);
    assert.equal(a.count('sync'), n + 1);
    assert.equal(await a.page.isVisible('#offline'), true);
  } finally {
    await env.host.startMailbox();
  }
  await h.runDue(a, 15000);
  await a.page.locator('#offline').waitFor({ state: 'hidden', timeout: h.WAIT_MS });
  await a.close();
});
