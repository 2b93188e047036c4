'use strict';

// ---------------------------------------------------------------------------
// State. Everything the page knows lives here; nothing is stored anywhere
// but the mark of an unfinished recovery screen (start-up).

const SYNC_FOCUSED_MS = 15000;
const SYNC_HIDDEN_MS = 120000;
const VERIFY_REFRESH_MS = 30000;
// A reader closer than this to the end of a conversation follows new messages.
const FOLLOW_END_PX = 40;
// Shown for a message whose time the platform's dates cannot hold.
const UNKNOWN_TIME = '--:--';
const SVG_NS = 'http://www.w3.org/2000/svg';
const XMLNS_NS = 'http://www.w3.org/2000/xmlns/';
// Put before the error text when a conversation's messages can't be loaded.
const MESSAGES_FAILED = "Couldn't load the messages: ";

let contacts = [];
let current = null;
let panel = null;
let syncTimer = null;
let lastScreen = 'welcome';
let me = null;
let verifyTimer = null;

// Answers can come back out of order: each drawing of the conversation and of
// the verify panel takes a number, and an answer older than the last one drawn
// is dropped. For the conversation that is the last one drawn into the list
// as it stands: a drawing of another contact in between empties the list, so
// it does not make an answer for the contact shown again count as old.
let chatStarted = 0;
let listDrawn = 0;
let verifyStarted = 0;
let verifyDrawn = 0;
// The contact whose safety answer the verify panel shows, or null.
let verifyShown = null;
// The mark button's own action is under way: a refresh that ends meanwhile
// must not enable it again.
let marking = false;
// Enter submits the composer without going through the Send button, so the
// disabled button alone cannot keep a second send of the same text out.
let sending = false;
// The contact whose messages the list holds: one contact's messages never
// stay under another's name.
let listFor = null;
// The user's moves from panel to panel, counted: a switch that waited for an
// answer is dropped when the user has moved on meanwhile.
let moves = 0;
// Sends that failed after the user had left their conversation, by contact:
// {text, why}. The text waits there, out of the one composer field, so that
// it can't go to the conversation open now; it comes back with its failure
// when the user opens its own conversation again.
const unsent = new Map();
// The line under the composer tells why the open conversation's messages
// could not be loaded, or why its send failed; a drawing ends only the former.
let lineTellsLoad = false;
// The name editor open in the conversation's heading, {id} of its contact, or
// null. Drawings of that contact's header while it is open (a polling run, a
// reload of the list) leave it and what is typed in place.
let renaming = null;

const timeFmt = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const dayFmt = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'short', day: 'numeric' });

// ---------------------------------------------------------------------------
// Helpers

function $(selector, root = document) {
  return root.querySelector(selector);
}

function $$(selector, root = document) {
  return Array.from(root.querySelectorAll(selector));
}

// The shell puts its invoke function into the page; it is looked up at every
// call so that a page without it fails with the platform's own error.
function invoke(cmd, args) {
  return args === undefined ? window.__qvInvoke(cmd) : window.__qvInvoke(cmd, args);
}

// Commands reject with a plain string; the platform throws Error objects.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// For actions whose failure the page reports nowhere.
function quietly(promise) {
  promise.catch(() => {});
}

function setError(form, e) {
  const line = $('.error', form);
  if (line === null) return;
  line.textContent = e === undefined || e === null ? '' : errorText(e);
}

