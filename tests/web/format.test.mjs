// The browser client's payload code (web/js) in Node, against http_ece, an independent RFC 8188 implementation,
// in both directions, with the sizes at the record boundaries, and against damage of every kind it must detect.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import {
  FormatError, kHeaderBytes, kRecordPlain, kRecordSize, linkFor, metaBytes, safeFileName, secretFromFragment,
  tokenFor,
} from '../../web/js/format.js';
import { PayloadDecryptor, PayloadEncryptor, readPreview } from '../../web/js/payload.js';

const ece = createRequire(import.meta.url)('http_ece');

const meta = (size) => ({ name: 'report.pdf', size, type: 'application/pdf' });

// The plaintext sizes around the record boundaries, as file sizes: the JSON header shifts them by its length.
function edgeSizes() {
  const header = metaBytes(meta(0)).length;  // the size's digits change its length only past 9
  const one = kRecordPlain - header;          // file bytes that fill the first record exactly
  return [0, 1, 2, one - 1, one, one + 1, one + kRecordPlain, one + 2 * kRecordPlain, one + 2 * kRecordPlain + 1,
    300000].map((n) => (n >= 10 && metaBytes(meta(n)).length !== header ? n - (metaBytes(meta(n)).length - header) : n));
}

async function encryptWhole(file, secret, salt, m = meta(file.length)) {
  const enc = await PayloadEncryptor.create(new Blob([file]), m, secret, salt);
  return Buffer.from(await enc.bytesFrom(0, enc.records));
}

async function decryptInPieces(payload, secret, piece) {
  const dec = new PayloadDecryptor(secret);
  let seen = null;
  dec.onMeta = (m) => { seen = m; };
  const parts = [];
  for (let at = 0; at < payload.length; at += piece) parts.push(...await dec.push(payload.subarray(at, at + piece)));
  parts.push(...await dec.finish());
  return { meta: seen, file: Buffer.concat(parts) };
}

function plaintextOf(file, m) {
  return Buffer.concat([Buffer.from(metaBytes(m)), file]);
}

test('what the client encrypts, http_ece decrypts with the secret as its key', async () => {
  for (const size of edgeSizes()) {
    const file = randomBytes(size);
    const secret = randomBytes(16);
    const payload = await encryptWhole(file, secret, randomBytes(16));
    const plain = ece.decrypt(payload, { key: secret, version: 'aes128gcm' });
    assert.ok(plain.equals(plaintextOf(file, meta(size))), `size ${size}`);
  }
});

test('what http_ece encrypts, the client decrypts, in pieces of any size', async () => {
  for (const size of edgeSizes()) {
    const file = randomBytes(size);
    const secret = randomBytes(16);
    const payload = ece.encrypt(plaintextOf(file, meta(size)), { key: secret, salt: randomBytes(16), rs: kRecordSize,
      version: 'aes128gcm' });
    for (const piece of [1000, 65536, 1 << 20]) {
      const got = await decryptInPieces(payload, secret, piece);
      assert.deepEqual(got.meta, meta(size));
      assert.ok(got.file.equals(file), `size ${size} in pieces of ${piece}`);
    }
  }
});

test('the same salt and secret give the same bytes from any offset, as a resumed upload needs', async () => {
  const file = randomBytes(5 * kRecordPlain + 123);
  const secret = randomBytes(16);
  const salt = randomBytes(16);
  const whole = await encryptWhole(file, secret, salt);
  const enc = await PayloadEncryptor.create(new Blob([file]), meta(file.length), secret, salt);
  for (const offset of [0, 1, kHeaderBytes, kHeaderBytes + 1, kHeaderBytes + kRecordSize,
    kHeaderBytes + 2 * kRecordSize + 77, whole.length - 1]) {
    const part = Buffer.from(await enc.bytesFrom(offset, 2));
    assert.ok(part.length > 0);
    assert.ok(part.equals(whole.subarray(offset, offset + part.length)), `offset ${offset}`);
  }
});

test('a damaged, cut, reordered or wrongly keyed payload is refused, never read out whole', async () => {
  const file = randomBytes(3 * kRecordPlain);
  const secret = randomBytes(16);
  const payload = await encryptWhole(file, secret, randomBytes(16));
  const record = (k) => payload.subarray(kHeaderBytes + k * kRecordSize, kHeaderBytes + (k + 1) * kRecordSize);
  const tampered = Buffer.from(payload);
  tampered[kHeaderBytes + kRecordSize + 500] ^= 1;
  const swapped = Buffer.concat([payload.subarray(0, kHeaderBytes), record(1), record(0),
    payload.subarray(kHeaderBytes + 2 * kRecordSize)]);
  const cases = [
    ['a flipped bit in the second record', tampered, secret],
    ['the last record missing', payload.subarray(0, kHeaderBytes + 3 * kRecordSize), secret],
    ['cut in the middle of a record', payload.subarray(0, payload.length - 100), secret],
    ['two records swapped', swapped, secret],
    ['a wrong key', payload, randomBytes(16)],
    ['the header alone', payload.subarray(0, kHeaderBytes), secret],
    ['bytes after the last record', Buffer.concat([payload, randomBytes(40)]), secret],
    ['a whole record after the last', Buffer.concat([payload, record(0)]), secret],
  ];
  for (const [what, bytes, key] of cases) {
    await assert.rejects(decryptInPieces(bytes, key, 65536), FormatError, what);
  }
});

