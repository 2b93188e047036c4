'use strict';

// ---------------------------------------------------------------------------
// State. Everything the page knows lives here, in two parts: the view (what
// the user has chosen to look at) and the data (what the back end has said,
// and what the user has typed for each conversation). The handlers of the
// user's actions change the view and move the focus, at the moment of the
// action; answers change the data and then draw. Each region of the main
// screen has one drawing function, which can run any number of times.
// Nothing is stored anywhere but the mark of an unfinished recovery screen
// (start-up).

const SYNC_FOCUSED_MS = 15000;
const SYNC_HIDDEN_MS = 120000;
const VERIFY_REFRESH_MS = 30000;
// A reader closer than this to the end of a conversation follows new messages.
const FOLLOW_END_PX = 40;
// Shown for a message whose time the platform's dates cannot hold.
const UNKNOWN_TIME = '--:--';
const SVG_NS = 'http://www.w3.org/2000/svg';
const XMLNS_NS = 'http://www.w3.org/2000/xmlns/';
// Put before the error text when a conversation's messages can't be loaded,
// and when the verify panel's safety number can't.
const MESSAGES_FAILED = "Couldn't load the messages: ";
const SAFETY_FAILED = "Couldn't load the safety number: ";
const NEW_LINK_READY = 'New link ready. The old one no longer works.';
const NEW_LINK_UNSHOWN = "The old link no longer works. Couldn't load the new one yet: ";
// The style sheet's narrow window: one column, the list or the pane.
const narrowWindow = matchMedia('(max-width: 720px)');

// The view.
let lastScreen = 'welcome';
let screen = null;
let panel = null;
// The contact whose conversation or verify panel is open, or null.
let current = null;
// In a narrow window, whether the pane (and not the list) is shown.
let inPane = false;
// The name editor in the conversation's heading, {id, field}, or null.
let renaming = null;
// What an answer may still do for the action that asked for it, {kind, id}:
// give the composer the focus, open the panel or conversation it waited
// for. Any other action of the user, or any move of the focus, clears it.
let pending = null;
// The requests whose Accept or Block is under way, by contact id.
const deciding = new Set();

// The data.
let me = null;
let contacts = [];
// Per contact id, its conversation (chatOf) and its verify panel (safetyOf).
const chats = new Map();
const safeties = new Map();
// The mailbox could not be reached (or the invite not published).
let offline = false;
// A polling run's reload after new events failed: the next run reloads
// even when it brings nothing new.
let reloadDue = false;
// Told to assistive technology through the list's status line.
let listNews = '';
// `unsaved`: the name and mailbox of a save under way or refused; the form
// shows them when it is opened again, until a save goes through.
const settings = { note: '', error: '', key: null, unsaved: null };
// `awaiting`: a new link was made and the `me` answer that shows it has not
// come yet; `since`: the ticket from which a `me` read shows the new link.
const invite = { note: '', renewing: false, awaiting: false, since: 0 };

let syncTimer = null;
let verifyTimer = null;

const timeFmt = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const dayFmt = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'short', day: 'numeric' });

// One conversation. `draft` is what the user has typed for it; the page
// changes it itself only at the end of a send, and counts those changes in
// `draftSet` so that the field follows them. `sentWhileComposing` holds the
// text of a send that ended while an input method composed in the field: it
// leaves the draft when the composition ends. `sentUntouched` says that the
// user has edited nothing of the text being sent since the send began: only
// then does a success take it out of the draft. `sending` holds the text of a
// send under way; `sendError` and `failedText` a send that failed, with
// `unseen` while the user has not been shown the failure. `messages` is the
// last answer taken since the conversation was opened; `toEnd` asks the
// next drawing of them to show their end.
function chatOf(id) {
  let chat = chats.get(id);
  if (chat === undefined) {
    chat = {
      draft: '',
      draftSet: 0,
      sentWhileComposing: null,
      sentUntouched: false,
      sending: null,
      sendError: '',
      failedText: '',
      unseen: false,
      messages: null,
      loadError: '',
      toEnd: false,
    };
    chats.set(id, chat);
  }
  return chat;
}

// One contact's verify panel: the last safety answer since it was opened,
// why the last one failed, the mark and the code check under way, the code
// form's error line, and the code to take out of the field once it has been
// accepted.
function safetyOf(id) {
  let safety = safeties.get(id);
  if (safety === undefined) {
    safety = { answer: null, error: '', marking: false, checking: false, codeError: '', accepted: null };
    safeties.set(id, safety);
  }
  return safety;
}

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

// A command that fails rejects with its error text, a plain string; any
// other failure is a fault of the page itself.
function isRejection(e) {
  return typeof e === 'string';
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// For actions whose failed commands the page reports nowhere. A fault of the
// page's own code still reaches the console.
function quietly(promise) {
  promise.catch((e) => {
    if (!isRejection(e)) reportError(e);
  });
}

// The line under a form: the form's own action writes it, when it ends.
function setError(form, e) {
  const line = $('.error', form);
  if (line === null) return;
  line.textContent = e === undefined || e === null ? '' : errorText(e);
}

// A button that cannot act now is marked so for assistive technology and
// drawn as disabled, but it is not disabled: a disabled button would drop
// the keyboard focus to the page's body. It stays focusable, and its action
// refuses while it is marked.
function setUsable(button, on) {
  if (on) button.removeAttribute('aria-disabled');
  else if (button.getAttribute('aria-disabled') !== 'true') button.setAttribute('aria-disabled', 'true');
}

function usable(button) {
  return button.getAttribute('aria-disabled') !== 'true';
}

// Every button of the list refuses until fn has ended.
async function busyAll(buttons, fn) {
  for (const button of buttons) setUsable(button, false);
  try {
    return await fn();
  } finally {
    for (const button of buttons) setUsable(button, true);
  }
}

function busy(button, fn) {
  return busyAll([button], fn);
}

// A key that an input method is still composing with belongs to it.
function composing(event) {
  return event.isComposing || event.keyCode === 229;
}

// `tell`, when given, learns how the copy went, as the text to show.
function copy(text, tell) {
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(text))
    .then(
      () => tell?.('Copied.'),
      () => tell?.("Couldn't copy; select the text and copy it instead."),
    );
}

