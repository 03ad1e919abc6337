// Shared by the hand-run scripts: where the reference package lives.
'use strict';
const path = require('path');

function packageDir() {
  const base = process.env.O200K_ORACLE || '/tmp/o200k-oracle';
  return path.join(base, 'node_modules', 'tiktoken');
}

function loadReference() {
  const dir = packageDir();
  const pkg = require(path.join(dir, 'package.json'));
  if (pkg.version !== '1.0.22') throw new Error(`expected tiktoken 1.0.22, found ${pkg.version}`);
  const { Tiktoken } = require(path.join(dir, 'lite', 'tiktoken.cjs'));
  const model = require(path.join(dir, 'encoders', 'o200k_base.json'));
  return { Tiktoken, model };
}

module.exports = { packageDir, loadReference };