// Every button of the list stays disabled until fn has ended.
async function busyAll(buttons, fn) {
  for (const button of buttons) button.disabled = true;
  try {
    return await fn();
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

function busy(button, fn) {
  return busyAll([button], fn);
}

// A key that an input method is still composing with belongs to it.
function composing(event) {
  return event.isComposing || event.keyCode === 229;
}

function userMoves() {
  moves += 1;
  return moves;
}

function copy(text, note) {
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(text))
    .then(
      () => {
        if (note) note.textContent = 'Copied.';
      },
      () => {
        if (note) note.textContent = "Couldn't copy; select the text and copy it instead.";
      },
    );
}

function badge(el, verified) {
  el.className = verified ? 'badge verified' : 'badge unverified';
  el.textContent = verified ? 'Verified' : 'Unverified';
}

function make(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// The QR codes are the only markup the page takes from the back end, and it
// goes in only when it is made of what the back end's QR drawing uses: an svg
// root holding rect and path elements, with these attributes and values of
// these shapes. Anything else refuses the whole drawing.
const QR_NUMBER = /^\d+$/;
const QR_COLOUR = /^#[0-9a-f]{6}$/i;
const QR_PARTS = new Map([
  [
    'svg',
    new Map([
      ['version', /^1\.1$/],
      ['width', QR_NUMBER],
      ['height', QR_NUMBER],
      ['viewBox', /^\d+ \d+ \d+ \d+$/],
      ['shape-rendering', /^crispEdges$/],
    ]),
  ],
  [
    'rect',
    new Map([
      ['x', QR_NUMBER],
      ['y', QR_NUMBER],
      ['width', QR_NUMBER],
      ['height', QR_NUMBER],
      ['fill', QR_COLOUR],
    ]),
  ],
  [
    'path',
    new Map([
      ['fill', QR_COLOUR],
      ['d', /^[MHV\d hv]*$/],
    ]),
  ],
]);

function qrPart(node, names) {
  if (node.nodeType !== Node.ELEMENT_NODE || node.namespaceURI !== SVG_NS || !names.includes(node.localName)) {
    return false;
  }
  const allowed = QR_PARTS.get(node.localName);
  for (const attr of node.attributes) {
    if (attr.namespaceURI === XMLNS_NS && attr.name === 'xmlns' && attr.value === SVG_NS) continue;
    const shape = attr.namespaceURI === null ? allowed.get(attr.localName) : undefined;
    if (shape === undefined || !shape.test(attr.value)) return false;
  }
  return true;
}

function safeSvg(markup) {
  if (typeof markup !== 'string' || markup === '') return null;
  const doc = new DOMParser().parseFromString(markup, 'image/svg+xml');
  const root = doc.documentElement;
  if (root === null || !qrPart(root, ['svg'])) return null;
  for (const child of root.childNodes) {
    if (!qrPart(child, ['rect', 'path']) || child.hasChildNodes()) return null;
  }
  return document.importNode(root, true);
}

function setQr(box, markup) {
  const svg = safeSvg(markup);
  if (svg === null) box.replaceChildren();
  else box.replaceChildren(svg);
}

function findContact(id) {
  return contacts.find((c) => c.id === id);
}

// ---------------------------------------------------------------------------
// Screens and panels

const appScreen = $('#app');
const compose = $('#compose');
const chatLine = $('#send-error');

function tellInChat(text, load = false) {
  chatLine.textContent = text;
  lineTellsLoad = load && text !== '';
}

function hideRecoveryKey() {
  const key = $('#s-key');
  key.hidden = true;
  key.textContent = '';
}

function show(screen) {
  for (const el of $$('.screen')) el.hidden = el.id !== screen;
  // The key is shown once, right after the account was made, and not kept.
  if (screen !== 'recovery') $('#recovery-key').textContent = '';
  if (screen !== 'restore') lastScreen = screen;
}

function openPanel(name) {
  panel = name;
  // Leaving the conversation, or opening one, ends any name editor: coming
  // back shows the name as the list has it then.
  renaming = null;
  for (const el of $$('.panel')) el.hidden = el.id !== 'p-' + name;
  appScreen.classList.add('in-pane');
  if (name !== 'settings') hideRecoveryKey();
  if (name !== 'chat') {
    current = null;
    renderList();
  }
}

function mainShown() {
  const app = $('#app');
  return app !== null && !app.hidden;
}

for (const button of $$('[data-go]')) {
  button.addEventListener('click', () => {
    const target = button.dataset.go;
    show(target === 'back' ? lastScreen : target);
  });
}

for (const button of $$('[data-panel]')) {
  button.addEventListener('click', async () => {
    const name = button.dataset.panel;
    const move = userMoves();
    if (name === 'invite') {
      $('#invite-note').textContent = '';
      if (me === null || !me.invite) await refreshMe();
      if (move !== moves) return;
    }
    if (name === 'add') setError($('#add-form'));
    openPanel(name);
    if (name === 'add') $('#add-code').focus();
  });
}

$('#back').addEventListener('click', () => {
  userMoves();
  appScreen.classList.remove('in-pane');
  hideRecoveryKey();
});

// ---------------------------------------------------------------------------
// Start-up

function fatal(e) {
  clearTimeout(syncTimer);
  clearInterval(verifyTimer);
  document.body.replaceChildren(document.createTextNode("Quorvantis couldn't start: " + errorText(e)));
}

// The recovery screen belongs to the run in which the account was made until
// the user leaves it: a page loaded again in that run (after its web process
// stopped) comes back to it. The window's session storage lasts exactly as
// long as the run and holds only this mark, never the key.
const RECOVERY_PENDING = 'qv-recovery-pending';

function markRecoveryPending(pending) {
  try {
    if (pending) sessionStorage.setItem(RECOVERY_PENDING, '1');
    else sessionStorage.removeItem(RECOVERY_PENDING);
  } catch {
    // Without session storage the screen is simply not shown again.
  }
}

function recoveryPending() {
  try {
    return sessionStorage.getItem(RECOVERY_PENDING) === '1';
  } catch {
    return false;
  }
}

// Shows the recovery screen again with the key from the key store; false
// when the key cannot be read, and the settings panel is the way to it then.
async function resumeRecovery() {
  try {
    $('#recovery-key').textContent = await invoke('recovery');
  } catch {
    markRecoveryPending(false);
    return false;
  }
  show('recovery');
  return true;
}

async function start() {
  try {
    const status = await invoke('status');
    if (status.state === 'none') {
      markRecoveryPending(false);
      show('welcome');
      return;
    }
    if (status.state === 'locked') {
      markRecoveryPending(false);
      $('#locked-reason').textContent = status.error || '';
      show('locked');
      return;
    }
    if (recoveryPending() && (await resumeRecovery())) return;
    await enterApp();
  } catch (e) {
    fatal(e);
  }
}

async function enterApp() {
  show('app');
  // The first panel waits for the account's answers; one that the user
  // opened meanwhile stays.
  const move = moves;
  await refreshMe();
  await refreshContacts();
  if (move === moves) {
    if (contacts.length > 0) await openChat(contacts[0].id);
    else openPanel('empty');
    if (move === moves) appScreen.classList.remove('in-pane');
  }
  scheduleSync(0);
}

// ---------------------------------------------------------------------------
// Onboarding

$('#create-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  // The account being made decides what comes next: the restore screen is
  // out of reach until it is made or refused.
  quietly(
    busyAll([$('[type="submit"]', form), $('#welcome [data-go="restore"]')], async () => {
      setError(form);
      const mailbox = $('#create-mailbox').value;
      try {
        $('#recovery-key').textContent = await invoke('create', {
          name: $('#create-name').value,
          mailbox: mailbox === '' ? null : mailbox,
        });
        markRecoveryPending(true);
        show('recovery');
      } catch (e) {
        setError(form, e);
      }
    }),
  );
});

$('#recovery-ok').addEventListener('change', (event) => {
  $('#recovery-done').disabled = !event.currentTarget.checked;
});

$('#recovery-copy').addEventListener('click', () => {
  copy($('#recovery-key').textContent, $('#recovery-note'));
});

$('#recovery-backup').addEventListener('click', (event) => {
  saveBackup(event.currentTarget, $('#recovery-note'));
});

$('#recovery-done').addEventListener('click', () => {
  markRecoveryPending(false);
  $('#recovery-key').textContent = '';
  quietly(enterApp());
});

$('#restore-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  quietly(
    busy($('[type="submit"]', form), async () => {
      setError(form);
      const file = $('#restore-file').files[0];
      if (file === undefined) {
        setError(form, 'Choose your backup file.');
        return;
      }
      try {
        const bytes = new Uint8Array(await file.arrayBuffer());
        await invoke('restore', { backup: Array.from(bytes), recovery: $('#restore-key').value });
      } catch (e) {
        setError(form, e);
        return;
      }
      $('#restore-key').value = '';
      // The restore screen is hidden by now: a failure to enter is told the
      // way a failure at start-up is.
      try {
        await enterApp();
      } catch (e) {
        fatal(e);
      }
    }),
  );
});

