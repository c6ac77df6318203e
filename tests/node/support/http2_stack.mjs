// tus-js-client's HttpStack on node:http2, since its own Node stack speaks HTTP/1.1 only. One session per stack:
// every request of an upload is a stream of the same connection.
import http2 from 'node:http2';
import { Readable, Transform } from 'node:stream';

// Counts the body bytes handed to the stream, as the client's own stack does, for onProgress.
class ProgressCounter extends Transform {
  constructor(onProgress) {
    super();
    this.onProgress = onProgress;
    this.position = 0;
  }

  _transform(chunk, _encoding, callback) {
    this.position += chunk.length;
    this.onProgress(this.position);
    callback(null, chunk);
  }
}

class Http2Response {
  constructor(headers, body) {
    this.headers = headers;
    this.body = body;
  }

  getStatus() {
    return Number(this.headers[':status']);
  }

  getHeader(name) {
    const value = this.headers[name.toLowerCase()];
    return Array.isArray(value) ? value.join(', ') : value;
  }

  getBody() {
    return this.body;
  }

  getUnderlyingObject() {
    return this.headers;
  }
}

class Http2Request {
  constructor(session, method, url) {
    this.session = session;
    this.method = method;
    this.url = new URL(url);
    this.headers = {};
    this.progress = () => {};
    this.stream = null;
  }

  getMethod() {
    return this.method;
  }

  getURL() {
    return this.url.href;
  }

  setHeader(name, value) {
    this.headers[name.toLowerCase()] = String(value);
  }

  getHeader(name) {
    return this.headers[name.toLowerCase()];
  }

  setProgressHandler(handler) {
    this.progress = handler;
  }

  send(body = null) {
    return new Promise((resolve, reject) => {
      const headers = { ...this.headers, ':method': this.method, ':path': this.url.pathname + this.url.search };
      if (body?.size != null) headers['content-length'] = String(body.size);
      else if (body instanceof Uint8Array) headers['content-length'] = String(body.length);
      const stream = this.session.request(headers, { endStream: body == null });
      this.stream = stream;
      let responseHeaders = null;
      const chunks = [];
      stream.on('response', (h) => { responseHeaders = h; });
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', () => {
        if (responseHeaders) resolve(new Http2Response(responseHeaders, Buffer.concat(chunks).toString('utf8')));
        else reject(new Error(`${this.method} ${this.url.pathname}: the stream ended without an answer`));
      });
      stream.on('error', reject);
      stream.on('close', () => {
        if (!responseHeaders) reject(new Error(`${this.method} ${this.url.pathname}: stream closed (${stream.rstCode})`));
      });
      if (body instanceof Readable) {
        body.on('error', reject);
        body.pipe(new ProgressCounter(this.progress)).pipe(stream);
      } else if (body instanceof Uint8Array) {
        stream.end(body, () => this.progress(body.length));
      } else if (body != null) {
        stream.end(body);
      }
    });
  }

  abort() {
    if (this.stream && !this.stream.closed) this.stream.close(http2.constants.NGHTTP2_CANCEL);
    return Promise.resolve();
  }

  getUnderlyingObject() {
    return this.stream;
  }
}

export class Http2Stack {
  // origin like https://127.0.0.1:8443; options go to http2.connect (the test's CA as `ca`).
  constructor(origin, options = {}) {
    this.session = http2.connect(origin, options);
    this.session.on('error', () => {});  // each request reports its own failure
  }

  createRequest(method, url) {
    return new Http2Request(this.session, method, url);
  }

  getName() {
    return 'Http2Stack';
  }

  // Which protocol the session negotiated: 'h2' when the server took HTTP/2.
  protocol() {
    return this.session.alpnProtocol;
  }

  close() {
    return new Promise((resolve) => this.session.close(resolve));
  }
}
