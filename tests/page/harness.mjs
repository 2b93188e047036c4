// Shared set-up of the page tests: the page test host (the page as the
// program serves it, plus the real commands and the test mailbox server),
// Debian's chromium driven headless, one browser context per account, and
// a few steps that many tests take the way a person would.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const hostBinary = process.env.QV_PAGE_HOST ?? join(root, 'build/release/tests/page_test_host');
export const artifacts = process.env.QV_PAGE_ARTIFACTS ?? join(root, 'build/release/artifacts/page');

// Every wait of these tests is bounded; a page that stops answering fails.
// Generous: on a busy two-processor machine one step can take seconds.
export const WAIT_MS = 60000;

export async function startHost() {
  // The host keeps its accounts under its temporary folder: one per host,
  // removed with it.
  const scratch = mkdtempSync(join(tmpdir(), 'qv-page-'));
  const child = spawn(hostBinary, [], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, TMPDIR: scratch },
  });
  const stop = () => {
    child.kill('SIGTERM');
    rmSync(scratch, { recursive: true, force: true });
  };
  process.once('exit', stop);
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`page test host exited with ${code}`);
    }),
  ]);
  const base = `http://127.0.0.1:${Number(first)}`;
  const post = async (path, body = {}) => {
    const res = await fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    base,
    post,
    // A command for an account, straight to the back end (not through a page).
    async invoke(context, command, args) {
      const reply = await post('/invoke', { context, command, args });
      if (!reply.ok) throw new Error(`${command} for ${context}: ${reply.error}`);
      return reply.value;
    },
    // A command held back (for one contact id only, when id is given).
    hold: (context, command, id) => post('/hold', { context, command, id }),
    release: (context, command, id) => post('/release', { context, command, id }),
    async waitHeld(context, command, count = 1, id = undefined) {
      const end = Date.now() + WAIT_MS;
      while (Date.now() < end) {
        if ((await post('/held', { context, command, id })).waiting >= count) return;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error(`no ${command} call of ${context} was held`);
    },
    stopMailbox: () => post('/mailbox/stop'),
    startMailbox: () => post('/mailbox/start'),
    // The next mailbox request is answered with this status and body.
    failMailbox: (status, body) => post('/mailbox/fail', { status, body }),
    restart: (context, forgetKey = false) => post('/restart', { context, forget_key: forgetKey }),
    forge: (context, id, text, ts) => post('/forge', { context, id, text, ts }),
    close: stop,
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// The global invoke function over a binding to the host: the page keeps its
// served policy (no network connection is involved) and gets the promise
// the program's shell gives: the answer, or a rejection with the plain text.
function injectInvoke() {
  window.__qvInvoke = (command, args) =>
    window
      .__qvHostCall(command, args === undefined ? undefined : JSON.stringify(args))
      .then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
}

// Resolves in the page once a task queued now has run, after every
// microtask queued before it (the page's clock does not drive it).
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

// One account's browser context and page. calls records every command the
// page made ({command, args, hasArgs}). Options: viewport, colorScheme,
// reducedMotion, invoke (false: no invoke function at all), wrap (a function
// run in the page after the invoke function exists, to stand in for single
// answers), open (false: don't load the page yet).
export async function openAccount(browser, host, name, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1000, height: 700 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    locale: options.locale ?? 'en-US',
    timezoneId: options.timezoneId ?? 'UTC',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  // Every action of the page (click, fill, setInputFiles) waits as long as
  // the waits here.
  context.setDefaultTimeout(WAIT_MS);
  await context.clock.install();
  const calls = [];
  const inFlight = new Set();
  if (options.invoke !== false) {
    await context.exposeBinding('__qvHostCall', async (_source, command, argsText) => {
      const args = argsText === undefined ? undefined : JSON.parse(argsText);
      const call = { command, args, hasArgs: argsText !== undefined };
      calls.push(call);
      inFlight.add(call);
      try {
        const res = await fetch(host.base + '/invoke', {
          method: 'POST',
          body: JSON.stringify({ context: name, command, args }),
        });
        return await res.json();
      } finally {
        inFlight.delete(call);
      }
    });
    await context.addInitScript(injectInvoke);
    if (options.wrap) await context.addInitScript(options.wrap, options.wrapArg);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const account = {
    name,
    context,
    page,
    calls,
    errors,
    commands: () => calls.map((c) => c.command),
    count: (command) => calls.filter((c) => c.command === command).length,
    // Until no call is in flight, none has started for a while, and the
    // page has run what the last answers asked of it: an evaluation sent
    // after the answers reaches the page after them, and it answers once a
    // task queued behind their work has run, so every call that work made
    // has come through the channel by then. A busy machine can take longer
    // than the while between an answer and the call it leads to.
    async quiet(ms = 150) {
      const end = Date.now() + WAIT_MS;
      let seen = -1;
      let since = Date.now();
      while (Date.now() < end) {
        if (inFlight.size > 0 || calls.length !== seen) {
          seen = calls.length;
          since = Date.now();
        } else if (Date.now() - since >= ms) {
          await page.evaluate(nextTask);
          if (inFlight.size === 0 && calls.length === seen) return;
          continue;
        }
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error('the page kept calling');
    },
    open: () => page.goto(host.base + '/index.html'),
    close: () => context.close(),
  };
  if (options.open !== false) await account.open();
  return account;
}

// The main screen has finished entering: the profile is in the sidebar (the
// me button acts only then), a panel is open and a narrow window is back on
// the list.
export async function settled(page) {
  await visible(page, '#app');
  await until(
    page,
    () =>
      document.querySelector('#me-name').textContent !== '' &&
      document.querySelector('.pane .panel:not([hidden])') !== null &&
      !document.querySelector('#app').classList.contains('in-pane'),
  );
}

// Waits until fn (run in the page) answers something truthy.
export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT_MS });
}

export const visible = (page, selector) =>
  page.locator(selector).waitFor({ state: 'visible', timeout: WAIT_MS });

// The settings panel, opened from the own profile in the sidebar.
export async function openSettings(page) {
  await page.click('#me-button');
  await visible(page, '#p-settings');
}

// The invite panel, opened from the sidebar, once its link has come.
export async function openInvite(page) {
  await page.click('.sidebar [data-panel=invite]');
  await visible(page, '#p-invite');
  await until(page, () => document.querySelector('#invite-link').textContent !== '');
}

// The welcome form filled and sent, the key confirmed: the main screen.
// Answers the recovery key that the page showed.
export async function createThroughPage(account, displayName) {
  const { page } = account;
  await visible(page, '#welcome');
  await page.fill('#create-name', displayName);
  await page.click('#create-form button[type=submit]');
  await visible(page, '#recovery');
  await until(page, () => document.querySelector('#recovery-key').textContent !== '');
  const key = await page.textContent('#recovery-key');
  await page.check('#recovery-ok');
  await page.click('#recovery-done');
  await visible(page, '#app');
  await until(page, () => document.querySelector('#me-name').textContent !== '');
  return key;
}

// An account made straight through the back end (unless displayName is
// null: it exists already), and its page loaded on the main screen.
export async function accountWithPage(browser, host, name, displayName, options = {}) {
  if (displayName !== null) await host.invoke(name, 'create', { name: displayName, mailbox: null });
  const account = await openAccount(browser, host, name, options);
  await visible(account.page, '#app');
  await settled(account.page);
  return account;
}

// A with two friends, B and C ("Abe", "Bib" and "Cal"; each friend's first
// message reads "from " and its name), and A's page open on the main screen.
// Options go to openAccount. Answers the page, the three context names and
// the ids each side has for the other.
export async function trio(browser, host, prefix, options = {}) {
  const [a, b, c] = [`${prefix}-a`, `${prefix}-b`, `${prefix}-c`];
  await host.invoke(a, 'create', { name: 'Abe', mailbox: null });
  await host.invoke(b, 'create', { name: 'Bib', mailbox: null });
  await host.invoke(c, 'create', { name: 'Cal', mailbox: null });
  const ab = await befriend(host, a, b, 'from Bib');
  const ac = await befriend(host, a, c, 'from Cal');
  const page = await accountWithPage(browser, host, a, null, options);
  await page.quiet();
  return { a: page, ctx: { a, b, c }, bOnA: ab.a, cOnA: ac.a, aOnB: ab.b, aOnC: ac.b };
}

// A and B as contacts of each other, made through the back end: B adds A's
// invite and writes first, A accepts and answers. Answers {a: B's id on A,
// b: A's id on B}.
export async function befriend(host, a, b, hello = 'hello') {
  const me = await host.invoke(a, 'me');
  const aId = await host.invoke(b, 'add_contact', { code: me.invite, name: null });
  await host.invoke(b, 'send', { id: aId, text: hello });
  await host.invoke(a, 'sync');
  const bId = (await host.invoke(a, 'contacts')).find((c) => c.status === 'Request').id;
  await host.invoke(a, 'accept', { id: bId });
  await host.invoke(a, 'send', { id: bId, text: 'hi back' });
  await host.invoke(b, 'sync');
  return { a: bId, b: aId };
}

// Stops the page's clock at its present; from then on only the test moves
// time. The present is read and the clock stopped in one step inside the
// page, through the controller that page.clock installs there: a present
// taken outside would be passed while the call travels, and pausing at a
// time already gone is refused ("Cannot fast-forward to the past"). Pausing
// at the present runs no timer that was not already due. Holds for the page
// as loaded (a navigation afterwards starts a running clock again).
export async function pauseClock(page) {
  await page.evaluate(async () => {
    const clock = globalThis.__pwClock?.controller;
    if (!clock) throw new Error('the page has no installed test clock to pause');
    await clock.pauseAt(Date.now());
  });
}

// Moves the page's clock on by ms, which must start a polling run, and
// waits for that run to end: every run ends by arming the loop's one timer
// anew, so the timer handle changes exactly then.
export async function runDue(account, ms) {
  const armed = await account.page.evaluate(() => syncTimer);
  await account.page.clock.runFor(ms);
  await until(account.page, (before) => syncTimer !== before, armed);
  await account.quiet();
}

// The polling loop's next run, now: the window gains focus. Given an
// account, it first lets a run still under way end, since that run's end
// would replace the timer that the focus arms.
export async function pollNow(target) {
  const page = target.page ?? target;
  if (target.quiet) await target.quiet();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

// What the browser tells the page of its window; headless chromium always
// reports itself visible and focused.
export async function setVisibility(page, state) {
  await page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

export async function setFocus(page, focused) {
  await page.evaluate((f) => {
    document.hasFocus = () => f;
    if (f) window.dispatchEvent(new Event('focus'));
    else window.dispatchEvent(new Event('blur'));
  }, focused);
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  // A colour scheme switched just before would otherwise be caught halfway
  // through the controls' colour transitions.
  await page.screenshot({ path: file, fullPage: false, animations: 'disabled' });
  return file;
}

// What a phone's camera would read from the QR markup: rendered to pixels,
// then decoded.
export function decodeQr(svg) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-qr-'));
  try {
    writeFileSync(join(dir, 'qr.svg'), svg);
    execFileSync('rsvg-convert', ['-o', join(dir, 'qr.png'), join(dir, 'qr.svg')]);
    return execFileSync('zbarimg', ['-q', '--raw', join(dir, 'qr.png')]).toString().trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The pixels of a rectangle of the window (CSS pixels, rounded inwards) that
// are not the given colour, a computed "rgb(r, g, b)": ink where only the
// background should show.
export async function inkIn(page, rect, colour) {
  const x = Math.ceil(rect.left);
  const y = Math.ceil(rect.top);
  const width = Math.floor(rect.right) - x;
  const height = Math.floor(rect.bottom) - y;
  if (width <= 0 || height <= 0) throw new Error(`no room to look at: ${JSON.stringify(rect)}`);
  const png = await page.screenshot({ clip: { x, y, width, height } });
  return page.evaluate(
    async ([data, background]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      const [r, g, b] = background.match(/\d+/g).map(Number);
      let ink = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        if (Math.max(Math.abs(pixels[i] - r), Math.abs(pixels[i + 1] - g), Math.abs(pixels[i + 2] - b)) > 8) ink++;
      }
      return ink;
    },
    [png.toString('base64'), colour],
  );
}

// Every command the page has started so far is in the account's calls: a
// marker call through the same channel comes back only after them.
export async function callsSoFar(account) {
  await account.page.evaluate(() => window.__qvInvoke('status'));
}

// Stands in for the back end, per call key ("messages <id>", "contacts"):
// window.__failing answers every call of a key with its text at once;
// window.__gate holds the next call of a key in the page until the test
// opens it, then lets it run or fails it. Passed to openAccount as `wrap`.
export function standIns() {
  window.__failing = new Map();
  window.__gate = new Map();
  window.__gated = [];
  const real = window.__qvInvoke;
  window.__qvInvoke = async (command, args) => {
    const key = args !== undefined && typeof args.id === 'string' ? `${command} ${args.id}` : command;
    if (window.__failing.has(key)) throw window.__failing.get(key);
    if (window.__gate.has(key)) {
      window.__gate.delete(key);
      const failure = await new Promise((open) => window.__gated.push({ key, open }));
      if (failure !== undefined) throw failure;
    }
    return real(command, args);
  };
}

// With standIns: every call of key fails with text from now on, or, without
// a text, no longer fails.
export const failing = (page, key, text) =>
  page.evaluate(([k, t]) => (t === undefined ? window.__failing.delete(k) : window.__failing.set(k, t)), [key, text]);

// With standIns: the next call of key waits for openGate.
export async function gate(page, key) {
  await page.evaluate((k) => window.__gate.set(k, true), key);
}

export async function waitGated(page, key) {
  await until(page, (k) => window.__gated.some((g) => g.key === k), key);
}

// Opens the first held call of key: it runs, or fails with `failure`.
export async function openGate(page, key, failure) {
  await page.evaluate(
    ([k, f]) => {
      const at = window.__gated.findIndex((g) => g.key === k);
      window.__gated.splice(at, 1)[0].open(f ?? undefined);
    },
    [key, failure ?? null],
  );
}

// Before/after hooks for a test file: one host and one browser for all its
// tests. Tests open their own contexts and close them.
export function suite(t) {
  const env = {};
  t.before(async () => {
    env.host = await startHost();
    env.browser = await launchBrowser();
  });
  t.after(async () => {
    await env.browser?.close();
    env.host?.close();
  });
  return env;
}
