// The verification panel: safety numbers on both sides, verify codes
// exchanged, marking, the refresh timer and the way back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

async function friends(prefix) {
  const [a, b] = [`${prefix}-a`, `${prefix}-b`];
  await env.host.invoke(a, 'create', { name: 'Vic', mailbox: null });
  await env.host.invoke(b, 'create', { name: 'Wyn', mailbox: null });
  const ids = await h.befriend(env.host, a, b);
  const pa = await h.accountWithPage(env.browser, env.host, a, null);
  const pb = await h.accountWithPage(env.browser, env.host, b, null);
  return { a: pa, b: pb, ids };
}

async function openVerify(page) {
  await page.click('#chat-verify');
  await h.visible(page, '#p-verify');
  await h.until(page, () => document.querySelectorAll('#v-number span').length === 12);
}

const panelState = (page) =>
  page.evaluate(() => ({
    badge: document.querySelector('#v-state').textContent,
    badgeClass: document.querySelector('#v-state').className,
    mark: document.querySelector('#v-mark').textContent,
    markClass: document.querySelector('#v-mark').className,
    markState: document.querySelector('#v-mark').dataset.verified,
  }));

async function openCodes(page) {
  const details = page.locator('#p-verify details');
  if (!(await details.evaluate((d) => d.open))) await page.click('#p-verify summary');
}

async function checkCode(page, code) {
  await openCodes(page);
  await page.fill('#v-code', code);
  await page.click('#v-form button[type=submit]');
}

test('both sides see the same number; codes exchanged verify each other', async () => {
  const { a, b } = await friends('vf-both');
  await openVerify(a.page);
  await openVerify(b.page);
  const numberOf = (page) => page.evaluate(() => [...document.querySelectorAll('#v-number span')].map((s) => s.textContent));
  const na = await numberOf(a.page);
  assert.ok(na.every((g) => /^\d{5}$/.test(g)));
  assert.deepEqual(await numberOf(b.page), na);
  assert.equal(await a.page.textContent('#p-verify h2'), 'Verify Wyn');
  assert.deepEqual(await panelState(a.page), {
    badge: 'Unverified',
    badgeClass: 'badge unverified',
    mark: 'Mark as verified',
    markClass: 'primary',
    markState: 'false',
  });
  // No row is marked right after opening.
  assert.equal(await a.page.locator('#contact-list [aria-current]').count(), 0);

  // B reads A's code off the screen and types it in; then the other way round.
  await openCodes(a.page);
  await a.page.click('#v-copy');
  const aCode = await a.page.evaluate(() => navigator.clipboard.readText());
  assert.match(aCode, /^qv2q-/);
  await checkCode(b.page, aCode);
  await h.until(b.page, () => document.querySelector('#v-state').textContent === 'Verified');
  assert.equal(await b.page.inputValue('#v-code'), '');
  await openCodes(b.page);
  await b.page.click('#v-copy');
  await checkCode(a.page, await b.page.evaluate(() => navigator.clipboard.readText()));
  await h.until(a.page, () => document.querySelector('#v-state').textContent === 'Verified');
  assert.deepEqual(await panelState(a.page), {
    badge: 'Verified',
    badgeClass: 'badge verified',
    mark: 'Mark as unverified',
    markClass: 'secondary',
    markState: 'true',
  });

  // The QR code on offer carries the code.
  assert.match(h.decodeQr(await a.page.innerHTML('#v-qr')), /^qv2q-/);

  await a.page.click('#v-back');
  await h.visible(a.page, '#p-chat');
  assert.equal(await a.page.textContent('#chat-name'), 'Wyn');
  assert.equal(await a.page.textContent('#chat-badge'), 'Verified');
  await a.close();
  await b.close();
});

