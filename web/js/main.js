// The page: the send form, or, when the address carries a link's secret, the receive view.
import { encodeQr } from './qr.js';
import { LinkProblem, previewLink, secretOfPage, startDownload } from './receive.js';
import { SendCancelled, sendFailureText, sendFile } from './send.js';

const $ = (id) => document.getElementById(id);

export function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return 'a moment';
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min`;
  return `${Math.floor(seconds / 3600)} h ${Math.round((seconds % 3600) / 60)} min`;
}

function show(id, visible = true) {
  $(id).hidden = !visible;
}

// The rate over the last few seconds, for the time left.
class RateMeter {
  constructor() {
    this.samples = [];
  }

  add(bytes) {
    const now = performance.now();
    this.samples.push([now, bytes]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 5000) this.samples.shift();
    const [t0, b0] = this.samples[0];
    return now > t0 ? ((bytes - b0) * 1000) / (now - t0) : 0;
  }
}

function drawQr(container, text) {
  const modules = encodeQr(text);
  const n = modules.length;
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', `-4 -4 ${n + 8} ${n + 8}`);
  svg.setAttribute('aria-hidden', 'true');
  const background = document.createElementNS(svg.namespaceURI, 'rect');
  for (const [k, v] of [['x', -4], ['y', -4], ['width', n + 8], ['height', n + 8], ['fill', '#fff']]) background.setAttribute(k, v);
  const path = document.createElementNS(svg.namespaceURI, 'path');
  let d = '';
  modules.forEach((row, y) => row.forEach((dark, x) => { if (dark) d += `M${x} ${y}h1v1h-1z`; }));
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(background, path);
  container.replaceChildren(svg);
}

// ---- Send

let sending = null;  // the AbortController of the send in progress

function resetSend() {
  show('send-pick');
  show('send-progress-box', false);
  show('send-result', false);
  $('send-error').textContent = '';
  $('file').value = '';
}

async function send(file) {
  if (sending) return;
  resetSend();
  show('send-pick', false);
  show('send-progress-box');
  $('send-name').textContent = `${file.name} (${formatBytes(file.size)})`;
  const bar = $('send-bar');
  const status = $('send-status');
  bar.value = 0;
  status.textContent = 'Encrypting and uploading…';
  const meter = new RateMeter();
  sending = new AbortController();
  $('cancel').focus();
  try {
    const link = await sendFile(file, {
      origin: window.location.origin,
      signal: sending.signal,
      onProgress: ({ sent, total, retrying }) => {
        if (sent === null) {
          status.textContent = `The connection to the server was lost; trying again in ${retrying} s…`;
          return;
        }
        bar.max = total;
        bar.value = sent;
        const rate = meter.add(sent);
        const left = rate > 0 ? (total - sent) / rate : Infinity;
        status.textContent = `${formatBytes(sent)} of ${formatBytes(total)} sent` +
          (sent > 0 && sent < total ? `, ${formatBytes(Math.round(rate))}/s, about ${formatDuration(left)} left` : '');
      },
    });
    show('send-progress-box', false);
    show('send-result');
    $('link').value = link;
    drawQr($('qr'), link);
    $('link').focus();
    $('link').select();
  } catch (e) {
    show('send-progress-box', false);
    show('send-pick');
    $('send-error').textContent = e instanceof SendCancelled ? 'The upload was cancelled and removed from the server.' : sendFailureText(e);
  } finally {
    sending = null;
  }
}

function setUpSend() {
  show('send');
  $('choose').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', () => { if ($('file').files[0]) send($('file').files[0]); });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const file = e.dataTransfer?.files?.[0];
    if (file) send(file);
  });
  $('cancel').addEventListener('click', () => {
    $('send-status').textContent = 'Cancelling…';
    sending?.abort();
  });
  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('link').value);
      $('copy-status').textContent = 'The link was copied.';
    } catch {
      $('link').select();
      $('copy-status').textContent = 'The link could not be copied automatically; it is selected, so copy it with Ctrl+C.';
    }
  });
  $('send-another').addEventListener('click', () => {
    resetSend();
    $('choose').focus();
  });
}

// ---- Receive

async function receive(secret) {
  show('receive');
  const status = $('recv-status');
  const error = $('recv-error');
  status.textContent = 'Looking up the file…';
  let found;
  try {
    found = await previewLink(secret, window.location.origin);
  } catch (e) {
    status.textContent = '';
    error.textContent = e instanceof LinkProblem ? e.message : `Something went wrong: ${e.message}`;
    return;
  }
  $('recv-name').textContent = found.meta.name;  // text, never markup
  $('recv-size').textContent = formatBytes(found.meta.size);
  show('recv-info');
  show('download');
  status.textContent = 'The file is ready. It can be downloaded once.';
  $('download').focus();
  $('download').addEventListener('click', async () => {
    $('download').disabled = true;
    error.textContent = '';
    const bar = $('recv-bar');
    bar.max = Math.max(1, found.meta.size);
    bar.value = 0;
    show('recv-bar');
    status.textContent = 'Downloading and decrypting…';
    try {
      await startDownload({ token: found.token, secret, meta: found.meta }, {
        onProgress: (bytes) => {
          bar.value = bytes;
          status.textContent = `${formatBytes(bytes)} of ${formatBytes(found.meta.size)} received`;
        },
        onDone: () => {
          bar.value = bar.max;
          status.textContent = 'Downloaded. The link has now been used and no longer works.';
          document.body.dataset.download = 'done';
        },
        onFailed: (text) => {
          show('recv-bar', false);
          status.textContent = '';
          error.textContent = text;
          document.body.dataset.download = 'failed';
        },
      });
    } catch (e) {
      error.textContent = e instanceof LinkProblem ? e.message : `The download could not start: ${e.message}`;
      $('download').disabled = false;
    }
  });
}

function start() {
  if (!window.isSecureContext || !globalThis.crypto?.subtle) {
    show('insecure');
    return;
  }
  const secret = secretOfPage();
  if (secret === undefined) {
    show('receive');
    $('recv-error').textContent = 'This link is incomplete or mistyped: the part after "#" is not a valid key.';
  } else if (secret) {
    receive(secret);
  } else {
    setUpSend();
  }
  window.addEventListener('hashchange', () => window.location.reload());
}

start();
