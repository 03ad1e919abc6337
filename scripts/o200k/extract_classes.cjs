// Records the character classes of the o200k_base pre-splitting pattern as
// the reference package's regex engine sees them (its Unicode tables, 16.0
// for tiktoken 1.0.22), as ranges of code points. Each class is read by
// encoding every code point with a one-class pattern: the regex skips what
// it does not match, so the decoded tokens are exactly the class members.
//   node scripts/o200k/extract_classes.cjs [out]   (default third_party/o200k_base/split_classes.txt)
'use strict';
const fs = require('fs');
const path = require('path');
const { loadReference } = require('./common.cjs');

const out = process.argv[2] ||
    path.join(__dirname, '..', '..', 'third_party', 'o200k_base', 'split_classes.txt');
const { Tiktoken, model } = loadReference();

const chars = [];
for (let c = 0; c <= 0x10ffff; c++) {
  if (c >= 0xd800 && c <= 0xdfff) continue;
  chars.push(String.fromCodePoint(c));
}
const everything = chars.join('');

function members(pattern) {
  const enc = new Tiktoken(model.bpe_ranks, {}, pattern);
  const bytes = enc.decode(enc.encode_ordinary(everything));
  enc.free();
  return [...Buffer.from(bytes).toString('utf8')].map((ch) => ch.codePointAt(0));
}

// The pattern only ever tests these unions, so they are the classes kept.
const classes = [
  ['upper', '[\\p{Lu}\\p{Lt}]'],
  ['lower', '\\p{Ll}'],
  ['letter', '[\\p{Lm}\\p{Lo}]'],
  ['mark', '\\p{M}'],
  ['number', '\\p{N}'],
  ['space', '\\s'],
];
const klass = new Map();
for (const [name, pattern] of classes) {
  const list = members(pattern);
  for (const c of list) {
    if (klass.has(c)) throw new Error(`U+${c.toString(16)} in ${klass.get(c)} and ${name}`);
    klass.set(c, name);
  }
  console.log(`${name}: ${list.length}`);
}
// Cross-check the unions against the whole-category classes.
const letters = members('\\p{L}').length;
const counted = [...klass.values()].filter((n) => n === 'upper' || n === 'lower' || n === 'letter').length;
if (letters !== counted) throw new Error(`\\p{L} has ${letters} members, the parts ${counted}`);

const lines = [
  '# Character classes of the o200k_base pre-splitting pattern (Unicode 16.0),',
  '# as the regex engine of tiktoken 1.0.22 sees them; made by',
  '# scripts/o200k/extract_classes.cjs. One range per line: first and last code',
  '# point in hex, then the class: upper (Lu, Lt), lower (Ll), letter (Lm, Lo),',
  '# mark (M), number (N), space (White_Space). Code points not listed are in',
  '# none of them.',
];
let start = -1;
let prev = -1;
let name = '';
const flush = () => {
  if (start < 0) return;
  const hex = (c) => c.toString(16).toUpperCase().padStart(4, '0');
  lines.push(`${hex(start)} ${hex(prev)} ${name}`);
};
for (let c = 0; c <= 0x10ffff; c++) {
  const n = klass.get(c);
  if (n !== undefined && n === name && prev === c - 1) {
    prev = c;
    continue;
  }
  flush();
  start = n === undefined ? -1 : c;
  prev = c;
  name = n === undefined ? '' : n;
}
flush();
fs.writeFileSync(out, lines.join('\n') + '\n');
console.log(`${lines.length} lines written to ${out}`);
