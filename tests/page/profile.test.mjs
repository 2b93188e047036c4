// The own profile, the invite panel and the settings panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

test('the sidebar shows the own name and short id; settings show the fingerprint in groups', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-side', 'Ida');
  const me = await env.host.invoke('pr-side', 'me');
  await h.until(a.page, () => document.querySelector('#me-name').textContent !== '');
  assert.equal(await a.page.textContent('#me-name'), 'Ida');
  assert.equal(await a.page.textContent('#me-id'), me.short_id);
  await h.openSettings(a.page);
  const fp = await a.page.textContent('#s-fp');
  assert.equal(fp, me.fingerprint.match(/.{4}/g).join(' '));
  assert.equal(fp.length, 79);
  assert.equal(await a.page.inputValue('#s-name'), 'Ida');
  assert.equal(await a.page.inputValue('#s-mailbox'), me.mailbox);
  await a.close();
});

test('rename and mailbox change are saved: a new start shows them', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-save', 'Jo');
  await h.openSettings(a.page);
  const mailbox = await a.page.inputValue('#s-mailbox');
  await a.page.fill('#s-name', '  Joanna  ');
  await a.page.fill('#s-mailbox', mailbox + '/');
  await a.page.click('#settings-form button[type=submit]');
  await h.until(
    a.page,
    () => document.querySelector('#s-note').textContent === 'Saved. Contacts see your new name in new conversations.',
  );
  assert.deepEqual(a.calls.find((c) => c.command === 'set_profile').args, {
    name: '  Joanna  ',
    mailbox: mailbox + '/',
  });
  assert.equal(await a.page.textContent('#me-name'), 'Joanna');
  assert.equal(await a.page.inputValue('#s-name'), '  Joanna  ');

  // The program starts again: the saved file is all that is left.
  await env.host.restart('pr-save');
  await a.page.reload();
  await h.settled(a.page);
  assert.equal(await a.page.textContent('#me-name'), 'Joanna');
  await h.openSettings(a.page);
  assert.equal(await a.page.inputValue('#s-mailbox'), mailbox + '/');

  // A blank name is refused with the back end text; nothing else changes.
  await a.page.fill('#s-name', '   ');
  await a.page.click('#settings-form button[type=submit]');
  await h.until(a.page, () => document.querySelector('#settings-form .error').textContent !== '');
  assert.equal(await a.page.textContent('#settings-form .error'), "name can't be empty");
  assert.equal(await a.page.textContent('#me-name'), 'Joanna');
  await a.close();
});

// Settings left and opened again while a save waits at the back end (behind
// a polling run to a slow mailbox, say): the form shows what is being saved,
// and, when the save is refused, what was refused beside the reason.
test('settings opened again while a save runs show what is being saved, and keep it when it is refused', async () => {
  const cases = [
    { what: 'saved', failure: undefined, note: 'Saved. Contacts see your new name in new conversations.', error: '', name: 'Ola' },
    { what: 'refused', failure: 'the account file is busy', note: '', error: 'the account file is busy', name: 'Ida' },
  ];
  for (const c of cases) {
    const ctx = `pr-again-${c.what}`;
    const a = await h.accountWithPage(env.browser, env.host, ctx, 'Ida', { wrap: h.standIns });
    await h.openSettings(a.page);
    const mailbox = await a.page.inputValue('#s-mailbox');
    await a.page.fill('#s-name', 'Ola');
    await a.page.fill('#s-mailbox', mailbox + '/');
    await h.gate(a.page, 'set_profile');
    await a.page.click('#settings-form button[type=submit]');
    await h.waitGated(a.page, 'set_profile');
    await h.openInvite(a.page);
    await h.openSettings(a.page);
    await h.openGate(a.page, 'set_profile', c.failure);
    await a.quiet();
    const form = async () => ({
      name: await a.page.inputValue('#s-name'),
      mailbox: await a.page.inputValue('#s-mailbox'),
      note: await a.page.textContent('#s-note'),
      error: await a.page.textContent('#settings-form .error'),
    });
    const typed = { name: 'Ola', mailbox: mailbox + '/', note: c.note, error: c.error };
    assert.deepEqual(await form(), typed, c.what);
    assert.equal(await a.page.textContent('#me-name'), c.name, c.what);
    assert.equal((await env.host.invoke(ctx, 'me')).name, c.name, c.what);
    if (c.failure !== undefined) {
      // Still refused, and still there after another round.
      await h.openInvite(a.page);
      await h.openSettings(a.page);
      assert.deepEqual(await form(), { ...typed, note: '' }, c.what);
      await a.page.click('#settings-form button[type=submit]');
      await h.until(a.page, () => document.querySelector('#me-name').textContent === 'Ola');
      await a.quiet();
      await h.openInvite(a.page);
      await h.openSettings(a.page);
      assert.deepEqual(await form(), { ...typed, note: '', error: '' }, c.what);
    }
    await a.close();
  }
});

