// The two clients speak one format: a file sent by the command-line client is received in the browser, and one
// sent in the browser is received by the command-line client, byte for byte under the same name.
// QS_SERVER_BINARY and QS_CLIENT_BINARY come from CTest.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { ServerHome, tempDir } from '../node/support/server.mjs';
import { download, launchBrowser, openLink, sendThroughPage, sha256File } from './support/browser.mjs';

const run = promisify(execFile);
const server = process.env.QS_SERVER_BINARY;
const client = process.env.QS_CLIENT_BINARY;
if (!server || !client) throw new Error('QS_SERVER_BINARY and QS_CLIENT_BINARY must name the built programs');

const work = tempDir('qs-web-cli-');
const clientEnv = { ...process.env, XDG_STATE_HOME: path.join(work, 'state'), HOME: work };
let browser;
let home;
let origin;

function fileOf(name, size) {
  const bytes = randomBytes(size);
  const file = path.join(work, name);
  writeFileSync(file, bytes);
  return { file, name, sha256: createHash('sha256').update(bytes).digest('hex') };
}

before(async () => {
  browser = await launchBrowser(path.join(work, 'downloads'));
  home = await new ServerHome(server, { env: { QS_WEB_CLIENT: 'on' } }).init();
  await home.start();
  origin = `http://localhost:${home.httpPort}`;
});

after(async () => {
  await browser?.close();
  await home?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('a file sent by the command-line client is received in the browser', { timeout: 300000 }, async () => {
  const sent = fileOf('Quartalsbericht März.pdf', 40 * 1024 * 1024 + 17);
  const { stdout } = await run(client, ['send', sent.file, '--server', `${origin}/`], { env: clientEnv });
  const link = stdout.trim().split('\n').pop();
  assert.match(link, /^http:\/\/localhost:\d+\/#[A-Za-z0-9_-]{22}$/);
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  assert.equal((await openLink(page, link)).name, sent.name);
  const saved = await download(page);
  assert.equal(saved.failure, null);
  assert.equal(saved.handle.suggestedFilename(), sent.name);
  assert.equal(await sha256File(saved.path), sent.sha256);
  rmSync(saved.path);
  await context.close();
});

test('a file sent in the browser is received by the command-line client', { timeout: 300000 }, async () => {
  const sent = fileOf('photo 1.jpg', 3 * 65519 + 5);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  const link = await sendThroughPage(page, sent.file);
  const out = path.join(work, 'received');
  mkdirSync(out);
  await run(client, ['receive', link, '-o', out], { env: clientEnv });
  assert.deepEqual(readdirSync(out), [sent.name]);
  assert.equal(await sha256File(path.join(out, sent.name)), sent.sha256);
  await context.close();
});
