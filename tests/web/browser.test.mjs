// The browser client in Debian's Chromium against the real server: a large file sent from one browser context and
// received in another, a send that survives the server's kill -9, a used link, a damaged payload, the page's
// security headers and its requests, and the page over plain HTTP on another host than localhost.
// The server binary comes as QS_SERVER_BINARY (CTest passes the built target).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import {
  closeSync, createWriteStream, existsSync, openSync, readdirSync, readSync, rmSync, statSync, writeFileSync, writeSync,
} from 'node:fs';
import { once } from 'node:events';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ServerHome, eventually, tempDir } from '../node/support/server.mjs';
import {
  download, launchBrowser, openLink, recordProblems, recordRequests, sendThroughPage, sha256File,
} from './support/browser.mjs';

const binary = process.env.QS_SERVER_BINARY;
if (!binary) throw new Error('QS_SERVER_BINARY must name the built server');

const MiB = 1024 * 1024;
const work = tempDir('qs-web-');
const downloads = path.join(work, 'downloads');
let browser;

async function randomFile(name, size) {
  const file = path.join(work, name);
  const out = createWriteStream(file);
  const hash = createHash('sha256');
  for (let written = 0; written < size; written += MiB) {
    const piece = randomBytes(Math.min(MiB, size - written));
    hash.update(piece);
    if (!out.write(piece)) await once(out, 'drain');
  }
  out.end();
  await once(out, 'finish');
  return { file, size, sha256: hash.digest('hex') };
}

