// A payload produced and read in pieces: the sender encrypts any byte range of it again from the file, the same
// bytes every time, and the receiver decrypts a stream of it in constant memory.
import {
  FormatError, contentKeys, decryptRecord, encryptRecord, kHeaderBytes, kMaxMetaBytes, kRecordPlain, kRecordSize, metaBytes,
  parseMeta, parsePayloadHeader, payloadHeader, payloadLength, recordCount,
} from './format.js';

// file: anything with size and slice(a, b) giving a Blob (a File, a Blob).
export class PayloadEncryptor {
  static async create(file, meta, secret, salt) {
    const keys = await contentKeys(secret, salt);
    return new PayloadEncryptor(file, metaBytes(meta), keys, payloadHeader(salt));
  }

  constructor(file, meta, keys, header) {
    this.file = file;
    this.meta = meta;
    this.keys = keys;
    this.header = header;
    this.plainBytes = meta.length + file.size;
    this.records = recordCount(this.plainBytes);
    this.length = payloadLength(this.plainBytes);
  }

  // Plaintext bytes [from, to): the header's part, then the file's. Past the header, the file's bytes as read.
  async plain(from, to) {
    const fileFrom = Math.max(from, this.meta.length) - this.meta.length;
    const fileTo = to - this.meta.length;
    const bytes = fileTo > fileFrom ? new Uint8Array(await this.file.slice(fileFrom, fileTo).arrayBuffer()) : new Uint8Array(0);
    if (bytes.length !== Math.max(0, fileTo - fileFrom)) throw new Error('the file became shorter while it was read');
    if (from >= this.meta.length) return bytes;
    const out = new Uint8Array(to - from);
    out.set(this.meta.subarray(from, Math.min(to, this.meta.length)));
    out.set(bytes, this.meta.length - from);
    return out;
  }

  // Payload bytes from offset up to the end of at most maxRecords records (the record offset falls in counts), as
  // the pieces they were made in: the header, then one piece a record, the first cut at offset.
  async partsFrom(offset, maxRecords) {
    const first = offset < kHeaderBytes ? 0 : Math.floor((offset - kHeaderBytes) / kRecordSize);
    const last = Math.min(this.records, first + maxRecords);  // one past
    const plain = await this.plain(first * kRecordPlain, Math.min(this.plainBytes, last * kRecordPlain));
    const sealed = [];
    for (let seq = first; seq < last; ++seq) {
      const start = (seq - first) * kRecordPlain;
      sealed.push(encryptRecord(this.keys, seq, plain, start, Math.min(plain.length, start + kRecordPlain),
        seq === this.records - 1));
    }
    const pieces = first === 0 ? [this.header, ...await Promise.all(sealed)] : await Promise.all(sealed);
    let skip = offset - (first === 0 ? 0 : kHeaderBytes + first * kRecordSize);
    const parts = [];
    let length = 0;
    for (const piece of pieces) {
      const kept = skip >= piece.length ? null : skip > 0 ? piece.subarray(skip) : piece;
      skip = Math.max(0, skip - piece.length);
      if (kept) {
        parts.push(kept);
        length += kept.length;
      }
    }
    return { parts, length };
  }

  async bytesFrom(offset, maxRecords) {
    const { parts, length } = await this.partsFrom(offset, maxRecords);
    const out = new Uint8Array(length);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

// Decrypts a payload pushed in pieces of any size. onMeta gets the header ({name, size, type}); push() and
// finish() return the file's bytes that became ready. A record is held until the next byte or the end shows
// whether it is the last one.
export class PayloadDecryptor {
  constructor(secret) {
    this.secret = secret;
    this.head = new Uint8Array(0);
    this.keys = null;
    this.rs = kRecordSize;
    this.record = null;
    this.filled = 0;
    this.seq = 0;
    this.prefix = new Uint8Array(0);  // the first record's plaintext, until its JSON header is read
    this.meta = null;
    this.fileBytes = 0;
  }

  async push(bytes) {
    const out = [];
    let at = 0;
    if (!this.keys) {
      // The header's fixed part, then its key id (empty in this format's own payloads).
      const want = this.head.length < kHeaderBytes ? kHeaderBytes : kHeaderBytes + this.head[20];
      const take = bytes.subarray(0, want - this.head.length);
      this.head = concat(this.head, take);
      at = take.length;
      if (this.head.length < want) return out;
      if (want === kHeaderBytes && this.head[20] > 0) return this.push(bytes.subarray(at));
      const { salt, rs } = parsePayloadHeader(this.head);
      this.rs = rs;
      this.keys = await contentKeys(this.secret, salt);
      this.record = new Uint8Array(rs);
    }
    while (at < bytes.length) {
      if (this.filled === this.rs) await this.open(false, out);
      const n = Math.min(this.rs - this.filled, bytes.length - at);
      this.record.set(bytes.subarray(at, at + n), this.filled);
      this.filled += n;
      at += n;
    }
    return out;
  }

  async finish() {
    if (!this.keys || this.filled === 0) throw new FormatError('the file is cut short');
    const out = [];
    await this.open(true, out);
    if (!this.meta || this.fileBytes !== this.meta.size) throw new FormatError('the file is cut short');
    return out;
  }

  async open(last, out) {
    const plain = await decryptRecord(this.keys, this.seq, this.record.subarray(0, this.filled), last);
    this.seq += 1;
    this.filled = 0;
    let file = plain;
    if (!this.meta) {
      this.prefix = concat(this.prefix, plain);
      // The JSON header lies wholly in the first record.
      const n = this.prefix.length >= 4 ? new DataView(this.prefix.buffer, this.prefix.byteOffset).getUint32(0) : 0;
      if (n < 2 || n > kMaxMetaBytes || this.prefix.length < 4 + n) throw new FormatError('the file header is damaged');
      this.meta = parseMeta(this.prefix.subarray(4, 4 + n));
      this.onMeta?.(this.meta);
      file = this.prefix.slice(4 + n);
      this.prefix = null;
    }
    this.fileBytes += file.length;
    if (this.fileBytes > this.meta.size) throw new FormatError('the file is longer than its header says');
    if (file.length) out.push(file);
  }

}

function concat(a, b) {
  if (!a.length) return b.slice();
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

// The JSON header of a payload's first bytes (the server's preview), or a FormatError.
export async function readPreview(secret, bytes) {
  const { rs, headerBytes } = parsePayloadHeader(bytes);
  const decryptor = new PayloadDecryptor(secret);
  let meta = null;
  decryptor.onMeta = (m) => { meta = m; };
  const firstRecordEnd = headerBytes + rs;
  await decryptor.push(bytes.subarray(0, Math.min(bytes.length, firstRecordEnd)));
  if (bytes.length <= firstRecordEnd) {
    await decryptor.finish();  // the whole payload is one record
  } else {
    await decryptor.push(bytes.subarray(firstRecordEnd, firstRecordEnd + 1));  // opens the first record
  }
  if (!meta) throw new FormatError('the file header is damaged');
  return meta;
}