test('backup saved; recovery key shown, hidden, and gone from the page when the panel is left', async () => {
  const key = await env.host.invoke('pr-key', 'create', { name: 'Kim', mailbox: null });
  const a = await h.openAccount(env.browser, env.host, 'pr-key');
  await h.settled(a.page);
  await h.openSettings(a.page);
  await a.page.click('#s-backup');
  await h.until(a.page, () => document.querySelector('#s-note').textContent.startsWith('Saved to '));
  const path = (await a.page.textContent('#s-note')).slice('Saved to '.length);
  assert.match(path, /quorvantis-backup-\d+\.qvbackup$/);
  assert.ok(readFileSync(path).length > 0);

  await a.page.click('#s-reveal');
  await h.visible(a.page, '#s-key');
  assert.equal(await a.page.textContent('#s-key'), key);
  await a.page.click('#s-reveal');
  await a.page.locator('#s-key').waitFor({ state: 'hidden', timeout: h.WAIT_MS });
  assert.equal(a.commands().filter((c) => c === 'recovery').length, 1);
  const inPage = () => a.page.evaluate((k) => document.documentElement.outerHTML.includes(k), key);
  assert.equal(await inPage(), false, 'a hidden key is emptied');

  // Shown again, then the user goes elsewhere: the key does not stay behind.
  await a.page.click('#s-reveal');
  await h.visible(a.page, '#s-key');
  assert.equal(a.commands().filter((c) => c === 'recovery').length, 2);
  await a.page.click('.sidebar [data-panel=add]');
  await h.visible(a.page, '#p-add');
  assert.equal(await inPage(), false, 'leaving the panel empties the key');
  await a.close();
});

test('invite: the link and its QR code match; "New link" replaces both and kills the old one', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-inv', 'Lin');
  await env.host.invoke('pr-inv-peer', 'create', { name: 'Max', mailbox: null });
  await h.openInvite(a.page);
  const link = await a.page.textContent('#invite-link');
  assert.match(link, /^https:\/\/[^/]+\/s#qv2-/);
  assert.equal(h.decodeQr(await a.page.innerHTML('#invite-qr')), link);
  await a.page.click('#invite-copy');
  await h.until(a.page, () => document.querySelector('#invite-note').textContent === 'Copied.');
  assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), link);

  await a.page.click('#invite-new');
  await h.until(
    a.page,
    () => document.querySelector('#invite-note').textContent === 'New link ready. The old one no longer works.',
  );
  const fresh = await a.page.textContent('#invite-link');
  assert.notEqual(fresh, link);
  assert.equal(h.decodeQr(await a.page.innerHTML('#invite-qr')), fresh);

  // The revoked entry is answered by the test server with its tombstone
  // item once and then as gone; either way the old link adds nobody.
  await assert.rejects(
    env.host.invoke('pr-inv-peer', 'add_contact', { code: link, name: null }),
    /malformed input: encoding|that invite has expired or been replaced; ask for a new one/,
  );
  await assert.rejects(
    env.host.invoke('pr-inv-peer', 'add_contact', { code: link, name: null }),
    /that invite has expired or been replaced; ask for a new one/,
  );
  assert.deepEqual(await env.host.invoke('pr-inv-peer', 'contacts'), []);
  await env.host.invoke('pr-inv-peer', 'add_contact', { code: fresh, name: null });
  await a.close();
});

