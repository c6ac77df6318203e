// The page's QR encoder read back by jsQR, an independent decoder, across the versions a link and longer texts
// need, at every error correction level.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { Level, encodeQr } from '../../web/js/qr.js';

const jsQR = createRequire(import.meta.url)('jsqr');

// The modules as an RGBA image, 4 pixels a module, with the 4-module quiet zone the standard asks for.
function render(modules, scale = 4) {
  const side = (modules.length + 8) * scale;
  const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (!dark) return;
    for (let dy = 0; dy < scale; ++dy) {
      for (let dx = 0; dx < scale; ++dx) {
        const at = (((y + 4) * scale + dy) * side + (x + 4) * scale + dx) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
    }
  }));
  return { pixels, side };
}

function readBack(text, level) {
  const modules = encodeQr(text, level);
  const { pixels, side } = render(modules);
  const found = jsQR(pixels, side, side, { inversionAttempts: 'dontInvert' });
  return { version: (modules.length - 17) / 4, text: found?.data };
}

test('a link reads back as the same text', () => {
  const link = 'https://files.example.org:8443/#AAECAwQFBgcICQoLDA0ODw';
  assert.equal(readBack(link, Level.M).text, link);
});

test('texts of every length up to version 40 read back, at every level', () => {
  const seen = new Set();
  for (const level of [Level.L, Level.M, Level.Q, Level.H]) {
    for (let length = 1; length <= 2300; length = Math.ceil(length * 1.25) + 1) {
      let text = '';
      for (let i = 0; text.length < length; ++i) text += 'héllo/#-_'[i % 9];
      text = text.slice(0, length);
      let got;
      try {
        got = readBack(text, level);
      } catch (e) {
        if (e instanceof RangeError) break;  // past what version 40 holds at this level
        throw e;
      }
      seen.add(got.version);
      assert.equal(got.text, text, `length ${length}, level ${level}, version ${got.version}`);
    }
  }
  assert.ok(seen.has(1) && seen.has(40) && seen.size > 20, `versions covered: ${[...seen].sort((a, b) => a - b)}`);
});

test('a text too long for any version is refused', () => {
  assert.throws(() => encodeQr('x'.repeat(3000), Level.M), RangeError);
});
