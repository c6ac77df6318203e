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

  // Plaintext bytes [from, to): the header's part, then the file's.
  async plain(from, to) {
    const out = new Uint8Array(to - from);
    const metaEnd = Math.min(to, this.meta.length);
    if (from < metaEnd) out.set(this.meta.subarray(from, metaEnd));
    const fileFrom = Math.max(from, this.meta.length) - this.meta.length;
    const fileTo = to - this.meta.length;
    if (fileTo > fileFrom) {
      const bytes = new Uint8Array(await this.file.slice(fileFrom, fileTo).arrayBuffer());
      if (bytes.length !== fileTo - fileFrom) throw new Error('the file became shorter while it was read');
      out.set(bytes, Math.max(from, this.meta.length) - from);
    }
    return out;
  }

  // Payload bytes from offset up to the end of at most maxRecords records (the record offset falls in counts).
  async bytesFrom(offset, maxRecords) {
    const first = offset < kHeaderBytes ? 0 : Math.floor((offset - kHeaderBytes) / kRecordSize);
    const last = Math.min(this.records, first + maxRecords);  // one past
    const plain = await this.plain(first * kRecordPlain, Math.min(this.plainBytes, last * kRecordPlain));
    const sealed = [];
    for (let seq = first; seq < last; ++seq) {
      const part = plain.subarray((seq - first) * kRecordPlain, (seq - first + 1) * kRecordPlain);
      sealed.push(encryptRecord(this.keys, seq, part, seq === this.records - 1));
    }
    const records = await Promise.all(sealed);
    const start = first === 0 ? 0 : kHeaderBytes + first * kRecordSize;
    const end = last === this.records ? this.length : kHeaderBytes + last * kRecordSize;
    const out = new Uint8Array(end - offset);
    let at = start - offset;  // where the next piece lands; negative while it is before offset
    const put = (piece) => {
      const skip = Math.max(0, -at);
      if (skip < piece.length) out.set(skip ? piece.subarray(skip) : piece, at + skip);
      at += piece.length;
    };
    if (first === 0) put(this.header);
    for (const r of records) put(r);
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
