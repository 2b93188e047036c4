// Names and messages a peer chooses, at their worst: the longest name
// without a space, and letters under towers of combining marks. Nothing they
// send may widen the page or paint over the lines around it. Screenshots of
// the conversation and the verify panel are kept for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const env = h.suite({ before, after });

const SIZES = [
  { width: 1000, height: 700 },
  { width: 380, height: 480 },
];
const SCHEMES = ['light', 'dark'];

// A letter under ten marks above and ten below.
const ABOVE = '\u0300\u0301\u0302\u0303\u0304\u0306\u0307\u0308\u030a\u030b';
const BELOW = '\u0316\u0317\u0318\u0319\u031c\u031d\u031e\u031f\u0320\u0323';
const tower = (letter) => letter + ABOVE + BELOW;

// The longest name a peer can send (64 characters) in one word, and one of
// three letters each under a tower of marks (63 code points).
const peers = [
  {
    what: 'a 64-character name without spaces',
    file: 'long-name',
    name: 'Wolfeschlegelsteinhausenbergerdorffvoralternwarengewissenhaftsch',
    texts: ['Hi! My name fits nowhere.', 'W'.repeat(300)],
  },
  {
    what: 'stacked combining marks',
    file: 'stacked-marks',
    name: tower('Z') + tower('e') + tower('d'),
    texts: [
      [tower('a') + tower('b') + ' ' + tower('c'), tower('d') + tower('e'), tower('f') + ' two lines more'].join('\n'),
      'and a plain line after it',
    ],
  },
];

// Where the peer's text may not paint: strips of background between the
// boxes that hold it and their neighbours, with the colour each should be,
// cut to what the window shows. A quarter em past a name's line is left to
// the accents of capitals.
function stripsOf(view) {
  const box = (el) => el.getBoundingClientRect();
  const ground = getComputedStyle(document.body).backgroundColor;
  const strips = [];
  const strip = (what, top, bottom, left, right, colour = ground) => {
    const rect = { top: Math.max(top, 0), bottom: Math.min(bottom, innerHeight), left, right };
    if (rect.bottom - rect.top >= 1) strips.push({ what, rect, colour });
  };
  const slack = (el) => parseFloat(getComputedStyle(el).fontSize) * 0.25;
  if (view === 'chat') {
    const list = document.querySelector('#messages');
    const l = box(list);
    const items = [...list.children];
    const inList = (what, top, bottom) =>
      strip(what, Math.max(top, l.top + 1), Math.min(bottom, l.bottom - 1), l.left, l.right);
    inList('above the first message', l.top, box(items[0]).top - 1);
    for (let i = 1; i < items.length; i++) {
      inList(`between messages ${i} and ${i + 1}`, box(items[i - 1]).bottom + 1, box(items[i]).top - 1);
    }
    // Inside the request box's border and clear of its rounded corners.
    const request = document.querySelector('#chat-request');
    const r = box(request);
    const line = box(document.querySelector('#chat-request p'));
    const buttons = box(document.querySelector('#chat-request .row'));
    const s = slack(document.querySelector('#req-name'));
    const back = getComputedStyle(request).backgroundColor;
    strip('above the request line', r.top + 2, line.top - s - 1, r.left + 8, r.right - 8, back);
    strip('below the request line', line.bottom + s + 1, buttons.top - 1, r.left + 8, r.right - 8, back);
  } else {
    const panel = document.querySelector('#p-verify');
    const p = box(panel);
    const title = document.querySelector('#p-verify h2');
    const lede = document.querySelector('#p-verify .lede');
    const titleSlack = slack(document.querySelector('#v-name'));
    const ledeSlack = slack(document.querySelector('#v-name-2'));
    strip('above the title', p.top + 2, box(title).top - titleSlack - 1, p.left, p.right);
    strip('between the title and the lede', box(title).bottom + titleSlack + 1, box(lede).top - ledeSlack - 1, p.left, p.right);
    strip('below the lede', box(lede).bottom + ledeSlack + 1, box(document.querySelector('#v-number')).top - 1, p.left, p.right);
  }
  return strips;
}

