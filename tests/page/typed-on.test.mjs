// What the user types goes where they are and stays with what it was typed
// for: at the first start, in settings while a save runs, and in one
// contact's code form. The outcome of a settings action is shown where the
// user looks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// Whether the element shows whole inside the scrolling panel and the window.
function shownWhole(selector) {
  const el = document.querySelector(selector).getBoundingClientRect();
  const box = document.querySelector('#p-settings').getBoundingClientRect();
  return el.height > 0 && el.top >= box.top && el.bottom <= Math.min(box.bottom, innerHeight);
}

test('at the first start the keys go into the name field before any click', async () => {
  const a = await h.openAccount(env.browser, env.host, 'to-first');
  await h.visible(a.page, '#welcome');
  await a.page.keyboard.type('Una');
  assert.equal(await a.page.inputValue('#create-name'), 'Una');
  await a.close();
});

test('typed on during a slow save: the note speaks only for what was saved, and settings keep the rest', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'to-save', 'Ida');
  await h.openSettings(a.page);
  await a.page.fill('#s-name', 'Ola');
  await env.host.hold('to-save', 'set_profile');
  await a.page.click('#settings-form [type=submit]');
  await env.host.waitHeld('to-save', 'set_profile');
  await a.page.press('#s-name', 'End');
  await a.page.keyboard.type(' Nordmann');
  await env.host.release('to-save', 'set_profile');
  await h.until(a.page, () => document.querySelector('#me-name').textContent === 'Ola');
  await a.quiet();
  const note = await a.page.textContent('#s-note');
  assert.doesNotMatch(note, /^Saved\./);
  assert.match(note, /not saved/);
  assert.equal(await a.page.inputValue('#s-name'), 'Ola Nordmann');
  assert.equal(await a.page.evaluate(shownWhole, '#s-note'), true, 'the note is in view');

  // Opened again, the form holds what was typed, not what was saved.
  await h.openInvite(a.page);
  await h.openSettings(a.page);
  assert.equal(await a.page.inputValue('#s-name'), 'Ola Nordmann');

  // Saved with nothing typed meanwhile: "Saved." and the saved text, which
  // the next edit no longer has beside it.
  await a.page.click('#settings-form [type=submit]');
  await h.until(a.page, () => document.querySelector('#me-name').textContent === 'Ola Nordmann');
  await a.quiet();
  assert.match(await a.page.textContent('#s-note'), /^Saved\./);
  await a.page.press('#s-name', 'End');
  await a.page.keyboard.press('Backspace');
  assert.equal(await a.page.inputValue('#s-name'), 'Ola Nordman');
  assert.equal(await a.page.textContent('#s-note'), '');
  assert.deepEqual(a.errors, []);
  await a.close();
});

test('the outcome of a settings action comes into view at the start size', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'to-notes', 'Ida');
  for (const c of [
    { what: 'Save', press: '#settings-form [type=submit]', note: /^Saved\./ },
    { what: 'Save backup file', press: '#s-backup', note: /^Saved to / },
  ]) {
    await h.openSettings(a.page);
    await a.page.click(c.press);
    await h.until(a.page, (re) => new RegExp(re).test(document.querySelector('#s-note').textContent), c.note.source);
    await a.quiet();
    assert.equal(await a.page.evaluate(shownWhole, '#s-note'), true, c.what);
    // Opened again, the panel starts at its top.
    await h.openInvite(a.page);
  }
  await a.close();
});

test("a code typed in one contact's verify panel stays out of another's", async () => {
  const { a, bOnA, cOnA } = await h.trio(env.browser, env.host, 'to-code');
  const verifyOf = async (id) => {
    await a.page.click(`#contact-list .contact[data-id="${id}"]`);
    await a.page.click('#chat-verify');
    await h.until(a.page, () => document.querySelector('#v-number').childElementCount > 0);
  };
  await verifyOf(bOnA);
  await a.page.click('#p-verify summary');
  await a.page.fill('#v-code', 'qv2q-meant-for-bib');
  await verifyOf(cOnA);
  assert.deepEqual(
    await a.page.evaluate(() => [document.querySelector('#v-code').value, document.querySelector('#p-verify details').open]),
    ['', false],
  );
  await a.close();
});
