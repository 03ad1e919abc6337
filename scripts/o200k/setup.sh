#!/bin/sh
# Installs the reference tokenizer package (tiktoken 1.0.22, npm) into a
# scratch directory outside the repository, for the hand-run scripts here:
#   scripts/o200k/setup.sh [dir]     (default /tmp/o200k-oracle)
# Nothing in the build or at run time depends on it.
set -eu
dir="${1:-/tmp/o200k-oracle}"
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || npm init -y >/dev/null
npm install --no-audit --no-fund tiktoken@1.0.22 >/dev/null
echo "$dir/node_modules/tiktoken"
