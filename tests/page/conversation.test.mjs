// The conversation panel: the message list with its day lines and times,
// scrolling, renaming, blocking a request and the composer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// Two friends; A's page is open on B's conversation.
async function pair(prefix, options = {}) {
  const [a, b] = [`${prefix}-a`, `${prefix}-b`];
  await env.host.invoke(a, 'create', { name: 'Ari', mailbox: null });
  await env.host.invoke(b, 'create', { name: 'Bea', mailbox: null });
  const ids = await h.befriend(env.host, a, b);
  const page = await h.accountWithPage(env.browser, env.host, a, null, options);
  await h.until(page.page, () => document.querySelectorAll('#messages .bubble').length === 2);
  return { a: page, ids, bName: b };
}

// The list as a person reads it.
const messageList = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#messages > li')].map((li) =>
      li.classList.contains('day')
        ? { day: li.textContent }
        : {
            text: li.querySelector('.bubble').textContent,
            mine: li.classList.contains('mine'),
            cls: li.className,
            at: li.querySelector('time').getAttribute('datetime'),
            shown: li.querySelector('time').textContent,
          },
    ),
  );

test('day lines follow the order of the messages; times are local, datetime is UTC', async () => {
  const { a, ids, bName } = await pair('cv-days', { timezoneId: 'Asia/Kolkata' });
  // The back end keeps each sender's texts in the order written, but not
  // across a gap longer than any delay (a clock that was wrong): the text
  // of five years earlier stays where it came, after the others.
  const forged = [
    ['monday', '2024-03-04T06:00:00.000Z'],
    ['tuesday', '2024-03-05T06:00:00.000Z'],
    ['monday again', '2024-03-04T07:15:00.000Z'],
    // Five years earlier, the same weekday and date: the same day text.
    ['same text, another year', '2019-03-04T06:00:00.000Z'],
    ['monday, five years on', '2024-03-04T08:00:00.000Z'],
    // Half past midnight in India is still the evening before in UTC.
    ['late', '2024-03-05T19:00:00.000Z'],
  ];
  for (const [text, iso] of forged) await env.host.forge(bName, ids.b, text, Date.parse(iso));
  await h.pollNow(a);
  await h.until(a.page, () => document.querySelectorAll('#messages .bubble').length === 8);
  const list = await messageList(a.page);
  const tail = list.slice(list.findIndex((m) => m.text === 'hi back') + 1);
  assert.deepEqual(tail, [
    { day: 'Monday, Mar 4' },
    { text: 'monday', mine: false, cls: '', at: '2024-03-04T06:00:00.000Z', shown: '11:30 AM' },
    { text: 'monday again', mine: false, cls: '', at: '2024-03-04T07:15:00.000Z', shown: '12:45 PM' },
    { day: 'Tuesday, Mar 5' },
    { text: 'tuesday', mine: false, cls: '', at: '2024-03-05T06:00:00.000Z', shown: '11:30 AM' },
    { day: 'Monday, Mar 4' },
    { text: 'same text, another year', mine: false, cls: '', at: '2019-03-04T06:00:00.000Z', shown: '11:30 AM' },
    { text: 'monday, five years on', mine: false, cls: '', at: '2024-03-04T08:00:00.000Z', shown: '1:30 PM' },
    { day: 'Wednesday, Mar 6' },
    { text: 'late', mine: false, cls: '', at: '2024-03-05T19:00:00.000Z', shown: '12:30 AM' },
  ]);
  const mine = list.find((m) => m.text === 'hi back');
  assert.equal(mine.mine, true);
  await a.close();
});

test('a reader scrolled up keeps the place; one near the end follows new messages', async () => {
  const { a, ids, bName } = await pair('cv-scroll');
  // Only the test's runs draw the list.
  await a.quiet();
  await h.pauseClock(a.page);
  const run = async () => {
    await h.pollNow(a);
    await h.runDue(a, 0);
  };
  for (let i = 0; i < 30; i++) await env.host.invoke(bName, 'send', { id: ids.b, text: `line ${i}` });
  await run();
  await h.until(a.page, () => document.querySelectorAll('#messages .bubble').length === 32);
  const gap = () => a.page.evaluate(() => {
    const l = document.querySelector('#messages');
    return l.scrollHeight - l.clientHeight - l.scrollTop;
  });
  // An opening shows the end.
  await a.page.click('.sidebar [data-panel=add]');
  await a.page.click('#contact-list .contact');
  await h.until(a.page, () => {
    const l = document.querySelector('#messages');
    return l.scrollHeight - l.clientHeight - l.scrollTop < 1;
  });

  const cases = [
    // A pixel away from the 40 px line on each side: layout rounds to fractions.
    { name: '41 px up keeps the place', up: 41, follows: false },
    { name: '38 px up follows', up: 38, follows: true },
    { name: 'far up keeps the place', up: 400, follows: false },
  ];
  let n = 0;
  for (const c of cases) {
    await a.quiet();
    await a.page.evaluate((up) => {
      const l = document.querySelector('#messages');
      l.scrollTop = l.scrollHeight - l.clientHeight - up;
    }, c.up);
    const before = await a.page.evaluate(() => document.querySelector('#messages').scrollTop);
    await env.host.invoke(bName, 'send', { id: ids.b, text: `new ${n}` });
    await run();
    await h.until(a.page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), `new ${n++}`);
    if (c.follows) assert.ok((await gap()) < 1, c.name);
    else {
      const after = await a.page.evaluate(() => {
        const l = document.querySelector('#messages');
        return [l.scrollTop, l.scrollHeight, l.clientHeight];
      });
      assert.equal(after[0], before, `${c.name}: ${after}`);
    }
  }
  await a.close();
});