async function saveBackup(button, note) {
  await busy(button, async () => {
    try {
      note.textContent = 'Saved to ' + (await invoke('export_backup'));
    } catch (e) {
      note.textContent = "Couldn't save the backup: " + errorText(e);
    }
  });
}

// ---------------------------------------------------------------------------
// Own profile, invite and settings

async function refreshMe() {
  let answer;
  try {
    answer = await invoke('me');
  } catch {
    return;
  }
  me = answer;
  $('#me-name').textContent = answer.name;
  $('#me-id').textContent = answer.short_id;
  const known = typeof answer.invite === 'string' && answer.invite !== '';
  $('#offline').hidden = known;
  const link = $('#invite-link');
  link.textContent = known
    ? answer.invite
    : "Couldn't reach the mailbox (" +
      answer.mailbox +
      ') to publish your invite. Check your connection, or change the mailbox in Settings.';
  link.classList.toggle('mono', known);
  $('#invite-copy').disabled = !known;
  $('#invite-new').disabled = !known;
  const qr = $('#invite-qr');
  qr.hidden = !known;
  setQr(qr, answer.invite_qr);
}

function fingerprintGroups(fp) {
  return (fp.match(/.{1,4}/gsu) || []).join(' ');
}

$('#me-button').addEventListener('click', () => {
  if (me === null) return;
  userMoves();
  $('#s-name').value = me.name;
  $('#s-mailbox').value = me.mailbox;
  $('#s-fp').textContent = fingerprintGroups(me.fingerprint);
  hideRecoveryKey();
  $('#s-note').textContent = '';
  openPanel('settings');
});

