// The transfer format against http_ece, an independent RFC 8188 implementation, in both directions: the
// library's encoder (through tests/ece's ece_tool) must write exactly http_ece's bytes and be read by it, the
// library's decoder must read what http_ece writes with any record size, padding and key id, and both must
// refuse damage. Then through the real server: the command-line client's send read by http_ece, and a payload
// written by http_ece received by the command-line client.
// ece_tool, the client and the server come as QS_ECE_TOOL, QS_CLIENT_BINARY and QS_SERVER_BINARY.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, hkdfSync, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ServerHome, tempDir } from './support/server.mjs';

let ece;
try {
  ece = (await import('http_ece')).default;
} catch (e) {
  throw new Error(`http_ece is not installed in tests/node (scripts/install-deps.sh runs npm ci there): ${e}`);
}

const tool = process.env.QS_ECE_TOOL;
const client = process.env.QS_CLIENT_BINARY;
const server = process.env.QS_SERVER_BINARY;
if (!tool || !client || !server) throw new Error('QS_ECE_TOOL, QS_CLIENT_BINARY and QS_SERVER_BINARY must be set');

const kRecordPlaintext = 65519;
const b64url = (b) => Buffer.from(b).toString('base64url');
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// The plaintext of a file: BE32(N), the header JSON, the bytes.
function plaintextOf(name, type, file) {
  const json = Buffer.from(JSON.stringify({ name, size: file.length, type }));
  const length = Buffer.alloc(4);
  length.writeUInt32BE(json.length);
  return Buffer.concat([length, json, file]);
}

function libraryEncrypt(secret, salt, plain) {
  return execFileSync(tool, ['encrypt', b64url(secret), b64url(salt)], { input: plain, maxBuffer: 1 << 30 });
}

function libraryDecode(secret, payload) {
  const r = spawnSync(tool, ['decode', b64url(secret)], { input: payload, maxBuffer: 1 << 30 });
  return { status: r.status, file: r.stdout, header: r.stderr.toString() };
}

// The file size whose plaintext, header included, is exactly plain bytes.
function fileFilling(plain) {
  let size = plain;
  while (size + plaintextOf('edge.bin', 'application/octet-stream', Buffer.alloc(0)).length +
         String(size).length - 1 > plain) --size;
  return size;
}

const one = fileFilling(kRecordPlaintext);
const edgeSizes = [['empty file', 0], ['one byte', 1], ['exactly one record', one], ['one byte more', one + 1],
  ['exactly three records', fileFilling(3 * kRecordPlaintext)], ['three records and a byte', fileFilling(3 * kRecordPlaintext) + 1]];

test('the library writes exactly what http_ece writes at the edge sizes, and http_ece reads it', () => {
  for (const [what, size] of edgeSizes) {
    const secret = randomBytes(16);
    const salt = randomBytes(16);
    const plain = plaintextOf('edge.bin', 'application/octet-stream', randomBytes(size));
    const ours = libraryEncrypt(secret, salt, plain);
    const theirs = ece.encrypt(plain, { version: 'aes128gcm', key: secret, salt, rs: 65536 });
    assert.equal(sha256(ours), sha256(theirs), what);
    assert.ok(ece.decrypt(ours, { version: 'aes128gcm', key: secret }).equals(plain), what);
  }
  assert.equal(plaintextOf('edge.bin', 'application/octet-stream', Buffer.alloc(one)).length, kRecordPlaintext);
});

test('the library reads what http_ece writes with other record sizes, padding and a key id', () => {
  const file = randomBytes(3 * kRecordPlaintext + 5);
  const plain = plaintextOf('f.bin', 'application/octet-stream', file);
  for (const params of [{ rs: 65536 }, { rs: 4096 + 64 }, { rs: 65536, pad: 60000 }, { rs: 200000, pad: 150000 },
    { rs: 5000, pad: 3 }, { rs: 1 << 20 }, { rs: 65536, keyid: 'someone' }]) {
    const secret = randomBytes(16);
    const payload = ece.encrypt(plain, { version: 'aes128gcm', key: secret, ...params });
    const out = libraryDecode(secret, payload);
    assert.equal(out.status, 0, `${JSON.stringify(params)}: ${out.header}`);
    assert.equal(sha256(out.file), sha256(file), JSON.stringify(params));
    assert.deepEqual(JSON.parse(out.header), { name: 'f.bin', size: file.length, type: 'application/octet-stream' });
  }
});