function badge(el, verified) {
  const classes = verified ? 'badge verified' : 'badge unverified';
  if (el.className !== classes) el.className = classes;
  setText(el, verified ? 'Verified' : 'Unverified');
}

function make(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Sets an element's text only when it differs: a text node replaced for
// nothing would be announced again, and selections in it lost.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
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

// Draws the markup into the box unless the box already shows that markup.
function setQr(box, markup) {
  const wanted = markup ?? null;
  if (box.qrMarkup === wanted) return;
  box.qrMarkup = wanted;
  const svg = safeSvg(wanted);
  if (svg === null) box.replaceChildren();
  else box.replaceChildren(svg);
}

function findContact(id) {
  return contacts.find((c) => c.id === id);
}

// ---------------------------------------------------------------------------
// Reads and writes
//
// A read asks the back end for what one key names: "contacts", "me",
// "messages <id>" or "safety <id>". The newest request of a key wins: an
// answer is taken only while no answer of a newer request of that key has
// been taken, and a failure is told under the same rule. Reads and writes
// draw their tickets from one count. A write whose answer changes what a
// key reads drops the answers of the reads of that key asked before the
// write was sent, which may not know of the change; a read asked after it
// was sent (the user opened the panel again meanwhile) keeps its answer.
// A write's answer changes a field of an answer that has come, and never
// stands in for one that has not: the drawings take an answer they are
// given as whole.

let requests = 0;
const taken = new Map();

// Resolves to {ok: true, value, ticket}, {ok: false, error, ticket}, or null
// when the answer came too late to count.
async function read(key, command, args) {
  const ticket = ++requests;
  let result;
  try {
    result = { ok: true, value: await invoke(command, args), ticket };
  } catch (e) {
    if (!isRejection(e)) throw e;
    result = { ok: false, error: e, ticket };
  }
  if ((taken.get(key) ?? 0) > ticket) return null;
  if (result.ok) taken.set(key, ticket);
  return result;
}

// Runs a write; resolves to its answer and the ticket it was sent under,
// {value, sent}, or rejects as the command does.
async function write(command, args) {
  const sent = ++requests;
  return { value: await invoke(command, args), sent };
}

// The write sent under ticket `sent` has answered and changed what key reads.
function outdate(key, sent) {
  if ((taken.get(key) ?? 0) < sent) taken.set(key, sent);
}

// A write's answer applied to the contact that its id names.
function changeContact(id, change, sent) {
  contacts = contacts.map((c) => (c.id === id ? { ...c, ...change } : c));
  outdate('contacts', sent);
}

function dropContact(id, sent) {
  contacts = contacts.filter((c) => c.id !== id);
  outdate('contacts', sent);
  contactsChanged();
}

// A contact that has left the list (blocked) takes its panels with it; the
// narrow window stays on the column the user chose.
function contactsChanged() {
  if ((panel === 'chat' || panel === 'verify') && findContact(current) === undefined) {
    panel = 'empty';
    current = null;
  }
  if (renaming !== null && findContact(renaming.id) === undefined) renaming = null;
}

// Whether the user is looking at this panel (of this contact): it is open,
// and a narrow window shows the pane rather than the list.
function sees(name, id = current) {
  return screen === 'app' && panel === name && current === id && (inPane || !narrowWindow.matches);
}

// ---------------------------------------------------------------------------
// Drawing. Each function draws one region from the state and can run any
// number of times: it changes only what differs, never removes an editor the
// user is in, never moves the focus, and sets a field only when the field
// shows another contact now or the page itself has changed what it holds.

const appScreen = $('#app');
const compose = $('#compose');
const chatLine = $('#send-error');
const messageList = $('#messages');

// A region that fails to draw, a fault of the page, leaves the other
// regions, and whatever asked for the drawing, to go on; the fault goes to
// the console once for as long as the region keeps failing the same way.
const regions = [renderPanels, renderSidebar, renderList, renderChat, renderVerify, renderSettings, renderInvite];
const regionFaults = new Map();

function draw() {
  if (screen !== 'app') return;
  for (const region of regions) {
    try {
      region();
      regionFaults.delete(region);
    } catch (e) {
      const text = errorText(e);
      if (regionFaults.get(region) === text) continue;
      regionFaults.set(region, text);
      reportError(e);
    }
  }
}

function renderPanels() {
  for (const el of $$('.panel')) el.hidden = el.id !== 'p-' + panel;
  appScreen.classList.toggle('in-pane', inPane);
}

function inviteKnown() {
  return me !== null && typeof me.invite === 'string' && me.invite !== '';
}

function renderSidebar() {
  setText($('#me-name'), me?.name ?? '');
  setText($('#me-id'), me?.short_id ?? '');
  $('#offline').hidden = !offline;
}

// The rows are kept from one drawing to the next and changed in place, so
// that a row with the keyboard focus keeps it while the list changes around it.
const rows = new Map();
const requestsLabel = make('p', 'section-label', 'Message requests');
const conversationsLabel = make('p', 'section-label', 'Conversations');

function contactRow(c) {
  let row = rows.get(c.id);
  if (row === undefined) {
    row = make('button', 'contact');
    row.type = 'button';
    row.dataset.id = c.id;
    row.append(make('span', 'name'), make('span', 'preview'));
    rows.set(c.id, row);
  }
  if (c.id === current && panel === 'chat') row.setAttribute('aria-current', 'true');
  else row.removeAttribute('aria-current');
  setText($('.name', row), c.name);
  const chat = chats.get(c.id);
  const unsent = chat !== undefined && chat.unseen;
  const preview = $('.preview', row);
  preview.classList.toggle('unsent', unsent);
  setText(preview, unsent ? 'Not sent: ' + chat.failedText : c.last_text ?? c.short_id);
  let pill = $('.unread', row);
  if (c.unread > 0) {
    if (pill === null) {
      pill = make('span', 'unread');
      row.append(pill);
    }
    setText(pill, String(c.unread));
    pill.setAttribute('aria-label', c.unread + ' unread');
  } else if (pill !== null) {
    pill.remove();
  }
  return row;
}

// Puts exactly `wanted` into `parent`, in order, moving nothing that holds
// the focus: what stands before it goes in before it, the rest after it.
function placeChildren(parent, wanted) {
  const keep = new Set(wanted);
  for (const child of Array.from(parent.children)) if (!keep.has(child)) child.remove();
  const focused = wanted.find((el) => el.contains(document.activeElement));
  const at = focused === undefined ? wanted.length : wanted.indexOf(focused);
  let next = focused ?? null;
  for (let i = at - 1; i >= 0; i--) {
    const el = wanted[i];
    if (el.nextElementSibling !== next || el.parentNode !== parent) parent.insertBefore(el, next);
    next = el;
  }
  let before = focused;
  for (let i = at + 1; i < wanted.length; i++) {
    const el = wanted[i];
    if (before.nextElementSibling !== el) before.after(el);
    before = el;
  }
}

function renderList() {
  const requests = contacts.filter((c) => c.status === 'Request');
  const accepted = contacts.filter((c) => c.status === 'Accepted');
  const items = [];
  if (requests.length > 0) {
    items.push(requestsLabel, ...requests.map(contactRow));
    if (accepted.length > 0) items.push(conversationsLabel);
  }
  items.push(...accepted.map(contactRow));
  for (const id of rows.keys()) if (findContact(id) === undefined) rows.delete(id);
  placeChildren($('#contact-list'), items);
  setText($('#list-news'), listNews);
}

function renderChat() {
  if (panel !== 'chat') return;
  const c = findContact(current);
  if (c === undefined) return;
  const chat = chatOf(c.id);
  renderHeader(c);
  renderMessages(c, chat);
  renderComposer(c, chat);
  // Set again even when the text repeats: a second "ok" is news too.
  const news = $('#chat-news');
  const told = chatNews.id === c.id ? chatNews.count : -1;
  if (news.told !== told) {
    news.told = told;
    news.textContent = told === -1 ? '' : chatNews.text;
  }
}

function renderHeader(c) {
  const heading = $('#chat-name');
  const editing = renaming !== null && renaming.id === c.id && heading.contains(renaming.field);
  if (!editing) setText(heading, c.name);
  setText($('#chat-id'), c.short_id);
  badge($('#chat-badge'), c.verified);
  const request = c.status === 'Request';
  $('#chat-request').hidden = !request;
  $('#composer').hidden = request;
  setText($('#req-name'), c.name);
  for (const button of $$('#chat-request button')) setUsable(button, !deciding.has(c.id));
}

// What the message list shows: whose messages, which answer, for which status.
let listShows = { id: null, messages: null, status: null };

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

function gapToEnd() {
  return messageList.scrollHeight - messageList.scrollTop - messageList.clientHeight;
}

function renderMessages(c, chat) {
  const shows = { id: c.id, messages: chat.messages, status: c.status };
  const same = listShows.id === shows.id && listShows.messages === shows.messages && listShows.status === shows.status;
  if (same && !(chat.toEnd && chat.messages !== null)) return;
  const atEnd = gapToEnd() < FOLLOW_END_PX;
  const followed = listShows.id === c.id;
  if (!same) {
    const items = document.createDocumentFragment();
    if (chat.messages !== null && chat.messages.length === 0) {
      items.append(make('li', 'day', c.status === 'Accepted' ? 'Say hello. Messages are end-to-end encrypted.' : ''));
    }
    let lastDay = '';
    for (const m of chat.messages ?? []) {
      // A time the platform cannot hold gets no day line of its own.
      const day = dayText(m.ts);
      if (day !== null && day !== lastDay) {
        items.append(make('li', 'day', day));
        lastDay = day;
      }
      items.append(messageItem(m));
    }
    messageList.replaceChildren(items);
    listShows = shows;
  }
  if (chat.messages !== null && (chat.toEnd || (followed && atEnd))) {
    messageList.scrollTop = messageList.scrollHeight;
    chat.toEnd = false;
    listAtEnd = true;
  }
}

// Whether the reader is at the end of the list, as last scrolled: a list
// that changes size (a narrower window, the pane shown again) keeps it there.
let listAtEnd = true;
messageList.addEventListener('scroll', () => {
  listAtEnd = gapToEnd() < FOLLOW_END_PX;
});
new ResizeObserver(() => {
  if (listAtEnd && messageList.clientHeight > 0) messageList.scrollTop = messageList.scrollHeight;
}).observe(messageList);

// The contact whose draft the field shows, and which of the page's own
// changes of that draft it shows.
let fieldShows = { id: null, set: -1 };

function renderComposer(c, chat) {
  if (fieldShows.id !== c.id || fieldShows.set !== chat.draftSet) {
    if (fieldShows.id === c.id) cutLead(chat.draft);
    if (compose.value !== chat.draft) compose.value = chat.draft;
    fieldShows = { id: c.id, set: chat.draftSet };
    grow();
  }
  setUsable($('#composer [type="submit"]'), chat.sending === null);
  setText(chatLine, [chat.sendError, chat.loadError].filter((line) => line !== '').join('\n'));
}

// The page's one change of what the field shows while the user may be
// typing in it: the start of it goes, the draft that remains is its end.
// It is done as an edit of the field, so that the caret, the selection and
// the undo history stay with the user's text. The editing command is the
// one way into a field's undo history that both engines offer (a value set
// or a range replaced by script empties it); a field without the focus has
// no edit to take part in, and loses the start with its selection kept.
function cutLead(draft) {
  const value = compose.value;
  const cut = value.length - draft.length;
  if (cut <= 0 || !value.endsWith(draft)) return;
  if (document.activeElement === compose && typeof document.execCommand === 'function') {
    const { selectionStart: start, selectionEnd: end, selectionDirection: direction } = compose;
    compose.setSelectionRange(0, cut);
    if (document.execCommand('delete')) {
      compose.setSelectionRange(Math.max(0, start - cut), Math.max(0, end - cut), direction);
      return;
    }
    compose.setSelectionRange(start, end, direction);
  }
  compose.setRangeText('', 0, cut, 'preserve');
}

// A field that is not displayed has no height to measure; it grows when it
// is displayed again (below).
function grow() {
  if (compose.clientWidth === 0) return;
  compose.style.height = 'auto';
  compose.style.height = compose.scrollHeight + 2 + 'px';
}

// A field grown to its text at one width keeps fitting it at another, and
// one drawn while hidden (a request's conversation) fits once it shows.
let composeWidth = 0;
new ResizeObserver(() => {
  const width = compose.clientWidth;
  if (width === composeWidth) return;
  composeWidth = width;
  grow();
  // The list above gives the field its room; a reader at its end stays there.
  if (listAtEnd && messageList.clientHeight > 0) messageList.scrollTop = messageList.scrollHeight;
}).observe(compose);

// The contact whose panel the code form was last drawn for.
let codeShows = null;

function renderVerify() {
  if (panel !== 'verify') return;
  const c = findContact(current);
  const name = c === undefined ? '' : c.name;
  setText($('#v-name'), name);
  setText($('#v-name-2'), name);
  const safety = safetyOf(current);
  const answer = safety.answer;
  const number = $('#v-number');
  if (number.drawn !== answer) {
    number.drawn = answer;
    number.replaceChildren(...(answer === null ? [] : answer.number.split(' ').map((group) => make('span', '', group))));
  }
  const state = $('#v-state');
  const mark = $('#v-mark');
  const copyButton = $('#v-copy');
  if (answer === null) {
    state.className = 'badge';
    setText(state, '');
    delete mark.dataset.verified;
    delete copyButton.dataset.code;
  } else {
    badge(state, answer.verified);
    mark.dataset.verified = answer.verified ? 'true' : 'false';
    copyButton.dataset.code = answer.my_code;
  }
  const verified = answer !== null && answer.verified;
  setText(mark, verified ? 'Mark as unverified' : 'Mark as verified');
  mark.className = verified ? 'secondary' : 'primary';
  // The mark acts on what the panel shows: it waits for this contact's answer.
  setUsable(mark, answer !== null && !safety.marking);
  setQr($('#v-qr'), answer?.my_qr ?? null);
  setText($('#v-load-error'), safety.error);
  setText($('.error', $('#v-form')), safety.codeError);
  setUsable($('#v-form [type="submit"]'), !safety.checking);
  const field = $('#v-code');
  // The code form belongs to one contact: another contact's panel shows it
  // empty and closed.
  if (codeShows !== current) {
    codeShows = current;
    field.value = '';
    $('#p-verify details').open = false;
  }
  if (safety.accepted !== null) {
    if (field.value === safety.accepted) field.value = '';
    safety.accepted = null;
  }
}

function fingerprintGroups(fp) {
  return (fp.match(/.{1,4}/gsu) || []).join(' ');
}

// The settings note sits under the backup buttons, below the fold of a
// short window: a new note is scrolled into view where the user looks.
function renderSettings() {
  setText($('#s-fp'), me === null ? '' : fingerprintGroups(me.fingerprint));
  const note = $('#s-note');
  const fresh = note.textContent !== settings.note && settings.note !== '';
  setText(note, settings.note);
  if (fresh && sees('settings', null)) note.scrollIntoView({ block: 'nearest' });
  setText($('.error', $('#settings-form')), settings.error);
  const key = $('#s-key');
  key.hidden = settings.key === null;
  setText(key, settings.key ?? '');
}

// What the invite panel's buttons can do now: a link is shown, or the panel
// waits for its first answer; no new link is being made or awaited.
function inviteOffers() {
  const known = inviteKnown();
  const empty = me === null || invite.awaiting;
  const copy = !invite.awaiting && (empty || known);
  return { copy, renew: copy && !invite.renewing };
}

function renderInvite() {
  const known = inviteKnown();
  // Without an answer yet the panel waits empty; a link just revoked is not offered.
  const empty = me === null || invite.awaiting;
  const link = $('#invite-link');
  setText(
    link,
    empty
      ? ''
      : known
        ? me.invite
        : "Couldn't reach the mailbox (" +
          me.mailbox +
          ') to publish your invite. Check your connection, or change the mailbox in Settings.',
  );
  link.classList.toggle('mono', empty || known);
  setUsable($('#invite-copy'), inviteOffers().copy);
  setUsable($('#invite-new'), inviteOffers().renew);
  const qr = $('#invite-qr');
  qr.hidden = !empty && !known;
  setQr(qr, empty ? null : me.invite_qr);
  setText($('#invite-note'), invite.note);
}

// ---------------------------------------------------------------------------
// Screens and panels

// Any action of the user, and any move of the focus, ends what an earlier
// action left pending: its answer no longer takes the focus or the pane. A
// press of a busy button is refused: it starts nothing and ends nothing.
for (const type of ['pointerdown', 'keydown', 'focusin']) {
  document.addEventListener(
    type,
    (event) => {
      if (type !== 'focusin' && event.target instanceof Element && event.target.closest('[aria-disabled="true"]') !== null) {
        return;
      }
      pending = null;
    },
    true,
  );
}

function show(name) {
  screen = name;
  for (const el of $$('.screen')) el.hidden = el.id !== name;
  // The key is shown once, right after the account was made, and not kept.
  if (name !== 'recovery') $('#recovery-key').textContent = '';
  if (name !== 'restore') lastScreen = name;
  // Every screen opens at its top, whatever the one before was scrolled to.
  document.scrollingElement.scrollTop = 0;
  draw();
}

// Opens a panel; the conversation and the verify panel belong to contact id.
function openPanel(name, id = null) {
  panel = name;
  current = name === 'chat' || name === 'verify' ? id : null;
  inPane = true;
  // Leaving the conversation, or opening one, ends any name editor: coming
  // back shows the name as the list has it then.
  renaming = null;
  if (name !== 'settings') settings.key = null;
  draw();
}

for (const button of $$('[data-go]')) {
  button.addEventListener('click', () => {
    if (!usable(button)) return;
    const target = button.dataset.go;
    show(target === 'back' ? lastScreen : target);
  });
}

for (const button of $$('[data-panel]')) {
  button.addEventListener('click', () => {
    quietly(openFromSidebar(button.dataset.panel));
  });
}

async function openFromSidebar(name) {
  if (name === 'invite') {
    invite.note = '';
    if (!inviteKnown()) {
      // The panel opens once `me` has answered, unless the user moved on.
      const asked = { kind: 'panel', id: name };
      pending = asked;
      draw();
      await refreshMe();
      if (pending !== asked) return;
      pending = null;
    }
  }
  if (name === 'add') setError($('#add-form'));
  openPanel(name);
  if (name === 'add') $('#add-code').focus();
}

$('#back').addEventListener('click', () => {
  inPane = false;
  settings.key = null;
  draw();
});

// ---------------------------------------------------------------------------
// Start-up

function fatal(e) {
  clearTimeout(syncTimer);
  clearInterval(verifyTimer);
  screen = null;
  document.body.replaceChildren(document.createTextNode("Quorvantis couldn't start: " + errorText(e)));
}

// The recovery screen belongs to the run in which the account was made until
// the user leaves it: a page loaded again in that run (after its web process
// stopped) comes back to it. The window's session storage lasts exactly as
// long as the run and holds only this mark, never the key. The mark is set
// before the account is asked for, so that a page loaded again while `create`
// runs finds it.
const RECOVERY_PENDING = 'qv-recovery-pending';

function markRecoveryPending(on) {
  try {
    if (on) sessionStorage.setItem(RECOVERY_PENDING, '1');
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
  } catch (e) {
    if (!isRejection(e)) throw e;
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
      show('welcome');
      // What the user types at the first start goes into their name.
      $('#create-name').focus();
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
  // opened meanwhile stays, and a narrow window goes back to the list only
  // when the user has done nothing meanwhile.
  const starting = { kind: 'start' };
  pending = starting;
  await refreshMe();
  await refreshContacts();
  if (panel === null) {
    const opened = contacts.length > 0 ? openChat(contacts[0].id) : openPanel('empty');
    // Back on the list before the messages come: a narrow window shows
    // them to nobody, and they stay unread.
    if (pending === starting) {
      inPane = false;
      draw();
    }
    await opened;
  }
  scheduleSync(0);
}

// ---------------------------------------------------------------------------
// Onboarding

$('#create-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  // Enter in a field submits while the account is being made, too.
  if (!usable($('[type="submit"]', form))) return;
  // The account being made decides what comes next: the restore screen is
  // out of reach until it is made or refused.
  quietly(
    busyAll([$('[type="submit"]', form), $('#welcome [data-go="restore"]')], async () => {
      setError(form);
      const mailbox = $('#create-mailbox').value;
      markRecoveryPending(true);
      let key;
      try {
        key = await invoke('create', { name: $('#create-name').value, mailbox: mailbox === '' ? null : mailbox });
      } catch (e) {
        markRecoveryPending(false);
        if (!isRejection(e)) throw e;
        setError(form, e);
        return;
      }
      $('#recovery-key').textContent = key;
      show('recovery');
    }),
  );
});

$('#recovery-ok').addEventListener('change', (event) => {
  $('#recovery-done').disabled = !event.currentTarget.checked;
});

$('#recovery-copy').addEventListener('click', () => {
  copy($('#recovery-key').textContent, (text) => {
    $('#recovery-note').textContent = text;
  });
});

$('#recovery-backup').addEventListener('click', (event) => {
  quietly(
    saveBackup(event.currentTarget, (text) => {
      $('#recovery-note').textContent = text;
    }),
  );
});

$('#recovery-done').addEventListener('click', () => {
  markRecoveryPending(false);
  $('#recovery-key').textContent = '';
  quietly(enterApp());
});

$('#restore-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  if (!usable($('[type="submit"]', form))) return;
  // The account being restored decides what comes next: the screen it was
  // opened from is out of reach until it is restored or refused.
  quietly(
    busyAll([$('[type="submit"]', form), $('#restore [data-go="back"]')], async () => {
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
        if (!isRejection(e) && !(e instanceof DOMException)) throw e;
        setError(form, e);
        return;
      }
      // The open account is the restored one now: its key is the one the
      // user typed, and no recovery screen of an earlier account applies.
      markRecoveryPending(false);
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

// `tell` learns the outcome, as the text to show.
async function saveBackup(button, tell) {
  if (!usable(button)) return;
  await busy(button, async () => {
    try {
      tell('Saved to ' + (await invoke('export_backup')));
    } catch (e) {
      if (!isRejection(e)) throw e;
      tell("Couldn't save the backup: " + errorText(e));
    }
  });
}

// ---------------------------------------------------------------------------
// Own profile, invite and settings

// Answers null once the answer is drawn (or a newer one was), or why `me` failed.
async function refreshMe() {
  const result = await read('me', 'me');
  if (result === null) return null;
  if (!result.ok) return errorText(result.error);
  me = result.value;
  offline = !inviteKnown();
  // Asked while a new link was being made, the answer may hold either link:
  // the old one, revoked by now, is not offered, and the next read is awaited.
  if (invite.awaiting && result.ticket < invite.since) {
    me = { ...me, invite: null, invite_qr: null };
  } else if (invite.awaiting) {
    invite.awaiting = false;
    invite.note = NEW_LINK_READY;
  }
  draw();
  return null;
}

$('#me-button').addEventListener('click', () => {
  if (me === null) return;
  const shown = settings.unsaved ?? me;
  $('#s-name').value = shown.name;
  $('#s-mailbox').value = shown.mailbox;
  settings.note = '';
  settings.key = null;
  openPanel('settings');
});

const SAVED = 'Saved. Contacts see your new name in new conversations.';
const SAVED_BEFORE_TYPING = 'Saved what the form held when you pressed Save. What you typed since is not saved yet.';

function settingsTyped() {
  return { name: $('#s-name').value, mailbox: $('#s-mailbox').value };
}

// What the user types while a save runs, or after one was refused, stays
// with the form: opened again, it shows that text. A note about a save no
// longer speaks for the fields once they are edited.
for (const field of [$('#s-name'), $('#s-mailbox')]) {
  field.addEventListener('input', () => {
    if (settings.unsaved !== null) settings.unsaved = settingsTyped();
    if (settings.note === SAVED || settings.note === SAVED_BEFORE_TYPING) {
      settings.note = '';
      draw();
    }
  });
}

$('#settings-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  if (!usable($('[type="submit"]', form))) return;
  quietly(
    busy($('[type="submit"]', form), async () => {
      settings.error = '';
      settings.note = '';
      draw();
      const asked = settingsTyped();
      settings.unsaved = asked;
      let sent;
      try {
        ({ sent } = await write('set_profile', asked));
      } catch (e) {
        if (!isRejection(e)) throw e;
        settings.error = errorText(e);
        draw();
        return;
      }
      outdate('me', sent);
      await refreshMe();
      const typed = settings.unsaved;
      const same = typed === null || (typed.name === asked.name && typed.mailbox === asked.mailbox);
      if (same) settings.unsaved = null;
      settings.note = same ? SAVED : SAVED_BEFORE_TYPING;
      draw();
    }),
  );
});

$('#s-backup').addEventListener('click', (event) => {
  quietly(
    saveBackup(event.currentTarget, (text) => {
      settings.note = text;
      draw();
    }),
  );
});

$('#s-reveal').addEventListener('click', () => {
  if (settings.key !== null) {
    settings.key = null;
    draw();
    return;
  }
  quietly(revealKey());
});

async function revealKey() {
  try {
    const text = await invoke('recovery');
    // Left meanwhile, or hidden behind the list in a narrow window: the key is
    // not put into a panel nobody looks at.
    if (!sees('settings', null)) return;
    settings.key = text;
  } catch (e) {
    if (!isRejection(e)) throw e;
    settings.note = errorText(e);
  }
  draw();
}

$('#invite-copy').addEventListener('click', () => {
  if (!inviteKnown() || invite.awaiting) return;
  copy(me.invite, (text) => {
    invite.note = text;
    draw();
  });
});

$('#invite-new').addEventListener('click', () => {
  if (!inviteOffers().renew) return;
  quietly(newLink());
});

async function newLink() {
  invite.renewing = true;
  draw();
  let sent;
  try {
    ({ sent } = await write('new_invite'));
  } catch (e) {
    if (!isRejection(e)) throw e;
    invite.note = "Couldn't make a new link: " + errorText(e);
    return;
  } finally {
    invite.renewing = false;
    draw();
  }
  // The old link is revoked now: it is offered no more, and no `me` answer
  // asked before this point brings it back (one asked before the write was
  // sent is dropped, one asked while it ran comes without a link). Without
  // a `me` answer yet there is nothing to take it out of.
  if (me !== null) me = { ...me, invite: null, invite_qr: null };
  invite.awaiting = true;
  invite.since = ++requests;
  outdate('me', sent);
  draw();
  const failed = await refreshMe();
  if (failed !== null && invite.awaiting) {
    invite.note = NEW_LINK_UNSHOWN + failed;
    draw();
  }
}

// ---------------------------------------------------------------------------
// Contact list and adding contacts

async function refreshContacts() {
  const result = await read('contacts', 'contacts');
  if (result === null) return;
  if (!result.ok) throw result.error;
  contacts = result.value;
  contactsChanged();
  draw();
}

$('#contact-list').addEventListener('click', (event) => {
  const row = event.target.closest('button.contact');
  if (row === null) return;
  openChatHere(row.dataset.id);
});

// Opens a conversation for the user's own action, and gives its field the
// focus at once when it has a composer.
function openChatHere(id) {
  const opened = openChat(id);
  if (findContact(id)?.status === 'Accepted') compose.focus();
  quietly(opened);
}

$('#add-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  if (!usable($('[type="submit"]', form))) return;
  const asked = { kind: 'add', id: null };
  pending = asked;
  quietly(
    busy($('[type="submit"]', form), async () => {
      setError(form);
      const name = $('#add-name').value;
      let id;
      try {
        id = await invoke('add_contact', { code: $('#add-code').value, name: name === '' ? null : name });
        form.reset();
        await refreshContacts();
      } catch (e) {
        if (!isRejection(e)) throw e;
        setError(form, e);
        return;
      }
      // The new conversation opens only when the user has not moved on.
      if (pending === asked) {
        pending = null;
        openChatHere(id);
      }
    }),
  );
});

// ---------------------------------------------------------------------------
// Conversation

// Opens the conversation of contact id and loads its messages; marks it read
// once they are drawn where the user sees them. Rejects when a command of it fails.
async function openChat(id) {
  if (findContact(id) === undefined) {
    openPanel('empty');
    return;
  }
  const chat = chatOf(id);
  // Every opening asks for the whole conversation afresh and shows its end.
  // The conversation on screen stays drawn meanwhile; another one's list is
  // never shown in its place, so that list goes until the answer.
  if (listShows.id !== id) chat.messages = null;
  chat.loadError = '';
  chat.toEnd = true;
  // The user sees the conversation now, with its failure, if any.
  chat.unseen = false;
  openPanel('chat', id);
  if (!(await loadMessages(id))) return;
  // Left for the list of a narrow window meanwhile, it was never seen: its
  // messages stay unread until it is shown.
  const c = findContact(id);
  if (c !== undefined && c.unread > 0 && sees('chat', id)) {
    const { sent } = await write('mark_read', { id });
    changeContact(id, { unread: 0 }, sent);
    draw();
    await refreshContacts();
  }
}

// Loads the messages of contact id into its conversation. Resolves true when
// they are drawn (or newer ones were), false when an older answer came too
// late; rejects when the load fails.
async function loadMessages(id) {
  const result = await read('messages ' + id, 'messages', { id });
  if (result === null) return chatOf(id).messages !== null;
  const chat = chatOf(id);
  if (!result.ok) {
    chat.loadError = MESSAGES_FAILED + errorText(result.error);
    draw();
    throw result.error;
  }
  const before = listShows.id === id ? chat.messages : null;
  chat.messages = result.value;
  chat.loadError = '';
  if (before !== null) tellNew(id, before, result.value);
  draw();
  return true;
}

// The messages of the contact that an answer adds to the conversation on
// screen are told to assistive technology, and nothing else of the list:
// a list drawn again says nothing.
let chatNews = { id: null, text: '', count: 0 };

function tellNew(id, before, after) {
  const known = new Set(before.map((m) => m.id));
  const name = findContact(id)?.name ?? '';
  const fresh = after.filter((m) => !m.from_me && !known.has(m.id));
  if (fresh.length === 0) return;
  chatNews = { id, text: fresh.map((m) => name + ': ' + m.text).join('\n'), count: chatNews.count + 1 };
}

// Accept and Block answer one request: while either runs for a request,
// neither can start for it, so the first one chosen decides. Another
// request's buttons stay usable meanwhile.
const requestButtons = [$('#req-accept'), $('#req-block')];

async function decide(id, fn) {
  deciding.add(id);
  draw();
  try {
    return await fn();
  } finally {
    deciding.delete(id);
    draw();
  }
}

requestButtons[0].addEventListener('click', () => {
  const id = current;
  if (deciding.has(id)) return;
  // The composer of the accepted conversation takes the focus when Accept
  // answers, unless the user has done something else meanwhile.
  const asked = { kind: 'accept', id };
  pending = asked;
  quietly(
    decide(id, async () => {
      const { sent } = await write('accept', { id });
      changeContact(id, { status: 'Accepted' }, sent);
      chatOf(id).toEnd = true;
      // The request box goes: a focus still in it would fall to the page's
      // body, so it moves on to the composer, as for the action that waits.
      const asking = pending === asked;
      const inBox = $('#chat-request').contains(document.activeElement);
      if (asking) pending = null;
      draw();
      if ((asking || inBox) && sees('chat', id)) compose.focus();
      try {
        await refreshContacts();
        if (panel === 'chat' && current === id) await loadMessages(id);
      } catch (e) {
        if (!isRejection(e)) throw e;
      }
    }),
  );
});

requestButtons[1].addEventListener('click', () => {
  const id = current;
  if (deciding.has(id)) return;
  quietly(
    decide(id, async () => {
      const { sent } = await write('block', { id });
      const inBox = current === id && $('#chat-request').contains(document.activeElement);
      // Blocked, the request must not stay on offer: Accept would undo the block.
      dropContact(id, sent);
      draw();
      // Its conversation went with it: a focus left in its request box goes
      // to the panel shown in its place rather than to the page's body.
      if (inBox && panel === 'empty' && sees('empty', null)) $('#p-empty [data-panel="invite"]').focus();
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
  const mine = { id, field };
  renaming = mine;
  $('#chat-name').replaceChildren(field);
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
    const renamed = save && trimmed !== '' && trimmed !== before;
    if (renamed) {
      editing = false;
      let sent;
      try {
        ({ sent } = await write('rename', { id, name: typed }));
      } catch (e) {
        editing = true;
        throw e;
      }
      changeContact(id, { name: trimmed }, sent);
    }
    editing = false;
    // A newer editor, or whatever was opened meanwhile, keeps its heading.
    if (renaming === mine) renaming = null;
    draw();
    if (renamed) await refreshContacts();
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
    if (blurFinishes && renaming === mine) quietly(finish(true));
  });
});

// What is typed belongs to the conversation whose draft the field shows.
compose.addEventListener('input', () => {
  if (fieldShows.id !== null) {
    const chat = chatOf(fieldShows.id);
    chat.draft = compose.value;
    const sent = chat.sending ?? chat.sentWhileComposing;
    if (sent !== null && !chat.draft.startsWith(sent)) chat.sentUntouched = false;
  }
  grow();
});

// An edit that begins inside the text being sent (a selection over it, a
// key that deletes its last character) makes that text the user's own
// again, even when what they type starts the same way.
compose.addEventListener('beforeinput', (event) => {
  if (fieldShows.id === null) return;
  const chat = chatOf(fieldShows.id);
  const sent = chat.sending ?? chat.sentWhileComposing;
  if (sent === null) return;
  const start = compose.selectionStart;
  const caret = start === compose.selectionEnd;
  const backward = event.inputType.startsWith('delete') && event.inputType.endsWith('Backward');
  if (start < sent.length || (caret && backward && start === sent.length)) chat.sentUntouched = false;
});

// While an input method composes in the field, its text is the input
// method's: setting the field's value would end the composition and leave
// the half-made word in the text.
let imeComposing = false;
compose.addEventListener('compositionstart', () => {
  imeComposing = true;
});
compose.addEventListener('compositionend', () => {
  imeComposing = false;
  if (fieldShows.id === null) return;
  const chat = chatOf(fieldShows.id);
  if (chat.sentWhileComposing === null) return;
  // The field holds the composed text now, whether or not its input event
  // has come yet.
  chat.draft = compose.value;
  takeSent(chat, chat.sentWhileComposing);
  chat.sentWhileComposing = null;
  draw();
});

compose.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.shiftKey || composing(event)) return;
  event.preventDefault();
  $('#composer').requestSubmit();
});