$('#settings-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  quietly(
    busy($('[type="submit"]', form), async () => {
      setError(form);
      try {
        await invoke('set_profile', { name: $('#s-name').value, mailbox: $('#s-mailbox').value });
      } catch (e) {
        setError(form, e);
        return;
      }
      await refreshMe();
      $('#s-note').textContent = 'Saved. Contacts see your new name in new conversations.';
    }),
  );
});

$('#s-backup').addEventListener('click', (event) => {
  saveBackup(event.currentTarget, $('#s-note'));
});

$('#s-reveal').addEventListener('click', async () => {
  const key = $('#s-key');
  if (!key.hidden) {
    hideRecoveryKey();
    return;
  }
  try {
    const text = await invoke('recovery');
    // Left meanwhile, or hidden behind the list in a narrow window: the key is
    // not put into a panel nobody looks at.
    if (!$('#p-settings').checkVisibility()) return;
    key.textContent = text;
    key.hidden = false;
  } catch (e) {
    $('#s-note').textContent = errorText(e);
  }
});

$('#invite-copy').addEventListener('click', () => {
  if (me !== null && me.invite) copy(me.invite, $('#invite-note'));
});

$('#invite-new').addEventListener('click', (event) => {
  const note = $('#invite-note');
  quietly(
    busy(event.currentTarget, async () => {
      try {
        await invoke('new_invite');
      } catch (e) {
        note.textContent = "Couldn't make a new link: " + errorText(e);
        return;
      }
      // The old link is revoked now: it must not stay on offer until `me` answers.
      $('#invite-link').textContent = '';
      setQr($('#invite-qr'), null);
      $('#invite-copy').disabled = true;
      // Nor may it count as known: should the refresh fail, the next Invite
      // click or polling run asks for the new link instead of keeping a blank panel.
      if (me !== null) me = { ...me, invite: null, invite_qr: null };
      await refreshMe();
      note.textContent = 'New link ready. The old one no longer works.';
    }),
  );
});

