// Onboarding: creating an account, the recovery key, restoring from a backup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const KEY_FORM = /^([A-Z2-7]{4}-){12}[A-Z2-7]{4}$/;

// A backup of a fresh account made through the back end: its bytes and key.
async function backupOf(context, name) {
  const key = await env.host.invoke(context, 'create', { name, mailbox: null });
  const path = await env.host.invoke(context, 'export_backup');
  return { key, bytes: readFileSync(path), path };
}

test('create: a blank name is refused with the back end text and the fields kept', async () => {
  const a = await h.openAccount(env.browser, env.host, 'ob-blank');
  await h.visible(a.page, '#welcome');
  // The browser's own check keeps an empty name from being sent at all.
  await a.page.click('#create-form button[type=submit]');
  assert.deepEqual(a.commands(), ['status']);
  await a.page.fill('#create-name', '   ');
  await a.page.click('#create-form summary');
  await a.page.fill('#create-mailbox', '  ');
  await a.page.click('#create-form button[type=submit]');
  await h.until(a.page, () => document.querySelector('#create-form .error').textContent !== '');
  assert.equal(await a.page.textContent('#create-form .error'), 'pick a name your contacts will see');
  // Sent as typed: blanks are the back end's to judge.
  assert.deepEqual(a.calls[1].args, { name: '   ', mailbox: '  ' });
  assert.equal(await a.page.inputValue('#create-name'), '   ');
  assert.equal(await a.page.isEnabled('#create-form button[type=submit]'), true);
  await a.close();
});

test('create: the key behind the checkbox gate, then the main screen with the key gone', async () => {
  const a = await h.openAccount(env.browser, env.host, 'ob-create');
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', 'Ada');
  await a.page.click('#create-form button[type=submit]');
  await h.visible(a.page, '#recovery');
  assert.deepEqual(a.calls[1].args, { name: 'Ada', mailbox: null });
  const key = await a.page.textContent('#recovery-key');
  assert.match(key, KEY_FORM);
  assert.equal(await a.page.isDisabled('#recovery-done'), true);
  await a.page.check('#recovery-ok');
  assert.equal(await a.page.isEnabled('#recovery-done'), true);
  await a.page.uncheck('#recovery-ok');
  assert.equal(await a.page.isDisabled('#recovery-done'), true);

  await a.page.click('#recovery-copy');
  await h.until(a.page, () => document.querySelector('#recovery-note').textContent === 'Copied.');
  assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), key);
  await a.page.click('#recovery-backup');
  await h.until(a.page, () => document.querySelector('#recovery-note').textContent.startsWith('Saved to '));
  const saved = (await a.page.textContent('#recovery-note')).slice('Saved to '.length);
  assert.ok(readFileSync(saved).length > 0);

  await a.page.check('#recovery-ok');
  await a.page.click('#recovery-done');
  await h.visible(a.page, '#app');
  await h.until(a.page, () => document.querySelector('#me-name').textContent === 'Ada');
  // The key stands nowhere in the page any more.
  const html = await a.page.evaluate(() => document.documentElement.outerHTML);
  assert.equal(html.includes(key), false);
  assert.equal(html.includes(key.replaceAll('-', '')), false);
  await h.screenshot(a.page, 'main-after-create');
  await a.close();
});