test('rename: whole name selected, Escape, blanks and the 64-character limit', async () => {
  const { a, ids } = await pair('cv-rename');
  const editor = '#chat-name input';
  const startEdit = async () => {
    await a.page.click('#chat-rename');
    await h.visible(a.page, editor);
  };
  await startEdit();
  assert.deepEqual(
    await a.page.evaluate((sel) => {
      const f = document.querySelector(sel);
      return [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f, f.maxLength];
    }, editor),
    ['Bea', 0, 3, true, 64],
  );
  const renames = () => a.calls.filter((c) => c.command === 'rename');

  await a.page.keyboard.type('Nope');
  await a.page.keyboard.press('Escape');
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bea');

  for (const typed of ['   ', ' Bea  ']) {
    await startEdit();
    await a.page.fill(editor, typed);
    await a.page.keyboard.press('Enter');
    await h.until(a.page, () => document.querySelector('#chat-name input') === null);
    assert.equal(await a.page.textContent('#chat-name'), 'Bea');
  }
  assert.deepEqual(renames(), []);

  await startEdit();
  await a.page.keyboard.type('x'.repeat(70));
  assert.equal((await a.page.inputValue(editor)).length, 64);
  await a.page.fill(editor, '  Beatrice ');
  await a.page.keyboard.press('Enter');
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Beatrice');
  assert.deepEqual(renames().map((c) => c.args), [{ id: ids.a, name: '  Beatrice ' }]);
  assert.equal(await a.page.textContent('#contact-list .contact .name'), 'Beatrice');

  // Leaving the field saves as well.
  await startEdit();
  await a.page.fill(editor, 'Bee');
  await a.page.click('#compose');
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bee');
  assert.equal(renames().length, 2);
  await a.close();
});

test('a request can be blocked: the empty panel, no row marked, the contact gone', async () => {
  await env.host.invoke('cv-block-a', 'create', { name: 'Ali', mailbox: null });
  await env.host.invoke('cv-block-c', 'create', { name: 'Spam <b>bot</b>', mailbox: null });
  const invite = (await env.host.invoke('cv-block-a', 'me')).invite;
  const id = await env.host.invoke('cv-block-c', 'add_contact', { code: invite, name: null });
  await env.host.invoke('cv-block-c', 'send', { id, text: 'buy now' });
  const a = await h.accountWithPage(env.browser, env.host, 'cv-block-a', null);
  await h.pollNow(a);
  await h.until(a.page, () => document.querySelector('#contact-list .contact') !== null);
  await a.page.click('#contact-list .contact');
  await h.visible(a.page, '#chat-request');
  assert.equal(await a.page.textContent('#req-name'), 'Spam <b>bot</b>');
  await a.page.click('#req-block');
  await h.visible(a.page, '#p-empty');
  assert.equal(await a.page.locator('#contact-list .contact').count(), 0);
  assert.equal(await a.page.locator('[aria-current]').count(), 0);
  assert.deepEqual(await env.host.invoke('cv-block-a', 'contacts'), []);
  await a.close();
});

test('composer: Enter sends, Shift+Enter breaks the line, Enter while composing does nothing', async () => {
  const { a, ids } = await pair('cv-keys');
  const sends = () => a.calls.filter((c) => c.command === 'send').map((c) => c.args);

  await a.page.click('#compose');
  await a.page.keyboard.type('  first line');
  await a.page.keyboard.press('Shift+Enter');
  await a.page.keyboard.type('second line');
  assert.equal(await a.page.inputValue('#compose'), '  first line\nsecond line');
  const oneRow = await a.page.evaluate(() => document.querySelector('#compose').offsetHeight);
  await a.page.dispatchEvent('#compose', 'keydown', { key: 'Enter', isComposing: true });
  assert.deepEqual(sends(), []);

  await a.page.keyboard.press('Enter');
  await h.until(a.page, () => document.querySelector('#compose').value === '');
  assert.deepEqual(sends(), [{ id: ids.a, text: '  first line\nsecond line' }]);
  await h.until(a.page, () => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === '  first line\nsecond line'));
  assert.ok((await a.page.evaluate(() => document.querySelector('#compose').offsetHeight)) <= oneRow);

  // Blanks and line breaks alone: nothing at all happens.
  await a.page.fill('#compose', '  \n ');
  await a.page.keyboard.press('Enter');
  await a.page.click('#composer button[type=submit]');
  assert.equal(sends().length, 1);
  assert.equal(await a.page.inputValue('#compose'), '  \n ');
  await a.close();
});