// ---------------------------------------------------------------------------
// Contact list and adding contacts

async function refreshContacts() {
  contacts = await invoke('contacts');
  showContacts();
}

// The list and the open conversation's header are drawn from `contacts`, so
// whatever changed it shows in both at once: a badge never tells an older state.
function showContacts() {
  renderList();
  if (panel !== 'chat') return;
  const c = findContact(current);
  if (c !== undefined) drawHeader(c);
}

// What a command's success has changed is known before the list is loaded
// again; it is kept at once, so that the page does not offer what no longer
// applies should that reload fail.
function changeContacts(change) {
  contacts = change(contacts);
  showContacts();
}

function contactRow(c) {
  const row = make('button', 'contact');
  row.type = 'button';
  row.dataset.id = c.id;
  if (c.id === current) row.setAttribute('aria-current', 'true');
  const kept = unsent.get(c.id);
  row.append(
    make('span', 'name', c.name),
    kept === undefined
      ? make('span', 'preview', c.last_text ?? c.short_id)
      : make('span', 'preview unsent', 'Not sent: ' + kept.text),
  );
  if (c.unread > 0) {
    const pill = make('span', 'unread', String(c.unread));
    pill.setAttribute('aria-label', c.unread + ' unread');
    row.append(pill);
  }
  return row;
}

function renderList() {
  const requests = contacts.filter((c) => c.status === 'Request');
  const accepted = contacts.filter((c) => c.status === 'Accepted');
  const items = [];
  if (requests.length > 0) {
    items.push(make('p', 'section-label', 'Message requests'), ...requests.map(contactRow));
    if (accepted.length > 0) items.push(make('p', 'section-label', 'Conversations'));
  }
  items.push(...accepted.map(contactRow));
  $('#contact-list').replaceChildren(...items);
}

$('#contact-list').addEventListener('click', (event) => {
  const row = event.target.closest('button.contact');
  if (row === null) return;
  userMoves();
  quietly(openChat(row.dataset.id));
});

$('#add-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  quietly(
    busy($('[type="submit"]', form), async () => {
      setError(form);
      const name = $('#add-name').value;
      const move = moves;
      try {
        const id = await invoke('add_contact', {
          code: $('#add-code').value,
          name: name === '' ? null : name,
        });
        form.reset();
        await refreshContacts();
        if (move === moves) quietly(openChat(id));
      } catch (e) {
        setError(form, e);
      }
    }),
  );
});

// ---------------------------------------------------------------------------
// Conversation

async function openChat(id) {
  current = id;
  openPanel('chat');
  tellInChat('');
  const kept = unsent.get(id);
  if (kept !== undefined) {
    // Whatever was typed meanwhile stays, after the text that was not sent.
    unsent.delete(id);
    compose.value = compose.value === '' ? kept.text : kept.text + '\n' + compose.value;
    grow();
    tellInChat(kept.why);
    // Its row stops telling of the failure at once, not when the messages are in.
    renderList();
  }
  if (!(await renderChat(true, true))) return;
  const c = findContact(id);
  if (c !== undefined && c.unread > 0) {
    await invoke('mark_read', { id });
    await refreshContacts();
  } else {
    renderList();
  }
  if (c !== undefined && c.status === 'Accepted' && panel === 'chat' && current === id) compose.focus();
}

function messageItem(m) {
  const item = make('li', m.from_me ? 'mine' : '');
  const when = new Date(m.ts);
  const time = make('time');
  if (Number.isNaN(when.getTime())) {
    time.textContent = UNKNOWN_TIME;
  } else {
    time.dateTime = when.toISOString();
    time.textContent = timeFmt.format(when);
  }
  item.append(make('div', 'bubble', m.text), time);
  return item;
}

function dayText(ts) {
  const when = new Date(ts);
  return Number.isNaN(when.getTime()) ? null : dayFmt.format(when);
}

