// The browser client's send and receive on loopback over HTTPS, in Debian's Chromium (headless), beside curl's
// multipart upload and download of the same number of bytes against the same server: the rates, and the browser's
// peak RSS (all of its processes together) during each transfer. Run by hand:
//   node bench/web_client.mjs [sizes in MiB, default "1024 4096"] [rounds, default 1]
// Needs a built server ($QS_SERVER_BINARY, else build/quillsparrow-server) and the packages of tests/web
// (scripts/install-deps.sh). About 2 minutes and 12 GiB of disk for the default sizes on 15 cores.
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { ServerHome, tempDir } = await import(path.join(root, 'tests/node/support/server.mjs'));
const { launchBrowser, openLink, download, sendThroughPage } = await import(path.join(root, 'tests/web/support/browser.mjs'));

const sizes = (process.argv[2] ?? '1024 4096').split(/\s+/).map(Number);
const rounds = Number(process.argv[3] ?? 1);
const MiB = 1024 * 1024;
const work = tempDir('qs-bench-web-');

// A file of size bytes: one random 64 MiB block repeated (the encryption's cost does not depend on the bytes).
function makeFile(size) {
  const file = path.join(work, `payload-${size}.bin`);
  const block = randomBytes(64 * MiB);
  const fd = openSync(file, 'w');
  for (let at = 0; at < size; at += block.length) writeSync(fd, block, 0, Math.min(block.length, size - at));
  closeSync(fd);
  return file;
}

// Kilobytes resident in every Chromium process now, each shared page counted once in all (PSS: a page shared by n
// processes counts 1/n in each), so that adding the processes up does not count the browser's code many times.
function chromiumRssKiB() {
  let total = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readlinkSync(`/proc/${pid}/exe`).includes('chromium')) continue;
      const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function measured(step) {
  let peak = chromiumRssKiB();
  const sampler = setInterval(() => { peak = Math.max(peak, chromiumRssKiB()); }, 50);
  const start = process.hrtime.bigint();
  const value = await step();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  clearInterval(sampler);
  return { value, seconds, peakMiB: Math.round(Math.max(peak, chromiumRssKiB()) / 1024) };
}

function curlTimed(args) {
  const start = process.hrtime.bigint();
  const r = spawnSync('curl', ['-sS', '-k', '--fail', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`curl ${args.join(' ')}: ${r.stderr}`);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const rows = [];
const home = await new ServerHome(process.env.QS_SERVER_BINARY || path.join(root, 'build/quillsparrow-server'), { tls: true, env: { QS_WEB_CLIENT: 'on' } }).init();
await home.start();
const origin = `https://localhost:${home.httpsPort}`;
const downloads = path.join(work, 'downloads');
const browser = await launchBrowser(downloads, ['--ignore-certificate-errors']);
try {
  for (const mib of sizes) {
    const size = mib * MiB;
    const file = makeFile(size);
    for (let round = 0; round < rounds; ++round) {
      // Each round runs the browser, then curl, so that rounds interleave the two on a loaded machine.
      const context = await browser.newContext({ acceptDownloads: true, ignoreHTTPSErrors: true });
      const page = await context.newPage();
      await page.goto(`${origin}/`);
      const idle = Math.round(chromiumRssKiB() / 1024);
      const send = await measured(() => sendThroughPage(page, file, 3600000));
      const receivePage = await context.newPage();
      await openLink(receivePage, send.value);
      const receive = await measured(() => download(receivePage, 3600000));
      if (receive.value.failure) throw new Error(`download failed: ${receive.value.failure}`);
      if (statSync(receive.value.path).size !== size) throw new Error('the saved file has another size');
      rmSync(receive.value.path, { force: true });
      await context.close();

      const token = randomBytes(16).toString('hex');
      const up = curlTimed(['-o', '/dev/null', '-F', `token=${token}`, '-F', `myFile=@${file}`, `${origin}/upload`]);
      const down = curlTimed(['-o', '/dev/null', `${origin}/download?token=${token}`]);
      rmSync(path.join(home.dir, 'uploads'), { recursive: true, force: true });
      mkdirSync(path.join(home.dir, 'uploads'));
      rows.push({ mib, round, idle, send, receive, up, down });
      const rate = (s) => `${(size / MiB / s).toFixed(0)} MiB/s`;
      console.log(`${mib} MiB round ${round + 1}: browser send ${rate(send.seconds)} (peak RSS ${send.peakMiB} MiB), ` +
        `receive ${rate(receive.seconds)} (peak RSS ${receive.peakMiB} MiB), idle RSS ${idle} MiB; ` +
        `curl upload ${rate(up)}, download ${rate(down)}`);
    }
    rmSync(file, { force: true });
  }
} finally {
  await browser.close();
  await home.stop();
  rmSync(work, { recursive: true, force: true });
}
console.log(`uptime: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