$('#composer').addEventListener('submit', (event) => {
  event.preventDefault();
  const id = fieldShows.id;
  if (id === null) return;
  const chat = chatOf(id);
  // Enter in the field submits whether or not Send is busy.
  if (chat.sending !== null) return;
  const text = compose.value;
  if (text.trim() === '') return;
  chat.draft = text;
  chat.sending = text;
  chat.sentUntouched = true;
  chat.sendError = '';
  chat.unseen = false;
  draw();
  quietly(sendText(id, text));
});

// A sent text that the user has not edited since leaves the start of its
// draft; what was typed after it stays.
function takeSent(chat, text) {
  if (chat.sentUntouched && chat.draft.startsWith(text)) {
    chat.draft = chat.draft.slice(text.length);
    chat.draftSet += 1;
  }
  chat.sentUntouched = false;
}

// The text stays in its own conversation's draft until the answer: a failure
// leaves it there, told in that conversation (and in its row when the user
// is not looking at it); a success takes it out of that draft alone, keeping
// what was typed after it meanwhile.
async function sendText(id, text) {
  const chat = chatOf(id);
  try {
    await invoke('send', { id, text });
  } catch (e) {
    chat.sending = null;
    if (!isRejection(e)) {
      draw();
      throw e;
    }
    chat.sendError = 'Not sent: ' + errorText(e);
    chat.failedText = text;
    if (!sees('chat', id)) {
      chat.unseen = true;
      listNews = 'Not sent to ' + (findContact(id)?.name ?? '') + ': ' + text;
    }
    draw();
    return;
  }
  chat.sending = null;
  if (imeComposing && fieldShows.id === id) chat.sentWhileComposing = text;
  else takeSent(chat, text);
  chat.toEnd = true;
  offline = false;
  draw();
  await refreshContacts();
  if (panel === 'chat' && current === id) await loadMessages(id);
}