function drawHeader(c) {
  if (renaming?.id !== c.id) {
    renaming = null;
    $('#chat-name').textContent = c.name;
  }
  $('#chat-id').textContent = c.short_id;
  badge($('#chat-badge'), c.verified);
  const request = c.status === 'Request';
  $('#chat-request').hidden = !request;
  $('#composer').hidden = request;
  $('#req-name').textContent = c.name;
}

// Draws the open conversation. Resolves true when this drawing (or a newer
// one of the same conversation) is on screen, false when the user has left it.
// With `tell`, a failed load is told on the line under the composer.
async function renderChat(scroll, tell = false) {
  // A drawing that ends after the user opened another panel leaves that panel alone.
  if (panel !== 'chat') return false;
  const id = current;
  const c = findContact(id);
  if (c === undefined) {
    openPanel('empty');
    return false;
  }
  drawHeader(c);
  const list = $('#messages');
  if (listFor !== id) {
    list.replaceChildren();
    listFor = id;
    listDrawn = 0;
  }

  const ticket = ++chatStarted;
  let answer;
  try {
    answer = await invoke('messages', { id });
  } catch (e) {
    // Told only while nothing newer of this conversation is on screen: the
    // line must not deny a list that a later load has drawn.
    if (tell && panel === 'chat' && current === id && ticket > listDrawn) {
      tellInChat(MESSAGES_FAILED + errorText(e), true);
    }
    throw e;
  }
  if (panel !== 'chat' || current !== id) return false;
  if (ticket < listDrawn) {
    if (scroll) list.scrollTop = list.scrollHeight;
    return true;
  }
  listDrawn = ticket;
  if (lineTellsLoad) tellInChat('');

  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < FOLLOW_END_PX;
  const items = document.createDocumentFragment();
  if (answer.length === 0) {
    items.append(make('li', 'day', c.status === 'Accepted' ? 'Say hello. Messages are end-to-end encrypted.' : ''));
  }
  let lastDay = '';
  for (const m of answer) {
    // A time the platform cannot hold gets no day line of its own.
    const day = dayText(m.ts);
    if (day !== null && day !== lastDay) {
      items.append(make('li', 'day', day));
      lastDay = day;
    }
    items.append(messageItem(m));
  }
  list.replaceChildren(items);
  if (scroll || atEnd) list.scrollTop = list.scrollHeight;
  return true;
}

// Accept and Block answer one request: while either runs, neither can start,
// so the first one chosen decides.
const requestButtons = [$('#req-accept'), $('#req-block')];

requestButtons[0].addEventListener('click', () => {
  quietly(
    busyAll(requestButtons, async () => {
      const id = current;
      await invoke('accept', { id });
      // Accepted, the request box must not offer Block any more.
      changeContacts((list) => list.map((c) => (c.id === id ? { ...c, status: 'Accepted' } : c)));
      await refreshContacts().catch(() => {});
      // Another conversation opened meanwhile keeps its place and its focus.
      if (panel !== 'chat' || current !== id) return;
      if (await renderChat(true)) compose.focus();
    }),
  );
});

requestButtons[1].addEventListener('click', () => {
  quietly(
    busyAll(requestButtons, async () => {
      const id = current;
      await invoke('block', { id });
      // Blocked, the request must not stay on offer: Accept would undo the block.
      changeContacts((list) => list.filter((c) => c.id !== id));
      // Only the blocked contact's own panels give way; whatever the user
      // opened meanwhile stays, and a narrow window stays on the column the
      // user chose.
      if (current === id) {
        const inPane = appScreen.classList.contains('in-pane');
        openPanel('empty');
        appScreen.classList.toggle('in-pane', inPane);
      }
      await refreshContacts();
    }),
  );
});