test('"New link" takes the revoked link and its QR code away before the new one arrives', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-newlink', 'Mo');
  await h.openInvite(a.page);
  const old = await a.page.textContent('#invite-link');
  await env.host.hold('pr-newlink', 'me');
  await a.page.click('#invite-new');
  await env.host.waitHeld('pr-newlink', 'me');
  assert.notEqual(await a.page.textContent('#invite-link'), old);
  assert.equal(await a.page.locator('#invite-qr svg').count(), 0);
  // Disabled or not, copying now must not hand out the revoked link. The
  // clipboard is read once every write that the click started has ended (a
  // later evaluation runs after the click's microtasks).
  await a.page.evaluate(() => {
    const clipboard = navigator.clipboard;
    const write = clipboard.writeText.bind(clipboard);
    window.__writes = [];
    clipboard.writeText = (text) => {
      const done = write(text);
      window.__writes.push(done);
      return done;
    };
    document.querySelector('#invite-copy').click();
  });
  const copied = await a.page.evaluate(async () => {
    await Promise.allSettled(window.__writes);
    return navigator.clipboard.readText().catch(() => '');
  });
  assert.notEqual(copied, old);
  await env.host.release('pr-newlink', 'me');
  await h.until(a.page, (o) => {
    const text = document.querySelector('#invite-link').textContent;
    return text.startsWith('https://') && text !== o;
  }, old);
  assert.equal(await a.page.locator('#invite-qr svg').count(), 1);
  await a.close();
});

// Every `me` answer, once window.__holdMe is set, waits in the page until
// the test lets it go: window.__heldMe holds them in the order they came.
function meAnswersHeld() {
  window.__holdMe = false;
  window.__heldMe = [];
  const real = window.__qvInvoke;
  window.__qvInvoke = async (command, args) => {
    const answer = await real(command, args);
    if (command === 'me' && window.__holdMe) await new Promise((go) => window.__heldMe.push(go));
    return answer;
  };
}

// A save while the new link is being made: the profile read after the save
// runs ahead of the new link at the back end, and its answer comes late.
test('a profile answer read before the new link was made never shows its link as the new one', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-mid-link', 'Lu', { wrap: meAnswersHeld });
  await h.openInvite(a.page);
  const old = await a.page.textContent('#invite-link');
  await env.host.hold('pr-mid-link', 'new_invite');
  await a.page.click('#invite-new');
  await env.host.waitHeld('pr-mid-link', 'new_invite');
  await a.page.evaluate(() => {
    window.__holdMe = true;
  });
  await h.openSettings(a.page);
  await a.page.click('#settings-form button[type=submit]');
  await h.until(a.page, () => window.__heldMe.length === 1);
  await env.host.release('pr-mid-link', 'new_invite');
  await h.until(a.page, () => window.__heldMe.length === 2);

  await a.page.evaluate(() => window.__heldMe.shift()());
  await h.until(a.page, () => document.querySelector('#s-note').textContent.startsWith('Saved.'));
  assert.equal(await a.page.textContent('#invite-link'), '');
  assert.notEqual(await a.page.textContent('#invite-note'), 'New link ready. The old one no longer works.');

  await a.page.evaluate(() => window.__heldMe.shift()());
  await h.until(a.page, (o) => {
    const text = document.querySelector('#invite-link').textContent;
    return text.startsWith('https://') && text !== o;
  }, old);
  assert.equal(await a.page.textContent('#invite-note'), 'New link ready. The old one no longer works.');
  assert.deepEqual(a.errors, []);
  await a.close();
});

