// Prints the sizes of the UI build: the wasm module and the whole set, raw and Brotli.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.argv[2];
const brotli = (data) =>
  brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

let raw = 0;
let packed = 0;
for (const file of files(dist)) {
  const data = readFileSync(file);
  raw += data.length;
  packed += brotli(data);
}
const wasm = readFileSync(join(dist, 'vnk-launcher-ui_bg.wasm'));
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log(`ui sizes: wasm module ${kb(wasm.length)} raw, ${kb(brotli(wasm))} Brotli; ` +
            `whole table ${kb(raw)} raw, ${kb(packed)} Brotli`);
