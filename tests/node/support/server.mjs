// The real server binary in a fresh working directory, started and stopped the way the C++ fixtures do it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const kBanner = "Type 'help' or 'commands'";

// Polls until check() is true; fails with what the caller says it waited for. Waiting, never a proof of absence.
export async function eventually(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

function ephemeralLow() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ port, host: '::', ipv6Only: false, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

// Holds the lock on one port's file for as long as the returned child lives (stdin open: it ends with this process).
function lockPortFile(file) {
  return new Promise((resolve) => {
    const child = spawn('flock', ['--nonblock', '--conflict-exit-code', '99', file, '-c', 'echo locked; exec cat'], {
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    child.stdout.once('data', () => resolve(child));
    child.once('exit', () => resolve(null));
  });
}

const heldPorts = [];

// A port that the C++ tests running beside this one do not pick: below the ephemeral range, claimed with the
// same per-port lock files in the same directory (see tests/support/process.cpp), held until this process ends.
export async function freePort() {
  const first = 10000;
  const last = ephemeralLow() - 1;
  const span = last - first + 1;
  const dir = path.join(os.tmpdir(), 'qs-test-ports');
  mkdirSync(dir, { recursive: true });
  try {
    chmodSync(dir, 0o1777);
  } catch {
    // Another user's directory: its mode is theirs to keep.
  }
  let next = first + ((process.pid * 2654435761) % span);
  for (let tries = 0; tries < span; ++tries) {
    const port = next;
    next = next === last ? first : next + 1;
    const holder = await lockPortFile(path.join(dir, String(port)));
    if (!holder) continue;
    if (await bindable(port)) {
      // The lock outlives no test: the holder's standard input closes with this process, and then it ends.
      for (const handle of [holder, holder.stdin, holder.stdout]) handle.unref();
      heldPorts.push(holder);
      return port;
    }
    holder.kill('SIGKILL');
  }
  throw new Error('freePort: no free port below the ephemeral range');
}

// A self-signed pair for localhost and 127.0.0.1 as cert.pem and key.pem in dir.
export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days',
    '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out',
    cert], { stdio: 'ignore' });
  return { cert, key };
}

function connectable(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// What the C++ fixtures hand on to the server as well: the time zone and the sanitizers' settings.
function passedOn() {
  const kept = {};
  for (const name of ['TZ', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) kept[name] = process.env[name];
  }
  return kept;
}

// One run of the server binary in dir; env holds its ports and modes. Ready once the console banner is out and
// the plain port takes connections (a bare connect to the HTTPS port would be a failed handshake).
export class ServerProcess {
  constructor(binary, dir, env) {
    this.output = '';
    this.errors = '';
    this.exited = null;
    this.child = spawn(binary, [], {
      cwd: dir,
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, ...passedOn(), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdout.setEncoding('utf8').on('data', (text) => { this.output += text; });
    this.child.stderr.setEncoding('utf8').on('data', (text) => { this.errors += text; });
    this.exit = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      this.exited = { code, signal };
      resolve(this.exited);
    }));
  }

  async ready(plainPort) {
    await eventually(() => {
      if (this.exited) throw new Error(`server ended at start: ${JSON.stringify(this.exited)}\n${this.errors}`);
      return this.output.includes(kBanner);
    }, 'the console banner');
    await eventually(() => connectable(plainPort), `port ${plainPort}`);
  }

  // SIGKILL to this process alone, by its id; resolves once it is gone.
  async kill() {
    if (!this.exited) process.kill(this.child.pid, 'SIGKILL');
    return this.exit;
  }
}

// A server directory with its ports; start() may be called again after a kill, on the same directory and ports.
export class ServerHome {
  constructor(binary, { tls = false, env = {} } = {}) {
    this.binary = binary;
    this.tls = tls;
    this.env = env;
    this.dir = tempDir('qs-node-server-');
    this.process = null;
  }

  async init() {
    this.httpPort = await freePort();
    if (this.tls) {
      this.httpsPort = await freePort();
      this.certificate = makeCertificate(this.dir);
    }
    return this;
  }

  async start() {
    const env = this.tls
      ? { HTTPS_PORT: String(this.httpsPort), HTTP_PORT: String(this.httpPort), ...this.env }
      : { DOMAIN: 'off', HTTP_PORT: String(this.httpPort), ...this.env };
    this.process = new ServerProcess(this.binary, this.dir, env);
    await this.process.ready(this.httpPort);
    return this;
  }

  plainUrl(p) {
    return `http://127.0.0.1:${this.httpPort}${p}`;
  }

  tlsOrigin() {
    return `https://127.0.0.1:${this.httpsPort}`;
  }

  async stop() {
    if (this.process) await this.process.kill();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