// ---------------------------------------------------------------------------
// Polling

function scheduleSync(ms) {
  if (syncTimer !== null) clearTimeout(syncTimer);
  syncTimer = setTimeout(() => quietly(syncNow()), ms);
}

// One run at a time: a run asked for while one is under way is that run.
// A second sync would only queue behind the first at the back end, and
// every command asked for meanwhile would wait for both.
let polling = false;

async function syncNow() {
  // After the fatal start message there is nothing left to keep up to date.
  if (screen !== 'app' || polling) return;
  polling = true;
  try {
    await pollOnce();
  } finally {
    polling = false;
    scheduleSync(document.hidden ? SYNC_HIDDEN_MS : SYNC_FOCUSED_MS);
  }
}

async function pollOnce() {
  let events;
  try {
    events = await invoke('sync');
  } catch (e) {
    if (!isRejection(e)) throw e;
    offline = true;
    draw();
    return;
  }
  offline = false;
  draw();
  // The mailbox answered: a reload that fails here is this device's own
  // trouble, not the network's; the next run tries it again.
  try {
    if (events.length > 0 || reloadDue) {
      reloadDue = true;
      await refreshContacts();
      const id = current;
      if (panel === 'chat' && id !== null && (await loadMessages(id))) {
        // Marked read only when its messages are drawn where the user sees
        // them (not behind the list of a narrow window), in a window that has focus.
        const c = findContact(id);
        if (sees('chat', id) && document.hasFocus() && c !== undefined && c.unread > 0) {
          const { sent } = await write('mark_read', { id });
          changeContact(id, { unread: 0 }, sent);
          draw();
          await refreshContacts();
        }
      }
      reloadDue = false;
    }
    if (!inviteKnown()) await refreshMe();
  } catch (e) {
    if (!isRejection(e)) throw e;
  }
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && screen === 'app') scheduleSync(0);
});