$('#chat-rename').addEventListener('click', () => {
  const c = findContact(current);
  if (c === undefined) return;
  // The name goes to the contact whose editor this is, whatever is open
  // when it is sent.
  const id = c.id;
  const before = c.name;
  const field = make('input');
  field.type = 'text';
  field.maxLength = 64;
  field.value = before;
  field.setAttribute('aria-label', 'Contact name');
  $('#chat-name').replaceChildren(field);
  const mine = { id };
  renaming = mine;
  field.focus();
  field.select();

  let blurFinishes = true;
  // While a rename is under way, and once the editor is done, keys finish nothing.
  let editing = true;
  const finish = async (save) => {
    if (!editing) return;
    blurFinishes = false;
    const typed = field.value;
    const trimmed = typed.trim();
    if (save && trimmed !== '' && trimmed !== before) {
      editing = false;
      try {
        await invoke('rename', { id, name: typed });
        await refreshContacts();
      } catch {
        editing = true;
        return;
      }
    }
    editing = false;
    // A newer editor, or whatever was opened meanwhile, keeps its heading.
    if (renaming === mine) renaming = null;
    quietly(renderChat(false));
  };
  field.addEventListener('keydown', (event) => {
    if (composing(event)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      quietly(finish(true));
    } else if (event.key === 'Escape') {
      event.preventDefault();
      quietly(finish(false));
    }
  });
  field.addEventListener('blur', () => {
    if (blurFinishes) quietly(finish(true));
  });
});

function grow() {
  compose.style.height = 'auto';
  compose.style.height = compose.scrollHeight + 2 + 'px';
}

compose.addEventListener('input', grow);

compose.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.shiftKey || composing(event)) return;
  event.preventDefault();
  $('#composer').requestSubmit();
});

// Takes the sent text out of the field and keeps whatever was typed around it meanwhile.
function removeSent(text) {
  const value = compose.value;
  const at = value.indexOf(text);
  if (at >= 0) compose.value = value.slice(0, at) + value.slice(at + text.length);
}

$('#composer').addEventListener('submit', (event) => {
  event.preventDefault();
  if (sending) return;
  const text = compose.value;
  if (text.trim() === '') return;
  const id = current;
  const here = () => panel === 'chat' && current === id;
  sending = true;
  const run = busy($('[type="submit"]', event.currentTarget), async () => {
    tellInChat('');
    try {
      await invoke('send', { id, text });
    } catch (e) {
      const why = 'Not sent: ' + errorText(e);
      if (here()) {
        tellInChat(why);
        return;
      }
      // The user is elsewhere: an Enter there must not send this text to
      // whoever is open now, so it goes back to its own conversation.
      removeSent(text);
      grow();
      unsent.set(id, { text, why });
      renderList();
      return;
    }
    removeSent(text);
    grow();
    $('#offline').hidden = true;
    await refreshContacts();
    if (here()) await renderChat(true);
  });
  quietly(
    run.finally(() => {
      sending = false;
    }),
  );
});

// ---------------------------------------------------------------------------
// Polling

function scheduleSync(ms) {
  if (syncTimer !== null) clearTimeout(syncTimer);
  syncTimer = setTimeout(syncNow, ms);
}

async function syncNow() {
  // After the fatal start message there is nothing left to keep up to date.
  if (!mainShown()) return;
  const offline = $('#offline');
  try {
    const events = await invoke('sync');
    offline.hidden = true;
    if (events.length > 0) {
      await refreshContacts();
      // Marked read only when this run's drawing (or a newer one) shows the
      // conversation: one opened meanwhile is marked by its own opening,
      // once its messages are drawn.
      const id = current;
      if (panel === 'chat' && id !== null && (await renderChat(false)) && document.hasFocus()) {
        const c = findContact(id);
        if (c !== undefined && c.unread > 0) {
          await invoke('mark_read', { id });
          await refreshContacts();
        }
      }
    }
    if (me === null || !me.invite) await refreshMe();
  } catch {
    offline.hidden = false;
  }
  scheduleSync(document.hidden ? SYNC_HIDDEN_MS : SYNC_FOCUSED_MS);
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && mainShown()) scheduleSync(0);
});