let large;
before(async () => {
  large = await randomFile('holiday photos.tar', 300 * MiB);
  browser = await launchBrowser(downloads, ['--host-resolver-rules=MAP plain.test 127.0.0.1']);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// A server with the browser client on, for the time of one test.
async function withWebServer(body) {
  const home = await new ServerHome(binary, { env: { QS_WEB_CLIENT: 'on' } }).init();
  try {
    await home.start();
    home.origin = `http://localhost:${home.httpPort}`;
    await body(home);
  } finally {
    await home.stop();
  }
}

// Opens link in a fresh context (first given to prepare), downloads, and checks that what was saved is the file.
async function receiveAndCheck(link, expected, prepare = async () => {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  try {
    await prepare(context);
    const page = await context.newPage();
    await openLink(page, link);
    const saved = await download(page);
    assert.equal(saved.failure, null);
    assert.equal(await sha256File(saved.path), expected.sha256);
    rmSync(saved.path);
  } finally {
    await context.close();
  }
}

function onlyFrom(origin, urls) {
  const elsewhere = urls.filter((u) => new URL(u).origin !== origin);
  assert.deepEqual(elsewhere, [], 'requests to another host');
  assert.ok(urls.length > 0);
}

test('a large file sent from one browser is received in another byte for byte, once, from no other host', { timeout: 600000 }, () => withWebServer(async (home) => {
  const sender = await browser.newContext();
  const senderRequests = recordRequests(sender);
  const sendPage = await sender.newPage();
  const sendProblems = recordProblems(sendPage);
  await sendPage.goto(`${home.origin}/`);
  const link = await sendThroughPage(sendPage, large.file);
  assert.match(link, new RegExp(`^${home.origin}/#[A-Za-z0-9_-]{22}$`));
  assert.ok(await sendPage.$('#qr svg path'), 'a QR code is drawn');

  const receiver = await browser.newContext({ acceptDownloads: true });
  const receiverRequests = recordRequests(receiver);
  const page = await receiver.newPage();
  const problems = recordProblems(page);
  const shown = await openLink(page, link);
  assert.deepEqual(shown, { name: 'holiday photos.tar', size: '300 MB', error: '' });
  const saved = await download(page);
  assert.equal(saved.failure, null);
  assert.equal(saved.handle.suggestedFilename(), 'holiday photos.tar');
  assert.equal(statSync(saved.path).size, large.size);
  assert.equal(await sha256File(saved.path), large.sha256);
  rmSync(saved.path);
  assert.match(saved.status, /Downloaded/);

  // The link is used up now, and says so.
  const again = await (await browser.newContext()).newPage();
  assert.equal((await openLink(again, link)).error, 'This link has been used or has expired.');

  // The secret never reached the server: no request carries the fragment.
  const secret = new URL(link).hash.slice(1);
  for (const urls of [senderRequests, receiverRequests]) {
    onlyFrom(home.origin, urls);
    assert.ok(!urls.some((u) => u.includes(secret)));
  }
  assert.ok(receiverRequests.some((u) => u.includes('/download?token=') && !u.includes('preview')),
    'the service worker fetched the payload');
  assert.deepEqual([...sendProblems, ...problems], []);
  await sender.close();
  await receiver.close();
}));

test('a send resumes by itself after the server is killed in the middle of an append', { timeout: 600000 }, () => withWebServer(async (home) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const methods = [];
  page.on('request', (r) => { if (r.url().includes('/upload/tus')) methods.push(r.method()); });
  const partSize = () => {
    const parts = readdirSync(path.join(home.dir, 'uploads')).filter((f) => f.startsWith('resumable_'));
    return parts.length ? statSync(path.join(home.dir, 'uploads', parts[0])).size : 0;
  };
  // The third append is let through, and the server killed once part of it is on disk.
  let patches = 0;
  let killed = null;
  await page.route('**/upload/tus/*', async (route) => {
    if (route.request().method() !== 'PATCH' || ++patches !== 3) return route.continue();
    await route.continue();
    await eventually(() => partSize() > 32 * MiB || methods.filter((m) => m === 'PATCH').length > 3, 'bytes of the third append');
    killed = home.process.kill();
  });
  await page.goto(`${home.origin}/`);
  const sent = sendThroughPage(page, large.file);
  await eventually(() => killed !== null, 'the kill', 120000);
  assert.equal((await killed).signal, 'SIGKILL');
  await page.unroute('**/upload/tus/*');
  await eventually(async () => /trying again/.test(await page.textContent('#send-status')), 'the page to notice');
  await home.start();
  const link = await sent;
  assert.equal(methods.filter((m) => m === 'POST').length, 1, 'the same upload went on');
  assert.ok(methods.includes('HEAD'), 'the page asked the server where to go on');

  const receiver = await browser.newContext({ acceptDownloads: true });
  const receivePage = await receiver.newPage();
  await openLink(receivePage, link);
  const saved = await download(receivePage);
  assert.equal(saved.failure, null);
  assert.equal(await sha256File(saved.path), large.sha256);
  await context.close();
  await receiver.close();
}));

test('a download broken off by a restart of the server goes on with a range and saves the whole file', { timeout: 600000 }, () => withWebServer(async (home) => {
  const context = await browser.newContext({ acceptDownloads: true });
  const payloadRequests = [];
  context.on('request', (r) => { if (r.url().includes('/download?token=') && !r.url().includes('preview')) payloadRequests.push(r.headers()); });
  const page = await context.newPage();
  await page.goto(`${home.origin}/`);
  const link = await sendThroughPage(page, large.file);
  const receivePage = await context.newPage();
  await openLink(receivePage, link);
  const saved = download(receivePage);
  // Killed once part of the file has arrived, and started again on the same directory.
  await eventually(() => receivePage.evaluate(() => document.querySelector('#recv-bar').value > 0), 'the first bytes',
    120000);
  await home.process.kill();
  await home.start();
  const result = await saved;
  assert.equal(result.failure, null);
  assert.equal(await sha256File(result.path), large.sha256);
  rmSync(result.path);
  assert.ok(payloadRequests.length >= 2, 'the download was not broken off');
  const resumed = payloadRequests.at(-1);
  assert.match(resumed.range ?? '', /^bytes=\d+-$/);
  assert.match(resumed['if-range'] ?? '', /^"/);
  await context.close();
}));

test('a download whose hand-over reaches the service worker after the click still starts and saves the file', { timeout: 300000 }, () => withWebServer(async (home) => {
  const small = await randomFile('late.bin', 3 * MiB);
  const sender = await browser.newContext();
  const page = await sender.newPage();
  await page.goto(`${home.origin}/`);
  const link = await sendThroughPage(page, small.file);
  await sender.close();
  // The worker's message handler held back, so that the click's navigation reaches the worker first, as it
  // sometimes does on a busy machine.
  await receiveAndCheck(link, small, (context) => context.route('**/app/sw.js', async (route) => {
    const res = await route.fetch();
    const held = `const addListener = self.addEventListener.bind(self);
self.addEventListener = (type, handler, ...rest) => addListener(type, type !== 'message' ? handler
  : (event) => { const { data, ports } = event; setTimeout(() => handler({ data, ports }), 500); }, ...rest);
`;
    await route.fulfill({ response: res, body: held + await res.text() });
  }));
}));

test('a damaged payload is refused and the partial download discarded', { timeout: 300000 }, () => withWebServer(async (home) => {
  const small = await randomFile('report.pdf', 3 * MiB);
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(`${home.origin}/`);
  const link = await sendThroughPage(page, small.file);
  // One bit of the stored payload's 20th record flipped, past the first record the preview reads.
  const uploads = path.join(home.dir, 'uploads');
  const stored = path.join(uploads, readdirSync(uploads).find((f) => f.startsWith('transfer_')));
  const fd = openSync(stored, 'r+');
  const at = 21 + 20 * 65536 + 100;
  const byte = Buffer.alloc(1);
  readSync(fd, byte, 0, 1, at);
  byte[0] ^= 1;
  writeSync(fd, byte, 0, 1, at);
  closeSync(fd);

  const receivePage = await context.newPage();
  assert.equal((await openLink(receivePage, link)).name, 'report.pdf');
  const before = existsSync(downloads) ? readdirSync(downloads) : [];
  const saved = await download(receivePage);
  assert.notEqual(saved.failure, null, 'the browser did not fail the download');
  assert.match(saved.error, /damaged/);
  // Nothing of it is left in the downloads folder, not even a partial file.
  assert.deepEqual(readdirSync(downloads).filter((f) => !before.includes(f)), []);
  await context.close();
}));

test('a cancelled send is removed from the server', { timeout: 300000 }, () => withWebServer(async (home) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const uploads = path.join(home.dir, 'uploads');
  const partial = () => readdirSync(uploads).filter((f) => f.startsWith('resumable_'));
  // The second append is held until Cancel was pressed, so the upload is surely in progress then.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let patches = 0;
  await page.route('**/upload/tus/*', async (route) => {
    if (route.request().method() === 'PATCH' && ++patches === 2) await held;
    await route.continue().catch(() => {});
  });
  await page.goto(`${home.origin}/`);
  await page.setInputFiles('#file', large.file);
  await eventually(() => patches === 2, 'the second append');
  assert.equal(partial().length, 1);
  await page.click('#cancel');
  release();
  await page.waitForSelector('#send-error:not(:empty)');
  assert.equal(await page.textContent('#send-error'), 'The upload was cancelled and removed from the server.');
  assert.deepEqual(partial(), []);
  await context.close();
}));

test('a file name with markup in it is shown as text', { timeout: 120000 }, () => withWebServer(async (home) => {
  const name = '<img src=x onerror="document.title=1">.txt';
  const file = path.join(work, name);
  writeFileSync(file, 'hello');
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${home.origin}/`);
  const link = await sendThroughPage(page, file);
  const receivePage = await context.newPage();
  assert.equal((await openLink(receivePage, link)).name, name);
  assert.equal(await receivePage.$$eval('main img', (found) => found.length), 0);
  await context.close();
}));

test('the page and its files come with their security headers and cache rules', () => withWebServer(async (home) => {
  const index = await fetch(`${home.origin}/`);
  assert.equal(index.status, 200);
  const html = await index.text();
  const assets = [...html.matchAll(/(?:src|href)="(\/app\/[0-9a-f]{16}\/[^"]+)"/g)].map((m) => m[1]);
  assert.ok(assets.some((a) => a.endsWith('/js/main.js')) && assets.some((a) => a.endsWith('.css')), html);
  assert.ok(!/<script>|<style|style=/.test(html), 'inline script or style');
  const expectations = [['/', 'text/html', 'no-cache'], ['/app/sw.js', 'text/javascript', 'no-cache'],
    ...assets.map((a) => [a, null, 'public, max-age=31536000, immutable'])];
  for (const [url, type, cache] of expectations) {
    const res = await fetch(`${home.origin}${url}`);
    assert.equal(res.status, 200, url);
    assert.equal(res.headers.get('content-security-policy'), "default-src 'self'; frame-ancestors 'none'", url);
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer', url);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', url);
    assert.equal(res.headers.get('cache-control'), cache, url);
    if (type) assert.ok(res.headers.get('content-type').startsWith(type), url);
  }
  const unknown = [['GET', '/app/nothing.js', 404], ['POST', '/', 405], ['GET', '/app/sw.js?x=1', 200]];
  for (const [method, url, status] of unknown) assert.equal((await fetch(`${home.origin}${url}`, { method })).status, status, `${method} ${url}`);
}));

test('without QS_WEB_CLIENT "/" and "/app/" answer as any unknown path', async () => {
  const off = await new ServerHome(binary).init();
  try {
    await off.start();
    for (const url of ['/', '/app/sw.js']) assert.equal((await fetch(`http://localhost:${off.httpPort}${url}`)).status, 404, url);
  } finally {
    await off.stop();
  }
});

test('over plain HTTP on a host other than localhost the page says the server needs HTTPS', () => withWebServer(async (home) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://plain.test:${home.httpPort}/`);
  await page.waitForSelector('#insecure:not([hidden])');
  assert.match(await page.textContent('#insecure'), /needs HTTPS/);
  assert.equal(await page.isHidden('#send'), true);
  await context.close();
}));

test('at phone width the send form fits and is reached and opened by keyboard', () => withWebServer(async (home) => {
  const context = await browser.newContext({ viewport: { width: 360, height: 740 }, isMobile: true });
  const page = await context.newPage();
  // Listened for before the page loads: playwright turns the interception of file choosers on without waiting,
  // so a key pressed right after it could open the chooser before it is caught.
  const chooser = page.waitForEvent('filechooser');
  await page.goto(`${home.origin}/`);
  await page.waitForSelector('#send:not([hidden])');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'scrolls sideways');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'choose');
  await page.keyboard.press('Enter');
  await chooser;
  await context.close();
}));
