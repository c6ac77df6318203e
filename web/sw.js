// The client's service worker: it serves the downloads under /app/dl/, decrypting them as they arrive, so that
// the browser saves a file of any size without it ever being held in memory. Everything else goes to the
// network untouched.
import { downloadFailureText, openDownload } from '@ASSETS@/js/download_stream.js';

const jobs = new Map();  // download id -> what the page handed over for it

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const data = event.data;
  if (data?.type !== 'download' || !event.ports[0]) return;
  jobs.set(data.id, { ...data, port: event.ports[0] });
  // The page clicks its link only after this: a navigation can reach the worker before a message sent ahead of
  // it, and would then find no job.
  event.ports[0].postMessage({ type: 'accepted' });
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith('/app/dl/')) return;
  const id = url.pathname.split('/')[3];
  const job = jobs.get(id);
  jobs.delete(id);
  // Unknown (a reload, an old address): 204 leaves the page where it is.
  if (!job) {
    event.respondWith(new Response(null, { status: 204 }));
    return;
  }
  const port = job.port;
  port.postMessage({ type: 'started' });
  let shown = 0;
  job.onProgress = (bytes) => {
    const now = Date.now();
    if (now - shown < 200) return;  // a few updates a second are enough for a progress bar
    shown = now;
    port.postMessage({ type: 'progress', bytes });
  };
  job.onEnd = (error) => port.postMessage(error ? { type: 'failed', text: downloadFailureText(error) } : { type: 'done' });
  event.respondWith(openDownload(job, self.location.origin).catch((error) => {
    port.postMessage({ type: 'failed', text: downloadFailureText(error) });
    return new Response(null, { status: 204 });
  }));
});