test('mark and unmark; a code of another contact and an empty code are refused', async () => {
  const { a, ids } = await friends('vf-mark');
  await env.host.invoke('vf-mark-c', 'create', { name: 'Cat', mailbox: null });
  const cIds = await h.befriend(env.host, 'vf-mark-b', 'vf-mark-c');
  const cCode = (await env.host.invoke('vf-mark-c', 'safety', { id: cIds.b })).my_code;
  await openVerify(a.page);

  await a.page.click('#v-mark');
  await h.until(a.page, () => document.querySelector('#v-state').textContent === 'Verified');
  await a.page.click('#v-mark');
  await h.until(a.page, () => document.querySelector('#v-state').textContent === 'Unverified');
  assert.deepEqual(
    a.calls.filter((c) => c.command === 'set_verified').map((c) => c.args),
    [
      { id: ids.a, verified: true },
      { id: ids.a, verified: false },
    ],
  );

  await a.quiet();
  const refreshes = a.count('contacts');
  await checkCode(a.page, cCode);
  await h.until(a.page, () => document.querySelector('#v-form .error').textContent !== '');
  assert.equal(await a.page.textContent('#v-form .error'), 'That code belongs to a different contact.');
  assert.equal(await a.page.inputValue('#v-code'), cCode);
  assert.equal(a.count('contacts'), refreshes, 'the list is not reloaded');

  await checkCode(a.page, '');
  await h.until(a.page, () => {
    const t = document.querySelector('#v-form .error').textContent;
    return t !== '' && t !== 'That code belongs to a different contact.';
  });
  assert.match(await a.page.textContent('#v-form .error'), /^malformed input: /);
  assert.deepEqual(a.calls.findLast((c) => c.command === 'scan_verify').args, { code: '' });
  await a.close();
});

test("one contact's code is checked while another's check still runs", async () => {
  const { a, ctx, bOnA, cOnA, aOnB, aOnC } = await h.trio(env.browser, env.host, 'vf-two');
  const codeOf = async (peer, me) => (await env.host.invoke(peer, 'safety', { id: me })).my_code;
  const row = (id) => `#contact-list .contact[data-id="${id}"]`;
  await env.host.hold(ctx.a, 'scan_verify');
  await a.page.click(row(bOnA));
  await h.visible(a.page, '#p-chat');
  await openVerify(a.page);
  await checkCode(a.page, await codeOf(ctx.b, aOnB));
  await env.host.waitHeld(ctx.a, 'scan_verify');
  await a.page.click('#v-back');
  await a.page.click(row(cOnA));
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Cal');
  await openVerify(a.page);
  assert.equal(await a.page.isEnabled('#v-form button[type=submit]'), true);
  await checkCode(a.page, await codeOf(ctx.c, aOnC));
  await env.host.waitHeld(ctx.a, 'scan_verify', 2);
  await env.host.release(ctx.a, 'scan_verify');
  await h.until(a.page, () => document.querySelector('#v-state').textContent === 'Verified');
  await a.quiet();
  const verified = (await env.host.invoke(ctx.a, 'contacts')).map((c) => c.verified);
  assert.deepEqual(verified, [true, true]);
  await a.close();
});

test('the panel refreshes every 30 s while shown and stops within 30 s of leaving', async () => {
  const { a } = await friends('vf-timer');
  await a.quiet();
  await h.pauseClock(a.page);
  await openVerify(a.page);
  await a.quiet();
  const safety = () => a.count('safety');
  const n = safety();
  const step = async (ms) => {
    await a.page.clock.runFor(ms);
    await a.quiet();
  };
  await step(29999);
  assert.equal(safety(), n);
  await step(1);
  assert.equal(safety(), n + 1);
  await step(30000);
  assert.equal(safety(), n + 2);

  await a.page.click('#v-back');
  await h.visible(a.page, '#p-chat');
  await step(30000);
  await step(30000);
  assert.equal(safety(), n + 2, 'no call after leaving');
  await a.close();
});

test('a safety number that cannot be loaded is told apart from a refused code', async () => {
  await env.host.invoke('vf-load-a', 'create', { name: 'Uma', mailbox: null });
  await env.host.invoke('vf-load-b', 'create', { name: 'Val', mailbox: null });
  const ids = await h.befriend(env.host, 'vf-load-a', 'vf-load-b');
  const a = await h.accountWithPage(env.browser, env.host, 'vf-load-a', null, { wrap: h.standIns });
  await h.failing(a.page, `safety ${ids.a}`, 'the account file is busy');
  await a.page.click('#chat-verify');
  await h.visible(a.page, '#p-verify');
  await openCodes(a.page);
  await h.until(a.page, () => document.querySelector('#v-load-error')?.textContent !== '');
  assert.equal(await a.page.textContent('#v-load-error'), "Couldn't load the safety number: the account file is busy");
  assert.equal(await a.page.isVisible('#v-load-error'), true);
  assert.equal(await a.page.textContent('#v-form .error'), '');
  // Loaded at the next refresh, the line goes.
  await h.failing(a.page, `safety ${ids.a}`);
  await a.page.clock.runFor(30000);
  await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
  assert.equal(await a.page.textContent('#v-load-error'), '');
  await a.close();
});
