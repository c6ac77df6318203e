// Sending: the file encrypted record by record as it is read, uploaded through the tus endpoint in chunks of
// about 16 MiB. After a network failure or a server restart it asks the server for its offset and goes on from
// there, encrypting the record that holds the offset again (same key and salt: the same bytes).
import { kSecretBytes, linkFor, tokenFor } from './format.js';
import { PayloadEncryptor } from './payload.js';
import { TusError, appendBytes, createUpload, terminateUpload, uploadOffset } from './tus.js';

const kChunkRecords = 256;  // 16 MiB of payload a PATCH
const kRetryPauses = [1, 2, 4, 8, 15];  // seconds; the last repeats

export class SendCancelled extends Error {}

function pause(seconds, signal) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, seconds * 1000);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(new SendCancelled());
    }, { once: true });
  });
}

// Sentences for what the server said, for the page to show.
export function sendFailureText(error) {
  if (error instanceof TusError) {
    switch (error.status) {
      case 404: return 'The server no longer has this upload (it may have expired). Please send the file again.';
      case 413: return 'This file is larger than the server accepts (32 GB).';
      case 429: return 'Too many uploads from this address at once. Please wait a little and try again.';
      case 507: return 'The server has no room for this file right now. Please try again later.';
      default: return `The server refused the upload: ${error.message}`;
    }
  }
  if (error?.name === 'NotReadableError' || error?.name === 'NotFoundError') {
    return 'The file could no longer be read; it may have been changed or moved. Please choose it again.';
  }
  return `The upload failed: ${error?.message ?? error}`;
}

// A server answer worth waiting out (busy, restarting, the previous append not yet settled) or a network error.
function passing(error) {
  return !(error instanceof TusError) || [408, 423, 500, 502, 503, 504].includes(error.status);
}

// Sends file; onProgress({sent, total, retrying}) as it goes. Resolves with the link; rejects with
// SendCancelled after signal aborted (the upload is then terminated) or with the error that ended it.
export async function sendFile(file, { origin, signal, onProgress }) {
  const secret = crypto.getRandomValues(new Uint8Array(kSecretBytes));
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const meta = { name: file.name, size: file.size, type: file.type || 'application/octet-stream' };
  const enc = await PayloadEncryptor.create(file, meta, secret, salt);
  const token = await tokenFor(secret);
  const total = enc.length;
  let url = null;
  let failures = 0;
  const report = (sent, retrying = 0) => onProgress?.({ sent, total, retrying });
  // A pause that grows with the failures in a row.
  const waitOut = async () => {
    const seconds = kRetryPauses[Math.min(failures, kRetryPauses.length - 1)];
    failures += 1;
    onProgress?.({ sent: null, total, retrying: seconds });
    await pause(seconds, signal);
  };
  // Runs step until it succeeds, waiting out passing failures.
  const persist = async (step) => {
    for (;;) {
      if (signal.aborted) throw new SendCancelled();
      try {
        const value = await step();
        failures = 0;
        return value;
      } catch (e) {
        if (signal.aborted) throw new SendCancelled();
        if (!passing(e)) throw e;
        await waitOut();
      }
    }
  };
  try {
    url = await persist(() => createUpload(new URL('/upload/tus', origin).href, total, token, signal));
    let offset = 0;
    let next = null;  // the next chunk, encrypted while the current one travels
    report(0);
    while (offset < total) {
      const at = offset;
      const chunk = next && next.at === at ? await next.chunk : await enc.partsFrom(at, kChunkRecords);
      const end = at + chunk.length;
      next = end < total ? { at: end, chunk: enc.partsFrom(end, kChunkRecords) } : null;
      next?.chunk.catch(() => {});  // read again when used; a failure shows then
      try {
        offset = await appendBytes(url, at, new Blob(chunk.parts), signal);
        failures = 0;
        report(offset);
      } catch (e) {
        if (signal.aborted) throw new SendCancelled();
        if (!passing(e) && !(e instanceof TusError && e.status === 409)) throw e;
        if (passing(e)) await waitOut();
        try {
          offset = await persist(() => uploadOffset(url, signal));
        } catch (lost) {
          // The last append may have completed the upload, its answer lost with the connection: a finished upload
          // is no longer known by its address, but the transfer is there under the token.
          if (lost instanceof TusError && lost.status === 404 && end === total && await transferExists(origin, token)) break;
          throw lost;
        }
        report(offset);
      }
    }
    return linkFor(origin, secret);
  } catch (e) {
    if (url && (e instanceof SendCancelled || signal.aborted)) await terminate(url);
    throw signal.aborted ? new SendCancelled() : e;
  }
}

async function transferExists(origin, token) {
  const res = await fetch(new URL(`/download?token=${encodeURIComponent(token)}&preview=1`, origin), { cache: 'no-store' });
  await res.body?.cancel();
  return res.status === 200;
}

// The server may still be settling the append the abort broke off (423): asked again a few times.
async function terminate(url) {
  for (let attempt = 0; attempt < 20; ++attempt) {
    try {
      await terminateUpload(url);
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}
