// A small tus 1.0 client on fetch: create, append, ask for the offset, terminate. Failures come back as
// TusError (the server answered) or as the fetch's own TypeError (the network failed).
const kVersion = '1.0.0';

export class TusError extends Error {
  constructor(status, text) {
    super(text || `the server answered ${status}`);
    this.name = 'TusError';
    this.status = status;
  }
}

function base64Text(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

async function failure(res) {
  const text = (await res.text().catch(() => '')).trim();
  return new TusError(res.status, text);
}

// The upload's address (absolute) on the server for length bytes stored under token.
export async function createUpload(endpoint, length, token, signal) {
  const res = await fetch(endpoint, {
    method: 'POST',
    signal,
    headers: { 'Tus-Resumable': kVersion, 'Upload-Length': String(length), 'Upload-Metadata': `token ${base64Text(token)}` },
  });
  if (res.status !== 201) throw await failure(res);
  const location = res.headers.get('Location');
  if (!location) throw new TusError(res.status, 'the server gave the upload no address');
  return new URL(location, endpoint).href;
}

export async function uploadOffset(url, signal) {
  const res = await fetch(url, { method: 'HEAD', signal, cache: 'no-store', headers: { 'Tus-Resumable': kVersion } });
  if (res.status !== 200) throw new TusError(res.status, '');
  const offset = Number(res.headers.get('Upload-Offset'));
  if (!Number.isSafeInteger(offset) || offset < 0) throw new TusError(res.status, 'the server gave no offset');
  return offset;
}

// Appends body (a Blob: Chromium hands an ArrayBuffer body to the network a small piece at a time, about 20 MB/s
// on loopback, a Blob at full speed) at offset; the offset the server has afterwards.
export async function appendBytes(url, offset, body, signal) {
  const res = await fetch(url, {
    method: 'PATCH',
    signal,
    headers: {
      'Tus-Resumable': kVersion,
      'Upload-Offset': String(offset),
      'Content-Type': 'application/offset+octet-stream',
    },
    body,
  });
  if (res.status !== 204) throw await failure(res);
  const next = Number(res.headers.get('Upload-Offset'));
  if (!Number.isSafeInteger(next) || next <= offset) throw new TusError(res.status, 'the server took none of the bytes');
  return next;
}

export async function terminateUpload(url) {
  const res = await fetch(url, { method: 'DELETE', headers: { 'Tus-Resumable': kVersion } });
  if (res.status !== 204 && res.status !== 404) throw await failure(res);
}