window.addEventListener('focus', () => {
  if (screen === 'app') scheduleSync(0);
});

// ---------------------------------------------------------------------------
// Verification

$('#chat-verify').addEventListener('click', () => {
  quietly(openVerify());
});

async function openVerify() {
  const id = current;
  const safety = safetyOf(id);
  // Nothing of an earlier opening (a code of a minute ago) is offered.
  safety.answer = null;
  safety.error = '';
  safety.codeError = '';
  openPanel('verify', id);
  await loadSafety(id);
  clearInterval(verifyTimer);
  const timer = setInterval(() => {
    if (panel === 'verify') quietly(loadSafety(current));
    else clearInterval(timer);
  }, VERIFY_REFRESH_MS);
  verifyTimer = timer;
}

async function loadSafety(id) {
  const result = await read('safety ' + id, 'safety', { id });
  if (result === null) return;
  const safety = safetyOf(id);
  if (result.ok) {
    safety.answer = result.value;
    safety.error = '';
  } else {
    safety.error = SAFETY_FAILED + errorText(result.error);
  }
  draw();
}

$('#v-mark').addEventListener('click', () => {
  const id = current;
  const safety = safetyOf(id);
  if (safety.answer === null || safety.marking) return;
  const verified = !safety.answer.verified;
  safety.marking = true;
  draw();
  quietly(markVerified(id, verified));
});