test('a send that fails shows "Not sent: " with the text kept', async () => {
  const { a } = await pair('cv-fail');
  await env.host.stopMailbox();
  try {
    await a.page.fill('#compose', 'into the void');
    await a.page.click('#composer button[type=submit]');
    await h.until(a.page, () => document.querySelector('#send-error').textContent !== '');
    assert.match(await a.page.textContent('#send-error'), /^Not sent: \S/);
    assert.equal(await a.page.inputValue('#compose'), 'into the void');
    assert.equal(await a.page.isEnabled('#composer button[type=submit]'), true);
  } finally {
    await env.host.startMailbox();
  }
  // Sent again once the mailbox is back; the error line clears.
  await a.page.click('#composer button[type=submit]');
  await h.until(a.page, () => document.querySelector('#compose').value === '');
  assert.equal(await a.page.textContent('#send-error'), '');
  await a.close();
});

// A hostile mailbox server answers a send with 24 KB of text, one run of it
// without a break: the error line quotes one short line of it, and the page
// never scrolls sideways, wide or narrow. Whatever servers say (capitals, a
// long token, wide characters, an error page's title), the whole error text
// takes at most two lines even in the narrowest window.
test('a send refused with a page-long server text shows a short error', async () => {
  const { a } = await pair('cv-long-error');
  const serverText = `${'x'.repeat(3000)}\n${'a long line of server text. '.repeat(800)}`;
  assert.ok(serverText.length >= 24 * 1024);
  const broad = [
    'UPSTREAM MAILBOX GATEWAY TEMPORARILY UNAVAILABLE; RETRY AFTER MAINTENANCE',
    'Request 9F8E7D6C5B4A39281706F5E4D3C2B1A0 rejected: quota exceeded for this key',
    'Quota Exceeded For Write Key 0x4F2A; Wait Until Midnight UTC Before Writing Again',
    'Upstream Mailbox Gateway Temporarily Unavailable; Retry After Maintenance'.repeat(40),
    '\u670d\u52a1\u5668\u9519\u8bef'.repeat(600),
    '<html><head><title>' + 'Service Unavailable '.repeat(20) + '</title></head></html>',
  ];
  await a.quiet();
  const lines = async () =>
    a.page.evaluate(() => {
      const line = document.querySelector('#send-error');
      const style = getComputedStyle(line);
      const height = line.getBoundingClientRect().height -
          parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      return Math.round(height / parseFloat(style.lineHeight));
    });
  const refuse = async (text) => {
    const before = await a.page.textContent('#send-error');
    await env.host.failMailbox(500, text);
    await a.page.fill('#compose', 'hello?');
    await a.page.click('#composer button[type=submit]');
    await h.until(a.page, (b) => {
      const now = document.querySelector('#send-error').textContent;
      return now !== '' && now !== b;
    }, before);
    return a.page.textContent('#send-error');
  };

  // The narrow window shows the conversation, not the list.
  await a.page.setViewportSize({ width: 380, height: 480 });
  await a.page.click('#contact-list .contact');
  await h.visible(a.page, '#compose');
  for (const text of broad) {
    const shown = await refuse(text);
    assert.ok(shown.startsWith('Not sent: mailbox: 500 '), shown);
    const count = await lines();
    assert.ok(count >= 1 && count <= 2, `${shown}: ${count} lines at 380 px`);
  }
  const shown = await refuse(serverText);
  assert.equal(shown, `Not sent: mailbox: 500 ${'x'.repeat(39)}\u2026`);
  for (const size of [
    { width: 1000, height: 700 },
    { width: 380, height: 480 },
  ]) {
    await a.page.setViewportSize(size);
    const widths = await a.page.evaluate(() => {
      const line = document.querySelector('#send-error');
      const page = document.scrollingElement;
      return { page: page.scrollWidth - page.clientWidth, line: line.scrollWidth - line.clientWidth };
    });
    assert.deepEqual(widths, { page: 0, line: 0 }, `${size.width}x${size.height}`);
    const count = await lines();
    assert.ok(count >= 1 && count <= 2, `${count} lines at ${size.width} px`);
    for (const colorScheme of ['light', 'dark']) {
      await a.page.emulateMedia({ colorScheme });
      await h.screenshot(a.page, `send-long-error-${size.width}x${size.height}-${colorScheme}`);
    }
    await a.page.emulateMedia({ colorScheme: 'light' });
  }
  await a.close();
});