// After a new link the panel follows the `me` answer that comes next: its
// buttons when the invite could not be published, its failure when it fails.
test('"Make a new link" shows what the next answer says, not its own hopes', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-after-new', 'Pam', {
    wrap: () => {
      const real = window.__qvInvoke;
      window.__qvInvoke = async (command, args) => {
        if (command !== 'me' || window.__meAfterNew === undefined) return real(command, args);
        if (window.__meAfterNew === 'fails') throw 'the account file is busy';
        return { ...(await real(command, args)), invite: null, invite_qr: null };
      };
    },
  });
  await h.openInvite(a.page);
  const note = () => a.page.textContent('#invite-note');
  const cases = [
    {
      what: 'an answer without an invite',
      me: 'no invite',
      async then() {
        assert.equal(await a.page.isDisabled('#invite-new'), true);
        assert.equal(await a.page.isDisabled('#invite-copy'), true);
        assert.match(await a.page.textContent('#invite-link'), /^Couldn't reach the mailbox/);
      },
    },
    {
      what: 'a failed answer',
      me: 'fails',
      async then() {
        assert.notEqual(await note(), 'New link ready. The old one no longer works.');
        assert.match(await note(), /the account file is busy$/);
        assert.equal(await a.page.textContent('#invite-link'), '');
      },
    },
  ];
  for (const c of cases) {
    await a.page.evaluate(() => {
      window.__meAfterNew = undefined;
    });
    await h.openInvite(a.page);
    await h.until(a.page, () => document.querySelector('#invite-new').ariaDisabled !== 'true');
    await a.page.evaluate((m) => {
      window.__meAfterNew = m;
    }, c.me);
    await env.host.hold('pr-after-new', 'new_invite');
    await a.page.click('#invite-new');
    await env.host.waitHeld('pr-after-new', 'new_invite');
    await env.host.release('pr-after-new', 'new_invite');
    await a.quiet();
    await c.then();
    // Left alone, the next `me` that brings the link shows it as ready.
    await a.page.evaluate(() => {
      window.__meAfterNew = undefined;
    });
    await a.page.click('.sidebar [data-panel=invite]');
    await h.until(a.page, () => document.querySelector('#invite-link').textContent.startsWith('https://'));
  }
  await a.close();
});

// QR markup that is not a plain drawing never reaches the document.
const hostileQr = [
  ['a script inside', '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__hit=1</script><rect width="9" height="9"/></svg>'],
  ['an event attribute', '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__hit=1"><rect width="9" height="9"/></svg>'],
  ['an event attribute deep inside', '<svg xmlns="http://www.w3.org/2000/svg"><g><rect width="9" height="9" onclick="window.__hit=1"/></g></svg>'],
  ['a foreign object', '<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject></svg>'],
  ['an HTML root', '<img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.__hit=1"/>'],
  ['markup that does not parse', '<svg><rect></svg><img src=x onerror="window.__hit=1">'],
];

test('hostile QR markup is never inserted', async () => {
  await env.host.invoke('pr-qr', 'create', { name: 'Ned', mailbox: null });
  for (const [what, markup] of hostileQr) {
    const a = await h.openAccount(env.browser, env.host, 'pr-qr', {
      wrap: (qr) => {
        const real = window.__qvInvoke;
        window.__qvInvoke = async (command, args) => {
          const answer = await real(command, args);
          return command === 'me' ? { ...answer, invite_qr: qr } : answer;
        };
      },
      wrapArg: markup,
    });
    await h.settled(a.page);
    await h.openInvite(a.page);
    // An image of the same kind, asked for after the markup was handled,
    // has failed: a handler in the markup that a live parse had armed would
    // have had its turn by then.
    await a.page.evaluate(
      () =>
        new Promise((resolve) => {
          const probe = new Image();
          probe.onload = probe.onerror = resolve;
          probe.src = 'x';
        }),
    );
    assert.equal(await a.page.innerHTML('#invite-qr'), '', what);
    assert.equal(await a.page.evaluate(() => window.__hit), undefined, what);
    await a.close();
  }
});

