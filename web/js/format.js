// The payload format shared with the command-line client: RFC 8188 "aes128gcm" with 64 KiB records, whose
// plaintext is a length-prefixed JSON header (name, size, media type) followed by the file. Runs wherever
// WebCrypto does: the page, the service worker and Node.
const subtle = globalThis.crypto?.subtle;
const encoder = new TextEncoder();

export const kRecordSize = 65536;
export const kTagBytes = 16;
// A record's plaintext before its delimiter; every record but the last carries exactly this many bytes.
export const kRecordPlain = kRecordSize - kTagBytes - 1;
export const kHeaderBytes = 21;  // salt (16), record size (4), key id length (1), an empty key id
export const kSecretBytes = 16;
export const kMaxMetaBytes = 4096;
// Records larger than this are refused, so that a decoder's memory stays bounded.
export const kMaxRecordSize = 16777216;
export const kTokenInfo = 'quillsparrow token v1';

// Thrown for anything that shows the payload is not what the link's key sealed: wrong key, damage, truncation.
export class FormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'FormatError';
  }
}

export class UnsafeName extends FormatError {}

export function base64url(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

export function fromBase64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const plain = atob(text.replaceAll('-', '+').replaceAll('_', '/') + '='.repeat((4 - (text.length % 4)) % 4));
  return Uint8Array.from(plain, (c) => c.charCodeAt(0));
}

async function hkdf(ikm, salt, info, bytes) {
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode(info) }, key,
    bytes * 8);
  return new Uint8Array(bits);
}

// The transfer token the server knows the payload by: it cannot be turned back into the secret.
export async function tokenFor(secret) {
  return base64url(await hkdf(secret, new Uint8Array(0), kTokenInfo, 16));
}

export function linkFor(origin, secret) {
  return `${origin}/#${base64url(secret)}`;
}

// The secret a link's fragment holds ("#..." or the bare text), or null when it holds none.
export function secretFromFragment(fragment) {
  const bytes = fromBase64url(fragment.replace(/^#/, '').trim());
  return bytes && bytes.length === kSecretBytes ? bytes : null;
}

// The content key and base nonce of RFC 8188 section 2.2 for one salt.
export async function contentKeys(secret, salt) {
  const [cek, nonce] = await Promise.all([
    hkdf(secret, salt, 'Content-Encoding: aes128gcm\0', 16),
    hkdf(secret, salt, 'Content-Encoding: nonce\0', 12),
  ]);
  const key = await subtle.importKey('raw', cek, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return { key, nonce };
}

function recordNonce(base, seq) {
  const nonce = base.slice();
  // The sequence number as a 96-bit big-endian integer; a 32 GB payload needs fewer than 2^20 records.
  let rest = seq;
  for (let i = 11; i >= 0 && rest > 0; --i) {
    nonce[i] ^= rest % 256;
    rest = Math.floor(rest / 256);
  }
  return nonce;
}

// Seals record seq whose plaintext is buffer[start, end). When the buffer goes on past end, the delimiter is put
// at end for the call alone (encrypt() copies its input before it returns) instead of copying the record.
export async function encryptRecord(keys, seq, buffer, start, end, last) {
  const delimiter = last ? 2 : 1;
  const params = { name: 'AES-GCM', iv: recordNonce(keys.nonce, seq) };
  let sealed;
  if (end < buffer.length) {
    const kept = buffer[end];
    buffer[end] = delimiter;
    sealed = subtle.encrypt(params, keys.key, buffer.subarray(start, end + 1));
    buffer[end] = kept;
  } else {
    const padded = new Uint8Array(end - start + 1);
    padded.set(buffer.subarray(start, end));
    padded[end - start] = delimiter;
    sealed = subtle.encrypt(params, keys.key, padded);
  }
  return new Uint8Array(await sealed);
}

// A record's plaintext without its padding; last says whether the stream ends with it.
export async function decryptRecord(keys, seq, sealed, last) {
  let padded;
  try {
    padded = new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: recordNonce(keys.nonce, seq) }, keys.key,
      sealed));
  } catch {
    throw new FormatError(seq === 0 ? 'wrong key or damaged file' : `record ${seq} is damaged`);
  }
  let end = padded.length - 1;
  while (end >= 0 && padded[end] === 0) --end;
  if (end < 0 || padded[end] !== (last ? 2 : 1)) {
    throw new FormatError(last ? 'the file is cut short' : `record ${seq} is out of place`);
  }
  return padded.subarray(0, end);
}

export function payloadHeader(salt) {
  const head = new Uint8Array(kHeaderBytes);
  head.set(salt);
  new DataView(head.buffer).setUint32(16, kRecordSize);
  return head;
}

// Salt, record size and header length of a payload's first bytes.
export function parsePayloadHeader(bytes) {
  if (bytes.length < kHeaderBytes) throw new FormatError('the file is cut short');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rs = view.getUint32(16);
  const headerBytes = kHeaderBytes + bytes[20];
  if (rs < 18 || rs > kMaxRecordSize || bytes.length < headerBytes) throw new FormatError('this is not an encrypted file');
  return { salt: bytes.slice(0, 16), rs, headerBytes };
}

// The plaintext's first bytes: the JSON header's length (4 bytes, big-endian) and the JSON itself.
export function metaBytes(meta) {
  const json = encoder.encode(JSON.stringify({ name: meta.name, size: meta.size, type: meta.type }));
  if (json.length > kMaxMetaBytes) throw new RangeError('the file name is too long');
  const out = new Uint8Array(4 + json.length);
  new DataView(out.buffer).setUint32(0, json.length);
  out.set(json, 4);
  return out;
}

export function parseMeta(json) {
  let meta;
  try {
    meta = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(json));
  } catch {
    throw new FormatError('the file header is damaged');
  }
  if (typeof meta !== 'object' || meta === null || Array.isArray(meta) || typeof meta.name !== 'string' ||
      !Number.isSafeInteger(meta.size) || meta.size < 0 || typeof meta.type !== 'string') {
    throw new FormatError('the file header is damaged');
  }
  if (safeFileName(meta.name) === null) throw new UnsafeName('the file has a name that cannot be saved safely');
  return { name: meta.name, size: meta.size, type: meta.type };
}

export function recordCount(plainBytes) {
  return Math.max(1, Math.ceil(plainBytes / kRecordPlain));
}

export function payloadLength(plainBytes) {
  return kHeaderBytes + plainBytes + recordCount(plainBytes) * (kTagBytes + 1);
}

// The name a file is saved under: what follows the last "/" or "\\" of the header's name. A name that is then
// empty, "." or "..", or holds a control character, is refused (null): it cannot be saved as it was meant.
export function safeFileName(name) {
  const base = String(name).split(/[/\\]/).pop();
  if (base === '' || base === '.' || base === '..' || /[\u0000-\u001f\u007f]/.test(base)) return null;
  return base;
}
