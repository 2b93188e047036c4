// The name editor in the conversation's heading against the drawings that
// come while it is open: a polling run or a reload of the list keeps it and
// what is typed, an opening of any panel ends it, and a failed rename that
// waits for a retry leaves no name behind that the list no longer has.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

// Stands in for the back end where it would fail: `rename` while
// window.__failRename is set. Every rename the page asks for, failed or
// not, is kept in window.__renames.
function standIns() {
  const real = window.__qvInvoke;
  window.__renames = [];
  window.__qvInvoke = (command, args) => {
    if (command !== 'rename') return real(command, args);
    window.__renames.push(args);
    return window.__failRename ? Promise.reject('the account file is busy') : real(command, args);
  };
}
const asked = (a) => a.page.evaluate(() => window.__renames);

const editor = '#chat-name input';
const row = (id) => `#contact-list .contact[data-id="${id}"]`;
const hasBubble = (page, text) =>
  h.until(page, (t) => [...document.querySelectorAll('#messages .bubble')].some((b) => b.textContent === t), text);
const renames = (a) => a.calls.filter((c) => c.command === 'rename').map((c) => c.args);

// The editor as the user left it: in the heading, holding the text, with the focus.
const editorState = (page) =>
  page.evaluate((sel) => {
    const f = document.querySelector(sel);
    return f === null ? null : { value: f.value, focused: document.activeElement === f };
  }, editor);

async function openRow(a, id, name) {
  if (await a.page.isVisible('#back')) await a.page.click('#back');
  await a.page.click(row(id));
  await h.until(a.page, (n) => document.querySelector('#chat-name').textContent === n, name);
  await hasBubble(a.page, `from ${name}`);
  // The opening ends by giving the composer the focus, which would take it
  // from an editor opened before.
  await a.quiet();
}

async function startEdit(a, typed) {
  await a.page.click('#chat-rename');
  await h.visible(a.page, editor);
  // The whole name is selected: typing replaces it.
  await a.page.keyboard.type(typed);
}

// What makes the page draw B's header again while A types B's new name.
const redraws = [
  {
    what: 'a message from the contact being renamed, who was marked verified meanwhile',
    options: {},
    async bring(env, { ctx, aOnB, bOnA }) {
      await env.host.invoke(ctx.a, 'set_verified', { id: bOnA, verified: true });
      await env.host.invoke(ctx.b, 'send', { id: aOnB, text: 'while you type' });
    },
    async drawn(a) {
      await hasBubble(a.page, 'while you type');
      // The rest of the header follows the list.
      await h.until(a.page, () => document.querySelector('#chat-badge').textContent === 'Verified');
    },
  },
  {
    what: 'a message from another contact, in a narrow dark window',
    options: { viewport: { width: 380, height: 480 }, colorScheme: 'dark' },
    async bring(env, { ctx, aOnC }) {
      await env.host.invoke(ctx.c, 'send', { id: aOnC, text: 'meanwhile at Cal' });
    },
    async drawn(a, { cOnA }) {
      await h.until(
        a.page,
        (sel) => document.querySelector(sel).textContent === 'meanwhile at Cal',
        `${row(cOnA)} .preview`,
      );
    },
  },
];

test('a redraw of the header keeps the open name editor and the typed text; Enter then saves them', async () => {
  for (const [i, redraw] of redraws.entries()) {
    const trio = await h.trio(env.browser, env.host, `re-keep-${i}`, redraw.options);
    const { a, bOnA } = trio;
    await openRow(a, bOnA, 'Bib');
    await startEdit(a, 'Bibi');
    await redraw.bring(env, trio);
    await h.pollNow(a);
    await redraw.drawn(a, trio);
    // Everything the run started has ended, its drawings included.
    await a.quiet();
    assert.deepEqual(await editorState(a.page), { value: 'Bibi', focused: true }, redraw.what);
    if (redraw.options.viewport) await h.screenshot(a.page, 'rename-editor-dark-380x480');

    await a.page.keyboard.press('Enter');
    await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bibi');
    assert.equal(await a.page.textContent(`${row(bOnA)} .name`), 'Bibi', redraw.what);
    assert.deepEqual(renames(a), [{ id: bOnA, name: 'Bibi' }], redraw.what);
    assert.deepEqual(a.errors, []);
    await a.close();
  }
});

test('a failed rename stays open for a retry; leaving ends it, and coming back shows the name of the list', async () => {
  const { a, bOnA, cOnA } = await h.trio(env.browser, env.host, 're-fail', { wrap: standIns });
  await openRow(a, bOnA, 'Bib');
  const failedEdit = async () => {
    await a.page.evaluate(() => {
      window.__failRename = true;
    });
    const tried = (await asked(a)).length;
    await startEdit(a, 'Bibi');
    await a.page.keyboard.press('Enter');
    await h.until(a.page, (n) => window.__renames.length === n, tried + 1);
    await a.quiet();
    assert.deepEqual(await editorState(a.page), { value: 'Bibi', focused: true });
  };

  // Another contact's conversation takes the heading, and B's comes back
  // with B's name.
  await failedEdit();
  await openRow(a, cOnA, 'Cal');
  assert.equal(await a.page.locator(editor).count(), 0);
  await openRow(a, bOnA, 'Bib');
  assert.equal(await a.page.locator(editor).count(), 0);

  // So does B's own conversation after another panel.
  await failedEdit();
  await a.page.click('.sidebar [data-panel=add]');
  await h.visible(a.page, '#p-add');
  await openRow(a, bOnA, 'Bib');
  assert.equal(await a.page.locator(editor).count(), 0);

  // Staying, Enter tries again.
  await failedEdit();
  await a.page.evaluate(() => {
    window.__failRename = false;
  });
  await a.page.press(editor, 'Enter');
  await h.until(a.page, () => document.querySelector('#chat-name').textContent === 'Bibi');
  assert.deepEqual(await asked(a), Array(4).fill({ id: bOnA, name: 'Bibi' }));
  assert.deepEqual(renames(a), [{ id: bOnA, name: 'Bibi' }]);
  assert.equal(await a.page.textContent(`${row(bOnA)} .name`), 'Bibi');
  assert.deepEqual(a.errors, []);
  await a.close();
});