// Markup our QR drawing is never made of, each refused whole: the drawing
// is an svg root holding rect and path elements with a few plain attributes.
const svg = (inner) => `<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9" viewBox="0 0 9 9">${inner}</svg>`;
const foreignQr = [
  ['an HTML element', svg('<h:meta xmlns:h="http://www.w3.org/1999/xhtml" http-equiv="refresh" content="0;url=about:blank"/>')],
  ['an iframe', svg('<iframe xmlns="http://www.w3.org/1999/xhtml" src="about:blank"/>')],
  ['a link', svg('<a href="https://example.com/"><rect width="9" height="9"/></a>')],
  ['a style element', svg('<style>rect { fill: red }</style><rect width="9" height="9"/>')],
  ['an animation', svg('<rect width="9" height="9"><set attributeName="fill" to="red"/></rect>')],
  ['an animate element', svg('<animate attributeName="width" to="999"/>')],
  ['a use element', svg('<use href="#x"/>')],
  ['an image', svg('<image href="https://example.com/x.png" width="9" height="9"/>')],
  ['a group', svg('<g><rect width="9" height="9"/></g>')],
  ['text', svg('<text x="1" y="8">hello</text>')],
  ['a style attribute', svg('<rect width="9" height="9" style="fill: red"/>')],
  ['a class', svg('<rect class="qr" width="9" height="9"/>')],
  ['a fill that points elsewhere', svg('<path fill="url(https://example.com/p.svg#p)" d="M0 0h9v9H0V0"/>')],
  ['a namespaced attribute', svg('<rect xmlns:xlink="http://www.w3.org/1999/xlink" xlink:href="#x" width="9" height="9"/>')],
  ['a rect as the root', '<rect xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>'],
  ['an svg root outside the SVG namespace', '<svg><rect width="9" height="9"/></svg>'],
];

test('QR markup goes in only as the drawing our QR codes are made of', async () => {
  const a = await h.accountWithPage(env.browser, env.host, 'pr-qr-allow', 'Oli', {
    wrap: () => {
      const real = window.__qvInvoke;
      window.__qvInvoke = async (command, args) => {
        const answer = await real(command, args);
        return command === 'me' && typeof window.__qr === 'string' ? { ...answer, invite_qr: window.__qr } : answer;
      };
    },
  });
  await h.openInvite(a.page);
  const address = a.page.url();
  // Each new link brings a fresh `me` answer, with the QR markup of the case.
  const newLink = async (markup) => {
    const before = await a.page.textContent('#invite-link');
    await a.page.evaluate((m) => {
      window.__qr = m;
    }, markup);
    await a.page.click('#invite-new');
    await h.until(
      a.page,
      (old) => {
        const link = document.querySelector('#invite-link').textContent;
        return link !== '' && link !== old && document.querySelector('#invite-new').ariaDisabled !== 'true';
      },
      before,
    );
  };
  for (const [what, markup] of foreignQr) {
    await newLink(markup);
    assert.equal(await a.page.innerHTML('#invite-qr'), '', what);
  }
  // The real drawing still goes in, and reads as the link.
  await newLink(null);
  assert.equal(h.decodeQr(await a.page.innerHTML('#invite-qr')), await a.page.textContent('#invite-link'));
  assert.equal(a.page.url(), address);
  assert.deepEqual(a.errors, []);
  await a.close();
});

test('markup in the own name and an unreachable 5000-character mailbox show as text in place', async () => {
  const mailbox = 'https://127.0.0.1:1/' + 'x'.repeat(4980);
  const a = await h.openAccount(env.browser, env.host, 'pr-odd', { viewport: { width: 380, height: 480 } });
  await h.visible(a.page, '#welcome');
  await a.page.fill('#create-name', '<b id="own">me</b>');
  await a.page.click('#create-form summary');
  await a.page.fill('#create-mailbox', mailbox);
  await a.page.click('#create-form button[type=submit]');
  await h.visible(a.page, '#recovery');
  await a.page.check('#recovery-ok');
  await a.page.click('#recovery-done');
  await h.settled(a.page);
  assert.equal(await a.page.textContent('#me-name'), '<b id="own">me</b>');
  assert.equal(await a.page.locator('#own').count(), 0);
  await h.visible(a.page, '#offline');

  await a.page.click('.sidebar [data-panel=invite]');
  await h.visible(a.page, '#p-invite');
  assert.equal(
    await a.page.textContent('#invite-link'),
    `Couldn't reach the mailbox (${mailbox}) to publish your invite. Check your connection, or change the mailbox in Settings.`,
  );
  assert.equal(await a.page.isDisabled('#invite-copy'), true);
  assert.equal(await a.page.isDisabled('#invite-new'), true);
  assert.equal(await a.page.isVisible('#invite-qr'), false);
  assert.equal(
    await a.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth),
    0,
  );
  await h.screenshot(a.page, 'invite-unreachable-380x480');
  await a.close();
});