window.addEventListener('focus', () => {
  if (mainShown()) scheduleSync(0);
});

// ---------------------------------------------------------------------------
// Verification

function clearVerify() {
  verifyShown = null;
  $('#v-number').replaceChildren();
  const state = $('#v-state');
  state.className = 'badge';
  state.textContent = '';
  setQr($('#v-qr'), null);
  delete $('#v-copy').dataset.code;
  const mark = $('#v-mark');
  delete mark.dataset.verified;
  mark.textContent = 'Mark as verified';
  mark.className = 'primary';
  mark.disabled = true;
}

// The mark button acts on what the panel shows, so it waits for this contact's answer.
function updateMark() {
  $('#v-mark').disabled = marking || verifyShown === null || verifyShown !== current;
}

async function openVerify() {
  const id = current;
  const c = findContact(id);
  const name = c === undefined ? '' : c.name;
  $('#v-name').textContent = name;
  $('#v-name-2').textContent = name;
  setError($('#v-form'));
  clearVerify();
  openPanel('verify');
  current = id;
  await renderVerify();
  clearInterval(verifyTimer);
  const timer = setInterval(() => {
    if (panel === 'verify') quietly(renderVerify());
    else clearInterval(timer);
  }, VERIFY_REFRESH_MS);
  verifyTimer = timer;
}

async function renderVerify() {
  const form = $('#v-form');
  const id = current;
  const ticket = ++verifyStarted;
  const stale = () => panel !== 'verify' || current !== id || ticket < verifyDrawn;
  try {
    const answer = await invoke('safety', { id });
    if (stale()) return;
    verifyDrawn = ticket;
    $('#v-number').replaceChildren(...answer.number.split(' ').map((group) => make('span', '', group)));
    badge($('#v-state'), answer.verified);
    const mark = $('#v-mark');
    mark.textContent = answer.verified ? 'Mark as unverified' : 'Mark as verified';
    mark.className = answer.verified ? 'secondary' : 'primary';
    mark.dataset.verified = answer.verified ? 'true' : 'false';
    setQr($('#v-qr'), answer.my_qr);
    $('#v-copy').dataset.code = answer.my_code;
    verifyShown = id;
    updateMark();
  } catch (e) {
    if (!stale()) setError(form, e);
  }
}

$('#chat-verify').addEventListener('click', () => {
  userMoves();
  quietly(openVerify());
});

$('#v-mark').addEventListener('click', (event) => {
  const mark = event.currentTarget;
  const id = current;
  const verified = mark.dataset.verified !== 'true';
  marking = true;
  const run = busy(mark, async () => {
    await invoke('set_verified', { id, verified });
    // The conversation's header may be shown again by now: its badge tells
    // the new state at once, also should the reload fail.
    changeContacts((list) => list.map((c) => (c.id === id ? { ...c, verified } : c)));
    await refreshContacts();
    await renderVerify();
  });
  quietly(
    run.finally(() => {
      marking = false;
      updateMark();
    }),
  );
});

$('#v-back').addEventListener('click', () => {
  userMoves();
  quietly(openChat(current));
});

$('#v-copy').addEventListener('click', (event) => {
  const code = event.currentTarget.dataset.code;
  if (code !== undefined) copy(code);
});

$('#v-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const field = $('#v-code');
  quietly(
    busy($('[type="submit"]', form), async () => {
      setError(form);
      const id = current;
      // The answer changes what the page knows in any case, but it is drawn
      // only into this contact's panel, and only while that is still open.
      const stillOpen = () => panel === 'verify' && current === id;
      try {
        const owner = await invoke('scan_verify', { code: field.value });
        if (owner !== id) {
          if (stillOpen()) setError(form, 'That code belongs to a different contact.');
          return;
        }
        if (stillOpen()) field.value = '';
        await refreshContacts();
        if (stillOpen()) await renderVerify();
        else if (panel === 'chat' && current === id) await renderChat(false);
      } catch (e) {
        if (stillOpen()) setError(form, e);
      }
    }),
  );
});

start();
