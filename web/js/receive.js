// Receiving: the preview's first record decrypted for the name and size, then the download handed to the
// service worker, which streams it to the browser's download as it decrypts.
import { FormatError, UnsafeName, fromBase64url, safeFileName, tokenFor } from './format.js';
import { readPreview } from './payload.js';

export class LinkProblem extends Error {}

// The file's header, or a LinkProblem whose message a person can read.
export async function previewLink(secret, origin) {
  const token = await tokenFor(secret);
  let res;
  try {
    res = await fetch(new URL(`/download?token=${encodeURIComponent(token)}&preview=1`, origin), { cache: 'no-store' });
  } catch {
    throw new LinkProblem('The server could not be reached. Please check the connection and reload the page.');
  }
  if (res.status === 404) throw new LinkProblem('This link has been used or has expired.');
  if (res.status === 429) throw new LinkProblem('Too many attempts from this address. Please wait a few minutes.');
  if (res.status !== 200) throw new LinkProblem(`The server could not show this file right now (${res.status}). Please try again shortly.`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  try {
    return { token, meta: await readPreview(secret, bytes) };
  } catch (e) {
    if (e instanceof FormatError) {
      if (e instanceof UnsafeName) throw new LinkProblem('The file has a name that cannot be saved safely, so it is not offered for download.');
      throw new LinkProblem('This link does not open the file: the link may be incomplete or mistyped, or the file is damaged.');
    }
    throw e;
  }
}

let registration = null;

// The client's service worker, active; it serves /app/dl/.
export async function downloadWorker() {
  if (!('serviceWorker' in navigator)) throw new LinkProblem('This browser cannot save large files from this page (no service workers).');
  if (!registration) {
    registration = await navigator.serviceWorker.register('/app/sw.js', { scope: '/app/', type: 'module' });
  }
  // Not navigator.serviceWorker.ready: that waits for a worker of this page's own scope, and "/" is outside "/app/".
  const worker = registration.installing ?? registration.waiting;
  if (!registration.active && worker) {
    await new Promise((resolve) => {
      worker.addEventListener('statechange', () => { if (worker.state === 'activated' || worker.state === 'redundant') resolve(); });
    });
  }
  if (!registration.active) throw new LinkProblem('The page could not start its download helper. Please reload the page.');
  return registration.active;
}

const kAcceptWait = 10000;  // ms for the worker to take the job
const kStartWait = 5000;  // ms for the browser to bring the click to the worker before it is clicked again
const kClicks = 3;

function click(href) {
  const link = document.createElement('a');
  link.href = href;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}

// Starts the download; events: onProgress(bytes), onDone(), onFailed(text). Resolves once the worker holds the
// job and the link is clicked.
export async function startDownload({ token, secret, meta }, handlers) {
  const worker = await downloadWorker();
  const id = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const channel = new MessageChannel();
  // Messages from the page keep the worker running while it streams.
  const keepAlive = setInterval(() => worker.postMessage({ type: 'ping' }), 10000);
  let accepted;
  const taken = new Promise((resolve) => { accepted = resolve; });
  let started = false;
  let watch = null;
  let over = false;
  const finish = (failure) => {
    if (over) return;
    over = true;
    clearInterval(keepAlive);
    clearInterval(watch);
    channel.port1.close();
    if (failure === null) handlers.onDone?.();
    else handlers.onFailed?.(failure);
  };
  channel.port1.onmessage = ({ data }) => {
    if (data.type === 'accepted') accepted(true);
    if (data.type === 'started') started = true;
    if (data.type === 'progress') handlers.onProgress?.(data.bytes);
    if (data.type === 'done') finish(null);
    if (data.type === 'failed') finish(data.text);
  };
  worker.postMessage({ type: 'download', id, token, secret, name: meta.name, size: meta.size }, [channel.port2]);
  const waited = setTimeout(() => accepted(false), kAcceptWait);
  const ok = await taken;
  clearTimeout(waited);
  if (!ok) {
    clearInterval(keepAlive);
    channel.port1.close();
    throw new LinkProblem('The page could not start its download helper. Please reload the page.');
  }
  const href = `/app/dl/${id}/${encodeURIComponent(safeFileName(meta.name) ?? 'download')}`;
  click(href);
  // A click whose navigation never reached the worker (the worker holds the job until one does) is clicked
  // again, and the page says so if none ever arrives, instead of waiting for ever.
  let clicks = 1;
  watch = setInterval(() => {
    if (started || over) {
      clearInterval(watch);
    } else if (clicks < kClicks) {
      clicks += 1;
      click(href);
    } else {
      finish('The download did not start. Please reload the page and try again.');
    }
  }, kStartWait);
}

export function secretOfPage() {
  const fragment = window.location.hash.slice(1);
  if (!fragment) return null;
  const bytes = fromBase64url(fragment);
  return bytes && bytes.length === 16 ? bytes : undefined;
}
