// What a hostile or careless peer can send: markup, control characters,
// right-to-left marks, overlong lines, and a flood of messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const HOSTILE_NAME = '<img src=x onerror="window.__hit=1">\u202eevil\u0007';
const texts = [
  ['markup', '<script>window.__hit=1</script><b>bold</b> & &amp;'],
  ['an event handler', '<img src=x onerror="window.__hit=1">'],
  ['control characters', 'bell\u0007 escape\u001b[31m nul-free tab\there'],
  ['right-to-left marks', '\u202eabc\u202c \u200fשלום\u200e end'],
  ['one 5000-character word', 'W'.repeat(5000)],
  ['5000 characters of lines', ('line of text '.repeat(19) + 'line\n').repeat(20).slice(0, 4996) + 'stop'],
];

test('names and messages holding markup, controls, RTL marks and long lines show as literal text', async () => {
  await env.host.invoke('bi-a', 'create', { name: 'Ama', mailbox: null });
  await env.host.invoke('bi-b', 'create', { name: HOSTILE_NAME, mailbox: null });
  const ids = await h.befriend(env.host, 'bi-a', 'bi-b');
  for (const [, text] of texts) await env.host.invoke('bi-b', 'send', { id: ids.b, text });
  for (const size of [
    { width: 1000, height: 700 },
    { width: 380, height: 480 },
  ]) {
    const a = await h.accountWithPage(env.browser, env.host, 'bi-a', null, { viewport: size });
    await h.pollNow(a);
    await h.until(a.page, (n) => document.querySelectorAll('#messages .bubble').length >= n, texts.length + 2);
    await a.page.click('#contact-list .contact');
    await h.visible(a.page, '#p-chat');
    const shown = await a.page.evaluate(() => [...document.querySelectorAll('#messages .bubble')].map((b) => b.textContent));
    for (const [what, text] of texts) assert.ok(shown.includes(text), what);
    // The name as the back end keeps it (it trims the ends).
    const stored = (await env.host.invoke('bi-a', 'contacts'))[0].name;
    assert.ok(stored.startsWith('<img src=x onerror="window.__hit=1">\u202eevil'));
    assert.equal(await a.page.textContent('#chat-name'), stored);
    assert.equal(await a.page.textContent('#contact-list .contact .name'), stored);
    assert.equal(await a.page.locator('#messages img, #messages script, #messages b, .sidebar img').count(), 0);
    assert.equal(await a.page.evaluate(() => window.__hit), undefined);

    // The layout holds: nothing wider than the window, the composer still on screen.
    const layout = await a.page.evaluate(() => {
      const list = document.querySelector('#messages');
      const widest = Math.max(...[...list.querySelectorAll('.bubble')].map((b) => b.getBoundingClientRect().right));
      const composer = document.querySelector('#composer').getBoundingClientRect();
      return {
        sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        bubblesInside: widest <= list.getBoundingClientRect().right + 1,
        composerOnScreen: composer.bottom <= window.innerHeight + 1 && composer.height > 0,
      };
    });
    assert.deepEqual(layout, { sideways: 0, bubblesInside: true, composerOnScreen: true }, `${size.width}px`);
    await h.screenshot(a.page, `hostile-conversation-${size.width}x${size.height}`);

    // The page still answers: a send goes through.
    await a.page.fill('#compose', 'still here');
    await a.page.press('#compose', 'Enter');
    await h.until(a.page, () => document.querySelector('#compose').value === '');
    await a.close();
  }
});

test('hundreds of messages arriving in one run are drawn and the page keeps answering', async () => {
  const FLOOD = 200;
  await env.host.invoke('bi-f', 'create', { name: 'Flo', mailbox: null });
  await env.host.invoke('bi-g', 'create', { name: 'Gil', mailbox: null });
  const ids = await h.befriend(env.host, 'bi-f', 'bi-g');
  const a = await h.accountWithPage(env.browser, env.host, 'bi-f', null);
  for (let i = 0; i < FLOOD; i++) await env.host.invoke('bi-g', 'send', { id: ids.b, text: `flood ${i}` });
  // Only the focus below may start a run: a slow drawing must not meet the
  // loop's own timer.
  await h.pauseClock(a.page);
  const syncsBefore = a.count('sync');
  await h.pollNow(a);
  await h.runDue(a, 0);
  await h.until(a.page, (n) => document.querySelectorAll('#messages .bubble').length === n, FLOOD + 2);
  assert.equal(a.count('sync'), syncsBefore + 1, 'one run brought them all');
  // Drawn to the end, since the reader was there.
  assert.equal(await a.page.evaluate(() => document.querySelector('#messages li:last-child .bubble').textContent), `flood ${FLOOD - 1}`);
  // The page still answers a click; how fast is the benchmarks' business.
  await a.page.click('.sidebar [data-panel=add]');
  await h.visible(a.page, '#p-add');
  await a.close();
});