async function markVerified(id, verified) {
  const safety = safetyOf(id);
  let sent;
  try {
    ({ sent } = await write('set_verified', { id, verified }));
  } catch (e) {
    safety.marking = false;
    draw();
    throw e;
  }
  // Known from this answer: the header and the panel tell the new state at
  // once, whatever the reloads after it do. A panel opened again meanwhile
  // has no answer to change until its own read answers.
  safety.marking = false;
  if (safety.answer !== null) safety.answer = { ...safety.answer, verified };
  outdate('safety ' + id, sent);
  changeContact(id, { verified }, sent);
  draw();
  try {
    await refreshContacts();
  } finally {
    await loadSafety(id);
  }
}

$('#v-back').addEventListener('click', () => {
  openChatHere(current);
});

$('#v-copy').addEventListener('click', (event) => {
  const code = event.currentTarget.dataset.code;
  if (code !== undefined) copy(code);
});

$('#v-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const id = current;
  const code = $('#v-code').value;
  const safety = safetyOf(id);
  if (safety.checking) return;
  safety.codeError = '';
  safety.checking = true;
  draw();
  quietly(
    checkCode(id, code).finally(() => {
      safety.checking = false;
      draw();
    }),
  );
});

async function checkCode(id, code) {
  const safety = safetyOf(id);
  let owner;
  let sent;
  try {
    ({ value: owner, sent } = await write('scan_verify', { code }));
  } catch (e) {
    if (!isRejection(e)) throw e;
    safety.codeError = errorText(e);
    draw();
    return;
  }
  if (owner !== id) {
    safety.codeError = 'That code belongs to a different contact.';
    draw();
    return;
  }
  // The code did its work: it leaves the field, if the user is still there
  // and has not typed another.
  if (panel === 'verify' && current === id) safety.accepted = code;
  if (safety.answer !== null) safety.answer = { ...safety.answer, verified: true };
  outdate('safety ' + id, sent);
  changeContact(id, { verified: true }, sent);
  draw();
  try {
    await refreshContacts();
  } catch (e) {
    if (!isRejection(e)) throw e;
    safety.codeError = errorText(e);
  }
  await loadSafety(id);
}

start();
