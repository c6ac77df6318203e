// The resumable upload endpoint driven by tus-js-client, a tus client people use, against the real server binary:
// a large upload in chunks, one resumed across a server killed in the middle of an append, and one over HTTP/2.
// The server binary comes as QS_SERVER_BINARY (CTest passes the built target).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, createWriteStream, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { once } from 'node:events';

import { Http2Stack } from './support/http2_stack.mjs';
import { ServerHome, tempDir } from './support/server.mjs';

let tus;
try {
  tus = await import('tus-js-client');
} catch (e) {
  throw new Error(`tus-js-client is not installed in tests/node (scripts/install-deps.sh runs npm ci there): ${e}`);
}

const binary = process.env.QS_SERVER_BINARY;
if (!binary) throw new Error('QS_SERVER_BINARY must name the built server');

const MiB = 1024 * 1024;
const kPayloadSize = 256 * MiB;
const kChunkSize = 16 * MiB;

const work = tempDir('qs-node-tus-');
const payload = { file: path.join(work, 'payload.bin'), sha256: '' };

// Random bytes streamed to a file a MiB at a time, hashed on the way, so memory stays small.
before(async () => {
  const out = createWriteStream(payload.file);
  const hash = createHash('sha256');
  for (let written = 0; written < kPayloadSize; written += MiB) {
    const piece = randomBytes(MiB);
    hash.update(piece);
    if (!out.write(piece)) await once(out, 'drain');
  }
  out.end();
  await once(out, 'finish');
  payload.sha256 = hash.digest('hex');
});

after(() => rmSync(work, { recursive: true, force: true }));

function newToken() {
  return randomBytes(16).toString('hex');
}

// Runs one tus upload to its end; resolves with the upload's URL, rejects with the client's error.
function runUpload(upload) {
  return new Promise((resolve, reject) => {
    upload.options.onSuccess = () => resolve(upload.url);
    upload.options.onError = reject;
    upload.start();
  });
}

function uploadOptions(endpoint, token, extra = {}) {
  return { endpoint, chunkSize: kChunkSize, metadata: { token, filename: 'payload.bin' }, retryDelays: null, ...extra };
}

// GET /download?token=... over HTTP/1.1, hashed as it streams.
function downloadSha256(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error(`GET ${url}: ${res.statusCode}`));
        return;
      }
      const hash = createHash('sha256');
      let size = 0;
      res.on('data', (chunk) => {
        size += chunk.length;
        hash.update(chunk);
      });
      res.on('end', () => resolve({ size, sha256: hash.digest('hex') }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

// The same download as a stream of the HTTP/2 session.
function downloadSha256OverHttp2(stack, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const stream = stack.session.request({ ':method': 'GET', ':path': pathAndQuery });
    const hash = createHash('sha256');
    let size = 0;
    let status = 0;
    stream.on('response', (headers) => { status = Number(headers[':status']); });
    stream.on('data', (chunk) => {
      size += chunk.length;
      hash.update(chunk);
    });
    stream.on('end', () => {
      if (status !== 200) reject(new Error(`GET ${pathAndQuery}: ${status}`));
      else resolve({ size, sha256: hash.digest('hex') });
    });
    stream.on('error', reject);
    stream.end();
  });
}

function assertIsThePayload(download) {
  assert.equal(download.size, kPayloadSize);
  assert.equal(download.sha256, payload.sha256);
}

async function headOffset(url) {
  const res = await fetch(url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
  assert.equal(res.status, 200, `HEAD ${url}`);
  return Number(res.headers.get('upload-offset'));
}

test('a large upload in chunks over HTTP/1.1 downloads byte for byte', { timeout: 180000 }, async () => {
  const home = await new ServerHome(binary).init();
  try {
    await home.start();
    const token = newToken();
    const patches = [];
    const upload = new tus.Upload(createReadStream(payload.file), uploadOptions(home.plainUrl('/upload/tus'), token, {
      onBeforeRequest: (req) => { if (req.getMethod() === 'PATCH') patches.push(Number(req.getHeader('Upload-Offset'))); },
    }));
    const url = await runUpload(upload);
    assert.match(url, /\/upload\/tus\/[0-9a-f]{32}$/);
    assert.deepEqual(patches, Array.from({ length: kPayloadSize / kChunkSize }, (_, i) => i * kChunkSize));
    assertIsThePayload(await downloadSha256(home.plainUrl(`/download?token=${token}`)));
  } finally {
    await home.stop();
  }
});

test('an upload resumes after the server is killed in the middle of an append', { timeout: 180000 }, async () => {
  const home = await new ServerHome(binary).init();
  const storage = new tus.FileUrlStorage(path.join(work, 'resume-urls.json'));
  try {
    await home.start();
    const token = newToken();
    const endpoint = home.plainUrl('/upload/tus');

    // Killed once two chunks are acknowledged and bytes of the third are on their way.
    let acknowledged = 0;
    let killed = null;
    const first = new tus.Upload(createReadStream(payload.file), uploadOptions(endpoint, token, {
      urlStorage: storage,
      onChunkComplete: (_size, accepted) => { acknowledged = accepted; },
      onProgress: (sent) => {
        if (!killed && acknowledged >= 2 * kChunkSize && sent > acknowledged) killed = home.process.kill();
      },
    }));
    await assert.rejects(runUpload(first));
    assert.ok(killed, 'the upload failed before the server was killed');
    assert.equal((await killed).signal, 'SIGKILL');
    assert.ok(acknowledged < kPayloadSize);

    await home.start();
    const offset = await headOffset(first.url);
    assert.ok(offset >= acknowledged, `HEAD after the restart says ${offset}, the client saw ${acknowledged} acknowledged`);

    const requests = [];
    const resumed = new tus.Upload(createReadStream(payload.file), uploadOptions(endpoint, token, {
      urlStorage: storage,
      onBeforeRequest: (req) => requests.push([req.getMethod(), Number(req.getHeader('Upload-Offset') ?? -1)]),
    }));
    const previous = await resumed.findPreviousUploads();
    assert.equal(previous.length, 1);
    resumed.resumeFromPreviousUpload(previous[0]);
    assert.equal(await runUpload(resumed), first.url);
    // The client asked where to go on and went on from there: no new upload, no byte sent twice.
    assert.deepEqual(requests.slice(0, 2), [['HEAD', -1], ['PATCH', offset]]);
    assert.ok(!requests.some(([method]) => method === 'POST'));

    assertIsThePayload(await downloadSha256(home.plainUrl(`/download?token=${token}`)));
  } finally {
    await home.stop();
  }
});

test('an upload over HTTPS with HTTP/2 downloads byte for byte', { timeout: 180000 }, async () => {
  const home = await new ServerHome(binary, { tls: true }).init();
  let stack = null;
  try {
    await home.start();
    stack = new Http2Stack(home.tlsOrigin(), { ca: readFileSync(home.certificate.cert) });
    const token = newToken();
    const upload = new tus.Upload(createReadStream(payload.file),
      uploadOptions(`${home.tlsOrigin()}/upload/tus`, token, { httpStack: stack }));
    const url = await runUpload(upload);
    assert.equal(stack.protocol(), 'h2');
    assert.match(url, /\/upload\/tus\/[0-9a-f]{32}$/);
    assertIsThePayload(await downloadSha256OverHttp2(stack, `/download?token=${token}`));
  } finally {
    if (stack) await stack.close();
    await home.stop();
  }
});