// The page loaded again in the same run (as after its web process stopped)
// before the key was confirmed: the recovery screen again, with the key from
// the key store. Once the user has left it, or in a new run, the main screen.
test('a page loaded again before the key was confirmed shows the recovery screen again', async () => {
  const a = await h.openAccount(env.browser, env.host, 'ob-again');
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', 'Dee');
  await a.page.click('#create-form button[type=submit]');
  await h.visible(a.page, '#recovery');
  const key = await a.page.textContent('#recovery-key');
  await a.page.check('#recovery-ok');

  let seen = a.calls.length;
  await a.page.reload();
  await h.visible(a.page, '#recovery');
  await h.until(a.page, () => document.querySelector('#recovery-key').textContent !== '');
  assert.equal(await a.page.textContent('#recovery-key'), key);
  assert.equal(await a.page.isChecked('#recovery-ok'), false);
  assert.equal(await a.page.isDisabled('#recovery-done'), true);
  await a.quiet();
  assert.deepEqual(a.commands().slice(seen), ['status', 'recovery']);

  await a.page.check('#recovery-ok');
  await a.page.click('#recovery-done');
  await h.settled(a.page);
  seen = a.calls.length;
  await a.page.reload();
  await h.settled(a.page);
  assert.equal(a.commands().slice(seen).includes('recovery'), false);
  await a.close();

  // A new run that never confirmed the key: the main screen, as always.
  const b = await h.openAccount(env.browser, env.host, 'ob-again-new-run');
  await h.visible(b.page, '#welcome');
  await b.page.fill('#create-name', 'Eli');
  await b.page.click('#create-form button[type=submit]');
  await h.visible(b.page, '#recovery');
  await b.close();
  const later = await h.openAccount(env.browser, env.host, 'ob-again-new-run');
  await h.settled(later.page);
  assert.equal(later.commands().includes('recovery'), false);
  await later.close();
});

// The page loaded again after the back end made the account but before its
// answer reached the page (its web process stopped): the key is shown all
// the same.
test('a page loaded again while the account is being made shows the recovery screen', async () => {
  const a = await h.openAccount(env.browser, env.host, 'ob-midway', {
    // The answer of `create` never reaches this page load.
    wrap: () => {
      const real = window.__qvInvoke;
      window.__qvInvoke = async (command, args) => {
        if (command !== 'create') return real(command, args);
        await real(command, args);
        window.__made = true;
        return new Promise(() => {});
      };
    },
  });
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', 'Mid');
  await a.page.click('#create-form button[type=submit]');
  await h.until(a.page, () => window.__made === true);
  await a.page.reload();
  await h.visible(a.page, '#recovery');
  await h.until(a.page, () => document.querySelector('#recovery-key').textContent !== '');
  assert.equal(await a.page.textContent('#recovery-key'), await env.host.invoke('ob-midway', 'recovery'));
  await a.close();
});

test('restore: the exported backup with the key in lower case and blanks opens the account', async () => {
  const { key, bytes } = await backupOf('ob-src', 'Bea');
  const a = await h.openAccount(env.browser, env.host, 'ob-restore');
  await h.visible(a.page, '#welcome');
  await a.page.click('#welcome [data-go=restore]');
  await h.visible(a.page, '#restore');
  await a.page.setInputFiles('#restore-file', { name: 'b.qvbackup', mimeType: 'application/octet-stream', buffer: bytes });
  const typed = ' ' + key.toLowerCase().replaceAll('-', ' ') + ' ';
  await a.page.fill('#restore-key', typed);
  await a.page.click('#restore-form button[type=submit]');
  await h.visible(a.page, '#app');
  await h.until(a.page, () => document.querySelector('#me-name').textContent === 'Bea');
  const restore = a.calls.find((c) => c.command === 'restore');
  assert.equal(restore.args.recovery, typed);
  assert.deepEqual(restore.args.backup, [...bytes]);
  assert.equal(await a.page.inputValue('#restore-key'), '');
  await a.close();
});