test('damage is refused by the library and by http_ece alike', () => {
  const secret = randomBytes(16);
  const plain = plaintextOf('d.bin', 'x/y', randomBytes(3 * kRecordPlaintext));
  const payload = ece.encrypt(plain, { version: 'aes128gcm', key: secret, rs: 65536 });
  const at = (k) => 21 + k * 65536;
  const cases = {
    'a flipped byte': (p) => { p[at(1) + 77] ^= 1; return p; },
    'the last record cut off': (p) => p.subarray(0, at(3)),
    'cut in the middle of a record': (p) => p.subarray(0, at(2) + 1000),
    'two records swapped': (p) => Buffer.concat([p.subarray(0, at(1)), p.subarray(at(2), at(3)), p.subarray(at(1), at(2)),
      p.subarray(at(3))]),
    'a wrong key': (p) => p,
  };
  for (const [what, damage] of Object.entries(cases)) {
    const damaged = damage(Buffer.from(payload));
    const key = what === 'a wrong key' ? randomBytes(16) : secret;
    assert.notEqual(libraryDecode(key, damaged).status, 0, what);
    assert.throws(() => ece.decrypt(damaged, { version: 'aes128gcm', key }), undefined, what);
  }
});

const home = new ServerHome(server);
const work = tempDir('qs-node-ece-');

before(async () => {
  await home.init();
  await home.start();
});
after(async () => { await home.stop(); });

function runClient(args) {
  return spawnSync(client, args, { env: { PATH: process.env.PATH, HOME: work }, maxBuffer: 1 << 20 });
}

test('a file sent by the command-line client is read by http_ece from the server', async () => {
  const file = randomBytes(2 * kRecordPlaintext + 999);
  writeFileSync(path.join(work, 'sent.bin'), file);
  const sent = runClient(['send', path.join(work, 'sent.bin'), '--server', home.plainUrl('/')]);
  assert.equal(sent.status, 0, sent.stderr.toString());
  const link = sent.stdout.toString().trim();
  const secret = Buffer.from(link.slice(link.indexOf('#') + 1), 'base64url');
  const token = b64url(Buffer.from(hkdfSync('sha256', secret, Buffer.alloc(0), 'quillsparrow token v1', 16)));
  const answer = await fetch(home.plainUrl(`/download?token=${token}`));
  assert.equal(answer.status, 200);
  const plain = ece.decrypt(Buffer.from(await answer.arrayBuffer()), { version: 'aes128gcm', key: secret });
  assert.ok(plain.equals(plaintextOf('sent.bin', 'application/octet-stream', file)));
});

test('a payload written by http_ece is received by the command-line client', async () => {
  const file = randomBytes(kRecordPlaintext * 2 + 7);
  const secret = randomBytes(16);
  const token = b64url(Buffer.from(hkdfSync('sha256', secret, Buffer.alloc(0), 'quillsparrow token v1', 16)));
  const payload = ece.encrypt(plaintextOf('from-node.txt', 'text/plain', file), { version: 'aes128gcm', key: secret,
    rs: 65536, pad: 100 });
  const form = new FormData();
  form.append('token', token);
  form.append('myFile', new Blob([payload]), 'payload.enc');
  const stored = await fetch(home.plainUrl('/upload'), { method: 'POST', body: form });
  assert.equal(stored.status, 200);
  const out = path.join(work, 'out');
  mkdirSync(out, { recursive: true });
  const received = runClient(['receive', `${home.plainUrl('/')}#${b64url(secret)}`, '-o', out]);
  assert.equal(received.status, 0, received.stderr.toString());
  assert.equal(sha256(readFileSync(path.join(out, 'from-node.txt'))), sha256(file));
});
