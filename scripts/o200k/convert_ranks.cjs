// Turns the rank table carried by tiktoken 1.0.22 (encoders/o200k_base.json,
// `bpe_ranks`: "! <first rank> <base64 token> <base64 token> ...") into the
// standard .tiktoken text form: one "base64 rank" line per token.
//   node scripts/o200k/convert_ranks.cjs [out]   (default third_party/o200k_base/o200k_base.tiktoken)
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { loadReference } = require('./common.cjs');

const kExpectedSha256 = '446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d';
const out = process.argv[2] ||
    path.join(__dirname, '..', '..', 'third_party', 'o200k_base', 'o200k_base.tiktoken');

const { model } = loadReference();
const lines = [];
for (const line of model.bpe_ranks.split('\n')) {
  if (line === '') continue;
  const parts = line.split(' ');
  if (parts[0] !== '!') throw new Error('unexpected rank line');
  const first = Number(parts[1]);
  for (let i = 2; i < parts.length; i++) lines.push(`${parts[i]} ${first + i - 2}\n`);
}
const text = lines.join('');
const sha = crypto.createHash('sha256').update(text).digest('hex');
fs.writeFileSync(out, text);
console.log(`${lines.length} tokens, sha256 ${sha}`);
if (sha !== kExpectedSha256) {
  console.error(`sha256 differs from ${kExpectedSha256}`);
  process.exit(1);
}
