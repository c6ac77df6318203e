// Debian's Chromium driven headless through playwright-core, and the steps of the browser client a person takes:
// send a file, open a link, download.
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is not installed in tests/web (scripts/install-deps.sh runs npm ci there): ${e}`);
}

export const kChromium = process.env.QS_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser(downloadsPath, args = []) {
  return chromium.launch({ executablePath: kChromium, headless: true, downloadsPath,
    args: ['--no-sandbox', '--disable-dev-shm-usage', ...args] });
}

// Every URL the context asks for, the service worker's requests included.
export function recordRequests(context) {
  const urls = [];
  context.on('request', (request) => urls.push(request.url()));
  return urls;
}

// What the page reported as broken: script errors, and console errors such as refused policies.
export function recordProblems(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  return problems;
}

export async function sha256File(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

// Chooses file on the send page; resolves with the link once the page shows it.
export async function sendThroughPage(page, file, timeout = 300000) {
  await page.setInputFiles('#file', file);
  await page.waitForSelector('#send-result:not([hidden]), #send-error:not(:empty)', { timeout });
  const error = await page.textContent('#send-error');
  if (error) throw new Error(`the page says: ${error}`);
  return page.inputValue('#link');
}

// Opens the link in the page and waits for what the receive view says: the name and size, or its error.
export async function openLink(page, link) {
  await page.goto(link);
  await page.waitForSelector('#download:not([hidden]), #recv-error:not(:empty)', { timeout: 30000 });
  return {
    name: await page.textContent('#recv-name'),
    size: await page.textContent('#recv-size'),
    error: await page.textContent('#recv-error'),
  };
}

// Clicks Download; resolves with the browser's download (playwright's handle) and the page's closing words. The
// caller removes the saved file (path) once it has looked at it.
export async function download(page, timeout = 300000) {
  const started = page.waitForEvent('download', { timeout });
  await page.click('#download');
  const handle = await started;
  const failure = await handle.failure();
  await page.waitForFunction(() => document.body.dataset.download, null, { timeout: 30000 });
  return {
    handle,
    failure,
    path: failure ? null : await handle.path(),
    status: await page.textContent('#recv-status'),
    error: await page.textContent('#recv-error'),
  };
}