test('the preview shows the header of a payload of one record and of many', async () => {
  const secret = randomBytes(16);
  for (const size of [0, 10, 200000]) {
    const m = { name: 'ä/../b "c".txt', size, type: '' };
    const payload = await encryptWhole(randomBytes(size), secret, randomBytes(16), m);
    assert.deepEqual(await readPreview(secret, payload.subarray(0, 65664)), m);
    await assert.rejects(readPreview(randomBytes(16), payload.subarray(0, 65664)), FormatError);
  }
});

test('the link carries the secret, the token is derived from it with its own label', async () => {
  const secret = Buffer.from('000102030405060708090a0b0c0d0e0f', 'hex');
  const link = linkFor('https://files.example.org', secret);
  assert.equal(link, 'https://files.example.org/#AAECAwQFBgcICQoLDA0ODw');
  assert.deepEqual(Buffer.from(secretFromFragment(new URL(link).hash)), secret);
  assert.equal(secretFromFragment('#AAECAwQFBgcICQoLDA0OD'), null);
  assert.equal(secretFromFragment('#not base64!'), null);
  const { hkdfSync } = await import('node:crypto');
  const expected = Buffer.from(hkdfSync('sha256', secret, Buffer.alloc(0), 'quillsparrow token v1', 16))
    .toString('base64url');
  assert.equal(await tokenFor(secret), expected);
});

test('a saved name keeps no directory; a name that is then empty or holds a control character is refused', () => {
  const cases = [['a/b/c.txt', 'c.txt'], ['..\\..\\x.exe', 'x.exe'], ['<b>bold</b>.html', 'b>.html'], ['ä ö.txt', 'ä ö.txt'],
    ['../', null], ['..', null], ['.', null], ['', null], ['dir/', null], ['a\u0000b', null], ['a\nb', null],
    ['a\u007fb', null]];
  for (const [name, saved] of cases) assert.equal(safeFileName(name), saved, JSON.stringify(name));
});

// The format document's vectors, which the command-line client checks too.
test('the published vectors come out byte for byte', async () => {
  const secret = Buffer.from('000102030405060708090a0b0c0d0e0f', 'hex');
  const salt = Buffer.from('101112131415161718191a1b1c1d1e1f', 'hex');
  assert.equal(await tokenFor(secret), '_FGh6Gxl_YGaZ_-gZAQY3A');
  const one = await encryptWhole(Buffer.from('hello'), secret, salt, { name: 'hello.txt', size: 5, type: 'text/plain' });
  assert.equal(one.toString('hex'), '101112131415161718191a1b1c1d1e1f' + '00010000' + '00' +
    'd5082fb150607ca96ef41b9ee5ce6b0f3a6f1551ee2a41adaba1d37dd81eb04762f44f0f8a88ae3094b3792955b1b824459f0a8900fdc1' +
    'de2150910b96f1ee77c6a748b19f554b328ecf44');
  const file = Buffer.from(Array.from({ length: 200000 }, (_, i) => i % 251));
  const four = await encryptWhole(file, secret, salt, { name: 'a.bin', size: 200000, type: 'application/octet-stream' });
  assert.equal(four.length, 200157);
  assert.equal(createHash('sha256').update(four).digest('hex'), '4dadb28739ca6eedeff251f428c2d25e07695e9f72f5320134d0813a9d06a0a6');
});

test('a header that is not the format\'s is refused', async () => {
  const secret = randomBytes(16);
  const seal = (plain) => ece.encrypt(Buffer.from(plain), { key: secret, salt: randomBytes(16), rs: kRecordSize, version: 'aes128gcm' });
  const framed = (json) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(Buffer.byteLength(json));
    return Buffer.concat([length, Buffer.from(json)]);
  };
  const cases = [
    ['no length', Buffer.alloc(0)],
    ['a length past the record', Buffer.from([0, 0, 0x10, 0])],
    ['a length over 4096', Buffer.concat([Buffer.from([0, 0, 0x10, 1]), Buffer.alloc(4097, 0x20)])],
    ['not JSON', framed('{"name":')],
    ['an array', framed('[1,2]')],
    ['no name', framed('{"size":0,"type":""}')],
    ['a size that is text', framed('{"name":"a","size":"1","type":""}')],
    ['a name with a line feed', framed('{"name":"a\\nb","size":0,"type":""}')],
    ['a name that is a directory', framed('{"name":"a/","size":0,"type":""}')],
    ['more bytes than the size', Buffer.concat([framed('{"name":"a","size":1,"type":""}'), Buffer.from('ab')])],
    ['fewer bytes than the size', Buffer.concat([framed('{"name":"a","size":3,"type":""}'), Buffer.from('ab')])],
  ];
  for (const [what, plain] of cases) await assert.rejects(decryptInPieces(seal(plain), secret, 65536), FormatError, what);
  // The header must lie in the first record: here it reaches into the second.
  const json = `{"name":"${'x'.repeat(4000)}","size":0,"type":""}`;
  const late = ece.encrypt(framed(json), { key: secret, salt: randomBytes(16), rs: 1024, version: 'aes128gcm' });
  await assert.rejects(decryptInPieces(late, secret, 65536), FormatError, 'a header past the first record');
});