test('restore: wrong and malformed keys give their texts; Back returns with what was typed', async () => {
  const { bytes } = await backupOf('ob-src2', 'Cy');
  const other = await env.host.invoke('ob-other', 'create', { name: 'Other', mailbox: null });
  const cases = [
    { key: other, error: 'that recovery key does not open this backup' },
    { key: 'ABCD-EFGH', error: 'that recovery key is not valid; check for typos' },
    { key: '0000 1111 <b>', error: 'that recovery key is not valid; check for typos' },
  ];
  const a = await h.openAccount(env.browser, env.host, 'ob-wrong');
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', 'half typed');
  await a.page.click('#welcome [data-go=restore]');
  await h.visible(a.page, '#restore');
  await a.page.setInputFiles('#restore-file', { name: 'c.qvbackup', mimeType: 'application/octet-stream', buffer: bytes });
  for (const c of cases) {
    await a.page.fill('#restore-key', c.key);
    await a.page.click('#restore-form button[type=submit]');
    await h.until(a.page, (e) => document.querySelector('#restore-form .error').textContent === e, c.error);
    assert.equal(await a.page.inputValue('#restore-key'), c.key);
    assert.equal(await a.page.isEnabled('#restore-form button[type=submit]'), true);
  }
  await a.page.click('#restore [data-go=back]');
  await h.visible(a.page, '#welcome');
  assert.equal(await a.page.inputValue('#create-name'), 'half typed');
  await a.page.click('#welcome [data-go=restore]');
  await h.visible(a.page, '#restore');
  assert.equal(await a.page.inputValue('#restore-key'), cases.at(-1).key);
  assert.equal(await a.page.evaluate(() => document.querySelector('#restore-file').files.length), 1);
  await a.close();
});

test('restore from the locked screen goes back to the locked screen', async () => {
  await env.host.invoke('ob-locked', 'create', { name: 'Lou', mailbox: null });
  await env.host.restart('ob-locked', true);
  const a = await h.openAccount(env.browser, env.host, 'ob-locked');
  await h.visible(a.page, '#locked');
  await a.page.click('#locked [data-go=restore]');
  await h.visible(a.page, '#restore');
  await a.page.click('#restore [data-go=back]');
  await h.visible(a.page, '#locked');
  await a.close();
});

test('a failure to enter the main screen after a restore is shown where it can be read', async () => {
  const { key, bytes } = await backupOf('ob-src3', 'Dee');
  const a = await h.openAccount(env.browser, env.host, 'ob-enter-fails', {
    // The contact list can't be loaded once, right after the restore.
    wrap: () => {
      const real = window.__qvInvoke;
      let restored = false;
      window.__qvInvoke = (command, args) => {
        if (command === 'restore') restored = true;
        if (command === 'contacts' && restored) {
          restored = false;
          return Promise.reject('contacts <i>unreadable</i>');
        }
        return real(command, args);
      };
    },
  });
  await h.visible(a.page, '#welcome');
  await a.page.click('#welcome [data-go=restore]');
  await a.page.setInputFiles('#restore-file', { name: 'd.qvbackup', mimeType: 'application/octet-stream', buffer: bytes });
  await a.page.fill('#restore-key', key);
  await a.page.click('#restore-form button[type=submit]');
  const shown = a.page.getByText('contacts <i>unreadable</i>');
  await shown.waitFor({ state: 'visible', timeout: h.WAIT_MS });
  assert.equal(await a.page.locator('i').count(), 0);
  await a.close();
});

test('a 10 MB file that is no backup gives the back end text and the page keeps answering', async () => {
  const a = await h.openAccount(env.browser, env.host, 'ob-big');
  await h.visible(a.page, '#welcome');
  await a.page.click('#welcome [data-go=restore]');
  const big = Buffer.alloc(10 * 1024 * 1024, 0x5a);
  // Ten megabytes into the page and through the back end: longer waits.
  const slow = { timeout: 10 * h.WAIT_MS };
  await a.page.setInputFiles('#restore-file', { name: 'big.qvbackup', mimeType: 'application/octet-stream', buffer: big }, slow);
  await a.page.fill('#restore-key', 'A'.repeat(52));
  await a.page.click('#restore-form button[type=submit]');
  await a.page.waitForFunction(
    () => document.querySelector('#restore-form .error').textContent !== '',
    null,
    slow,
  );
  assert.equal(await a.page.textContent('#restore-form .error'), 'that recovery key does not open this backup');
  assert.equal(a.calls.find((c) => c.command === 'restore').args.backup.length, big.length);
  await a.page.click('#restore [data-go=back]');
  await h.visible(a.page, '#welcome');
  await a.close();
});