// Nothing scrolls sideways, and every box of the peer's text stays inside
// its panel.
function widths() {
  const wider = [];
  const scrolls = (el) =>
    el === document.documentElement || ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
  for (const el of [document.documentElement, ...document.querySelectorAll('#app *')]) {
    if (scrolls(el) && el.checkVisibility() && el.scrollWidth > el.clientWidth) {
      wider.push(`${el.id || el.className || el.tagName} scrolls by ${el.scrollWidth - el.clientWidth}px`);
    }
  }
  const panel = document.querySelector('.pane .panel:not([hidden])').getBoundingClientRect();
  for (const el of document.querySelectorAll('#req-name, #v-name, #v-name-2, #chat-name, #messages .bubble')) {
    const r = el.getBoundingClientRect();
    if (el.checkVisibility() && (r.right > panel.right + 0.5 || r.left < panel.left - 0.5)) {
      wider.push(`${el.id || el.className} reaches ${r.left}..${r.right} in ${panel.left}..${panel.right}`);
    }
  }
  return wider;
}

async function look(a, peer, view, size) {
  for (const scheme of SCHEMES) {
    await a.page.emulateMedia({ colorScheme: scheme });
    const where = `${peer.file} ${view} ${scheme} ${size.width}x${size.height}`;
    assert.deepEqual(await a.page.evaluate(widths), [], where);
    for (const { what, rect, colour } of await a.page.evaluate(stripsOf, view)) {
      assert.equal(await h.inkIn(a.page, rect, colour), 0, `${where}: ink ${what}`);
    }
    await h.screenshot(a.page, `peer-${peer.file}-${view}-${scheme}-${size.width}x${size.height}`);
  }
}

test('a long name and stacked marks stay inside their boxes in the conversation and the verify panel', async () => {
  assert.equal(peers[0].name.length, 64);
  assert.equal([...peers[1].name].length, 63);
  for (const [i, peer] of peers.entries()) {
    const [ctx, peerCtx] = [`pt-${i}-a`, `pt-${i}-b`];
    await env.host.invoke(ctx, 'create', { name: 'Ada', mailbox: null });
    await env.host.invoke(peerCtx, 'create', { name: peer.name, mailbox: null });
    const invite = (await env.host.invoke(ctx, 'me')).invite;
    const id = await env.host.invoke(peerCtx, 'add_contact', { code: invite, name: null });
    for (const text of peer.texts) await env.host.invoke(peerCtx, 'send', { id, text });
    await env.host.invoke(ctx, 'sync');
    assert.equal((await env.host.invoke(ctx, 'contacts'))[0].name, peer.name, 'the name arrives whole');

    const a = await h.accountWithPage(env.browser, env.host, ctx, null);
    for (const size of SIZES) {
      await a.page.setViewportSize(size);
      await a.page.emulateMedia({ colorScheme: 'light' });
      if (await a.page.isVisible('#back')) await a.page.click('#back');
      await a.page.click('#contact-list .contact');
      await h.visible(a.page, '#chat-request');
      await h.until(a.page, (n) => document.querySelectorAll('#messages .bubble').length === n, peer.texts.length);
      // The list may still show the last opening's drawing: this opening's
      // own drawing, which scrolls to the end, must land before the test scrolls.
      await a.quiet();
      await a.page.evaluate(() => {
        document.querySelector('#messages').scrollTop = 0;
      });
      await look(a, peer, 'chat', size);

      await a.page.click('#chat-verify');
      await h.visible(a.page, '#p-verify');
      await h.until(a.page, () => document.querySelectorAll('#v-number span').length === 12);
      await look(a, peer, 'verify', size);
    }
    await a.close();
  }
});
