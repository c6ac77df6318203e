// The service worker's side of a download: the payload fetched, decrypted as it arrives and handed on as the
// file's bytes, in constant memory. A broken connection is resumed with a byte range (If-Range: the payload's
// tag); damage or a wrong key errors the stream, so the browser discards what it saved.
import { FormatError, safeFileName } from './format.js';
import { PayloadDecryptor } from './payload.js';

const kResumeAttempts = 8;
const kPauses = [0.5, 1, 2, 4, 8];

export class LinkGone extends Error {}
class Changed extends Error {}

function sleep(seconds) {
  return new Promise((resolve) => setTimeout(resolve, seconds * 1000));
}

// An attachment header for any name: an ASCII stand-in, and the name itself in RFC 8187 form.
export function contentDisposition(name) {
  const saved = safeFileName(name) ?? 'download';
  const ascii = saved.replace(/[^\x20-\x7e]|["\\%]/g, '_');
  const encoded = encodeURIComponent(saved).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encoded}`;
}

// Opens the download: resolves once the server has begun answering, so that a used link is told apart
// before the browser starts saving. job: {token, secret, size, onProgress(bytes), onEnd(error|null)}.
export async function openDownload(job, origin) {
  const url = new URL(`/download?token=${encodeURIComponent(job.token)}`, origin).href;
  let offset = 0;  // payload bytes received and decrypted
  let total = null;
  let tag = null;
  let reader = null;
  let written = 0;
  const decryptor = new PayloadDecryptor(job.secret);

  const request = async () => {
    const headers = {};
    if (offset > 0) {
      headers.Range = `bytes=${offset}-`;
      if (tag) headers['If-Range'] = tag;
    }
    const res = await fetch(url, { headers, cache: 'no-store', credentials: 'omit' });
    if (res.status === 404) throw new LinkGone('This link has been used or has expired.');
    if (offset === 0 && res.status === 200) {
      total = Number(res.headers.get('Content-Length'));
      tag = res.headers.get('ETag');
    } else if (offset > 0 && res.status === 206) {
      const range = /^bytes (\d+)-\d+\/(\d+)$/.exec(res.headers.get('Content-Range') ?? '');
      if (!range || Number(range[1]) !== offset || Number(range[2]) !== total) throw new FormatError('the server sent another part');
    } else if (offset > 0 && res.status === 200) {
      throw new Changed('The file on the server changed during the download, so what was saved is discarded. Open the link again to start over.');
    } else {
      const text = (await res.text().catch(() => '')).trim();
      const error = new Error(text || `the server answered ${res.status}`);
      error.status = res.status;
      throw error;
    }
    reader = res.body.getReader();
  };

  // The first answer, or the one after a break: a download still counted as running (409) or a busy server is
  // waited out; a network error is retried.
  const connect = async () => {
    for (let attempt = 0; ; ++attempt) {
      try {
        await request();
        return;
      } catch (e) {
        if (e instanceof LinkGone || e instanceof FormatError || e instanceof Changed) throw e;
        const passing = e.status === undefined || [409, 500, 502, 503, 504].includes(e.status);
        if (!passing || attempt >= kResumeAttempts) throw e;
        await sleep(kPauses[Math.min(attempt, kPauses.length - 1)]);
      }
    }
  };

  await connect();
  let ended = false;
  const end = (error) => {
    if (ended) return;
    ended = true;
    reader?.cancel().catch(() => {});
    job.onEnd?.(error);
  };
  const stream = new ReadableStream({
    async pull(controller) {
      try {
        for (;;) {
          let chunk;
          try {
            chunk = await reader.read();
          } catch {
            chunk = { broken: true };
          }
          if (chunk.broken || (chunk.done && offset < total)) {
            await connect();
            continue;
          }
          if (chunk.done) {
            for (const piece of await decryptor.finish()) controller.enqueue(piece);
            controller.close();
            end(null);
            return;
          }
          offset += chunk.value.length;
          const pieces = await decryptor.push(chunk.value);
          if (pieces.length === 0) continue;
          for (const piece of pieces) {
            controller.enqueue(piece);
            written += piece.length;
          }
          job.onProgress?.(written);
          return;
        }
      } catch (e) {
        controller.error(e);
        end(e);
      }
    },
    cancel() {
      end(new Error('the download was cancelled'));
    },
  }, { highWaterMark: 1 });
  return new Response(stream, {
    headers: {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': contentDisposition(job.name),
      'Content-Length': String(job.size),
      'X-Content-Type-Options': 'nosniff',
    },
  });
}

// The sentence the page shows for what ended a download.
export function downloadFailureText(error) {
  if (error instanceof LinkGone || error instanceof Changed) return error.message;
  if (error instanceof FormatError) {
    return `The download was stopped and the partial file discarded: the file is damaged or the link is wrong (${error.message}).`;
  }
  return `The download failed: ${error?.message ?? error}. Open the link again to retry.`;
}
