#!/usr/bin/env bash
# Installs the locked npm packages of the browser tests, when they are not installed yet.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
[ -f package-lock.json ] || exit 0
if [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
